import { act, renderHook } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { currentToasts, resetToasts } from '../../src/foundation/toast';
import type { HistoryEntry } from '../../src/session/history/handle';
import { usePhotoCompleteHistory } from '../../src/session/history/usePhotoCompleteHistory';
import { PhotoEditingProvider, usePhotoEditing } from '../../src/session/history/PhotoEditingContext';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';

// ---------------------------------------------------------------------------
// A small history back end: entries and a cursor per photo, with the
// commands the handle calls.

interface PhotoHistory {
  entries: HistoryEntry[];
  cursor: number;
}

function historyBackend(initial: Record<string, PhotoHistory> = {}) {
  const photos = new Map<string, PhotoHistory>(Object.entries(initial).map(([k, v]) => [k, { entries: v.entries.map((e) => ({ ...e })), cursor: v.cursor }]));
  const of = (id: unknown) => {
    const key = String(id);
    if (!photos.has(key)) photos.set(key, { entries: [], cursor: -1 });
    return photos.get(key)!;
  };
  const last = (p: PhotoHistory) => p.entries.reduce((m, e) => Math.max(m, e.sequence), -1);
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    photo_get_edits: (a) => {
      const p = of(a.photoId);
      return p.entries.filter((e) => e.sequence <= p.cursor).map((e) => ({ ...e }));
    },
    photo_get_all_history: (a) => of(a.photoId).entries.map((e) => ({ ...e })),
    photo_add_edit: (a) => {
      if (typeof a.parameterValue !== 'string') throw 'parameterValue: invalid type, expected a string';
      const p = of(a.photoId);
      p.entries = p.entries.filter((e) => e.sequence <= p.cursor);
      const sequence = p.cursor + 1;
      p.entries.push({ sequence, editType: a.editType as string, parameterPath: (a.parameterPath as string | null) ?? null, parameterValue: a.parameterValue });
      p.cursor = sequence;
      return sequence;
    },
    photo_delete_edits_after: (a) => {
      const p = of(a.photoId);
      p.entries = p.entries.filter((e) => e.sequence <= (a.afterSequence as number));
      return null;
    },
    photo_navigate_history_with_regeneration: (a) => {
      const p = of(a.photoId);
      const count = a.count as number;
      p.cursor = a.direction === 'undo' ? Math.max(p.cursor - count, -1) : Math.min(p.cursor + count, last(p));
      return { newSequence: p.cursor, regenerated: false };
    },
    photo_rotate_orientation: () => ({ newOrientation: 6, width: 400, height: 600, cropCleared: false }),
    photo_reset_adjustments: (a) => {
      const p = of(a.photoId);
      const sequence = last(p) + 1;
      p.entries.push({ sequence, editType: 'reset', parameterPath: 'reset_all', parameterValue: JSON.stringify({ adjustments: { exposure: 0 }, transforms: { crop: null, flipH: false, flipV: false, rotation: 0 } }) });
      p.cursor = sequence;
      return { deletedCount: 0, newSequence: sequence };
    },
  };
  return { photos, of, handlers };
}

const e = (sequence: number, editType: string, parameterPath: string | null, value: unknown): HistoryEntry => ({
  sequence,
  editType,
  parameterPath,
  parameterValue: JSON.stringify(value),
});

const HISTORY_CMDS = new Set([
  'photo_get_edits', 'photo_get_all_history', 'photo_add_edit', 'photo_delete_edits_after',
  'photo_navigate_history_with_regeneration', 'photo_rotate_orientation', 'photo_reset_adjustments',
  'preset_list', 'preset_get', 'preset_create', 'preset_update', 'preset_delete',
]);
const cmds = (fake: FakeBridge) => fake.calls.filter((c) => HISTORY_CMDS.has(c.cmd));
const edits = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'photo_add_edit').map((c) => c.args);
const logs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args as { level: string; message: string; data?: unknown });

/** Lets the promise chains and the timers due within `ms` run. */
async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let i = 0; i < 3; i++)
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
}

