// Rules of the matched crop of the comparison mode: where each photo sits on
// screen, the mapping from the screen to a photo's pixels, the coverage of the
// bottom photo's frame by the top one, the automatic crop ("Recadrer") and the
// conversion of the manual frame. Pure functions only.
import type { Crop } from '../types';
import { apply as applyMat, chain, rotateDeg, translate, type Mat, type ViewGeometry } from '../viewer/viewerMath';
import { resizeRect, type Box, type CropNumericRatio, type Handle, type ResizeResult } from './cropRules';

const DEG = Math.PI / 180;

export interface Point {
  x: number;
  y: number;
}

/** A screen box by its edges. */
export interface Edges {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// ---- placement --------------------------------------------------------------

export interface PlacementInput {
  photo: {
    width?: number | null;
    height?: number | null;
    originalWidth?: number | null;
    originalHeight?: number | null;
  };
  crop: Pick<Crop, 'x' | 'y' | 'width' | 'height' | 'rotationAngle'> | null;
  quarterTurns: number;
  flipH: boolean;
  flipV: boolean;
  /** The edit state's fine rotation (degrees). */
  rotation: number;
  /** Rotation the comparison viewer adds (the top photo's fine rotation). */
  extraRotation?: number;
  container: { width: number; height: number };
  view: { zoom: number; pan: Point };
}

export interface Placement {
  proxyW: number;
  proxyH: number;
  /** The visible part of the proxy (the stored crop, else the whole proxy). */
  visible: Box;
  q: number;
  flipH: boolean;
  flipV: boolean;
  /** Display angle (negated with exactly one mirror). */
  angle: number;
  dw: number;
  dh: number;
  bw: number;
  bh: number;
  scale: number;
  centerX: number;
  centerY: number;
  screenLeft: number;
  screenTop: number;
  screenWidth: number;
  screenHeight: number;
  insLeft: number;
  insTop: number;
  insRight: number;
  insBottom: number;
  rotProxyW: number;
  rotProxyH: number;
  refCenterX: number;
  refCenterY: number;
  /** Straightening angle a crop of this photo carries. */
  rotationAngle: number;
  /**
   * Container point → rotated proxy frame, when the placement was read from the geometry the
   * viewer draws with (`placementFromGeometry`); `screenToPhoto` then uses it.
   */
  toFrame?: Mat;
}

export function normalizeQuarter(q: number): number {
  return ((Math.round(q || 0) % 4) + 4) % 4;
}

function bbox(w: number, h: number, angleDeg: number): { w: number; h: number } {
  const r = angleDeg * DEG;
  const c = Math.abs(Math.cos(r));
  const s = Math.abs(Math.sin(r));
  return { w: w * c + h * s, h: w * s + h * c };
}

/**
 * Half sizes of the rectangle inscribed in a (2hw × 2hh) rectangle turned by the angle.
 * Kept as they are near a quarter turn (r < 0.1 or > 89.9) and near 45° (c² − s² ≤ 0.001).
 */
export function inscribedHalfSizes(hw: number, hh: number, angleDeg: number): { hw: number; hh: number } {
  const r = Math.abs(angleDeg) % 90;
  if (r < 0.1 || r > 89.9) return { hw, hh };
  const c = Math.abs(Math.cos(r * DEG));
  const s = Math.abs(Math.sin(r * DEG));
  const l = c * c - s * s;
  if (l <= 0.001) return { hw, hh };
  return {
    hw: Math.max(1, Math.min(hw, (c * hw - s * hh) / l)),
    hh: Math.max(1, Math.min(hh, (c * hh - s * hw) / l)),
  };
}

/** Where a photo sits in the comparison container; null without a usable size. */
export function computePlacement(input: PlacementInput): Placement | null {
  const p = input.photo;
  const proxyW = (p.width && p.width > 0 ? p.width : p.originalWidth) ?? 0;
  const proxyH = (p.height && p.height > 0 ? p.height : p.originalHeight) ?? 0;
  if (!(proxyW > 0 && proxyH > 0)) return null;
  const crop = input.crop && input.crop.width > 0 && input.crop.height > 0 ? input.crop : null;
  const visible: Box = crop
    ? { x: crop.x, y: crop.y, width: crop.width, height: crop.height }
    : { x: 0, y: 0, width: proxyW, height: proxyH };
  const q = normalizeQuarter(input.quarterTurns);
  const oneMirror = input.flipH !== input.flipV;
  const raw = (input.rotation || 0) + (input.extraRotation || 0);
  const angle = oneMirror ? -raw : raw;
  const dw = q % 2 === 1 ? visible.height : visible.width;
  const dh = q % 2 === 1 ? visible.width : visible.height;
  const b = bbox(dw, dh, angle);
  const { width: cw, height: ch } = input.container;
  const scale = b.w > 0 && b.h > 0 ? Math.min(cw / b.w, ch / b.h) * input.view.zoom : 0;
  const centerX = cw / 2 + input.view.pan.x;
  const centerY = ch / 2 + input.view.pan.y;
  const ins = inscribedHalfSizes((dw * scale) / 2, (dh * scale) / 2, angle);

  let rotProxyW: number;
  let rotProxyH: number;
  let refCenterX: number;
  let refCenterY: number;
  let rotationAngle: number;
  const cropAngle = crop ? crop.rotationAngle || 0 : 0;
  if (crop && Math.abs(cropAngle) > 0.1 && Math.abs(angle) <= 0.1) {
    const f = bbox(proxyW, proxyH, cropAngle);
    rotProxyW = f.w;
    rotProxyH = f.h;
    refCenterX = crop.x + crop.width / 2;
    refCenterY = crop.y + crop.height / 2;
    rotationAngle = cropAngle;
  } else {
    const f = bbox(proxyW, proxyH, angle);
    rotProxyW = f.w;
    rotProxyH = f.h;
    const ox = visible.x + visible.width / 2 - proxyW / 2;
    const oy = visible.y + visible.height / 2 - proxyH / 2;
    const t = angle * DEG;
    refCenterX = ox * Math.cos(t) - oy * Math.sin(t) + f.w / 2;
    refCenterY = ox * Math.sin(t) + oy * Math.cos(t) + f.h / 2;
    rotationAngle = angle;
  }
  return {
    proxyW,
    proxyH,
    visible,
    q,
    flipH: input.flipH,
    flipV: input.flipV,
    angle,
    dw,
    dh,
    bw: b.w,
    bh: b.h,
    scale,
    centerX,
    centerY,
    screenLeft: centerX - (b.w * scale) / 2,
    screenTop: centerY - (b.h * scale) / 2,
    screenWidth: b.w * scale,
    screenHeight: b.h * scale,
    insLeft: centerX - ins.hw,
    insTop: centerY - ins.hh,
    insRight: centerX + ins.hw,
    insBottom: centerY + ins.hh,
    rotProxyW,
    rotProxyH,
    refCenterX,
    refCenterY,
    rotationAngle: rotationAngle === 0 ? 0 : rotationAngle,
  };
}

/**
 * A screen point to the photo's rotated proxy frame: offset from the centre divided by the
 * scale, the quarter turns undone, the mirrors applied, the reference centre added.
 */
export function screenToPhoto(pl: Placement, x: number, y: number): Point | null {
  if (!(pl.scale > 0)) return null;
  if (pl.toFrame) return applyMat(pl.toFrame, x, y);
  const dx = (x - pl.centerX) / pl.scale;
  const dy = (y - pl.centerY) / pl.scale;
  let u: number;
  let v: number;
  switch (pl.q) {
    case 1:
      u = dy;
      v = -dx;
      break;
    case 2:
      u = -dx;
      v = -dy;
      break;
    case 3:
      u = -dy;
      v = dx;
      break;
    default:
      u = dx;
      v = dy;
  }
  if (pl.flipH) u = -u;
  if (pl.flipV) v = -v;
  return { x: u + pl.refCenterX, y: v + pl.refCenterY };
}

function rectCorners(r: Edges): Point[] {
  return [
    { x: r.left, y: r.top },
    { x: r.right, y: r.top },
    { x: r.right, y: r.bottom },
    { x: r.left, y: r.bottom },
  ];
}

function mappedCorners(pl: Placement, r: Edges): Point[] | null {
  const pts = rectCorners(r).map((c) => screenToPhoto(pl, c.x, c.y));
  if (pts.some((p) => !p || !Number.isFinite(p.x) || !Number.isFinite(p.y))) return null;
  return pts as Point[];
}

// ---- quads and coverage -----------------------------------------------------------

/** A displayed quad: top-left, top-right, bottom-right, bottom-left of the unrotated image. */
export type Quad = [Point, Point, Point, Point];

export function quadBounds(q: readonly Point[]): Edges {
  const xs = q.map((p) => p.x);
  const ys = q.map((p) => p.y);
  return { left: Math.min(...xs), top: Math.min(...ys), right: Math.max(...xs), bottom: Math.max(...ys) };
}

export function intersectEdges(a: Edges, b: Edges): Edges | null {
  const r = {
    left: Math.max(a.left, b.left),
    top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right),
    bottom: Math.min(a.bottom, b.bottom),
  };
  return r.right > r.left && r.bottom > r.top ? r : null;
}

