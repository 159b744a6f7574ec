// The comparison mode ("Superposition"): entering and leaving it from the
// session screen, the reference lock and its stored default, swapping, the
// arrows and clicks that step the top photo, the manual crop refused while
// locked; then, on the comparison hook fed with real viewer geometries, the
// "Recadrer" button read from the coverage and the crops it sends.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { NavigationContext, type Navigation } from '../../src/app/navigationContext';
import type { EditorParams } from '../../src/app/navigation';
import { PhotoEditingProvider } from '../../src/session/history/PhotoEditingContext';
import { SessionEditor } from '../../src/session/SessionEditor';
import { useComparison, type ComparisonApi } from '../../src/session/compare/useComparison';
import { INITIAL_SELECTION, reduceSelection, type SelectionAction, type SelectionState } from '../../src/session/rules/selection';
import { analyzeCoverage, placementFromGeometry, quadFromGeometry, screenToPhoto } from '../../src/session/crop/matchedCropRules';
import { viewGeometry, type GeometryInput, type ViewGeometry } from '../../src/session/viewer/viewerMath';
import type { PhotoRecord } from '../../src/session/types';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';
import { noopNavigation, sessionScreenHandlers } from './sessionHarness';

const photo = (id: string, name: string, shot: string) => ({
  id,
  sessionId: 'S1',
  filename: name,
  originalFilename: name,
  proxyPath: `/cat/proxy/${id}.jpg`,
  thumbPath: `/cat/thumb/${id}.jpg`,
  rawPath: `/cat/raw/${id}.jpg`,
  width: 1000,
  height: 800,
  orientation: 1,
  rating: 0,
  colorLabel: null,
  capturedAtExif: shot,
  createdAt: '2024-03-12T11:00:00Z',
});

// Display order (shooting time): b, c, a.
const PHOTOS = [photo('a', 'p1.jpg', '2024-03-12T10:05:00'), photo('b', 'p2.jpg', '2024-03-12T10:01:00'), photo('c', 'p3.jpg', '2024-03-12T10:03:00')];
const MODE_KEY = 'ostrel_match_default_mode';

let fake: FakeBridge;

const baseHandlers = () => ({
  photo_list_by_session: () => PHOTOS.map((p) => ({ ...p })),
  capture_guide_status: () => ({ enabled: false }),
  scenario_missing_slots: () => [],
  session_planche_sources: () => ({}),
  patient_get: () => ({ id: 'P1', nom: 'Moreau', prenom: 'Inès' }),
  ...sessionScreenHandlers({ w: 1000, h: 800 }),
  generate_session_thumbnails_progressive: () => null,
  photo_apply_crop: () => 1,
  regenerate_photo_thumbnail: () => null,
});

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge(baseHandlers());
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.restoreAllMocks();
});

// ---- the session screen ---------------------------------------------------------------------

const nav = (): Navigation => noopNavigation();

function open(params: Partial<EditorParams> = {}) {
  return render(
    <NavigationContext.Provider value={nav()}>
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <PhotoEditingProvider>
          <SessionEditor params={{ id: 'S1', patientId: 'P1', patientName: 'Moreau Inès', title: 'Bilan', openKey: 'k', ...params }} />
        </PhotoEditingProvider>
      </MessageDialogProvider>
    </NavigationContext.Provider>,
  );
}

const item = (id: string) => document.querySelector(`.fs-item[data-photo-id='${id}']`) as HTMLElement;
const click = (id: string, ctrlKey = false) => act(() => void fireEvent.click(item(id), { ctrlKey }));
const currentId = () => document.querySelector('.fs-item.fs-current')?.getAttribute('data-photo-id') ?? null;
const key = (k: string, init: KeyboardEventInit = {}) => act(() => void fireEvent.keyDown(window, { key: k, ...init }));
const viewer = () => document.querySelector('[data-testid=comparison-viewer]') as HTMLElement | null;
const pairOf = () => {
  const v = viewer();
  return v ? [v.dataset.bottomId, v.dataset.topId, v.dataset.lock] : null;
};
const entry = () => screen.getByRole('button', { name: /Superposition/ }) as HTMLButtonElement;

