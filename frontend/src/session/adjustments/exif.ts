// The three EXIF facts shown under the histogram: ISO, shutter speed, f-number.

export const UNKNOWN = '—';

export interface ExifRow {
  iso: string;
  shutter: string;
  aperture: string;
}

/** A positive finite number from a number, a numeric text or a "1/125" fraction. */
function positive(v: unknown): number | null {
  let n: number;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string') {
    const t = v.trim().replace(',', '.');
    const frac = /^(\d+(?:\.\d+)?)\s*\/\s*(\d+(?:\.\d+)?)$/.exec(t);
    n = frac ? Number(frac[1]) / Number(frac[2]) : t === '' ? NaN : Number(t);
  } else return null;
  return Number.isFinite(n) && n > 0 ? n : null;
}

/** Up to two decimals, without trailing zeros. */
function short(n: number): string {
  return String(Math.round(n * 100) / 100);
}

export function formatIso(v: unknown): string {
  const n = positive(v);
  return n === null ? UNKNOWN : `ISO ${Math.round(n)}`;
}

/** At least one second: "2 s"; below: "1/125 s". */
export function formatShutter(v: unknown): string {
  const n = positive(v);
  if (n === null) return UNKNOWN;
  if (n >= 1) return `${short(n)} s`;
  return `1/${Math.round(1 / n)} s`;
}

export function formatAperture(v: unknown): string {
  const n = positive(v);
  return n === null ? UNKNOWN : `f/${short(n)}`;
}

/** The row's cells; null when there is no EXIF record at all. */
export function exifRow(exif: Record<string, unknown> | null | undefined): ExifRow | null {
  if (!exif || typeof exif !== 'object') return null;
  return {
    iso: formatIso(exif.iso),
    shutter: formatShutter(exif.exposureTime),
    aperture: formatAperture(exif.fNumber),
  };
}
