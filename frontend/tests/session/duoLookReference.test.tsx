// The before/after duo (curtain, shared zoom and pan, the panes' views, the
// cards), look matching (targets, the progress toast, the doubt dialog, the
// writes and the closing toast, a failed flush stopping the run) and the
// reference gallery (grouping, selection, removal, the hand-over to the strip).
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PhotoHistoryHandle } from '../../src/session/history/handle';
import type { PhotoRecord, SidebarTab, ViewMode } from '../../src/session/types';
import type { PaneDeps, ResponseLike } from '../../src/session/viewer/previewClient';
import { apply, viewGeometry } from '../../src/session/viewer/viewerMath';
import { currentToasts, resetToasts } from '../../src/foundation/toast';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';

const paneHandle = vi.hoisted(() => ({ current: null as unknown }));
vi.mock('../../src/session/history/usePhotoCompleteHistory', () => ({
  usePhotoCompleteHistory: () => paneHandle.current,
}));

import {
  clampDuoPan,
  curtainPercent,
  duoCardFacts,
  duoPaneView,
  duoWheelZoom,
  lookNothingUsable,
  mergeRoles,
} from '../../src/session/compare/compareRules';
import { BeforeAfterDuo, useBeforeAfterDuo } from '../../src/session/compare/BeforeAfterDuo';
import { DuoSidebar } from '../../src/session/compare/DuoSidebar';
import { useLookMatching, type LookMatching } from '../../src/session/compare/useLookMatching';
import { ReferenceGallery } from '../../src/session/reference/ReferenceGallery';
import {
  chosenImages,
  draggedImages,
  groupLabels,
  referencesFromImages,
  selectionFooter,
  type ResolvedLabel,
  type UserReferenceGroup,
} from '../../src/session/reference/referenceRules';
import { installPointerEventStub } from './sessionHarness';

let fake: FakeBridge;
const BOX = { x: 100, y: 50, left: 100, top: 50, width: 400, height: 300, right: 500, bottom: 350, toJSON: () => ({}) };

beforeAll(installPointerEventStub);

beforeEach(() => {
  resetToasts();
  localStorage.clear();
  paneHandle.current = makeHandle();
  fake = installFakeBridge({ photo_add_edit: () => 7 });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.restoreAllMocks();
});

const photo = (id: string, extra: Partial<PhotoRecord> = {}): PhotoRecord => ({
  id,
  originalFilename: `${id}.jpg`,
  proxyPath: `/cat/proxy/${id}.jpg`,
  thumbPath: `/cat/thumb/${id}.jpg`,
  width: 640,
  height: 480,
  orientation: 1,
  ...extra,
});
const toasts = () => currentToasts().filter((t) => t.open).map((t) => ({ title: t.title, description: t.description, variant: t.variant }));
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

/* ------------------------------------------------------------------ */
/* Before/after duo                                                    */
/* ------------------------------------------------------------------ */

