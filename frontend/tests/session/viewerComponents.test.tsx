// The viewer components in the page: what they ask the preview engine, the
// before/after twin, the context menu, the pixel pick, the zoom control and
// the multi-view. jsdom draws nothing: pixels are checked in the real window.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultTransforms, type DevelopRecord } from '../../src/session/develop';
import type { PhotoRecord, ViewState } from '../../src/session/types';
import type { PaneDeps, ResponseLike } from '../../src/session/viewer/previewClient';
import { installFakeBridge, flush, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';

const paneHandle = vi.hoisted(() => ({ current: null as unknown }));
vi.mock('../../src/session/history/usePhotoCompleteHistory', () => ({
  usePhotoCompleteHistory: () => paneHandle.current,
}));

import { SessionPhotoViewer, ZoomLevelControl } from '../../src/session/viewer/SessionPhotoViewer';
import { ImageViewerPane } from '../../src/session/viewer/ImageViewerPane';
import { MultiView } from '../../src/session/viewer/MultiView';
import { installPointerEventStub } from './sessionHarness';

const PHOTO: PhotoRecord = {
  id: 'ph1',
  proxyPath: '/cat/proxy/ph1.jpg',
  rawPath: '/cat/raw/ph1.nef',
  thumbPath: '/cat/thumb/ph1.jpg',
  orientation: 1,
  width: 1600,
  height: 1200,
  originalFilename: 'IMG_0001.NEF',
  scenarioStepName: 'Face',
  exifJson: JSON.stringify({ focalLength: 100, fNumber: 22, exposureTime: 0.004, iso: 200 }),
};

/** The engine as the page sees it: commands, and frames of the requested size. */
function previewEngine() {
  const frames: string[] = [];
  const invoke = vi.fn(async (cmd: string, _args: Record<string, unknown>): Promise<unknown> =>
    cmd === 'preview_pane_set_source'
      ? { proxyWidth: 1600, proxyHeight: 1200, originalWidth: 6400, originalHeight: 4800, originalUseful: true }
      : null,
  );
  const deps: PaneDeps = {
    fetch: async (url) => {
      frames.push(url);
      const q = new URL(url.replace('preview://', 'http://')).searchParams;
      const w = Number(q.get('ow'));
      const h = Number(q.get('oh'));
      const body = new Uint8Array(w * h * 4);
      const res: ResponseLike = {
        status: 200,
        headers: { get: () => null },
        arrayBuffer: async () => body.buffer,
        text: async () => '{}',
      };
      return res;
    },
    invoke,
    makeBitmap: async (_d, w, h) => ({ width: w, height: h, close: () => undefined }),
    zonePixels: vi.fn((_b, z) => new Uint8ClampedArray(z.dw * z.dh * 4)),
  };
  const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  const framesOf = (pane: string) =>
    frames
      .map((u) => new URL(u.replace('preview://', 'http://')).searchParams)
      .filter((q) => q.get('pane') === pane);
  return { deps, invoke, frames, calls, framesOf };
}

let fake: FakeBridge;
const rect = { x: 0, y: 0, left: 0, top: 0, width: 800, height: 600, right: 800, bottom: 600, toJSON: () => ({}) };

beforeAll(installPointerEventStub);

beforeEach(() => {
  fake = installFakeBridge({ generate_thumbnail_from_proxy_gpu: () => [255, 216, 255] });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(() => rect as DOMRect);
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const logged = (message: string) => fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === message);

describe('SessionPhotoViewer', () => {
  it('sets the source, sends the settings, then asks the fitted base frame', async () => {
    const e = previewEngine();
    render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    const [source] = e.calls('preview_pane_set_source');
    const pane = source.pane as string;
    expect(pane).toMatch(/^single-\d+$/);
    expect(source).toEqual({ pane, photoId: 'ph1', proxyPath: '/cat/proxy/ph1.jpg', originalPath: '/cat/raw/ph1.nef', orientation: 1 });
    expect(e.calls('preview_pane_set_active')).toEqual([{ pane }]);
    const [adj] = e.calls('preview_pane_set_adjustments');
    expect(adj).toMatchObject({ pane, version: 1, params: { gamma: 1, exposure: 0 } });
    const base = e.framesOf(pane)[0];
    expect([base.get('sx'), base.get('sy'), base.get('sw'), base.get('sh'), base.get('ow'), base.get('oh')]).toEqual(['0', '0', '1600', '1200', '800', '600']);
    // the information line: dimensions in original pixels, step, EXIF
    await waitFor(() => expect(screen.getByText('6400 × 4800')).toBeTruthy());
    expect(screen.getByText('Face')).toBeTruthy();
    expect(screen.getByText('100mm · f/22 · 1/250 · ISO 200')).toBeTruthy();
  });

  it('the same settings again are not sent; a change goes with the next version', async () => {
    const e = previewEngine();
    const handle = makeHandle();
    const { rerender } = render(<SessionPhotoViewer photo={PHOTO} handle={handle} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    rerender(<SessionPhotoViewer photo={PHOTO} handle={{ ...handle, adjustments: { ...handle.adjustments } }} previewDeps={e.deps} />);
    await new Promise((r) => setTimeout(r, 150));
    expect(e.calls('preview_pane_set_adjustments')).toHaveLength(1);
    const changed: DevelopRecord = { ...handle.adjustments, exposure: 1.5 };
    rerender(<SessionPhotoViewer photo={PHOTO} handle={{ ...handle, adjustments: changed }} previewDeps={e.deps} />);
    await waitFor(() => expect(e.calls('preview_pane_set_adjustments')).toHaveLength(2));
    expect(e.calls('preview_pane_set_adjustments')[1]).toMatchObject({ version: 2, params: { exposure: 1.5 } });
  });

  it("next photo: its first frame waits for its own settings, sent at once, then one frame; the stage marks the frame drawn", async () => {
    const e = previewEngine();
    const order: string[] = [];
    const fetchFrame = e.deps.fetch;
    e.deps.fetch = (url, init) => {
      order.push(`frame ${new URL(url.replace('preview://', 'http://')).searchParams.get('seq')}`);
      return fetchFrame(url, init);
    };
    e.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
      order.push(`${cmd} ${String(args.photoId ?? (args.params as { exposure?: number } | undefined)?.exposure ?? '')}`);
      return cmd === 'preview_pane_set_source'
        ? { proxyWidth: 1600, proxyHeight: 1200, originalWidth: 6400, originalHeight: 4800, originalUseful: true }
        : null;
    });
    const second: PhotoRecord = { ...PHOTO, id: 'ph2', proxyPath: '/cat/proxy/ph2.jpg' };
    const { rerender } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} previewDeps={e.deps} />);
    const stage = screen.getByTestId('viewer');
    await waitFor(() => expect(stage.getAttribute('data-frame-seq')).toBe(order.find((o) => o.startsWith('frame '))?.slice(6)));
    order.length = 0;
    // The history of the next photo is still loading: its source is set, no frame asked.
    rerender(<SessionPhotoViewer photo={second} handle={makeHandle({ loaded: false })} previewDeps={e.deps} />);
    expect(stage.getAttribute('data-frame-seq')).toBeNull();
    const canvas = screen.getByTestId('viewer-canvas');
    expect(canvas.style.opacity).toBe('0'); // the thumbnail until the first frame
    await waitFor(() => expect(order).toContain('preview_pane_set_source ph2'));
    await new Promise((r) => setTimeout(r, 150));
    expect(order.filter((o) => o.startsWith('frame') || o.startsWith('preview_pane_set_adjustments'))).toEqual([]);
    // Loaded: the settings go without the change delay, then the frame for them.
    await act(async () => {
      rerender(<SessionPhotoViewer photo={second} handle={makeHandle({ adjustments: { ...makeHandle().adjustments, exposure: 0.7 } })} previewDeps={e.deps} />);
    });
    expect(order).toContain('preview_pane_set_adjustments 0.7');
    await waitFor(() => expect(stage.getAttribute('data-frame-seq')).not.toBeNull());
    await new Promise((r) => setTimeout(r, 150));
    const frames = order.filter((o) => o.startsWith('frame'));
    expect(frames).toHaveLength(1);
    expect(order.indexOf(frames[0])).toBeGreaterThan(order.indexOf('preview_pane_set_adjustments 0.7'));
    expect(stage.getAttribute('data-frame-seq')).toBe(frames[0].slice(6));
    expect(canvas.style.opacity).toBe('1');
  });

  it('zoomed in, asks a detail frame of the visible region; never with before/after on', async () => {
    const zoomed: ViewState = { zoom: 4, pan: { x: 0, y: 0 } };
    const e = previewEngine();
    const { unmount } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle({ view: zoomed })} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.some((u) => u.includes('sw=400'))).toBe(true));
    unmount();

    const ba = previewEngine();
    render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle({ view: zoomed })} beforeAfter previewDeps={ba.deps} />);
    await waitFor(() => expect(ba.calls('preview_pane_set_source')).toHaveLength(2));
    const [main, twin] = ba.calls('preview_pane_set_source').map((a) => a.pane as string);
    expect(twin).toBe(`${main}-before`);
    await waitFor(() => expect(ba.framesOf(twin)).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 200));
    // the twin never gets settings; both ask the whole proxy at the same size, and nothing else
    expect(ba.calls('preview_pane_set_adjustments').every((a) => a.pane === main)).toBe(true);
    expect([...ba.framesOf(main), ...ba.framesOf(twin)].every((q) => q.get('sw') === '1600' && q.get('ow') === '800')).toBe(true);
    expect(screen.getByText('Original')).toBeTruthy();
    expect(screen.getByText('Édité')).toBeTruthy();
  });

  it('the stage tells the settings sent and taken and the versions of the base frame and the detail drawn', async () => {
    const zoomed: ViewState = { zoom: 4, pan: { x: 0, y: 0 } };
    const e = previewEngine();
    const fetchFrame = e.deps.fetch;
    // The engine's answer names the frame's sequence and the settings it was rendered with.
    e.deps.fetch = async (url, init) => {
      const res = await fetchFrame(url, init);
      const q = new URL(url.replace('preview://', 'http://')).searchParams;
      const headers: Record<string, string | null> = { 'x-frame-seq': q.get('seq'), 'x-version': q.get('v') };
      return { ...res, headers: { get: (n: string) => headers[n.toLowerCase()] ?? null } };
    };
    const handle = makeHandle({ view: zoomed });
    const { rerender } = render(<SessionPhotoViewer photo={PHOTO} handle={handle} previewDeps={e.deps} />);
    const stage = screen.getByTestId('viewer');
    const seqOf = (kind: 'base' | 'detail') =>
      e.frames.map((u) => new URL(u.replace('preview://', 'http://')).searchParams).filter((q) => (q.get('kind') ?? 'base') === kind).slice(-1)[0]?.get('seq');
    await waitFor(() => expect(stage.getAttribute('data-detail-seq')).not.toBeNull());
    expect(stage.getAttribute('data-settings-version')).toBe('1');
    expect(stage.getAttribute('data-settings-placed')).toBe('1');
    expect([stage.getAttribute('data-frame-seq'), stage.getAttribute('data-frame-version')]).toEqual([seqOf('base'), '1']);
    expect([stage.getAttribute('data-detail-seq'), stage.getAttribute('data-detail-version')]).toEqual([seqOf('detail'), '1']);
    expect(stage.getAttribute('data-requests')).toBe('base: rien; detail: rien; réglages v1 envoyés, v1 pris');
    rerender(<SessionPhotoViewer photo={PHOTO} handle={{ ...handle, adjustments: { ...handle.adjustments, exposure: 1 } }} previewDeps={e.deps} />);
    await waitFor(() => expect(stage.getAttribute('data-detail-version')).toBe('2'));
    expect(stage.getAttribute('data-settings-version')).toBe('2');
    expect(stage.getAttribute('data-frame-version')).toBe('2');
  });

  it('histogram: the engine\'s for a whole photo, the visible zone counted in the page for a cropped one', async () => {
    const e = previewEngine();
    const onHistogram = vi.fn();
    const { unmount } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} showHistogram onHistogram={onHistogram} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.some((u) => u.startsWith('preview://localhost/histogram?pane=single-'))).toBe(true));
    expect(e.frames.find((u) => u.includes('/frame?'))).toContain('&hist=1');
    await waitFor(() => expect(onHistogram).toHaveBeenCalledWith({}));
    unmount();

    const c = previewEngine();
    const zone = vi.fn();
    const crop = { x: 400, y: 300, width: 800, height: 600, rotationAngle: 0 };
    render(
      <SessionPhotoViewer
        photo={PHOTO}
        handle={makeHandle({ transforms: { ...defaultTransforms(), crop } })}
        showHistogram
        onHistogram={zone}
        previewDeps={c.deps}
      />,
    );
    await waitFor(() => expect(zone).toHaveBeenCalled());
    // the base frame (800 × 600 for the 1600 × 1200 proxy) holds the crop in its middle 400 × 300 pixels
    expect(c.deps.zonePixels).toHaveBeenCalledWith(expect.objectContaining({ width: 800, height: 600 }), expect.objectContaining({ sx: 200, sy: 150, sw: 400, sh: 300 }));
    const h = zone.mock.calls[0][0];
    expect(h.totalPixels).toBe(400 * 300);
    expect(h.red[0]).toBe(400 * 300);
    expect(c.frames.some((u) => u.includes('hist=1') || u.includes('/histogram'))).toBe(false);
  });

  it('a missing proxy starts the proxy-missing flow; another refusal shows the failure', async () => {
    const e = previewEngine();
    e.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'preview_pane_set_source') throw 'Erreur: No such file or directory (os error 2)';
      return null;
    });
    const onProxyMissing = vi.fn();
    const { unmount } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} onProxyMissing={onProxyMissing} previewDeps={e.deps} />);
    await waitFor(() => expect(onProxyMissing).toHaveBeenCalledWith(PHOTO));
    expect(screen.queryByText("Impossible de charger l'image")).toBeNull();
    unmount();
    e.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'preview_pane_set_source') throw 'format inconnu';
      return null;
    });
    render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} onProxyMissing={onProxyMissing} previewDeps={e.deps} />);
    await waitFor(() => expect(screen.getByText("Impossible de charger l'image")).toBeTruthy());
    expect(onProxyMissing).toHaveBeenCalledTimes(1);
  });

  it('context menu: the given entries first, then the viewer entries; none of the photo entries on a reference', async () => {
    const e = previewEngine();
    const onDeletePhoto = vi.fn();
    const onBgColorChange = vi.fn();
    const copy = vi.fn();
    const props = {
      handle: makeHandle(),
      previewDeps: e.deps,
      onDeletePhoto,
      onSetProfilePicture: vi.fn(),
      onBgColorChange,
      bgColor: 'dark' as const,
      extraMenuEntries: [{ label: 'Copier dans le presse-papiers', onClick: copy }],
    };
    const { container, rerender } = render(<SessionPhotoViewer photo={PHOTO} {...props} />);
    const stage = container.querySelector('.vw-stage')!;
    fireEvent.contextMenu(stage, { clientX: 100, clientY: 100 });
    const labels = () => Array.from(document.querySelectorAll('.vw-menu-item, .vw-menu-heading')).map((n) => n.textContent);
    expect(labels()).toEqual([
      'Copier dans le presse-papiers',
      'Ajouter un repère',
      'Définir comme photo de profil',
      'Couleur de fond',
      'Noir',
      'Gris✓',
      'Blanc',
      'Supprimer la photo',
    ]);
    fireEvent.click(screen.getByText('Blanc'));
    expect(onBgColorChange).toHaveBeenCalledWith('white');
    fireEvent.contextMenu(stage, { clientX: 100, clientY: 100 });
    fireEvent.click(screen.getByText('Supprimer la photo'));
    expect(onDeletePhoto).toHaveBeenCalledWith(PHOTO);
    rerender(<SessionPhotoViewer photo={{ ...PHOTO, isReference: true }} {...props} />);
    fireEvent.contextMenu(stage, { clientX: 100, clientY: 100 });
    expect(labels()).not.toContain('Supprimer la photo');
    expect(labels()).not.toContain('Définir comme photo de profil');
    fireEvent.keyDown(document, { key: 'Escape' });
    // no menu while cropping
    rerender(<SessionPhotoViewer photo={PHOTO} {...props} cropping />);
    fireEvent.contextMenu(stage, { clientX: 100, clientY: 100 });
    expect(document.querySelector('.vw-menu')).toBeNull();
  });

  it('a reference mark is put at the clicked point and removed by a double click', async () => {
    const e = previewEngine();
    const { container } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    const stage = container.querySelector('.vw-stage')!;
    fireEvent.contextMenu(stage, { clientX: 200, clientY: 150 });
    fireEvent.click(screen.getByText('Ajouter un repère'));
    const mark = container.querySelector('.vw-mark') as HTMLElement;
    expect([mark.style.left, mark.style.top]).toEqual(['200px', '150px']);
    fireEvent.doubleClick(mark);
    expect(container.querySelector('.vw-mark')).toBeNull();
  });

  it('the white-balance pick hands on the pixel, and logs a canvas that refuses to be read', async () => {
    const e = previewEngine();
    let refuse = false;
    const ctx = new Proxy(
      {},
      {
        get: (_t, key) => {
          if (key === 'getImageData') {
            return () => {
              if (refuse) throw new DOMException('The operation is insecure.', 'SecurityError');
              return { data: new Uint8ClampedArray([10, 20, 30, 255]) };
            };
          }
          return () => undefined;
        },
        set: () => true,
      },
    );
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as never);
    const onPixelPick = vi.fn();
    const { container } = render(<SessionPhotoViewer photo={PHOTO} handle={makeHandle()} wbPicking onPixelPick={onPixelPick} previewDeps={e.deps} />);
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    const stage = container.querySelector('.vw-stage')!;
    fireEvent.pointerDown(stage, { button: 0, clientX: 400, clientY: 300 });
    expect(onPixelPick).toHaveBeenCalledWith({ r: 10, g: 20, b: 30 });
    refuse = true;
    fireEvent.pointerDown(stage, { button: 0, clientX: 400, clientY: 300 });
    expect(onPixelPick).toHaveBeenCalledTimes(1);
    expect(logged('[SessionPhotoViewer] Pipette : lecture du pixel refusée (canvas contaminé ?)')).toBe(true);
  });

  it('the wheel zooms about the pointer and a zoom back to 1 resets the pan', async () => {
    const e = previewEngine();
    const setView = vi.fn();
    const { container } = render(
      <SessionPhotoViewer photo={PHOTO} handle={makeHandle({ view: { zoom: 1.004, pan: { x: 30, y: 10 } }, setView })} previewDeps={e.deps} />,
    );
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    fireEvent.wheel(container.querySelector('.vw-stage')!, { deltaY: 100, clientX: 10, clientY: 10 });
    expect(setView).toHaveBeenLastCalledWith({ zoom: 1, pan: { x: 0, y: 0 } });
  });
});

