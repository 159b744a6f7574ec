// Rules of the adjustments panel: slider values, the tone pack, white balance,
// section resets and colour presence. No React here.
import {
  defaultDevelop,
  HSL_BANDS,
  type DevelopRecord,
  type HslBandName,
  type SectionKey,
} from '../develop';
import { fileExtension, parseExif, type PhotoRecord } from '../types';

// ---------------------------------------------------------------- sliders

/** Decimals of a step: 0.05 → 2, 1 → 0. */
export function stepDecimals(step: number): number {
  if (!Number.isFinite(step)) return 0;
  const t = String(step);
  const exp = /e-(\d+)$/.exec(t);
  if (exp) return Number(exp[1]);
  const dot = t.indexOf('.');
  return dot < 0 ? 0 : t.length - dot - 1;
}

export function roundToStep(value: number, step: number): number {
  const d = stepDecimals(step);
  const f = 10 ** d;
  const r = Math.round(value * f) / f;
  return Object.is(r, -0) ? 0 : r;
}

export function clamp(v: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, v));
}

/** The shown value: the step's decimals, "0" for zero, then " " + unit when given. */
export function formatSliderValue(value: number, step: number, unit?: string): string {
  const d = stepDecimals(step);
  const n = Number.isFinite(value) ? value : 0;
  const rounded = roundToStep(n, step);
  const text = rounded === 0 ? '0' : rounded.toFixed(d);
  return unit ? `${text} ${unit}` : text;
}

/**
 * A typed value: "," is taken as the decimal point, the number is clamped to
 * the range; anything that is not a finite number keeps the old value.
 */
export function parseTypedValue(text: string, old: number, min: number, max: number): number {
  const t = String(text ?? '').trim().replace(',', '.');
  if (t === '') return old;
  const n = Number(t);
  if (!Number.isFinite(n)) return old;
  return clamp(n, min, max);
}

/** Shift + wheel: two steps, wheel up (negative delta) increases. */
export function wheelValue(value: number, deltaY: number, step: number, min: number, max: number): number {
  if (deltaY === 0 || !Number.isFinite(deltaY)) return value;
  const dir = deltaY < 0 ? 1 : -1;
  return roundToStep(clamp(value + dir * 2 * step, min, max), step);
}

/** A record value as a number (missing or invalid → fallback). */
export function num(v: unknown, fallback = 0): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// ---------------------------------------------------------------- tone

/** The older form: no `tone` while exposure, brightness, contrast or saturation is set. */
export function isOlderToneForm(rec: Partial<DevelopRecord>): boolean {
  if (Array.isArray(rec.tone)) return false;
  return [rec.exposure, rec.brightness, rec.contrast, rec.saturation].some((v) => num(v) !== 0);
}

/** [exposure, contrast, brightness, saturation] of the record's `tone` (zeros when absent). */
export function toneValues(rec: Partial<DevelopRecord>): [number, number, number, number] {
  const t = Array.isArray(rec.tone) ? rec.tone : [];
  return [num(t[0]), num(t[1]), num(t[2]), num(t[3])];
}

/** The `tone` value to store: null when all four are 0. */
export function packTone(values: readonly number[]): number[] | null {
  const v = [0, 1, 2, 3].map((i) => num(values[i]));
  return v.every((x) => x === 0) ? null : v;
}

export const TONE_INDEX = { exposure: 0, contrast: 1, brightness: 2, saturation: 3 } as const;

/** The record with one tone value changed. */
export function withToneValue(rec: DevelopRecord, key: keyof typeof TONE_INDEX, value: number): DevelopRecord {
  const v = toneValues(rec);
  v[TONE_INDEX[key]] = value;
  return { ...rec, tone: packTone(v) };
}

// ---------------------------------------------------------------- white balance

export const KELVIN_MIN = 800;
export const KELVIN_MAX = 14000;
export const TINT_MIN = -50;
export const TINT_MAX = 50;
export const DEFAULT_SHOT_KELVIN = 5000;