function quadCentre(q: readonly Point[]): Point {
  return { x: q.reduce((s, p) => s + p.x, 0) / q.length, y: q.reduce((s, p) => s + p.y, 0) / q.length };
}

/** Moves a point by a distance towards a centre. */
export function moveInwards(p: Point, centre: Point, dist = 3): Point {
  const dx = centre.x - p.x;
  const dy = centre.y - p.y;
  const len = Math.hypot(dx, dy);
  if (len === 0) return p;
  return { x: p.x + (dx / len) * dist, y: p.y + (dy / len) * dist };
}

/** Inside a convex quad: the cross products of all edges have one sign (±1e-6 counts as neither). */
export function pointInQuad(p: Point, q: readonly Point[]): boolean {
  let pos = false;
  let neg = false;
  for (let i = 0; i < q.length; i++) {
    const a = q[i] as Point;
    const b = q[(i + 1) % q.length] as Point;
    const cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (cross > 1e-6) pos = true;
    else if (cross < -1e-6) neg = true;
  }
  return !(pos && neg);
}

export interface Coverage {
  bounds: Edges;
  contour: Quad;
  initialRect: Edges;
  cropBounds: Edges;
  nothingToCrop: boolean;
  uncoveredEdges: [boolean, boolean, boolean, boolean];
  padTooLarge: boolean;
  overlayQuad: Quad;
}

