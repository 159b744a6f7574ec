// Pure maths of the photo viewer: frame sizing, the drawing transform, zoom
// and pan, the zoom percentage, the composition grid, the loupe and the
// information line. No DOM and no React here.
import type { Crop, PhotoRecord, VisibleRect } from '../types';
import { parseExif } from '../types';

// ---- numbers ----------------------------------------------------------------

export function clamp(v: number, lo: number, hi: number): number {
  return v < lo ? lo : v > hi ? hi : v;
}

/** A number of a frame query: at most 4 decimals, trailing zeros dropped, "0" when not finite. */
export function queryNumber(n: number): string {
  if (!Number.isFinite(n)) return '0';
  let s = n.toFixed(4);
  if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
  if (s === '-0') s = '0';
  return s;
}

/** Output size of a frame: rounded, at least 1. */
export function outputSize(n: number): number {
  if (!Number.isFinite(n)) return 1;
  return Math.max(1, Math.round(n));
}

// ---- affine matrices (canvas order: x' = a x + c y + e, y' = b x + d y + f) --

export type Mat = [number, number, number, number, number, number];

export const IDENTITY: Mat = [1, 0, 0, 1, 0, 0];

export function mul(m: Mat, n: Mat): Mat {
  return [
    m[0] * n[0] + m[2] * n[1],
    m[1] * n[0] + m[3] * n[1],
    m[0] * n[2] + m[2] * n[3],
    m[1] * n[2] + m[3] * n[3],
    m[0] * n[4] + m[2] * n[5] + m[4],
    m[1] * n[4] + m[3] * n[5] + m[5],
  ];
}

export function chain(...ms: Mat[]): Mat {
  return ms.reduce((acc, m) => mul(acc, m), IDENTITY);
}

export const translate = (x: number, y: number): Mat => [1, 0, 0, 1, x, y];
export const scale = (sx: number, sy: number = sx): Mat => [sx, 0, 0, sy, 0, 0];
export function rotateDeg(deg: number): Mat {
  const r = (deg * Math.PI) / 180;
  const c = Math.cos(r);
  const s = Math.sin(r);
  // Exact quarter turns keep exact zeros (no 6e-17 residues).
  const round = (v: number) => (Math.abs(v) < 1e-12 ? 0 : Math.abs(Math.abs(v) - 1) < 1e-12 ? Math.sign(v) : v);
  return [round(c), round(s), round(-s), round(c), 0, 0];
}

export function invert(m: Mat): Mat {
  const det = m[0] * m[3] - m[1] * m[2];
  if (!det) return IDENTITY;
  const a = m[3] / det;
  const b = -m[1] / det;
  const c = -m[2] / det;
  const d = m[0] / det;
  return [a, b, c, d, -(a * m[4] + c * m[5]), -(b * m[4] + d * m[5])];
}

export function apply(m: Mat, x: number, y: number): { x: number; y: number } {
  return { x: m[0] * x + m[2] * y + m[4], y: m[1] * x + m[3] * y + m[5] };
}

/** The linear part only (for vectors such as a drag movement). */
export function applyVec(m: Mat, x: number, y: number): { x: number; y: number } {
  return { x: m[0] * x + m[2] * y, y: m[1] * x + m[3] * y };
}

// ---- the displayed image ----------------------------------------------------

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface GeometryInput {
  /** Pane size in CSS pixels. */
  paneW: number;
  paneH: number;
  proxyW: number;
  proxyH: number;
  quarterTurns: number;
  /** Fine rotation of the whole photo (degrees), used when no crop is shown. */
  fineRotation: number;
  /**
   * Rotation a tool adds (degrees), in the photo's own frame like a crop's angle (shown
   * reversed on screen under exactly one mirror): the crop tool's fine angle, the comparison's
   * alignment.
   */
  extraRotation?: number;
  /** Mirrors of the photo in its own (unturned) frame, applied before the quarter turns. */
  flipH: boolean;
  flipV: boolean;
  /** The stored crop when it is shown (null while the crop tool is on). */
  crop: Crop | null;
  /** Photo width of the record: straightening crops are stored in its units. */
  photoWidth?: number | null;
  zoom: number;
  pan: { x: number; y: number };
}

/**
 * How the viewer lays the photo out. It draws what the renderer makes of the photo (the
 * thumbnails and the exports): the crop cut from the unturned proxy (a crop with an angle
 * from the proxy turned by that angle about its centre, in the bounding box of the turned
 * proxy), then the mirrors in that unturned frame, then the quarter turns.
 */
