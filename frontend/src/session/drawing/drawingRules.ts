// Pure rules of the healing tool ("Correcteur") and the drawing tool
// ("Dessin"): spot hit test, drags and sizes; shapes as strokes, the circle
// limits, the eraser cut; what a keep writes and the pending drawings.
// Positions are normalised to the proxy (x ÷ width, y ÷ height, in the
// proxy's own orientation); radii are fractions of its shorter side, line
// widths fractions of its width. No React, no DOM, no commands.
import type { Stroke } from '../history/handle';
import { normalizeStrokes } from '../history/replay';

export interface Point {
  x: number;
  y: number;
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

// ===========================================================================
// Healing

/** A healing spot: target centre (x, y), source centre (sx, sy), radius r. */
export interface HealSpot {
  x: number;
  y: number;
  r: number;
  sx: number;
  sy: number;
}

export const HEAL_SIZE_MIN = 0.3;
export const HEAL_SIZE_MAX = 8;
export const HEAL_SIZE_DEFAULT = 1.5;
export const HEAL_RADIUS_MIN = 0.003;
export const HEAL_RADIUS_MAX = 0.08;
/** Hit tolerance around a spot's edge, in screen pixels. */
export const HEAL_HIT_TOLERANCE = 7;
/** A press and release closer than this (screen pixels) is a click. */
export const CLICK_SLOP = 5;

export type SpotPart = 'taille' | 'source' | 'deplacer';

export interface SpotHit {
  index: number;
  part: SpotPart;
}

/** The proxy's size in pixels. */
export interface ProxySize {
  w: number;
  h: number;
}

/**
 * The spot part under a point given in proxy pixels: the selected spot
 * first, then the others from the last to the first. Within `tolerance`
 * (proxy pixels) of the target circle's edge: "taille"; inside the source
 * circle: "source"; inside the target circle: "deplacer".
 */
export function hitTestSpot(
  spots: readonly HealSpot[],
  selected: number | null,
  px: number,
  py: number,
  proxy: ProxySize,
  tolerance: number,
): SpotHit | null {
  const order: number[] = [];
  if (selected !== null && selected >= 0 && selected < spots.length) order.push(selected);
  for (let i = spots.length - 1; i >= 0; i--) if (i !== selected) order.push(i);
  const side = Math.min(proxy.w, proxy.h);
  for (const i of order) {
    const s = spots[i];
    const rad = s.r * side;
    const dt = Math.hypot(px - s.x * proxy.w, py - s.y * proxy.h);
    if (Math.abs(dt - rad) <= tolerance) return { index: i, part: 'taille' };
    const ds = Math.hypot(px - s.sx * proxy.w, py - s.sy * proxy.h);
    if (ds <= rad) return { index: i, part: 'source' };
    if (dt <= rad) return { index: i, part: 'deplacer' };
  }
  return null;
}

/** The cursor over a hit ("ew-resize" to resize, "move" otherwise), else a crosshair. */
export function spotCursor(hit: SpotHit | null): string {
  if (!hit) return 'crosshair';
  return hit.part === 'taille' ? 'ew-resize' : 'move';
}

/** Keeps a spot radius within 0.3 % .. 8 % of the shorter side. */
export function clampSpotRadius(r: number): number {
  return clamp(r, HEAL_RADIUS_MIN, HEAL_RADIUS_MAX);
}

/**
 * A spot dragged from `start` (the spot at the press) by a normalised
 * displacement, or resized to the pointer (proxy pixels) for "taille".
 * Centres stay within 0..1; the radius within 0.003..0.08.
 */
export function dragSpot(
  start: HealSpot,
  part: SpotPart,
  drag: { dx: number; dy: number; px: number; py: number },
  proxy: ProxySize,
): HealSpot {
  if (part === 'source') return { ...start, sx: clamp(start.sx + drag.dx, 0, 1), sy: clamp(start.sy + drag.dy, 0, 1) };
  if (part === 'deplacer') return { ...start, x: clamp(start.x + drag.dx, 0, 1), y: clamp(start.y + drag.dy, 0, 1) };
  const d = Math.hypot(drag.px - start.x * proxy.w, drag.py - start.y * proxy.h);
  return { ...start, r: clampSpotRadius(d / Math.min(proxy.w, proxy.h)) };
}

/** The panel size (percent, one decimal) a spot radius shows. */
export function sizeFromRadius(r: number): number {
  return Math.round(r * 1000) / 10;
}

/** The slider's size kept within 0.3..8. */
export function clampHealSize(size: number): number {
  return clamp(size, HEAL_SIZE_MIN, HEAL_SIZE_MAX);
}

/** "[" (dir −1) or "]" (dir +1): the size divided or multiplied by 1.15, rounded to 0.1, within 0.3..8. */
export function stepHealSize(size: number, dir: -1 | 1): number {
  const next = dir < 0 ? size / 1.15 : size * 1.15;
  return clampHealSize(Math.round(next * 10) / 10);
}

/** The spots with the selected one's radius set from a size (r = size ÷ 100); same list without a valid selection. */
export function applySizeToSpot(spots: HealSpot[], index: number | null, size: number): HealSpot[] {
  if (index === null || index < 0 || index >= spots.length) return spots;
  const r = clampHealSize(size) / 100;
  return spots.map((s, i) => (i === index ? { ...s, r } : s));
}

/** The spots with one replaced. */
export function replaceSpot(spots: HealSpot[], index: number, spot: HealSpot): HealSpot[] {
  if (index < 0 || index >= spots.length) return spots;
  return spots.map((s, i) => (i === index ? spot : s));
}

/** The spots without one ("Retirer", Delete). */
export function removeSpot(spots: HealSpot[], index: number | null): HealSpot[] {
  if (index === null || index < 0 || index >= spots.length) return spots;
  return spots.filter((_, i) => i !== index);
}

/** Whether a press and its release are a click (moved less than 5 screen pixels). */
export function isClick(press: Point, release: Point): boolean {
  return Math.hypot(release.x - press.x, release.y - press.y) < CLICK_SLOP;
}

/** Whether a normalised point is on the image. */
export function insideImage(p: Point): boolean {
  return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1;
}

/** The arguments of `healing_find_source` for a click at a normalised point with the panel's size. */
export function findSourceArgs(proxyPath: string, spots: readonly HealSpot[], p: Point, size: number) {
  return { proxyPath, spots: spots.slice(), x: p.x, y: p.y, r: size / 100 };
}

/** A spot as the back end answers it, or null when malformed. */
export function readHealSpot(v: unknown): HealSpot | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const keys = ['x', 'y', 'r', 'sx', 'sy'] as const;
  if (!keys.every((k) => typeof o[k] === 'number' && Number.isFinite(o[k]))) return null;
  return { x: o.x as number, y: o.y as number, r: o.r as number, sx: o.sx as number, sy: o.sy as number };
}