/**
 * The coverage of the bottom photo's frame by the top photo. Null without a top quad.
 * The coverage flags are only computed with the lock on and a bottom quad.
 */
export function analyzeCoverage(topQuad: Quad | null, bottomQuad: Quad | null, lockOn: boolean): Coverage | null {
  if (!topQuad) return null;
  const bounds = quadBounds(topQuad);
  const contour = bottomQuad ?? topQuad;
  const contourBox = quadBounds(contour);
  const inter = {
    left: Math.max(bounds.left, contourBox.left),
    top: Math.max(bounds.top, contourBox.top),
    right: Math.min(bounds.right, contourBox.right),
    bottom: Math.min(bounds.bottom, contourBox.bottom),
  };
  const initialRect: Edges = {
    left: inter.left,
    top: inter.top,
    right: Math.max(inter.right, inter.left + 1),
    bottom: Math.max(inter.bottom, inter.top + 1),
  };
  const out: Coverage = {
    bounds,
    contour,
    initialRect,
    cropBounds: lockOn ? bounds : initialRect,
    nothingToCrop: false,
    uncoveredEdges: [false, false, false, false],
    padTooLarge: false,
    overlayQuad: topQuad,
  };
  if (!lockOn || !bottomQuad) return out;
  const topC = quadCentre(topQuad);
  const botC = quadCentre(bottomQuad);
  out.nothingToCrop = topQuad.every((p) => pointInQuad(moveInwards(p, topC), bottomQuad));
  const edges: [boolean, boolean, boolean, boolean] = [false, false, false, false];
  for (let i = 0; i < 4; i++) {
    const a = bottomQuad[i] as Point;
    const b = bottomQuad[(i + 1) % 4] as Point;
    for (let k = 1; k <= 15; k++) {
      const t = k / 16;
      const p = { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t };
      if (!pointInQuad(moveInwards(p, botC), topQuad)) {
        edges[i] = true;
        break;
      }
    }
  }
  for (let i = 0; i < 4; i++) {
    const prev = (i + 3) % 4;
    if (edges[i] || edges[prev]) continue;
    if (!pointInQuad(moveInwards(bottomQuad[i] as Point, botC), topQuad)) {
      edges[i] = true;
      edges[prev] = true;
    }
  }
  out.uncoveredEdges = edges;
  if (edges.some(Boolean)) out.nothingToCrop = false;
  const bb = quadBounds(bottomQuad);
  const tw = bounds.right - bounds.left;
  const th = bounds.bottom - bounds.top;
  out.padTooLarge = bb.right - bb.left > 3 * tw || bb.bottom - bb.top > 3 * th;
  return out;
}