describe('before/after duo: rules', () => {
  it('the curtain stays within 2 % to 98 % of the width', () => {
    const cases: [number, number][] = [
      [300, 50],
      [100, 2],
      [90, 2],
      [104, 2],
      [500, 98],
      [900, 98],
      [200, 25],
    ];
    for (const [x, want] of cases) expect(curtainPercent(x, BOX.left, BOX.width)).toBe(want);
  });

  it('the wheel zooms within 1..8; back at 1 the pan is reset; the pan never leaves a filled pane', () => {
    let v = { zoom: 1, pan: { x: 0, y: 0 } };
    for (let i = 0; i < 40; i++) v = clampDuoPan(duoWheelZoom(v, -300, { x: 80, y: -40 }), 400, 300);
    expect(v.zoom).toBe(8);
    expect(Math.abs(v.pan.x)).toBeLessThanOrEqual(200 * 7);
    const pinned = clampDuoPan({ zoom: 2, pan: { x: 900, y: -900 } }, 400, 300);
    expect(pinned.pan).toEqual({ x: 200, y: -150 });
    for (let i = 0; i < 80; i++) v = clampDuoPan(duoWheelZoom(v, 300, { x: 10, y: 10 }), 400, 300);
    expect(v).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
  });

  it("each pane gets the duo's offset in its own pan axes: both photos move together on screen", () => {
    const view = { zoom: 2.5, pan: { x: 60, y: -35 } };
    const geometries = [
      { orientationQuarterTurns: 0, rotation: 0, flipH: false, flipV: false, crop: null },
      { orientationQuarterTurns: 1, rotation: 0, flipH: true, flipV: false, crop: null },
      { orientationQuarterTurns: 3, rotation: 4.5, flipH: false, flipV: true, crop: null },
      { orientationQuarterTurns: 2, rotation: 0, flipH: true, flipV: true, crop: { x: 10, y: 20, width: 300, height: 200, rotationAngle: 3 } },
    ];
    for (const t of geometries) {
      const pv = duoPaneView(view, t);
      const g = viewGeometry({
        paneW: 400,
        paneH: 300,
        proxyW: 640,
        proxyH: 480,
        quarterTurns: t.orientationQuarterTurns,
        fineRotation: t.rotation,
        flipH: t.flipH,
        flipV: t.flipV,
        crop: t.crop,
        zoom: pv.zoom,
        pan: pv.pan,
      });
      // The centre of what the pane shows lands at the pane's centre + the duo's offset.
      const c = t.crop ? { x: t.crop.x + t.crop.width / 2, y: t.crop.y + t.crop.height / 2 } : { x: 320, y: 240 };
      const shown = t.crop ? apply(g.cropToCanvas!, c.x, c.y) : apply(g.toCanvas, c.x, c.y);
      expect(shown.x).toBeCloseTo(200 + 60, 6);
      expect(shown.y).toBeCloseTo(150 - 35, 6);
    }
  });

  it('cards: name, shooting date, camera and the settings line; "—" without a photo', () => {
    const p = photo('a', {
      originalFilename: 'IMG_0042.JPG',
      capturedAtExif: '2024-03-12T10:05:00',
      exifJson: JSON.stringify({ model: 'EOS R6', iso: 200, exposureTime: 0.008, fNumber: 8, focalLength: 100.4 }),
    });
    const c = duoCardFacts('Avant', p);
    expect([c.side, c.name, c.camera, c.settings]).toEqual(['Avant', 'IMG_0042.JPG', 'EOS R6', 'ISO 200 · 1/125 · f/8 · 100mm']);
    expect(c.date).toMatch(/12\/03\/2024\s+10:05/);
    expect(duoCardFacts('Après', null)).toEqual({ side: 'Après', name: '—', date: '', camera: '', settings: '' });
    expect(duoCardFacts('Après', photo('b', { originalFilename: null, filename: 'f.jpg' })).settings).toBe('');
    expect(mergeRoles({ a: ['Avant'], b: ['Après'] }, { a: ['Rendu'] })).toEqual({ a: ['Avant', 'Rendu'], b: ['Après'] });
  });
});

function previewDeps(): PaneDeps {
  return {
    fetch: async (url) => {
      const q = new URL(url.replace('preview://', 'http://')).searchParams;
      const body = new Uint8Array(Number(q.get('ow')) * Number(q.get('oh')) * 4);
      const res: ResponseLike = { status: 200, headers: { get: () => null }, arrayBuffer: async () => body.buffer, text: async () => '{}' };
      return res;
    },
    invoke: async (cmd: string) =>
      cmd === 'preview_pane_set_source' ? { proxyWidth: 640, proxyHeight: 480, originalWidth: 640, originalHeight: 480, originalUseful: false } : null,
    makeBitmap: async (_d, w, h) => ({ width: w, height: h, close: () => undefined }),
  };
}

describe('before/after duo: the viewer area', () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(() => BOX as DOMRect);
  });

  it('"Après" left, "Avant" right; the left button moves the curtain and keeps following while held', () => {
    render(<BeforeAfterDuo before={photo('a')} after={photo('b')} previewDeps={previewDeps()} />);
    const duo = screen.getByTestId('before-after-duo');
    const input = duo.querySelector('.duo-input') as HTMLElement;
    expect(duo.dataset.curtain).toBe('50.0');
    expect(screen.getByText('Après').className).toContain('duo-label-left');
    expect(screen.getByText('Avant').className).toContain('duo-label-right');
    // The "après" layer shows the part left of the curtain.
    const afterLayer = duo.querySelector('.duo-after') as HTMLElement;
    fireEvent.pointerDown(input, { button: 0, clientX: 200, pointerId: 3 });
    expect(duo.dataset.curtain).toBe('25.0');
    expect(afterLayer.style.clipPath).toBe('inset(0 75% 0 0)');
    fireEvent.pointerMove(input, { clientX: 10, pointerId: 3 });
    expect(duo.dataset.curtain).toBe('2.0');
    fireEvent.pointerMove(input, { clientX: 800, pointerId: 3 });
    expect(duo.dataset.curtain).toBe('98.0');
    fireEvent.pointerUp(input, { pointerId: 3 });
    fireEvent.pointerMove(input, { clientX: 300, pointerId: 3 });
    expect(duo.dataset.curtain).toBe('98.0');
    // ctrl + left button pans, it does not move the curtain
    fireEvent.pointerDown(input, { button: 0, ctrlKey: true, clientX: 300, pointerId: 4 });
    expect(duo.dataset.curtain).toBe('98.0');
  });

  it('the wheel zooms both photos up to 8; a double click resets the view', () => {
    render(<BeforeAfterDuo before={photo('a')} after={photo('b')} previewDeps={previewDeps()} />);
    const duo = screen.getByTestId('before-after-duo');
    const input = duo.querySelector('.duo-input') as HTMLElement;
    for (let i = 0; i < 30; i++) fireEvent.wheel(input, { deltaY: -400, clientX: 300, clientY: 200 });
    expect(duo.dataset.zoom).toBe('8.000');
    fireEvent.doubleClick(input);
    expect(duo.dataset.zoom).toBe('1.000');
  });
});