/** The spots with a new one appended, and its index (the selected spot); unchanged for a malformed answer. */
export function appendSpot(spots: HealSpot[], answer: unknown): { spots: HealSpot[]; selected: number | null } {
  const spot = readHealSpot(answer);
  if (!spot) return { spots, selected: null };
  return { spots: [...spots, spot], selected: spots.length };
}

/** The selected spot's index while it is valid for this photo and in range, else null. */
export function validSelectedSpot(
  selected: { photoId: number | string; index: number } | null,
  healingOn: boolean,
  photoId: number | string | null,
  count: number,
): number | null {
  if (!selected || !healingOn || selected.photoId !== photoId) return null;
  return selected.index >= 0 && selected.index < count ? selected.index : null;
}

/** "Aucune correction", "1 correction", n + " corrections". */
export function healCountText(n: number): string {
  if (n <= 0) return 'Aucune correction';
  return n === 1 ? '1 correction' : n + ' corrections';
}

/** The line under the size slider. */
export function healSizeHint(hasSelection: boolean): string {
  return hasSelection ? 'Correction sélectionnée (en jaune) : la taille s\'y applique, Suppr la retire' : '[ et ] pour ajuster la taille';
}

// ===========================================================================
// Drawing shapes

export type DrawTool = 'pencil' | 'line' | 'circle' | 'rectangle' | 'eraser';
export type CircleFrom = 'edge' | 'center';

