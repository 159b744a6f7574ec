// Drawings kept on a photo, as the export burns them into its file. The
// drawing tool stores points normalised to the proxy in its own (unturned)
// orientation and line widths as fractions of the proxy width; the export
// takes points as fractions of the developed image (after crop,
// straightening, mirrors and quarter turns) and widths and radii as
// fractions of its width. The mapping is the viewer's layout of the photo
// (viewerMath.viewGeometry), laid out on a pane exactly the size of the
// developed image, so a stroke lands in the file where the viewer shows it.
import type { Stroke } from '../session/history/handle';
import type { Crop, Transforms } from '../session/types';
import { apply, renderedQuarterTurns, straightenedFrame, turnedSize, viewGeometry, visibleProxyRegion, type Mat, type Rect } from '../session/viewer/viewerMath';

export interface ShapePoint {
  x: number;
  y: number;
}

/** One shape of the export request (the back end's `DrawShape`). */
export interface ExportShape {
  kind: 'polyline' | 'polygon' | 'circle';
  points: ShapePoint[];
  center: ShapePoint | null;
  radius: number;
  width: number;
  color: string;
  erase: boolean;
}

export interface PhotoDrawings {
  photoId: string;
  shapes: ExportShape[];
}

export const DEFAULT_STROKE_COLOR = '#808080';

/** "Taille inconnue pour … : dessins impossibles à placer". */
export function unknownSizeText(name: string): string {
  return `Taille inconnue pour ${name} : dessins impossibles à placer`;
}

/** Strokes the export draws: the current form (v 2) with at least two points. */
export function exportableStrokes(strokes: readonly Stroke[]): Stroke[] {
  return strokes.filter((s) => s && s.v === 2 && Array.isArray(s.points) && s.points.length >= 2);
}

const trunc = (v: number) => (Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0);

/**
 * The crop as the renderer cuts it: whole pixels, kept inside the frame it
 * is cut from (a padded crop keeps its size and may reach outside). Null
 * when nothing is left to cut.
 */
export function renderedCrop(crop: Crop | null | undefined, proxyW: number, proxyH: number): Crop | null {
  if (!crop || ![crop.x, crop.y, crop.width, crop.height].every(Number.isFinite)) return null;
  if (crop.padOutside)
    return { ...crop, x: Math.floor(crop.x), y: Math.floor(crop.y), width: Math.max(1, trunc(crop.width)), height: Math.max(1, trunc(crop.height)) };
  const frame = straightenedFrame(proxyW, proxyH, crop.rotationAngle);
  const x = Math.min(trunc(crop.x), frame.w);
  const y = Math.min(trunc(crop.y), frame.h);
  const width = Math.min(trunc(crop.width), frame.w - x);
  const height = Math.min(trunc(crop.height), frame.h - y);
  if (width > 0 && height > 0) return { ...crop, x, y, width, height };
  // Nothing to cut: the (straightened) frame is kept whole.
  return { ...crop, x: 0, y: 0, width: frame.w, height: frame.h };
}


/** Proxy → developed image: a point in normalised proxy coordinates to normalised output coordinates. */
export interface OutputMapping {
  point: (p: ShapePoint) => ShapePoint;
  /** Output pixels per proxy pixel ÷ output width: a length in proxy pixels times this is a fraction of the output width. */
  perProxyPixel: number;
  proxyW: number;
  proxyH: number;
  /** The developed image's size in proxy-scale pixels. */
  outW: number;
  outH: number;
  /** Proxy pixels → developed-image pixels (of the outW × outH image). */
  toOutput: Mat;
  /** The part of the proxy the developed image shows (proxy pixels), or null. */
  proxyRegion: Rect | null;
}

export function outputMapping(transforms: Transforms, proxyW: number, proxyH: number): OutputMapping {
  const crop = renderedCrop(transforms.crop, proxyW, proxyH);
  const q = renderedQuarterTurns(transforms);
  const out = crop ? turnedSize(crop.width, crop.height, q) : turnedSize(proxyW, proxyH, q);
  const g = viewGeometry({
    paneW: out.w,
    paneH: out.h,
    proxyW,
    proxyH,
    quarterTurns: q,
    fineRotation: 0,
    flipH: !!transforms.flipH,
    flipV: !!transforms.flipV,
    crop,
    photoWidth: proxyW,
    zoom: 1,
    pan: { x: 0, y: 0 },
  });
  return {
    point: (p) => {
      const c = apply(g.toCanvas, p.x * proxyW, p.y * proxyH);
      return { x: c.x / out.w, y: c.y / out.h };
    },
    perProxyPixel: g.density / out.w,
    proxyW,
    proxyH,
    outW: out.w,
    outH: out.h,
    toOutput: g.toCanvas,
    proxyRegion: visibleProxyRegion(g),
  };
}