async function twoInView() {
  open();
  await waitFor(() => expect(currentId()).toBe('b'));
  click('c', true);
  await waitFor(() => expect(document.querySelectorAll('[data-testid=multi-pane]')).toHaveLength(2));
}

describe('comparison mode on the session screen', () => {
  it('is offered only with exactly two photos in the multi-view, and ends when that stops', async () => {
    await twoInView();
    click('a', true);
    await waitFor(() => expect(document.querySelectorAll('[data-testid=multi-pane]')).toHaveLength(3));
    expect(entry().disabled).toBe(true);
    expect(entry().title).toBe('Mode Match (disponible en multi-vue avec 2 images)');
    key('m');
    expect(viewer()).toBeNull();

    click('a', true);
    await waitFor(() => expect(entry().disabled).toBe(false));
    expect(entry().title).toBe('Mode Match — superposer les 2 images (M)');
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
    // The current photo follows the top one; the sidebar shows the notice instead of the adjustments.
    await waitFor(() => expect(currentId()).toBe('c'));
    expect(screen.getByText('Mode comparaison')).toBeTruthy();
    expect(screen.getByText(/: le recadrage ne s'applique qu'à l'image du dessus\. L'image du dessous n'est jamais modifiée\./)).toBeTruthy();

    click('a', true);
    await waitFor(() => expect(viewer()).toBeNull());
    expect(screen.queryByText('Mode comparaison')).toBeNull();
  });

  it('reads the stored lock default again on each start', async () => {
    localStorage.setItem(MODE_KEY, 'unlocked');
    await twoInView();
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'unlocked']));
    expect(screen.getByText(/: le recadrage s'applique aux deux images\./)).toBeTruthy();
    // Without a lock the arrows change slots as in multi mode.
    key('ArrowLeft');
    await waitFor(() => expect(currentId()).toBe('b'));
    expect(pairOf()).toEqual(['b', 'c', 'unlocked']);

    key('m');
    await waitFor(() => expect(viewer()).toBeNull());
    localStorage.setItem(MODE_KEY, 'locked');
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
  });

  it('swapping with a lock makes the former top photo the locked bottom one; without, it reverses the pair', async () => {
    await twoInView();
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
    act(() => void fireEvent.click(screen.getByTitle("Intervertir l'image du dessus et celle du dessous")));
    await waitFor(() => expect(pairOf()).toEqual(['c', 'b', 'locked']));
    await waitFor(() => expect(currentId()).toBe('b'));

    act(() => void fireEvent.click(screen.getByRole('radio', { name: 'Les deux' })));
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'unlocked']));
    expect(localStorage.getItem(MODE_KEY)).toBe('unlocked');
    act(() => void fireEvent.click(screen.getByTitle("Intervertir l'image du dessus et celle du dessous")));
    await waitFor(() => expect(pairOf()).toEqual(['c', 'b', 'unlocked']));
    // Choosing "Image du dessus" locks the current bottom photo.
    act(() => void fireEvent.click(screen.getByRole('radio', { name: 'Image du dessus' })));
    await waitFor(() => expect(pairOf()).toEqual(['c', 'b', 'locked']));
  });

  it('with a lock, the arrows and a plain click step the top photo and never the bottom one', async () => {
    await twoInView();
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
    key('ArrowRight');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'a', 'locked']));
    await waitFor(() => expect(currentId()).toBe('a'));
    key('ArrowRight');
    expect(pairOf()).toEqual(['b', 'a', 'locked']);
    key('ArrowLeft');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
    key('ArrowLeft');
    expect(pairOf()).toEqual(['b', 'c', 'locked']);
    click('a');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'a', 'locked']));
    click('b');
    expect(pairOf()).toEqual(['b', 'a', 'locked']);
  });

  it('refuses the manual crop while locked, with its dialog; "Passer à « Les deux »" unlocks and the frame then opens', async () => {
    await twoInView();
    key('m');
    await waitFor(() => expect(pairOf()).toEqual(['b', 'c', 'locked']));
    key('c');
    const dialog = await screen.findByRole('dialog', { name: 'Recadrage manuel indisponible' });
    expect(dialog.textContent).toContain(
      "Le recadrage manuel n'est pas disponible en mode « Image du dessus ». Utilisez l'Auto-crop, ou basculez en mode « Les deux ».",
    );
    expect(document.activeElement?.textContent).toBe('Compris');
    expect(fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === '[MatchCrop] manuel refusé : référence verrouillée (dialogue affiché)')).toBe(
      true,
    );
    act(() => void fireEvent.click(screen.getByRole('button', { name: 'Passer à « Les deux »' })));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(pairOf()).toEqual(['b', 'c', 'unlocked']);
    expect(localStorage.getItem(MODE_KEY)).toBe('unlocked');

    act(() => void fireEvent.click(document.querySelector('.se-header button[title="Recadrer"]')!));
    await waitFor(() => expect(document.querySelector('[data-testid=matched-crop-frame]')).not.toBeNull());
    expect(screen.getByText('Recadrage des deux images')).toBeTruthy();
    key('Escape');
    await waitFor(() => expect(document.querySelector('[data-testid=matched-crop-frame]')).toBeNull());
    expect(pairOf()).toEqual(['b', 'c', 'unlocked']);
  });
});

