// Tonal histograms: counting pixels, normalising a channel for display,
// clipping flags, the zone plan of a cropped view and the panel height.
import { storageGet, storageSet } from '../../foundation/storage';
import type { Histogram } from '../types';

export type { Histogram };

export type HistogramChannel = 'luma' | 'red' | 'green' | 'blue';

/**
 * Counts RGBA pixels: red, green and blue per 8-bit value, and the luma
 * round(0.2126 R + 0.7152 G + 0.0722 B) capped at 255.
 */
export function countHistogram(data: Uint8ClampedArray): Histogram {
  const luma = new Array<number>(256).fill(0);
  const red = new Array<number>(256).fill(0);
  const green = new Array<number>(256).fill(0);
  const blue = new Array<number>(256).fill(0);
  const pixels = Math.floor(data.length / 4);
  for (let p = 0; p < pixels; p++) {
    const i = p * 4;
    const r = data[i];
    const g = data[i + 1];
    const b = data[i + 2];
    red[r]++;
    green[g]++;
    blue[b]++;
    luma[Math.min(255, Math.round(0.2126 * r + 0.7152 * g + 0.0722 * b))]++;
  }
  return { luma, red, green, blue, totalPixels: pixels };
}

/** A usable channel: at least 256 counts (only the first 256 are read). */
function channelValues(values: readonly number[] | null | undefined): number[] | null {
  if (!Array.isArray(values) || values.length < 256) return null;
  return values.slice(0, 256).map((v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0));
}

/**
 * Display heights (0..1) of one channel, or null when the channel has fewer
 * than 256 values. The ends (0..3 and 252..255) are kept as counted, the rest
 * is averaged over ±2 neighbours within 4..251; the scale is min(M, 16 m)
 * (m the largest smoothed value of 4..251, M the largest overall) so that a
 * spike at either end does not flatten the rest; heights are √(v ÷ scale).
 */
export function normaliseChannel(values: readonly number[] | null | undefined): number[] | null {
  const v = channelValues(values);
  if (!v) return null;
  const smooth = v.slice();
  for (let i = 4; i <= 251; i++) {
    let sum = 0;
    let n = 0;
    for (let j = Math.max(4, i - 2); j <= Math.min(251, i + 2); j++) {
      sum += v[j];
      n++;
    }
    smooth[i] = sum / n;
  }
  let m = 0;
  for (let i = 4; i <= 251; i++) m = Math.max(m, smooth[i]);
  let M = 0;
  for (const s of smooth) M = Math.max(M, s);
  const scale = m > 0 ? Math.min(M, 16 * m) : M;
  if (scale <= 0) return smooth.map(() => 0);
  return smooth.map((s) => Math.min(1, Math.sqrt(s / scale)));
}

export interface ClippingFlags {
  shadows: boolean;
  highlights: boolean;
}

/**
 * Shadows (highlights) are clipped when min(red, green, blue) at 0 (255) is
 * above 0.3 % of the pixels (`totalPixels`, else the sum of the red counts).
 */
export function clippingFlags(h: Histogram | null | undefined): ClippingFlags {
  const none = { shadows: false, highlights: false };
  if (!h) return none;
  const r = channelValues(h.red);
  const g = channelValues(h.green);
  const b = channelValues(h.blue);
  if (!r || !g || !b) return none;
  const total =
    typeof h.totalPixels === 'number' && Number.isFinite(h.totalPixels) && h.totalPixels > 0
      ? h.totalPixels
      : r.reduce((a, c) => a + c, 0);
  if (total <= 0) return none;
  const at = (i: number) => Math.min(r[i], g[i], b[i]) / total;
  return { shadows: at(0) > 0.003, highlights: at(255) > 0.003 };
}

/** A zone of a bitmap, in bitmap pixels. */
export interface ZoneRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A zone of a bitmap and the size of its scaled copy. */
export interface ZoneCopy {
  /** Source rectangle in whole bitmap pixels. */
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  /** Size of the scaled copy that is counted. */
  dw: number;
  dh: number;
}

export interface ZonePlan extends ZoneCopy {
  scale: number;
}

/**
 * What to draw for a zone histogram: the zone in whole pixels clipped to the
 * bitmap, scaled by min(1, √(250 000 ÷ area)); null below 2 × 2 pixels.
 */
export function zoneHistogramPlan(zone: ZoneRect, bitmapW: number, bitmapH: number): ZonePlan | null {
  const vals = [zone.x, zone.y, zone.w, zone.h, bitmapW, bitmapH];
  if (!vals.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  const left = Math.max(0, Math.round(zone.x));
  const top = Math.max(0, Math.round(zone.y));
  const right = Math.min(Math.floor(bitmapW), Math.round(zone.x + zone.w));
  const bottom = Math.min(Math.floor(bitmapH), Math.round(zone.y + zone.h));
  const sw = right - left;
  const sh = bottom - top;
  if (sw < 2 || sh < 2) return null;
  const scale = Math.min(1, Math.sqrt(250000 / (sw * sh)));
  return {
    sx: left,
    sy: top,
    sw,
    sh,
    dw: Math.max(1, Math.round(sw * scale)),
    dh: Math.max(1, Math.round(sh * scale)),
    scale,
  };
}


/** Points of a channel curve in the 256 × 100 box (x = i ÷ 255 × 256, y = 100 − h × 100). */
export function histogramCurvePoints(heights: readonly number[]): { x: number; y: number }[] {
  const n = heights.length;
  return heights.map((h, i) => ({ x: n > 1 ? (i / 255) * 256 : 0, y: 100 - h * 100 }));
}

/** SVG path through those points, straight segments. */
export function histogramCurvePath(heights: readonly number[]): string {
  return histogramCurvePoints(heights)
    .map((p, i) => `${i === 0 ? 'M' : 'L'}${round3(p.x)} ${round3(p.y)}`)
    .join(' ');
}

function round3(n: number): number {
  return Math.round(n * 1000) / 1000;
}

export const HISTOGRAM_HEIGHT_KEY = 'ostrel.histogramHeight';
export const HISTOGRAM_HEIGHT_MIN = 120;
export const HISTOGRAM_HEIGHT_MAX = 360;
export const HISTOGRAM_HEIGHT_DEFAULT = 180;

export function clampHistogramHeight(v: number): number {
  if (!Number.isFinite(v)) return HISTOGRAM_HEIGHT_DEFAULT;
  return Math.min(HISTOGRAM_HEIGHT_MAX, Math.max(HISTOGRAM_HEIGHT_MIN, Math.round(v)));
}

/** The stored panel height, clamped; the default when missing or unreadable. */
export function loadHistogramHeight(): number {
  const raw = storageGet(HISTOGRAM_HEIGHT_KEY);
  if (raw === null || raw.trim() === '') return HISTOGRAM_HEIGHT_DEFAULT;
  const n = Number(raw);
  return Number.isFinite(n) ? clampHistogramHeight(n) : HISTOGRAM_HEIGHT_DEFAULT;
}

export function saveHistogramHeight(h: number): void {
  storageSet(HISTOGRAM_HEIGHT_KEY, String(clampHistogramHeight(h)));
}
