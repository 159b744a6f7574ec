// The healing tool ("Correcteur") as the session screen drives it: the header
// button, the panel, spots placed by a click through the back end, spots
// moved and resized in the viewer, and how they are drawn.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useMemo, useRef, useState } from 'react';
import { defaultDevelop, type DevelopRecord } from '../../src/session/develop';
import type { HealSpot } from '../../src/session/drawing/drawingRules';
import { useHealingTool, type HealingToolApi } from '../../src/session/healing/useHealingTool';
import type { ToolId } from '../../src/session/tools/toolTypes';
import type { PhotoRecord } from '../../src/session/types';
import type { ToolPointerEvent } from '../../src/session/viewer/ViewerStage';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';
import { oneToOneGeometry, singleViewToolContext, toolPointer } from './sessionHarness';

const PHOTO: PhotoRecord = { id: 'ph1', proxyPath: '/cat/proxy/ph1.jpg', rawPath: '/cat/raw/ph1.jpg' };
const wait = (ms: number) => act(() => new Promise<void>((r) => setTimeout(r, ms)));

// A 400 × 300 proxy shown 1:1: pane pixels are proxy pixels.
const G = oneToOneGeometry(400, 300);
const ev = (x: number, y: number): ToolPointerEvent => toolPointer(G, x, y);

interface Probe {
  api: HealingToolApi;
  rec: DevelopRecord;
  activeTool: ToolId | null;
  writes: DevelopRecord[];
}

function Harness({ probe, spots = [], comparison = false }: { probe: Probe; spots?: HealSpot[]; comparison?: boolean }) {
  const [rec, setRec] = useState<DevelopRecord>(() => ({ ...defaultDevelop(), healing: spots }));
  const latest = useRef(rec);
  const [activeTool, setActiveTool] = useState<ToolId | null>(null);
  const handle = useMemo(
    () =>
      makeHandle({
        adjustments: rec,
        setAdjustments: (next) => {
          const v = typeof next === 'function' ? next(latest.current) : next;
          if (v === latest.current) return;
          latest.current = v;
          probe.writes.push(v);
          setRec(v);
        },
      }),
    [rec, probe],
  );
  const ctx = singleViewToolContext({ photo: PHOTO, handle, activeTool, setActiveTool, comparison });
  const api = useHealingTool(ctx);
  probe.api = api;
  probe.rec = rec;
  probe.activeTool = activeTool;
  return (
    <>
      <header>{api.toolbarButton}</header>
      <aside>{api.panel}</aside>
    </>
  );
}

const newProbe = () => ({ writes: [] }) as unknown as Probe;
const spotsOf = (p: Probe) => p.rec.healing as HealSpot[];
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const logged = (fake: FakeBridge, message: string) => fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === message);
const tool = (p: Probe) => p.api.viewerTool!;
function click(p: Probe, x: number, y: number, x2 = x, y2 = y) {
  act(() => void tool(p).onPointerDown!(ev(x, y)));
  act(() => tool(p).onPointerUp!(ev(x2, y2)));
}
function dragFrom(p: Probe, from: [number, number], to: [number, number]) {
  act(() => void tool(p).onPointerDown!(ev(...from)));
  act(() => tool(p).onPointerMove!(ev(...to)));
  act(() => tool(p).onPointerUp!(ev(...to)));
}

