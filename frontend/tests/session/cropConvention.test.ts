// One crop convention for the viewer, the crop tool and the renderer: a crop
// lies in the unturned proxy (with an angle, in the bounding box of the proxy
// turned by it), the mirrors act in that frame, the quarter turns come last.
// The renderer's order is written out below as the thumbnails and the exports
// apply it; the viewer must draw every proxy point where the renderer puts it,
// and a rectangle framed with the crop tool must come out as exactly what the
// renderer cuts.
import { describe, expect, it } from 'vitest';
import {
  applyOrientation,
  cropDisplayOf,
  displayedImageBox,
  initialCropRect,
  rectInsideRotated,
  screenRectToImage,
  shownFineAngle,
  straightenCrop,
  straightenPhotoSize,
  type Box,
} from '../../src/session/crop/cropRules';
import type { Crop, Transforms } from '../../src/session/types';
import { apply, clampPan, dragPan, invert, viewGeometry, visibleProxyRegion, wheelZoom, type GeometryInput, type View } from '../../src/session/viewer/viewerMath';

const PANE = { w: 1000, h: 800 };
const W = 1600;
const H = 1200;

interface Pt {
  x: number;
  y: number;
}

/**
 * Where the renderer puts a proxy point (continuous pixel coordinates) and the size of what it
 * makes: with a crop angle above 0.1° the proxy is turned about its centre into a canvas of
 * ceil(|sin| H + |cos| W) × ceil(|cos| H + |sin| W) (an output pixel at r from the canvas centre
 * samples the proxy at W/2 + r.x cos + r.y sin, H/2 − r.x sin + r.y cos); the crop rectangle is
 * cut from that; the horizontal mirror sends column x to w − 1 − x, the vertical one row y to
 * h − 1 − y; each quarter turn sends (x, y) to (h − 1 − y, x).
 */
function rendered(p: Pt, crop: Crop | null, flipH: boolean, flipV: boolean, q: number) {
  let { x, y } = p;
  let w = W;
  let h = H;
  if (crop) {
    const a = crop.rotationAngle;
    if (Math.abs(a) > 0.1) {
      const t = (a * Math.PI) / 180;
      const c = Math.cos(t);
      const s = Math.sin(t);
      const nw = Math.ceil(Math.abs(s) * H + Math.abs(c) * W);
      const nh = Math.ceil(Math.abs(c) * H + Math.abs(s) * W);
      const dx = x - W / 2;
      const dy = y - H / 2;
      // The sampling above, solved for the output point.
      x = nw / 2 + c * dx - s * dy;
      y = nh / 2 + s * dx + c * dy;
    }
    x -= crop.x;
    y -= crop.y;
    w = crop.width;
    h = crop.height;
  }
  if (flipH) x = w - x;
  if (flipV) y = h - y;
  for (let i = 0; i < q; i++) [x, y, w, h] = [h - y, x, h, w];
  return { x, y, w, h };
}

/** The renderer's output fitted and centred in the pane, as the viewer shows it at zoom 1. */
function onPane(r: { x: number; y: number; w: number; h: number }): Pt {
  const fit = Math.min(PANE.w / r.w, PANE.h / r.h);
  return { x: (PANE.w - r.w * fit) / 2 + r.x * fit, y: (PANE.h - r.h * fit) / 2 + r.y * fit };
}

const input = (over: Partial<GeometryInput>): GeometryInput => ({
  paneW: PANE.w,
  paneH: PANE.h,
  proxyW: W,
  proxyH: H,
  quarterTurns: 0,
  fineRotation: 0,
  extraRotation: 0,
  flipH: false,
  flipV: false,
  crop: null,
  photoWidth: W,
  zoom: 1,
  pan: { x: 0, y: 0 },
  ...over,
});

const MIRRORS = [
  [false, false],
  [true, false],
  [false, true],
  [true, true],
] as const;
const CASES = [0, 1, 2, 3].flatMap((q) => MIRRORS.flatMap(([flipH, flipV]) => [0, 3].map((angle) => ({ q, flipH, flipV, angle }))));
const name = (c: { q: number; flipH: boolean; flipV: boolean; angle: number }) =>
  `${c.q} quarter turn(s), flipH ${c.flipH}, flipV ${c.flipV}, ${c.angle}°`;

const PROBES: Pt[] = [
  { x: 0, y: 0 },
  { x: W, y: 0 },
  { x: 300, y: 900 },
  { x: 1000, y: 400 },
  { x: W / 2, y: H / 2 },
];