// ---- the comparison hook on real geometries -----------------------------------------------------

const rec = (id: string): PhotoRecord => ({ id, proxyPath: `/p/${id}.jpg`, width: 1000, height: 800, orientation: 1 });

function geometry(over: Partial<GeometryInput> = {}): ViewGeometry {
  return viewGeometry({
    paneW: 1000,
    paneH: 800,
    proxyW: 1000,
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
  });
}

interface Probe {
  api: ComparisonApi;
}

function Harness({ probe }: { probe: Probe }) {
  const start: SelectionState = { ...INITIAL_SELECTION, viewMode: 'multi', slots: [rec('b'), rec('t')], activeSlot: 0, currentId: 'b' };
  const [sel, setSel] = useState(start);
  const selRef = useRef(sel);
  const [handle] = useState(() => makeHandle());
  const dispatch = (a: SelectionAction) => {
    const r = reduceSelection(selRef.current, a);
    if (r.changed) {
      selRef.current = r.state;
      setSel(r.state);
    }
    return r;
  };
  probe.api = useComparison({
    sel,
    slots: sel.slots,
    getSel: () => selRef.current,
    dispatch,
    handle,
    activeTool: null,
    setActiveTool: () => undefined,
    setTab: () => undefined,
    onError: () => undefined,
    reloadPhotos: async () => undefined,
    patchPhoto: () => undefined,
  });
  return (
    <>
      {probe.api.headerButton}
      {probe.api.panel}
      {probe.api.dialogs}
    </>
  );
}

async function started(mode: 'locked' | 'unlocked'): Promise<Probe> {
  localStorage.setItem(MODE_KEY, mode);
  const probe = {} as Probe;
  render(<Harness probe={probe} />);
  act(() => probe.api.toggle());
  await waitFor(() => expect(probe.api.viewerProps).not.toBeNull());
  return probe;
}

/** The panes report their geometries; the coverage is what the viewer publishes from them. */
function show(probe: Probe, bottom: ViewGeometry, top: ViewGeometry) {
  const v = probe.api.viewerProps!;
  act(() => {
    v.onGeometry('bottom', bottom);
    v.onGeometry('top', top);
    v.onCoverage(analyzeCoverage(quadFromGeometry(top), quadFromGeometry(bottom), v.lockOn)!);
  });
}