/**
 * A photo's kept strokes as export shapes: pencil and eraser as polylines of
 * all their points (the eraser erasing), a line from its first to its last
 * point, a circle around its first point through its last, a rectangle as
 * the polygon of the four corners its two points span (in the proxy's frame,
 * so it turns with the photo). Strokes that would draw nothing are left out.
 */
export function exportShapes(strokes: readonly Stroke[], transforms: Transforms, proxyW: number, proxyH: number): ExportShape[] {
  const m = outputMapping(transforms, proxyW, proxyH);
  const out: ExportShape[] = [];
  for (const s of exportableStrokes(strokes)) {
    const width = (typeof s.lw === 'number' && Number.isFinite(s.lw) ? s.lw : 0) * proxyW * m.perProxyPixel;
    if (!(width > 0)) continue;
    const color = typeof s.color === 'string' && s.color ? s.color : DEFAULT_STROKE_COLOR;
    const pts = s.points;
    const a = pts[0];
    const b = pts[pts.length - 1];
    const base = { center: null, radius: 0, width, color, erase: false };
    switch (s.tool) {
      case 'pencil':
        out.push({ ...base, kind: 'polyline', points: pts.map(m.point) });
        break;
      case 'eraser':
        out.push({ ...base, kind: 'polyline', points: pts.map(m.point), erase: true });
        break;
      case 'line':
        out.push({ ...base, kind: 'polyline', points: [m.point(a), m.point(b)] });
        break;
      case 'circle': {
        const r = Math.hypot((b.x - a.x) * proxyW, (b.y - a.y) * proxyH) * m.perProxyPixel;
        out.push({ ...base, kind: 'circle', points: [], center: m.point(a), radius: r });
        break;
      }
      case 'rectangle':
        out.push({ ...base, kind: 'polygon', points: [a, { x: b.x, y: a.y }, b, { x: a.x, y: b.y }].map(m.point) });
        break;
      default:
        break;
    }
  }
  return out;
}

/**
 * The drawings of one photo for the export request, or null when it has
 * none to draw. A photo with strokes whose size is unknown cannot be
 * drawn on: the export stops with the photo's name rather than leave
 * them out.
 */
export function photoDrawings(
  photo: { id: string; width?: number | null; height?: number | null; originalFilename?: string | null; filename?: string | null },
  strokes: readonly Stroke[],
  transforms: Transforms,
): PhotoDrawings | null {
  if (!exportableStrokes(strokes).length) return null;
  const w = Number(photo.width);
  const h = Number(photo.height);
  if (!(w > 0 && h > 0)) throw new Error(unknownSizeText(photo.originalFilename || photo.filename || photo.id));
  const shapes = exportShapes(strokes, transforms, w, h);
  return shapes.length ? { photoId: photo.id, shapes } : null;
}

/**
 * Paints export shapes over a canvas context of W × H pixels as the export
 * does: all shapes into one transparent layer (the eraser clears earlier
 * strokes only), round caps and joins, strokes at least half a pixel.
 */
export function paintExportShapes(ctx: CanvasRenderingContext2D, shapes: readonly ExportShape[], W: number, H: number): void {
  ctx.save();
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.miterLimit = 4;
  for (const s of shapes) {
    if (!(s.width > 0)) continue;
    const sw = Math.max(s.width * W, 0.5);
    ctx.lineWidth = sw;
    ctx.globalCompositeOperation = s.erase ? 'destination-out' : 'source-over';
    ctx.strokeStyle = s.erase ? '#000' : s.color;
    ctx.fillStyle = ctx.strokeStyle;
    ctx.beginPath();
    if (s.kind === 'circle') {
      if (!s.center || !(s.radius > 0)) continue;
      ctx.arc(s.center.x * W, s.center.y * H, s.radius * W, 0, Math.PI * 2);
      ctx.stroke();
      continue;
    }
    const pts = s.points.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y)).map((p) => ({ x: p.x * W, y: p.y * H }));
    if (!pts.length) continue;
    if (pts.every((p) => p.x === pts[0].x && p.y === pts[0].y)) {
      ctx.arc(pts[0].x, pts[0].y, sw / 2, 0, Math.PI * 2);
      ctx.fill();
      continue;
    }
    ctx.moveTo(pts[0].x, pts[0].y);
    for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
    if (s.kind === 'polygon') ctx.closePath();
    ctx.stroke();
  }
  ctx.restore();
}
