// Editing a board by hand: texts moved, resized and styled (with the "same
// size" / "same colour" links), blur zones mapped through a cell's
// letterboxing, the watermark's band, the toolbar's folding, and the
// threshold after which a press becomes a drag.
import { anchorFractions, exportWatermark, watermarkBox, type WatermarkSettings } from '../export/rules';
import type { BoardSlot, BoardText, Rect, WatermarkBand } from './boardRules';

/** A press becomes a drag once the pointer moved this far (px). */
export const DRAG_THRESHOLD = 6;

export function dragStarted(dx: number, dy: number, threshold = DRAG_THRESHOLD): boolean {
  return Math.hypot(dx, dy) >= threshold;
}

// ---- texts ---------------------------------------------------------------------

export const MIN_TEXT_W = 0.05;
export const MIN_TEXT_H = 0.04;
export const MIN_FONT = 0.02;
export const MAX_FONT = 0.2;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const finite = (v: number, fallback: number) => (Number.isFinite(v) ? v : fallback);

/** The box moved by (dx, dy) board fractions, kept inside the board. */
export function moveText(t: Pick<BoardText, 'x' | 'y' | 'w' | 'h'>, dx: number, dy: number): { x: number; y: number } {
  return {
    x: clamp(finite(t.x + dx, t.x), 0, Math.max(0, 1 - t.w)),
    y: clamp(finite(t.y + dy, t.y), 0, Math.max(0, 1 - t.h)),
  };
}

/** The box resized by its lower-right corner: at least 0.05 × 0.04, never past the board's edge. */
export function resizeText(t: Pick<BoardText, 'x' | 'y' | 'w' | 'h'>, dw: number, dh: number): { w: number; h: number } {
  return {
    w: clamp(finite(t.w + dw, t.w), MIN_TEXT_W, Math.max(MIN_TEXT_W, 1 - t.x)),
    h: clamp(finite(t.h + dh, t.h), MIN_TEXT_H, Math.max(MIN_TEXT_H, 1 - t.y)),
  };
}

/** A size of the format bar (percent of the board's height, 2 to 20) as a fraction. */
export function fontSizeFromPercent(pct: number): number {
  return clamp(finite(pct, 6), MIN_FONT * 100, MAX_FONT * 100) / 100;
}

export interface TextLinks {
  size: boolean;
  color: boolean;
}

export interface TextStyle {
  fontSize?: number;
  color?: string;
  fontFamily?: string | null;
  align?: BoardText['align'];
}

/** One text's style changed; a linked size or colour changes every text. */
export function styleText(texts: BoardText[], id: string, patch: TextStyle, links: TextLinks): BoardText[] {
  const p: TextStyle = { ...patch };
  if (p.fontSize !== undefined) p.fontSize = clamp(finite(p.fontSize, 0.06), MIN_FONT, MAX_FONT);
  return texts.map((t) => {
    if (t.id === id) return { ...t, ...p };
    const shared: TextStyle = {};
    if (links.size && p.fontSize !== undefined) shared.fontSize = p.fontSize;
    if (links.color && p.color !== undefined) shared.color = p.color;
    return Object.keys(shared).length ? { ...t, ...shared } : t;
  });
}

/** A link switched on: the last changed text's value (else the last text's) given to all. */
export function linkTexts(texts: BoardText[], kind: keyof TextLinks, lastChanged: string | null): BoardText[] {
  const source = texts.find((t) => t.id === lastChanged) ?? texts[texts.length - 1];
  if (!source) return texts;
  if (kind === 'size') {
    const v = source.fontSize ?? 0.06;
    return texts.map((t) => ({ ...t, fontSize: v }));
  }
  const c = source.color ?? '#ffffff';
  return texts.map((t) => ({ ...t, color: c }));
}

export const linksAllowed = (texts: BoardText[]) => texts.length >= 2;

// ---- blur zones in cells ---------------------------------------------------------

/** Where a photo of `aspect` (width ÷ height) sits in a cell of cellW × cellH: fractions of the cell. */
export function containBox(cellW: number, cellH: number, aspect: number): Rect {
  if (!(cellW > 0) || !(cellH > 0) || !(aspect > 0)) return { x: 0, y: 0, w: 1, h: 1 };
  const cellAspect = cellW / cellH;
  if (aspect >= cellAspect) {
    const h = cellAspect / aspect;
    return { x: 0, y: (1 - h) / 2, w: 1, h };
  }
  const w = aspect / cellAspect;
  return { x: (1 - w) / 2, y: 0, w, h: 1 };
}

/** A point of the cell (fractions) as a point of the photo, kept on the photo. */
export function cellToPhoto(px: number, py: number, box: Rect): { x: number; y: number } {
  return { x: clamp((px - box.x) / box.w, 0, 1), y: clamp((py - box.y) / box.h, 0, 1) };
}

/** A region of the photo as a rectangle of the cell (fractions). */
export function photoToCell(r: Rect, box: Rect): Rect {
  return { x: box.x + r.x * box.w, y: box.y + r.y * box.h, w: r.w * box.w, h: r.h * box.h };
}

/** A zone drawn from one corner to the other (cell fractions) in photo fractions; too small: none. */
export function zoneFromDrag(a: { x: number; y: number }, b: { x: number; y: number }, box: Rect): Rect | null {
  const p = cellToPhoto(a.x, a.y, box);
  const q = cellToPhoto(b.x, b.y, box);
  const r = { x: Math.min(p.x, q.x), y: Math.min(p.y, q.y), w: Math.abs(p.x - q.x), h: Math.abs(p.y - q.y) };
  return r.w >= 0.01 && r.h >= 0.01 ? r : null;
}

