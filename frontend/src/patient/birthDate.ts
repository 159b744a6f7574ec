// Rules of the birth-date field: digits shown as JJ/MM/AAAA, real calendar
// dates only, arrow-key stepping of the part under the caret.

export interface Ymd {
  y: number;
  m: number;
  d: number;
}

export function daysInMonth(y: number, m: number): number {
  return new Date(Date.UTC(y, m, 0)).getUTCDate();
}

export function isRealDate(y: number, m: number, d: number): boolean {
  return Number.isInteger(y) && Number.isInteger(m) && Number.isInteger(d) && y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

/** At most 8 digits of the text, nothing else. */
export function onlyDigits(text: string): string {
  return (text ?? '').replace(/\D/g, '').slice(0, 8);
}

/** "31122020" -> "31/12/2020"; a "/" follows the second and the fourth digit. */
export function formatDigits(digits: string): string {
  const d = onlyDigits(digits);
  if (d.length <= 2) return d.length === 2 ? `${d}/` : d;
  if (d.length <= 4) return `${d.slice(0, 2)}/${d.slice(2)}${d.length === 4 ? '/' : ''}`;
  return `${d.slice(0, 2)}/${d.slice(2, 4)}/${d.slice(4)}`;
}

/** Display form of the digits without a trailing "/" (what the field shows once typed). */
export function displayOf(text: string): string {
  const d = onlyDigits(text);
  if (d.length <= 2) return d;
  if (d.length <= 4) return `${d.slice(0, 2)}/${d.slice(2)}`;
  return `${d.slice(0, 2)}/${d.slice(2, 4)}/${d.slice(4)}`;
}

/** The date of a field text holding eight digits of a real date, else null. */
export function parseField(text: string): Ymd | null {
  const d = onlyDigits(text);
  if (d.length !== 8) return null;
  const r = { d: Number(d.slice(0, 2)), m: Number(d.slice(2, 4)), y: Number(d.slice(4)) };
  return isRealDate(r.y, r.m, r.d) ? r : null;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function toIso(v: Ymd): string {
  return `${pad(v.y, 4)}-${pad(v.m)}-${pad(v.d)}`;
}

export function toDisplay(v: Ymd): string {
  return `${pad(v.d)}/${pad(v.m)}/${pad(v.y, 4)}`;
}

/** Field text -> "YYYY-MM-DD", or null when it is not a real date. */
export function fieldToIso(text: string): string | null {
  const v = parseField(text);
  return v ? toIso(v) : null;
}

/** Strict year-month-day (4, 2 and 2 digits) of a real date, else null. */
export function parseIso(text: string | null | undefined): Ymd | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!m) return null;
  const v = { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) };
  return isRealDate(v.y, v.m, v.d) ? v : null;
}

/** "YYYY-MM-DD" (or a date-time beginning so) -> "JJ/MM/AAAA"; "" when unreadable. */
export function isoToField(text: string | null | undefined): string {
  const v = parseIso((text ?? '').slice(0, 10));
  return v ? toDisplay(v) : '';
}

export function todayYmd(now: Date = new Date()): Ymd {
  return { y: now.getFullYear(), m: now.getMonth() + 1, d: now.getDate() };
}

export function compareYmd(a: Ymd, b: Ymd): number {
  return a.y - b.y || a.m - b.m || a.d - b.d;
}

export function isFuture(v: Ymd, now: Date = new Date()): boolean {
  return compareYmd(v, todayYmd(now)) > 0;
}

/** Field state: empty, incomplete or impossible, future, or a valid date. */
export function fieldState(text: string, now: Date = new Date()): 'empty' | 'invalid' | 'future' | 'valid' {
  if (!onlyDigits(text)) return 'empty';
  const v = parseField(text);
  if (!v) return 'invalid';
  return isFuture(v, now) ? 'future' : 'valid';
}

/** Keys the field lets through; digits only when fewer than 8 are held (or some are selected). */
export function keyAllowed(e: { key: string; ctrlKey?: boolean; metaKey?: boolean }, digitCount: number, hasSelection: boolean): boolean {
  if (['Backspace', 'Delete', 'Tab', 'Escape', 'Enter', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) return true;
  if ((e.ctrlKey || e.metaKey) && ['a', 'c', 'v', 'x'].includes(e.key.toLowerCase())) return true;
  if (/^\d$/.test(e.key)) return digitCount < 8 || hasSelection;
  return false;
}

/**
 * Arrow Up (+1) / Arrow Down (-1) on the part under the caret: day (caret
 * 0-2), month (3-5), year (further). Missing parts come from today. Answers
 * the new text and the selection of the stepped part.
 */
export function stepField(text: string, caret: number, delta: 1 | -1, now: Date = new Date()): { text: string; start: number; end: number } {
  const digits = onlyDigits(text);
  const today = todayYmd(now);
  let d = digits.length >= 2 ? Number(digits.slice(0, 2)) : today.d;
  let m = digits.length >= 4 ? Number(digits.slice(2, 4)) : today.m;
  let y = digits.length >= 8 ? Number(digits.slice(4, 8)) : today.y;
  if (m < 1 || m > 12) m = today.m;
  if (y < 1900 || y > 2100) y = Math.min(2100, Math.max(1900, y || today.y));
  if (d < 1) d = 1;
  if (d > daysInMonth(y, m)) d = daysInMonth(y, m);
  const part = caret <= 2 ? 'day' : caret <= 5 ? 'month' : 'year';
  if (part === 'day') {
    const t = new Date(Date.UTC(y, m - 1, d + delta));
    y = t.getUTCFullYear();
    m = t.getUTCMonth() + 1;
    d = t.getUTCDate();
  } else if (part === 'month') {
    m += delta;
    if (m > 12) {
      m = 1;
      y += 1;
    } else if (m < 1) {
      m = 12;
      y -= 1;
    }
    d = Math.min(d, daysInMonth(y, m));
  } else {
    y += delta;
    d = Math.min(d, daysInMonth(y, m));
  }
  if (y < 1900) y = 1900;
  if (y > 2100) y = 2100;
  d = Math.min(d, daysInMonth(y, m));
  const out = toDisplay({ y, m, d });
  const [start, end] = part === 'day' ? [0, 2] : part === 'month' ? [3, 5] : [6, 10];
  return { text: out, start, end };
}

/** Whole years between the birth date and now, the birthday not yet reached counting one less. */
export function ageOn(birthIso: string | null | undefined, now: Date = new Date()): number | null {
  const v = parseIso((birthIso ?? '').slice(0, 10));
  if (!v) return null;
  const t = todayYmd(now);
  let age = t.y - v.y;
  if (t.m < v.m || (t.m === v.m && t.d < v.d)) age -= 1;
  return age;
}