function renderHandle(photoId: string | null) {
  return renderHook(({ id }: { id: string | null }) => usePhotoCompleteHistory(id), { initialProps: { id: photoId } });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetToasts();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('loading a photo', () => {
  test('without a photo the handle idles on the defaults', async () => {
    const fake = installFakeBridge(historyBackend().handlers);
    const { result } = renderHandle(null);
    await settle(1000);
    expect(result.current.loaded).toBe(false);
    expect(result.current.loadedPhotoId).toBeNull();
    expect(result.current.adjustments.exposure).toBe(0);
    expect(result.current.canUndo).toBe(false);
    expect(cmds(fake)).toEqual([]);
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    await settle(1000);
    expect(cmds(fake)).toEqual([]);
  });

  test('replays the entries up to the cursor and knows what lies beyond', async () => {
    const back = historyBackend({
      A: {
        cursor: 2,
        entries: [
          e(0, 'adjustment', 'exposure', 0.5),
          e(1, 'rotation', null, { rotation: 2 }),
          e(2, 'adjustment', 'annotations', { v: 1, strokes: [{ tool: 'pen', points: [{ x: 0.1, y: 0.1 }] }] }),
          e(3, 'adjustment', 'contrast', 30),
        ],
      },
    });
    const fake = installFakeBridge(back.handlers);
    const { result } = renderHandle('A');
    await settle();
    expect(cmds(fake).map((c) => c.cmd)).toEqual(['photo_get_edits', 'photo_get_all_history']);
    const h = result.current;
    expect(h.loaded).toBe(true);
    expect(h.loadedPhotoId).toBe('A');
    expect(h.adjustments).toMatchObject({ exposure: 0.5, contrast: 0 });
    expect(h.transforms.rotation).toBe(2);
    expect(h.annotations).toEqual([{ tool: 'pen', points: [{ x: 0.1, y: 0.1 }] }]);
    expect(h).toMatchObject({ historySequence: 2, canUndo: true, canRedo: true, currentEditType: 'adjustment', nextEditType: 'adjustment' });
  });

  test('a slow answer for the previous photo never overwrites the current one', async () => {
    const back = historyBackend({
      A: { cursor: 0, entries: [e(0, 'adjustment', 'exposure', 1)] },
      B: { cursor: 0, entries: [e(0, 'adjustment', 'exposure', -1)] },
    });
    let releaseA: () => void = () => undefined;
    const fake = installFakeBridge({
      ...back.handlers,
      photo_get_edits: (a) =>
        a.photoId === 'A' ? new Promise((r) => (releaseA = () => r(back.handlers.photo_get_edits(a)))) : back.handlers.photo_get_edits(a),
    });
    const { result, rerender } = renderHandle('A');
    await settle();
    rerender({ id: 'B' });
    await settle();
    expect(result.current.adjustments.exposure).toBe(-1);
    releaseA();
    await settle();
    expect(result.current.adjustments.exposure).toBe(-1);
    expect(result.current.loaded).toBe(true);
    expect(result.current.loadedPhotoId).toBe('B');
    expect(logs(fake).some((l) => l.message === '[usePhotoCompleteHistory] loadHistory ANNULÉ')).toBe(true);
    // The abandoned load went no further than its first answer.
    expect(fake.calls.filter((c) => c.cmd === 'photo_get_all_history').map((c) => c.args.photoId)).toEqual(['B']);
  });

  test('under StrictMode the photo loads once and is shown', async () => {
    const fake = installFakeBridge(historyBackend({ A: { cursor: 0, entries: [e(0, 'adjustment', 'exposure', 1)] } }).handlers);
    const { result } = renderHook(() => usePhotoCompleteHistory('A'), { wrapper: StrictMode });
    await settle();
    expect(result.current.loaded).toBe(true);
    expect(result.current.adjustments.exposure).toBe(1);
    expect(fake.calls.filter((c) => c.cmd === 'photo_get_edits')).toHaveLength(1);
  });

  test('a failing load shows the defaults, logs and is still loaded', async () => {
    const fake = installFakeBridge({ ...historyBackend().handlers, photo_get_edits: () => Promise.reject('catalogue non ouvert') });
    const { result } = renderHandle('A');
    await settle();
    expect(result.current.loaded).toBe(true);
    expect(result.current.loadedPhotoId).toBe('A');
    expect(result.current.adjustments.exposure).toBe(0);
    expect(logs(fake).find((l) => l.message === '[usePhotoCompleteHistory] Erreur chargement:')?.level).toBe('error');
  });
});

describe('saving changes', () => {
  test('a slider moved for two seconds gives one entry per changed path, 300 ms after the last move', async () => {
    const back = historyBackend();
    const fake = installFakeBridge(back.handlers);
    const { result } = renderHandle('A');
    await settle();
    for (let t = 1; t <= 40; t++) {
      act(() => result.current.setAdjustments((r) => ({ ...r, exposure: t / 20, hsl: { ...r.hsl, blues: { ...r.hsl.blues, hue: t } } })));
      await settle(50);
    }
    // 50 ms have passed since the last move.
    expect(edits(fake)).toEqual([]);
    await settle(240);
    expect(edits(fake)).toEqual([]);
    await settle(10);
    expect(edits(fake)).toEqual([
      { photoId: 'A', editType: 'adjustment', parameterPath: 'exposure', parameterValue: '2' },
      { photoId: 'A', editType: 'adjustment', parameterPath: 'hsl.blues.hue', parameterValue: '40' },
    ]);
    expect(result.current).toMatchObject({ historySequence: 1, canUndo: true, canRedo: false, currentEditType: 'adjustment' });
    // Written entries are read back afterwards.
    expect(cmds(fake)[cmds(fake).length - 1].cmd).toBe('photo_get_edits');
    expect(logs(fake).filter((l) => l.message.startsWith('[usePhotoCompleteHistory] Sauvegardé: ')).length).toBe(2);
    // Moving back and forth to the saved value writes nothing more.
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 5 })));
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 2 })));
    await settle(1000);
    expect(edits(fake)).toHaveLength(2);
  });

  test('a held slider is one entry, however long the page stalls between its moves', async () => {
    const fake = installFakeBridge(historyBackend().handlers);
    const { result } = renderHandle('A');
    await settle();
    const release = result.current.holdAdjustments();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 0.5 })));
    await settle(2000); // the page held up between the first move and the next
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1.5 })));
    await settle(1000);
    expect(edits(fake)).toEqual([]);
    release();
    await settle(299);
    expect(edits(fake)).toEqual([]);
    await settle(1);
    expect(edits(fake)).toEqual([{ photoId: 'A', editType: 'adjustment', parameterPath: 'exposure', parameterValue: '1.5' }]);
    // Held, a change is still written when a flush asks for it (an undo, the photo left).
    const again = result.current.holdAdjustments();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 2 })));
    await act(async () => {
      await result.current.flushPendingSave();
    });
    expect(edits(fake).map((a) => a.parameterValue)).toEqual(['1.5', '2']);
    again();
    await settle(1000);
    expect(edits(fake)).toHaveLength(2);
  });

  test('geometry is written 500 ms after the last change, one entry per kind', async () => {
    const fake = installFakeBridge(historyBackend().handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setTransforms((t) => ({ ...t, rotation: 1.5, flipH: true, flipV: true })));
    await settle(499);
    expect(edits(fake)).toEqual([]);
    await settle(1);
    expect(edits(fake).map((a) => [a.editType, a.parameterPath, a.parameterValue])).toEqual([
      ['rotation', 'rotation', '{"rotation":1.5}'],
      ['flip', 'flip180', '{"flipH":true,"flipV":true}'],
    ]);
    act(() => result.current.setTransforms((t) => ({ ...t, flipV: false, crop: null, orientationQuarterTurns: 3 })));
    await settle(500);
    expect(edits(fake).slice(2).map((a) => [a.editType, a.parameterPath, a.parameterValue])).toEqual([
      ['orientation', 'orientation', '{"quarterTurns":3}'],
      ['flip', 'flipV', '{"flipV":false}'],
    ]);
  });

  test('undo then a new change drops the redo tail before appending', async () => {
    const back = historyBackend();
    const fake = installFakeBridge(back.handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    await settle(300);
    await act(async () => {
      await result.current.undo();
    });
    await settle();
    expect(result.current).toMatchObject({ canUndo: false, canRedo: true });
    expect(result.current.adjustments.exposure).toBe(0);
    fake.calls.length = 0;
    act(() => result.current.setAdjustments((r) => ({ ...r, contrast: 10 })));
    await settle(300);
    expect(cmds(fake).slice(0, 2)).toEqual([
      { cmd: 'photo_delete_edits_after', args: { photoId: 'A', afterSequence: -1 } },
      { cmd: 'photo_add_edit', args: { photoId: 'A', editType: 'adjustment', parameterPath: 'contrast', parameterValue: '10' } },
    ]);
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['contrast']);
    expect(result.current.canRedo).toBe(false);
  });

  test('writes never overlap, whatever their kind', async () => {
    const back = historyBackend();
    let inFlight = 0;
    let most = 0;
    installFakeBridge({
      ...back.handlers,
      photo_add_edit: (a) => {
        inFlight++;
        most = Math.max(most, inFlight);
        return new Promise((r) =>
          setTimeout(() => {
            inFlight--;
            r(back.handlers.photo_add_edit(a));
          }, 200),
        );
      },
    });
    const { result } = renderHandle('A');
    await settle();
    act(() => {
      result.current.setAdjustments((r) => ({ ...r, exposure: 1, contrast: 2 }));
      result.current.setTransforms((t) => ({ ...t, rotation: 3 }));
    });
    let seq: number | null = null;
    await settle(300);
    await act(async () => {
      const p = result.current.applyPresetBatch({ clarity: 4 });
      await vi.advanceTimersByTimeAsync(2000);
      seq = await p;
    });
    await settle(2000);
    expect(most).toBe(1);
    expect(back.of('A').entries.map((x) => x.editType)).toEqual(['adjustment', 'adjustment', 'rotation', 'preset']);
    expect(seq).toBe(3);
    expect(result.current.historySequence).toBe(3);
  });

  test('edited thumbnails of the written entries are kept as data URLs', async () => {
    const back = historyBackend();
    installFakeBridge({
      ...back.handlers,
      photo_get_edits: (a) => (back.handlers.photo_get_edits(a) as HistoryEntry[]).map((x) => ({ ...x, thumbnailData: `T${x.sequence}` })),
    });
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    await settle(300);
    expect(result.current.editThumbnails).toEqual({ 0: 'data:image/jpeg;base64,T0' });
  });

  test('drawings are stored normalised after the pending save', async () => {
    const fake = installFakeBridge(historyBackend().handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    let ok = false;
    await act(async () => {
      ok = await result.current.saveAnnotations([
        { tool: 'pen', lw: 0.123456789, points: [{ x: 0.123456, y: 0.5 }] },
        { tool: 'pen', points: [] },
      ]);
    });
    expect(ok).toBe(true);
    expect(edits(fake).map((a) => [a.parameterPath, a.parameterValue])).toEqual([
      ['exposure', '1'],
      ['annotations', JSON.stringify({ v: 1, strokes: [{ tool: 'pen', lw: 0.1234568, points: [{ x: 0.12346, y: 0.5 }] }] })],
    ]);
    expect(result.current.annotations).toHaveLength(1);
  });
});