describe('before/after duo: on and off', () => {
  function useDuo(init: { viewMode: ViewMode; ids: string[]; comparison?: boolean; tab?: SidebarTab }) {
    const setTab = vi.fn();
    const h = renderHook(
      (p: { viewMode: ViewMode; ids: string[]; comparison: boolean; tab: SidebarTab; on: boolean; set: (v: boolean) => void }) =>
        useBeforeAfterDuo({ beforeAfter: p.on, setBeforeAfter: p.set, comparison: p.comparison, viewMode: p.viewMode, multiIds: p.ids, tab: p.tab, setTab }),
      { initialProps: { viewMode: init.viewMode, ids: init.ids, comparison: !!init.comparison, tab: init.tab ?? 'capture', on: false, set: vi.fn() } },
    );
    return { ...h, setTab };
  }

  it('B turns it on and brings the edition tab forward; two photos in multi mode show the duo, swapped on demand', () => {
    const set = vi.fn();
    const { result, rerender, setTab } = useDuo({ viewMode: 'multi', ids: ['a', 'b'] });
    rerender({ viewMode: 'multi', ids: ['a', 'b'], comparison: false, tab: 'capture', on: false, set });
    act(() => result.current.toggle());
    expect(set).toHaveBeenCalledWith(true);
    expect(setTab).toHaveBeenCalledWith('edition');
    rerender({ viewMode: 'multi', ids: ['a', 'b'], comparison: false, tab: 'edition', on: true, set });
    expect([result.current.shown, result.current.pair]).toEqual([true, { before: 'a', after: 'b' }]);
    expect(result.current.roles).toEqual({ a: ['Avant'], b: ['Après'] });
    act(() => result.current.swap());
    expect(result.current.pair).toEqual({ before: 'b', after: 'a' });
    // With comparison on the viewer is not the duo.
    rerender({ viewMode: 'multi', ids: ['a', 'b'], comparison: true, tab: 'edition', on: true, set });
    expect(result.current.shown).toBe(false);
  });

  it('another multi-view count or the scenario tab turns it off; single mode keeps it (the viewer split)', () => {
    const set = vi.fn();
    const { rerender } = useDuo({ viewMode: 'single', ids: [] });
    rerender({ viewMode: 'single', ids: [], comparison: false, tab: 'edition', on: true, set });
    expect(set).not.toHaveBeenCalled();
    rerender({ viewMode: 'multi', ids: ['a', 'b', 'c'], comparison: false, tab: 'edition', on: true, set });
    expect(set).toHaveBeenLastCalledWith(false);
    set.mockClear();
    rerender({ viewMode: 'multi', ids: ['a', 'b'], comparison: false, tab: 'scenario', on: true, set });
    expect(set).toHaveBeenLastCalledWith(false);
  });

  it('the sidebar shows the two cards and swaps', () => {
    const onSwap = vi.fn();
    render(<DuoSidebar before={photo('a', { originalFilename: 'avant.jpg' })} after={null} onSwap={onSwap} />);
    expect(screen.getByText('Avant / Après')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Avant' }).textContent).toContain('avant.jpg');
    expect(screen.getByRole('region', { name: 'Après' }).textContent).toContain('—');
    fireEvent.click(screen.getByText('⇄ Permuter avant/après'));
    expect(onSwap).toHaveBeenCalledTimes(1);
  });
});

/* ------------------------------------------------------------------ */
/* Look matching                                                       */
/* ------------------------------------------------------------------ */

const PHOTOS = new Map(['r', 'a', 'b', 'c'].map((id) => [id, photo(id, { rawPath: `/raw/${id}.nef`, exifJson: JSON.stringify({ colorTemperatureKelvin: 4800 }) })]));
const fit = (photoId: string, extra: Record<string, unknown> = {}) => ({
  photoId,
  wb: [5200, 4, 4800],
  tone: [0.35, 12, 0, 0],
  coherence: { coherent: true },
  expositionExtreme: false,
  portee: 1,
  ...extra,
});

interface LookSetup {
  handle?: PhotoHistoryHandle;
  displayedId?: string | null;
  multiSelected?: string[];
}

function lookHarness(setup: LookSetup = {}) {
  const handle = setup.handle ?? makeHandle();
  const api: { current: LookMatching | null } = { current: null };
  function Harness() {
    const look = useLookMatching({
      handle,
      displayedId: setup.displayedId === undefined ? 'a' : setup.displayedId,
      photoById: (id) => PHOTOS.get(id),
      multiSelected: () => setup.multiSelected ?? [],
      photoIds: [...PHOTOS.keys()],
    });
    api.current = look;
    return <>{look.dialog}</>;
  }
  render(<Harness />);
  act(() => api.current!.toggleReference('r'));
  return { api, handle };
}

describe('look matching', () => {
  it('the reference is chosen and removed from the menu, with its toast and badge; entries per photo', () => {
    const { api } = lookHarness();
    expect(toasts()).toEqual([{ title: 'Référence de rendu choisie', description: 'Clic droit sur une ou plusieurs photos, puis « Répliquer le rendu ».', variant: undefined }]);
    expect(api.current!.roles).toEqual({ r: ['Rendu'] });
    expect(api.current!.menuEntries(PHOTOS.get('r')!).map((e) => (e === 'separator' ? e : e.label))).toEqual(['Retirer la référence de rendu']);
    expect(api.current!.menuEntries(PHOTOS.get('a')!).map((e) => (e === 'separator' ? e : e.label))).toEqual([
      'Prendre comme référence de rendu',
      'Répliquer le rendu',
    ]);
    act(() => api.current!.toggleReference('r'));
    expect(toasts().map((t) => t.title)).toEqual(['Référence de rendu retirée']);
    expect(api.current!.menuEntries(PHOTOS.get('a')!).map((e) => (e === 'separator' ? e : e.label))).toEqual(['Prendre comme référence de rendu']);
  });

  it('targets: the multi-selection holding the photo, without the reference; the reference alone does nothing', async () => {
    const selection = ['r', 'a', 'b'];
    const { api } = lookHarness({ multiSelected: selection });
    fake.handlers.look_match_compute = () => [fit('a'), fit('b')];
    await act(() => api.current!.run('b'));
    expect(calls('look_match_compute')).toEqual([
      { referenceId: 'r', targets: [{ photoId: 'a', shotKelvin: 4800 }, { photoId: 'b', shotKelvin: 4800 }], jobId: expect.stringMatching(/^\d+-[0-9a-z]+$/) },
    ]);
    fake.calls.length = 0;
    fake.handlers.look_match_compute = () => [fit('c')];
    await act(() => api.current!.run('c'));
    expect(calls('look_match_compute').map((a) => a.targets)).toEqual([[{ photoId: 'c', shotKelvin: 4800 }]]);
    // The selection holds only the reference: nothing happens.
    selection.splice(0, selection.length, 'r');
    fake.calls.length = 0;
    await act(() => api.current!.run('r'));
    expect(calls('look_match_compute')).toEqual([]);
    expect(toasts().map((t) => t.title)).not.toContain('Répliquer le rendu…');
  });

  it('coherent results are applied without a question: the shown photo through its handle, the others by command', async () => {
    const { api, handle } = lookHarness({ multiSelected: ['a', 'b', 'c'] });
    fake.handlers.look_match_compute = () => [fit('a'), fit('b'), fit('c')];
    await act(() => api.current!.run('a'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(handle.applyPresetBatch).toHaveBeenCalledWith({ wb: [5200, 4, 4800], tone: [0.35, 12, 0, 0] });
    expect(calls('photo_add_edit')).toEqual(
      ['b', 'c'].map((photoId) => ({
        photoId,
        editType: 'preset',
        parameterPath: null,
        parameterValue: JSON.stringify({ wb: [5200, 4, 4800], tone: [0.35, 12, 0, 0] }),
      })),
    );
    expect(toasts()).toEqual([
      { title: 'Rendu répliqué sur 3 photos', description: 'Balance des blancs, exposition et contraste réglés. Ctrl + Z annule sur chaque photo.', variant: 'default' },
    ]);
    expect(currentToasts()[0]!.duration).toBe(4000);
  });

  it('the progress toast follows its own job and goes with the command, as does the listener', async () => {
    const { api } = lookHarness({ multiSelected: ['a', 'b'] });
    let finish: (v: unknown) => void = () => undefined;
    fake.handlers.look_match_compute = () => new Promise((r) => (finish = r));
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = api.current!.run('a');
    });
    await waitFor(() => expect(toasts().map((t) => t.title)).toEqual(['Répliquer le rendu…']));
    await waitFor(() => expect(fake.listenerCount('look-match:progress')).toBe(1));
    const jobId = calls('look_match_compute')[0]!.jobId;
    act(() => fake.emit('look-match:progress', { jobId: 'autre', done: 2, total: 2 }));
    expect(toasts().map((t) => t.title)).toEqual(['Répliquer le rendu…']);
    act(() => fake.emit('look-match:progress', { jobId, done: 1, total: 2 }));
    expect(toasts().map((t) => t.title)).toEqual(['Répliquer le rendu : 1 / 2']);
    await act(async () => {
      finish([fit('a', { portee: 0.8 })]);
      await running;
    });
    expect(fake.listenerCount('look-match:progress')).toBe(0);
    // One written, one not fitted; the short reach is said and the toast lasts 8 s.
    expect(toasts()).toEqual([
      {
        title: 'Rendu répliqué',
        description:
          'Balance des blancs 5200 K, teinte 4, exposition 0.35, contraste 12. Ctrl + Z annule. Les couleurs d\'origine sont trop loin de la référence : correction faite à 80 %, il reste une dominante.',
        variant: 'default',
      },
    ]);
    expect(currentToasts()[0]!.duration).toBe(8000);
  });

  it('doubtful results ask first: the texts, then the ready ones only, all of them, or nothing', async () => {
    const results = [fit('a'), fit('b', { coherence: { coherent: false } }), fit('c', { expositionExtreme: true, tone: [2.46, 3, 0, 0] })];
    const cases: { button: string; written: string[] }[] = [
      { button: 'Appliquer aux photo prête', written: ['a'] },
      { button: 'Appliquer aux 3 photos', written: ['a', 'b', 'c'] },
      { button: 'Annuler', written: [] },
    ];
    for (const { button, written } of cases) {
      cleanup();
      resetToasts();
      fake.calls.length = 0;
      const { api, handle } = lookHarness({ multiSelected: ['a', 'b', 'c'], displayedId: null });
      fake.handlers.look_match_compute = () => results;
      let running: Promise<void> = Promise.resolve();
      act(() => {
        running = api.current!.run('a');
      });
      const dialog = await screen.findByRole('alertdialog');
      expect(dialog.querySelector('h2')!.textContent).toBe('2 photos à vérifier');
      expect(dialog.textContent).toContain('1 photo est prête. Ces photos sont trop loin de la référence : le rendu risque de ne pas être fidèle.');
      expect(dialog.textContent).toContain('RENDU');
      expect(dialog.textContent).toContain('Référence');
      expect(dialog.querySelector('[data-photo-id="b"]')!.textContent).toContain('Cadrage différent');
      expect(dialog.querySelector('[data-photo-id="c"]')!.textContent).toContain('Trop sombre · 2,5 IL');
      expect([...dialog.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Annuler', 'Appliquer aux photo prête', 'Appliquer aux 3 photos']);
      fireEvent.click(screen.getByRole('button', { name: button }));
      await act(() => running);
      expect(calls('photo_add_edit').map((a) => a.photoId)).toEqual(written);
      expect(handle.applyPresetBatch).not.toHaveBeenCalled();
      if (!written.length) expect(toasts()).toEqual([]);
    }
  });

  it('without ready photos the dialog offers "Appliquer quand même"', async () => {
    const { api } = lookHarness({ displayedId: null });
    fake.handlers.look_match_compute = () => [fit('b', { coherence: null })];
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = api.current!.run('b');
    });
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.querySelector('h2')!.textContent).toBe('1 photo à vérifier');
    expect(dialog.textContent).toContain('Cette photo est trop loin de la référence : le rendu risque de ne pas être fidèle.');
    fireEvent.click(screen.getByRole('button', { name: 'Appliquer quand même' }));
    await act(() => running);
    expect(calls('photo_add_edit').map((a) => a.photoId)).toEqual(['b']);
  });

  it('a failed flush of the shown photo stops the run and says why; the change stays pending', async () => {
    const handle = makeHandle({ flushPendingSave: vi.fn(async () => false), saveError: 'disque plein' });
    const { api } = lookHarness({ handle, multiSelected: ['a', 'b'] });
    fake.handlers.look_match_compute = () => [fit('a'), fit('b')];
    await act(() => api.current!.run('a'));
    expect(handle.flushPendingSave).toHaveBeenCalledTimes(1);
    expect(calls('look_match_compute')).toEqual([]);
    expect(calls('photo_add_edit')).toEqual([]);
    expect(handle.applyPresetBatch).not.toHaveBeenCalled();
    expect(toasts()).toEqual([{ title: "Le rendu n'a pas pu être répliqué", description: 'disque plein', variant: 'destructive' }]);
    expect(calls('log_from_frontend').some((a) => String(a.message).startsWith('[Répliquer le rendu] enregistrement des réglages en attente :'))).toBe(true);
  });

  it('failures: the command, a write, and a run where nothing could be fitted are all said', async () => {
    const { api } = lookHarness({ multiSelected: ['a', 'b', 'c'], displayedId: null });
    fake.handlers.look_match_compute = () => {
      throw 'référence illisible';
    };
    await act(() => api.current!.run('a'));
    expect(toasts()).toEqual([{ title: "Le rendu n'a pas pu être répliqué", description: 'référence illisible', variant: 'destructive' }]);

    fake.handlers.look_match_compute = () => [fit('a'), fit('b'), fit('c')];
    fake.handlers.photo_add_edit = (a) => {
      if (a.photoId === 'b') throw 'base verrouillée';
      return 3;
    };
    await act(() => api.current!.run('a'));
    expect(toasts()).toEqual([{ title: 'Rendu répliqué sur 2 photos', description: '1 photo non traitée.', variant: 'default' }]);

    fake.handlers.photo_add_edit = () => {
      throw 'base verrouillée';
    };
    await act(() => api.current!.run('a'));
    expect(toasts()).toEqual([{ title: "Le rendu n'a pas pu être répliqué", description: 'base verrouillée', variant: 'destructive' }]);

    fake.handlers.look_match_compute = () => [
      { photoId: 'a', erreur: 'Pas assez de zones comparables entre les deux photos' },
      { photoId: 'b', wb: [5000, 0, 5000] },
    ];
    await act(() => api.current!.run('a'));
    expect(toasts()).toEqual([
      { title: "Le rendu n'a pas pu être répliqué", description: 'Pas assez de zones comparables entre les deux photos', variant: 'destructive' },
    ]);
    expect(lookNothingUsable([{ photoId: 'x' }])!.description).toBe("Aucune photo n'a pu être ajustée sur la référence.");
  });
});

