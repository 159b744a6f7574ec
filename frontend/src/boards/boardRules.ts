// Composite boards: the geometry of cells and bands, the texts sent to the
// renderer, the stored layout, and the names of the files and folders a
// board is written to.
import type { CaptionSettings as ExportCaption, PatientNameSettings } from '../export/rules';

export interface BoardText {
  id: string;
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
  fontSize?: number;
  color?: string;
  fontFamily?: string | null;
  align?: 'left' | 'center' | 'right';
  slot?: number | null;
}
export interface BoardSlot {
  index: number;
  photoId: string | null;
  fit: 'contain';
  offsetX: number;
  offsetY: number;
  zoom: number;
  anonymize?: boolean;
  eyeRegions?: unknown[];
  manualRegions?: unknown[];
}
export interface Board {
  outputWidth: number;
  outputHeight: number;
  rows: number;
  cols: number;
  background: string;
  headerBackground: string | null;
  footerBackground: string | null;
  bandLine: { enabled: boolean; color: string };
  separator: { widthPx: number; color: string };
  slots: BoardSlot[];
  texts: BoardText[];
  anonymizeStrength: number;
}
export interface OutputFormat {
  id: string;
  name: string;
  group: string;
  width: number;
  height: number;
}
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const MIN_CELLS = 2;
export const MAX_DIM = 4;
export const MAX_SEPARATOR = 60;

export function emptySlot(index: number): BoardSlot {
  return { index, photoId: null, fit: 'contain', offsetX: 0, offsetY: 0, zoom: 1 };
}

export function newBoard(width = 2048, height = 1024, rows = 1, cols = 2): Board {
  return {
    outputWidth: width,
    outputHeight: height,
    rows,
    cols,
    background: '#000000',
    headerBackground: null,
    footerBackground: null,
    bandLine: { enabled: false, color: '#ffffff' },
    separator: { widthPx: 0, color: '#ffffff' },
    slots: Array.from({ length: rows * cols }, (_, i) => emptySlot(i)),
    texts: [],
    anonymizeStrength: 0.9,
  };
}

/** Whether a grid of rows × cols is allowed (1..4 each, at least 2 cells). */
export function gridAllowed(rows: number, cols: number): boolean {
  return rows >= 1 && cols >= 1 && rows <= MAX_DIM && cols <= MAX_DIM && rows * cols >= MIN_CELLS;
}

/** The board with another grid: the photos of the cells whose index still exists are kept. */
export function resizeGrid(b: Board, rows: number, cols: number): Board {
  if (!gridAllowed(rows, cols)) return b;
  const slots = Array.from({ length: rows * cols }, (_, i) => b.slots[i] ?? emptySlot(i));
  return { ...b, rows, cols, slots: slots.map((s, i) => ({ ...s, index: i })) };
}

/** Cell rectangles in percent of the board, row-major. */
export function cellRects(W: number, H: number, rows: number, cols: number, s: number, top = 0, bottom = 0): Rect[] {
  const sx = (s / W) * 100;
  const sy = (s / H) * 100;
  const t = (top / H) * 100;
  const bEdge = 100 - (bottom / H) * 100;
  const colW = (100 - sx * (cols - 1)) / cols;
  const rowH = (bEdge - t - sy * (rows - 1)) / rows;
  const out: Rect[] = [];
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const x = c * (colW + sx);
      const y = t + r * (rowH + sy);
      const w = c === cols - 1 ? 100 - x : colW;
      const h = r === rows - 1 ? bEdge - y : rowH;
      out.push({ x, y, w, h });
    }
  }
  return out;
}

export interface WatermarkBand {
  enabled: boolean;
  band: boolean;
  /** 'top' | 'bottom', or a free position whose y (0..1) snaps to the nearer edge */
  anchor: 'top' | 'bottom' | { y: number };
  boxHeight: number;
}
export interface NameSettings {
  enabled: boolean;
  mode: 'cell' | 'header' | 'footer';
  fontSize: number;
  color: string;
  fontFamily: string | null;
  align: 'left' | 'center' | 'right';
  box: { x: number; y: number; w: number; h: number };
}
export interface CaptionSettings {
  enabled: boolean;
  fontSize: number;
  color: string;
  fontFamily: string | null;
  background: string | null;
}

