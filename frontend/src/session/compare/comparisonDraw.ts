// Drawing of the comparison's overlays on a canvas laid over both photos:
// the bottom photo's frame with the hatched zone the top photo leaves bare,
// and the matched crop frame. Container pixels; the canvas is scaled by the
// device pixel ratio.
import type { Box } from '../crop/cropRules';
import type { Coverage, Point } from '../crop/matchedCropRules';
import { frameEdges, hatchSegments, showHatching } from './compareRules';

const WARNING = '#f59e0b';

/** Sizes the canvas to its box and clears it; answers the context and the CSS size, or null. */
export function prepareCanvas(canvas: HTMLCanvasElement | null): { ctx: CanvasRenderingContext2D; w: number; h: number } | null {
  if (!canvas) return null;
  const r = canvas.getBoundingClientRect();
  const dpr = typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const cw = Math.max(1, Math.round(r.width * dpr));
  const ch = Math.max(1, Math.round(r.height * dpr));
  if (canvas.width !== cw) canvas.width = cw;
  if (canvas.height !== ch) canvas.height = ch;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext('2d');
  } catch {
    ctx = null;
  }
  if (!ctx) return null;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, cw, ch);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, w: r.width, h: r.height };
}

function quadPath(ctx: CanvasRenderingContext2D, q: readonly Point[]): void {
  q.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
  ctx.closePath();
}

/**
 * Outside the crop sub-mode: with the lock on and an uncovered edge, the part of the bottom
 * frame that the top photo does not cover is hatched and each edge drawn, the uncovered ones
 * in the warning colour; otherwise the bottom frame is outlined.
 */
export function drawCoverage(canvas: HTMLCanvasElement | null, c: Coverage | null, lockOn: boolean, cropping: boolean): void {
  const p = prepareCanvas(canvas);
  if (!p || !c || cropping) return;
  const { ctx, w, h } = p;
  const contour = c.contour;
  if (showHatching(cropping, lockOn, c.uncoveredEdges)) {
    ctx.save();
    ctx.beginPath();
    quadPath(ctx, contour);
    ctx.clip();
    ctx.beginPath();
    ctx.rect(0, 0, w, h);
    quadPath(ctx, c.overlayQuad);
    ctx.clip('evenodd');
    ctx.fillStyle = 'rgba(245, 158, 11, 0.12)';
    ctx.fillRect(0, 0, w, h);
    const xs = contour.map((q) => q.x);
    const ys = contour.map((q) => q.y);
    const box = { x: Math.min(...xs), y: Math.min(...ys), w: Math.max(...xs) - Math.min(...xs), h: Math.max(...ys) - Math.min(...ys) };
    ctx.strokeStyle = 'rgba(245, 158, 11, 0.75)';
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (const [a, b] of hatchSegments(box)) {
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
    }
    ctx.stroke();
    ctx.restore();
    for (const e of frameEdges(contour, c.uncoveredEdges)) {
      ctx.beginPath();
      ctx.moveTo(e.from.x, e.from.y);
      ctx.lineTo(e.to.x, e.to.y);
      ctx.strokeStyle = e.uncovered ? WARNING : 'rgba(255, 255, 255, 0.7)';
      ctx.lineWidth = e.uncovered ? 2.5 : 1;
      ctx.setLineDash(e.uncovered ? [] : [6, 4]);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    return;
  }
  ctx.beginPath();
  quadPath(ctx, contour);
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.7)';
  ctx.lineWidth = 1;
  ctx.setLineDash([6, 4]);
  ctx.stroke();
  ctx.setLineDash([]);
}

/**
 * The matched crop frame: the bottom quad dashed (white 55 %, 1.5 px, dashes 6 and 5), the
 * outside of the frame darkened (black 60 %), white corner brackets of 20 px and 10 px ticks
 * at the middle of each side, and while dragging a 6 × 4 grid (4 × 6 for a frame higher than
 * wide) in white at 50 %.
 */
export function drawMatchedFrame(
  canvas: HTMLCanvasElement | null,
  f: Box | null,
  bottomQuad: readonly Point[] | null,
  grid: { cols: number; rows: number } | null,
): void {
  const p = prepareCanvas(canvas);
  if (!p) return;
  const { ctx, w, h } = p;
  if (bottomQuad) {
    ctx.beginPath();
    quadPath(ctx, bottomQuad);
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.55)';
    ctx.lineWidth = 1.5;
    ctx.setLineDash([6, 5]);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  if (!f) return;
  ctx.beginPath();
  ctx.rect(0, 0, w, h);
  ctx.rect(f.x, f.y, f.width, f.height);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
  ctx.fill('evenodd');
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.9)';
  ctx.lineWidth = 1;
  ctx.strokeRect(f.x + 0.5, f.y + 0.5, f.width - 1, f.height - 1);
  if (grid) {
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.5)';
    ctx.beginPath();
    for (let i = 1; i < grid.cols; i++) {
      const x = f.x + (f.width * i) / grid.cols;
      ctx.moveTo(x, f.y);
      ctx.lineTo(x, f.y + f.height);
    }
    for (let j = 1; j < grid.rows; j++) {
      const y = f.y + (f.height * j) / grid.rows;
      ctx.moveTo(f.x, y);
      ctx.lineTo(f.x + f.width, y);
    }
    ctx.stroke();
  }
  const L = Math.min(20, f.width / 2, f.height / 2);
  const r = f.x + f.width;
  const b = f.y + f.height;
  ctx.strokeStyle = '#ffffff';
  ctx.lineWidth = 3;
  ctx.beginPath();
  for (const [x, y, dx, dy] of [
    [f.x, f.y, 1, 1],
    [r, f.y, -1, 1],
    [r, b, -1, -1],
    [f.x, b, 1, -1],
  ] as const) {
    ctx.moveTo(x + dx * L, y);
    ctx.lineTo(x, y);
    ctx.lineTo(x, y + dy * L);
  }
  const T = Math.min(10, f.width / 4, f.height / 4);
  const cx = f.x + f.width / 2;
  const cy = f.y + f.height / 2;
  ctx.moveTo(cx - T / 2, f.y);
  ctx.lineTo(cx + T / 2, f.y);
  ctx.moveTo(cx - T / 2, b);
  ctx.lineTo(cx + T / 2, b);
  ctx.moveTo(f.x, cy - T / 2);
  ctx.lineTo(f.x, cy + T / 2);
  ctx.moveTo(r, cy - T / 2);
  ctx.lineTo(r, cy + T / 2);
  ctx.stroke();
}