/** Key of a coverage result: it is only published when this changes. */
export function coverageKey(c: Coverage): string {
  const r = (v: number) => Math.round(v);
  const e = (b: Edges) => [b.left, b.top, b.right, b.bottom].map(r).join(',');
  const q = (quad: readonly Point[]) => quad.map((p) => `${r(p.x)},${r(p.y)}`).join(';');
  return [
    q(c.contour),
    q(c.overlayQuad),
    e(c.bounds),
    e(c.initialRect),
    e(c.cropBounds),
    c.nothingToCrop,
    c.uncoveredEdges.join(','),
    c.padTooLarge,
  ].join('|');
}

// ---- the "Recadrer" button ------------------------------------------------------------

export interface RecadrerButton {
  label: string;
  title: string;
  enabled: boolean;
}

export function recadrerButton(s: {
  lockOn: boolean;
  nothingToCrop: boolean;
  anyUncovered: boolean;
  padTooLarge: boolean;
  busy: boolean;
}): RecadrerButton {
  let b: RecadrerButton;
  if (s.lockOn && s.anyUncovered && s.padTooLarge) {
    b = {
      label: 'Recadrer',
      title: "L'image du dessus est trop petite dans le cadre : zoomez-la pour la rapprocher du cadre",
      enabled: false,
    };
  } else if (s.lockOn && s.anyUncovered) {
    b = {
      label: 'Recadrer',
      title:
        "Recadre l'image du dessus au cadre de celle du dessous. Les zones hachurées, qu'elle ne couvre pas, sortiront en noir",
      enabled: true,
    };
  } else if (s.nothingToCrop) {
    b = { label: 'Rien à recadrer', title: "L'image du dessus a déjà le cadre de celle du dessous", enabled: false };
  } else {
    b = { label: 'Recadrer', title: 'Recadre les deux images à leur région commune', enabled: true };
  }
  return s.busy ? { ...b, enabled: false } : b;
}

// ---- crop coordinates of a photo -----------------------------------------------------

export interface PhotoCropCoords {
  x: number;
  y: number;
  width: number;
  height: number;
  sourceWidth: number;
  sourceHeight: number;
  rotationAngle: number;
  padOutside: boolean;
}

/**
 * The automatic crop of one photo from the screen rectangle. Padded: the bounding box of the
 * mapped corners, rounded, not clamped. Otherwise left and top rounded up after clamping at
 * 0, right and bottom rounded down after clamping at the rotated proxy frame.
 */
export function autoCropCoords(pl: Placement, r: Edges, padded: boolean): PhotoCropCoords | null {
  const pts = mappedCorners(pl, r);
  if (!pts) return null;
  const b = quadBounds(pts);
  let x: number;
  let y: number;
  let right: number;
  let bottom: number;
  if (padded) {
    x = Math.round(b.left);
    y = Math.round(b.top);
    right = Math.round(b.right);
    bottom = Math.round(b.bottom);
  } else {
    x = Math.ceil(Math.max(0, b.left) - 1e-9);
    y = Math.ceil(Math.max(0, b.top) - 1e-9);
    right = Math.floor(Math.min(pl.rotProxyW, b.right) + 1e-9);
    bottom = Math.floor(Math.min(pl.rotProxyH, b.bottom) + 1e-9);
  }
  return {
    x,
    y,
    width: Math.max(1, right - x),
    height: Math.max(1, bottom - y),
    sourceWidth: pl.proxyW,
    sourceHeight: pl.proxyH,
    rotationAngle: pl.rotationAngle,
    padOutside: padded,
  };
}

function insRect(pl: Placement): Edges {
  return { left: pl.insLeft, top: pl.insTop, right: pl.insRight, bottom: pl.insBottom };
}

function inset(r: Edges, d: number): Edges {
  return { left: r.left + d, top: r.top + d, right: r.right - d, bottom: r.bottom - d };
}

export const AUTO_CROP_INSET = 1.5;

export type AutoCropPlan =
  | { kind: 'nothing'; log: string }
  | { kind: 'refused'; log: string }
  | { kind: 'noIntersection'; logs: [string, string] }
  | { kind: 'unmappable' }
  | {
      kind: 'crop';
      screenRect: Edges;
      topPadded: boolean;
      top: PhotoCropCoords;
      /** Only with the lock off. */
      bottom: PhotoCropCoords | null;
    };

