import { act, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider, useExport, type ExportContextValue } from '../../src/export/ExportContext';
import { EXPORT_PANE, ExportViewer } from '../../src/export/ExportPreview';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
let ctx: ExportContextValue;

function Probe() {
  ctx = useExport();
  return null;
}

// jsdom loads no pictures: a picture "loads" as soon as it is given a source, at 400 × 300.
const srcDescriptor = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')!;
beforeEach(() => {
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    configurable: true,
    get() {
      return this.getAttribute('src') ?? '';
    },
    set(v: string) {
      this.setAttribute('src', v);
      setTimeout(() => this.onload?.(new Event('load')), 0);
    },
  });
  Object.defineProperty(HTMLImageElement.prototype, 'naturalWidth', { configurable: true, get: () => 400 });
  Object.defineProperty(HTMLImageElement.prototype, 'naturalHeight', { configurable: true, get: () => 300 });
  localStorage.clear();
  forgetStores();
  const red = { v: 2, tool: 'line', color: '#ff0000', width: 3, lw: 0.01, points: [{ x: 0.25, y: 0.5 }, { x: 0.75, y: 0.5 }] };
  fake = installFakeBridge({
    catalog_is_open: () => true,
    export_recipe_list: () => [],
    export_queue_list: () => [],
    export_settings_get: () => ({}),
    photo_get_edits: () => [{ sequence: 1, editType: 'adjustment', parameterPath: 'annotations', parameterValue: JSON.stringify({ v: 1, strokes: [red] }) }],
    composition_preview: (a) => `/cache/${a.photoId}.jpg`,
  });
});

afterEach(() => {
  removeFakeBridge();
  Object.defineProperty(HTMLImageElement.prototype, 'src', srcDescriptor);
  delete (HTMLImageElement.prototype as unknown as Record<string, unknown>).naturalWidth;
  delete (HTMLImageElement.prototype as unknown as Record<string, unknown>).naturalHeight;
});

/** The viewer in its context; with `withPhoto`, the photo e1.jpg put on the screen at once. */
function mount(withPhoto = true) {
  const r = render(
    <ExportProvider catalogReady catalogPath="/cat">
      <Probe />
      <div style={{ width: 800, height: 600 }}>
        <ExportViewer index={0} onIndex={() => undefined} previews={{}} />
      </div>
    </ExportProvider>,
  );
  if (withPhoto) putPhoto();
  return r;
}

const putPhoto = () =>
  act(() => ctx.setPhotosToExport([{ id: 'p1', proxyPath: '/cat/proxy/p1.jpg', width: 400, height: 300, originalFilename: 'e1.jpg' }]));

const preview = (c: HTMLElement) => c.querySelector('[data-testid=export-preview]') as HTMLElement;

