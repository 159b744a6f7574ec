// Rules of the crop tool: formats and orientation, handle dragging, the fine
// angle, the inscribed fit of a turned rectangle, two-point straightening,
// the crop-local undo, the "unchanged crop" test, the parameters sent to
// `photo_apply_crop`, and quarter turns and mirrors. Pure functions only.
import type { Crop, Transforms } from '../types';
import { apply as applyMat, cropTurns, cropUnitScale, straightenedFrame, type ViewGeometry } from '../viewer/viewerMath';

// ---- small helpers ------------------------------------------------------------

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

const DEG = Math.PI / 180;

function clampNum(v: number, lo: number, hi: number): number {
  return v < lo ? lo : v > hi ? hi : v;
}

/** Rounds to one decimal without producing "-0". */
export function roundTenth(v: number): number {
  const r = Math.round(v * 10) / 10;
  return r === 0 ? 0 : r;
}

/** Signed angle label: sign, one decimal and "°" (e.g. "+2.5°", "-0.3°", "0.0°"). */
export function formatSignedAngle(deg: number): string {
  const r = roundTenth(deg);
  const sign = r > 0 ? '+' : r < 0 ? '-' : '';
  return `${sign}${Math.abs(r).toFixed(1)}°`;
}

// ---- formats ----------------------------------------------------------------

export type CropFormatId = 'free' | 'original' | '1:1' | '1:2' | '5:4' | '4:3' | '3:2' | '16:9' | '21:9' | 'custom';

/** The numeric ratio of the tool: a number, the photo's own ratio, or none. */
export type CropNumericRatio = number | 'original' | 'original-h' | 'original-v' | null;

export interface CropFormat {
  id: CropFormatId;
  /** Label in landscape. */
  label: string;
  /** Label in portrait, when the format can flip. */
  portraitLabel: string | null;
  /** Width ÷ height in landscape; null for free, original and custom. */
  ratio: number | null;
}

export const CROP_FORMATS: readonly CropFormat[] = [
  { id: 'free', label: 'Libre', portraitLabel: null, ratio: null },
  { id: 'original', label: 'Original', portraitLabel: null, ratio: null },
  { id: '1:1', label: '1:1', portraitLabel: null, ratio: 1 },
  { id: '1:2', label: '2:1', portraitLabel: '1:2', ratio: 2 },
  { id: '5:4', label: '5:4', portraitLabel: '4:5', ratio: 1.25 },
  { id: '4:3', label: '4:3', portraitLabel: '3:4', ratio: 4 / 3 },
  { id: '3:2', label: '3:2', portraitLabel: '2:3', ratio: 1.5 },
  { id: '16:9', label: '16:9', portraitLabel: '9:16', ratio: 16 / 9 },
  { id: '21:9', label: '21:9', portraitLabel: '9:21', ratio: 21 / 9 },
  { id: 'custom', label: 'Personnalisé', portraitLabel: null, ratio: null },
];

export function cropFormat(id: string): CropFormat | undefined {
  return CROP_FORMATS.find((f) => f.id === id);
}

/** The label a format button shows in the given orientation. */
export function formatLabel(id: CropFormatId, vertical: boolean): string {
  const f = cropFormat(id);
  if (!f) return id;
  return vertical && f.portraitLabel ? f.portraitLabel : f.label;
}

/** The orientation switch is disabled for "Libre" and "1:1". */
export function orientationSwitchEnabled(id: CropFormatId | null): boolean {
  return id !== 'free' && id !== '1:1' && id !== null;
}

export const ORIENTATION_TITLES = {
  horizontal: 'Cadre horizontal (paysage)',
  vertical: 'Cadre vertical (portrait)',
  disabled: "Choisissez un format pour régler l'orientation",
} as const;

/**
 * Width ÷ height of a custom format typed as "L" × "H": digits only, both above 0; else null.
 */
export function customRatio(widthText: string, heightText: string): number | null {
  if (!/^\d+$/.test(widthText) || !/^\d+$/.test(heightText)) return null;
  const w = Number(widthText);
  const h = Number(heightText);
  return w > 0 && h > 0 ? w / h : null;
}

/** Keeps the digits of a custom width or height being typed. */
export function filterDigits(text: string): string {
  return text.replace(/\D+/g, '');
}

/**
 * The numeric ratio chosen with a format: its ratio (inverse in portrait), "original-h" /
 * "original-v" for "Original", the typed ratio for "Personnalisé" (never inverted: turning
 * a custom format swaps its typed sides instead), null for "Libre".
 */
export function formatNumericRatio(
  id: CropFormatId,
  vertical: boolean,
  custom?: { width: string; height: string },
): CropNumericRatio {
  if (id === 'free') return null;
  if (id === 'original') return vertical ? 'original-v' : 'original-h';
  if (id === 'custom') return custom ? customRatio(custom.width, custom.height) : null;
  const f = cropFormat(id);
  if (!f || f.ratio === null) return null;
  return vertical ? 1 / f.ratio : f.ratio;
}

/** A numeric ratio as a number, given the photo's size (as displayed). */
export function resolveRatio(r: CropNumericRatio, photoW: number, photoH: number): number | null {
  if (r === null) return null;
  if (typeof r === 'number') return r > 0 && Number.isFinite(r) ? r : null;
  if (!(photoW > 0 && photoH > 0)) return null;
  const own = photoW / photoH;
  if (r === 'original') return own;
  if (r === 'original-h') return Math.max(own, 1 / own);
  return Math.min(own, 1 / own);
}

export interface FormatState {
  cropAspectRatio: CropFormatId;
  cropNumericRatio: CropNumericRatio;
  customWidth: string;
  customHeight: string;
  vertical: boolean;
}

/** Choosing a format: its id and its ratio in the current orientation. */
export function chooseFormat(s: FormatState, id: CropFormatId): FormatState {
  return {
    ...s,
    cropAspectRatio: id,
    cropNumericRatio: formatNumericRatio(id, s.vertical, { width: s.customWidth, height: s.customHeight }),
  };
}

/**
 * Switching orientation: the custom width and height are swapped, "original-h" and
 * "original-v" exchanged, any other ratio inverted.
 */
export function toggleOrientation(s: FormatState): FormatState {
  const vertical = !s.vertical;
  if (s.cropAspectRatio === 'custom') {
    const customWidth = s.customHeight;
    const customHeight = s.customWidth;
    return { ...s, vertical, customWidth, customHeight, cropNumericRatio: customRatio(customWidth, customHeight) };
  }
  let r = s.cropNumericRatio;
  if (r === 'original-h') r = 'original-v';
  else if (r === 'original-v') r = 'original-h';
  else if (typeof r === 'number' && r > 0) r = 1 / r;
  return { ...s, vertical, cropNumericRatio: r };
}

