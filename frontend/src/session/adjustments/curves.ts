// Tone curves: evaluation at the 256 inputs (as the renderer reads them), the
// five stored curves and their derivation from the older per-channel curves,
// and the editing rules of points.
import type { CurvePoint, DevelopRecord } from '../develop';

export const IDENTITY_CURVE: readonly CurvePoint[] = Object.freeze([
  Object.freeze({ x: 0, y: 0 }),
  Object.freeze({ x: 255, y: 255 }),
]) as readonly CurvePoint[];

export const identityCurve = (): CurvePoint[] => [
  { x: 0, y: 0 },
  { x: 255, y: 255 },
];

/** Slots of `toneCurves`, in stored order. */
export const TONE_CURVE_SLOTS = ['rgb', 'luma', 'red', 'green', 'blue'] as const;
export type ToneCurveSlot = (typeof TONE_CURVE_SLOTS)[number];

/** Minimal distance kept between neighbouring points. */
export const POINT_GAP = 0.01;

const clamp255 = (v: number) => Math.min(255, Math.max(0, v));

/** Valid points, sorted by x, one per x (the later wins). */
export function cleanPoints(points: unknown): CurvePoint[] {
  if (!Array.isArray(points)) return [];
  const valid = points
    .filter(
      (p): p is CurvePoint =>
        !!p && typeof p === 'object' && Number.isFinite((p as CurvePoint).x) && Number.isFinite((p as CurvePoint).y),
    )
    .map((p) => ({ x: p.x, y: p.y }))
    .sort((a, b) => a.x - b.x);
  const out: CurvePoint[] = [];
  for (const p of valid) {
    if (out.length && out[out.length - 1].x === p.x) out[out.length - 1] = p;
    else out.push(p);
  }
  return out;
}

/** A curve with fewer than 2 points counts as the identity. */
export function effectivePoints(points: unknown): CurvePoint[] {
  const c = cleanPoints(points);
  return c.length < 2 ? identityCurve() : c;
}

/** The curve maps every input to itself. */
export function isIdentityCurve(points: unknown): boolean {
  const c = cleanPoints(points);
  if (c.length < 2) return true;
  return c[0].x === 0 && c[c.length - 1].x === 255 && c.every((p) => p.y === p.x);
}

/**
 * Natural cubic spline through the points, evaluated at x = 0..255. Two
 * points give a straight line, three the quadratic through them; inputs
 * outside the points take the end values; outputs are clamped to 0..255.
 */
export function evalNaturalSpline(points: unknown): number[] {
  const p = effectivePoints(points);
  const n = p.length;
  const out = new Array<number>(256);
  let f: (x: number) => number;
  if (n === 2) {
    const [a, b] = p;
    f = (x) => a.y + ((b.y - a.y) * (x - a.x)) / (b.x - a.x);
  } else if (n === 3) {
    const [a, b, c] = p;
    f = (x) =>
      (a.y * (x - b.x) * (x - c.x)) / ((a.x - b.x) * (a.x - c.x)) +
      (b.y * (x - a.x) * (x - c.x)) / ((b.x - a.x) * (b.x - c.x)) +
      (c.y * (x - a.x) * (x - b.x)) / ((c.x - a.x) * (c.x - b.x));
  } else {
    // Second derivatives M with M[0] = M[n-1] = 0 (tridiagonal system).
    const h = p.slice(1).map((q, i) => q.x - p[i].x);
    const M = new Array<number>(n).fill(0);
    const cp = new Array<number>(n).fill(0);
    const dp = new Array<number>(n).fill(0);
    for (let i = 1; i < n - 1; i++) {
      const a = h[i - 1];
      const b = 2 * (h[i - 1] + h[i]);
      const c = h[i];
      const d = 6 * ((p[i + 1].y - p[i].y) / h[i] - (p[i].y - p[i - 1].y) / h[i - 1]);
      const den = b - a * cp[i - 1];
      cp[i] = c / den;
      dp[i] = (d - a * dp[i - 1]) / den;
    }
    for (let i = n - 2; i >= 1; i--) M[i] = dp[i] - cp[i] * M[i + 1];
    f = (x) => {
      let k = 0;
      while (k < n - 2 && x > p[k + 1].x) k++;
      const hk = h[k];
      const t1 = p[k + 1].x - x;
      const t0 = x - p[k].x;
      return (
        (M[k] * t1 ** 3 + M[k + 1] * t0 ** 3) / (6 * hk) +
        (p[k].y / hk - (M[k] * hk) / 6) * t1 +
        (p[k + 1].y / hk - (M[k + 1] * hk) / 6) * t0
      );
    };
  }
  const first = p[0];
  const last = p[n - 1];
  for (let x = 0; x < 256; x++) {
    const y = x <= first.x ? first.y : x >= last.x ? last.y : f(x);
    out[x] = clamp255(y);
  }
  return out;
}

