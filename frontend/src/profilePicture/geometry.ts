// Geometry of the round profile-picture editor: the image drawn centred and
// fitted in a square canvas, rotated about its centre and zoomed; a crop
// circle kept inside the canvas; the 300 px output of the circle's square.

export const CANVAS = 380;
export const OUTPUT = 300;
export const CROP_MIN = 80;
export const CROP_MAX = 340;
export const ROTATION_LIMIT = 900; // tenths of a degree
export const INITIAL_CROP: Crop = { x: 90, y: 90, width: 200, height: 200 };

export interface Crop {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface View {
  zoom: number;
  rotationTenths: number;
}

/** Scale that fits the image in the canvas, times the zoom. */
export function drawScale(imgW: number, imgH: number, zoom: number, canvas = CANVAS): number {
  if (imgW <= 0 || imgH <= 0) return 0;
  return Math.min(canvas / imgW, canvas / imgH) * zoom;
}

/** Canvas point of an image point (image coordinates from its top-left). */
export function imageToCanvas(px: number, py: number, imgW: number, imgH: number, v: View, canvas = CANVAS): { x: number; y: number } {
  const s = drawScale(imgW, imgH, v.zoom, canvas);
  const a = (v.rotationTenths / 10) * (Math.PI / 180);
  const dx = (px - imgW / 2) * s;
  const dy = (py - imgH / 2) * s;
  return { x: canvas / 2 + dx * Math.cos(a) - dy * Math.sin(a), y: canvas / 2 + dx * Math.sin(a) + dy * Math.cos(a) };
}

export function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

/** The crop square moved so that it lies inside the canvas. */
export function clampCrop(c: Crop, canvas = CANVAS): Crop {
  const size = clamp(c.width, CROP_MIN, Math.min(CROP_MAX, canvas));
  return { x: clamp(c.x, 0, canvas - size), y: clamp(c.y, 0, canvas - size), width: size, height: size };
}

/** Whether a canvas point lies inside the crop circle (where dragging starts). */
export function insideCircle(c: Crop, x: number, y: number): boolean {
  const r = c.width / 2;
  const dx = x - (c.x + r);
  const dy = y - (c.y + r);
  return dx * dx + dy * dy <= r * r;
}

/** Drag: the crop moved by the pointer's travel, kept inside the canvas. */
export function dragCrop(start: Crop, dx: number, dy: number, canvas = CANVAS): Crop {
  return clampCrop({ ...start, x: start.x + dx, y: start.y + dy }, canvas);
}

/** New diameter about the same centre, kept inside the canvas. */
export function resizeCrop(c: Crop, size: number, canvas = CANVAS): Crop {
  const s = clamp(Math.round(size), CROP_MIN, CROP_MAX);
  const cx = c.x + c.width / 2;
  const cy = c.y + c.height / 2;
  return clampCrop({ x: cx - s / 2, y: cy - s / 2, width: s, height: s }, canvas);
}

/** Mouse wheel: one tenth of a degree per notch, within ±90°. */
export function wheelRotation(tenths: number, deltaY: number): number {
  if (!deltaY) return tenths;
  return clamp(tenths + (deltaY < 0 ? 1 : -1), -ROTATION_LIMIT, ROTATION_LIMIT);
}

export function rotationLabel(tenths: number): string {
  return `Rotation (${(tenths / 10).toFixed(1)}°)`;
}

/**
 * The transform that draws the crop square into the output: the output
 * context is scaled by `scale` and moved by (`dx`, `dy`) before the canvas
 * drawing (centre, rotation, scale, image) is replayed.
 */
export function outputTransform(c: Crop, out = OUTPUT): { scale: number; dx: number; dy: number } {
  const scale = out / c.width;
  return { scale, dx: -c.x * scale, dy: -c.y * scale };
}

/** Part of a path before its first folder named "media" (either slash), or null. */
export function catalogRootOf(path: string): string | null {
  const m = /[\\/]media[\\/]/.exec(path ?? '');
  return m ? path.slice(0, m.index) : null;
}

/** A stored original is usable only when it lies in the same catalog as the current picture. */
export function sameCatalog(originalPath: string, currentPicture: string): boolean {
  const a = catalogRootOf(originalPath);
  const b = catalogRootOf(currentPicture);
  return a !== null && b !== null && a === b;
}

export interface StoredCrop {
  crop: Crop;
  rotationTenths: number;
  originalPath: string;
}

export const cropKey = (patientId: string) => `profile-crop-${patientId}`;

export function readStoredCrop(text: string | null): StoredCrop | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<StoredCrop>;
    if (!v || typeof v !== 'object' || !v.crop || typeof v.crop.x !== 'number') return null;
    return { crop: clampCrop(v.crop as Crop), rotationTenths: Number(v.rotationTenths) || 0, originalPath: typeof v.originalPath === 'string' ? v.originalPath : '' };
  } catch {
    return null;
  }
}

/** Which image the editor shows: the photo given, else the usable stored original, else the current picture. */
export function editorSource(initialPhotoPath: string | null | undefined, stored: StoredCrop | null, currentPicture: string | null | undefined): string | null {
  if (initialPhotoPath) return initialPhotoPath;
  if (stored?.originalPath) {
    if (!currentPicture || sameCatalog(stored.originalPath, currentPicture)) return stored.originalPath;
  }
  return currentPicture ?? null;
}

/** Source hints of every stored entry that names its original. */
export function backfillHints(entries: [string, string | null][]): { patientId: string; originalPath: string }[] {
  const out: { patientId: string; originalPath: string }[] = [];
  for (const [key, text] of entries) {
    if (!key.startsWith('profile-crop-')) continue;
    try {
      const v = JSON.parse(text ?? '') as { originalPath?: unknown };
      if (typeof v?.originalPath === 'string' && v.originalPath) out.push({ patientId: key.slice('profile-crop-'.length), originalPath: v.originalPath });
    } catch {
      /* unreadable entries give no hint */
    }
  }
  return out;
}

/** Base64 text of bytes (the compact form the profile-picture command takes). */
export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