/* ------------------------------------------------------------------ */
/* Reference gallery                                                   */
/* ------------------------------------------------------------------ */

const LABELS = [
  { id: 'l1', labelText: 'Sourire de face', labelGroup: 'sourire', thumbnailPath: 'references/thumbnails/s1.jpg', proxyPath: 'references/proxy/s1.jpg' },
  { id: 'l2', labelText: 'Occlusion', labelGroup: null, thumbnailPath: 'references/thumbnails/o.jpg', proxyPath: 'references/proxy/o.jpg' },
  { id: 'l3', labelText: 'Profil droit', labelGroup: 'portrait', thumbnailPath: 'references/thumbnails/p.jpg', proxyPath: 'references/proxy/p.jpg' },
  { id: 'l4', labelText: 'Face', labelGroup: 'portrait', thumbnailPath: 'references/thumbnails/f.jpg', proxyPath: 'references/proxy/f.jpg' },
];
const GROUPS: UserReferenceGroup[] = [
  {
    patientId: 'P1',
    patientName: 'Moreau Inès',
    photos: [
      { id: 'u1', originalFilename: 'IMG_1.JPG', proxyPath: '/cat/proxy/u1.jpg', cachedThumbnailPath: '/cache/u1.jpg', thumbPath: '/cat/thumb/u1.jpg', sessionId: 'S1', capturedAt: null },
      { id: 'u2', originalFilename: 'IMG_2.JPG', proxyPath: '/cat/proxy/u2.jpg', cachedThumbnailPath: null, thumbPath: '/cat/thumb/u2.jpg', sessionId: 'S1', capturedAt: null },
    ],
  },
];