export const AUTO_LOG = {
  nothing: '[MatchCrop] auto : rien à recadrer (dessus contenu dans la référence)',
  refused: '[MatchCrop] auto refusé : photo du dessus trop petite dans le cadre',
  noScreen: '[AutoCrop] No screen intersection found',
  noCommon: '[MatchCrop] auto : pas de zone commune entre les deux images',
  cropping: '[MatchCrop] auto : recadrage',
  topFailed: "[MatchCrop] auto : échec du recadrage de l'image du dessus",
  bottomFailed: '[MatchCrop] auto : échec du recadrage de la référence',
  error: '[MatchCrop] auto : erreur',
} as const;

/**
 * The automatic crop. The placements must be computed with the global magnification at 1.
 * Lock on: the bottom's inscribed rectangle, only the top photo cropped, padded when that
 * rectangle exceeds the top's inscribed one (both inset by 1.5 px) by more than 0.5 px on
 * a side. Lock off: the intersection of both inscribed rectangles, both photos cropped.
 */
export function planAutoCrop(args: {
  bottom: Placement;
  top: Placement;
  lockOn: boolean;
  container: { width: number; height: number };
  nothingToCrop: boolean;
  padTooLarge: boolean;
}): AutoCropPlan {
  const { bottom, top, lockOn, container } = args;
  if (args.nothingToCrop) return { kind: 'nothing', log: AUTO_LOG.nothing };
  if (lockOn && args.padTooLarge) return { kind: 'refused', log: AUTO_LOG.refused };
  const base = lockOn ? insRect(bottom) : intersectEdges(insRect(bottom), insRect(top));
  const clipped = base && intersectEdges(base, { left: 0, top: 0, right: container.width, bottom: container.height });
  const rect = clipped ? inset(clipped, AUTO_CROP_INSET) : null;
  if (!rect || rect.right <= rect.left || rect.bottom <= rect.top) {
    return { kind: 'noIntersection', logs: [AUTO_LOG.noScreen, AUTO_LOG.noCommon] };
  }
  let topPadded = false;
  if (lockOn) {
    const t = inset(insRect(top), AUTO_CROP_INSET);
    topPadded =
      t.left - rect.left > 0.5 || t.top - rect.top > 0.5 || rect.right - t.right > 0.5 || rect.bottom - t.bottom > 0.5;
  }
  const topCoords = autoCropCoords(top, rect, topPadded);
  const bottomCoords = lockOn ? null : autoCropCoords(bottom, rect, false);
  if (!topCoords || (!lockOn && !bottomCoords)) return { kind: 'unmappable' };
  return { kind: 'crop', screenRect: rect, topPadded, top: topCoords, bottom: bottomCoords };
}

// ---- manual frame ------------------------------------------------------------------------

export const MANUAL_LOG = {
  refused: '[MatchCrop] manuel refusé : référence verrouillée (dialogue affiché)',
  noConversion: '[MatchCrop] manuel : conversion impossible',
  tooSmall: '[MatchCrop] manuel : cadre trop petit',
  zeroScale: '[MatchCrop] manuel : échelle nulle',
  corners: '[MatchCrop] manuel : coins non convertibles',
  clamped: "[MatchCrop] manuel : cadre hors de l'image, rabattu",
  converted: '[MatchCrop] manuel : cadre écran → photos',
  noFrame: '[MatchCrop] manuel : abandon, pas de cadre ou viewer absent',
  notConvertible: '[MatchCrop] manuel : abandon, cadre non convertible',
  missingPhoto: '[MatchCrop] manuel : abandon, photo manquante',
  applying: '[MatchCrop] manuel : application',
  result: '[MatchCrop] manuel : résultat',
  error: '[MatchCrop] manuel : erreur',
  reloading: '[MatchCropApply] reloading editor states',
  viewerLost: '[MatchCropApply] viewer ref lost, cannot reload',
} as const;

export const SEND_LOG = {
  missing: '[MatchCrop] recadrage non envoyé : photo ou cadre manquant',
  sending: '[MatchCrop] envoi du recadrage',
  failed: '[MatchCrop] échec du recadrage',
} as const;

export interface DialogSegment {
  text: string;
  strong?: boolean;
}

