// Canvas drawing of the drawing tool on the viewer's overlay: the shapes in
// proxy space clipped to the displayed image, an eraser stroke in progress
// as a transparent cut, and the selection frame with its corners and
// handles in screen pixels.
import type { ViewGeometry, Mat } from '../viewer/viewerMath';
import type { DrawShape, Point } from './drawingRules';

const VIOLET = '#7c3aed';

function setMat(ctx: CanvasRenderingContext2D, m: Mat, dpr: number): void {
  ctx.setTransform(m[0] * dpr, m[1] * dpr, m[2] * dpr, m[3] * dpr, m[4] * dpr, m[5] * dpr);
}

/** Adds a shape's path (proxy pixels) to the context. */
function traceShape(ctx: CanvasRenderingContext2D, s: DrawShape, w: number, h: number): void {
  const pts = s.points;
  if (!pts.length) return;
  const a = { x: pts[0].x * w, y: pts[0].y * h };
  const b = { x: pts[pts.length - 1].x * w, y: pts[pts.length - 1].y * h };
  switch (s.tool) {
    case 'line':
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      return;
    case 'rectangle':
      ctx.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
      return;
    case 'circle': {
      const r = Math.hypot(b.x - a.x, b.y - a.y);
      ctx.moveTo(a.x + r, a.y);
      ctx.arc(a.x, a.y, r, 0, Math.PI * 2);
      return;
    }
    default:
      ctx.moveTo(a.x, a.y);
      // A single point still shows as a dot (round caps).
      if (pts.length === 1) ctx.lineTo(a.x, a.y);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i].x * w, pts[i].y * h);
  }
}

function strokeShape(ctx: CanvasRenderingContext2D, s: DrawShape, w: number, h: number): void {
  ctx.beginPath();
  traceShape(ctx, s, w, h);
  ctx.lineWidth = Math.max(0, (s.lw ?? 0) * w);
  ctx.strokeStyle = s.color || '#808080';
  ctx.stroke();
}

/** Clips to the displayed image (the stored crop when there is one, and the proxy), then sets proxy space. */
function clipToImage(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number): void {
  if (g.cropToCanvas && g.cropRect) {
    setMat(ctx, g.cropToCanvas, dpr);
    ctx.beginPath();
    ctx.rect(g.cropRect.x, g.cropRect.y, g.cropRect.w, g.cropRect.h);
    ctx.clip();
  }
  setMat(ctx, g.toCanvas, dpr);
  ctx.beginPath();
  ctx.rect(0, 0, g.input.proxyW, g.input.proxyH);
  ctx.clip();
}

function paintShapes(ctx: CanvasRenderingContext2D, g: ViewGeometry, shapes: readonly DrawShape[]): void {
  const w = g.input.proxyW;
  const h = g.input.proxyH;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const s of shapes) if (s.tool !== 'eraser') strokeShape(ctx, s, w, h);
}

let layer: HTMLCanvasElement | null = null;

/** An offscreen canvas of the overlay's size, for the eraser's cut (null where canvases cannot draw). */
function layerFor(target: HTMLCanvasElement): CanvasRenderingContext2D | null {
  if (typeof document === 'undefined') return null;
  if (!layer) layer = document.createElement('canvas');
  if (layer.width !== target.width) layer.width = target.width;
  if (layer.height !== target.height) layer.height = target.height;
  const c = layer.getContext('2d');
  if (!c) return null;
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.clearRect(0, 0, layer.width, layer.height);
  return c;
}

/**
 * The shapes (and the shape being drawn) with round caps and joins, each
 * line `lw` × proxy width wide, clipped to the image. An eraser in progress
 * cuts through them (the photo shows through).
 */
export function drawShapes(
  ctx: CanvasRenderingContext2D,
  g: ViewGeometry,
  dpr: number,
  shapes: readonly DrawShape[],
  live: DrawShape | null,
): void {
  const all = live && live.tool !== 'eraser' ? [...shapes, live] : shapes;
  if (live && live.tool === 'eraser' && ctx.canvas) {
    const lc = layerFor(ctx.canvas);
    if (lc) {
      lc.save();
      clipToImage(lc, g, dpr);
      paintShapes(lc, g, all);
      lc.globalCompositeOperation = 'destination-out';
      lc.strokeStyle = '#000';
      strokeShape(lc, { ...live, tool: 'pencil' }, g.input.proxyW, g.input.proxyH);
      lc.restore();
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.drawImage(lc.canvas, 0, 0);
      ctx.restore();
      return;
    }
  }
  ctx.save();
  clipToImage(ctx, g, dpr);
  paintShapes(ctx, g, all);
  ctx.restore();
}

/**
 * The selection frame through the display transform (corners in pane CSS
 * pixels): a white 1.5 px line under a violet dashed one, white squares with
 * a violet border at the corners, violet discs with a white border on the
 * end handles.
 */
export function drawSelectionFrame(ctx: CanvasRenderingContext2D, dpr: number, corners: readonly Point[], handles: readonly Point[]): void {
  if (corners.length !== 4) return;
  ctx.save();
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const outline = () => {
    ctx.beginPath();
    ctx.moveTo(corners[0].x, corners[0].y);
    for (let i = 1; i < 4; i++) ctx.lineTo(corners[i].x, corners[i].y);
    ctx.closePath();
  };
  outline();
  ctx.setLineDash([]);
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = '#ffffff';
  ctx.stroke();
  outline();
  ctx.setLineDash([5, 4]);
  ctx.strokeStyle = VIOLET;
  ctx.stroke();
  ctx.setLineDash([]);
  for (const c of corners) {
    ctx.beginPath();
    ctx.rect(c.x - 5, c.y - 5, 10, 10);
    ctx.fillStyle = '#ffffff';
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = VIOLET;
    ctx.stroke();
  }
  for (const h of handles) {
    ctx.beginPath();
    ctx.arc(h.x, h.y, 6, 0, Math.PI * 2);
    ctx.fillStyle = VIOLET;
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = '#ffffff';
    ctx.stroke();
  }
  ctx.restore();
}