const RAW_ORIGINAL_EXTENSIONS = new Set([
  'raw', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'raf', 'rw2', 'orf', 'dng', 'arw', 'sr2', 'srf', 'srw', 'x3f', 'mos',
  'mef', 'mdc', '3fr', 'cine', 'ia', 'kdc', 'erf', 'dcr', 'dcs', 'drf', 'k25', 'pef', 'ptx', 'pxn', 'r3d', 'rwl',
  'rwz',
]);

/**
 * The colour temperature the photo was shot at: for a RAW original, the EXIF
 * `colorTemperatureKelvin` when it lies in 1000..50000; otherwise 5000.
 */
export function shotKelvinOf(photo: Pick<PhotoRecord, 'rawPath' | 'exifJson'> | null | undefined): number {
  if (!photo || !RAW_ORIGINAL_EXTENSIONS.has(fileExtension(photo.rawPath))) return DEFAULT_SHOT_KELVIN;
  const k = parseExif(photo)?.colorTemperatureKelvin;
  return typeof k === 'number' && Number.isFinite(k) && k >= 1000 && k <= 50000 ? k : DEFAULT_SHOT_KELVIN;
}

/** Older relative temperature/tint values are set. */
export function hasLegacyWb(rec: Partial<DevelopRecord>): boolean {
  return num(rec.temperature) !== 0 || num(rec.tint) !== 0;
}

export interface WbReadout {
  kelvin: number;
  tint: number;
  shotKelvin: number;
}

/** A readout answered by the back end, or null when it is not one. */
export function readoutFrom(v: unknown): WbReadout | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.kelvin !== 'number' || !Number.isFinite(o.kelvin)) return null;
  return { kelvin: o.kelvin, tint: num(o.tint), shotKelvin: num(o.shotKelvin, DEFAULT_SHOT_KELVIN) };
}

/** Kelvin and tint shown: from `wb`, else the older values' readout, else the shot kelvin and 0. */
export function wbShown(rec: Partial<DevelopRecord>, shot: number, legacy: WbReadout | null): { kelvin: number; tint: number } {
  const wb = rec.wb;
  if (Array.isArray(wb) && typeof wb[0] === 'number' && Number.isFinite(wb[0])) return { kelvin: wb[0], tint: num(wb[1]) };
  if (hasLegacyWb(rec) && legacy) return { kelvin: legacy.kelvin, tint: legacy.tint };
  return { kelvin: shot, tint: 0 };
}

/**
 * The `wb` to store for a kelvin and tint: kelvin rounded into 800..14000,
 * tint rounded into −50..50; null when back at the shot kelvin with tint 0 and
 * no older value set.
 */
export function wbValue(kelvin: number, tint: number, shot: number, rec: Partial<DevelopRecord>): number[] | null {
  const k = clamp(Math.round(num(kelvin, shot)), KELVIN_MIN, KELVIN_MAX);
  const t = clamp(Math.round(num(tint)), TINT_MIN, TINT_MAX) || 0;
  if (k === Math.round(shot) && t === 0 && !hasLegacyWb(rec)) return null;
  return [k, t, shot];
}

// ---------------------------------------------------------------- sections

export type AdjustmentSection = 'basic' | 'color' | 'mixer' | 'curves' | 'levels' | 'details';

/** The section switch each panel section answers to. */
export const SECTION_VISIBILITY_KEY: Record<AdjustmentSection, SectionKey> = {
  basic: 'basic',
  color: 'color',
  mixer: 'color',
  curves: 'curves',
  levels: 'levels',
  details: 'details',
};

/** The develop fields each panel section covers. */
export const SECTION_FIELDS: Record<AdjustmentSection, readonly (keyof DevelopRecord)[]> = {
  basic: ['tone', 'exposure', 'brightness', 'contrast', 'highlights', 'shadows', 'whites', 'blacks', 'saturation', 'toneMapper'],
  color: ['temperature', 'tint', 'wb', 'vibrance', 'colorGrading', 'colorCalibration'],
  mixer: ['hsl'],
  curves: ['curves', 'toneCurves'],
  levels: ['levels'],
  details: ['sharpness', 'clarity', 'dehaze', 'structure', 'lumaNoiseReduction', 'colorNoiseReduction'],
};