export interface RefusalDialog {
  title: string;
  message: DialogSegment[];
  /** First button, focused first: closes. */
  ok: string;
  /** Second button: sets the lock off (also as the stored default) and closes. */
  switchToBoth: string;
}

/** Turning the crop tool on in comparison mode: refused with this dialog when the lock is on. */
export function manualCropRefusal(lockOn: boolean): RefusalDialog | null {
  if (!lockOn) return null;
  return {
    title: 'Recadrage manuel indisponible',
    message: [
      { text: "Le recadrage manuel n'est pas disponible en mode" },
      { text: ' ' },
      { text: '« Image du dessus »', strong: true },
      { text: ". Utilisez l'" },
      { text: 'Auto-crop', strong: true },
      { text: ', ou basculez en mode' },
      { text: ' ' },
      { text: '« Les deux »', strong: true },
      { text: '.' },
    ],
    ok: 'Compris',
    switchToBoth: 'Passer à « Les deux »',
  };
}

export interface LogLine {
  level: 'info' | 'warn';
  message: string;
  data?: Record<string, unknown>;
}

export interface ManualCropResult {
  bottom: PhotoCropCoords | null;
  top: PhotoCropCoords | null;
}

/** One side of the manual conversion; warnings are appended to `logs`. */
export function manualCropCoords(pl: Placement, r: Edges, side: 'dessous' | 'dessus', logs: LogLine[]): PhotoCropCoords | null {
  if (!(pl.scale > 0)) {
    logs.push({ level: 'warn', message: MANUAL_LOG.zeroScale, data: { side } });
    return null;
  }
  const pts = mappedCorners(pl, r);
  if (!pts) {
    logs.push({ level: 'warn', message: MANUAL_LOG.corners, data: { side } });
    return null;
  }
  const raw = quadBounds(pts);
  const left = Math.min(Math.max(raw.left, 0), pl.rotProxyW);
  const top = Math.min(Math.max(raw.top, 0), pl.rotProxyH);
  const right = Math.min(Math.max(raw.right, 0), pl.rotProxyW);
  const bottom = Math.min(Math.max(raw.bottom, 0), pl.rotProxyH);
  if (left !== raw.left || top !== raw.top || right !== raw.right || bottom !== raw.bottom) {
    logs.push({
      level: 'info',
      message: MANUAL_LOG.clamped,
      data: { side, raw, limits: { width: pl.rotProxyW, height: pl.rotProxyH } },
    });
  }
  return {
    x: Math.round(left),
    y: Math.round(top),
    width: Math.max(1, Math.round(right - left)),
    height: Math.max(1, Math.round(bottom - top)),
    sourceWidth: pl.proxyW,
    sourceHeight: pl.proxyH,
    rotationAngle: pl.rotationAngle,
    padOutside: false,
  };
}

/**
 * `getCropCoordsForBothPhotos`: the manual frame (screen box) as a crop of each photo,
 * placements taken at the current global magnification. Null when it cannot be converted
 * at all (no placement, or a frame under 4 × 4 px).
 */
export function cropCoordsForBothPhotos(
  rect: Box,
  bottom: Placement | null,
  top: Placement | null,
  logs: LogLine[] = [],
): ManualCropResult | null {
  if (!bottom || !top) {
    logs.push({ level: 'warn', message: MANUAL_LOG.noConversion });
    return null;
  }
  if (rect.width < 4 || rect.height < 4) {
    logs.push({ level: 'warn', message: MANUAL_LOG.tooSmall, data: { rect } });
    return null;
  }
  const e: Edges = { left: rect.x, top: rect.y, right: rect.x + rect.width, bottom: rect.y + rect.height };
  const b = manualCropCoords(bottom, e, 'dessous', logs);
  const t = manualCropCoords(top, e, 'dessus', logs);
  logs.push({ level: 'info', message: MANUAL_LOG.converted, data: { rect, bottom: b, top: t } });
  return { bottom: b, top: t };
}

/** Whether the manual result can be applied (top crop, and the bottom's with the lock off). */
export function manualResultUsable(r: ManualCropResult | null, lockOn: boolean): boolean {
  return !!r && !!r.top && (lockOn || !!r.bottom);
}

// ---- the manual frame's ratio and pointer ------------------------------------------------

/**
 * The ratio of the matched frame: none or "free" leaves it free; "original" is the bounds'
 * width ÷ height; "original-h" / "original-v" the larger / smaller of it and its inverse.
 */