/** A drawn shape (a drawing stroke). */
export interface DrawShape extends Stroke {
  v: 2;
  tool: DrawTool;
  color: string;
  width: number;
  lw: number;
  points: Point[];
  /** Eraser only: proxy height ÷ proxy width. */
  ar?: number;
}

export const DRAW_COLORS: readonly { label: string; color: string }[] = [
  { label: 'Gris', color: '#808080' },
  { label: 'Violet', color: '#7c3aed' },
  { label: 'Rouge', color: '#ef4444' },
  { label: 'Orange', color: '#f59e0b' },
  { label: 'Jaune', color: '#facc15' },
  { label: 'Vert', color: '#22c55e' },
  { label: 'Bleu', color: '#3b82f6' },
  { label: 'Blanc', color: '#ffffff' },
  { label: 'Noir', color: '#000000' },
];
export const DRAW_WIDTH_MIN = 1;
export const DRAW_WIDTH_MAX = 20;
export const CIRCLE_FROM_KEY = 'ostrel_circle_from';

/**
 * The line width of a new shape as a fraction of the proxy width:
 * width × canvas pixels per CSS pixel ÷ display scale ÷ proxy width.
 */
export function lineWidthFraction(width: number, dpr: number, displayScale: number, proxyW: number): number {
  return (width * dpr) / displayScale / proxyW;
}

/** A point kept inside the image. */
export function clampToImage(p: Point): Point {
  return { x: clamp(p.x, 0, 1), y: clamp(p.y, 0, 1) };
}

/** The largest circle radius (proxy pixels) around a centre that stays inside the image. */
function roomAround(c: Point, proxy: ProxySize): number {
  return Math.max(0, Math.min(c.x * proxy.w, (1 - c.x) * proxy.w, c.y * proxy.h, (1 - c.y) * proxy.h));
}

/** A circle drawn from its centre: the edge point pulled in towards the centre so that the circle stays inside. */
export function pullEdgeInside(center: Point, edge: Point, proxy: ProxySize): Point {
  const c = clampToImage(center);
  const dx = (edge.x - c.x) * proxy.w;
  const dy = (edge.y - c.y) * proxy.h;
  const d = Math.hypot(dx, dy);
  const room = roomAround(c, proxy);
  if (d <= room) return clampToImage(edge);
  if (d === 0) return c;
  const k = room / d;
  return { x: c.x + (dx * k) / proxy.w, y: c.y + (dy * k) / proxy.h };
}

/**
 * A circle drawn from the edge: the end point limited along the drag so that
 * the circle through both points (diameter start–end) stays inside.
 */
export function limitEdgeEnd(start: Point, end: Point, proxy: ProxySize): Point {
  const s = clampToImage(start);
  const e = clampToImage(end);
  const fits = (t: number) => {
    const p = { x: s.x + (e.x - s.x) * t, y: s.y + (e.y - s.y) * t };
    const mid = { x: (s.x + p.x) / 2, y: (s.y + p.y) / 2 };
    const r = Math.hypot((p.x - s.x) * proxy.w, (p.y - s.y) * proxy.h) / 2;
    return r <= roomAround(mid, proxy) + 1e-9;
  };
  if (fits(1)) return e;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i++) {
    const m = (lo + hi) / 2;
    if (fits(m)) lo = m;
    else hi = m;
  }
  return { x: s.x + (e.x - s.x) * lo, y: s.y + (e.y - s.y) * lo };
}

/** The points of a shape in progress with the pointer at `p` (every point clamped into the image). */
export function extendShape(
  tool: DrawTool,
  points: readonly Point[],
  p: Point,
  circleFrom: CircleFrom,
  proxy: ProxySize,
): Point[] {
  const q = clampToImage(p);
  if (points.length === 0) return [q];
  if (tool === 'pencil' || tool === 'eraser') return [...points, q];
  const start = points[0];
  if (tool === 'circle') return [start, circleFrom === 'center' ? pullEdgeInside(start, q, proxy) : limitEdgeEnd(start, q, proxy)];
  return [start, q];
}

/**
 * The finished shape's points, or null with fewer than two. A circle drawn
 * from the edge becomes [midpoint of the two, end point].
 */