// ---- rectangles on screen -----------------------------------------------------

export const MIN_CROP_SIZE = 20;
/** A rectangle must exceed this size on both axes to be reported or rotated. */
export const MIN_REPORTED_SIZE = 10;
export const DRAW_THRESHOLD = 5;
export const HANDLE_OUTSIDE = 16;
export const HANDLE_INSIDE = 4;
export const FORMAT_MARGIN = 40;

export function isUsableRect(r: Box | null | undefined): r is Box {
  return !!r && r.width > MIN_REPORTED_SIZE && r.height > MIN_REPORTED_SIZE;
}

function roundBox(r: Box): Box {
  return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
}

/** Largest rectangle of a ratio inside a bounds box, centred on a point and kept inside. */
export function centredRatioRect(bounds: Box, ratio: number, cx: number, cy: number, maxW: number, maxH: number): Box {
  let w = Math.min(maxW, bounds.width);
  let h = w / ratio;
  if (h > Math.min(maxH, bounds.height)) {
    h = Math.min(maxH, bounds.height);
    w = h * ratio;
  }
  const x = clampNum(cx - w / 2, bounds.x, bounds.x + bounds.width - w);
  const y = clampNum(cy - h / 2, bounds.y, bounds.y + bounds.height - h);
  return roundBox({ x, y, width: w, height: h });
}

/**
 * The rectangle after a format change while cropping, given the displayed image box.
 * - "Libre": null (the rectangle is cleared);
 * - the current rectangle already has the ratio (within 2 %, larger than 10 × 10): kept;
 * - an orientation flip of the same format: turned a quarter around its centre, fitted in the image;
 * - otherwise the largest rectangle of the ratio inside the image minus 40 px per axis, centred on it.
 */
export function rectForFormat(args: {
  current: Box | null;
  image: Box;
  ratio: number | null;
  orientationFlip: boolean;
}): Box | null {
  const { current, image, ratio } = args;
  if (ratio === null) return null;
  if (isUsableRect(current)) {
    const have = current.width / current.height;
    if (Math.abs(have - ratio) / ratio <= 0.02) return current;
    if (args.orientationFlip) {
      const cx = current.x + current.width / 2;
      const cy = current.y + current.height / 2;
      return centredRatioRect(image, ratio, cx, cy, current.height, current.width);
    }
  }
  return centredRatioRect(
    image,
    ratio,
    image.x + image.width / 2,
    image.y + image.height / 2,
    Math.max(MIN_CROP_SIZE, image.width - FORMAT_MARGIN),
    Math.max(MIN_CROP_SIZE, image.height - FORMAT_MARGIN),
  );
}

export type Handle = 'nw' | 'ne' | 'se' | 'sw' | 'n' | 'e' | 's' | 'w';

/** The pointer's cursor over each handle of a frame. */
export const RESIZE_CURSORS: Record<Handle, string> = {
  nw: 'nwse-resize',
  se: 'nwse-resize',
  ne: 'nesw-resize',
  sw: 'nesw-resize',
  n: 'ns-resize',
  s: 'ns-resize',
  e: 'ew-resize',
  w: 'ew-resize',
};

/**
 * The handle under a point: corners first, then edges; the hit zone runs from 16 px
 * outside the edge to 4 px inside it.
 */
export function hitHandle(r: Box, px: number, py: number): Handle | null {
  const left = r.x;
  const right = r.x + r.width;
  const top = r.y;
  const bottom = r.y + r.height;
  const nearL = px >= left - HANDLE_OUTSIDE && px <= left + HANDLE_INSIDE;
  const nearR = px >= right - HANDLE_INSIDE && px <= right + HANDLE_OUTSIDE;
  const nearT = py >= top - HANDLE_OUTSIDE && py <= top + HANDLE_INSIDE;
  const nearB = py >= bottom - HANDLE_INSIDE && py <= bottom + HANDLE_OUTSIDE;
  const withinX = px >= left - HANDLE_OUTSIDE && px <= right + HANDLE_OUTSIDE;
  const withinY = py >= top - HANDLE_OUTSIDE && py <= bottom + HANDLE_OUTSIDE;
  if (nearT && nearL) return 'nw';
  if (nearT && nearR) return 'ne';
  if (nearB && nearR) return 'se';
  if (nearB && nearL) return 'sw';
  if (nearT && withinX) return 'n';
  if (nearB && withinX) return 's';
  if (nearL && withinY) return 'w';
  if (nearR && withinY) return 'e';
  return null;
}

export function pointInBox(r: Box, px: number, py: number): boolean {
  return px >= r.x && px <= r.x + r.width && py >= r.y && py <= r.y + r.height;
}

export type CropDragIntent =
  | { kind: 'rotate' }
  | { kind: 'resize'; handle: Handle }
  | { kind: 'move' }
  | { kind: 'draw' }
  | { kind: 'none' };

/**
 * What a press on the canvas starts while cropping (pane pixels, `button` 0 left, 2 right):
 * the right button with any format but "Libre" on a usable rectangle rotates; a handle
 * resizes; inside the rectangle moves; outside the image (usable rectangle) rotates; inside
 * the image with "Libre" draws a new rectangle.
 */
export function cropDragIntent(a: {
  x: number;
  y: number;
  button: number;
  format: CropFormatId;
  rect: Box | null;
  image: Box;
}): CropDragIntent {
  const usable = isUsableRect(a.rect);
  if (a.button === 2) return usable && a.format !== 'free' ? { kind: 'rotate' } : { kind: 'none' };
  if (a.button !== 0) return { kind: 'none' };
  if (a.rect) {
    const handle = hitHandle(a.rect, a.x, a.y);
    if (handle) return { kind: 'resize', handle };
    if (pointInBox(a.rect, a.x, a.y)) return { kind: 'move' };
  }
  const onImage = pointInBox(a.image, a.x, a.y);
  if (!onImage) return usable ? { kind: 'rotate' } : { kind: 'none' };
  return a.format === 'free' ? { kind: 'draw' } : { kind: 'none' };
}

/** A moved rectangle, shifted back inside the bounds. */
export function moveRect(r: Box, dx: number, dy: number, bounds: Box): Box {
  const x = clampNum(r.x + dx, bounds.x, bounds.x + bounds.width - r.width);
  const y = clampNum(r.y + dy, bounds.y, bounds.y + bounds.height - r.height);
  return roundBox({ ...r, x, y });
}

