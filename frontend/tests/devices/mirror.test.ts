import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  COMMAND_FAILED_LOG,
  SAVED_NOTICE,
  SAVE_FAILED_NOTICE,
  TabletMirror,
  type MirrorHost,
  type MirrorInputs,
} from '../../src/devices/mirror';

const last = <T,>(list: T[]): T => list[list.length - 1];

const stroke = (n: number, tool = 'pencil') => ({ v: 2, tool, color: '#00ff00', width: 3, lw: 0.01, points: Array.from({ length: n }, (_, i) => ({ x: i * 0.1, y: 0.2 })) });

function inputs(over: Partial<MirrorInputs> = {}): MirrorInputs {
  return {
    session: { patientName: 'Roux Camille', title: 'Suivi', date: '2026-12-17' },
    viewMode: 'single',
    canDraw: true,
    photo: { id: 'p1', name: 'Face', historyPosition: 0, proxyGeneration: 1 },
    gallery: [
      { id: 'p1', name: 'Face', thumb: null, v: '1' },
      { id: 'p2', name: 'Profil', thumb: null, v: '1' },
    ],
    drawing: true,
    strokes: [],
    canUndo: false,
    canRedo: false,
    dirty: false,
    loadedPhotoId: 'p1',
    hasDrawings: false,
    layer: true,
    geom: null,
    view: { zoom: 1, cx: 0.5, cy: 0.5 },
    ...over,
  };
}

/** The screen's side: it records what it is asked; `drawn` is what its drawing tool holds (a device's stroke joins it). */
function host(): MirrorHost & { calls: unknown[][]; viewMoves: boolean; drawn: unknown[] } {
  const calls: unknown[][] = [];
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
    };
  const h = {
    calls,
    viewMoves: false,
    drawn: [] as unknown[],
    drawnStrokes: () => h.drawn,
    select: rec('select'),
    step: rec('step'),
    applyView: (...args: unknown[]) => {
      calls.push(['applyView', ...args]);
      return h.viewMoves;
    },
    setDrawing: rec('setDrawing'),
    showDraft: rec('showDraft'),
    addStroke: (s: unknown) => {
      calls.push(['addStroke', s]);
      h.drawn = [...h.drawn, s];
    },
    replaceStrokes: rec('replaceStrokes'),
    recolor: rec('recolor'),
    rewidth: rec('rewidth'),
    deleteStrokes: rec('deleteStrokes'),
    undo: rec('undo'),
    redo: rec('redo'),
    clear: rec('clear'),
    revert: rec('revert'),
    save: async () => true,
  };
  return h;
}