export function finishShapePoints(tool: DrawTool, points: readonly Point[], circleFrom: CircleFrom): Point[] | null {
  if (points.length < 2) return null;
  if (tool === 'circle' && circleFrom === 'edge') {
    const a = points[0];
    const b = points[points.length - 1];
    return [{ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, b];
  }
  if (tool === 'line' || tool === 'rectangle' || tool === 'circle') return [points[0], points[points.length - 1]];
  return points.slice();
}

/** An older stroke (points and width in proxy pixels) in the current form; a current one unchanged. */
export function toCurrentShape(s: Stroke, proxy: ProxySize): DrawShape {
  if (s.v === 2) return s as DrawShape;
  const width = typeof s.width === 'number' ? s.width : 3;
  return {
    ...s,
    v: 2,
    tool: s.tool as DrawTool,
    color: typeof s.color === 'string' ? s.color : '#808080',
    width,
    lw: width / proxy.w,
    points: s.points.map((p) => ({ x: p.x / proxy.w, y: p.y / proxy.h })),
  };
}

// ---------------------------------------------------------------------------
// Drawing settings

export interface DrawSettings {
  tool: DrawTool | 'pan';
  color: string;
  /** The width in use (1..20 px). */
  width: number;
  /** The width kept for the pen tools while the eraser is on. */
  penWidth: number;
  /** The width kept for the eraser while a pen tool is on. */
  eraserWidth: number;
  circleFrom: CircleFrom;
}

export function defaultDrawSettings(): DrawSettings {
  return { tool: 'pencil', color: '#808080', width: 3, penWidth: 3, eraserWidth: 20, circleFrom: 'edge' };
}

/** The circle mode stored under `ostrel_circle_from`: "edge" unless "center". */
export function readCircleFrom(stored: unknown): CircleFrom {
  return stored === 'center' ? 'center' : 'edge';
}

/** A width kept within 1..20 px (whole pixels). */
export function clampDrawWidth(width: number): number {
  return clamp(Math.round(width), DRAW_WIDTH_MIN, DRAW_WIDTH_MAX);
}

/**
 * The settings with another tool. Switching to the eraser stores the current
 * width as the pen width and restores the eraser width; switching back does
 * the reverse.
 */
export function switchDrawTool(settings: DrawSettings, tool: DrawTool | 'pan'): DrawSettings {
  const wasEraser = settings.tool === 'eraser';
  const isEraser = tool === 'eraser';
  if (!wasEraser && isEraser) return { ...settings, tool, penWidth: settings.width, width: settings.eraserWidth };
  if (wasEraser && !isEraser) return { ...settings, tool, eraserWidth: settings.width, width: settings.penWidth };
  return { ...settings, tool };
}

// ---------------------------------------------------------------------------
// Local undo history of one viewer

export const DRAW_HISTORY_MAX = 100;

export interface DrawHistory {
  states: Stroke[][];
  index: number;
}

/** A history holding one state (after a load or on another photo). */
export function resetDrawHistory(strokes: Stroke[]): DrawHistory {
  return { states: [strokes], index: 0 };
}

/**
 * The history with a committed state: the redo states are dropped, a state
 * equal to the current one adds nothing, and only the last 100 are kept.
 */
export function commitDrawState(h: DrawHistory, strokes: Stroke[]): DrawHistory {
  const current = h.states[h.index];
  if (current && JSON.stringify(current) === JSON.stringify(strokes)) return h;
  const states = [...h.states.slice(0, h.index + 1), strokes];
  const drop = Math.max(0, states.length - DRAW_HISTORY_MAX);
  return { states: states.slice(drop), index: states.length - 1 - drop };
}

/** One step back or forward (same history at either end); the strokes are `states[index]`. */
export function stepDrawHistory(h: DrawHistory, dir: -1 | 1): DrawHistory {
  const index = h.index + dir;
  if (index < 0 || index >= h.states.length) return h;
  return { ...h, index };
}

// ---------------------------------------------------------------------------
// Moving and scaling a selection

export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** The bounding box of shapes (normalised); a circle counts as its centre ± radius (radius measured in proxy pixels). */
export function shapesBox(shapes: readonly DrawShape[], proxy: ProxySize): Box | null {
  let box: Box | null = null;
  const add = (x0: number, y0: number, x1: number, y1: number) => {
    box = box
      ? { x0: Math.min(box.x0, x0), y0: Math.min(box.y0, y0), x1: Math.max(box.x1, x1), y1: Math.max(box.y1, y1) }
      : { x0, y0, x1, y1 };
  };
  for (const s of shapes) {
    if (!s.points.length) continue;
    if (s.tool === 'circle' && s.points.length >= 2) {
      const c = s.points[0];
      const e = s.points[s.points.length - 1];
      const r = Math.hypot((e.x - c.x) * proxy.w, (e.y - c.y) * proxy.h);
      add(c.x - r / proxy.w, c.y - r / proxy.h, c.x + r / proxy.w, c.y + r / proxy.h);
    } else for (const p of s.points) add(p.x, p.y, p.x, p.y);
  }
  return box;
}

/** A move's displacement limited so that the selection's box stays inside the image. */
export function limitMove(box: Box, dx: number, dy: number): { dx: number; dy: number } {
  return { dx: clamp(dx, -box.x0, 1 - box.x1), dy: clamp(dy, -box.y0, 1 - box.y1) };
}

/**
 * The scale factor about the fixed corner `fixed` of the box, the moving
 * corner being the opposite one: the projection of the pointer's
 * displacement on the diagonal, at least 0.05 and at most what keeps the
 * box inside the image.
 */
export function scaleFactor(box: Box, fixed: Point, displacement: Point): number {
  const moving = { x: fixed.x === box.x0 ? box.x1 : box.x0, y: fixed.y === box.y0 ? box.y1 : box.y0 };
  const vx = moving.x - fixed.x;
  const vy = moving.y - fixed.y;
  const len2 = vx * vx + vy * vy;
  if (len2 === 0) return 1;
  let k = 1 + (displacement.x * vx + displacement.y * vy) / len2;
  // Largest factor keeping the scaled box inside 0..1 on both axes.
  let max = Infinity;
  for (const [f, lo, hi] of [
    [fixed.x, box.x0, box.x1],
    [fixed.y, box.y0, box.y1],
  ] as const) {
    const lowSpan = f - lo;
    const highSpan = hi - f;
    if (lowSpan > 0) max = Math.min(max, f / lowSpan);
    if (highSpan > 0) max = Math.min(max, (1 - f) / highSpan);
  }
  k = Math.min(k, max);
  return Math.max(0.05, k);
}

/** Shapes scaled about a point (a factor of exactly 1 changes nothing: same list). */
export function scaleShapes(shapes: DrawShape[], about: Point, k: number): DrawShape[] {
  if (k === 1) return shapes;
  return shapes.map((s) => ({
    ...s,
    points: s.points.map((p) => ({ x: about.x + (p.x - about.x) * k, y: about.y + (p.y - about.y) * k })),
  }));
}

// ---------------------------------------------------------------------------
// Eraser cut

type V = { x: number; y: number };

/** A shape as a polyline in the eraser's space (y scaled by `ar`), and whether it is closed. */
function shapePolyline(s: DrawShape, ar: number): { pts: V[]; closed: boolean } {
  const P = s.points.map((p) => ({ x: p.x, y: p.y * ar }));
  const a = P[0];
  const b = P[P.length - 1];
  switch (s.tool) {
    case 'rectangle':
      return { pts: [a, { x: b.x, y: a.y }, b, { x: a.x, y: b.y }, a], closed: true };
    case 'circle': {
      const r = Math.hypot(b.x - a.x, b.y - a.y);
      const t0 = Math.atan2(b.y - a.y, b.x - a.x);
      const pts: V[] = [];
      for (let i = 0; i <= 180; i++) {
        const t = t0 + (i / 180) * Math.PI * 2;
        pts.push(i === 0 || i === 180 ? { ...b } : { x: a.x + r * Math.cos(t), y: a.y + r * Math.sin(t) });
      }
      return { pts, closed: true };
    }
    case 'line':
      return { pts: [a, b], closed: false };
    default:
      return { pts: P, closed: false };
  }
}

function bbox(pts: readonly V[], pad: number) {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const p of pts) {
    x0 = Math.min(x0, p.x);
    y0 = Math.min(y0, p.y);
    x1 = Math.max(x1, p.x);
    y1 = Math.max(y1, p.y);
  }
  return { x0: x0 - pad, y0: y0 - pad, x1: x1 + pad, y1: y1 + pad };
}

