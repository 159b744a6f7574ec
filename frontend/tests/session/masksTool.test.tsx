// The masking tool as the session screen drives it: the "Calques" block of
// the adjustments panel, the brush and the colour pick in the viewer, the
// zone's overlay and its colour presence, the zone adjustments, and the
// stored form the renderer reads.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useMemo, useRef, useState } from 'react';
import { AdjustmentsPanel } from '../../src/session/adjustments/AdjustmentsPanel';
import { defaultDevelop, defaultSectionVisibility, type DevelopRecord } from '../../src/session/develop';
import { createMask, defaultLocalAdjustments, readMasks, type LocalMask } from '../../src/session/masks/maskRules';
import { useMaskTool, type MaskToolApi } from '../../src/session/masks/useMaskTool';
import type { ToolId } from '../../src/session/tools/toolTypes';
import type { PhotoRecord } from '../../src/session/types';
import { developParams, flatAdjustments } from '../../src/session/viewer/developParams';
import type { ToolPointerEvent } from '../../src/session/viewer/ViewerStage';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';
import { oneToOneGeometry, singleViewToolContext, toolPointer } from './sessionHarness';

const PHOTO: PhotoRecord = { id: 'ph1', proxyPath: '/cat/proxy/ph1.jpg', rawPath: '/cat/raw/ph1.jpg' };
const wait = (ms: number) => act(() => new Promise<void>((r) => setTimeout(r, ms)));

// A 400 × 300 proxy shown 1:1 in a 400 × 300 pane: pane pixels are proxy pixels.
const G = oneToOneGeometry(400, 300);
const ev = (x: number, y: number, extra: Partial<ToolPointerEvent> = {}): ToolPointerEvent => toolPointer(G, x, y, extra);