export const DEFAULT_NAME: NameSettings = {
  enabled: false,
  mode: 'cell',
  fontSize: 0.05,
  color: '#ffffff',
  fontFamily: null,
  align: 'left',
  box: { x: 0.03, y: 0.03, w: 0.6, h: 0.1 },
};
export const DEFAULT_CAPTION: CaptionSettings = { enabled: false, fontSize: 0.04, color: '#ffffff', fontFamily: null, background: 'rgba(0,0,0,0.55)' };

/** Heights reserved at the top and bottom (pixels), and the band line's thickness. */
export function reservedBands(W: number, H: number, wm: WatermarkBand | null, name: NameSettings | null): { top: number; bottom: number; line: number } {
  let top = 0;
  let bottom = 0;
  if (wm && wm.enabled && wm.band) {
    const edge = typeof wm.anchor === 'string' ? wm.anchor : wm.anchor.y < 0.5 ? 'top' : 'bottom';
    const margin = Math.max(2, Math.round(0.02 * W));
    const h = Math.min(Math.round(0.4 * H), Math.round(wm.boxHeight) + 2 * margin);
    if (edge === 'top') top = h;
    else bottom = h;
  }
  if (name && name.enabled && (name.mode === 'header' || name.mode === 'footer')) {
    const h = Math.round(((name.fontSize * Math.min(W, H) * 0.6) / H) * H * 2.2);
    if (name.mode === 'header') top = Math.max(top, h);
    else bottom = Math.max(bottom, h);
  }
  return { top, bottom, line: Math.max(1, Math.round(0.002 * W)) };
}

export interface RenderText {
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
  fontSize: number;
  color: string;
  fontFamily: string | null;
  align: string;
}

export interface TextInputs {
  board: Board;
  rects: Rect[];
  bands: { top: number; bottom: number };
  /** patient name of each cell's photo (by cell index) */
  names: (string | null)[];
  /** caption of each cell's photo (by cell index) */
  captions: (string | null)[];
  name: NameSettings;
  caption: CaptionSettings;
}

/** Whose text it is: a free text, the patient name (of a cell, or the band's), or a cell's caption. */
export type TextOwner = { kind: 'free'; id: string } | { kind: 'name'; slot: number | null } | { kind: 'caption'; slot: number };

/** The name settings of the export screen as a board uses them ("slot" is a name on each cell). */
export function boardNameSettings(p: PatientNameSettings): NameSettings {
  const mode = p.placement === 'header' || p.placement === 'footer' ? p.placement : 'cell';
  return {
    enabled: !!p.enabled,
    mode,
    fontSize: p.fontSize,
    color: p.color,
    fontFamily: p.fontFamily || null,
    // On each cell the name sits at the top left of its box; in the footer it is left-aligned too.
    align: mode === 'header' ? p.align : 'left',
    box: { x: p.x, y: p.y, w: p.w, h: p.h },
  };
}

export function boardCaptionSettings(c: ExportCaption): CaptionSettings {
  return { enabled: !!c.enabled, fontSize: c.fontSize, color: c.color, fontFamily: c.fontFamily || null, background: c.background || null };
}