describe('the tablet mirror', () => {
  let sent: { type: string; payload: any; skip: string | null }[];
  let h: ReturnType<typeof host>;
  let m: TabletMirror;
  let logged: unknown[];
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-17T10:00:00Z'));
    sent = [];
    logged = [];
    h = host();
    m = new TabletMirror(h, (msg, skip) => sent.push({ ...msg, skip } as never), (t, e) => logged.push([t, e]));
  });
  afterEach(() => vi.useRealTimers());
  const of = (type: string) => sent.filter((s) => s.type === type);

  it('publishes the state, the gallery and the strokes, and goes idle at the end', () => {
    m.update(inputs());
    const state = of('state')[0].payload;
    expect(state).toEqual({
      mode: 'single',
      session: { patientName: 'Roux Camille', title: 'Suivi', date: '2026-12-17' },
      photo: { id: 'p1', name: 'Face', seq: m.seq, index: 0, count: 2 },
      drawing: true,
      canDraw: true,
    });
    expect(of('gallery')[0].payload.photos.map((p: { id: string }) => p.id)).toEqual(['p1', 'p2']);
    vi.advanceTimersByTime(40);
    expect(of('strokes')[0].payload).toMatchObject({ photoId: 'p1', rev: 0, by: 'pc', list: [], ready: true });
    m.update(inputs({ viewMode: 'compare' }));
    expect(last(of('state'))!.payload.mode).toBe('multi');
    m.stop();
    expect(last(sent)).toMatchObject({ type: 'state', payload: { mode: 'idle' } });
  });

  it('bumps seq at once for another photo, once for two history changes 1 s apart', () => {
    m.update(inputs());
    const first = m.seq;
    m.update(inputs({ photo: { id: 'p2', name: 'Profil', historyPosition: 0, proxyGeneration: 1 } }));
    expect(m.seq).toBe(first + 1);
    vi.advanceTimersByTime(2000);
    m.update(inputs({ photo: { id: 'p2', name: 'Profil', historyPosition: 1, proxyGeneration: 1 } }));
    expect(m.seq).toBe(first + 1);
    vi.advanceTimersByTime(1000);
    m.update(inputs({ photo: { id: 'p2', name: 'Profil', historyPosition: 2, proxyGeneration: 1 } }));
    vi.advanceTimersByTime(1000);
    expect(m.seq).toBe(first + 2);
    expect(last(of('state'))!.payload.photo.seq).toBe(first + 2);
  });

  it('clamps a view command and does not echo it to its device for 600 ms', () => {
    m.setViewing(1);
    m.update(inputs());
    vi.advanceTimersByTime(100);
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: 50, cx: 0.3, cy: 0.4 } });
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: 0.5, cx: 0.3, cy: 0.4 } });
    m.command('A', { type: 'view', payload: { photoId: 'p2', zoom: 2, cx: 0.3, cy: 0.4 } });
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: NaN, cx: 0.3, cy: 0.4 } });
    expect(h.calls.filter((c) => c[0] === 'applyView')).toEqual([
      ['applyView', 20, 0.3, 0.4],
      ['applyView', 1, 0.3, 0.4],
    ]);
    m.update(inputs({ view: { zoom: 20, cx: 0.3, cy: 0.4 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 20, from: 'A' }, skip: 'A' });
    vi.advanceTimersByTime(700);
    m.update(inputs({ view: { zoom: 3, cx: 0.3, cy: 0.4 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 3, from: 'pc' }, skip: null });
  });

  it('opens the echo window when the viewer shows the device’s view, however late its render comes', () => {
    m.setViewing(1);
    m.update(inputs());
    vi.advanceTimersByTime(100);
    h.viewMoves = true;
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: 3, cx: 0.4, cy: 0.45 } });
    // Renders unrelated to the view come first, then the viewer's, 2 s later.
    m.update(inputs({ dirty: true }));
    vi.advanceTimersByTime(2000);
    m.update(inputs({ view: { zoom: 3, cx: 0.4, cy: 0.45 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 3, cx: 0.4, cy: 0.45, from: 'A' }, skip: 'A' });
    // The window counts from there: 500 ms on, still the device's; 700 ms on, the workstation's.
    vi.advanceTimersByTime(460);
    m.update(inputs({ view: { zoom: 3, cx: 0.41, cy: 0.45 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { cx: 0.41, from: 'A' }, skip: 'A' });
    vi.advanceTimersByTime(200);
    m.update(inputs({ view: { zoom: 4, cx: 0.41, cy: 0.45 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 4, from: 'pc' }, skip: null });
  });

  it('credits a view seen inside the window to the device even when its publication runs late', () => {
    m.setViewing(1);
    m.update(inputs());
    vi.advanceTimersByTime(100);
    h.viewMoves = true;
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: 3, cx: 0.4, cy: 0.45 } });
    m.update(inputs({ view: { zoom: 3, cx: 0.4, cy: 0.45 } }));
    // The page is busy: the throttle's timer fires long after the window closed.
    vi.setSystemTime(Date.now() + 1500);
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 3, from: 'A' }, skip: 'A' });
  });

  it('a view command that changes nothing leaves the workstation’s later views to every device', () => {
    m.setViewing(1);
    m.update(inputs());
    vi.advanceTimersByTime(100);
    m.command('A', { type: 'view', payload: { photoId: 'p1', zoom: 1, cx: 0.3, cy: 0.3 } });
    vi.advanceTimersByTime(700);
    m.update(inputs({ view: { zoom: 2, cx: 0.5, cy: 0.5 } }));
    vi.advanceTimersByTime(40);
    expect(last(of('view'))).toMatchObject({ payload: { zoom: 2, from: 'pc' }, skip: null });
  });

  it('ignores a one-point pencil stroke and applies a one-point eraser', async () => {
    m.update(inputs());
    m.command('A', { type: 'stroke', payload: { stroke: stroke(1) } });
    m.command('A', { type: 'stroke', payload: { stroke: stroke(1, 'eraser') } });
    await vi.advanceTimersByTimeAsync(200);
    expect(h.calls.filter((c) => c[0] === 'addStroke').map((c) => (c[1] as { tool: string }).tool)).toEqual(['eraser']);
  });

  it('runs drawing commands one at a time, 50 ms apart, and credits the change to the device', async () => {
    m.update(inputs());
    m.command('A', { type: 'stroke', payload: { stroke: stroke(3) } });
    m.command('A', { type: 'stroke', payload: { stroke: stroke(4) } });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls.filter((c) => c[0] === 'addStroke')).toHaveLength(1);
    m.update(inputs({ strokes: [stroke(3)] }));
    expect(m.revisions.lastSource()).toBe('A');
    await vi.advanceTimersByTimeAsync(60);
    expect(h.calls.filter((c) => c[0] === 'addStroke')).toHaveLength(2);
  });

  it('credits a change the screen renders late to its device, and a later workstation change to "pc"', async () => {
    m.update(inputs());
    m.command('A', { type: 'stroke', payload: { stroke: stroke(3) } });
    await vi.advanceTimersByTimeAsync(300);
    m.update(inputs({ strokes: [stroke(3)] }));
    expect(m.revisions.lastSource()).toBe('A');
    h.drawn = [stroke(3), stroke(2)];
    m.update(inputs({ strokes: [stroke(3), stroke(2)] }));
    expect(m.revisions.lastSource()).toBe('pc');
    // A command that changed nothing lends its device no credit.
    m.command('B', { type: 'undo' });
    await vi.advanceTimersByTimeAsync(100);
    h.drawn = [stroke(2)];
    m.update(inputs({ strokes: [stroke(2)] }));
    expect(m.revisions.lastSource()).toBe('pc');
  });

  it('holds a command’s credit past renders begun before it, however late its own render comes', async () => {
    m.update(inputs());
    m.command('A', { type: 'stroke', payload: { stroke: stroke(3) } });
    await vi.advanceTimersByTimeAsync(0);
    // A render of the screen that began before the stroke, then 3 s without the stroke.
    m.update(inputs({ dirty: false }));
    await vi.advanceTimersByTimeAsync(3000);
    m.update(inputs({ view: { zoom: 2, cx: 0.5, cy: 0.5 } }));
    m.update(inputs({ strokes: [stroke(3)] }));
    expect(m.revisions.lastSource()).toBe('A');
    vi.advanceTimersByTime(40);
    expect(last(of('strokes'))!.payload).toMatchObject({ by: 'A', list: [stroke(3)] });
    // The credit went with that change: the workstation's next one is its own.
    h.drawn = [stroke(3), stroke(2)];
    m.update(inputs({ strokes: [stroke(3), stroke(2)] }));
    expect(m.revisions.lastSource()).toBe('pc');
    // A command whose change is lost with the photo lends no credit to the next photo's strokes.
    m.command('A', { type: 'stroke', payload: { stroke: stroke(4) } });
    await vi.advanceTimersByTimeAsync(0);
    m.update(inputs({ photo: { id: 'p2', name: 'Profil', historyPosition: 0, proxyGeneration: 1 }, strokes: [] }));
    expect(m.revisions.lastSource()).toBe('pc');
  });

  it('checks the revision of a recolour: the same device passes, a workstation change fails and republishes', async () => {
    const list: unknown[] = [];
    m.update(inputs({ strokes: [] }));
    // Revisions 1..5 from the workstation.
    for (let i = 1; i <= 5; i++) {
      list.push(stroke(2));
      m.update(inputs({ strokes: [...list] }));
    }
    // 6 and 7 from device A.
    for (let i = 6; i <= 7; i++) {
      m.command('A', { type: 'stroke', payload: { stroke: stroke(2) } });
      await vi.advanceTimersByTimeAsync(0);
      list.push(stroke(2));
      m.update(inputs({ strokes: [...list] }));
      await vi.advanceTimersByTimeAsync(60);
    }
    expect(m.revisions.rev).toBe(7);
    m.command('A', { type: 'recolor', payload: { indices: [0], color: '#0000ff', rev: 5 } });
    await vi.advanceTimersByTimeAsync(60);
    expect(h.calls.filter((c) => c[0] === 'recolor')).toEqual([['recolor', [0], '#0000ff']]);

    const before = of('strokes').length;
    m.command('B', { type: 'recolor', payload: { indices: [0], color: '#0000ff', rev: 5 } });
    await vi.advanceTimersByTimeAsync(100);
    expect(h.calls.filter((c) => c[0] === 'recolor')).toHaveLength(1);
    expect(of('strokes').length).toBe(before + 1);
    m.command('A', { type: 'recolor', payload: { indices: [0], color: 'bleu', rev: 7 } });
    await vi.advanceTimersByTimeAsync(100);
    expect(h.calls.filter((c) => c[0] === 'recolor')).toHaveLength(1);
  });

  it('replaces shapes only with valid indices as many as the strokes', async () => {
    m.update(inputs({ strokes: [stroke(2), stroke(2)] }));
    m.command('A', { type: 'shapes', payload: { strokes: [stroke(3)], indices: [1], rev: 0, phase: 'commit' } });
    m.command('A', { type: 'shapes', payload: { strokes: [stroke(3)], indices: [0, 1], rev: 0, phase: 'move' } });
    await vi.advanceTimersByTimeAsync(200);
    expect(h.calls.filter((c) => c[0] === 'replaceStrokes')).toEqual([['replaceStrokes', [1], [expect.objectContaining({ tool: 'pencil' })], true]]);
  });

  it('answers a save with a notice to that device, and logs a failed command', async () => {
    m.update(inputs());
    m.command('A', { type: 'save' });
    await vi.advanceTimersByTimeAsync(60);
    expect(of('notice')[0].payload).toEqual({ to: 'A', text: SAVED_NOTICE, kind: 'success' });
    h.save = async () => false;
    m.command('B', { type: 'save' });
    await vi.advanceTimersByTimeAsync(60);
    expect(of('notice')[1].payload).toEqual({ to: 'B', text: SAVE_FAILED_NOTICE, kind: 'error' });
    h.undo = () => {
      throw new Error('boom');
    };
    m.update(inputs({ canUndo: true }));
    m.command('A', { type: 'undo' });
    m.command('A', { type: 'redo' });
    await vi.advanceTimersByTimeAsync(200);
    expect(logged).toEqual([[COMMAND_FAILED_LOG, expect.any(Error)]]);
  });

  it('selects, steps and switches drawing; drafts expire after 2 s', () => {
    m.update(inputs({ drawing: false }));
    m.command('A', { type: 'select', payload: { photoId: 'p2' } });
    m.command('A', { type: 'select', payload: { photoId: 'p1' } });
    m.command('A', { type: 'select', payload: { photoId: 'ailleurs' } });
    m.command('A', { type: 'step', payload: { dir: -1 } });
    m.command('A', { type: 'step', payload: { dir: 2 } });
    m.command('A', { type: 'drawing', payload: { on: true } });
    m.command('A', { type: 'drawing', payload: { on: false } });
    m.command('A', { type: 'draft', payload: { stroke: stroke(2) } });
    expect(h.calls).toEqual([
      ['select', 'p2'],
      ['step', -1],
      ['setDrawing', true],
    ]);
    m.update(inputs());
    m.command('A', { type: 'draft', payload: { stroke: stroke(2) } });
    expect(last(h.calls)).toEqual(['showDraft', 'A', expect.objectContaining({ tool: 'pencil' })]);
    vi.advanceTimersByTime(2100);
    expect(last(h.calls)).toEqual(['showDraft', 'A', null]);
  });

  it('publishes the view again 50 ms after a new device views', () => {
    m.update(inputs());
    m.setViewing(1);
    vi.advanceTimersByTime(100);
    expect(of('view')).toHaveLength(1);
    m.setViewing(2);
    vi.advanceTimersByTime(100);
    expect(of('view')).toHaveLength(2);
  });
});