/**
 * A new rectangle drawn from a start point to the pointer (null until the pointer has
 * moved 5 px). With a ratio the larger movement decides the other side.
 */
export function drawRect(
  start: { x: number; y: number },
  to: { x: number; y: number },
  ratio: number | null,
  bounds: Box,
): Box | null {
  const dx = to.x - start.x;
  const dy = to.y - start.y;
  if (Math.max(Math.abs(dx), Math.abs(dy)) < DRAW_THRESHOLD) return null;
  let w = Math.abs(dx);
  let h = Math.abs(dy);
  if (ratio) {
    if (w >= h) h = w / ratio;
    else w = h * ratio;
  }
  const sx = dx < 0 ? -1 : 1;
  const sy = dy < 0 ? -1 : 1;
  // Room available from the start point in the drawing direction.
  const roomW = sx > 0 ? bounds.x + bounds.width - start.x : start.x - bounds.x;
  const roomH = sy > 0 ? bounds.y + bounds.height - start.y : start.y - bounds.y;
  if (w > roomW) {
    w = roomW;
    if (ratio) h = w / ratio;
  }
  if (h > roomH) {
    h = roomH;
    if (ratio) w = h * ratio;
  }
  w = Math.max(MIN_CROP_SIZE, w);
  h = Math.max(MIN_CROP_SIZE, h);
  const x = sx > 0 ? start.x : start.x - w;
  const y = sy > 0 ? start.y : start.y - h;
  return roundBox({ x, y, width: w, height: h });
}

export interface ResizeResult {
  rect: Box;
  /** The ratio after the drag (inverted when a corner turned the shape over). */
  ratio: number | null;
  /** Set when a corner drag flipped the orientation: true for portrait. */
  vertical?: boolean;
}

/**
 * Resizes the rectangle as it was at the start of the drag by a pointer movement on a handle.
 * Without a ratio the dragged sides follow. With a ratio an edge handle adjusts the other
 * side around the centre; a corner trims the rectangle to the ratio from the fixed corner,
 * and crossing from landscape to portrait (or back) flips the ratio. At least 20 × 20,
 * trimmed to the bounds, whole pixels.
 */
export function resizeRect(
  start: Box,
  handle: Handle,
  dx: number,
  dy: number,
  ratio: number | null,
  bounds: Box,
): ResizeResult {
  let left = start.x;
  let top = start.y;
  let right = start.x + start.width;
  let bottom = start.y + start.height;
  const bl = bounds.x;
  const bt = bounds.y;
  const br = bounds.x + bounds.width;
  const bb = bounds.y + bounds.height;
  const hasN = handle.includes('n');
  const hasS = handle.includes('s');
  const hasW = handle.includes('w');
  const hasE = handle.includes('e');
  if (hasW) left = clampNum(left + dx, bl, right - MIN_CROP_SIZE);
  if (hasE) right = clampNum(right + dx, left + MIN_CROP_SIZE, br);
  if (hasN) top = clampNum(top + dy, bt, bottom - MIN_CROP_SIZE);
  if (hasS) bottom = clampNum(bottom + dy, top + MIN_CROP_SIZE, bb);
  if (!ratio) return { rect: roundBox({ x: left, y: top, width: right - left, height: bottom - top }), ratio };

  const isCorner = (hasN || hasS) && (hasW || hasE);
  if (!isCorner) {
    if (hasW || hasE) {
      // Width changed: the height follows around the centre.
      const cy = (start.y + start.y + start.height) / 2;
      let w = right - left;
      let h = w / ratio;
      const maxH = 2 * Math.min(cy - bt, bb - cy);
      if (h > maxH) {
        h = maxH;
        w = h * ratio;
        if (hasW) left = right - w;
        else right = left + w;
      }
      return { rect: roundBox({ x: left, y: cy - h / 2, width: w, height: h }), ratio };
    }
    const cx = (start.x + start.x + start.width) / 2;
    let h = bottom - top;
    let w = h * ratio;
    const maxW = 2 * Math.min(cx - bl, br - cx);
    if (w > maxW) {
      w = maxW;
      h = w / ratio;
      if (hasN) top = bottom - h;
      else bottom = top + h;
    }
    return { rect: roundBox({ x: cx - w / 2, y: top, width: w, height: h }), ratio };
  }

  // Corner: the opposite corner stays; the shape decides the orientation.
  let r = ratio;
  let flipped: boolean | undefined;
  const w0 = right - left;
  const h0 = bottom - top;
  if (r !== 1 && (w0 >= h0) !== (r > 1)) {
    r = 1 / r;
    flipped = r < 1;
  }
  let w = w0;
  let h = h0;
  if (w / h > r) w = h * r;
  else h = w / r;
  const fixedX = hasW ? right : left;
  const fixedY = hasN ? bottom : top;
  const x = hasW ? fixedX - w : fixedX;
  const y = hasN ? fixedY - h : fixedY;
  const out: ResizeResult = { rect: roundBox({ x, y, width: w, height: h }), ratio: r };
  if (flipped !== undefined) out.vertical = flipped;
  return out;
}

// ---- fine angle ---------------------------------------------------------------

export const FINE_ANGLE_STEP = 0.1;
/** The "-0.1°" / "+0.1°" buttons repeat every 80 ms once held for 400 ms. */
export const FINE_REPEAT_DELAY_MS = 400;
export const FINE_REPEAT_INTERVAL_MS = 80;
export const SNAP_TOLERANCE = 0.08;

const SNAP_TARGETS = [0, 90, -90, 180, -180];

function snapAngle(a: number): number | null {
  for (const t of SNAP_TARGETS) if (Math.abs(a - t) <= SNAP_TOLERANCE) return t === 0 ? 0 : t;
  return null;
}

/**
 * Rounds to 0.1°, clamps to ±180° and snaps to 0, ±90 and ±180 within 0.08° (a value that
 * passes that close snaps even when rounding alone would step over the target).
 */
export function normalizeFineAngle(deg: number): number {
  if (!Number.isFinite(deg)) return 0;
  const early = snapAngle(deg);
  if (early !== null) return early;
  const a = clampNum(roundTenth(deg), -180, 180);
  return snapAngle(a) ?? a;
}

/** Fine rotation by dragging: start angle + (dx + dy) × 0.1, normalised. */
export function fineAngleFromDrag(startAngle: number, dx: number, dy: number): number {
  return normalizeFineAngle(startAngle + (dx + dy) * 0.1);
}

