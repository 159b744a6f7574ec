// Canvas drawing of the masking tool on the viewer's overlay: the zone image
// answered by the back end, the stroke being painted and the brush outline.
// Positions come normalised to the proxy; the view geometry turns them into
// canvas pixels (rotation, mirrors, crop and zoom included).
import { apply, type Mat, type ViewGeometry } from '../viewer/viewerMath';
import type { BrushStroke } from './maskRules';

/** The stroke being painted, and being erased. */
export const PAINT_COLOUR = 'rgba(34, 197, 94, 0.45)';
export const ERASE_COLOUR = 'rgba(255, 255, 255, 0.35)';

function setMat(ctx: CanvasRenderingContext2D, m: Mat, dpr: number): void {
  ctx.setTransform(m[0] * dpr, m[1] * dpr, m[2] * dpr, m[3] * dpr, m[4] * dpr, m[5] * dpr);
}

/** CSS pixels per proxy pixel on screen (the display scale, zoom included). */
export function displayScale(g: ViewGeometry): number {
  return Math.hypot(g.toCanvas[0], g.toCanvas[1]);
}

/** The proxy's shorter side in pixels. */
export function shorterSide(g: ViewGeometry): number {
  return Math.min(g.input.proxyW, g.input.proxyH);
}

/** Clips the context to the drawn image: the proxy's area, and the stored crop when one is shown. */
export function clipToImage(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number): void {
  setMat(ctx, g.toCanvas, dpr);
  ctx.beginPath();
  ctx.rect(0, 0, g.input.proxyW, g.input.proxyH);
  ctx.clip();
  if (g.cropToCanvas && g.cropRect) {
    setMat(ctx, g.cropToCanvas, dpr);
    ctx.beginPath();
    ctx.rect(g.cropRect.x, g.cropRect.y, g.cropRect.w, g.cropRect.h);
    ctx.clip();
  }
}

/** The zone image stretched over the whole proxy area, clipped to the drawn image. */
export function drawZoneImage(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, image: CanvasImageSource): void {
  ctx.save();
  clipToImage(ctx, g, dpr);
  setMat(ctx, g.toCanvas, dpr);
  ctx.drawImage(image, 0, 0, g.input.proxyW, g.input.proxyH);
  ctx.restore();
}

/** The stroke being painted: a dot for one point, else a round-capped line two radii wide, clipped to the image. */
export function drawStrokeInProgress(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, stroke: BrushStroke): void {
  const pw = g.input.proxyW;
  const ph = g.input.proxyH;
  const radius = stroke.r * shorterSide(g);
  if (stroke.pts.length < 2 || !(radius > 0)) return;
  ctx.save();
  clipToImage(ctx, g, dpr);
  setMat(ctx, g.toCanvas, dpr);
  const colour = stroke.erase ? ERASE_COLOUR : PAINT_COLOUR;
  if (stroke.pts.length < 4) {
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.arc(stroke.pts[0] * pw, stroke.pts[1] * ph, radius, 0, Math.PI * 2);
    ctx.fill();
  } else {
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2 * radius;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(stroke.pts[0] * pw, stroke.pts[1] * ph);
    for (let i = 2; i + 1 < stroke.pts.length; i += 2) ctx.lineTo(stroke.pts[i] * pw, stroke.pts[i + 1] * ph);
    ctx.stroke();
  }
  ctx.restore();
}

/**
 * A circle outline in device pixels, stroked twice (black at 55 % 3 px wide,
 * then `colour` 1.5 px wide), dashed by 3 px when asked.
 */
export function strokeOutline(
  ctx: CanvasRenderingContext2D,
  centre: { x: number; y: number },
  radius: number,
  dpr: number,
  dashed: boolean,
  colour = 'rgba(255, 255, 255, 0.95)',
): void {
  if (!(radius > 0)) return;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.setLineDash(dashed ? [3, 3] : []);
  ctx.beginPath();
  ctx.arc(centre.x * dpr, centre.y * dpr, radius * dpr, 0, Math.PI * 2);
  ctx.strokeStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.lineWidth = 3;
  ctx.stroke();
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1.5;
  ctx.stroke();
  ctx.restore();
}

/**
 * The brush outline at a point given in proxy pixels: radius = size ÷ 100 ×
 * shorter proxy side × display scale; dashed while erasing.
 */
export function drawBrushOutline(
  ctx: CanvasRenderingContext2D,
  g: ViewGeometry,
  dpr: number,
  proxyPoint: { x: number; y: number },
  size: number,
  erasing: boolean,
): void {
  const centre = apply(g.toCanvas, proxyPoint.x, proxyPoint.y);
  strokeOutline(ctx, centre, (size / 100) * shorterSide(g) * displayScale(g), dpr, erasing);
}

/**
 * The zone image on a canvas of its own, laid over the viewer's overlay: an
 * answer is drawn as soon as it is decoded, without waiting for the screen to
 * render again; the viewer's own redraws (zoom, pan, resize) repaint it with
 * their geometry.
 */
export class ZoneLayer {
  private canvas: HTMLCanvasElement | null = null;
  private g: ViewGeometry | null = null;
  private dpr = 1;
  private image: CanvasImageSource | null = null;
  private seq: number | null = null;
  /** Told each time an image is painted for a new sequence. */
  onPainted: ((seq: number) => void) | null = null;

  attach = (canvas: HTMLCanvasElement | null): void => {
    this.canvas = canvas;
    this.paint();
  };

  /** The viewer's geometry, from its draw calls. */
  setGeometry(g: ViewGeometry, dpr: number): void {
    if (g === this.g && dpr === this.dpr) return;
    this.g = g;
    this.dpr = dpr;
    this.stale = true;
  }

  /** The image to show (null hides it), and its request sequence; painted when anything changed. */
  show(image: CanvasImageSource | null, seq: number | null): void {
    if (image !== this.image || (image ? seq : null) !== this.seq) this.stale = true;
    this.image = image;
    this.seq = image ? seq : null;
    if (this.stale) this.paint();
  }

  private stale = true;

  paint(): void {
    const c = this.canvas;
    const g = this.g;
    if (!c || !g) return;
    this.stale = false;
    const w = Math.max(1, Math.round(g.input.paneW * this.dpr));
    const h = Math.max(1, Math.round(g.input.paneH * this.dpr));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (!this.image) return;
    drawZoneImage(ctx, g, this.dpr, this.image);
    if (this.seq !== null) this.onPainted?.(this.seq);
  }
}