describe('ZoomLevelControl', () => {
  const setup = (mode: 'single' | 'multi' = 'single') => {
    const onApply = vi.fn();
    render(<ZoomLevelControl percent={100} min={25} max={500} onApply={onApply} mode={mode} />);
    const open = () => fireEvent.click(screen.getByTitle('Cliquer pour saisir le zoom'));
    const input = () => screen.getByLabelText('Zoom en pourcentage') as HTMLInputElement;
    return { onApply, open, input };
  };

  it.each([
    ['150,5', 150.5],
    ['9999', 500],
    ['1', 25],
  ])('typing %j then Enter applies %f', async (text, value) => {
    const { onApply, open, input } = setup();
    open();
    fireEvent.change(input(), { target: { value: text } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(onApply).toHaveBeenCalledWith(value);
    await flush();
    expect(logged('[ZoomApply single]')).toBe(true);
  });

  it('letters keep the old value, Escape cancels, leaving the field applies', () => {
    const { onApply, open, input } = setup('multi');
    open();
    fireEvent.change(input(), { target: { value: 'abc' } });
    expect(input().value).toBe('');
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(onApply).not.toHaveBeenCalled();
    open();
    fireEvent.change(input(), { target: { value: '200' } });
    fireEvent.keyDown(input(), { key: 'Escape' });
    expect(onApply).not.toHaveBeenCalled();
    open();
    fireEvent.change(input(), { target: { value: '120' } });
    fireEvent.blur(input());
    expect(onApply).toHaveBeenCalledWith(120);
    expect(logged('[ZoomApply multi-slot]')).toBe(true);
  });

  it('a held stepper steps once, then every 40 ms after 350 ms', () => {
    vi.useFakeTimers();
    const { onApply } = setup();
    const up = screen.getByTitle('+0,1 % (maintenir pour répéter)');
    fireEvent.pointerDown(up, { button: 0 });
    expect(onApply).toHaveBeenLastCalledWith(100.1);
    act(() => void vi.advanceTimersByTime(349));
    expect(onApply).toHaveBeenCalledTimes(1);
    act(() => void vi.advanceTimersByTime(1 + 40 * 3));
    expect(onApply).toHaveBeenCalledTimes(4);
    expect(onApply).toHaveBeenLastCalledWith(100.4);
    fireEvent.pointerUp(up);
    act(() => void vi.advanceTimersByTime(400));
    expect(onApply).toHaveBeenCalledTimes(4);
    fireEvent.pointerDown(screen.getByTitle('-0,1 % (maintenir pour répéter)'), { button: 0 });
    expect(onApply).toHaveBeenLastCalledWith(100.3);
  });
});

describe('ImageViewerPane and MultiView', () => {
  const photos: PhotoRecord[] = [PHOTO, { ...PHOTO, id: 'ph2', scenarioStepName: null, labelText: 'Profil' }, { ...PHOTO, id: 'ph3', scenarioStepName: null, originalFilename: 'C.NEF' }];

  beforeEach(() => {
    paneHandle.current = makeHandle();
  });

  it('the active pane renders the edited thumbnail 300 ms after its settings change', async () => {
    const e = previewEngine();
    const handle = makeHandle();
    const onEditedThumbnail = vi.fn();
    const props = { photo: PHOTO, active: true, onActivate: vi.fn(), onEditedThumbnail, previewDeps: e.deps };
    const { rerender } = render(<ImageViewerPane {...props} activeHandle={handle} />);
    await waitFor(() => expect(e.frames.length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 350));
    expect(fake.calls.some((c) => c.cmd === 'generate_thumbnail_from_proxy_gpu')).toBe(false);
    const crop = { x: 10.4, y: 20.6, width: 800.2, height: 600, rotationAngle: 0 };
    rerender(
      <ImageViewerPane
        {...props}
        activeHandle={{ ...handle, adjustments: { ...handle.adjustments, vignetteAmount: -20 }, transforms: { ...handle.transforms, crop } }}
      />,
    );
    await waitFor(() => expect(onEditedThumbnail).toHaveBeenCalledWith('ph1', 'data:image/jpeg;base64,/9j/'));
    const call = fake.calls.find((c) => c.cmd === 'generate_thumbnail_from_proxy_gpu')!;
    expect(call.args).toMatchObject({
      proxyPath: '/cat/proxy/ph1.jpg',
      rotation: 0,
      flipH: false,
      flipV: false,
      crop: { x: 10, y: 21, width: 800, height: 600, rotationAngle: 0, padOutside: false },
      adjustments: { vignetteIntensity: -20, denoise: 0 },
      thumbSize: 400,
    });
  });

  it('a refused source is logged and shown', async () => {
    const e = previewEngine();
    e.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'preview_pane_set_source') throw 'dimensions du proxy illisibles';
      return null;
    });
    const onProxyMissing = vi.fn();
    render(<ImageViewerPane photo={PHOTO} active={false} onActivate={vi.fn()} onProxyMissing={onProxyMissing} previewDeps={e.deps} />);
    await waitFor(() => expect(screen.getByText("Impossible de charger l'image")).toBeTruthy());
    expect(onProxyMissing).toHaveBeenCalledWith(PHOTO);
    await flush();
    const log = fake.calls.find((c) => c.args.message === "[Viewer] Source refusée par le moteur d'aperçu");
    expect(log?.args.data).toEqual({ photoId: 'ph1', proxyPath: '/cat/proxy/ph1.jpg', referenceSysteme: false, erreur: 'dimensions du proxy illisibles' });
  });

  it('lays the slots out, frames the active one and hands it the screen handle', async () => {
    const e = previewEngine();
    const onActivate = vi.fn();
    const onRemove = vi.fn();
    const activeHandle = makeHandle();
    const { container } = render(
      <MultiView slots={photos} visible={[...photos, { id: 'ph9' }]} activeIndex={1} onActivate={onActivate} onRemove={onRemove} activeHandle={activeHandle} previewDeps={e.deps} />,
    );
    expect(screen.getByText('Vue 2')).toBeTruthy();
    // Out of the photos they are chosen from, not out of the 16 slots.
    expect(screen.getByText('3 / 4 images')).toBeTruthy();
    const slots = container.querySelectorAll('.vw-slot');
    expect(Array.from(slots).map((s) => s.classList.contains('vw-slot-active'))).toEqual([false, true, false]);
    fireEvent.pointerDown(slots[2].querySelector('.vw-stage')!, { button: 0, clientX: 5, clientY: 5 });
    expect(onActivate).toHaveBeenCalledWith(2);
    fireEvent.contextMenu(slots[0].querySelector('.vw-stage')!, { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByText('Retirer de la vue'));
    expect(onRemove).toHaveBeenCalledWith(0);
    // one engine pane per slot, the active one marked active
    await waitFor(() => expect(e.calls('preview_pane_set_source')).toHaveLength(3));
    const panes = e.calls('preview_pane_set_source').map((a) => a.pane as string);
    expect(new Set(panes).size).toBe(3);
    expect(panes.every((p) => /^pane-\d+$/.test(p))).toBe(true);
    expect(e.calls('preview_pane_set_active')).toHaveLength(1);
    // the layout is remembered
    fireEvent.click(screen.getByTitle('Disposition verticale'));
    expect(localStorage.getItem('ostrel.multiViewOrientation')).toBe('vertical');
    expect((container.querySelector('.vw-multi-grid') as HTMLElement).style.gridTemplateRows).toBe('repeat(3, minmax(0, 1fr))');
  });

  it.each([
    [false, 'Ctrl+clic'],
    [true, 'Cmd+clic'],
  ])('without photos explains how to add some (Mac %s)', (mac, key) => {
    render(<MultiView slots={[]} visible={[]} activeIndex={0} onActivate={vi.fn()} onRemove={vi.fn()} activeHandle={makeHandle()} platformMac={mac} />);
    expect(screen.getByText(key)).toBeTruthy();
    expect(screen.getByText('sur les vignettes')).toBeTruthy();
    expect(screen.getByText('pour afficher plusieurs photos ensemble')).toBeTruthy();
  });
});