function pointSegmentDistance(p: V, c: V, d: V): number {
  const vx = d.x - c.x;
  const vy = d.y - c.y;
  const len2 = vx * vx + vy * vy;
  const t = len2 > 0 ? clamp(((p.x - c.x) * vx + (p.y - c.y) * vy) / len2, 0, 1) : 0;
  return Math.hypot(p.x - (c.x + t * vx), p.y - (c.y + t * vy));
}

/**
 * The part [t0, t1] of segment a–b inside the capsule c–d of radius rho, or
 * null. The distance to a segment is convex along a line, so the covered part
 * is one interval: its nearest point is found first, then both ends.
 */
function capsuleInterval(a: V, b: V, c: V, d: V, rho: number): [number, number] | null {
  const at = (t: number) => ({ x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t });
  const f = (t: number) => pointSegmentDistance(at(t), c, d);
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 80; i++) {
    const m1 = lo + (hi - lo) / 3;
    const m2 = hi - (hi - lo) / 3;
    if (f(m1) <= f(m2)) hi = m2;
    else lo = m1;
  }
  const tm = (lo + hi) / 2;
  if (f(tm) > rho) return null;
  const edge = (inside: number, outside: number) => {
    if (f(outside) <= rho) return outside;
    let i0 = inside;
    let o0 = outside;
    for (let i = 0; i < 60; i++) {
      const m = (i0 + o0) / 2;
      if (f(m) <= rho) i0 = m;
      else o0 = m;
    }
    return i0;
  };
  return [edge(tm, 0), edge(tm, 1)];
}