describe('the viewer draws what the renderer makes', () => {
  it.each(CASES.filter((c) => c.angle === 0).map((c) => [name(c), c] as const))('whole photo, %s', (_n, c) => {
    const g = viewGeometry(input({ quarterTurns: c.q, flipH: c.flipH, flipV: c.flipV }));
    for (const p of PROBES) {
      const want = onPane(rendered(p, null, c.flipH, c.flipV, c.q));
      const got = apply(g.toCanvas, p.x, p.y);
      expect(got.x).toBeCloseTo(want.x, 6);
      expect(got.y).toBeCloseTo(want.y, 6);
    }
  });

  it.each(CASES.map((c) => [name(c), c] as const))('stored crop, %s', (_n, c) => {
    // A crop well inside the frame its angle cuts from, off-centre so that every turn shows.
    const crop: Crop = { x: 250, y: 180, width: 900, height: 600, rotationAngle: c.angle, editType: 'crop' };
    const g = viewGeometry(input({ quarterTurns: c.q, flipH: c.flipH, flipV: c.flipV, crop }));
    for (const p of PROBES) {
      const want = onPane(rendered(p, crop, c.flipH, c.flipV, c.q));
      const got = apply(g.toCanvas, p.x, p.y);
      expect(got.x).toBeCloseTo(want.x, 6);
      expect(got.y).toBeCloseTo(want.y, 6);
    }
    // The displayed size is the renderer's output, fitted.
    const out = rendered({ x: 0, y: 0 }, crop, c.flipH, c.flipV, c.q);
    const fit = Math.min(PANE.w / out.w, PANE.h / out.h);
    expect(g.dispW).toBeCloseTo(out.w * fit, 6);
    expect(g.dispH).toBeCloseTo(out.h * fit, 6);
  });

  it('a straightening crop of a photo turned +90° shows no band outside the photo', () => {
    const size = straightenPhotoSize({ proxyW: W, proxyH: H, quarterTurns: 1 }, W);
    const s = straightenCrop({ photoW: size.width, photoH: size.height, stored: null, correction: 4, flipH: false, flipV: false });
    const crop: Crop = { ...s, editType: 'straighten' };
    const g = viewGeometry(input({ quarterTurns: 1, crop }));
    // The pane's shown crop, read back into the proxy: every corner lies on the photo.
    const left = (PANE.w - g.dispW) / 2;
    const top = (PANE.h - g.dispH) / 2;
    for (const [x, y] of [
      [left, top],
      [left + g.dispW, top],
      [left + g.dispW, top + g.dispH],
      [left, top + g.dispH],
    ] as const) {
      const p = apply(g.toProxy, x, y);
      expect(p.x).toBeGreaterThanOrEqual(-0.5);
      expect(p.y).toBeGreaterThanOrEqual(-0.5);
      expect(p.x).toBeLessThanOrEqual(W + 0.5);
      expect(p.y).toBeLessThanOrEqual(H + 0.5);
    }
    // The crop is shown on its side, and its detail region stays within the proxy.
    expect(g.dispH).toBeGreaterThan(g.dispW);
    const r = visibleProxyRegion(g)!;
    expect(r.x).toBeGreaterThanOrEqual(0);
    expect(r.x + r.w).toBeLessThanOrEqual(W);
  });

  it.each([0, 1, 2, 3])('"Miroir horizontal" and "Miroir vertical" mirror the screen at %i quarter turn(s)', (q) => {
    const t: Transforms = { orientationQuarterTurns: q, rotation: 0, flipH: false, flipV: false, crop: null };
    const before = viewGeometry(input({ quarterTurns: q }));
    for (const [action, horizontal] of [
      ['flip_horizontal', true],
      ['flip_vertical', false],
    ] as const) {
      const m = applyOrientation(t, action);
      const after = viewGeometry(input({ quarterTurns: q, flipH: m.flipH, flipV: m.flipV }));
      for (const p of PROBES) {
        const a = apply(before.toCanvas, p.x, p.y);
        const b = apply(after.toCanvas, p.x, p.y);
        expect(b.x).toBeCloseTo(horizontal ? PANE.w - a.x : a.x, 6);
        expect(b.y).toBeCloseTo(horizontal ? a.y : PANE.h - a.y, 6);
      }
    }
  });
});