export interface ViewGeometry {
  input: GeometryInput;
  /** Proxy size turned by the quarter turns. */
  frameW: number;
  frameH: number;
  /** Fit of the whole turned proxy in the pane (CSS px per proxy px). */
  fullFit: number;
  /** Fit of what is displayed (CSS px per content unit). */
  fit: number;
  /** CSS px per proxy px at zoom 1. */
  density: number;
  /** Size of the displayed image at zoom 1 (CSS px), in display axes. */
  dispW: number;
  dispH: number;
  /** proxy px → canvas CSS px. */
  toCanvas: Mat;
  toProxy: Mat;
  /** Crop space (the frame the crop is cut from, in crop units) → canvas, and the crop rectangle in that space (null without a crop). */
  cropToCanvas: Mat | null;
  cropRect: Rect | null;
  /** Proxy → crop space. */
  proxyToCrop: Mat | null;
  /** Rotation and mirrors between the pan axes and the screen. */
  panBasis: Mat;
  /** Pan limits per axis (pan axes). */
  panLimit: { x: number; y: number };
}

function quarter(q: number): number {
  return (((Math.round(q) % 4) + 4) % 4) as number;
}

export function turnedSize(w: number, h: number, quarterTurns: number): { w: number; h: number } {
  return quarter(quarterTurns) % 2 === 1 ? { w: h, h: w } : { w, h };
}

/** Fit scale of the proxy in the pane, width and height swapped at 90° and 270°. */
export function fitScale(paneW: number, paneH: number, proxyW: number, proxyH: number, quarterTurns: number): number {
  const t = turnedSize(proxyW, proxyH, quarterTurns);
  if (t.w <= 0 || t.h <= 0 || paneW <= 0 || paneH <= 0) return 0;
  return Math.min(paneW / t.w, paneH / t.h);
}

/** Up to this angle (degrees) a crop is cut straight: the renderer does not turn the photo for it. */
export const CROP_TURN_EPSILON = 0.1;

/** Whether a crop at this angle turns the photo before it is cut. */
export function cropTurns(angle: number | null | undefined): boolean {
  return Math.abs(angle || 0) > CROP_TURN_EPSILON;
}

/**
 * The frame a crop at this angle is cut from (pixels of a w × h photo): the photo itself, or,
 * when the angle turns it, the bounding box of the photo turned by the angle, in whole pixels
 * (rounded up) with the turned photo centred in it.
 */
export function straightenedFrame(w: number, h: number, angle: number | null | undefined): { w: number; h: number } {
  if (!cropTurns(angle)) return { w, h };
  const r = ((angle || 0) * Math.PI) / 180;
  const c = Math.abs(Math.cos(r));
  const s = Math.abs(Math.sin(r));
  return { w: Math.max(0, Math.ceil(w * c + h * s)), h: Math.max(0, Math.ceil(w * s + h * c)) };
}

/** Scale between crop units and proxy pixels (a straightening crop is stored in the photo's units). */
export function cropUnitScale(crop: Crop | null, proxyW: number, photoWidth?: number | null): number {
  if (!crop || crop.editType !== 'straighten' || !photoWidth || photoWidth <= 0 || proxyW <= 0) return 1;
  return proxyW / photoWidth;
}

/**
 * Proxy px → crop space: the unturned proxy, turned by the crop's angle about its centre into
 * the bounding box of the turned proxy when the angle counts, in crop units.
 */
export function proxyToCropSpace(proxyW: number, proxyH: number, crop: Crop, photoWidth?: number | null): Mat {
  const s = cropUnitScale(crop, proxyW, photoWidth);
  const a = crop.rotationAngle || 0;
  if (!cropTurns(a)) return scale(1 / s);
  const f = straightenedFrame(proxyW, proxyH, a);
  return chain(scale(1 / s), translate(f.w / 2, f.h / 2), rotateDeg(a), translate(-proxyW / 2, -proxyH / 2));
}

function validCrop(c: Crop | null): c is Crop {
  return !!c && c.width > 0 && c.height > 0 && [c.x, c.y, c.width, c.height].every(Number.isFinite);
}

/**
 * The drawing transform. The photo is mirrored in its own frame, then turned by the quarter
 * turns (a fine angle turns the unturned photo, like a crop's angle). The pan is counted along
 * axes turned by the rotation and mirrored (`panBasis`: the mirrors after the whole rotation,
 * the crop's quarter turns left out), the axes the stored pans have always used; the photo
 * seen along those axes differs from the pan axes by at most a half or quarter turn (`inPan`).
 */