describe('device messages of any shape', () => {
  it('never throw and never reach the screen when malformed', async () => {
    vi.useFakeTimers();
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const values = [null, undefined, 0, -1, 1.5, NaN, Infinity, '', 'x', '#fff', true, [], {}, [1, 'a'], { x: 1 }, 1e9];
    const pick = <T,>(list: readonly T[]) => list[Math.floor(rnd() * list.length)];
    const types = ['select', 'step', 'view', 'drawing', 'draft', 'draftEnd', 'stroke', 'shapes', 'recolor', 'rewidth', 'delete', 'undo', 'redo', 'clear', 'revert', 'save', 'autre', 42];
    const keys = ['photoId', 'dir', 'zoom', 'cx', 'cy', 'on', 'stroke', 'strokes', 'indices', 'rev', 'phase', 'color', 'width', 'lw'];
    const calls: unknown[] = [];
    const h = new Proxy({} as MirrorHost, {
      get: (_t, k) => (k === 'save' ? async () => true : k === 'drawnStrokes' ? () => [] : (...a: unknown[]) => calls.push([k, ...a])),
    });
    const m = new TabletMirror(h, () => {});
    m.update(inputs({ strokes: [stroke(2)] }));
    for (let i = 0; i < 3000; i++) {
      const payload: Record<string, unknown> = {};
      for (const k of keys) if (rnd() < 0.4) payload[k] = pick(values);
      m.command(String(i % 3), { type: pick(types), payload: rnd() < 0.1 ? pick(values) : payload });
    }
    await vi.advanceTimersByTimeAsync(3000 * 60);
    // Only well-formed commands act: steps of ±1 and undo/redo/clear/revert/save need nothing more.
    for (const c of calls as unknown[][]) {
      expect(['step', 'revert', 'undo', 'redo', 'clear', 'setDrawing', 'showDraft']).toContain(c[0]);
      if (c[0] === 'step') expect([1, -1]).toContain(c[1]);
    }
    vi.useRealTimers();
  });
});