/** Every text to draw, in board fractions, with the caption band; `owners[k]` says whose `texts[k]` is. */
export function boardTexts(i: TextInputs): { texts: RenderText[]; owners: TextOwner[]; captionBand: number; captionSlots: number[] } {
  const { board, rects } = i;
  const W = board.outputWidth;
  const H = board.outputHeight;
  const out: RenderText[] = [];
  const owners: TextOwner[] = [];
  const frac = (r: Rect) => ({ x: r.x / 100, y: r.y / 100, w: r.w / 100, h: r.h / 100 });
  for (const t of board.texts) {
    const frame = t.slot !== undefined && t.slot !== null && rects[t.slot] ? frac(rects[t.slot]) : { x: 0, y: 0, w: 1, h: 1 };
    owners.push({ kind: 'free', id: t.id });
    out.push({
      text: t.text,
      x: frame.x + t.x * frame.w,
      y: frame.y + t.y * frame.h,
      w: t.w * frame.w,
      h: t.h * frame.h,
      fontSize: t.fontSize ?? 0.06,
      color: t.color ?? '#ffffff',
      fontFamily: t.fontFamily ?? null,
      align: t.align ?? 'center',
    });
  }
  const filled = board.slots.filter((s) => s.photoId).map((s) => s.index);
  if (i.name.enabled) {
    if (i.name.mode === 'cell') {
      for (const idx of filled) {
        const n = i.names[idx];
        if (!n || !rects[idx]) continue;
        const c = frac(rects[idx]);
        const px = Math.min(c.w * W, c.h * H);
        owners.push({ kind: 'name', slot: idx });
        out.push({ text: n, x: c.x + i.name.box.x * c.w, y: c.y + i.name.box.y * c.h, w: i.name.box.w * c.w, h: i.name.box.h * c.h, fontSize: (i.name.fontSize * px) / H, color: i.name.color, fontFamily: i.name.fontFamily, align: i.name.align });
      }
    } else {
      const distinct = [...new Set(filled.map((idx) => i.names[idx]).filter((n): n is string => !!n))];
      if (distinct.length) {
        const header = i.name.mode === 'header';
        const bandPx = header ? i.bands.top : i.bands.bottom;
        const y = header ? 0 : 1 - bandPx / H;
        owners.push({ kind: 'name', slot: null });
        out.push({
          text: distinct.join(' / '),
          x: 0.02,
          y,
          w: header ? 0.96 : 0.6,
          h: bandPx / H,
          fontSize: (i.name.fontSize * Math.min(W, H) * 0.6) / H,
          color: i.name.color,
          fontFamily: i.name.fontFamily,
          align: header ? i.name.align : 'left',
        });
      }
    }
  }
  const captionSlots: number[] = [];
  if (i.caption.enabled) {
    for (const idx of filled) {
      const cap = i.captions[idx];
      if (!cap || !rects[idx]) continue;
      const c = frac(rects[idx]);
      const cw = c.w * W;
      const ch = c.h * H;
      const bandPx = Math.min(i.caption.fontSize * 2.2 * Math.min(cw, ch), ch / 2);
      const bandFrac = bandPx / ch;
      captionSlots.push(idx);
      owners.push({ kind: 'caption', slot: idx });
      out.push({
        text: cap,
        x: c.x + 0.03 * c.w,
        y: c.y + (1 - bandFrac) * c.h,
        w: 0.94 * c.w,
        h: bandFrac * c.h,
        fontSize: (i.caption.fontSize * Math.min(cw, ch)) / H,
        color: i.caption.color,
        fontFamily: i.caption.fontFamily,
        align: 'center',
      });
    }
  }
  return { texts: out, owners, captionBand: i.caption.enabled ? i.caption.fontSize * 2.2 : 0, captionSlots };
}

/** Free cells filled, left to right and top to bottom, with the photos not placed yet, in list order. */
export function autoPlacement(slots: BoardSlot[], photoIds: string[]): { index: number; photoId: string }[] {
  const placed = new Set(slots.map((s) => s.photoId).filter(Boolean));
  const waiting = photoIds.filter((id) => !placed.has(id));
  const out: { index: number; photoId: string }[] = [];
  for (const s of slots) {
    if (s.photoId) continue;
    const id = waiting.shift();
    if (!id) break;
    out.push({ index: s.index, photoId: id });
  }
  return out;
}

/** Index of the first free cell, or -1. */
export function firstFreeCell(slots: BoardSlot[]): number {
  const s = slots.find((x) => !x.photoId);
  return s ? s.index : -1;
}

/** A drop of one cell's photo onto another: moved, or both swapped with their blur settings. */
export function moveBetweenCells(slots: BoardSlot[], from: number, to: number): BoardSlot[] {
  if (from === to || !slots[from] || !slots[to]) return slots;
  const next = slots.map((s) => ({ ...s }));
  const a = slots[from];
  const b = slots[to];
  const carry = (s: BoardSlot) => ({ photoId: s.photoId, anonymize: s.anonymize, eyeRegions: s.eyeRegions, manualRegions: s.manualRegions });
  next[to] = { ...next[to], ...carry(a) };
  next[from] = b.photoId ? { ...next[from], ...carry(b) } : emptySlot(from);
  return next;
}

export interface StoredLayout {
  version: 1;
  rows: number;
  cols: number;
  output: OutputFormat;
  background: string;
  headerBackground: string | null;
  footerBackground: string | null;
  bandLine: { enabled: boolean; color: string };
  separator: { widthPx: number; color: string };
  texts: Omit<BoardText, 'id'>[];
}

export function layoutOf(b: Board, output: OutputFormat): StoredLayout {
  return {
    version: 1,
    rows: b.rows,
    cols: b.cols,
    output,
    background: b.background,
    headerBackground: b.headerBackground,
    footerBackground: b.footerBackground,
    bandLine: { ...b.bandLine },
    separator: { ...b.separator },
    texts: b.texts.map(({ id: _id, ...rest }) => rest),
  };
}

