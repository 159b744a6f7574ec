import { act, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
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
});