const recadrer = () => screen.getByRole('button', { name: /Recadrer|Rien à recadrer/ }) as HTMLButtonElement;
const crops = () => fake.calls.filter((c) => c.cmd === 'photo_apply_crop').map((c) => c.args.params as Record<string, number | string | boolean>);

describe('the "Recadrer" button, from the coverage', () => {
  it.each([
    ['top on the frame', { zoom: 1 }, 'Rien à recadrer', "L'image du dessus a déjà le cadre de celle du dessous", true, false],
    [
      'top shifted right',
      { pan: { x: 100, y: 0 } },
      'Recadrer',
      "Recadre l'image du dessus au cadre de celle du dessous. Les zones hachurées, qu'elle ne couvre pas, sortiront en noir",
      false,
      true,
    ],
    [
      'top far too small',
      { zoom: 0.3 },
      'Recadrer',
      "L'image du dessus est trop petite dans le cadre : zoomez-la pour la rapprocher du cadre",
      true,
      true,
    ],
    ['top covering the frame with room', { zoom: 1.2 }, 'Recadrer', 'Recadre les deux images à leur région commune', false, false],
  ] as const)('lock on, %s', async (_name, top, label, title, disabled, hint) => {
    const probe = await started('locked');
    show(probe, geometry(), geometry(top));
    await waitFor(() => expect(recadrer().textContent).toContain(label));
    expect(recadrer().title).toBe(title);
    expect(recadrer().disabled).toBe(disabled);
    // The hint (and its way out, "Passer en « Les deux »") shows while an edge is bare.
    expect(!!screen.queryByText(/ne couvre pas tout le cadre/)).toBe(hint);
    expect(!!screen.queryByRole('button', { name: 'Passer en « Les deux »' })).toBe(hint);
  });

  it('lock on and the top shifted: only the top photo is cropped, padded past its left edge', async () => {
    const probe = await started('locked');
    show(probe, geometry(), geometry({ pan: { x: 100, y: 0 } }));
    await waitFor(() => expect(recadrer().disabled).toBe(false));
    await act(async () => {
      fireEvent.click(recadrer());
    });
    await waitFor(() => expect(crops()).toHaveLength(1));
    const [c] = crops();
    expect(c).toMatchObject({ photoId: 't', y: 2, width: 997, height: 797, sourceWidth: 1000, sourceHeight: 800, rotationAngle: 0, padOutside: true });
    expect(c!.x).toBeLessThan(0);
    expect(probe.api.on).toBe(true);
  });

  it('lock off: both photos get a crop of the same aspect inside their proxy, then the comparison ends', async () => {
    const probe = await started('unlocked');
    show(probe, geometry(), geometry({ zoom: 1.25, pan: { x: 40, y: -20 } }));
    await waitFor(() => expect(recadrer().title).toBe('Recadre les deux images à leur région commune'));
    await act(async () => {
      fireEvent.click(recadrer());
    });
    await waitFor(() => expect(crops()).toHaveLength(2));
    const [top, bottom] = crops() as [Record<string, number | string | boolean>, Record<string, number | string | boolean>];
    expect([top.photoId, bottom.photoId]).toEqual(['t', 'b']);
    for (const c of [top, bottom]) {
      expect(c.padOutside).toBe(false);
      expect(c.x as number).toBeGreaterThanOrEqual(0);
      expect(c.y as number).toBeGreaterThanOrEqual(0);
      expect((c.x as number) + (c.width as number)).toBeLessThanOrEqual(1000);
      expect((c.y as number) + (c.height as number)).toBeLessThanOrEqual(800);
    }
    const aspect = (c: Record<string, number | string | boolean>) => (c.width as number) / (c.height as number);
    expect(Math.abs(aspect(top) / aspect(bottom) - 1)).toBeLessThan(0.01);
    // The top photo is shown 1.25 times larger: its crop is 1.25 times smaller.
    expect((bottom.width as number) / (top.width as number)).toBeCloseTo(1.25, 1);
    await waitFor(() => expect(probe.api.on).toBe(false));
  });

  it('a crop refused by the back end leaves the bottom photo alone and keeps the comparison', async () => {
    fake.handlers.photo_apply_crop = () => {
      throw 'CROP_OUT_OF_FRAME: rect hors du cadre';
    };
    const probe = await started('unlocked');
    show(probe, geometry(), geometry({ zoom: 1.25 }));
    await act(async () => {
      fireEvent.click(recadrer());
    });
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'photo_apply_crop')).toHaveLength(1));
    await waitFor(() =>
      expect(fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === "[MatchCrop] auto : échec du recadrage de l'image du dessus")).toBe(true),
    );
    expect(probe.api.on).toBe(true);
    expect(recadrer().disabled).toBe(false);
  });

  it('manual frame with the lock off: both photos cropped to the frame, thumbnails redone, comparison left; a tiny frame sends nothing', async () => {
    const logged = (m: string) => fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === m);
    const probe = await started('unlocked');
    show(probe, geometry(), geometry({ zoom: 2 }));
    act(() => probe.api.toggleCrop());
    expect(probe.api.cropping).toBe(true);
    act(() => probe.api.viewerProps!.onFrame({ x: 10, y: 10, width: 3, height: 50 }));
    await act(async () => probe.api.applyCrop());
    expect(crops()).toEqual([]);
    expect(logged('[MatchCrop] manuel : cadre trop petit')).toBe(true);
    expect(logged('[MatchCrop] manuel : abandon, cadre non convertible')).toBe(true);
    expect(probe.api.cropping).toBe(false);

    act(() => probe.api.toggleCrop());
    act(() => probe.api.viewerProps!.onFrame({ x: 300, y: 200, width: 400, height: 300 }));
    await act(async () => probe.api.applyCrop());
    expect(crops()).toEqual([
      expect.objectContaining({ photoId: 't', x: 400, y: 300, width: 200, height: 150, padOutside: false }),
      expect.objectContaining({ photoId: 'b', x: 300, y: 200, width: 400, height: 300, padOutside: false }),
    ]);
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.cmd === 'regenerate_photo_thumbnail').map((c) => c.args)).toEqual([
        { photoId: 't', force: true },
        { photoId: 'b', force: true },
      ]),
    );
    expect(logged('[MatchCrop] manuel : résultat')).toBe(true);
    expect(probe.api.on).toBe(false);
  });

  it('ctrl + wheel magnifies both photos together; a drag moves the top photo alone, by as much on screen', async () => {
    const probe = await started('locked');
    show(probe, geometry(), geometry());
    act(() => probe.api.viewerProps!.onWheel({ x: 500, y: 400, deltaY: -100, ctrl: true }));
    const v = () => probe.api.viewerProps!;
    expect(v().bottomView.zoom).toBeCloseTo(1.12, 9);
    expect(v().topView.zoom).toBeCloseTo(1.12, 9);
    const at = (view: { zoom: number; pan: { x: number; y: number } }) => quadFromGeometry(geometry(view))![0];
    const before = at(v().topView);
    act(() => v().onGeometry('top', geometry(v().topView)));
    act(() => {
      v().onPan(30, 0);
      v().onPan(20, -10);
    });
    await waitFor(() => expect(at(v().topView).x).toBeCloseTo(before.x + 50, 6));
    expect(at(v().topView).y).toBeCloseTo(before.y - 10, 6);
    expect(v().bottomView).toEqual({ zoom: v().bottomView.zoom, pan: { x: 0, y: 0 } });
    // The zoom offset is the alignment's own, before the magnification.
    expect((screen.getByTitle('Décalage de zoom (éditable : tapez une valeur)') as HTMLInputElement).value).toBe('0.0');
  });

  it('"Aligner automatiquement" asks the back end for the top photo over the bottom one and takes its transform', async () => {
    fake.handlers.comparison_align_images = () => ({ alignedPath: '/cat/aligned/x.jpg', confidence: 0.99, method: 'ai_eyes', offset: { x: -40, y: -25 }, rotation: 0, scale: 1.25, success: true });
    const probe = await started('locked');
    show(probe, geometry(), geometry());
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Aligner automatiquement' }));
    });
    await waitFor(() => expect(screen.getByTestId('cmp-auto-align-note').textContent).toBe('Alignée sur les yeux des visages (confiance 99 %).'));
    expect(fake.calls.filter((c) => c.cmd === 'comparison_align_images').map((c) => c.args)).toEqual([{ beforeId: 'b', afterId: 't', method: 'auto' }]);
    // Same framing: the top photo zoomed by the scale, its centre moved by the offset (in proxy pixels).
    const v = probe.api.viewerProps!;
    expect(v.topView.zoom).toBeCloseTo(1.25, 9);
    expect((screen.getByTitle('Décalage de zoom (éditable : tapez une valeur)') as HTMLInputElement).value).toBe('+25.0');
    const g = geometry(v.topView);
    const plain = quadFromGeometry(geometry())!;
    const mid = (q: { x: number; y: number }[]) => ({ x: (q[0]!.x + q[2]!.x) / 2, y: (q[0]!.y + q[2]!.y) / 2 });
    const fit = g.fullFit;
    expect(mid(quadFromGeometry(g)!).x).toBeCloseTo(mid(plain).x - 40 * fit, 6);
    expect(mid(quadFromGeometry(g)!).y).toBeCloseTo(mid(plain).y - 25 * fit, 6);

    // Nothing found: the alignment stays, the sidebar says so.
    fake.handlers.comparison_align_images = () => ({ alignedPath: '/cat/aligned/x.jpg', confidence: 0, method: 'color_auto', offset: { x: 0, y: 0 }, rotation: 0, scale: 1, success: true });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Aligner automatiquement' }));
    });
    await waitFor(() => expect(screen.getByTestId('cmp-auto-align-note').textContent).toContain('Ni visage ni bouche trouvés'));
    expect(probe.api.viewerProps!.topView.zoom).toBeCloseTo(1.25, 9);
  });

  it('turns and mirrors go to the photo asked, through its own edit state; a photo outside the pair is left alone', async () => {
    const probe = await started('locked');
    const h = () => (probe.api.viewerProps!.topHandle as ReturnType<typeof makeHandle>);
    await act(async () => probe.api.rotateSide('t', 'right'));
    const turn = vi.mocked(h().setTransforms).mock.calls[0]![0] as (t: object) => { orientationQuarterTurns: number };
    expect(turn({ orientationQuarterTurns: 3, rotation: 0, flipH: false, flipV: false, crop: null }).orientationQuarterTurns).toBe(0);
    expect(h().flushPendingSave).toHaveBeenCalledTimes(1);
    await act(async () => probe.api.flipSide('t', 'H'));
    const flip = vi.mocked(h().setTransforms).mock.calls[1]![0] as (t: object) => { flipH: boolean; flipV: boolean };
    // At an odd number of quarter turns the mirror exchanges its axis.
    expect(flip({ orientationQuarterTurns: 1, rotation: 0, flipH: false, flipV: false, crop: null })).toMatchObject({ flipH: false, flipV: true });
    await act(async () => probe.api.rotateSide('elsewhere', 'left'));
    expect(h().setTransforms).toHaveBeenCalledTimes(2);
  });

  it('the pinned references dialog: "Annuler" keeps them, confirming removes them', async () => {
    const probe = {} as Probe;
    function Pinned() {
      const ref = { ...rec('r'), isReference: true };
      const start: SelectionState = { ...INITIAL_SELECTION, viewMode: 'multi', slots: [ref, rec('x')], activeSlot: 1, currentId: 'x', references: [ref] };
      const [sel, setSel] = useState(start);
      const selRef = useRef(sel);
      const [handle] = useState(() => makeHandle());
      probe.api = useComparison({
        sel,
        slots: sel.slots,
        getSel: () => selRef.current,
        dispatch: (a: SelectionAction) => {
          const r = reduceSelection(selRef.current, a);
          selRef.current = r.state;
          setSel(r.state);
          return r;
        },
        handle,
        activeTool: null,
        setActiveTool: () => undefined,
        setTab: () => undefined,
        onError: () => undefined,
        reloadPhotos: async () => undefined,
        patchPhoto: () => undefined,
      });
      return (
        <>
          <span data-testid="mode">{sel.viewMode}</span>
          {probe.api.dialogs}
        </>
      );
    }
    render(<Pinned />);
    act(() => probe.api.toggle());
    const d = await screen.findByRole('dialog', { name: 'Photos en référence' });
    expect(d.textContent).toContain('1 photo encore épinglée en référence.');
    expect(d.textContent).toContain('Le mode comparaison (match) compare deux photos : retirez la référence pour continuer.');
    expect(document.activeElement?.textContent).toBe('Annuler');
    act(() => void fireEvent.click(screen.getByRole('button', { name: 'Annuler' })));
    expect(screen.getByTestId('mode').textContent).toBe('multi');
    act(() => probe.api.toggle());
    act(() => void fireEvent.click(screen.getByRole('button', { name: 'Retirer la référence et continuer' })));
    // One photo left: back to single mode on it, no comparison.
    await waitFor(() => expect(screen.getByTestId('mode').textContent).toBe('single'));
    expect(probe.api.on).toBe(false);
  });
});