/** The uncovered parts of [0, 1] once the intervals are removed. */
function uncovered(intervals: [number, number][]): [number, number][] {
  const sorted = intervals.slice().sort((p, q) => p[0] - q[0]);
  const out: [number, number][] = [];
  let from = 0;
  for (const [s, e] of sorted) {
    if (s > from) out.push([from, s]);
    from = Math.max(from, e);
  }
  if (from < 1) out.push([from, 1]);
  return out;
}

function runLength(run: readonly V[]): number {
  let n = 0;
  for (let i = 1; i < run.length; i++) n += Math.hypot(run[i].x - run[i - 1].x, run[i].y - run[i - 1].y);
  return n;
}

const MIN_RUN = 1e-7;

/**
 * The shapes once an eraser stroke is applied. In a space where y is scaled
 * by the eraser's `ar`, each eraser segment is a capsule of radius (eraser
 * lw ÷ 2 + the shape's lw ÷ 2); the parts of a shape inside a capsule are
 * removed and what remains becomes new shapes of the same colour and width
 * ("line" for a two-point run of a shape that was not a pencil, else
 * "pencil"). A closed outline cut after its start has its first and last
 * runs joined. A shape no capsule touches is kept as it is (same object).
 */
export function eraseShapes(shapes: readonly DrawShape[], eraser: DrawShape): DrawShape[] {
  const ar = typeof eraser.ar === 'number' && eraser.ar > 0 ? eraser.ar : 1;
  const E = eraser.points.map((p) => ({ x: p.x, y: p.y * ar }));
  if (E.length === 0) return shapes.slice();
  const segs: [V, V][] = E.length === 1 ? [[E[0], E[0]]] : E.slice(1).map((p, i) => [E[i], p] as [V, V]);
  const eHalf = (eraser.lw ?? 0) / 2;
  const eBox = bbox(E, eHalf);
  const out: DrawShape[] = [];
  for (const s of shapes) {
    if (s.tool === 'eraser' || s.v !== 2 || !Array.isArray(s.points) || s.points.length === 0) {
      if (s.tool !== 'eraser') out.push(s);
      continue;
    }
    const sHalf = (s.lw ?? 0) / 2;
    const { pts, closed } = shapePolyline(s, ar);
    const box = bbox(pts, sHalf);
    if (box.x1 < eBox.x0 || box.x0 > eBox.x1 || box.y1 < eBox.y0 || box.y0 > eBox.y1) {
      out.push(s);
      continue;
    }
    const rho = eHalf + sHalf;
    const polySegs: [V, V][] = pts.length === 1 ? [[pts[0], pts[0]]] : pts.slice(1).map((p, i) => [pts[i], p] as [V, V]);
    let touched = false;
    const runs: V[][] = [];
    let current: V[] | null = null;
    let startsUncut = false;
    for (let k = 0; k < polySegs.length; k++) {
      const [a, b] = polySegs[k];
      const cuts: [number, number][] = [];
      for (const [c, d] of segs) {
        const iv = capsuleInterval(a, b, c, d, rho);
        if (iv) cuts.push(iv);
      }
      if (cuts.length) touched = true;
      // The segment's own ends are kept exact so that untouched corners stay where they were.
      const at = (t: number) => (t <= 0 ? { ...a } : t >= 1 ? { ...b } : { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t });
      const free = uncovered(cuts);
      if (k === 0) startsUncut = free.length > 0 && free[0][0] === 0;
      for (const [u0, u1] of free) {
        if (u0 === 0 && current) current.push(at(u1));
        else {
          if (current) runs.push(current);
          current = [at(u0), at(u1)];
        }
        if (u1 < 1) {
          runs.push(current);
          current = null;
        }
      }
      if (free.length === 0 && current) {
        runs.push(current);
        current = null;
      }
    }
    const endsUncut = current !== null;
    if (current) runs.push(current);
    if (!touched) {
      out.push(s);
      continue;
    }
    if (closed && startsUncut && endsUncut && runs.length > 1) {
      const first = runs.shift() as V[];
      const last = runs.pop() as V[];
      runs.push([...last, ...first.slice(1)]);
    }
    for (const run of runs) {
      if (run.length < 2 || runLength(run) < MIN_RUN) continue;
      const tool: DrawTool = run.length === 2 && s.tool !== 'pencil' ? 'line' : 'pencil';
      out.push({ v: 2, tool, color: s.color, width: s.width, lw: s.lw, points: run.map((p) => ({ x: p.x, y: p.y / ar })) });
    }
  }
  return out;
}