describe('undo, redo, presets and reset', () => {
  test('undoing a quarter turn turns the proxy back before the cursor moves, and redo turns it again', async () => {
    const back = historyBackend({
      A: { cursor: 1, entries: [e(0, 'adjustment', 'exposure', 1), e(1, 'orientation90', null, { direction: 'left' })] },
    });
    const fake = installFakeBridge(back.handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setView({ zoom: 3, pan: { x: 5, y: 5 } }));
    fake.calls.length = 0;
    let answer = { regenerated: false };
    await act(async () => {
      answer = await result.current.undo();
    });
    expect(cmds(fake).map((c) => [c.cmd, c.args.direction, c.args.skipHistory])).toEqual([
      ['photo_get_all_history', undefined, undefined],
      ['photo_rotate_orientation', 'right', true],
      ['photo_navigate_history_with_regeneration', 'undo', undefined],
      ['photo_get_edits', undefined, undefined],
      ['photo_get_all_history', undefined, undefined],
    ]);
    expect(answer.regenerated).toBe(true);
    // A quarter turn lay between the cursors: the view is not kept.
    expect(result.current.view).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
    expect(result.current).toMatchObject({ historySequence: 0, nextEditType: 'orientation90' });

    fake.calls.length = 0;
    await act(async () => {
      await result.current.redo();
    });
    expect(cmds(fake).filter((c) => c.cmd === 'photo_rotate_orientation').map((c) => c.args.direction)).toEqual(['left']);
    expect(result.current.historySequence).toBe(1);
  });

  test('an ordinary undo keeps the view; undo at the start is refused', async () => {
    const fake = installFakeBridge(historyBackend({ A: { cursor: 0, entries: [e(0, 'adjustment', 'exposure', 1)] } }).handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setView({ zoom: 2, pan: { x: 1, y: 1 } }));
    await act(async () => {
      await result.current.undo();
    });
    expect(result.current.view.zoom).toBe(2);
    expect(result.current.adjustments.exposure).toBe(0);
    fake.calls.length = 0;
    await act(async () => {
      await result.current.undo();
    });
    expect(cmds(fake)).toEqual([]);
    expect(logs(fake).map((l) => l.message)).toContain('[usePhotoCompleteHistory] Undo impossible: déjà à la position initiale');
  });

  test('a preset batch is one entry, and one undo restores the state before it', async () => {
    const fake = installFakeBridge(historyBackend({ A: { cursor: 0, entries: [e(0, 'adjustment', 'tone', [1, 2, 3, 4])] } }).handlers);
    const { result } = renderHandle('A');
    await settle();
    const before = result.current.adjustments;
    let seq: number | null = null;
    await act(async () => {
      seq = await result.current.applyPresetBatch({ exposure: 0.3, clarity: 12, hsl: { reds: { hue: 5 } } });
    });
    expect(seq).toBe(1);
    expect(edits(fake)).toEqual([
      { photoId: 'A', editType: 'preset', parameterPath: null, parameterValue: JSON.stringify({ exposure: 0.3, clarity: 12, hsl: { reds: { hue: 5 } } }) },
    ]);
    expect(result.current.adjustments).toMatchObject({ exposure: 0.3, clarity: 12, tone: null });
    expect(result.current.adjustments.hsl.reds).toEqual({ hue: 5, saturation: 0, luminance: 0 });
    // Nothing else is written for the merged values.
    await settle(1000);
    expect(edits(fake)).toHaveLength(1);
    await act(async () => {
      await result.current.undo();
    });
    expect(result.current.adjustments).toEqual(before);
    expect(result.current.historySequence).toBe(0);
  });

  test('reset appends the reset entry and reloads at its sequence', async () => {
    const fake = installFakeBridge(historyBackend({ A: { cursor: 0, entries: [e(0, 'adjustment', 'contrast', 40)] } }).handlers);
    const { result } = renderHandle('A');
    await settle();
    expect(result.current.adjustments.contrast).toBe(40);
    await act(async () => {
      await result.current.resetAdjustments();
    });
    expect(fake.calls.some((c) => c.cmd === 'photo_reset_adjustments' && c.args.photoId === 'A')).toBe(true);
    expect(result.current.adjustments.contrast).toBe(0);
    expect(result.current).toMatchObject({ historySequence: 1, currentEditType: 'reset', canUndo: true });
  });
});

