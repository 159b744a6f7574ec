// Canvas drawing of the viewer: the frames under the view transform, the
// composition grid and the loupe. Small functions over a 2D context; the
// maths they rest on lives in viewerMath.ts.
import type { Frame } from './previewClient';
import {
  displayToCanvas,
  gridLines,
  loupePlacement,
  loupeSourceSide,
  type GridType,
  type Mat,
  type ViewGeometry,
} from './viewerMath';

function setMat(ctx: CanvasRenderingContext2D, m: Mat, dpr: number): void {
  ctx.setTransform(m[0] * dpr, m[1] * dpr, m[2] * dpr, m[3] * dpr, m[4] * dpr, m[5] * dpr);
}

/**
 * Where a frame's pixels land one for one on the canvas's: the frame's
 * pixel → device pixel mapping is a translation with a scale so close to 1
 * that the far edge moves by at most one device pixel (a frame rendered at
 * the size it is shown, centred at a half pixel, or off by the rounding of
 * its output size); the whole device pixel its top-left corner goes to. Null for any other mapping (zoomed,
 * turned, mirrored). Such a frame is copied as it is: resampling it under
 * a fractional offset cost the software canvas 40 ms a draw (2 ms copied)
 * and only blurred it.
 */
export function pixelAlignedOrigin(
  toCanvas: Mat,
  dpr: number,
  bitmap: { width: number; height: number },
  srcRect: { x: number; y: number; w: number; h: number },
): { x: number; y: number } | null {
  if (toCanvas[1] !== 0 || toCanvas[2] !== 0 || bitmap.width <= 0 || bitmap.height <= 0) return null;
  const sx = (toCanvas[0] * dpr * srcRect.w) / bitmap.width;
  const sy = (toCanvas[3] * dpr * srcRect.h) / bitmap.height;
  if (!(Math.abs(sx - 1) * bitmap.width <= 1 && Math.abs(sy - 1) * bitmap.height <= 1)) return null;
  const x = (toCanvas[0] * srcRect.x + toCanvas[4]) * dpr;
  const y = (toCanvas[3] * srcRect.y + toCanvas[5]) * dpr;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x: Math.round(x), y: Math.round(y) };
}

function drawFrame(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, f: Frame): void {
  const at = pixelAlignedOrigin(g.toCanvas, dpr, f.bitmap, f.srcRect);
  if (at) {
    const smoothing = ctx.imageSmoothingEnabled;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(f.bitmap as CanvasImageSource, at.x, at.y);
    ctx.imageSmoothingEnabled = smoothing;
    return;
  }
  setMat(ctx, g.toCanvas, dpr);
  ctx.drawImage(
    f.bitmap as CanvasImageSource,
    0,
    0,
    f.bitmap.width,
    f.bitmap.height,
    f.srcRect.x,
    f.srcRect.y,
    f.srcRect.w,
    f.srcRect.h,
  );
}

/** Under a stored crop only the crop region shows, padded with black where it leaves the image. */
function clipToCrop(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number): void {
  if (!g.cropToCanvas || !g.cropRect) return;
  setMat(ctx, g.cropToCanvas, dpr);
  ctx.beginPath();
  ctx.rect(g.cropRect.x, g.cropRect.y, g.cropRect.w, g.cropRect.h);
  ctx.fillStyle = '#000000';
  ctx.fill();
  ctx.clip();
}

export interface Scene {
  dpr: number;
  width: number;
  height: number;
  background: string;
  geometry: ViewGeometry | null;
  base: Frame | null;
  detail: Frame | null;
  before: Frame | null;
  beforeAfter: boolean;
  /** Split position in percent of the width. */
  split: number;
}