/** A stored layout, or null when it is of another version, has fewer than 2 cells or is unreadable. */
export function parseLayout(raw: unknown): StoredLayout | null {
  let v: unknown = raw;
  if (typeof raw === 'string') {
    try {
      v = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== 'object') return null;
  const l = v as Partial<StoredLayout>;
  if (l.version !== 1) return null;
  const rows = Number(l.rows);
  const cols = Number(l.cols);
  if (!Number.isInteger(rows) || !Number.isInteger(cols) || !gridAllowed(rows, cols)) return null;
  const o = l.output;
  if (!o || !(Number(o.width) > 0) || !(Number(o.height) > 0)) return null;
  return l as StoredLayout;
}

function freshId(position: number): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    /* fallback below */
  }
  return `t-${position}-${Math.random().toString(36).slice(2, 10)}`;
}

/** The layout applied: photos kept where their cell still exists, size from the layout's format, fresh text ids. */
export function applyLayout(b: Board, l: StoredLayout): Board {
  const slots = Array.from({ length: l.rows * l.cols }, (_, i) => (b.slots[i] ? { ...b.slots[i], index: i } : emptySlot(i)));
  return {
    ...b,
    rows: l.rows,
    cols: l.cols,
    outputWidth: l.output.width,
    outputHeight: l.output.height,
    background: l.background ?? '#000000',
    headerBackground: l.headerBackground ?? null,
    footerBackground: l.footerBackground ?? null,
    bandLine: l.bandLine ?? { enabled: false, color: '#ffffff' },
    separator: l.separator ?? { widthPx: 0, color: '#ffffff' },
    slots,
    texts: (l.texts ?? []).map((t, i) => ({ ...t, id: freshId(i) })),
  };
}

/** A new free text: "Texte" at 0.3, 0.44, sized and styled like the last text. */
export function newFreeText(texts: BoardText[], id: string): BoardText {
  const lastFree = [...texts].reverse().find((t) => t.slot === undefined || t.slot === null);
  const last = texts[texts.length - 1];
  return {
    id,
    text: 'Texte',
    x: 0.3,
    y: 0.44,
    w: lastFree?.w ?? 0.4,
    h: lastFree?.h ?? 0.12,
    fontSize: last?.fontSize ?? 0.06,
    color: last?.color ?? '#ffffff',
    fontFamily: last?.fontFamily ?? null,
    align: 'center',
  };
}

const UNSAFE = /[\\/:*?"<>|]/g;

/** One safe path component: separators and reserved characters become "_", "." and ".." are not kept as they are. */
export function safeComponent(s: string): string {
  // eslint-disable-next-line no-control-regex
  let out = s.replace(UNSAFE, '_').replace(/[\u0000-\u001f]/g, '_');
  if (/^\.+$/.test(out.trim())) out = out.replace(/\./g, '_');
  return out;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** "Planche[-name]-dd-mm-yyyy_hh-mm-ss", white space as "_", one safe component. */
export function boardFileName(patientName: string | null, now: Date): string {
  const date = `${pad(now.getDate())}-${pad(now.getMonth() + 1)}-${now.getFullYear()}`;
  const time = `${pad(now.getHours())}-${pad(now.getMinutes())}-${pad(now.getSeconds())}`;
  const name = `Planche${patientName ? `-${patientName}` : ''}-${date}_${time}`;
  return safeComponent(name.replace(/\s+/g, '_'));
}

/** The folder tokens replaced, each value made one safe component. */
export function boardFolder(template: string, v: { recipe: string | null; patientName: string | null; now: Date }): string {
  const d = v.now;
  const values: Record<string, string> = {
    date: `${pad(d.getDate())}-${pad(d.getMonth() + 1)}-${d.getFullYear()}`,
    year: String(d.getFullYear()),
    month: pad(d.getMonth() + 1),
    recipe: v.recipe || 'Composition',
    patient_name: v.patientName || 'inconnu',
    session: 'Planches patient',
  };
  return template.replace(/\{\{(\w+)\}\}/g, (m, k: string) => (k in values ? safeComponent(values[k]) : m));
}

export const BOARD_SESSION = 'Planches patient';
export const LEGACY_BOARD_SESSION = 'Planches exportées';