function withResources() {
  const b = window.__OSTREL__ as unknown as { path: Record<string, unknown> };
  b.path.resolveResource = (p: string) => (p.includes('/o.jpg') ? Promise.reject('introuvable') : Promise.resolve(`/opt/ostrel/resources/${p}`));
}

describe('reference gallery', () => {
  it('groups in the order Portrait, Sourire, then the others; a choice goes in group order', () => {
    const resolved: ResolvedLabel[] = LABELS.map((l) => ({ ...l, thumbnailFile: `/r/${l.thumbnailPath}`, proxyFile: `/r/${l.proxyPath}`, url: null }));
    expect(groupLabels(resolved).map((g) => [g.title, g.items.map((i) => i.id)])).toEqual([
      ['Portrait (2)', ['l3', 'l4']],
      ['Sourire (1)', ['l1']],
      ['autre (1)', ['l2']],
    ]);
    expect(groupLabels([{ labelGroup: 'zzz' }, { labelGroup: 'contrasteur' }, { labelGroup: 'abc' }, { labelGroup: 'ecarteur' }]).map((g) => g.key)).toEqual([
      'ecarteur',
      'contrasteur',
      'abc',
      'zzz',
    ]);
    expect(chosenImages('protocol', ['l1', 'l4'], resolved, []).map((i) => i.labelText)).toEqual(['Face', 'Sourire de face']);
    expect(chosenImages('user', ['u2', 'u1'], [], GROUPS)).toEqual([
      { id: 'u1', labelText: 'Moreau Inès - IMG_1.JPG', proxyPath: '/cat/proxy/u1.jpg', thumbnailPath: '/cache/u1.jpg', isSystemRef: false, patientName: 'Moreau Inès' },
      { id: 'u2', labelText: 'Moreau Inès - IMG_2.JPG', proxyPath: '/cat/proxy/u2.jpg', thumbnailPath: '/cat/thumb/u2.jpg', isSystemRef: false, patientName: 'Moreau Inès' },
    ]);
    // a dragged tile carries the selection it is part of, else itself alone
    expect(draggedImages('user', 'u1', ['u1', 'u2'], [], GROUPS).map((i) => i.labelText)).toHaveLength(2);
    expect(draggedImages('user', 'u2', ['u1'], [], GROUPS).map((i) => i.labelText)).toEqual(['Moreau Inès - IMG_2.JPG']);
    expect([0, 1, 2].map(selectionFooter)).toEqual(['Cliquez pour sélectionner', '1 image sélectionnée', '2 images sélectionnées']);
  });

  it('handed-over images become strip entries once; malformed ones are left out', () => {
    const existing: PhotoRecord[] = [{ id: 'ref-l9-1-x', labelId: 'l9', isSystemRef: true, isReference: true }, { id: 'ref-photo-u7', photoId: 'u7', isReference: true }];
    const refs = referencesFromImages(
      [
        { labelId: 'l1', labelText: 'Sourire', proxyPath: '/r/p.jpg', thumbnailPath: '/r/t.jpg', isSystemRef: true },
        { labelId: 'l9', labelText: 'déjà là', isSystemRef: true },
        { id: 'u1', labelText: 'Moreau Inès - IMG_1.JPG', proxyPath: '/p/u1.jpg', thumbnailPath: '/t/u1.jpg', isSystemRef: false, patientName: 'Moreau Inès' },
        { id: 'u1', labelText: 'doublon', isSystemRef: false },
        { id: 'u7', labelText: 'déjà là', isSystemRef: false },
        { labelText: 'sans id', isSystemRef: true },
        'texte',
        null,
      ],
      existing,
      1000,
      () => 0.5,
    );
    expect(refs).toEqual([
      expect.objectContaining({ labelId: 'l1', isSystemRef: true, isReference: true, proxyPath: '/r/p.jpg', thumbnailPath: '/r/t.jpg', labelText: 'Sourire' }),
      expect.objectContaining({ id: 'ref-photo-u1', photoId: 'u1', isSystemRef: false, isReference: true, labelText: 'Moreau Inès - IMG_1.JPG', patientName: 'Moreau Inès' }),
    ]);
    expect(refs[0]!.id).toMatch(/^ref-l1-1000-/);
  });

  it('"Protocole": resolved thumbnails, "?" for the unresolvable one, the selection footer and "Valider"', async () => {
    fake.handlers.get_reference_labels = () => LABELS;
    fake.handlers.path_exists = () => true;
    withResources();
    const onChoose = vi.fn();
    const onClose = vi.fn();
    render(<ReferenceGallery onClose={onClose} onChoose={onChoose} onRemoved={vi.fn()} />);
    expect(screen.getByText('Chargement...')).toBeTruthy();
    await screen.findByText('Portrait (2)');
    const titles = [...document.querySelectorAll('.rg-group h3')].map((h) => h.textContent);
    expect(titles).toEqual(['Portrait (2)', 'Sourire (1)', 'autre (1)']);
    expect(document.querySelector('[data-ref-id="l2"] .rg-placeholder')!.textContent).toBe('?');
    expect(document.querySelector('[data-ref-id="l3"] img')!.getAttribute('src')).toBe(
      `asset://localhost/${encodeURIComponent('/opt/ostrel/resources/references/thumbnails/p.jpg')}`,
    );
    expect(calls('path_exists')).toEqual([{ path: '/opt/ostrel/resources/references/thumbnails/s1.jpg' }]);
    const valider = screen.getByRole('button', { name: 'Valider' }) as HTMLButtonElement;
    expect(valider.disabled).toBe(true);
    expect(screen.getByText('Cliquez pour sélectionner')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Sourire de face'));
    fireEvent.click(screen.getByTitle('Face'));
    expect(screen.getByText('2 images sélectionnées')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Sourire de face'));
    expect(screen.getByText('1 image sélectionnée')).toBeTruthy();
    fireEvent.click(valider);
    expect(onClose).toHaveBeenCalled();
    expect(onChoose).toHaveBeenCalledWith([
      {
        labelId: 'l4',
        labelText: 'Face',
        proxyPath: '/opt/ostrel/resources/references/proxy/f.jpg',
        thumbnailPath: '/opt/ostrel/resources/references/thumbnails/f.jpg',
        isSystemRef: true,
      },
    ]);
  });

  it('"Protocole" failing or empty says so', async () => {
    fake.handlers.get_reference_labels = () => {
      throw 'catalogue fermé';
    };
    render(<ReferenceGallery onClose={vi.fn()} onChoose={vi.fn()} onRemoved={vi.fn()} />);
    await screen.findByText('Impossible de charger les références système');
    cleanup();
    fake.handlers.get_reference_labels = () => [];
    render(<ReferenceGallery onClose={vi.fn()} onChoose={vi.fn()} onRemoved={vi.fn()} />);
    await screen.findByText('Aucune image de référence système disponible');
  });

  it('"Mes références": groups per patient; removing a selected photo asks, unmarks it, reloads and drops it from the selection', async () => {
    let groups = GROUPS;
    fake.handlers.get_user_references = () => groups;
    fake.handlers.get_reference_labels = () => [];
    fake.handlers.photo_set_is_reference = (a) => {
      groups = [{ ...GROUPS[0]!, photos: GROUPS[0]!.photos.filter((p) => p.id !== a.photoId) }];
      return null;
    };
    const onRemoved = vi.fn();
    render(<ReferenceGallery onClose={vi.fn()} onChoose={vi.fn()} onRemoved={onRemoved} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Mes références' }));
    await screen.findByText('Moreau Inès (2)');
    expect(calls('get_user_references')).toEqual([{ searchPatient: null }]);
    fireEvent.click(screen.getByTitle('IMG_1.JPG'));
    fireEvent.click(screen.getByTitle('IMG_2.JPG'));
    expect(screen.getByText('2 images sélectionnées')).toBeTruthy();
    const tile = document.querySelector('[data-ref-id="u1"]')!;
    fireEvent.click(tile.querySelector('button[title="Retirer des références"]')!);
    const ask = await screen.findByRole('alertdialog');
    expect(ask.textContent).toContain('Retirer IMG_1.JPG de vos références ?');
    expect(ask.querySelector('strong')!.textContent).toBe('IMG_1.JPG');
    expect(ask.textContent).toContain('La photo restera dans votre galerie.');
    expect(document.activeElement?.textContent).toBe('Annuler');
    fireEvent.click(screen.getByRole('button', { name: 'Retirer' }));
    await screen.findByText('Moreau Inès (1)');
    expect(calls('photo_set_is_reference')).toEqual([{ photoId: 'u1', isReference: false }]);
    expect(onRemoved).toHaveBeenCalledWith('u1');
    expect(screen.getByText('1 image sélectionnée')).toBeTruthy();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('"Mes références": empty texts, search sent trimmed after typing, failure shown', async () => {
    fake.handlers.get_reference_labels = () => [];
    fake.handlers.get_user_references = () => [];
    render(<ReferenceGallery onClose={vi.fn()} onChoose={vi.fn()} onRemoved={vi.fn()} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Mes références' }));
    await screen.findByText('Aucune référence enregistrée. Sélectionnez des photos et cliquez sur "Mes réf." pour les ajouter.');
    fireEvent.change(screen.getByPlaceholderText('Rechercher un patient...'), { target: { value: ' Mor ' } });
    await screen.findByText('Aucun résultat pour cette recherche');
    await waitFor(() => expect(calls('get_user_references').slice(-1)[0]).toEqual({ searchPatient: 'Mor' }));
    fake.handlers.get_user_references = () => {
      throw 'base indisponible';
    };
    fireEvent.click(screen.getByTitle('Effacer la recherche'));
    await screen.findByText('Impossible de charger vos références: base indisponible');
    expect(calls('get_user_references').slice(-1)[0]).toEqual({ searchPatient: null });
  });
});