describe('the export preview', () => {
  it('shows the developed preview file when the engine pane refuses the photo', async () => {
    fake.handlers.preview_pane_set_source = () => {
      throw 'GPU indisponible';
    };
    const { container } = mount();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'preview_pane_set_source')).toBe(true));
    await waitFor(() => expect(preview(container).dataset.previewSource).toBe('composition'));
    expect(fake.calls.find((c) => c.cmd === 'preview_pane_set_source')?.args).toMatchObject({ pane: EXPORT_PANE, photoId: 'p1', proxyPath: '/cat/proxy/p1.jpg' });
    expect(preview(container).dataset.source).toBe('/cache/p1.jpg');
    expect(container.querySelector('[data-testid=export-preview-image]')).not.toBeNull();
    expect(container.textContent).toContain('e1.jpg — 400 × 300');
  });

  it('draws the proxy with its geometry when neither the pane nor the developed preview can be had', async () => {
    fake.handlers.preview_pane_set_source = () => {
      throw 'GPU indisponible';
    };
    fake.handlers.composition_preview = () => {
      throw 'rendu impossible';
    };
    const { container } = mount();
    await waitFor(() => expect(preview(container).dataset.previewSource).toBe('proxy'));
    expect(preview(container).dataset.source).toBe('/cat/proxy/p1.jpg');
    expect(container.querySelector('[data-testid=export-preview-canvas]')).not.toBeNull();
    expect(container.querySelector('[data-testid=export-preview-image]')).toBeNull();
  });

  it('hands the pane the photo and its develop settings, and keeps the preview file until a frame comes', async () => {
    fake.handlers.preview_pane_set_source = () => ({ proxyWidth: 400, proxyHeight: 300, originalWidth: 0, originalHeight: 0, originalUseful: false });
    fake.handlers.preview_pane_set_adjustments = () => null;
    const { container } = mount();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'preview_pane_set_adjustments')).toBe(true));
    const adj = fake.calls.find((c) => c.cmd === 'preview_pane_set_adjustments')!.args;
    expect(adj.pane).toBe(EXPORT_PANE);
    expect(adj.params).toMatchObject({ whitePoint: 0, blackPoint: 0, vignetteSize: 50, grainSize: 25 });
    await waitFor(() => expect(preview(container).dataset.previewSource).toBe('composition'));
  });

  it('asks for no render while the back end exports, and for what was held once the export is over', async () => {
    fake.handlers.export_start = () => ['q1'];
    fake.handlers.preview_pane_set_source = () => ({ proxyWidth: 400, proxyHeight: 300, originalWidth: 0, originalHeight: 0, originalUseful: false });
    fake.handlers.preview_pane_set_adjustments = () => null;
    const { container } = mount(false);
    await act(async () => void (await ctx.startExport(['p1'], ctx.currentRecipe, '/o')));
    expect(ctx.currentBatch.isExporting).toBe(true);
    putPhoto();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'preview_pane_set_adjustments')).toBe(true));
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(fake.calls.filter((c) => c.cmd === 'composition_preview')).toEqual([]);
    act(() => fake.emit('export_status', { queueItemId: 'q1', status: 'completed', outputPath: '/o/e1.jpg' }));
    await waitFor(() => expect(ctx.currentBatch.isComplete).toBe(true));
    await waitFor(() => expect(preview(container).dataset.previewSource).toBe('composition'));
    expect(fake.calls.filter((c) => c.cmd === 'composition_preview')).toHaveLength(1);
  });

  it('draws the kept strokes over the preview only with the drawings switch on and JPEG files', async () => {
    fake.handlers.preview_pane_set_source = () => {
      throw 'GPU indisponible';
    };
    const { container } = mount();
    await waitFor(() => expect(preview(container).dataset.previewSource).toBe('composition'));
    expect(container.querySelector('[data-testid=export-drawings]')).toBeNull();
    act(() => ctx.setExportDrawings(true));
    await waitFor(() => expect(container.querySelector('[data-testid=export-drawings]')?.getAttribute('data-shapes')).toBe('1'));
    act(() => ctx.setFileSettings({ format: 'original' }));
    await waitFor(() => expect(container.querySelector('[data-testid=export-drawings]')).toBeNull());
  });

  it('never shows a frame of the photo left as the next photo’s, while the pane still has the photo left', async () => {
    // A viewer with room, and frames that come when the test lets them.
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    vi.stubGlobal('ImageData', class {
      constructor(
        public data: Uint8ClampedArray,
        public width: number,
        public height: number,
      ) {}
    });
    vi.stubGlobal('createImageBitmap', async (i: { width: number; height: number }) => ({ width: i.width, height: i.height, close: () => undefined }));
    const asked: { seq: string; answer: () => void }[] = [];
    const frameAnswer = {
      status: 200,
      statusText: 'OK',
      headers: new Headers({ 'X-Out': '4,3' }),
      arrayBuffer: async () => new ArrayBuffer(4 * 3 * 4),
      text: async () => '',
    };
    vi.stubGlobal('fetch', (url: string) =>
      new Promise((resolve) => asked.push({ seq: new URL(url).searchParams.get('seq')!, answer: () => resolve(frameAnswer) })),
    );
    fake.handlers.preview_pane_set_source = () => ({ proxyWidth: 400, proxyHeight: 300, originalWidth: 0, originalHeight: 0, originalUseful: false });
    fake.handlers.preview_pane_set_adjustments = () => null;
    let editsOfP2: (v: unknown) => void = () => undefined;
    const edits = fake.handlers.photo_get_edits;
    fake.handlers.photo_get_edits = (a) => (a.photoId === 'p2' ? new Promise((r) => (editsOfP2 = r)) : edits(a));
    try {
      const viewer = (index: number) => (
        <ExportProvider catalogReady catalogPath="/cat">
          <Probe />
          <ExportViewer index={index} onIndex={() => undefined} previews={{}} />
        </ExportProvider>
      );
      const { container, rerender } = render(viewer(0));
      act(() =>
        ctx.setPhotosToExport([
          { id: 'p1', proxyPath: '/cat/proxy/p1.jpg', width: 400, height: 300, originalFilename: 'e1.jpg' },
          { id: 'p2', proxyPath: '/cat/proxy/p2.jpg', width: 400, height: 300, originalFilename: 'e2.jpg' },
        ]),
      );
      await waitFor(() => expect(asked).toHaveLength(1));
      await act(async () => asked[0].answer());
      await waitFor(() => expect(preview(container).dataset.frameSeq).toBe(asked[0].seq));
      // The proxy becomes resident: the pane asks the first photo's frame again.
      act(() => fake.emit('preview-source-ready', { pane: EXPORT_PANE, kind: 'proxy', ok: true }));
      await waitFor(() => expect(asked).toHaveLength(2));

      // The next photo is chosen while that frame is on its way, and its edits take their time.
      // Every frame number the preview carried from here (one render may follow another before an observer runs).
      const el = preview(container);
      const seqs: string[] = [];
      const watch = new MutationObserver((records) => records.forEach((r) => seqs.push(r.oldValue ?? '')));
      watch.observe(el, { attributeFilter: ['data-frame-seq'], attributeOldValue: true });
      rerender(viewer(1));
      await act(async () => asked[1].answer());
      await act(async () => editsOfP2([]));
      await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'preview_pane_set_source').map((c) => c.args.photoId)).toContain('p2'));
      await waitFor(() => expect(asked).toHaveLength(3));
      await waitFor(() => expect(el.dataset.previewSource).toBe('composition'));
      await act(() => new Promise((r) => setTimeout(r, 50)));
      expect([...seqs, el.dataset.frameSeq]).not.toContain(asked[1].seq);
      // Its own frame is shown once it comes.
      await act(async () => asked[2].answer());
      await waitFor(() => expect(el.dataset.frameSeq).toBe(asked[2].seq));
      expect(el.dataset.previewSource).toBe('pane');
      watch.disconnect();
    } finally {
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });
});