/** The "-0.1°" / "+0.1°" buttons. */
export function stepFineAngle(angle: number, direction: 1 | -1): number {
  return normalizeFineAngle(angle + direction * FINE_ANGLE_STEP);
}

// ---- inscribed fit ------------------------------------------------------------

/**
 * Largest rectangle of ratio a (width ÷ height) inside a W × H image rotated by the angle:
 * half-height = min(W ÷ 2 ÷ (a cos θ + sin θ), H ÷ 2 ÷ (a sin θ + cos θ)), width = a × height.
 */
export function inscribedRatioSize(a: number, W: number, H: number, angleDeg: number): { width: number; height: number } {
  const t = Math.abs(angleDeg) * DEG;
  const c = Math.abs(Math.cos(t));
  const s = Math.abs(Math.sin(t));
  const halfH = Math.min(W / 2 / (a * c + s), H / 2 / (a * s + c));
  return { width: a * 2 * halfH, height: 2 * halfH };
}

/**
 * Fits the rectangle as it was before rotating into the image rotated by the fine angle:
 * the smaller of its size and the inscribed maximum (ratio kept), centred on its old centre,
 * or on the image centre when it would stick out of the inscribed area.
 */
export function autoAdjustToAngle(rect: Box, image: Box, angleDeg: number): Box {
  if (!(rect.width > 0 && rect.height > 0)) return rect;
  const a = rect.width / rect.height;
  const max = inscribedRatioSize(a, image.width, image.height, angleDeg);
  const k = Math.min(1, max.width / rect.width, max.height / rect.height);
  const w = rect.width * k;
  const h = rect.height * k;
  let cx = rect.x + rect.width / 2;
  let cy = rect.y + rect.height / 2;
  const icx = image.x + image.width / 2;
  const icy = image.y + image.height / 2;
  if (!rectInsideRotated({ x: cx - w / 2, y: cy - h / 2, width: w, height: h }, image, angleDeg)) {
    cx = icx;
    cy = icy;
  }
  return { x: cx - w / 2, y: cy - h / 2, width: w, height: h };
}

/** Whether every corner of a rectangle lies inside the image rotated about its centre. */
export function rectInsideRotated(r: Box, image: Box, angleDeg: number, eps = 0.5): boolean {
  const icx = image.x + image.width / 2;
  const icy = image.y + image.height / 2;
  const t = -angleDeg * DEG;
  const c = Math.cos(t);
  const s = Math.sin(t);
  const corners = [
    [r.x, r.y],
    [r.x + r.width, r.y],
    [r.x + r.width, r.y + r.height],
    [r.x, r.y + r.height],
  ];
  return corners.every(([px, py]) => {
    const dx = px - icx;
    const dy = py - icy;
    const ux = dx * c - dy * s;
    const uy = dx * s + dy * c;
    return Math.abs(ux) <= image.width / 2 + eps && Math.abs(uy) <= image.height / 2 + eps;
  });
}

/**
 * Keeps a rectangle inside the image rotated by the fine angle while dragging: unchanged
 * when it fits, else scaled down about its centre with its ratio (whole pixels); when even
 * its centre lies outside, the inscribed fit about the image centre.
 */
export function fitInsideRotated(rect: Box, image: Box, angleDeg: number): Box {
  if (Math.abs(angleDeg) < 1e-9 || rectInsideRotated(rect, image, angleDeg)) return rect;
  const cx = rect.x + rect.width / 2;
  const cy = rect.y + rect.height / 2;
  const at = (k: number): Box => ({
    x: cx - (rect.width * k) / 2,
    y: cy - (rect.height * k) / 2,
    width: rect.width * k,
    height: rect.height * k,
  });
  const minK = MIN_CROP_SIZE / Math.min(rect.width, rect.height);
  if (!rectInsideRotated(at(Math.min(1, minK)), image, angleDeg)) return roundBox(autoAdjustToAngle(rect, image, angleDeg));
  let lo = Math.min(1, minK);
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (rectInsideRotated(at(mid), image, angleDeg, 0)) lo = mid;
    else hi = mid;
  }
  const b = at(lo);
  // Round inwards so that rounding never pushes a corner out.
  const x = Math.ceil(b.x);
  const y = Math.ceil(b.y);
  return { x, y, width: Math.floor(b.x + b.width) - x, height: Math.floor(b.y + b.height) - y };
}

/** Whether an auto-adjust changed the rectangle by more than 0.5 px (worth a log line). */
export function adjustedNoticeably(a: Box, b: Box): boolean {
  return (
    Math.abs(a.x - b.x) > 0.5 || Math.abs(a.y - b.y) > 0.5 || Math.abs(a.width - b.width) > 0.5 || Math.abs(a.height - b.height) > 0.5
  );
}

export const AUTO_ADJUST_LOG = '[CROP AUTO-ADJUST] Inscribed rect formula:';

// ---- straightening --------------------------------------------------------------

export interface StraightenLine {
  axis: 'H' | 'V';
  /** Signed line angle s, degrees. */
  lineAngle: number;
  /** Rotation that makes the line level (axis H) or plumb (axis V). */
  correction: number;
}

/**
 * The correction for two points (image y axis pointing down), taking the vector from the
 * left point to the right one: |s| ≤ 45 gives "H" and −s, else "V" and (±90) − s.
 */