describe('a history write that fails', () => {
  function failingBackend() {
    const back = historyBackend();
    let failures = 0;
    const add = back.handlers.photo_add_edit;
    const handlers = {
      ...back.handlers,
      photo_add_edit: (a: Record<string, unknown>) => {
        if (failures > 0) {
          failures--;
          throw 'Erreur ajout édition: disque plein';
        }
        return add(a);
      },
    };
    return { back, handlers, failNext: (n: number) => (failures = n) };
  }

  test('keeps the change pending, tells the user once, and retries it with the next change', async () => {
    const { back, handlers, failNext } = failingBackend();
    const fake = installFakeBridge(handlers);
    const { result } = renderHandle('A');
    await settle();
    failNext(1);
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    await settle(300);
    expect(back.of('A').entries).toEqual([]);
    expect(result.current.saveError).toBe('Erreur ajout édition: disque plein');
    expect(result.current.adjustments.exposure).toBe(1);
    expect(result.current.canUndo).toBe(false);
    expect(currentToasts()).toMatchObject([
      { title: 'Modification non enregistrée', description: 'Erreur ajout édition: disque plein — nouvel essai à la prochaine modification.', variant: 'destructive' },
    ]);
    expect(logs(fake).find((l) => l.message === '[usePhotoCompleteHistory] Erreur sauvegarde:')?.level).toBe('error');

    // Still failing on the next change: no second toast in the same streak.
    resetToasts();
    failNext(1);
    act(() => result.current.setAdjustments((r) => ({ ...r, contrast: 5 })));
    await settle(300);
    expect(currentToasts()).toEqual([]);
    expect(back.of('A').entries).toEqual([]);

    // The next change writes both: the snapshot only moved past what was written.
    act(() => result.current.setAdjustments((r) => ({ ...r, shadows: -3 })));
    await settle(300);
    expect(back.of('A').entries.map((x) => [x.parameterPath, x.parameterValue])).toEqual([
      ['exposure', '1'],
      ['contrast', '5'],
      ['shadows', '-3'],
    ]);
    expect(result.current.saveError).toBeNull();
    // Nothing left pending.
    await settle(1000);
    expect(back.of('A').entries).toHaveLength(3);
  });

  test('a partial failure keeps only the unwritten paths pending', async () => {
    const back = historyBackend();
    let calls = 0;
    installFakeBridge({
      ...back.handlers,
      photo_add_edit: (a) => {
        calls++;
        if (calls === 2) throw 'refusé';
        return back.handlers.photo_add_edit(a);
      },
    });
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1, contrast: 2 })));
    await settle(300);
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['exposure']);
    let ok = false;
    await act(async () => {
      ok = await result.current.flushPendingSave();
    });
    expect(ok).toBe(true);
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['exposure', 'contrast']);
  });

  test('a preset batch is not written over a pending change that cannot be stored', async () => {
    const { back, handlers, failNext } = failingBackend();
    installFakeBridge(handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    failNext(1);
    let seq: number | null = 0;
    await act(async () => {
      seq = await result.current.applyPresetBatch({ clarity: 4 });
    });
    expect(seq).toBeNull();
    expect(back.of('A').entries).toEqual([]);
    expect(result.current.adjustments.exposure).toBe(1);
    expect(result.current.adjustments.clarity).not.toBe(4);
    // The pending change is still written by the next flush.
    await act(async () => {
      await result.current.flushPendingSave();
    });
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['exposure']);
  });

  test('flushPendingSave answers false while the write keeps failing', async () => {
    const { handlers, failNext } = failingBackend();
    installFakeBridge(handlers);
    const { result } = renderHandle('A');
    await settle();
    act(() => result.current.setTransforms((t) => ({ ...t, rotation: 4 })));
    failNext(1);
    let ok = true;
    await act(async () => {
      ok = await result.current.flushPendingSave();
    });
    expect(ok).toBe(false);
    expect(result.current.saveError).toBe('Erreur ajout édition: disque plein');
    await act(async () => {
      ok = await result.current.flushPendingSave();
    });
    expect(ok).toBe(true);
    expect(result.current.saveError).toBeNull();
  });

  test('a photo change retries the pending write before loading the next photo', async () => {
    const { back, handlers, failNext } = failingBackend();
    const fake = installFakeBridge(handlers);
    const { result, rerender } = renderHandle('A');
    await settle();
    failNext(1);
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    await settle(300);
    expect(back.of('A').entries).toEqual([]);
    // The flush on the way out fails once more, the retry goes through.
    failNext(1);
    fake.calls.length = 0;
    rerender({ id: 'B' });
    await settle();
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['exposure']);
    const order = cmds(fake).map((c) => `${c.cmd}:${c.args.photoId}`);
    expect(order.indexOf('photo_get_edits:B')).toBeGreaterThan(order.lastIndexOf('photo_add_edit:A'));
    expect(logs(fake).map((l) => l.message)).toContain('[usePhotoCompleteHistory] Flush sauvegarde pendante avant changement de photo');
    expect(result.current.loaded).toBe(true);
    expect(result.current.saveError).toBeNull();
  });

  test('a write lost on a photo change is logged and shown, never silently dropped', async () => {
    const { back, handlers, failNext } = failingBackend();
    const fake = installFakeBridge(handlers);
    const { result, rerender } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, exposure: 1 })));
    failNext(2);
    rerender({ id: 'B' });
    await settle();
    expect(back.of('A').entries).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === 'photo_add_edit' && c.args.photoId === 'A')).toHaveLength(2);
    expect(logs(fake).filter((l) => l.message === '[usePhotoCompleteHistory] Erreur sauvegarde:' && l.level === 'error').length).toBeGreaterThanOrEqual(2);
    expect(currentToasts()[0]).toMatchObject({ title: 'Modification non enregistrée', variant: 'destructive' });
    expect(result.current.loaded).toBe(true);
  });

  test('the pending change is flushed when the handle goes away', async () => {
    const back = historyBackend();
    installFakeBridge(back.handlers);
    const { result, unmount } = renderHandle('A');
    await settle();
    act(() => result.current.setAdjustments((r) => ({ ...r, whites: 7 })));
    unmount();
    await settle();
    expect(back.of('A').entries.map((x) => x.parameterPath)).toEqual(['whites']);
  });
});

