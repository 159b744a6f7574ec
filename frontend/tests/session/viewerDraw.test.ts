// Drawing of the viewer's frames: a frame shown at its own size is copied
// pixel for pixel at a whole device pixel; any other mapping is resampled.
import { describe, expect, it } from 'vitest';
import type { Frame } from '../../src/session/viewer/previewClient';
import { drawScene, pixelAlignedOrigin } from '../../src/session/viewer/viewerDraw';
import type { Mat, ViewGeometry } from '../../src/session/viewer/viewerMath';

const whole = { x: 0, y: 0, w: 2400, h: 1600 };

describe('pixelAlignedOrigin', () => {
  const cases: [string, Mat, number, { width: number; height: number }, typeof whole, { x: number; y: number } | null][] = [
    ['fit, centred at a quarter pixel', [0.25, 0, 0, 0.25, 100.25, 0], 1, { width: 600, height: 400 }, whole, { x: 100, y: 0 }],
    ['fit on a 2× screen, half a device pixel', [0.25, 0, 0, 0.25, 100.25, 3], 2, { width: 1200, height: 800 }, whole, { x: 201, y: 6 }],
    ['output size off by its rounding (one pixel at the far edge)', [0.25, 0, 0, 0.25, 10, 10], 1, { width: 601, height: 400 }, whole, { x: 10, y: 10 }],
    ['output three pixels wider than shown', [0.25, 0, 0, 0.25, 10, 10], 1, { width: 603, height: 400 }, whole, null],
    ['zoomed out', [0.2, 0, 0, 0.2, 0, 0], 1, { width: 600, height: 400 }, whole, null],
    ['mirrored', [-0.25, 0, 0, 0.25, 600, 0], 1, { width: 600, height: 400 }, whole, null],
    ['turned', [0, 0.25, -0.25, 0, 400, 0], 1, { width: 600, height: 400 }, whole, null],
    ['a detail frame of a region at 1:1', [1, 0, 0, 1, -500.5, -300], 1, { width: 800, height: 500 }, { x: 700, y: 400, w: 800, h: 500 }, { x: 200, y: 100 }],
  ];
  it.each(cases)('%s', (_name, m, dpr, bitmap, src, expected) => {
    expect(pixelAlignedOrigin(m, dpr, bitmap, src)).toEqual(expected);
  });
});

describe('drawScene', () => {
  function recorder() {
    const calls: unknown[][] = [];
    const ctx = {
      imageSmoothingEnabled: true,
      imageSmoothingQuality: 'low',
      globalAlpha: 1,
      fillStyle: '',
      setTransform: (...a: number[]) => calls.push(['setTransform', ...a]),
      fillRect: () => undefined,
      save: () => undefined,
      restore: () => undefined,
      drawImage: (...a: unknown[]) => calls.push(['drawImage', a.length, ctx.imageSmoothingEnabled, ...a.slice(1)]),
    };
    return { ctx, calls };
  }
  const frame = (w: number, h: number): Frame =>
    ({ bitmap: { width: w, height: h }, srcRect: whole }) as unknown as Frame;
  const geometry = (toCanvas: Mat) => ({ toCanvas, cropToCanvas: null, cropRect: null }) as unknown as ViewGeometry;
  const scene = (g: ViewGeometry, base: Frame) => ({
    dpr: 1, width: 800, height: 400, background: '#000', geometry: g, base, detail: null, before: null, beforeAfter: false, split: 50,
  });

  it('copies a frame shown at its own size, then puts smoothing back', () => {
    const { ctx, calls } = recorder();
    drawScene(ctx as unknown as CanvasRenderingContext2D, scene(geometry([0.25, 0, 0, 0.25, 100.5, 0]), frame(600, 400)));
    expect(calls.filter((c) => c[0] === 'drawImage')).toEqual([['drawImage', 3, false, 101, 0]]);
    expect(ctx.imageSmoothingEnabled).toBe(true);
  });

  it('resamples a zoomed frame under the view transform', () => {
    const { ctx, calls } = recorder();
    drawScene(ctx as unknown as CanvasRenderingContext2D, scene(geometry([0.2, 0, 0, 0.2, 0.5, 0]), frame(600, 400)));
    const draws = calls.filter((c) => c[0] === 'drawImage');
    expect(draws).toHaveLength(1);
    expect(draws[0].slice(1, 3)).toEqual([9, true]);
    expect(calls).toContainEqual(['setTransform', 0.2, 0, 0, 0.2, 0.5, 0]);
  });
});