export function straightenLine(p1: { x: number; y: number }, p2: { x: number; y: number }): StraightenLine {
  const [a, b] = p1.x <= p2.x ? [p1, p2] : [p2, p1];
  const s = (Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI;
  if (Math.abs(s) <= 45) return { axis: 'H', lineAngle: s, correction: -s === 0 ? 0 : -s };
  return { axis: 'V', lineAngle: s, correction: (s > 0 ? 90 : -90) - s };
}

/** A second click applies the correction only when it exceeds 0.05°. */
export function straightenWorthApplying(correction: number): boolean {
  return Math.abs(correction) > 0.05;
}

export const STRAIGHTEN_HINT_FIRST = 'Cliquez pour poser le premier point';
export const STRAIGHTEN_HINT_SECOND = 'Cliquez pour poser le second point — Échap pour annuler';
export const STRAIGHTEN_BUSY_LOG = '[handleStraightenApply] Straighten déjà en cours, appel ignoré';
export const STRAIGHTEN_ERROR_PREFIX = 'Erreur lors du redressement: ';

/**
 * Largest axis-aligned rectangle inside a w × h rectangle rotated by the angle.
 */
export function largestRotatedRect(w: number, h: number, angleDeg: number): { width: number; height: number } {
  const r = ((Math.abs(angleDeg) % 90) * Math.PI) / 180;
  const sin = Math.sin(r);
  const cos = Math.cos(r);
  if (sin < 1e-10) return { width: w, height: h };
  const landscape = w >= h;
  const L = landscape ? w : h;
  const S = landscape ? h : w;
  if (S <= 2 * sin * cos * L || Math.abs(sin - cos) < 1e-12) {
    const half = S / 2;
    return landscape ? { width: half / sin, height: half / cos } : { width: half / cos, height: half / sin };
  }
  const d = cos * cos - sin * sin;
  return { width: (w * cos - h * sin) / d, height: (h * cos - w * sin) / d };
}

/** Bounding box of a w × h rectangle turned by the angle. */
export function rotatedBBox(w: number, h: number, angleDeg: number): { width: number; height: number } {
  const r = angleDeg * DEG;
  const c = Math.abs(Math.cos(r));
  const s = Math.abs(Math.sin(r));
  return { width: w * c + h * s, height: w * s + h * c };
}

export function exactlyOneMirror(flipH: boolean, flipV: boolean): boolean {
  return flipH !== flipV;
}

/**
 * The straightening crop for a correction, with W × H the unturned photo's size and the stored
 * crop: new angle = stored angle ± correction (minus with exactly one mirror, the correction
 * being measured on screen); the size is the largest rectangle inside the stored crop's size
 * (else W × H) turned by the correction (by the full angle without a crop); centred in the
 * bounding box of W × H at the new angle, a stored crop's centre being carried from its old
 * rotated box into the new one.
 */
export function straightenCrop(args: {
  photoW: number;
  photoH: number;
  stored: Crop | null;
  correction: number;
  flipH: boolean;
  flipV: boolean;
}): { x: number; y: number; width: number; height: number; rotationAngle: number } {
  const { photoW, photoH, stored } = args;
  const signed = exactlyOneMirror(args.flipH, args.flipV) ? -args.correction : args.correction;
  const oldAngle = stored ? stored.rotationAngle || 0 : 0;
  const angle = oldAngle + signed;
  const size = stored
    ? largestRotatedRect(stored.width, stored.height, signed)
    : largestRotatedRect(photoW, photoH, angle);
  // The frames the renderer cuts from: the photo, or its turned bounding box in whole pixels.
  const box = straightenedFrame(photoW, photoH, angle);
  let cx = box.w / 2;
  let cy = box.h / 2;
  if (stored) {
    const oldBox = straightenedFrame(photoW, photoH, oldAngle);
    // Offset of the old centre from the old box's centre, turned by the correction (as far as
    // the renderer turns the photo: not at all up to 0.1°).
    const ox = stored.x + stored.width / 2 - oldBox.w / 2;
    const oy = stored.y + stored.height / 2 - oldBox.h / 2;
    const t = ((cropTurns(angle) ? angle : 0) - (cropTurns(oldAngle) ? oldAngle : 0)) * DEG;
    cx += ox * Math.cos(t) - oy * Math.sin(t);
    cy += ox * Math.sin(t) + oy * Math.cos(t);
  }
  return { x: cx - size.width / 2, y: cy - size.height / 2, width: size.width, height: size.height, rotationAngle: angle };
}

// ---- screen ⇄ image -------------------------------------------------------------

/**
 * How the whole photo is shown while cropping: the unturned proxy, mirrored in its own frame,
 * turned by the quarter turns, scaled and centred on (centreX, centreY); the fine angle turns
 * it further about that centre. A crop is cut from the unturned proxy (turned by the crop's
 * angle into its bounding box when that angle counts), as the renderer cuts it.
 */
export interface CropDisplay {
  /** Pane point where the proxy's centre is drawn. */
  centreX: number;
  centreY: number;
  /** Pane px per proxy px. */
  scale: number;
  proxyW: number;
  proxyH: number;
  quarterTurns: number;
  flipH: boolean;
  flipV: boolean;
}

export interface ImageCrop {
  x: number;
  y: number;
  width: number;
  height: number;
  rotationAngle: number;
  sourceWidth: number;
  sourceHeight: number;
}

type DisplaySize = Pick<CropDisplay, 'proxyW' | 'proxyH' | 'quarterTurns'>;

/** The proxy's size as shown on screen: width and height swapped at odd quarter turns. */
export function shownProxySize(d: DisplaySize): { w: number; h: number } {
  return normalizeQuarterTurns(d.quarterTurns) % 2 === 1 ? { w: d.proxyH, h: d.proxyW } : { w: d.proxyW, h: d.proxyH };
}

/** The frame a crop at this angle is cut from (proxy pixels): the proxy, or its turned bounding box. */
export function cropFrameAt(d: DisplaySize, angle: number): { w: number; h: number } {
  return straightenedFrame(d.proxyW, d.proxyH, angle);
}

/**
 * A pane point to the frame a crop at `angle` is cut from. The quarter turns are undone, then
 * the mirrors. The fine angle shown is the crop's angle seen through the mirrors, so once the
 * frame is turned by it the two cancel: a framed rectangle stays a rectangle of the frame. Up
 * to 0.1° the crop is cut straight and the angle shown is left out.
 */
export function screenToFrame(d: CropDisplay, x: number, y: number, angle = 0): { x: number; y: number } | null {
  if (!(d.scale > 0)) return null;
  const f = cropFrameAt(d, angle);
  const u = turnBack(d, (x - d.centreX) / d.scale, (y - d.centreY) / d.scale);
  return { x: f.w / 2 + (d.flipH ? -u.x : u.x), y: f.h / 2 + (d.flipV ? -u.y : u.y) };
}

/** A point of the frame a crop at `angle` is cut from, to the pane. */
export function frameToScreen(d: CropDisplay, x: number, y: number, angle = 0): { x: number; y: number } {
  const f = cropFrameAt(d, angle);
  let dx = x - f.w / 2;
  let dy = y - f.h / 2;
  if (d.flipH) dx = -dx;
  if (d.flipV) dy = -dy;
  const u = turnOn(d, dx, dy);
  return { x: d.centreX + u.x * d.scale, y: d.centreY + u.y * d.scale };
}

/** A vector turned by the display's quarter turns (clockwise on screen). */
function turnOn(d: CropDisplay, x: number, y: number): { x: number; y: number } {
  switch (normalizeQuarterTurns(d.quarterTurns)) {
    case 1:
      return { x: -y, y: x };
    case 2:
      return { x: -x, y: -y };
    case 3:
      return { x: y, y: -x };
    default:
      return { x, y };
  }
}

function turnBack(d: CropDisplay, x: number, y: number): { x: number; y: number } {
  switch (normalizeQuarterTurns(d.quarterTurns)) {
    case 1:
      return { x: y, y: -x };
    case 2:
      return { x: -x, y: -y };
    case 3:
      return { x: -y, y: x };
    default:
      return { x, y };
  }
}

/**
 * The smallest whole sides p:q of a ratio (q up to 64), or null: 1 → 1:1,
 * 16/9 → 16:9, 1920/1280 → 3:2.
 */
export function ratioParts(ratio: number): [number, number] | null {
  if (!(ratio > 0) || !Number.isFinite(ratio)) return null;
  for (let q = 1; q <= 64; q++) {
    const p = Math.round(ratio * q);
    if (p >= 1 && Math.abs(p / q - ratio) <= ratio * 1e-6) return [p, q];
  }
  return null;
}

/**
 * Whole-pixel sides of exactly the ratio (as exactly as whole pixels allow
 * when its sides are not small whole numbers), never larger than the drawn
 * size: a 1:1 frame gives a square, a 4:3 one multiples of 4 and 3.
 */
export function ratioSides(width: number, height: number, ratio: number): { width: number; height: number } {
  const slack = 0.01;
  const parts = ratioParts(ratio);
  if (parts) {
    const [p, q] = parts;
    const k = Math.max(1, Math.floor(Math.min((width + slack) / p, (height + slack) / q)));
    return { width: p * k, height: q * k };
  }
  let w = Math.max(1, Math.floor(width + slack));
  let h = Math.max(1, Math.round(w / ratio));
  if (h > height + slack) {
    h = Math.max(1, Math.floor(height + slack));
    w = Math.max(1, Math.round(h * ratio));
  }
  return { width: w, height: h };
}

/** Within 2 %, as the format switch judges a rectangle to have a format's ratio already. */
const RATIO_KEPT = 0.02;

/**
 * The screen rectangle as image coordinates: the angle is the fine angle, negated with exactly
 * one mirror; the corners are mapped back into the frame a crop at that angle is cut from (the
 * unturned proxy, or its bounding box turned by the angle), their bounding box clipped to it and
 * rounded; the source size is the proxy size. With the format's ratio (as shown on screen) and a
 * rectangle of that ratio, the sides are whole pixels of exactly that ratio, centred where the
 * rectangle was: rounding each corner apart would give a 1:1 frame of 1210 × 1211.
 */
export function screenRectToImage(d: CropDisplay, r: Box, fineAngle: number, screenRatio?: number | null): ImageCrop | null {
  const angle = shownFineAngle(fineAngle, d.flipH, d.flipV);
  const a = screenToFrame(d, r.x, r.y, angle);
  const b = screenToFrame(d, r.x + r.width, r.y + r.height, angle);
  if (!a || !b) return null;
  const f = cropFrameAt(d, angle);
  const x0 = clampNum(Math.min(a.x, b.x), 0, f.w);
  const y0 = clampNum(Math.min(a.y, b.y), 0, f.h);
  const x1 = clampNum(Math.max(a.x, b.x), 0, f.w);
  const y1 = clampNum(Math.max(a.y, b.y), 0, f.h);
  const base = { rotationAngle: angle, sourceWidth: d.proxyW, sourceHeight: d.proxyH };
  // The ratio in the frame's own orientation: inverted at an odd quarter turn.
  const ratio = screenRatio && screenRatio > 0 ? (normalizeQuarterTurns(d.quarterTurns) % 2 === 1 ? 1 / screenRatio : screenRatio) : null;
  const fw = x1 - x0;
  const fh = y1 - y0;
  if (ratio && fw > 0 && fh > 0 && Math.abs(fw / fh / ratio - 1) <= RATIO_KEPT) {
    const sides = ratioSides(fw, fh, ratio);
    const x = clampNum(Math.round((x0 + x1) / 2 - sides.width / 2), 0, Math.max(0, Math.floor(f.w) - sides.width));
    const y = clampNum(Math.round((y0 + y1) / 2 - sides.height / 2), 0, Math.max(0, Math.floor(f.h) - sides.height));
    return { x, y, ...sides, ...base };
  }
  const x = Math.round(x0);
  const y = Math.round(y0);
  return { x, y, width: Math.round(x1) - x, height: Math.round(y1) - y, ...base };
}

/** A crop rectangle (proxy pixels of the frame its angle cuts from) back onto the screen. */
export function imageRectToScreen(d: CropDisplay, c: Box, angle = 0): Box {
  const a = frameToScreen(d, c.x, c.y, angle);
  const b = frameToScreen(d, c.x + c.width, c.y + c.height, angle);
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(b.x - a.x),
    height: Math.abs(b.y - a.y),
  };
}