describe('copy and paste of adjustments', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <PhotoEditingProvider>{children}</PhotoEditingProvider>;

  test('outside the provider the hook fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => usePhotoEditing())).toThrow('usePhotoEditing doit être utilisé dans PhotoEditingProvider');
    vi.mocked(console.error).mockRestore();
  });

  test('paste is one preset batch that keeps the target\'s healing, masks and geometry', async () => {
    const back = historyBackend({
      A: { cursor: 2, entries: [e(0, 'adjustment', 'exposure', 0.8), e(1, 'adjustment', 'healing', [{ id: 'spotA' }]), e(2, 'rotation', null, { rotation: 7 })] },
      B: { cursor: 1, entries: [e(0, 'adjustment', 'healing', [{ id: 'spotB' }]), e(1, 'adjustment', 'masks', [{ id: 'maskB' }])] },
    });
    const fake = installFakeBridge(back.handlers);
    const { result, rerender } = renderHook(
      ({ id }: { id: string }) => ({ handle: usePhotoCompleteHistory(id), editing: usePhotoEditing() }),
      { initialProps: { id: 'A' }, wrapper },
    );
    await settle();
    expect(result.current.editing.hasCopy).toBe(false);
    let pasted = true;
    await act(async () => {
      pasted = await result.current.editing.paste(result.current.handle);
    });
    expect(pasted).toBe(false);
    expect(currentToasts()[0]).toMatchObject({ title: 'Aucun réglage copié', description: "Copiez d'abord les réglages d'une photo : Ctrl + Maj + C (Cmd + Maj + C sur Mac).", duration: 3000 });

    act(() => result.current.editing.copy(result.current.handle.adjustments, result.current.handle.transforms));
    expect(result.current.editing.hasCopy).toBe(true);
    expect(currentToasts()[0]).toMatchObject({ title: 'Réglages copiés', duration: 2500 });
    expect(logs(fake).map((l) => l.message)).toContain('[PhotoEditingContext] Copie des ajustements et transformations');

    rerender({ id: 'B' });
    await settle();
    await act(async () => {
      pasted = await result.current.editing.paste(result.current.handle);
    });
    expect(pasted).toBe(true);
    expect(currentToasts()[0]).toMatchObject({ title: 'Réglages collés', description: 'Ctrl + Z (Cmd + Z sur Mac) annule le collage en une fois.', duration: 2500 });
    const written = edits(fake).filter((a) => a.photoId === 'B');
    expect(written).toHaveLength(1);
    expect(written[0]).toMatchObject({ editType: 'preset', parameterPath: null });
    const values = JSON.parse(written[0].parameterValue as string) as Record<string, unknown>;
    expect(values.exposure).toBe(0.8);
    for (const k of ['healing', 'masks', 'rotation', 'crop', 'zoom', 'pan']) expect(values).not.toHaveProperty(k);
    const h = result.current.handle;
    expect(h.adjustments).toMatchObject({ exposure: 0.8, healing: [{ id: 'spotB' }], masks: [{ id: 'maskB' }] });
    expect(h.transforms.rotation).toBe(0);
    // One undo removes the whole paste.
    await act(async () => {
      await result.current.handle.undo();
    });
    expect(result.current.handle.adjustments).toMatchObject({ exposure: 0, healing: [{ id: 'spotB' }], masks: [{ id: 'maskB' }] });
  });
});
