// Develop presets as the toolbar reads and writes them: the values a chosen
// preset applies, and the record a new or saved preset stores.
import { HSL_BANDS, type DevelopRecord, type HslBandName } from '../develop';
import { curvePoints, isPlainObject, presetRecord } from './replay';

/** A preset as `preset_list` answers it. */
export interface PresetSummary {
  id: string;
  name: string;
  description?: string | null;
  isDefaultForRawImport?: boolean;
  createdAt?: string;
  updatedAt?: string;
}

/** The drop-down label: the name, with a star for the preset used by default for RAW imports. */
export function presetLabel(p: PresetSummary): string {
  return p.isDefaultForRawImport ? `${p.name} ⭐` : p.name;
}

export function readPresetList(answer: unknown): PresetSummary[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((p): p is PresetSummary => isPlainObject(p) && typeof p.id === 'string' && typeof p.name === 'string');
}

/** Columns whose values go to the record under the same name. */
export const PRESET_DIRECT_COLUMNS = [
  'exposure', 'brightness', 'contrast', 'highlights', 'shadows', 'whites', 'blacks', 'temperature', 'tint', 'vibrance',
  'saturation', 'clarity', 'sharpness',
] as const;

/** Columns renamed on the way to the record. */
export const PRESET_RENAMED_COLUMNS: Readonly<Record<string, string>> = {
  vignette: 'vignetteAmount',
  grain: 'grainAmount',
  noiseReduction: 'lumaNoiseReduction',
};

/** Colour suffix of the hsl columns for each band. */
const BAND_SUFFIX: Record<HslBandName, string> = {
  reds: 'Red',
  oranges: 'Orange',
  yellows: 'Yellow',
  greens: 'Green',
  aquas: 'Cyan',
  blues: 'Blue',
  purples: 'Purple',
  magentas: 'Magenta',
};

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/**
 * The values a chosen preset applies as one batch: its stored record when it
 * has one, else its columns mapped onto the develop record.
 */
export function presetValues(preset: unknown): Record<string, unknown> {
  if (!isPlainObject(preset)) return {};
  let stored: unknown = preset.adjustmentsJson;
  for (let i = 0; i < 2 && typeof stored === 'string'; i++) {
    try {
      stored = JSON.parse(stored) as unknown;
    } catch {
      stored = null;
    }
  }
  if (isPlainObject(stored)) return stored;

  const out: Record<string, unknown> = {};
  for (const k of PRESET_DIRECT_COLUMNS) {
    const v = num(preset[k]);
    if (v !== undefined) out[k] = v;
  }
  for (const [column, key] of Object.entries(PRESET_RENAMED_COLUMNS)) {
    const v = num(preset[column]);
    if (v !== undefined) out[key] = v;
  }
  const hsl: Record<string, { hue: number; saturation: number; luminance: number }> = {};
  let anyBand = false;
  for (const b of HSL_BANDS) {
    const s = BAND_SUFFIX[b];
    const hue = num(preset[`hue${s}`]);
    const saturation = num(preset[`saturation${s}`]);
    const luminance = num(preset[`luminance${s}`]);
    if (hue === undefined && saturation === undefined && luminance === undefined) continue;
    anyBand = true;
    hsl[b] = { hue: hue ?? 0, saturation: saturation ?? 0, luminance: luminance ?? 0 };
  }
  if (anyBand) out.hsl = hsl;
  const luma = curvePoints(preset.lumaCurve);
  if (luma && luma.length > 0) out.lumaCurve = luma;
  return out;
}

/** The columns of a record (the inverse mapping), for readers of the preset's own columns. */
function recordColumns(record: DevelopRecord): Record<string, unknown> {
  const r = record as unknown as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const k of PRESET_DIRECT_COLUMNS) {
    const v = num(r[k]);
    if (v !== undefined) out[k] = v;
  }
  for (const [column, key] of Object.entries(PRESET_RENAMED_COLUMNS)) {
    const v = num(r[key]);
    if (v !== undefined) out[column] = v;
  }
  for (const b of HSL_BANDS) {
    const band = record.hsl?.[b];
    if (!band) continue;
    const s = BAND_SUFFIX[b];
    out[`hue${s}`] = num(band.hue) ?? 0;
    out[`saturation${s}`] = num(band.saturation) ?? 0;
    out[`luminance${s}`] = num(band.luminance) ?? 0;
  }
  const luma = curvePoints(record.curves?.luma);
  if (luma && luma.length > 0) out.lumaCurvePoints = luma.map((p) => [p.x, p.y]);
  return out;
}

/** The `params` of `preset_create` and `preset_update`: the record's fields and its stored record. */
export function presetParams(name: string, record: DevelopRecord): Record<string, unknown> {
  const fields: Record<string, unknown> = { ...(record as unknown as Record<string, unknown>) };
  // LUT data can be large and is never part of a preset.
  delete fields.lutData;
  return {
    ...fields,
    ...recordColumns(record),
    name,
    description: null,
    adjustmentsJson: JSON.stringify(presetRecord(record)),
  };
}

/** What "changed since chosen" compares: the record as a preset would store it. */
export function presetFingerprint(record: DevelopRecord): string {
  return JSON.stringify(presetRecord(record));
}

/** Whether the history went back past the step at which the preset was applied. */
export function presetUndone(historySequence: number, appliedSequence: number | null): boolean {
  return appliedSequence !== null && historySequence < appliedSequence;
}