/** What resetting a section restores (applied as one preset batch): its fields' defaults. */
export function sectionResetValues(section: AdjustmentSection): Record<string, unknown> {
  const d = defaultDevelop();
  return Object.fromEntries(SECTION_FIELDS[section].map((k) => [k, d[k]]));
}

/** JSON with object keys sorted, so that key order never counts as a change. */
export function stableJson(v: unknown): string {
  const norm = (x: unknown): unknown => {
    if (Array.isArray(x)) return x.map(norm);
    if (x && typeof x === 'object') {
      const o = x as Record<string, unknown>;
      return Object.fromEntries(
        Object.keys(o)
          .filter((k) => o[k] !== undefined)
          .sort()
          .map((k) => [k, norm(o[k])]),
      );
    }
    return x;
  };
  return JSON.stringify(norm(v)) ?? 'undefined';
}

/**
 * Whether a section differs from its reset values. A missing value counts as
 * a change only when its default is a non-zero scalar other than "basic".
 */
export function sectionHasChanges(rec: Partial<DevelopRecord> | Record<string, unknown>, section: AdjustmentSection): boolean {
  const r = rec as Record<string, unknown>;
  return Object.entries(sectionResetValues(section)).some(([key, def]) => {
    const v = r[key];
    if (v === undefined) {
      const scalar = typeof def === 'number' || typeof def === 'string' || typeof def === 'boolean';
      return scalar && def !== 0 && def !== 'basic' && def !== false && def !== '';
    }
    return stableJson(v) !== stableJson(def);
  });
}

// ---------------------------------------------------------------- colour mixer

export const HSL_BAND_INFO: { key: HslBandName; name: string; color: string }[] = [
  { key: 'reds', name: 'Rouges', color: '#f87171' },
  { key: 'oranges', name: 'Orangés', color: '#fb923c' },
  { key: 'yellows', name: 'Jaunes', color: '#facc15' },
  { key: 'greens', name: 'Verts', color: '#4ade80' },
  { key: 'aquas', name: 'Cyans', color: '#2dd4bf' },
  { key: 'blues', name: 'Bleus', color: '#60a5fa' },
  { key: 'purples', name: 'Violets', color: '#a78bfa' },
  { key: 'magentas', name: 'Magentas', color: '#f472b6' },
];

export const PRESENCE_THRESHOLD = 0.03;

export interface HslPresence {
  /** Per band (reds … magentas): at least 3 % of the photo or zone. */
  present: boolean[];
  /** Index of the most present band. */
  mostPresent: number;
}

/** The eight fractions answered by the back end, or null when unusable. */
export function presenceFractions(v: unknown): number[] | null {
  if (!Array.isArray(v) || v.length < HSL_BANDS.length) return null;
  const out = v.slice(0, HSL_BANDS.length).map((x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0));
  return out;
}

export function hslPresence(fractions: readonly number[] | null | undefined): HslPresence | null {
  if (!fractions || fractions.length < HSL_BANDS.length) return null;
  const f = fractions.slice(0, HSL_BANDS.length).map((x) => num(x));
  let most = 0;
  f.forEach((x, i) => {
    if (x > f[most]) most = i;
  });
  return { present: f.map((x) => x >= PRESENCE_THRESHOLD), mostPresent: most };
}

/** A band is set when any of its three values is non-zero. */
export function bandIsSet(rec: Partial<DevelopRecord>, band: HslBandName): boolean {
  const b = rec.hsl?.[band];
  return !!b && (num(b.hue) !== 0 || num(b.saturation) !== 0 || num(b.luminance) !== 0);
}

/** The swatch title: the name, " (réglés)" when set, the absence suffix when absent. */
export function swatchTitle(name: string, set: boolean, absent: boolean, where: 'la photo' | 'la zone' = 'la photo'): string {
  return `${name}${set ? ' (réglés)' : ''}${absent ? ` : presque absents de ${where}` : ''}`;
}