export function matchedFrameRatio(r: CropNumericRatio | 'free' | undefined, bounds: Edges | null): number | null {
  if (r === null || r === undefined || r === 'free') return null;
  if (typeof r === 'number') return r > 0 ? r : null;
  if (!bounds) return null;
  const w = bounds.right - bounds.left;
  const h = bounds.bottom - bounds.top;
  if (!(w > 0 && h > 0)) return null;
  const own = w / h;
  if (r === 'original') return own;
  if (r === 'original-h') return Math.max(own, 1 / own);
  return Math.min(own, 1 / own);
}

function edgesToBox(e: Edges): Box {
  return { x: e.left, y: e.top, width: e.right - e.left, height: e.bottom - e.top };
}

/** Shifts a frame back inside the bounds (after reducing it to fit). */
export function confineFrame(f: Box, bounds: Edges): Box {
  const b = edgesToBox(bounds);
  const width = Math.min(f.width, b.width);
  const height = Math.min(f.height, b.height);
  const x = Math.min(Math.max(f.x, b.x), b.x + b.width - width);
  const y = Math.min(Math.max(f.y, b.y), b.y + b.height - height);
  return { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) };
}

/**
 * The frame after a ratio change: same centre, same width (its height when the new ratio is
 * within 2 % of the inverse of the previous one), the new ratio, reduced to fit the bounds
 * and moved back inside.
 */
export function reshapeFrame(f: Box, ratio: number | null, previous: number | null, bounds: Edges): Box {
  if (!ratio) return confineFrame(f, bounds);
  const cx = f.x + f.width / 2;
  const cy = f.y + f.height / 2;
  let w: number;
  let h: number;
  if (previous && Math.abs(ratio * previous - 1) <= 0.02) {
    h = f.width;
    w = h * ratio;
  } else {
    w = f.width;
    h = w / ratio;
  }
  const bw = bounds.right - bounds.left;
  const bh = bounds.bottom - bounds.top;
  const k = Math.min(1, bw / w, bh / h);
  w *= k;
  h *= k;
  return confineFrame({ x: cx - w / 2, y: cy - h / 2, width: w, height: h }, bounds);
}

/**
 * A new matched frame drawn from a start point (null until the pointer moved 5 px). With a
 * ratio, a drag more horizontal than vertical gives a landscape frame, else a portrait one.
 */
export function drawMatchedFrame(start: Point, to: Point, ratio: number | null, bounds: Edges): Box | null {
  const dx = to.x - start.x;
  const dy = to.y - start.y;
  if (Math.hypot(dx, dy) < 5) return null;
  let w = Math.abs(dx);
  let h = Math.abs(dy);
  if (ratio) {
    if (w > h) h = w / Math.max(ratio, 1 / ratio);
    else w = h * Math.min(ratio, 1 / ratio);
  }
  w = Math.max(20, w);
  h = Math.max(20, h);
  const x = dx < 0 ? start.x - w : start.x;
  const y = dy < 0 ? start.y - h : start.y;
  return confineFrame({ x, y, width: w, height: h }, bounds);
}

/** Resizes the matched frame from a handle (same rules as the crop tool), clamped to the bounds. */
export function resizeMatchedFrame(
  start: Box,
  handle: Handle,
  dx: number,
  dy: number,
  ratio: number | null,
  bounds: Edges,
): ResizeResult {
  return resizeRect(start, handle, dx, dy, ratio, edgesToBox(bounds));
}

/** Grid shown while dragging the frame: 6 columns × 4 rows, 4 × 6 for a frame higher than wide. */
export function matchedFrameGrid(f: Box): { cols: number; rows: number } {
  return f.height > f.width ? { cols: 4, rows: 6 } : { cols: 6, rows: 4 };
}

// ---- placements read from the viewer's own geometry ---------------------------------------

/** Below this angle (degrees) a crop is not turned: the back end ignores it and so does the mapping. */
export const CROP_ANGLE_EPSILON = 0.1;

/**
 * The displayed quad of a viewer pane: the corners of what it shows (the stored crop, else
 * the whole proxy) in container pixels, top-left, top-right, bottom-right, bottom-left of the
 * unrotated image. Null without a usable geometry.
 */