export function viewGeometry(input: GeometryInput): ViewGeometry {
  const { paneW, paneH, proxyW, proxyH, zoom, pan } = input;
  const q = quarter(input.quarterTurns);
  const t = turnedSize(proxyW, proxyH, q);
  const fullFit = fitScale(paneW, paneH, proxyW, proxyH, q);
  const flips = scale(input.flipH ? -1 : 1, input.flipV ? -1 : 1);
  // Exactly one mirror reverses the sense of rotations seen through it.
  const sense = input.flipH !== input.flipV ? -1 : 1;
  const centre = translate(paneW / 2, paneH / 2);
  const crop = validCrop(input.crop) ? input.crop : null;
  const extra = input.extraRotation || 0;
  if (!crop) {
    const a = (input.fineRotation || 0) + extra;
    const panBasis = mul(flips, rotateDeg(q * 90 + a));
    // panBasis⁻¹ · (quarter turns · mirrors · angle): a half turn at odd turns under one mirror.
    const inPan = sense < 0 && q % 2 === 1 ? scale(-1) : IDENTITY;
    const toCanvas = chain(
      centre,
      scale(zoom),
      panBasis,
      translate(pan.x, pan.y),
      scale(fullFit),
      inPan,
      translate(-proxyW / 2, -proxyH / 2),
    );
    const alongX = q % 2 === 1 ? paneH : paneW;
    const alongY = q % 2 === 1 ? paneW : paneH;
    return {
      input,
      frameW: t.w,
      frameH: t.h,
      fullFit,
      fit: fullFit,
      density: fullFit,
      dispW: t.w * fullFit,
      dispH: t.h * fullFit,
      toCanvas,
      toProxy: invert(toCanvas),
      cropToCanvas: null,
      cropRect: null,
      proxyToCrop: null,
      panBasis,
      panLimit: {
        x: Math.max(0, (proxyW * fullFit) / 2 - alongX / (2 * zoom)),
        y: Math.max(0, (proxyH * fullFit) / 2 - alongY / (2 * zoom)),
      },
    };
  }
  const k = proxyToCropSpace(proxyW, proxyH, crop, input.photoWidth);
  const s = cropUnitScale(crop, proxyW, input.photoWidth);
  const shown = turnedSize(crop.width, crop.height, q);
  const fit = paneW > 0 && paneH > 0 ? Math.min(paneW / shown.w, paneH / shown.h) : 0;
  const panBasis = extra ? mul(flips, rotateDeg(extra)) : flips;
  // panBasis⁻¹ · (quarter turns · mirrors · extra angle): the quarter turns, reversed under one mirror.
  const inPan = rotateDeg(sense * q * 90);
  const cropToCanvas = chain(
    centre,
    scale(zoom),
    panBasis,
    translate(pan.x, pan.y),
    scale(fit),
    inPan,
    translate(-(crop.x + crop.width / 2), -(crop.y + crop.height / 2)),
  );
  const toCanvas = mul(cropToCanvas, k);
  return {
    input,
    frameW: t.w,
    frameH: t.h,
    fullFit,
    fit,
    density: fit / s,
    dispW: shown.w * fit,
    dispH: shown.h * fit,
    toCanvas,
    toProxy: invert(toCanvas),
    cropToCanvas,
    cropRect: { x: crop.x, y: crop.y, w: crop.width, h: crop.height },
    proxyToCrop: k,
    panBasis,
    panLimit: {
      x: Math.max(0, (shown.w * fit) / 2 - paneW / (2 * zoom)),
      y: Math.max(0, (shown.h * fit) / 2 - paneH / (2 * zoom)),
    },
  };
}

export function clampPan(g: ViewGeometry, pan: { x: number; y: number }): { x: number; y: number } {
  return { x: clamp(pan.x, -g.panLimit.x, g.panLimit.x), y: clamp(pan.y, -g.panLimit.y, g.panLimit.y) };
}

// ---- base and detail frames --------------------------------------------------

export interface BaseSize {
  ow: number;
  oh: number;
}

/** Output of the base frame: the whole proxy at its fitted size in device pixels, at most the proxy. */
export function baseFrameSize(
  paneW: number,
  paneH: number,
  proxyW: number,
  proxyH: number,
  quarterTurns: number,
  dpr: number,
): BaseSize {
  const fit = fitScale(paneW, paneH, proxyW, proxyH, quarterTurns);
  return {
    ow: clamp(Math.round(proxyW * fit * dpr), 1, Math.max(1, proxyW)),
    oh: clamp(Math.round(proxyH * fit * dpr), 1, Math.max(1, proxyH)),
  };
}

/** The base frame is asked again only when its width moved by more than 2 device pixels. */
export function baseNeedsRefresh(lastOw: number | null, ow: number): boolean {
  return lastOw === null || Math.abs(lastOw - ow) > 2;
}

/** Device pixels per proxy pixel needed on screen. */
export function neededDensity(g: ViewGeometry, dpr: number): number {
  return g.density * g.input.zoom * dpr;
}

/** Whether the base frame is visibly too coarse (more than 2 %). */
export function detailNeeded(g: ViewGeometry, dpr: number, baseOw: number, proxyW: number): boolean {
  if (baseOw <= 0 || proxyW <= 0) return false;
  return neededDensity(g, dpr) > (baseOw / proxyW) * 1.02;
}

