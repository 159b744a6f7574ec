// Zoom, pan and frame size of the export preview. Kept apart from the
// component so that each rule can be checked on its own.
import { percentFactor } from '../session/viewer/viewerMath';

export const MIN_PREVIEW_ZOOM = 1;
export const MAX_PREVIEW_ZOOM = 5;
/** Factor of one click on "Zoom -" / "Zoom +". */
export const ZOOM_BUTTON_STEP = 1.25;
/** Longest side of a base frame asked of the engine. */
export const MAX_FRAME_SIDE = 6144;

export const ZOOM_LABEL_TITLE = "100 % : un pixel de la photo pour un pixel de l'écran, comme dans la visionneuse";

export interface Size {
  w: number;
  h: number;
}

export interface Pan {
  x: number;
  y: number;
}

export const NO_PAN: Pan = { x: 0, y: 0 };

/** A zoom kept within 1..5 (not a number gives 1). */
export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return MIN_PREVIEW_ZOOM;
  return Math.min(MAX_PREVIEW_ZOOM, Math.max(MIN_PREVIEW_ZOOM, z));
}

/** The zoom after "Zoom +" (`zoomIn` true) or "Zoom -". */
export function buttonZoom(z: number, zoomIn: boolean): number {
  return clampZoom(zoomIn ? z * ZOOM_BUTTON_STEP : z / ZOOM_BUTTON_STEP);
}

/** The zoom after one wheel notch: away from the user (negative delta) enlarges. */
export function wheelZoom(z: number, deltaY: number): number {
  if (!deltaY) return clampZoom(z);
  return clampZoom(z * (deltaY > 0 ? 0.9 : 1.1));
}

/**
 * The pan kept so that the picture never leaves a gap it could fill: each
 * offset within half of what the content exceeds the view by, and none at
 * all at zoom 1.
 */
export function clampPan(pan: Pan, content: Size, view: Size, zoom: number): Pan {
  if (!(zoom > MIN_PREVIEW_ZOOM)) return NO_PAN;
  const mx = Math.max(0, (content.w - view.w) / 2);
  const my = Math.max(0, (content.h - view.h) / 2);
  const x = Number.isFinite(pan.x) ? Math.min(mx, Math.max(-mx, pan.x)) : 0;
  const y = Number.isFinite(pan.y) ? Math.min(my, Math.max(-my, pan.y)) : 0;
  return { x: x || 0, y: y || 0 };
}

/** The pan after the pointer moved by (dx, dy) screen pixels; nothing moves at zoom 1. */
export function dragPan(pan: Pan, dx: number, dy: number, content: Size, view: Size, zoom: number): Pan {
  return clampPan({ x: pan.x + dx, y: pan.y + dy }, content, view, zoom);
}

/** The scale that fits `s` into `area`. */
function fit(area: Size, s: Size): number {
  if (!(s.w > 0 && s.h > 0 && area.w > 0 && area.h > 0)) return 0;
  return Math.min(area.w / s.w, area.h / s.h);
}

export interface BaseFrameInput {
  /** Where the picture is fitted, in CSS pixels. */
  area: Size;
  /** The crop in proxy pixels, or null for the whole proxy. */
  crop: Size | null;
  /** The proxy's region the frame is cut from (the crop's bounds when straightened), in proxy pixels. */
  region: Size;
  /** The whole developed picture in proxy pixels (turned), used without a crop. */
  shown: Size;
  dpr: number;
  zoom: number;
}

/**
 * Proxy pixels → frame pixels of the base frame. With a crop the frame is
 * sharp enough for the crop shown either way round, enlarged by the zoom,
 * and its longer side never passes 6144 pixels; without one it never
 * exceeds the proxy itself.
 */
export function baseFrameScale(p: BaseFrameInput): number {
  const dpr = p.dpr > 0 && Number.isFinite(p.dpr) ? p.dpr : 1;
  const zoom = Math.max(1, Number.isFinite(p.zoom) ? p.zoom : 1);
  if (p.crop) {
    const f = Math.min(fit(p.area, p.crop), fit(p.area, { w: p.crop.h, h: p.crop.w }));
    const scale = f * dpr * zoom * 1.25;
    const longer = Math.max(p.region.w, p.region.h);
    return longer > 0 ? Math.min(scale, MAX_FRAME_SIDE / longer) : scale;
  }
  return Math.min(1, fit(p.area, p.shown) * dpr * zoom * 1.5);
}

/** The output size of a base frame of `region` at `scale`, at least one pixel each way. */
export function baseFrameSize(region: Size, scale: number): Size {
  return { w: Math.max(1, Math.round(region.w * scale)), h: Math.max(1, Math.round(region.h * scale)) };
}

export interface ZoomLabelInput {
  /** CSS width of the picture on screen at zoom 1. */
  displayWidth: number;
  /** Width of what is shown (the crop, turned), in proxy pixels. */
  shownWidth: number;
  proxyLong: number;
  originalLong: number;
  dpr: number;
}

/**
 * The zoom label's percentage: how many original pixels one screen pixel
 * shows, as the session viewer counts it (100 % = one for one).
 */
export function zoomLabelPercent(p: ZoomLabelInput, zoom: number): number | null {
  if (!(p.displayWidth > 0 && p.shownWidth > 0)) return null;
  const density = p.displayWidth / p.shownWidth;
  const v = percentFactor({ density, dpr: p.dpr > 0 ? p.dpr : 1, proxyLong: p.proxyLong, originalLong: p.originalLong }) * zoom * 100;
  return Number.isFinite(v) && v > 0 ? v : null;
}

/** "44 %", or "—" when the sizes are not known yet. */
export function zoomLabelText(percent: number | null): string {
  return percent === null ? '— %' : `${Math.round(percent)} %`;
}

/**
 * Where the blur overlay lies inside the drawn picture (CSS pixels): the
 * whole rectangle, or, when the picture blurred has an aspect more than 5 %
 * away from it, that aspect letterboxed in its middle.
 */
export function overlayFrame(width: number, height: number, pictureAspect: number | null): { x: number; y: number; w: number; h: number; letterboxed: boolean } {
  const whole = { x: 0, y: 0, w: width, h: height, letterboxed: false };
  if (!(width > 0 && height > 0) || !(pictureAspect && pictureAspect > 0 && Number.isFinite(pictureAspect))) return whole;
  const shown = width / height;
  if (Math.abs(pictureAspect / shown - 1) <= 0.05) return whole;
  const w = pictureAspect > shown ? width : height * pictureAspect;
  const h = pictureAspect > shown ? width / pictureAspect : height;
  return { x: (width - w) / 2, y: (height - h) / 2, w, h, letterboxed: true };
}

/**
 * The developed picture's size in pixels of the written file: the shown
 * size in proxy pixels brought to the original's scale (the proxy's own
 * when the original's size is not known).
 */
export function developedSize(outW: number, outH: number, proxyLong: number, originalLong: number): Size | null {
  if (!(outW > 0 && outH > 0)) return null;
  const k = proxyLong > 0 && originalLong > 0 ? originalLong / proxyLong : 1;
  return { w: Math.round(outW * k), h: Math.round(outH * k) };
}