/** Backdrop blur (px) over a cell whose detection has not finished. */
export const pendingBlurPx = (strength: number) => Math.round(6 + strength * 40);

/** The intensity slider (30 to 100 %) as the board's strength. */
export function strengthFromPercent(pct: number): number {
  return clamp(finite(pct, 90), 30, 100) / 100;
}

export const anyBlurred = (slots: BoardSlot[]) => slots.some((s) => !!s.photoId && !!s.anonymize);

/** "Masquer les yeux": blur switched on (or off) for every filled cell. */
export function hideEyes(slots: BoardSlot[], on: boolean): BoardSlot[] {
  return slots.map((s) => (s.photoId ? { ...s, anonymize: on } : s));
}

/** A cell's detection finished: its bands kept, blur on when automatic blur is on and a band was found. */
export function withDetection(slot: BoardSlot, regions: Rect[] | null, auto: boolean): BoardSlot {
  const found = regions ?? [];
  return { ...slot, eyeRegions: found, anonymize: !!slot.anonymize || (auto && found.length > 0) };
}

/** A zone drawn in a cell: kept, and the cell blurred. */
export function addZone(slot: BoardSlot, zone: Rect): BoardSlot {
  return { ...slot, anonymize: true, manualRegions: [...((slot.manualRegions as Rect[] | undefined) ?? []), zone] };
}

/** A cell as the board export sends it: its regions, null when none were found or asked. */
export type ExportedSlot = Omit<BoardSlot, 'eyeRegions' | 'manualRegions'> & { eyeRegions: unknown[] | null; manualRegions: unknown[] };

/**
 * A cell as the board export sends it. With automatic masking on (or blur
 * asked for the cell), a photo whose detection has not answered yet and that
 * has no drawn zone goes blurred without regions: the renderer's detector
 * looks for its eyes, so that no photo leaves before they were looked for.
 */
export function exportedSlot(slot: BoardSlot, autoBlur: boolean): ExportedSlot {
  const manualRegions = slot.manualRegions ?? [];
  if (slot.photoId && slot.eyeRegions === undefined && !manualRegions.length && (autoBlur || slot.anonymize))
    return { ...slot, anonymize: true, eyeRegions: null, manualRegions };
  return { ...slot, eyeRegions: slot.eyeRegions ?? null, manualRegions };
}

/** Whether a cell still waits for its detection while blurred. */
export const detectionPending = (s: BoardSlot) => !!s.photoId && !!s.anonymize && s.eyeRegions === undefined;

// ---- watermark band ------------------------------------------------------------

/** The board's watermark: the band it reserves, and the override sent with the board (in its band when one is kept). */
export function boardWatermark(wm: WatermarkSettings, W: number, H: number, imageAspect = 1): { band: WatermarkBand; override: Record<string, unknown> | null } {
  const box = watermarkBox(wm, W, H, imageAspect);
  const free = wm.x != null && wm.y != null && Number.isFinite(wm.x) && Number.isFinite(wm.y);
  const fy = free ? (wm.y as number) : anchorFractions(wm.position).fy;
  const anchor: WatermarkBand['anchor'] = free ? { y: fy } : fy === 0 ? 'top' : fy === 1 ? 'bottom' : { y: fy };
  const band: WatermarkBand = { enabled: wm.enabled, band: wm.band, anchor, boxHeight: box.h };
  let override = exportWatermark(wm, false);
  if (override && wm.band) {
    // Kept in its band: a free or middle position goes to the nearer edge.
    const top = fy < 0.5;
    if (free) override = { ...override, y: top ? 0 : 1 };
    else if (fy !== 0 && fy !== 1) {
      const h = wm.position === 'center' ? 'center' : wm.position.split('_')[1];
      override = { ...override, position: `${top ? 'top' : 'bottom'}_${h}` };
    }
  }
  return { band, override };
}

// ---- toolbar folding -----------------------------------------------------------

export type ToolGroup = 'format' | 'grid' | 'look' | 'text' | 'privacy';
export const FOLD_ORDER: ToolGroup[] = ['look', 'text', 'format', 'privacy', 'grid'];
export const FOLD_CLOSE_MS = 220;

/** The groups folded into buttons so that the toolbar fits `available` px, folding in FOLD_ORDER. */
export function foldedGroups(available: number, widths: Record<ToolGroup, number>, fixed: number, buttonWidth: number): Set<ToolGroup> {
  const folded = new Set<ToolGroup>();
  const total = () => fixed + FOLD_ORDER.reduce((sum, g) => sum + (folded.has(g) ? buttonWidth : widths[g] ?? 0), 0);
  for (const g of FOLD_ORDER) {
    if (total() <= available) break;
    folded.add(g);
  }
  return folded;
}

// ---- automatic placement flights ---------------------------------------------------

export const FLIGHT_GAP_MS = 130;
export const FLIGHT_MS = 760;
export const FLIGHT_FADE_MS = 220;

/** The height (px) of a flight's arc over a distance of `d` px. */
export const arcHeight = (d: number) => Math.min(170, 30 + d * 0.22);

/** Points of a flight from (x0, y0) to (x1, y1) on an arc raised by arcHeight(distance), `steps` legs. */
export function flightPath(x0: number, y0: number, x1: number, y1: number, steps = 12): { x: number; y: number }[] {
  const lift = arcHeight(Math.hypot(x1 - x0, y1 - y0));
  return Array.from({ length: steps + 1 }, (_, i) => {
    const t = i / steps;
    return { x: x0 + (x1 - x0) * t, y: y0 + (y1 - y0) * t - 4 * lift * t * (1 - t) };
  });
}