function bbox(points: { x: number; y: number }[]): Rect {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const x0 = Math.min(...xs);
  const y0 = Math.min(...ys);
  return { x: x0, y: y0, w: Math.max(...xs) - x0, h: Math.max(...ys) - y0 };
}

function intersect(a: Rect, b: Rect): Rect | null {
  const x0 = Math.max(a.x, b.x);
  const y0 = Math.max(a.y, b.y);
  const x1 = Math.min(a.x + a.w, b.x + b.w);
  const y1 = Math.min(a.y + a.h, b.y + b.h);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

function corners(r: Rect): { x: number; y: number }[] {
  return [
    { x: r.x, y: r.y },
    { x: r.x + r.w, y: r.y },
    { x: r.x, y: r.y + r.h },
    { x: r.x + r.w, y: r.y + r.h },
  ];
}

/** The part of the proxy visible in the pane (proxy pixels), or null when nothing is visible. */
export function visibleProxyRegion(g: ViewGeometry): Rect | null {
  const { paneW, paneH, proxyW, proxyH } = g.input;
  const pane: Rect = { x: 0, y: 0, w: paneW, h: paneH };
  const proxy: Rect = { x: 0, y: 0, w: proxyW, h: proxyH };
  if (!g.cropToCanvas || !g.cropRect || !g.proxyToCrop) {
    return intersect(bbox(corners(pane).map((p) => apply(g.toProxy, p.x, p.y))), proxy);
  }
  const toCrop = invert(g.cropToCanvas);
  const inCrop = intersect(bbox(corners(pane).map((p) => apply(toCrop, p.x, p.y))), g.cropRect);
  if (!inCrop) return null;
  const back = invert(g.proxyToCrop);
  let r = bbox(corners(inCrop).map((p) => apply(back, p.x, p.y)));
  if (Math.abs(g.input.crop?.rotationAngle ?? 0) > 0.1) r = { x: r.x - 2, y: r.y - 2, w: r.w + 4, h: r.h + 4 };
  return intersect(r, proxy);
}

/** A region of the proxy (proxy pixels) and the output size it is asked at. */
export interface DetailRequest {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  ow: number;
  oh: number;
}

/** The detail frame to ask: the visible proxy region at its on-screen size in device pixels. */
export function detailRequest(g: ViewGeometry, dpr: number): DetailRequest | null {
  const r = visibleProxyRegion(g);
  if (!r || r.w <= 0 || r.h <= 0) return null;
  const k = neededDensity(g, dpr);
  return { sx: r.x, sy: r.y, sw: r.w, sh: r.h, ow: outputSize(r.w * k), oh: outputSize(r.h * k) };
}

export type DetailPlan =
  | { action: 'drop' }
  | { action: 'wait'; ms: number }
  | { action: 'request'; region: DetailRequest & { tier?: 'proxy' } };

/**
 * What to do about the detail frame: none while cropping, with the
 * before/after split on, or while the base frame is fine enough; wait until
 * 50 ms after the last change (check again 70 ms later); otherwise ask the
 * visible region, from the proxy only while the user is interacting.
 */
export function planDetail(a: {
  geometry: ViewGeometry | null;
  dpr: number;
  baseOw: number | null;
  cropping: boolean;
  beforeAfter: boolean;
  msSinceChange: number;
  interacting: boolean;
}): DetailPlan {
  const g = a.geometry;
  if (a.cropping || a.beforeAfter || !g || a.baseOw === null) return { action: 'drop' };
  if (!detailNeeded(g, a.dpr, a.baseOw, g.input.proxyW)) return { action: 'drop' };
  if (a.msSinceChange < 50) return { action: 'wait', ms: 70 };
  const region = detailRequest(g, a.dpr);
  if (!region) return { action: 'drop' };
  return { action: 'request', region: a.interacting ? { ...region, tier: 'proxy' } : region };
}

// ---- zoom and pan -----------------------------------------------------------

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 20;

/** Wheel zoom factor from the time since the previous wheel event (fast wheels zoom faster). */
export function wheelFactor(msSincePrevious: number): number {
  const t = Math.min(500, Math.max(0, Number.isFinite(msSincePrevious) ? msSincePrevious : 500));
  const k = Math.max(0, 1 - t / 300);
  return 1.005 + k * (1.12 - 1.005);
}

export interface View {
  zoom: number;
  pan: { x: number; y: number };
}

/**
 * New view after zooming to `zoom` about a canvas point: at zoom 1 the pan is
 * reset; otherwise the point under the cursor stays put and the pan is clamped.
 */
export function zoomAbout(
  geometryAt: (v: View) => ViewGeometry,
  view: View,
  nextZoom: number,
  point: { x: number; y: number } | null,
): View {
  const zoom = clamp(nextZoom, MIN_ZOOM, MAX_ZOOM);
  if (zoom <= MIN_ZOOM) return { zoom: MIN_ZOOM, pan: { x: 0, y: 0 } };
  const g = geometryAt(view);
  let pan = view.pan;
  if (point) {
    const cx = g.input.paneW / 2;
    const cy = g.input.paneH / 2;
    const back = invert(g.panBasis);
    const d = applyVec(back, point.x - cx, point.y - cy);
    const k = 1 / zoom - 1 / view.zoom;
    pan = { x: view.pan.x + d.x * k, y: view.pan.y + d.y * k };
  }
  const next = { zoom, pan };
  return { zoom, pan: clampPan(geometryAt(next), pan) };
}

/** Wheel step: up multiplies the zoom by the factor, down divides it. */
export function wheelZoom(
  geometryAt: (v: View) => ViewGeometry,
  view: View,
  deltaY: number,
  msSincePrevious: number,
  point: { x: number; y: number } | null,
): View {
  const f = wheelFactor(msSincePrevious);
  const z = deltaY < 0 ? view.zoom * f : view.zoom / f;
  return zoomAbout(geometryAt, view, z, point);
}

/** Pan after a drag of (dx, dy) screen pixels: the movement is turned back by the rotation and mirrors. */
export function dragPan(geometryAt: (v: View) => ViewGeometry, view: View, dx: number, dy: number): View {
  if (view.zoom <= MIN_ZOOM) return { zoom: view.zoom, pan: { x: 0, y: 0 } };
  const g = geometryAt(view);
  const d = applyVec(invert(g.panBasis), dx / view.zoom, dy / view.zoom);
  const pan = { x: view.pan.x + d.x, y: view.pan.y + d.y };
  return { zoom: view.zoom, pan: clampPan(g, pan) };
}

/** A zoom set by a button: clamped, pan reset at 1 (and kept inside otherwise). */
export function setZoom(geometryAt: (v: View) => ViewGeometry, view: View, zoom: number): View {
  const z = clamp(Number.isFinite(zoom) ? zoom : 1, MIN_ZOOM, MAX_ZOOM);
  if (z <= MIN_ZOOM) return { zoom: MIN_ZOOM, pan: { x: 0, y: 0 } };
  const next = { zoom: z, pan: view.pan };
  return { zoom: z, pan: clampPan(geometryAt(next), view.pan) };
}

// ---- display fractions (reference marks, visible rectangle) ----------------

/** Canvas point → fractions (0..1) of the displayed image as it lies at zoom 1. */
export function canvasToDisplay(g: ViewGeometry, x: number, y: number): { x: number; y: number } {
  const { paneW, paneH, zoom, pan } = g.input;
  const p = applyVec(g.panBasis, pan.x, pan.y);
  const ux = (x - paneW / 2) / zoom - p.x;
  const uy = (y - paneH / 2) / zoom - p.y;
  return { x: g.dispW ? ux / g.dispW + 0.5 : 0.5, y: g.dispH ? uy / g.dispH + 0.5 : 0.5 };
}

export function displayToCanvas(g: ViewGeometry, fx: number, fy: number): { x: number; y: number } {
  const { paneW, paneH, zoom, pan } = g.input;
  const p = applyVec(g.panBasis, pan.x, pan.y);
  return {
    x: paneW / 2 + zoom * ((fx - 0.5) * g.dispW + p.x),
    y: paneH / 2 + zoom * ((fy - 0.5) * g.dispH + p.y),
  };
}

/** The visible part of the displayed image as fractions (0..1). */
export function visibleRect(g: ViewGeometry): VisibleRect | null {
  if (g.dispW <= 0 || g.dispH <= 0) return null;
  const a = canvasToDisplay(g, 0, 0);
  const b = canvasToDisplay(g, g.input.paneW, g.input.paneH);
  const x0 = clamp(Math.min(a.x, b.x), 0, 1);
  const y0 = clamp(Math.min(a.y, b.y), 0, 1);
  const x1 = clamp(Math.max(a.x, b.x), 0, 1);
  const y1 = clamp(Math.max(a.y, b.y), 0, 1);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** Whether a canvas point lies on the displayed image. */
export function pointOnImage(g: ViewGeometry, x: number, y: number): boolean {
  const f = canvasToDisplay(g, x, y);
  return f.x >= 0 && f.x <= 1 && f.y >= 0 && f.y <= 1;
}

// ---- zoom percentage ----------------------------------------------------------

export interface PercentInput {
  /** CSS px per proxy px of what is displayed, at zoom 1 (fit × crop scale). */
  density: number;
  dpr: number;
  proxyLong: number;
  originalLong: number;
}

/** The factor of the zoom percentage at zoom 1 (original pixels shown per device pixel). */
export function percentFactor(p: PercentInput): number {
  const ratio = p.originalLong > 0 && p.proxyLong > 0 ? p.proxyLong / p.originalLong : 1;
  return p.density * p.dpr * ratio;
}

/** Zoom as a percentage of the original's pixels. */
export function zoomPercent(p: PercentInput, zoom: number): number {
  return percentFactor(p) * zoom * 100;
}

export function percentRange(p: PercentInput): { min: number; max: number } {
  return { min: zoomPercent(p, MIN_ZOOM), max: zoomPercent(p, MAX_ZOOM) };
}

export function roundTenth(v: number): number {
  return Math.round(v * 10) / 10;
}

/** "150" or "150,5": one decimal only when not whole. */
export function formatPercent(v: number): string {
  const r = roundTenth(v);
  return Number.isInteger(r) ? String(r) : r.toFixed(1).replace('.', ',');
}

/** Keeps the characters a typed percentage may hold. */
export function filterPercentText(text: string): string {
  return text.replace(/[^0-9.,]/g, '');
}

/** A typed percentage: comma as decimal point, clamped to the range and rounded to 0.1; not a number keeps `previous`. */
export function parsePercentInput(text: string, previous: number, range: { min: number; max: number }): number {
  const t = filterPercentText(text).replace(',', '.');
  const v = Number.parseFloat(t);
  if (!t || !Number.isFinite(v)) return previous;
  return roundTenth(clamp(v, range.min, range.max));
}

/** A stepped percentage (±0.1), clamped and rounded. */
export function stepPercent(current: number, step: number, range: { min: number; max: number }): number {
  return roundTenth(clamp(roundTenth(current) + step, range.min, range.max));
}

/** Zoom for an applied percentage. */
export function percentToZoom(percent: number, p: PercentInput): number {
  const f = percentFactor(p);
  if (!(f > 0)) return MIN_ZOOM;
  return clamp(percent / 100 / f, MIN_ZOOM, MAX_ZOOM);
}

// ---- composition grid -----------------------------------------------------------

export type GridType =
  | 'rule-of-thirds'
  | 'golden-ratio'
  | 'diagonal'
  | 'grid-4x4'
  | 'grid-5x5'
  | 'grid-6x4'
  | 'grid-6x6'
  | 'custom';

export const GRID_TYPES: { id: GridType; label: string }[] = [
  { id: 'rule-of-thirds', label: 'Règle des tiers' },
  { id: 'golden-ratio', label: 'Ratio doré' },
  { id: 'diagonal', label: 'Diagonales' },
  { id: 'grid-4x4', label: 'Grille 4×4' },
  { id: 'grid-5x5', label: 'Grille 5×5' },
  { id: 'grid-6x4', label: 'Grille 6×4' },
  { id: 'grid-6x6', label: 'Grille 6×6' },
  { id: 'custom', label: 'Personnalisé' },
];

export interface Segment {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

const FIXED_GRIDS: Partial<Record<GridType, [number, number]>> = {
  'grid-4x4': [4, 4],
  'grid-5x5': [5, 5],
  'grid-6x4': [6, 4],
  'grid-6x6': [6, 6],
};

/** A custom count typed in the panel: non-digits ignored, empty → 3, 2..20. */
export function gridCount(text: string | number): number {
  const digits = String(text).replace(/[^0-9]/g, '');
  if (!digits) return 3;
  return clamp(Number.parseInt(digits, 10), 2, 20);
}

/** The lines of a grid over a rectangle. */
export function gridLines(type: GridType, r: Rect, rows = 3, cols = 3): Segment[] {
  const v = (x: number): Segment => ({ x1: x, y1: r.y, x2: x, y2: r.y + r.h });
  const h = (y: number): Segment => ({ x1: r.x, y1: y, x2: r.x + r.w, y2: y });
  if (type === 'rule-of-thirds') {
    return [v(r.x + r.w / 3), v(r.x + (2 * r.w) / 3), h(r.y + r.h / 3), h(r.y + (2 * r.h) / 3)];
  }
  if (type === 'golden-ratio') {
    const dx = r.w / 2.618;
    const dy = r.h / 2.618;
    return [v(r.x + dx), v(r.x + r.w - dx), h(r.y + dy), h(r.y + r.h - dy)];
  }
  if (type === 'diagonal') {
    return [
      { x1: r.x, y1: r.y, x2: r.x + r.w, y2: r.y + r.h },
      { x1: r.x + r.w, y1: r.y, x2: r.x, y2: r.y + r.h },
    ];
  }
  const pair = FIXED_GRIDS[type] ?? [clamp(Math.round(rows), 2, 20), clamp(Math.round(cols), 2, 20)];
  const big = Math.max(pair[0], pair[1]);
  const small = Math.min(pair[0], pair[1]);
  const across = r.w >= r.h ? big : small; // cells along the width
  const down = r.w >= r.h ? small : big; // cells along the height
  const out: Segment[] = [];
  for (let i = 1; i < across; i++) out.push(v(r.x + (r.w * i) / across));
  for (let j = 1; j < down; j++) out.push(h(r.y + (r.h * j) / down));
  return out;
}

// ---- loupe ------------------------------------------------------------------------

export const LOUPE_MIN = 40;
export const LOUPE_MAX = 200;
export const LOUPE_DEFAULT_SIZE = 90;
export const LOUPE_ZOOMS = [100, 200, 300, 400] as const;

/** Centre of the magnifier: upper right of the pointer, flipped when it would leave, kept inside. */
export function loupePlacement(
  pointer: { x: number; y: number },
  radius: number,
  canvasW: number,
  canvasH: number,
): { x: number; y: number } {
  const off = radius + 24;
  let x = pointer.x + off;
  let y = pointer.y - off;
  if (x + radius > canvasW) x = pointer.x - off;
  if (y - radius < 0) y = pointer.y + off;
  x = canvasW >= 2 * radius ? clamp(x, radius, canvasW - radius) : canvasW / 2;
  y = canvasH >= 2 * radius ? clamp(y, radius, canvasH - radius) : canvasH / 2;
  return { x, y };
}

/** Side (device px) of the square of the drawn frame that the magnifier shows. */
export function loupeSourceSide(radius: number, dpr: number, zoomPercentValue: number): number {
  return (2 * radius * dpr) / (Math.max(1, zoomPercentValue) / 100);
}

// ---- before/after split ---------------------------------------------------------

export function splitFromPointer(x: number, width: number): number {
  if (width <= 0) return 50;
  return clamp((x / width) * 100, 2, 98);
}

// ---- zones of a frame ------------------------------------------------------------

/** A proxy region in the pixels of a frame bitmap that covers `src` (proxy px) at `out` size. */
export function regionInFrame(region: Rect, src: Rect, out: { w: number; h: number }): Rect {
  const kx = src.w > 0 ? out.w / src.w : 0;
  const ky = src.h > 0 ? out.h / src.h : 0;
  return { x: (region.x - src.x) * kx, y: (region.y - src.y) * ky, w: region.w * kx, h: region.h * ky };
}

// ---- information line -----------------------------------------------------------

function num(v: unknown): number | null {
  const n = typeof v === 'string' ? Number.parseFloat(v) : typeof v === 'number' ? v : NaN;
  return Number.isFinite(n) ? n : null;
}

function trimNumber(n: number, decimals: number): string {
  const s = n.toFixed(decimals);
  return s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s;
}

/** Shutter speed: "2s" from 1 s up, else "1/250". */
export function shutterText(seconds: number): string {
  if (seconds >= 1) return `${trimNumber(seconds, 1)}s`;
  return `1/${Math.round(1 / seconds)}`;
}

/** Focal length, aperture, shutter and ISO joined by " · " (empty when none is known). */
export function exifSummary(exif: Record<string, unknown> | null): string {
  if (!exif) return '';
  const parts: string[] = [];
  const focal = num(exif.focalLength);
  if (focal !== null && focal > 0) parts.push(`${Math.round(focal)}mm`);
  const f = num(exif.fNumber);
  if (f !== null && f > 0) parts.push(`f/${trimNumber(f, 1)}`);
  const t = num(exif.exposureTime);
  if (t !== null && t > 0) parts.push(shutterText(t));
  const iso = num(exif.iso);
  if (iso !== null && iso > 0) parts.push(`ISO ${Math.round(iso)}`);
  return parts.join(' · ');
}

/** Dates as EXIF ("2024:03:05 14:30:00") or ISO texts. */
export function parseShotDate(text: unknown): Date | null {
  if (typeof text !== 'string' || !text.trim()) return null;
  let t = text.trim();
  const exif = /^(\d{4}):(\d{2}):(\d{2})[ T](.*)$/.exec(t);
  if (exif) t = `${exif[1]}-${exif[2]}-${exif[3]}T${exif[4]}`;
  else if (/^\d{4}-\d{2}-\d{2} \d/.test(t)) t = t.replace(' ', 'T');
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** French short date and time of the shot (EXIF date, else the capture date, else the creation date). */
export function shotDateText(photo: PhotoRecord): string {
  const exif = parseExif(photo);
  const d = parseShotDate(exif?.dateTimeOriginal) ?? parseShotDate(photo.capturedAtExif) ?? parseShotDate(photo.createdAt);
  if (!d) return '';
  try {
    return d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
  } catch {
    return d.toISOString();
  }
}

/** Width × height in original pixels as displayed: the crop scaled up, else the original, turned like the display. */
export function infoDimensions(args: {
  proxyW: number;
  proxyH: number;
  originalW: number;
  originalH: number;
  quarterTurns: number;
  crop: Crop | null;
  photoWidth?: number | null;
}): { w: number; h: number } | null {
  const { proxyW, proxyH, originalW, originalH, quarterTurns, crop } = args;
  const ow = originalW > 0 ? originalW : proxyW;
  const oh = originalH > 0 ? originalH : proxyH;
  if (!(ow > 0 && oh > 0)) return null;
  const size = developedCropSize(crop, proxyW / cropUnitScale(crop, proxyW, args.photoWidth), ow, oh);
  // The crop lies in the unturned photo: turned like the display.
  return turnedSize(size.w, size.h, quarterTurns);
}

/** The quarter turns the renderer applies: the turns plus the fine rotation, to the nearest quarter. */
export function renderedQuarterTurns(t: { orientationQuarterTurns?: number | null; rotation?: number | null }): number {
  const total = (t.orientationQuarterTurns || 0) * 90 + (t.rotation || 0);
  if (!(Math.abs(total) > 0.1)) return 0;
  return (((Math.round(total / 90) % 4) + 4) % 4) as number;
}

/**
 * The original's size as displayed (EXIF orientation applied): from the
 * engine when it read it, else from the photo's record (stored before the
 * orientation).
 */
export function orientedOriginal(
  dims: { originalW: number; originalH: number } | null,
  photo: { originalWidth?: unknown; originalHeight?: unknown; orientation?: unknown } | null | undefined,
): { w: number; h: number } | null {
  if (dims && dims.originalW > 0 && dims.originalH > 0) return { w: dims.originalW, h: dims.originalH };
  const w = Number(photo?.originalWidth) || 0;
  const h = Number(photo?.originalHeight) || 0;
  if (!(w > 0 && h > 0)) return null;
  const o = Number(photo?.orientation) || 1;
  return o >= 5 && o <= 8 ? { w: h, h: w } : { w, h };
}

const f32 = Math.fround;

/** A renderer's float to a whole pixel count: truncated, negatives and NaN as 0. */
function pixelsOf(v: number): number {
  return Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0;
}

/**
 * The canvas the renderer turns a w × h image onto for a fine rotation, in
 * single precision as it computes it (the bounding box, rounded up).
 */
export function renderRotatedCanvas(w: number, h: number, angle: number): { w: number; h: number } {
  const rad = f32(f32(angle) * f32(0.017453292));
  const s = f32(Math.abs(f32(Math.sin(rad))));
  const c = f32(Math.abs(f32(Math.cos(rad))));
  return { w: Math.ceil(f32(f32(s * h) + f32(c * w))), h: Math.ceil(f32(f32(c * h) + f32(s * w))) };
}

/**
 * The size of the developed original, before quarter turns, as an output
 * writes it: the crop (in crop units, `unitsWidth` of them across the
 * photo) brought to the original's pixels as the photo's stored original
 * crop is (× original width ÷ units width), taken as the renderer takes it
 * (single-precision values, whole pixels by truncation, kept inside the
 * original turned by the fine angle). Without a crop, the original.
 */
export function developedCropSize(crop: Crop | null, unitsWidth: number, originalW: number, originalH: number): { w: number; h: number } {
  if (!validCrop(crop) || !(unitsWidth > 0)) return { w: originalW, h: originalH };
  const k = originalW / unitsWidth;
  const x = pixelsOf(f32(crop.x * k));
  const y = pixelsOf(f32(crop.y * k));
  const w = pixelsOf(f32(crop.width * k));
  const h = pixelsOf(f32(crop.height * k));
  const angle = crop.rotationAngle || 0;
  if (crop.padOutside) return { w: Math.max(w, 1), h: Math.max(h, 1) };
  const frame = Math.abs(angle) > 0.1 ? renderRotatedCanvas(originalW, originalH, angle) : { w: originalW, h: originalH };
  const cw = Math.min(w, frame.w - Math.min(x, frame.w));
  const ch = Math.min(h, frame.h - Math.min(y, frame.h));
  return cw > 0 && ch > 0 ? { w: cw, h: ch } : frame;
}

// ---- multi-view layout -------------------------------------------------------------

export type MultiOrientation = 'horizontal' | 'vertical';

/** Columns and rows of the multi-view: side by side (or stacked) up to 4, a near-square grid above. */
export function multiGrid(count: number, orientation: MultiOrientation): { cols: number; rows: number } {
  const n = Math.max(1, count);
  if (orientation === 'horizontal') {
    const cols = n <= 4 ? n : Math.ceil(Math.sqrt(n));
    return { cols, rows: Math.ceil(n / cols) };
  }
  const rows = n <= 4 ? n : Math.ceil(Math.sqrt(n));
  return { cols: Math.ceil(n / rows), rows };
}