function validStored(stored: Crop | null): stored is Crop {
  return !!stored && stored.width > 0 && stored.height > 0 && [stored.x, stored.y, stored.width, stored.height].every(Number.isFinite);
}

/**
 * A stored crop in proxy pixels of the frame it is cut from. A "straighten" crop is stored in
 * the photo's units (`photoWidth`): it is brought to proxy pixels.
 */
export function storedCropFrameBox(d: DisplaySize, stored: Crop, photoWidth?: number | null): Box {
  const k = cropUnitScale(stored, d.proxyW, photoWidth);
  return { x: stored.x * k, y: stored.y * k, width: stored.width * k, height: stored.height * k };
}

/**
 * A stored crop in the terms of a straightening (the photo's units), so that a straightening
 * can be composed with it.
 */
export function storedCropForStraighten(d: DisplaySize, stored: Crop, photoWidth?: number | null): Crop {
  if (stored.editType === 'straighten') return stored;
  const k = cropUnitScale({ ...stored, editType: 'straighten' }, d.proxyW, photoWidth);
  return {
    x: stored.x / k,
    y: stored.y / k,
    width: stored.width / k,
    height: stored.height / k,
    rotationAngle: stored.rotationAngle || 0,
    editType: 'straighten',
  };
}

/** The size a straightening works on: the unturned proxy in the photo's units. */
export function straightenPhotoSize(d: DisplaySize, photoWidth?: number | null): { width: number; height: number } {
  const k = photoWidth && photoWidth > 0 && d.proxyW > 0 ? d.proxyW / photoWidth : 1;
  return { width: d.proxyW / k, height: d.proxyH / k };
}

/**
 * The tool's first rectangle and fine angle. Without a stored crop: the whole displayed
 * image and 0°. A stored crop without rotation (under 0.1°): its rectangle on the screen.
 * A rotated one: the fine angle starts at its rotation (negated with exactly one mirror, as
 * it was sent) and the rectangle comes from its coordinates in the turned frame (a
 * "straighten" crop brought from the photo's units to proxy pixels first).
 */