export function quadFromGeometry(g: ViewGeometry | null): Quad | null {
  if (!g) return null;
  const { proxyW, proxyH } = g.input;
  if (!(proxyW > 0 && proxyH > 0)) return null;
  let pts: Point[];
  if (g.cropToCanvas && g.cropRect) {
    const m = g.cropToCanvas;
    const r = g.cropRect;
    pts = [
      applyMat(m, r.x, r.y),
      applyMat(m, r.x + r.w, r.y),
      applyMat(m, r.x + r.w, r.y + r.h),
      applyMat(m, r.x, r.y + r.h),
    ];
  } else {
    const m = g.toCanvas;
    pts = [applyMat(m, 0, 0), applyMat(m, proxyW, 0), applyMat(m, proxyW, proxyH), applyMat(m, 0, proxyH)];
  }
  if (pts.some((p) => !Number.isFinite(p.x) || !Number.isFinite(p.y))) return null;
  return pts as Quad;
}

/**
 * Where a photo sits, read from the geometry its pane draws with, so that a screen rectangle
 * maps onto exactly the pixels the user sees under it. The crop angle is the angle the photo
 * is shown turned by (its stored crop's angle, else its fine rotation, plus the rotation the
 * comparison adds); the crop frame is the proxy's bounding box at that angle, as the back end
 * cuts it. The inscribed rectangle is the largest one centred in the displayed quad, taken
 * against the quad's own tilt (its angle to the nearest quarter turn).
 */
export function placementFromGeometry(g: ViewGeometry | null): Placement | null {
  const quad = quadFromGeometry(g);
  if (!g || !quad) return null;
  const { proxyW, proxyH } = g.input;
  const raw = (g.input.crop ? g.input.crop.rotationAngle || 0 : g.input.fineRotation || 0) + (g.input.extraRotation || 0);
  const theta = Math.abs(raw) > CROP_ANGLE_EPSILON ? raw : 0;
  // The back end cuts a turned photo from its bounding box in whole pixels (rounded up), the photo centred in it.
  const turned = theta ? bbox(proxyW, proxyH, theta) : null;
  const frame = turned ? { w: Math.ceil(turned.w - 1e-9), h: Math.ceil(turned.h - 1e-9) } : { w: proxyW, h: proxyH };
  const toFrame = chain(translate(frame.w / 2, frame.h / 2), rotateDeg(theta), translate(-proxyW / 2, -proxyH / 2), g.toProxy);
  const m = g.toCanvas;
  const scale = Math.sqrt(Math.abs(m[0] * m[3] - m[1] * m[2]));
  const centre = quadCentre(quad);
  const e1 = { x: quad[1].x - quad[0].x, y: quad[1].y - quad[0].y };
  const e2 = { x: quad[3].x - quad[0].x, y: quad[3].y - quad[0].y };
  const a1 = (Math.atan2(e1.y, e1.x) * 180) / Math.PI;
  const k = Math.round(a1 / 90);
  const tilt = a1 - k * 90;
  const l1 = Math.hypot(e1.x, e1.y);
  const l2 = Math.hypot(e2.x, e2.y);
  const [across, down] = Math.abs(k) % 2 === 0 ? [l1, l2] : [l2, l1];
  const ins = inscribedHalfSizes(across / 2, down / 2, tilt);
  const box = quadBounds(quad);
  const visible: Box = g.cropRect
    ? { x: g.cropRect.x, y: g.cropRect.y, width: g.cropRect.w, height: g.cropRect.h }
    : { x: 0, y: 0, width: proxyW, height: proxyH };
  const safe = scale > 0 ? scale : 1;
  return {
    proxyW,
    proxyH,
    visible,
    q: normalizeQuarter(g.input.quarterTurns),
    flipH: g.input.flipH,
    flipV: g.input.flipV,
    angle: tilt,
    dw: across / safe,
    dh: down / safe,
    bw: (box.right - box.left) / safe,
    bh: (box.bottom - box.top) / safe,
    scale,
    centerX: centre.x,
    centerY: centre.y,
    screenLeft: box.left,
    screenTop: box.top,
    screenWidth: box.right - box.left,
    screenHeight: box.bottom - box.top,
    insLeft: centre.x - ins.hw,
    insTop: centre.y - ins.hh,
    insRight: centre.x + ins.hw,
    insBottom: centre.y + ins.hh,
    rotProxyW: frame.w,
    rotProxyH: frame.h,
    refCenterX: frame.w / 2,
    refCenterY: frame.h / 2,
    rotationAngle: theta,
    toFrame,
  };
}