/** A 2D context that records what is drawn (stroke colours with their line widths). */
function recordingContext() {
  const strokes: { colour: unknown; width: unknown; dash: unknown }[] = [];
  const props: Record<string, unknown> = { dash: [] };
  const ctx = new Proxy(props, {
    get: (t, k: string) => {
      if (k === 'stroke') return () => void strokes.push({ colour: t.strokeStyle, width: t.lineWidth, dash: t.dash });
      if (k === 'setLineDash') return (d: number[]) => void (t.dash = d);
      return k in t ? t[k] : () => undefined;
    },
    set: (t, k: string, v) => {
      t[k] = v;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
  return { ctx, strokes };
}

// Target (100, 150) px, source (200, 150) px, radius 0.05 × 300 = 15 px.
const SPOT: HealSpot = { x: 0.25, y: 0.5, r: 0.05, sx: 0.5, sy: 0.5 };

describe('healing tool', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge({
      healing_find_source: (a) => ({ x: a.x, y: a.y, r: a.r, sx: 0.9, sy: 0.1 }),
    });
  });

  test('the header button switches the tool and reads the comparison refusal', () => {
    const probe = newProbe();
    const { unmount } = render(<Harness probe={probe} />);
    expect(button('Correcteur').title).toBe('Correcteur');
    fireEvent.click(button('Correcteur'));
    expect(probe.activeTool).toBe('heal');
    expect(screen.getByRole('heading', { name: 'Correcteur' })).toBeTruthy();
    expect(screen.getByText('Aucune correction')).toBeTruthy();
    expect(screen.getByText('[ et ] pour ajuster la taille')).toBeTruthy();
    expect(button('Retirer').disabled).toBe(true);
    expect(button('Tout effacer').disabled).toBe(true);
    fireEvent.click(button('Terminer'));
    expect(probe.activeTool).toBeNull();
    unmount();

    const refused = newProbe();
    render(<Harness probe={refused} comparison />);
    const b = screen.getByTitle('Correcteur indisponible en mode comparaison') as HTMLButtonElement;
    expect(b.disabled).toBe(true);
    act(() => refused.api.toggle());
    expect(refused.activeTool).toBeNull();
  });

  test('a click places a spot from the back end and selects it; one request at a time; a failure leaves the spots', async () => {
    const answers: ((v: unknown) => void)[] = [];
    fake.handlers.healing_find_source = () => new Promise((r) => answers.push(r));
    const probe = newProbe();
    render(<Harness probe={probe} />);
    act(() => probe.api.toggle());
    click(probe, 200, 150, 203, 153);
    // A second click while the first request runs is ignored.
    click(probe, 300, 100);
    const requests = fake.calls.filter((c) => c.cmd === 'healing_find_source');
    expect(requests.map((c) => c.args)).toEqual([{ proxyPath: PHOTO.proxyPath, spots: [], x: 203 / 400, y: 153 / 300, r: 0.015 }]);
    await act(async () => {
      answers[0]({ x: 0.5075, y: 0.51, r: 0.015, sx: 0.6, sy: 0.51 });
    });
    expect(spotsOf(probe)).toEqual([{ x: 0.5075, y: 0.51, r: 0.015, sx: 0.6, sy: 0.51 }]);
    expect(probe.api.selectedIndex).toBe(0);
    expect(screen.getByText('1 correction')).toBeTruthy();
    expect(screen.getByText("Correction sélectionnée (en jaune) : la taille s'y applique, Suppr la retire")).toBeTruthy();

    // The next click sends the current spots.
    click(probe, 50, 50);
    expect(fake.calls.filter((c) => c.cmd === 'healing_find_source')[1].args.spots).toEqual(spotsOf(probe));
    await act(async () => {
      answers[1]('pas un point');
    });
    expect(spotsOf(probe)).toHaveLength(1);
    expect(logged(fake, '[Correcteur] choix de la source impossible')).toBe(true);
    // Once failed, clicks are taken again.
    click(probe, 60, 60);
    expect(fake.calls.filter((c) => c.cmd === 'healing_find_source')).toHaveLength(3);
  });

  test.each([
    ['a press and release 5 px apart', [200, 150], [205, 150]],
    ['a click outside the image', [-10, 150], [-10, 150]],
  ] as [string, [number, number], [number, number]][])('%s asks for no spot', async (_, a, b) => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    act(() => probe.api.toggle());
    click(probe, ...a, ...b);
    await wait(0);
    expect(fake.calls.some((c) => c.cmd === 'healing_find_source')).toBe(false);
  });

  test.each([
    // Inside the source circle: the source moves by the pointer's displacement.
    ['source', [205, 150], [245, 130], { ...SPOT, sx: 0.6, sy: 130 / 300 - 0.0000001 }],
    // Inside the target circle: the spot moves, clamped to the image.
    ['deplacer', [100, 150], [-300, 150], { ...SPOT, x: 0 }],
    // On the edge: resize, clamped to 8 % of the shorter side.
    ['taille', [115, 150], [390, 150], { ...SPOT, r: 0.08 }],
    ['taille', [115, 150], [100.2, 150], { ...SPOT, r: 0.003 }],
  ] as [string, [number, number], [number, number], HealSpot][])('dragging the %s part', (part, from, to, expected) => {
    const probe = newProbe();
    render(<Harness probe={probe} spots={[SPOT, { ...SPOT, y: 0.1, sy: 0.1 }]} />);
    act(() => probe.api.toggle());
    dragFrom(probe, from, to);
    const [moved, other] = spotsOf(probe);
    for (const k of ['x', 'y', 'r', 'sx', 'sy'] as const) expect(moved[k]).toBeCloseTo(expected[k], 5);
    expect(other).toEqual({ ...SPOT, y: 0.1, sy: 0.1 });
    expect(probe.api.selectedIndex).toBe(0);
    if (part === 'taille') expect(probe.api.size).toBe(Math.round(expected.r * 1000) / 10);
    expect(fake.calls.some((c) => c.cmd === 'healing_find_source')).toBe(false);
  });

  test('a drag is written at most every 120 ms, then once more at release', () => {
    let now = 1000;
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => now);
    try {
      const probe = newProbe();
      render(<Harness probe={probe} spots={[SPOT]} />);
      act(() => probe.api.toggle());
      act(() => void tool(probe).onPointerDown!(ev(100, 150)));
      for (let i = 1; i <= 10; i++) {
        now += 30;
        act(() => tool(probe).onPointerMove!(ev(100 + i, 150)));
      }
      // 300 ms of moves: written at 120 and 240 ms.
      expect(probe.writes).toHaveLength(2);
      act(() => tool(probe).onPointerUp!(ev(110, 150)));
      expect(probe.writes).toHaveLength(3);
      expect(spotsOf(probe)[0].x).toBeCloseTo(110 / 400, 6);
    } finally {
      clock.mockRestore();
    }
  });

  test('size: the slider and [ ] apply to the selected spot; Delete and "Retirer" remove it; "Tout effacer" empties', () => {
    const probe = newProbe();
    render(<Harness probe={probe} spots={[SPOT, { ...SPOT, x: 0.8, sx: 0.6 }]} />);
    act(() => probe.api.toggle());
    expect(screen.getByText('2 corrections')).toBeTruthy();
    // Selecting a spot shows its size.
    dragFrom(probe, [100, 150], [100, 150]);
    expect(probe.api.size).toBe(5);
    fireEvent.change(screen.getByRole('slider', { name: 'Taille' }), { target: { value: '2.5' } });
    expect(spotsOf(probe)[0].r).toBe(0.025);
    act(() => probe.api.stepSize(1));
    expect(probe.api.size).toBe(2.9);
    expect(spotsOf(probe)[0].r).toBeCloseTo(0.029, 6);
    act(() => probe.api.deleteSelected());
    expect(spotsOf(probe)).toEqual([{ ...SPOT, x: 0.8, sx: 0.6 }]);
    expect(button('Retirer').disabled).toBe(true);
    // Without a selection the size applies to the next spots only.
    act(() => probe.api.stepSize(-1));
    expect(spotsOf(probe)[0].r).toBe(0.05);
    fireEvent.click(button('Tout effacer'));
    expect(spotsOf(probe)).toEqual([]);
    expect(screen.getByText('Aucune correction')).toBeTruthy();
  });

  test('drawing: dashed source, solid target, the line only between spots apart, the selected spot in yellow', () => {
    const probe = newProbe();
    const near: HealSpot = { x: 0.5, y: 0.2, r: 0.05, sx: 0.52, sy: 0.2 };
    render(<Harness probe={probe} spots={[SPOT, near]} />);
    act(() => probe.api.toggle());
    const draw = () => {
      const r = recordingContext();
      tool(probe).draw!(r.ctx, G, 2);
      return r.strokes;
    };
    const strokes = draw();
    // SPOT: a line, then source and target twice each; the near spot: circles only.
    expect(strokes).toHaveLength(1 + 4 + 4);
    expect(strokes[0]).toEqual({ colour: 'rgba(255, 255, 255, 0.7)', width: 1, dash: [] });
    expect(strokes.slice(1, 5)).toEqual([
      { colour: 'rgba(0, 0, 0, 0.55)', width: 3, dash: [3, 3] },
      { colour: 'rgba(255, 255, 255, 0.95)', width: 1.5, dash: [3, 3] },
      { colour: 'rgba(0, 0, 0, 0.55)', width: 3, dash: [] },
      { colour: 'rgba(255, 255, 255, 0.95)', width: 1.5, dash: [] },
    ]);
    dragFrom(probe, [100, 150], [100, 150]);
    const yellow = draw().filter((s) => s.colour === 'rgba(255, 204, 0, 1)');
    expect(yellow).toHaveLength(3);
  });
});