/** A 2D context that records what is drawn. */
function recordingContext() {
  const calls: { name: string; args: unknown[] }[] = [];
  const props: Record<string, unknown> = {};
  const ctx = new Proxy(props, {
    get: (t, k: string) => (k in t ? t[k] : (...args: unknown[]) => void calls.push({ name: k, args })),
    set: (t, k: string, v) => {
      t[k] = v;
      calls.push({ name: 'set ' + k, args: [v] });
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
  return { ctx, calls, named: (n: string) => calls.filter((c) => c.name === n) };
}

/** Images load at once (jsdom loads none). */
class FakeImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  private url = '';
  get src() {
    return this.url;
  }
  set src(v: string) {
    this.url = v;
    setTimeout(() => this.onload?.(), 0);
  }
}

interface Probe {
  api: MaskToolApi;
  rec: DevelopRecord;
  activeTool: ToolId | null;
  writes: number;
}

function Harness({ probe, initial = [], comparison = false }: { probe: Probe; initial?: unknown[]; comparison?: boolean }) {
  const [rec, setRec] = useState<DevelopRecord>(() => ({ ...defaultDevelop(), masks: initial }));
  const latest = useRef(rec);
  const [activeTool, setActiveTool] = useState<ToolId | null>(null);
  // Like the real handle: the updater runs at once on the latest record.
  const handle = useMemo(
    () =>
      makeHandle({
        adjustments: rec,
        setAdjustments: (next) => {
          const v = typeof next === 'function' ? next(latest.current) : next;
          if (v === latest.current) return;
          latest.current = v;
          probe.writes += 1;
          setRec(v);
        },
      }),
    [rec, probe],
  );
  const ctx = singleViewToolContext({ photo: PHOTO, handle, activeTool, setActiveTool, comparison });
  const api = useMaskTool(ctx);
  probe.api = api;
  probe.rec = rec;
  probe.activeTool = activeTool;
  return (
    <>
      <div data-testid="stage">{api.viewerTool?.children}</div>
      <AdjustmentsPanel
      photo={PHOTO}
      handle={handle}
      histogram={null}
      picker={null}
      onPickerChange={() => undefined}
      lastPick={null}
      sectionVisibility={defaultSectionVisibility()}
      onSectionVisibilityChange={() => undefined}
      layers={api.layersPanel}
      zone={api.zone}
      />
    </>
  );
}

const newProbe = () => ({ writes: 0 }) as Probe;
const masksOf = (p: Probe) => readMasks(p.rec.masks);
const calques = () => screen.getByRole('region', { name: 'Calques' });
const addButton = (label: 'Pinceau' | 'Couleur') => within(calques().querySelector('.mk-add') as HTMLElement).getByRole('button', { name: label });
const row = (name: string) => within(calques()).getByText(name).closest('li') as HTMLElement;
const logged = (fake: FakeBridge, message: string) => fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === message);
const stored = (id: string, name: string, extra: Partial<LocalMask> = {}) => ({ ...createMask([], 'brush', id), name, ...extra });

/** Paints a stroke through pane points. */
function paint(probe: Probe, points: [number, number][], extra: Partial<ToolPointerEvent> = {}) {
  const tool = () => probe.api.viewerTool!;
  act(() => void tool().onPointerDown!(ev(points[0][0], points[0][1], extra)));
  for (const [x, y] of points.slice(1)) act(() => tool().onPointerMove!(ev(x, y, extra)));
  const last = points[points.length - 1];
  act(() => tool().onPointerUp!(ev(last[0], last[1], extra)));
}

describe('masking tool', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    vi.stubGlobal('Image', FakeImage);
    fake = installFakeBridge({
      local_mask_preview: () => 'data:image/png;base64,AAAA',
      local_hsl_presence: () => [0.5, 0.3, 0, 0, 0, 0, 0, 0.2],
      local_mask_pick_color: () => [62.5, 18.25, 9.5],
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  test('the twelfth zone is refused with its title; deleting one enables the add buttons again', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={Array.from({ length: 10 }, (_, i) => stored('z' + i, 'Zone ' + i))} />);
    expect(addButton('Pinceau').title).toBe('Nouvelle zone peinte au pinceau');
    expect(addButton('Couleur').title).toBe('Nouvelle zone choisie par sa couleur');
    fireEvent.click(addButton('Couleur'));
    expect(masksOf(probe)).toHaveLength(11);
    for (const b of [addButton('Pinceau'), addButton('Couleur')]) {
      expect((b as HTMLButtonElement).disabled).toBe(true);
      expect(b.title).toBe('11 zones au plus');
    }
    fireEvent.click(addButton('Pinceau'));
    expect(masksOf(probe)).toHaveLength(11);
    fireEvent.click(within(row('Zone 3')).getByTitle('Supprimer cette zone'));
    expect(masksOf(probe).map((m) => m.name)).not.toContain('Zone 3');
    expect((addButton('Pinceau') as HTMLButtonElement).disabled).toBe(false);
    expect(addButton('Pinceau').title).toBe('Nouvelle zone peinte au pinceau');
  });

  test('a new zone takes the first free number, is selected with masking on, and is stored in the renderer form', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={[stored('a', 'Pinceau 1'), stored('b', 'Pinceau 3')]} />);
    expect(screen.getByRole('option', { name: 'Photo entière' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(addButton('Pinceau'));
    expect(masksOf(probe).map((m) => m.name)).toEqual(['Pinceau 1', 'Pinceau 3', 'Pinceau 2']);
    expect(probe.activeTool).toBe('mask');
    expect(row('Pinceau 2').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Ajustements · Pinceau 2');
    expect(screen.getByText('Peignez la zone à retoucher. Alt maintenu pour gommer, [ et ] pour la taille.')).toBeTruthy();
    // Flat zone settings, as the renderer and the exports read them.
    const raw = (probe.rec.masks as Record<string, unknown>[])[2];
    expect(raw).toMatchObject({ name: 'Pinceau 2', kind: 'brush', visible: true, invert: false, strokes: [], color: null, opacity: 100 });
    expect(raw.adjustments).toEqual({
      exposure: 0, brightness: 0, contrast: 0, highlights: 0, shadows: 0, blacks: 0, saturation: 0, temperature: 0, tint: 0,
      sharpness: 0, clarity: 0, dehaze: 0, structure: 0, lumaNoiseReduction: 0, colorNoiseReduction: 0, curves: null, hsl: null,
    });
    // "Photo entière" turns masking off; the masks stay.
    fireEvent.click(screen.getByRole('option', { name: 'Photo entière' }));
    expect(probe.activeTool).toBeNull();
    expect(masksOf(probe)).toHaveLength(3);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Ajustements');
  });

  test('rename: double-click, Enter saves a trimmed name, Escape cancels, an empty name changes nothing', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={[stored('a', 'Pinceau 1')]} />);
    const rename = (text: string, key: string) => {
      fireEvent.doubleClick(within(row(masksOf(probe)[0].name)).getByText(masksOf(probe)[0].name));
      const field = screen.getByRole('textbox', { name: 'Nom de la zone' }) as HTMLInputElement;
      expect(field.maxLength).toBe(40);
      fireEvent.change(field, { target: { value: text } });
      fireEvent.keyDown(field, { key });
    };
    rename('  Gencive 21  ', 'Enter');
    expect(masksOf(probe)[0].name).toBe('Gencive 21');
    rename('Autre', 'Escape');
    expect(masksOf(probe)[0].name).toBe('Gencive 21');
    const writes = probe.writes;
    rename('   ', 'Enter');
    expect(masksOf(probe)[0].name).toBe('Gencive 21');
    expect(probe.writes).toBe(writes);
  });

  test('strokes: sampled by a quarter radius, rounded at release; kept when grazing the image, dropped outside; Alt erases', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    fireEvent.click(addButton('Pinceau'));
    const clear = () => within(calques()).getByRole('button', { name: 'Effacer la zone' }) as HTMLButtonElement;
    expect(clear().disabled).toBe(true);

    // Size 6 % of the 300 px side: a point every 4.5 px at least.
    const line: [number, number][] = Array.from({ length: 21 }, (_, i) => [100 + 2 * i, 137]);
    paint(probe, line);
    const [s] = masksOf(probe)[0].strokes;
    expect(s).toMatchObject({ erase: false, r: 0.06, hardness: 0.4, tolerance: 14 });
    const xs = s.pts.filter((_, i) => i % 2 === 0);
    expect(xs).toEqual([0.25, 0.265, 0.28, 0.295, 0.31, 0.325, 0.34]);
    expect(s.pts[1]).toBe(0.45667);
    expect(clear().disabled).toBe(false);

    // Entirely outside (beyond the radius) → dropped; grazing the left edge → kept.
    paint(probe, [[-40, 150], [-30, 150]]);
    expect(masksOf(probe)[0].strokes).toHaveLength(1);
    paint(probe, [[-40, 150], [-15, 150]]);
    expect(masksOf(probe)[0].strokes).toHaveLength(2);

    // Alt at the press erases for the whole stroke.
    paint(probe, [[200, 100], [220, 100]], { altKey: true });
    expect(masksOf(probe)[0].strokes[2].erase).toBe(true);

    // "Effacer la zone" resets strokes and opacity.
    fireEvent.change(within(calques()).getByRole('slider', { name: 'Opacité' }), { target: { value: '40' } });
    expect(within(row('Pinceau 1')).getByText('40 %')).toBeTruthy();
    fireEvent.click(clear());
    expect(masksOf(probe)[0]).toMatchObject({ strokes: [], opacity: 100, invert: false });
    expect(clear().disabled).toBe(true);
  });

  test('pick mode: a click picks the colour and keeps its tolerance, a drag picks nothing, a failure leaves the zone', async () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    fireEvent.click(addButton('Couleur'));
    expect(screen.getByText('Cliquez sur la photo sur la couleur à retoucher (gencive, lèvre…).')).toBeTruthy();
    const tool = () => probe.api.viewerTool!;
    expect(tool().cursor).toMatch(/^url\("data:image\/svg\+xml/);
    act(() => void tool().onPointerDown!(ev(200, 150)));
    act(() => tool().onPointerUp!(ev(203, 152)));
    await wait(0);
    expect(fake.calls.find((c) => c.cmd === 'local_mask_pick_color')?.args).toEqual({ proxyPath: PHOTO.proxyPath, x: 203 / 400, y: 152 / 300 });
    expect(masksOf(probe)[0].color).toEqual({ x: 203 / 400, y: 152 / 300, l: 62.5, a: 18.25, b: 9.5, tolerance: 14, feather: 8 });
    fireEvent.change(within(calques()).getByRole('slider', { name: 'Tolérance' }), { target: { value: '27' } });

    const picks = () => fake.calls.filter((c) => c.cmd === 'local_mask_pick_color').length;
    act(() => void tool().onPointerDown!(ev(100, 100)));
    act(() => tool().onPointerUp!(ev(106, 100)));
    await wait(0);
    expect(picks()).toBe(1);

    act(() => void tool().onPointerDown!(ev(50, 60)));
    act(() => tool().onPointerUp!(ev(50, 60)));
    await wait(0);
    expect(masksOf(probe)[0].color).toMatchObject({ x: 0.125, y: 0.2, tolerance: 27 });

    fake.handlers.local_mask_pick_color = () => {
      throw 'proxy illisible';
    };
    const before = probe.rec.masks;
    act(() => void tool().onPointerDown!(ev(300, 200)));
    act(() => tool().onPointerUp!(ev(300, 200)));
    await wait(0);
    expect(probe.rec.masks).toBe(before);
    expect(logged(fake, '[Retouche locale] pipette impossible')).toBe(true);

    // "Limiter" paints inside the picked colour.
    fireEvent.click(within(calques()).getByRole('button', { name: 'Limiter' }));
    expect(tool().cursor).toBe('crosshair');
    expect(screen.getByText('Peignez pour limiter la couleur à une zone. Alt ou Gomme pour retirer.')).toBeTruthy();
  });

  test('overlay: asked 60 ms after a geometry change (at once for a stroke), stale answers dropped, drawn unless hidden by O or the edit preview', async () => {
    // The debounce is checked on a fake clock: a loaded machine cannot stretch it.
    vi.useFakeTimers();
    try {
    const tick = (ms: number) => act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    const answers: ((url: string) => void)[] = [];
    fake.handlers.local_mask_preview = () => new Promise<string>((resolve) => answers.push(resolve));
    const probe = newProbe();
    render(<Harness probe={probe} />);
    fireEvent.click(addButton('Pinceau'));
    const previews = () => fake.calls.filter((c) => c.cmd === 'local_mask_preview');
    await tick(30);
    expect(previews()).toHaveLength(0);
    await tick(50);
    expect(previews()).toHaveLength(1);
    expect(previews()[0].args).toMatchObject({ proxyPath: PHOTO.proxyPath, contour: false, mask: { kind: 'brush', strokes: [] } });

    // Name and opacity are no geometry: nothing asked again.
    fireEvent.change(within(calques()).getByRole('slider', { name: 'Opacité' }), { target: { value: '70' } });
    await tick(80);
    expect(previews()).toHaveLength(1);

    // A stroke's release asks at once, and only once.
    paint(probe, [[100, 100], [140, 100]]);
    expect(previews()).toHaveLength(2);
    await tick(80);
    expect(previews()).toHaveLength(2);
    expect((previews()[1].args.mask as { strokes: unknown[] }).strokes).toHaveLength(1);
    // The newer answer arrives first; the older one is dropped.
    await act(async () => {
      answers[1]('data:image/png;base64,NEW');
      await vi.advanceTimersByTimeAsync(5);
      answers[0]('data:image/png;base64,OLD');
      await vi.advanceTimersByTimeAsync(5);
    });
    // The zone image has a canvas of its own over the viewer, repainted with the viewer's draws.
    let layer = recordingContext();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => layer.ctx);
    const drawn = () => {
      layer = recordingContext();
      probe.api.viewerTool!.draw!(recordingContext().ctx, { ...G }, 2);
      return layer;
    };
    const images = () => drawn().named('drawImage').map((c) => (c.args[0] as FakeImage).src);
    expect(images()).toEqual(['data:image/png;base64,NEW']);
    // Clipped to the image, stretched over the proxy; the probe tells what was drawn.
    const r = drawn();
    expect(r.named('rect')[0].args).toEqual([0, 0, 400, 300]);
    expect(r.named('drawImage')[0].args.slice(1)).toEqual([0, 0, 400, 300]);
    const canvas = screen.getByTestId('mask-zone-canvas') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([800, 600]);
    expect(screen.getByTestId('mask-overlay-probe').dataset.drawnSeq).toBeTruthy();

    act(() => probe.api.toggleOverlay());
    expect(images()).toEqual([]);
    expect((within(calques()).getByRole('checkbox', { name: 'Afficher la zone (O)' }) as HTMLInputElement).checked).toBe(false);
    act(() => probe.api.toggleOverlay());
    expect(images()).toHaveLength(1);

    // Edit preview: the pointer over a section's controls or the opacity control hides it.
    const region = screen.getByRole('region', { name: 'Exposition' });
    fireEvent.click(within(region).getByRole('button', { name: 'Exposition' }));
    const body = region.querySelector('.adj-section-body') as HTMLElement;
    fireEvent.pointerEnter(body);
    expect(images()).toEqual([]);
    fireEvent.pointerLeave(body);
    expect(images()).toHaveLength(1);
    const opacity = calques().querySelector('.mk-opacity-control') as HTMLElement;
    fireEvent.pointerDown(opacity);
    expect(images()).toEqual([]);
    fireEvent.pointerUp(window);
    expect(images()).toHaveLength(1);

    // A failed request keeps the previous overlay and logs.
    fake.handlers.local_mask_preview = () => Promise.reject('proxy illisible');
    act(() => fireEvent.click(within(calques()).getByRole('checkbox', { name: 'Inverser (tout sauf la zone)' })));
    await tick(80);
    expect(logged(fake, '[Retouche locale] aperçu de la zone impossible')).toBe(true);
    expect(images()).toEqual(['data:image/png;base64,NEW']);
    } finally {
      vi.useRealTimers();
    }
  });

  test('the brush outline follows the pointer in paint mode, dashed while erasing; [ and ] size the brush', async () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    fireEvent.click(addButton('Pinceau'));
    act(() => probe.api.viewerTool!.onPointerMove!(ev(200, 150)));
    await wait(30);
    {
      const outline = () => {
        const r = recordingContext();
        probe.api.viewerTool!.draw!(r.ctx, G, 1);
        return r;
      };
      // Radius: 6 % of the 300 px side at scale 1.
      expect(outline().named('arc')[0].args.slice(0, 3)).toEqual([200, 150, 18]);
      expect(outline().named('setLineDash')[0].args[0]).toEqual([]);
      act(() => probe.api.stepBrush(1));
      expect(probe.api.toolState.size).toBe(7);
      expect(outline().named('arc')[0].args[2]).toBeCloseTo(21);
      act(() => probe.api.stepBrush(-1));
      expect(probe.api.toolState.size).toBe(6);
      fireEvent.click(within(calques()).getByRole('button', { name: 'Gomme' }));
      expect(screen.getByText('Peignez pour retirer de la zone.')).toBeTruthy();
      expect(outline().named('setLineDash')[0].args[0]).toEqual([3, 3]);
    }
  });

  test('zone adjustments: the title names the zone, no levels nor presets, changes merge into the zone, a switched-off section renders its defaults', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={[stored('a', 'Dents du fond', { strokes: [{ erase: false, r: 0.05, hardness: 0.4, pts: [0.5, 0.5] }] })]} />);
    expect(screen.getByRole('region', { name: 'Niveaux' })).toBeTruthy();
    fireEvent.click(within(row('Dents du fond')).getByText('Dents du fond'));
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Ajustements · Dents du fond');
    expect(screen.queryByRole('region', { name: 'Niveaux' })).toBeNull();
    expect(screen.queryByRole('region', { name: 'Préréglages' })).toBeNull();
    expect(row('Dents du fond').querySelector('.mk-name')!.getAttribute('title')).toBe('Sans zone ou sans réglage : ne change rien encore');

    const expo = screen.getByRole('region', { name: 'Exposition' });
    fireEvent.click(within(expo).getByRole('button', { name: 'Exposition' }));
    expect(within(expo).queryByRole('slider', { name: 'Exposition' })).toBeNull();
    expect(within(expo).queryByRole('slider', { name: 'Saturation' })).toBeNull();
    fireEvent.change(within(expo).getByRole('slider', { name: 'Luminosité' }), { target: { value: '1.5' } });
    fireEvent.change(within(expo).getByRole('slider', { name: 'Noirs' }), { target: { value: '-20' } });
    const adj = (probe.rec.masks as { adjustments: Record<string, unknown> }[])[0].adjustments;
    expect(adj).toMatchObject({ brightness: 1.5, blacks: -20, contrast: 0 });
    expect(probe.rec.brightness).toBe(defaultDevelop().brightness);
    expect(row('Dents du fond').querySelector('.mk-name')!.getAttribute('title')).toBe('Dents du fond — double-clic pour renommer');

    // Switched off: shown at its defaults for the zone, stored values kept, the viewer renders without them.
    fireEvent.click(within(expo).getByTitle('Désactiver la section'));
    expect((within(expo).getByRole('slider', { name: 'Luminosité' }) as HTMLInputElement).value).toBe('0');
    expect(readMasks(probe.rec.masks)[0].adjustments.basic.brightness).toBe(1.5);
    const shown = probe.api.shownAdjustments!;
    expect((shown.masks as { adjustments: Record<string, unknown> }[])[0].adjustments).toMatchObject({ brightness: 0, blacks: 0 });
    fireEvent.click(within(expo).getByTitle('Activer la section'));
    expect(probe.api.shownAdjustments).toBeNull();

    // Curves: no "RVB" tab, written per channel into the zone.
    const curves = screen.getByRole('region', { name: 'Courbes' });
    fireEvent.click(within(curves).getByRole('button', { name: 'Courbes' }));
    expect(within(curves).queryByRole('tab', { name: 'RVB' })).toBeNull();

    // Section reset puts the zone's values back.
    fireEvent.click(within(expo).getByTitle('Réinitialiser la section'));
    expect((probe.rec.masks as { adjustments: Record<string, unknown> }[])[0].adjustments).toMatchObject({ brightness: 0, blacks: 0 });
  });

  test('colour presence of the zone: asked with the zone 150 ms after its geometry changes; a failure logs', async () => {
    // The debounce is checked on a fake clock: a loaded machine cannot stretch it.
    vi.useFakeTimers();
    try {
    const tick = (ms: number) => act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    const probe = newProbe();
    render(<Harness probe={probe} initial={[stored('a', 'Gencive')]} />);
    await tick(180);
    expect(fake.calls.filter((c) => c.cmd === 'local_hsl_presence').map((c) => c.args.mask)).toEqual([null]);
    fireEvent.click(within(row('Gencive')).getByText('Gencive'));
    await tick(100);
    expect(fake.calls.filter((c) => c.cmd === 'local_hsl_presence')).toHaveLength(1);
    await tick(80);
    const calls = fake.calls.filter((c) => c.cmd === 'local_hsl_presence');
    expect(calls).toHaveLength(2);
    expect(calls[1].args).toMatchObject({ proxyPath: PHOTO.proxyPath, mask: { id: 'a', kind: 'brush' } });
    const mixer = screen.getByRole('region', { name: 'Couleur' });
    fireEvent.click(within(mixer).getByRole('button', { name: 'Couleur' }));
    expect(within(mixer).getByText('Entourées : les couleurs présentes dans la zone.')).toBeTruthy();
    expect(within(mixer).getByRole('button', { name: 'Jaunes' }).title).toBe('Jaunes : presque absents de la zone');

    fake.handlers.local_hsl_presence = () => {
      throw 'proxy illisible';
    };
    paint(probe, [[10, 10], [30, 10]]);
    await tick(200);
    expect(logged(fake, '[Mélangeur] couleurs présentes impossibles')).toBe(true);
    expect(within(mixer).queryByText('Entourées : les couleurs présentes dans la zone.')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test('comparison mode refuses masking', () => {
    const probe = newProbe();
    render(<Harness probe={probe} comparison initial={[stored('a', 'Pinceau 1')]} />);
    expect((addButton('Pinceau') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(row('Pinceau 1')).getByText('Pinceau 1'));
    act(() => probe.api.toggle());
    expect(probe.activeTool).toBeNull();
    expect(probe.api.viewerTool).toBeNull();
  });

  test('without a selected zone or a proxy, the viewer takes no press', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    act(() => probe.api.toggle());
    expect(probe.activeTool).toBe('mask');
    expect(probe.api.viewerTool!.onPointerDown!(ev(100, 100))).toBe(false);
  });
});

describe('masks sent to the renderer', () => {
  test('every mask reaches the engine and the thumbnail renderer in the flat stored form, older records converted', () => {
    const older = {
      id: 'old',
      kind: 'color',
      name: 'Couleur 1',
      color: { x: 0.2, y: 0.3, l: 50, a: 10, b: 5 },
      adjustments: { basic: { brightness: 2 }, curves: { curves: { luma: [{ x: 0, y: 10 }, { x: 255, y: 255 }] } }, mixer: { hsl: { reds: { hue: 5 } } } },
    };
    const rec = { ...defaultDevelop(), masks: [older, { id: 'bad', kind: 'zone' }] };
    for (const params of [developParams(rec), flatAdjustments(rec)]) {
      const masks = params.masks as Record<string, unknown>[];
      expect(masks).toHaveLength(1);
      expect(masks[0]).toMatchObject({ id: 'old', kind: 'color', visible: true, opacity: 100, color: { tolerance: 14, feather: 8 } });
      const adj = masks[0].adjustments as Record<string, unknown>;
      expect(adj.brightness).toBe(2);
      expect(adj.curves).toEqual({ luma: [{ x: 0, y: 10 }, { x: 255, y: 255 }], red: [], green: [], blue: [] });
      expect((adj.hsl as Record<string, unknown>).reds).toEqual({ hue: 5, saturation: 0, luminance: 0 });
      expect(adj).not.toHaveProperty('basic');
    }
    // The stored form reads back as the same zone.
    const back = readMasks(developParams(rec).masks);
    expect(back[0].adjustments.basic.brightness).toBe(2);
    expect(back[0].adjustments.mixer.hsl).toMatchObject({ reds: { hue: 5 } });
    expect(readMasks([{ ...createMask([], 'brush', 'x') }])[0].adjustments).toEqual(defaultLocalAdjustments());
  });
});