export function initialCropRect(
  d: CropDisplay,
  stored: Crop | null,
  photoWidth?: number | null,
): { rect: Box; fineAngle: number; fromStored: boolean } {
  if (!validStored(stored)) {
    return { rect: imageRectToScreen(d, { x: 0, y: 0, width: d.proxyW, height: d.proxyH }), fineAngle: 0, fromStored: false };
  }
  const box = storedCropFrameBox(d, stored, photoWidth);
  const angle = stored.rotationAngle || 0;
  if (Math.abs(angle) < 0.1) return { rect: imageRectToScreen(d, box), fineAngle: 0, fromStored: true };
  return { rect: imageRectToScreen(d, box, angle), fineAngle: shownFineAngle(angle, d.flipH, d.flipV), fromStored: true };
}

/** The fine angle shown for an angle in the photo's terms (negated with exactly one mirror), and back. */
export function shownFineAngle(angle: number, flipH: boolean, flipV: boolean): number {
  const a = exactlyOneMirror(flipH, flipV) ? -angle : angle;
  return a === 0 ? 0 : a;
}

/**
 * The stored crop as the crop tool would send it (frame box and angle), for the "unchanged
 * crop" test; without a stored crop, the whole proxy.
 */
export function storedCropAsSent(d: CropDisplay, stored: Crop | null, photoWidth?: number | null): Crop {
  if (!validStored(stored)) return { x: 0, y: 0, width: d.proxyW, height: d.proxyH, rotationAngle: 0 };
  const b = storedCropFrameBox(d, stored, photoWidth);
  return { ...b, rotationAngle: stored.rotationAngle || 0 };
}

/** The screen box of the photo as the crop tool shows it (before the fine angle). */
export function displayedImageBox(d: CropDisplay): Box {
  const f = shownProxySize(d);
  const w = f.w * d.scale;
  const h = f.h * d.scale;
  return { x: d.centreX - w / 2, y: d.centreY - h / 2, width: w, height: h };
}

/**
 * How the viewer shows the whole photo while cropping, read from its geometry: the centre of
 * the proxy, the pane pixels per proxy pixel, the turns and mirrors.
 */
export function cropDisplayOf(g: ViewGeometry): CropDisplay {
  const i = g.input;
  const c = applyMat(g.toCanvas, i.proxyW / 2, i.proxyH / 2);
  return {
    centreX: c.x,
    centreY: c.y,
    scale: g.fullFit * (i.zoom || 1),
    proxyW: i.proxyW,
    proxyH: i.proxyH,
    quarterTurns: i.quarterTurns,
    flipH: i.flipH,
    flipV: i.flipV,
  };
}

/** Whether two displays put the frame at the same place and scale (within half a pixel). */
export function sameDisplay(a: CropDisplay, b: CropDisplay): boolean {
  const fa = shownProxySize(a);
  return (
    Math.abs(a.centreX - b.centreX) <= 0.5 &&
    Math.abs(a.centreY - b.centreY) <= 0.5 &&
    Math.abs(a.scale - b.scale) * Math.max(fa.w, fa.h) <= 0.5 &&
    a.proxyW === b.proxyW &&
    a.proxyH === b.proxyH &&
    normalizeQuarterTurns(a.quarterTurns) === normalizeQuarterTurns(b.quarterTurns) &&
    a.flipH === b.flipH &&
    a.flipV === b.flipV
  );
}

/** A screen rectangle carried from one display to another through the proxy. */
export function remapRect(r: Box, from: CropDisplay, to: CropDisplay): Box {
  const a = screenToFrame(from, r.x, r.y);
  const b = screenToFrame(from, r.x + r.width, r.y + r.height);
  if (!a || !b) return r;
  return imageRectToScreen(to, { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) });
}

/**
 * A move kept inside the image turned by the fine angle: the largest part of the movement
 * (same direction) for which the rectangle still fits.
 */
export function moveInsideRotated(start: Box, dx: number, dy: number, image: Box, angleDeg: number): Box {
  const full = moveRect(start, dx, dy, image);
  if (Math.abs(angleDeg) < 1e-9 || rectInsideRotated(full, image, angleDeg)) return full;
  if (!rectInsideRotated(start, image, angleDeg)) return start;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    if (rectInsideRotated(moveRect(start, dx * mid, dy * mid, image), image, angleDeg)) lo = mid;
    else hi = mid;
  }
  const r = moveRect(start, dx * lo, dy * lo, image);
  return rectInsideRotated(r, image, angleDeg) ? r : start;
}

// ---- crop-local undo -------------------------------------------------------------

export interface CropStep {
  rect: Box;
  img: ImageCrop;
}

export interface CropUndo {
  steps: CropStep[];
  index: number;
}

export const CROP_UNDO_LIMIT = 100;

export function emptyCropUndo(): CropUndo {
  return { steps: [], index: -1 };
}

/** The crop session a crop-local undo belongs to. */
export function cropSessionKey(viewMode: string, activeSlot: number, photoId: string): string {
  return `${viewMode}:${activeSlot}:${photoId}`;
}

function near(a: number, b: number, tol: number): boolean {
  return Math.abs(a - b) <= tol;
}

function sameStep(a: CropStep, b: CropStep): boolean {
  return (
    near(a.rect.x, b.rect.x, 0.5) &&
    near(a.rect.y, b.rect.y, 0.5) &&
    near(a.rect.width, b.rect.width, 0.5) &&
    near(a.rect.height, b.rect.height, 0.5) &&
    near(a.img.x, b.img.x, 1.5) &&
    near(a.img.y, b.img.y, 1.5) &&
    near(a.img.width, b.img.width, 1.5) &&
    near(a.img.height, b.img.height, 1.5) &&
    near(a.img.rotationAngle, b.img.rotationAngle, 0.01)
  );
}