describe('what the crop tool frames is what the renderer cuts and the viewer shows', () => {
  it.each(CASES.map((c) => [name(c), c] as const))('%s', (_n, c) => {
    // While cropping: the whole photo, turned on screen by the fine angle.
    const cropping = viewGeometry(input({ quarterTurns: c.q, flipH: c.flipH, flipV: c.flipV, extraRotation: shownFineAngle(c.angle, c.flipH, c.flipV) }));
    const d = cropDisplayOf(cropping);
    const image = displayedImageBox(d);
    const framed: Box = {
      x: Math.round(image.x + image.width * 0.22),
      y: Math.round(image.y + image.height * 0.3),
      width: Math.round(image.width * 0.45),
      height: Math.round(image.height * 0.38),
    };
    expect(rectInsideRotated(framed, image, c.angle)).toBe(true);
    const sent = screenRectToImage(d, framed, c.angle)!;
    expect(sent.rotationAngle).toBe(shownFineAngle(c.angle, c.flipH, c.flipV));
    expect([sent.sourceWidth, sent.sourceHeight]).toEqual([W, H]);
    // Inside the frame the back end checks it against: the unturned proxy's turned bounding box.
    const r = (sent.rotationAngle * Math.PI) / 180;
    const fw = c.angle ? Math.ceil(W * Math.abs(Math.cos(r)) + H * Math.abs(Math.sin(r))) : W;
    const fh = c.angle ? Math.ceil(W * Math.abs(Math.sin(r)) + H * Math.abs(Math.cos(r))) : H;
    expect(sent.x).toBeGreaterThanOrEqual(0);
    expect(sent.y).toBeGreaterThanOrEqual(0);
    expect(sent.x + sent.width).toBeLessThanOrEqual(fw);
    expect(sent.y + sent.height).toBeLessThanOrEqual(fh);

    const crop: Crop = { x: sent.x, y: sent.y, width: sent.width, height: sent.height, rotationAngle: sent.rotationAngle, editType: 'crop' };
    const shown = viewGeometry(input({ quarterTurns: c.q, flipH: c.flipH, flipV: c.flipV, crop }));
    const out = rendered({ x: 0, y: 0 }, crop, c.flipH, c.flipV, c.q);
    const left = (PANE.w - shown.dispW) / 2;
    const top = (PANE.h - shown.dispH) / 2;
    const corners: [Pt, Pt, Pt][] = [
      [{ x: framed.x, y: framed.y }, { x: 0, y: 0 }, { x: left, y: top }],
      [{ x: framed.x + framed.width, y: framed.y }, { x: out.w, y: 0 }, { x: left + shown.dispW, y: top }],
      [{ x: framed.x + framed.width, y: framed.y + framed.height }, { x: out.w, y: out.h }, { x: left + shown.dispW, y: top + shown.dispH }],
      [{ x: framed.x, y: framed.y + framed.height }, { x: 0, y: out.h }, { x: left, y: top + shown.dispH }],
    ];
    for (const [screenCorner, outCorner, paneCorner] of corners) {
      // The proxy point under the framed corner…
      const p = apply(cropping.toProxy, screenCorner.x, screenCorner.y);
      // …is the same corner of what the renderer makes (whole pixels: within 1.5 px)…
      const o = rendered(p, crop, c.flipH, c.flipV, c.q);
      expect(Math.hypot(o.x - outCorner.x, o.y - outCorner.y)).toBeLessThan(1.5);
      // …and of what the viewer shows afterwards.
      const v = apply(shown.toCanvas, p.x, p.y);
      expect(Math.hypot(v.x - paneCorner.x, v.y - paneCorner.y)).toBeLessThan(1.5 * shown.fit);
    }

    // Opening the tool again frames the same rectangle, at the same fine angle.
    const again = initialCropRect(d, crop, W);
    expect(again.fineAngle).toBe(c.angle);
    for (const k of ['x', 'y', 'width', 'height'] as const) expect(Math.abs(again.rect[k] - framed[k])).toBeLessThan(1.5 * d.scale);
  });
});

describe('zoom and pan over a stored crop', () => {
  it.each(CASES.filter((c) => c.q % 2 === 1 || c.flipH).map((c) => [name(c), c] as const))('%s', (_n, c) => {
    const crop: Crop = { x: 250, y: 180, width: 900, height: 500, rotationAngle: c.angle, editType: 'crop' };
    const at = (v: View) => viewGeometry(input({ quarterTurns: c.q, flipH: c.flipH, flipV: c.flipV, crop, zoom: v.zoom, pan: v.pan }));
    // A drag moves the photo with the pointer.
    const view = { zoom: 3, pan: { x: 0, y: 0 } };
    const p0 = apply(at(view).toCanvas, 700, 500);
    const moved = dragPan(at, view, 12, -9);
    const p1 = apply(at(moved).toCanvas, 700, 500);
    expect(p1.x - p0.x).toBeCloseTo(12, 6);
    expect(p1.y - p0.y).toBeCloseTo(-9, 6);
    // The wheel keeps the point under the cursor.
    const before = apply(at(moved).toProxy, 300, 250);
    const zoomed = wheelZoom(at, moved, -1, 0, { x: 300, y: 250 });
    const after = apply(at(zoomed).toProxy, 300, 250);
    expect(after.x).toBeCloseTo(before.x, 6);
    expect(after.y).toBeCloseTo(before.y, 6);
    // Pushed to its limit, the pan never shows beyond the crop: the pane stays inside it.
    for (const far of [{ x: 1e6, y: 1e6 }, { x: -1e6, y: 1e6 }]) {
      const g = at({ zoom: 4, pan: clampPan(at({ zoom: 4, pan: far }), far) });
      const toCrop = invert(g.cropToCanvas!);
      for (const [x, y] of [
        [0, 0],
        [PANE.w, 0],
        [0, PANE.h],
        [PANE.w, PANE.h],
      ] as const) {
        const q = apply(toCrop, x, y);
        expect(q.x).toBeGreaterThanOrEqual(crop.x - 1e-6);
        expect(q.y).toBeGreaterThanOrEqual(crop.y - 1e-6);
        expect(q.x).toBeLessThanOrEqual(crop.x + crop.width + 1e-6);
        expect(q.y).toBeLessThanOrEqual(crop.y + crop.height + 1e-6);
      }
    }
  });
});
