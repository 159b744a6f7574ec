// Strokes as the tablets exchange them, and the revision log that decides
// whether a tablet's edit still applies to the strokes it was based on.
// No React, no DOM, no commands.

export const MAX_STROKE_POINTS = 20000;
export const STROKE_TOOLS = ['pencil', 'line', 'circle', 'rectangle', 'eraser'] as const;
export type StrokeTool = (typeof STROKE_TOOLS)[number];

export interface TabletStroke {
  v: 2;
  tool: StrokeTool;
  color: string;
  width: number;
  lw: number;
  points: { x: number; y: number }[];
  ar?: number;
}

const COLOR = /^#[0-9a-fA-F]{3,8}$/;

export const validColor = (c: unknown): c is string => typeof c === 'string' && COLOR.test(c);
export const validLineWidth = (lw: unknown): lw is number => typeof lw === 'number' && Number.isFinite(lw) && lw > 0 && lw < 1;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * A tablet's stroke in its checked form, or null when a required rule is
 * broken (tool, line width, points). A wrong colour or width falls back to
 * the defaults.
 */
export function readStroke(raw: unknown): TabletStroke | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const s = raw as Record<string, unknown>;
  if (typeof s.tool !== 'string' || !(STROKE_TOOLS as readonly string[]).includes(s.tool)) return null;
  if (!validLineWidth(s.lw)) return null;
  if (!Array.isArray(s.points) || s.points.length < 1 || s.points.length > MAX_STROKE_POINTS) return null;
  const points: { x: number; y: number }[] = [];
  for (const p of s.points) {
    if (!p || typeof p !== 'object') return null;
    const { x, y } = p as { x: unknown; y: unknown };
    if (!finite(x) || !finite(y) || Math.abs(x) > 4 || Math.abs(y) > 4) return null;
    points.push({ x, y });
  }
  const width = finite(s.width) && s.width > 0 && s.width <= 200 ? s.width : 3;
  const out: TabletStroke = { v: 2, tool: s.tool as StrokeTool, color: validColor(s.color) ? s.color : '#808080', width, lw: s.lw, points };
  if (s.tool === 'eraser' && finite(s.ar) && s.ar > 0) out.ar = s.ar;
  return out;
}

/** A stroke a tablet finished: valid, and at least two points unless an eraser. */
export function readFinishedStroke(raw: unknown): TabletStroke | null {
  const s = readStroke(raw);
  if (!s) return null;
  if (s.tool !== 'eraser' && s.points.length < 2) return null;
  return s;
}

/** Every index an integer from 0 to count − 1 (and at least one). */
export function validIndices(indices: unknown, count: number): indices is number[] {
  return (
    Array.isArray(indices) &&
    indices.length > 0 &&
    indices.every((i) => typeof i === 'number' && Number.isInteger(i) && i >= 0 && i < count)
  );
}

/** The source of a change: a tablet's connection id, or "pc". */
export type ChangeSource = string;
export const PC = 'pc';
export const KEPT_CHANGES = 64;

/**
 * The stroke revision counter and the sources of its last 64 changes.
 * A tablet's edit based on revision r passes when r is the current one, or
 * when every change after r came from that same tablet.
 */
export class RevisionLog {
  rev = 0;
  private sources = new Map<number, ChangeSource>();

  /** Records one change of the stroke list; answers the new revision. */
  bump(source: ChangeSource): number {
    this.rev += 1;
    this.sources.set(this.rev, source);
    this.sources.delete(this.rev - KEPT_CHANGES);
    return this.rev;
  }

  lastSource(): ChangeSource {
    return this.sources.get(this.rev) ?? PC;
  }

  check(base: unknown, device: ChangeSource): boolean {
    if (typeof base !== 'number' || !Number.isInteger(base)) return false;
    if (base === this.rev) return true;
    if (base > this.rev || base < 0) return false;
    for (let r = base + 1; r <= this.rev; r++) {
      if (this.sources.get(r) !== device) return false;
    }
    return true;
  }
}