/** Whether b is a pure move of a at the same scale (same source size and angle). */
export function isPureMove(a: CropStep, b: CropStep): boolean {
  if (a.img.sourceWidth !== b.img.sourceWidth || a.img.sourceHeight !== b.img.sourceHeight) return false;
  if (!near(a.img.rotationAngle, b.img.rotationAngle, 0.01)) return false;
  if (!(a.rect.width > 0 && b.rect.width > 0 && a.img.width > 0 && b.img.width > 0)) return false;
  const sa = a.img.width / a.rect.width;
  const sb = b.img.width / b.rect.width;
  if (Math.abs(sb / sa - 1) > 0.01) return false;
  // Same size on screen and in the image (a move does not resize).
  if (!near(a.rect.width, b.rect.width, 0.5) || !near(a.rect.height, b.rect.height, 0.5)) return false;
  const sdx = (b.rect.x - a.rect.x) * sa;
  const sdy = (b.rect.y - a.rect.y) * sa;
  const idx = b.img.x - a.img.x;
  const idy = b.img.y - a.img.y;
  const tolX = Math.max(2, Math.abs(idx) * 0.01);
  const tolY = Math.max(2, Math.abs(idy) * 0.01);
  // Mirrors reverse the screen direction: compare magnitudes.
  return near(Math.abs(sdx), Math.abs(idx), tolX) && near(Math.abs(sdy), Math.abs(idy), tolY);
}

/**
 * Records a released rectangle: equal to the current step, ignored; a pure move of it,
 * appended after the current index (redo tail dropped, 100 steps kept); anything else
 * starts a new list.
 */
export function pushCropStep(u: CropUndo, step: CropStep): CropUndo {
  const cur = u.index >= 0 ? u.steps[u.index] : undefined;
  if (cur && sameStep(cur, step)) return u;
  if (cur && isPureMove(cur, step)) {
    const steps = [...u.steps.slice(0, u.index + 1), step];
    const drop = Math.max(0, steps.length - CROP_UNDO_LIMIT);
    const kept = steps.slice(drop);
    return { steps: kept, index: kept.length - 1 };
  }
  return { steps: [step], index: 0 };
}

/** Undo: the previous step (to restore), or null when there is none. */
export function undoCropStep(u: CropUndo): { undo: CropUndo; step: CropStep } | null {
  if (u.index <= 0) return null;
  const index = u.index - 1;
  const step = u.steps[index];
  return step ? { undo: { ...u, index }, step } : null;
}

export function redoCropStep(u: CropUndo): { undo: CropUndo; step: CropStep } | null {
  if (u.index >= u.steps.length - 1) return null;
  const index = u.index + 1;
  const step = u.steps[index];
  return step ? { undo: { ...u, index }, step } : null;
}

// ---- applying -------------------------------------------------------------------

/**
 * An unchanged crop sends nothing: the image rectangle rounds to the stored crop and the
 * angle differs by less than 0.01°.
 */
export function cropUnchanged(img: Pick<ImageCrop, 'x' | 'y' | 'width' | 'height' | 'rotationAngle'>, stored: Crop | null): boolean {
  if (!stored) return false;
  return (
    Math.round(img.x) === Math.round(stored.x) &&
    Math.round(img.y) === Math.round(stored.y) &&
    Math.round(img.width) === Math.round(stored.width) &&
    Math.round(img.height) === Math.round(stored.height) &&
    Math.abs((img.rotationAngle || 0) - (stored.rotationAngle || 0)) < 0.01
  );
}

export interface ApplyCropParams {
  photoId: string;
  x: number;
  y: number;
  width: number;
  height: number;
  padOutside?: boolean;
  rotationAngle: number;
  sourceWidth: number;
  sourceHeight: number;
  editType?: 'straighten';
}

/**
 * The "params" of `photo_apply_crop`: whole pixels, angle 0 when none, the proxy size as
 * source size, and `editType` "straighten" for a straightening.
 */
export function applyCropParams(
  photoId: string,
  c: Pick<ImageCrop, 'x' | 'y' | 'width' | 'height' | 'sourceWidth' | 'sourceHeight'> & { rotationAngle?: number | null },
  opts: { straighten?: boolean; padOutside?: boolean } = {},
): ApplyCropParams {
  const p: ApplyCropParams = {
    photoId,
    x: Math.round(c.x),
    y: Math.round(c.y),
    width: Math.max(1, Math.round(c.width)),
    height: Math.max(1, Math.round(c.height)),
    rotationAngle: Number.isFinite(c.rotationAngle) ? (c.rotationAngle as number) : 0,
    sourceWidth: Math.round(c.sourceWidth),
    sourceHeight: Math.round(c.sourceHeight),
  };
  if (opts.padOutside) p.padOutside = true;
  if (opts.straighten) p.editType = 'straighten';
  return p;
}

/** A failure whose text holds "CROP_" still reloads the history and the list. */
export function cropErrorNeedsReload(text: string): boolean {
  return text.includes('CROP_');
}

export const CROP_APPLY_NO_PHOTO_LOG =
  '[SessionEditor] handleCropApply: pas de photo sélectionnée ou pas de coordonnées crop';
export const CROP_INIT_LOG = '[Crop Init] Utilisation du crop existant:';

export const CROP_TITLES = {
  crop: 'Recadrer',
  apply: 'Appliquer le recadrage',
  cancel: 'Annuler le recadrage',
  straighten: 'Redresser',
  cancelStraighten: 'Annuler le redressement',
  orientation: 'Orientation',
} as const;

// ---- quarter turns and mirrors ----------------------------------------------------

export type OrientationAction = 'rotate_left' | 'rotate_right' | 'rotate_180' | 'flip_horizontal' | 'flip_vertical';

export const ORIENTATION_LABELS: Record<OrientationAction, string> = {
  rotate_left: 'Rotation -90°',
  rotate_right: 'Rotation +90°',
  rotate_180: 'Rotation 180°',
  flip_horizontal: 'Miroir horizontal',
  flip_vertical: 'Miroir vertical',
};

export function normalizeQuarterTurns(q: number): number {
  return ((Math.round(q) % 4) + 4) % 4;
}

/**
 * The geometry after a quarter turn or a mirror. Turns add −1, +1 or +2 modulo 4; a mirror
 * toggles flipH (horizontal) or flipV (vertical), exchanged when the quarter turns are odd
 * since the displayed axes are then the photo's other axes.
 */
export function applyOrientation(t: Transforms, action: OrientationAction): Transforms {
  const q = normalizeQuarterTurns(t.orientationQuarterTurns);
  switch (action) {
    case 'rotate_left':
      return { ...t, orientationQuarterTurns: normalizeQuarterTurns(q - 1) };
    case 'rotate_right':
      return { ...t, orientationQuarterTurns: normalizeQuarterTurns(q + 1) };
    case 'rotate_180':
      return { ...t, orientationQuarterTurns: normalizeQuarterTurns(q + 2) };
    case 'flip_horizontal':
      return q % 2 === 1 ? { ...t, flipV: !t.flipV } : { ...t, flipH: !t.flipH };
    case 'flip_vertical':
      return q % 2 === 1 ? { ...t, flipH: !t.flipH } : { ...t, flipV: !t.flipV };
  }
}