// ===========================================================================
// Keeping drawings

/** What a keep writes: {v: 1, strokes}, rounded, erasers and empty strokes left out. */
export function keptDrawings(strokes: readonly Stroke[]): { v: 1; strokes: Stroke[] } {
  return normalizeStrokes(strokes.filter((s) => s.tool !== 'eraser'));
}

/** The `photo_add_edit` arguments that keep drawings on a photo no longer shown. */
export function keepEditArgs(photoId: number | string, strokes: readonly Stroke[]) {
  return {
    photoId,
    editType: 'adjustment',
    parameterPath: 'annotations',
    parameterValue: JSON.stringify(keptDrawings(strokes)),
  };
}

/** Whether two stroke lists draw the same thing (as they would be stored). */
export function sameDrawings(a: readonly Stroke[], b: readonly Stroke[]): boolean {
  return JSON.stringify(keptDrawings(a).strokes) === JSON.stringify(keptDrawings(b).strokes);
}

/** The last loaded or kept drawings of a photo. */
export interface DrawingBase {
  photoId: number | string;
  strokes: Stroke[];
}

/** Dirty: the drawing tool is on and the strokes differ from the base of the shown photo. */
export function drawingsDirty(on: boolean, photoId: number | string | null, strokes: readonly Stroke[], base: DrawingBase | null): boolean {
  if (!on || photoId === null) return false;
  const baseStrokes = base && base.photoId === photoId ? base.strokes : [];
  return !sameDrawings(strokes, baseStrokes);
}

/**
 * A load of the photo's stored drawings: the first load replaces the
 * strokes; a later one replaces them only when the user has not changed them
 * since the last load, otherwise it only becomes the new base.
 */
export function loadDrawings(
  state: { strokes: Stroke[]; base: DrawingBase | null },
  photoId: number | string,
  loaded: Stroke[],
): { strokes: Stroke[]; base: DrawingBase; replaced: boolean } {
  const base = { photoId, strokes: loaded };
  const first = !state.base || state.base.photoId !== photoId;
  if (first || sameDrawings(state.strokes, state.base ? state.base.strokes : [])) return { strokes: loaded, base, replaced: true };
  return { strokes: state.strokes, base, replaced: false };
}