describe('placements read from the viewer geometry', () => {
  it.each([
    ['plain', {}],
    ['turned and mirrored', { quarterTurns: 1, flipH: true }],
    ['fine rotation of the top photo', { extraRotation: 3.5, zoom: 1.3, pan: { x: 25, y: -10 } }],
    ['a stored crop shown', { crop: { x: 100, y: 50, width: 600, height: 500, rotationAngle: 0 } }],
  ] as const)('%s: a screen rectangle maps to an upright rectangle of the frame the back end crops', (_n, over) => {
    const g = geometry(over as Partial<GeometryInput>);
    const pl = placementFromGeometry(g)!;
    const r = { left: 300, top: 200, right: 700, bottom: 560 };
    const pts = [
      screenToPhoto(pl, r.left, r.top)!,
      screenToPhoto(pl, r.right, r.top)!,
      screenToPhoto(pl, r.right, r.bottom)!,
      screenToPhoto(pl, r.left, r.bottom)!,
    ];
    const xs = [...new Set(pts.map((p) => Math.round(p.x * 1000) / 1000))];
    const ys = [...new Set(pts.map((p) => Math.round(p.y * 1000) / 1000))];
    expect(xs).toHaveLength(2);
    expect(ys).toHaveLength(2);
    // The proxy centre is drawn at the centre of the rotated frame.
    const c = g.toCanvas;
    const centre = { x: c[0] * 500 + c[2] * 400 + c[4], y: c[1] * 500 + c[3] * 400 + c[5] };
    const f = screenToPhoto(pl, centre.x, centre.y)!;
    expect(f.x).toBeCloseTo(pl.rotProxyW / 2, 6);
    expect(f.y).toBeCloseTo(pl.rotProxyH / 2, 6);
    expect(pl.rotationAngle).toBe((over as { extraRotation?: number }).extraRotation ?? 0);
  });

  it('the inscribed rectangle of an upright photo is its screen box; tilted, it shrinks inside it', () => {
    const flat = placementFromGeometry(geometry())!;
    expect([flat.insLeft, flat.insTop, flat.insRight, flat.insBottom]).toEqual([0, 0, 1000, 800]);
    const tilted = placementFromGeometry(geometry({ extraRotation: 5 }))!;
    expect(tilted.insLeft).toBeGreaterThan(0);
    expect(tilted.insRight).toBeLessThan(1000);
    expect(tilted.insRight - tilted.insLeft).toBeLessThan(1000);
  });
});