export function drawScene(ctx: CanvasRenderingContext2D, s: Scene): void {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.fillStyle = s.background;
  ctx.fillRect(0, 0, s.width * s.dpr, s.height * s.dpr);
  const g = s.geometry;
  if (!g) return;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  if (s.beforeAfter) {
    ctx.save();
    clipToCrop(ctx, g, s.dpr);
    if (s.before) drawFrame(ctx, g, s.dpr, s.before);
    ctx.restore();
    if (!s.base) return;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(0, 0, (s.width * s.dpr * s.split) / 100, s.height * s.dpr);
    ctx.clip();
    clipToCrop(ctx, g, s.dpr);
    drawFrame(ctx, g, s.dpr, s.base);
    ctx.restore();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    return;
  }
  ctx.save();
  clipToCrop(ctx, g, s.dpr);
  if (s.base) drawFrame(ctx, g, s.dpr, s.base);
  if (s.detail) drawFrame(ctx, g, s.dpr, s.detail);
  ctx.restore();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
}

export interface GridStyle {
  type: GridType;
  rows: number;
  cols: number;
  opacity: number;
  color: string;
}

export function drawGrid(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, grid: GridStyle): void {
  const a = displayToCanvas(g, 0, 0);
  const b = displayToCanvas(g, 1, 1);
  const rect = { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
  const zoom = g.input.zoom;
  ctx.save();
  // Drawn in image space: a width of 2 ÷ zoom stays 2 px on screen.
  ctx.setTransform(dpr * zoom, 0, 0, dpr * zoom, 0, 0);
  ctx.globalAlpha = Math.max(0.1, Math.min(1, grid.opacity / 100));
  ctx.strokeStyle = grid.color;
  ctx.lineWidth = 2 / zoom;
  ctx.beginPath();
  for (const l of gridLines(grid.type, rect, grid.rows, grid.cols)) {
    ctx.moveTo(l.x1 / zoom, l.y1 / zoom);
    ctx.lineTo(l.x2 / zoom, l.y2 / zoom);
  }
  ctx.stroke();
  ctx.restore();
}

export interface LoupeStyle {
  /** Pointer in canvas CSS px. */
  point: { x: number; y: number };
  radius: number;
  zoomPercent: number;
}

/** The magnifier, read from the drawn frame (the main canvas), rotated and mirrored like it. */
export function drawLoupe(
  ctx: CanvasRenderingContext2D,
  source: CanvasImageSource,
  width: number,
  height: number,
  dpr: number,
  l: LoupeStyle,
): void {
  const r = l.radius;
  const c = loupePlacement(l.point, r, width, height);
  const side = loupeSourceSide(r, dpr, l.zoomPercent);
  ctx.save();
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.beginPath();
  ctx.arc(c.x, c.y, r, 0, Math.PI * 2);
  ctx.fillStyle = '#000000';
  ctx.fill();
  ctx.clip();
  ctx.imageSmoothingEnabled = l.zoomPercent === 100;
  ctx.drawImage(source, l.point.x * dpr - side / 2, l.point.y * dpr - side / 2, side, side, c.x - r, c.y - r, 2 * r, 2 * r);
  ctx.restore();
  ctx.save();
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.beginPath();
  ctx.arc(c.x, c.y, r, 0, Math.PI * 2);
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.9)';
  ctx.lineWidth = 2;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(c.x, c.y, r + 1.5, 0, Math.PI * 2);
  ctx.strokeStyle = 'rgba(0, 0, 0, 0.4)';
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.restore();
}

/** Reads the device pixel under a canvas point; null when the canvas refuses (tainted). */
export function readPixel(
  canvas: HTMLCanvasElement,
  x: number,
  y: number,
  dpr: number,
): { r: number; g: number; b: number } | null {
  const ctx = canvas.getContext('2d', { willReadFrequently: true } as CanvasRenderingContext2DSettings);
  if (!ctx) return null;
  const px = Math.max(0, Math.min(canvas.width - 1, Math.floor(x * dpr)));
  const py = Math.max(0, Math.min(canvas.height - 1, Math.floor(y * dpr)));
  const d = ctx.getImageData(px, py, 1, 1).data;
  return { r: d[0], g: d[1], b: d[2] };
}
