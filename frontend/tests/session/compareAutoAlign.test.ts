// The comparison's automatic alignment: the back end's transform between the
// two proxies becomes the top photo's view and fine rotation, so that every
// top proxy point is drawn on the bottom proxy point the transform names,
// with crops, quarter turns, mirrors and the magnification of either photo.
import { describe, expect, it } from 'vitest';
import { alignmentFromProxyTransform, autoAlignOutcome, type AlignAnswer, type ProxyTransform } from '../../src/session/compare/autoAlign';
import { apply, viewGeometry, type GeometryInput } from '../../src/session/viewer/viewerMath';

function input(over: Partial<GeometryInput>): GeometryInput {
  return {
    paneW: 900,
    paneH: 600,
    proxyW: 1200,
    proxyH: 800,
    quarterTurns: 0,
    fineRotation: 0,
    extraRotation: 0,
    flipH: false,
    flipV: false,
    crop: null,
    zoom: 1,
    pan: { x: 0, y: 0 },
    ...over,
  };
}

/** Where the transform sends a top proxy point on the bottom proxy. */
function onBottom(t: ProxyTransform, top: GeometryInput, bottom: GeometryInput, p: { x: number; y: number }) {
  const a = (t.rotation * Math.PI) / 180;
  const dx = p.x - top.proxyW / 2;
  const dy = p.y - top.proxyH / 2;
  return {
    x: bottom.proxyW / 2 + t.offset.x + t.scale * (Math.cos(a) * dx - Math.sin(a) * dy),
    y: bottom.proxyH / 2 + t.offset.y + t.scale * (Math.sin(a) * dx + Math.cos(a) * dy),
  };
}

describe('automatic alignment of the comparison', () => {
  const cases: { name: string; bottom: Partial<GeometryInput>; top: Partial<GeometryInput>; t: ProxyTransform; mag?: number }[] = [
    { name: 'same framing, a face-branch scale and shift', bottom: {}, top: {}, t: { scale: 1.25, rotation: 0, offset: { x: -37.5, y: -25 } } },
    {
      name: 'a turn, another proxy size and a stored view on top',
      bottom: { zoom: 1.5, pan: { x: 30, y: -10 } },
      top: { proxyW: 1000, proxyH: 1000, zoom: 2, pan: { x: -12, y: 40 }, extraRotation: 3 },
      t: { scale: 0.8, rotation: 7.5, offset: { x: 20, y: -15 } },
      mag: 1.4,
    },
    {
      name: 'the top photo turned a quarter and cropped, the bottom mirrored twice',
      bottom: { flipH: true, flipV: true, quarterTurns: 2 },
      top: { quarterTurns: 1, crop: { x: 100, y: 50, width: 900, height: 600, rotationAngle: 0 } },
      t: { scale: 1.1, rotation: -4, offset: { x: 5, y: 8 } },
    },
    {
      name: 'both photos mirrored once',
      bottom: { flipH: true },
      top: { flipH: true, fineRotation: 2 },
      t: { scale: 0.9, rotation: 12, offset: { x: -30, y: 14 } },
    },
  ];

  it.each(cases)('draws every top point on its place on the bottom photo: $name', ({ bottom, top, t, mag = 1 }) => {
    const bi = input(bottom);
    const ti0 = input(top);
    const fine = ti0.extraRotation ?? 0;
    const current = { view: { zoom: ti0.zoom, pan: ti0.pan }, fine, mag };
    const ti = { ...ti0, zoom: ti0.zoom * mag };
    const b = viewGeometry({ ...bi, zoom: bi.zoom * mag });
    const next = alignmentFromProxyTransform(b, viewGeometry(ti), t, current);
    expect(next).not.toBeNull();
    if (!next) return;
    // The fine rotation is kept to a tenth of a degree, as the sidebar shows it.
    expect(Math.round(next.fine * 10) / 10).toBe(next.fine);
    const drawn = viewGeometry({ ...ti, zoom: next.view.zoom * mag, pan: next.view.pan, extraRotation: next.fine });
    for (const p of [{ x: 0, y: 0 }, { x: ti.proxyW, y: ti.proxyH / 3 }, { x: ti.proxyW / 2, y: ti.proxyH / 2 }]) {
      const q = onBottom(t, ti, bi, p);
      const want = apply(b.toCanvas, q.x, q.y);
      const got = apply(drawn.toCanvas, p.x, p.y);
      // Within the error of a rounded fine rotation over the pane.
      expect(Math.hypot(got.x - want.x, got.y - want.y)).toBeLessThan(1.2);
    }
  });

  it('cannot match a photo mirrored once over one that is not, nor use a broken transform', () => {
    const b = viewGeometry(input({}));
    const top = viewGeometry(input({ flipV: true }));
    const current = { view: { zoom: 1, pan: { x: 0, y: 0 } }, fine: 0, mag: 1 };
    expect(alignmentFromProxyTransform(b, top, { scale: 1, rotation: 0, offset: { x: 0, y: 0 } }, current)).toBeNull();
    const plain = viewGeometry(input({}));
    expect(alignmentFromProxyTransform(b, plain, { scale: 0, rotation: 0, offset: { x: 0, y: 0 } }, current)).toBeNull();
    expect(alignmentFromProxyTransform(b, plain, { scale: Number.NaN, rotation: 0, offset: { x: 0, y: 0 } }, current)).toBeNull();
    // The identity keeps the alignment as it is.
    expect(alignmentFromProxyTransform(b, plain, { scale: 1, rotation: 0, offset: { x: 0, y: 0 } }, current)).toEqual({
      view: { zoom: 1, pan: { x: 0, y: 0 } },
      fine: 0,
    });
  });

  it('tells which branch aligned, and leaves the photos alone when nothing was found', () => {
    const answer = (a: Partial<AlignAnswer>): AlignAnswer => ({ confidence: 0.99, method: 'ai_eyes', offset: { x: 0, y: 0 }, rotation: 0, scale: 1, success: true, ...a });
    expect(autoAlignOutcome(answer({}))).toEqual({ apply: true, note: 'Alignée sur les yeux des visages (confiance 99 %).' });
    expect(autoAlignOutcome(answer({ method: 'color_auto', confidence: 0.42 }))).toEqual({ apply: true, note: 'Alignée sur la bouche (confiance 42 %).' });
    expect(autoAlignOutcome(answer({ method: 'color_auto', confidence: 0 }))).toEqual({
      apply: false,
      note: 'Ni visage ni bouche trouvés sur les deux photos : alignez-les à la main.',
    });
    expect(autoAlignOutcome(answer({ method: 'auto', success: false, error: 'Erreur chargement image avant: illisible' }))).toEqual({
      apply: false,
      note: 'Alignement automatique impossible : Erreur chargement image avant: illisible',
    });
  });
});