/**
 * The base once a keep of the shown photo's strokes has answered: the kept
 * strokes on success; on failure the base stays, so the strokes remain dirty
 * and are handed over as pending when the tool is turned off or the photo changes.
 */
export function baseAfterKeep(
  base: DrawingBase | null,
  photoId: number | string,
  strokes: readonly Stroke[],
  ok: boolean,
): DrawingBase | null {
  return ok ? { photoId, strokes: strokes.slice() } : base;
}

/** The keep button's label and title. */
export function keepButton(dirty: boolean, hasDrawings: boolean): { label: string; title: string; enabled: boolean } {
  if (dirty) return { label: 'Garder sur la photo', title: 'Garder ces dessins sur la photo : ils réapparaîtront en mode dessin', enabled: true };
  if (hasDrawings) return { label: 'Dessins gardés sur la photo', title: 'Les dessins de cette photo sont gardés', enabled: false };
  return { label: 'Garder sur la photo', title: 'Aucun dessin à garder', enabled: false };
}

// ---------------------------------------------------------------------------
// Pending drawings

/** Drawings left unkept when the tool was turned off or the photo changed. */
export interface PendingDrawing {
  photoId: number | string;
  fileName: string;
  strokes: Stroke[];
  /** The text of the last failed keep, while the entry waits for another answer. */
  error?: string;
}

/**
 * The pending entry to hand to the session screen when the drawing tool is
 * turned off or the photo changes: null when the strokes match the base.
 */
export function leavingDrawings(
  photoId: number | string,
  fileName: string,
  strokes: readonly Stroke[],
  base: DrawingBase | null,
): PendingDrawing | null {
  const baseStrokes = base && base.photoId === photoId ? base.strokes : [];
  if (sameDrawings(strokes, baseStrokes)) return null;
  return { photoId, fileName, strokes: strokes.slice() };
}

/** The queue with an entry added; a newer entry for the same photo replaces the older in its place. */
export function queuePending(queue: readonly PendingDrawing[], entry: PendingDrawing): PendingDrawing[] {
  const i = queue.findIndex((p) => p.photoId === entry.photoId);
  if (i < 0) return [...queue, entry];
  return queue.map((p, k) => (k === i ? entry : p));
}

export type PendingAnswer = { kind: 'kept' } | { kind: 'failed'; error: string } | { kind: 'dropped' };

/**
 * The queue once the dialog's answer for a photo is known. A kept entry and
 * one answered "Ne pas garder" leave the queue; a keep that failed leaves the
 * strokes pending (with the error) until a keep succeeds or the user drops them.
 */
export function settlePending(queue: readonly PendingDrawing[], photoId: number | string, answer: PendingAnswer): PendingDrawing[] {
  if (answer.kind === 'failed') return queue.map((p) => (p.photoId === photoId ? { ...p, error: answer.error } : p));
  return queue.filter((p) => p.photoId !== photoId);
}

/** The parts of the dialog's message; the file name goes in bold between them ("cette photo" without one). */
export function pendingDialogMessage(fileName: string | null | undefined): { before: string; name: string; after: string } {
  return {
    before: 'Les dessins faits sur ',
    name: fileName && fileName.trim() ? fileName : 'cette photo',
    after:
      ' ne sont pas gardés. Gardés, ils réapparaissent sur cette photo en mode dessin, sur ce poste comme sur les autres postes du cabinet. Ils ne sont jamais ajoutés à l\'image exportée.',
  };
}

export const PENDING_DIALOG_TITLE = 'Garder les dessins sur la photo ?';
export const KEEP_LABEL = 'Garder sur la photo';
export const DROP_LABEL = 'Ne pas garder';
export const KEPT_TOAST = 'Dessins gardés sur la photo';
export const KEPT_TOAST_DETAIL = 'Ils réapparaissent sur cette photo en mode dessin.';
export const KEEP_FAILED_TOAST = "Les dessins n'ont pas pu être gardés";
export const KEEP_FAILED_LOG = '[Dessin] Enregistrement des dessins sur la photo impossible :';