/** Monotone cubic (Fritsch–Carlson) through the points, for curves of the older form. */
export function evalMonotoneCubic(points: unknown): number[] {
  const p = effectivePoints(points);
  const n = p.length;
  const d = p.slice(1).map((q, i) => (q.y - p[i].y) / (q.x - p[i].x));
  const m = new Array<number>(n);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (let i = 1; i < n - 1; i++) m[i] = d[i - 1] * d[i] <= 0 ? 0 : (d[i - 1] + d[i]) / 2;
  for (let i = 0; i < n - 1; i++) {
    if (d[i] === 0) {
      m[i] = 0;
      m[i + 1] = 0;
      continue;
    }
    const a = m[i] / d[i];
    const b = m[i + 1] / d[i];
    const s = a * a + b * b;
    if (s > 9) {
      const t = 3 / Math.sqrt(s);
      m[i] = t * a * d[i];
      m[i + 1] = t * b * d[i];
    }
  }
  const out = new Array<number>(256);
  for (let x = 0; x < 256; x++) {
    let y: number;
    if (x <= p[0].x) y = p[0].y;
    else if (x >= p[n - 1].x) y = p[n - 1].y;
    else {
      let k = 0;
      while (k < n - 2 && x > p[k + 1].x) k++;
      const h = p[k + 1].x - p[k].x;
      const t = (x - p[k].x) / h;
      const t2 = t * t;
      const t3 = t2 * t;
      y =
        (2 * t3 - 3 * t2 + 1) * p[k].y +
        (t3 - 2 * t2 + t) * h * m[k] +
        (-2 * t3 + 3 * t2) * p[k + 1].y +
        (t3 - t2) * h * m[k + 1];
    }
    out[x] = clamp255(y);
  }
  return out;
}

/** An older curve other than the identity is set. */
export function hasOlderCurve(rec: Partial<DevelopRecord>): boolean {
  const c = rec.curves;
  if (!c || typeof c !== 'object') return false;
  return Object.values(c).some((pts) => !isIdentityCurve(pts));
}

/** The curves come from the older form (no `toneCurves`, an older curve set). */
export function usesOlderCurves(rec: Partial<DevelopRecord>): boolean {
  return !Array.isArray(rec.toneCurves) && hasOlderCurve(rec);
}

/**
 * The five curves (rgb, luma, red, green, blue). Without `toneCurves` they
 * come from the older `curves`: its luma curve goes in the luma slot when a
 * red, green or blue curve is set, otherwise in the rgb slot.
 */
export function deriveToneCurves(rec: Partial<DevelopRecord>): CurvePoint[][] {
  if (Array.isArray(rec.toneCurves)) {
    return TONE_CURVE_SLOTS.map((_, i) => effectivePoints(rec.toneCurves?.[i]));
  }
  const old = rec.curves && typeof rec.curves === 'object' ? rec.curves : {};
  const slots = TONE_CURVE_SLOTS.map(() => identityCurve());
  slots[2] = effectivePoints(old.red);
  slots[3] = effectivePoints(old.green);
  slots[4] = effectivePoints(old.blue);
  if (old.rgb) slots[0] = effectivePoints(old.rgb);
  const colour = [old.red, old.green, old.blue].some((c) => !isIdentityCurve(c));
  if (old.luma && !isIdentityCurve(old.luma)) slots[colour ? 1 : 0] = effectivePoints(old.luma);
  return slots;
}

/**
 * The `toneCurves` value after writing one curve: all five are stored, or
 * null when all five are the identity and no older curve is set.
 */
export function writeToneCurve(rec: Partial<DevelopRecord>, slot: number, points: CurvePoint[]): CurvePoint[][] | null {
  const curves = deriveToneCurves(rec);
  curves[slot] = cleanPoints(points);
  if (curves.every((c) => isIdentityCurve(c)) && !hasOlderCurve(rec)) return null;
  return curves.map((c) => (c.length < 2 ? identityCurve() : c));
}

// ---------------------------------------------------------------- editing points

/**
 * Adds a point (clamped to 0..255) in x order; a click on an existing x
 * picks that point. Answers the points and the index of the new point.
 */
export function insertPoint(points: CurvePoint[], x: number, y: number): { points: CurvePoint[]; index: number } {
  const px = clamp255(x);
  const py = clamp255(y);
  const same = points.findIndex((p) => Math.abs(p.x - px) < POINT_GAP);
  if (same >= 0) return { points, index: same };
  const next = [...points, { x: px, y: py }].sort((a, b) => a.x - b.x);
  return { points: next, index: next.findIndex((p) => p.x === px) };
}

/**
 * Moves a point: y clamped to 0..255; x kept strictly between its neighbours
 * (0.01 apart), an end point between 0 (or 255) and its neighbour.
 */
export function dragPoint(points: CurvePoint[], index: number, x: number, y: number): CurvePoint[] {
  if (index < 0 || index >= points.length) return points;
  const lo = index > 0 ? points[index - 1].x + POINT_GAP : 0;
  const hi = index < points.length - 1 ? points[index + 1].x - POINT_GAP : 255;
  const nx = Math.min(hi, Math.max(lo, x));
  const next = points.slice();
  next[index] = { x: nx, y: clamp255(y) };
  return next;
}

/** Whether a point may be removed (never the end points). */
export function canRemovePoint(points: CurvePoint[], index: number): boolean {
  return index > 0 && index < points.length - 1;
}

export function removePoint(points: CurvePoint[], index: number): CurvePoint[] {
  return canRemovePoint(points, index) ? points.filter((_, i) => i !== index) : points;
}

/** The path of a curve in the 255 × 255 box (y up). */
export function curvePath(values: readonly number[]): string {
  return values.map((v, x) => `${x === 0 ? 'M' : 'L'}${x} ${Math.round((255 - v) * 100) / 100}`).join(' ');
}
