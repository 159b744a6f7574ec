// Pure rules of the editing history: replaying entries onto the defaults,
// the preset merge, the path-by-path diff that turns settled changes into
// entries, the paste filter, the drawing strokes as stored, and the
// quarter-turn direction reversal. No React here.
import { logger } from '../../foundation/logger';
import {
  DEVELOP_KEYS,
  HSL_BANDS,
  defaultDevelop,
  defaultHsl,
  defaultTransforms,
  defaultView,
  type DevelopRecord,
  type HslBand,
} from '../develop';
import type { Crop, Transforms, ViewState } from '../types';
import type { HistoryEntry, Stroke } from './handle';

type Obj = Record<string, unknown>;

export function isPlainObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A deep copy of JSON-like data (functions and undefined values are dropped by design). */
export function deepCopy<T>(v: T): T {
  if (Array.isArray(v)) return v.map((x) => deepCopy(x)) as unknown as T;
  if (isPlainObject(v)) {
    const out: Obj = {};
    for (const [k, x] of Object.entries(v)) if (x !== undefined) out[k] = deepCopy(x);
    return out as T;
  }
  return v;
}

function numberOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// ---------------------------------------------------------------------------
// Parameter values

/**
 * The value of an entry: its JSON text read once, and once more when the
 * result is itself JSON text. Text that is not JSON stays as it is.
 */
export function parseParameterValue(raw: unknown): unknown {
  let v = raw;
  for (let i = 0; i < 2 && typeof v === 'string'; i++) {
    try {
      v = JSON.parse(v) as unknown;
    } catch {
      break;
    }
  }
  return v;
}

/** The text a value is sent as (`parameterValue` is always JSON text). */
export function valueText(v: unknown): string {
  return JSON.stringify(v === undefined ? null : v);
}

// ---------------------------------------------------------------------------
// Dot-path setter

const FORBIDDEN_KEYS = new Set(['__proto__', 'prototype', 'constructor']);

/**
 * A copy of `root` with `value` set at the dot-separated `path`. Objects on
 * the way are copied (or created when missing or not objects), lists are
 * copied and indexed by number.
 */
export function setAtPath<T>(root: T, path: string, value: unknown): T {
  const keys = path.split('.').filter((k) => k.length > 0);
  if (keys.length === 0 || keys.some((k) => FORBIDDEN_KEYS.has(k))) return root;
  const put = (node: unknown, i: number): unknown => {
    const key = keys[i];
    const last = i === keys.length - 1;
    if (Array.isArray(node)) {
      const copy = node.slice();
      const idx = Number(key);
      if (Number.isInteger(idx) && idx >= 0) {
        copy[idx] = last ? value : put(copy[idx], i + 1);
        return copy;
      }
      // A non-numeric key on a list turns it into an object.
      const obj: Obj = { ...copy };
      obj[key] = last ? value : put(undefined, i + 1);
      return obj;
    }
    const obj: Obj = isPlainObject(node) ? { ...node } : {};
    obj[key] = last ? value : put(obj[key], i + 1);
    return obj;
  };
  return put(root, 0) as T;
}

/** The value at a dot-separated path, or undefined. */
export function getAtPath(root: unknown, path: string): unknown {
  let node: unknown = root;
  for (const key of path.split('.')) {
    if (Array.isArray(node)) node = node[Number(key)];
    else if (isPlainObject(node)) node = node[key];
    else return undefined;
  }
  return node;
}

// ---------------------------------------------------------------------------
// Diff against the last saved snapshot

export interface PathChange {
  path: string;
  value: unknown;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/**
 * The paths at which `next` differs from `saved`. Objects are descended key
 * by key (only `next`'s keys); lists and scalars are compared as JSON; an
 * object replacing a null or absent value gives one path per key of it.
 */
export function diffPaths(saved: unknown, next: unknown, prefix = ''): PathChange[] {
  const out: PathChange[] = [];
  if (!isPlainObject(next)) return out;
  const old = isPlainObject(saved) ? saved : {};
  for (const [key, nv] of Object.entries(next)) {
    if (nv === undefined) continue;
    const path = prefix ? `${prefix}.${key}` : key;
    const ov = old[key];
    if (isPlainObject(nv)) {
      if (isPlainObject(ov)) {
        out.push(...diffPaths(ov, nv, path));
      } else if (ov === null || ov === undefined) {
        for (const [sub, sv] of Object.entries(nv)) if (sv !== undefined) out.push({ path: `${path}.${sub}`, value: sv });
      } else {
        // A scalar or list replaced by an object: written whole.
        out.push({ path, value: nv });
      }
    } else if (!sameJson(ov, nv)) {
      out.push({ path, value: nv });
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Preset merge and the copy/paste filter

/** Keys a preset or a paste never copies as such (the geometry, the view, per-photo work, merged fields). */
export const PRESET_MERGE_SKIPPED: ReadonlySet<string> = new Set([
  'healing', 'masks', 'rotation', 'flipHorizontal', 'flipVertical', 'crop', 'zoom', 'pan', 'sectionVisibility',
  'showClipping', 'hsl', 'curves', 'wb', 'tone', 'toneCurves',
]);

/** Keys a paste leaves out: what belongs to the target photo or its geometry. */
export const PASTE_EXCLUDED: ReadonlySet<string> = new Set([
  'healing', 'masks', 'rotation', 'flipHorizontal', 'flipVertical', 'crop', 'zoom', 'pan', 'sectionVisibility',
  'showClipping',
]);

/** Keys left out of a preset's stored record. */
export const PRESET_RECORD_EXCLUDED: ReadonlySet<string> = new Set([
  'rotation', 'flipHorizontal', 'flipVertical', 'crop', 'zoom', 'pan', 'sectionVisibility', 'showClipping', 'lutPath',
  'lutName', 'lutData', 'lutSize', 'healing', 'masks',
]);

/** Curve points as {x, y}; pairs [x, y] (as preset columns answer them) are converted. */
export function curvePoints(v: unknown): { x: number; y: number }[] | null {
  if (!Array.isArray(v)) return null;
  const out: { x: number; y: number }[] = [];
  for (const p of v) {
    if (Array.isArray(p) && p.length >= 2 && typeof p[0] === 'number' && typeof p[1] === 'number') out.push({ x: p[0], y: p[1] });
    else if (isPlainObject(p) && typeof p.x === 'number' && typeof p.y === 'number') out.push({ x: p.x, y: p.y });
    else if (isPlainObject(p) && typeof p.input === 'number' && typeof p.output === 'number') out.push({ x: p.input, y: p.output });
  }
  return out;
}

function band(v: unknown): HslBand {
  const o = isPlainObject(v) ? v : {};
  return { hue: numberOr(o.hue, 0), saturation: numberOr(o.saturation, 0), luminance: numberOr(o.luminance, 0) };
}

/** Merges preset values into a record (a "preset" entry, a preset batch or a paste). */
export function applyPresetValues(record: DevelopRecord, values: unknown): DevelopRecord {
  if (!isPlainObject(values)) return record;
  const out = { ...record } as unknown as Obj;
  const defined = (k: string) => values[k] !== undefined;
  for (const [k, v] of Object.entries(values)) {
    if (v === undefined || !DEVELOP_KEYS.has(k) || PRESET_MERGE_SKIPPED.has(k)) continue;
    out[k] = deepCopy(v);
  }
  if (defined('hsl')) {
    if (values.hsl === null) out.hsl = defaultHsl();
    else if (isPlainObject(values.hsl)) {
      const hsl = { ...(record.hsl ?? defaultHsl()) } as Obj;
      for (const b of HSL_BANDS) if (values.hsl[b] !== undefined) hsl[b] = band(values.hsl[b]);
      out.hsl = hsl;
    }
  }
  const lumaCurve = values.lumaCurve !== undefined && values.lumaCurve !== null ? curvePoints(values.lumaCurve) : null;
  if (lumaCurve) out.curves = { ...(isPlainObject(out.curves) ? out.curves : {}), luma: lumaCurve };
  if (defined('curves')) out.curves = deepCopy(values.curves);
  if (defined('wb')) out.wb = deepCopy(values.wb);
  else if (defined('temperature') || defined('tint')) out.wb = null;
  if (defined('toneCurves')) out.toneCurves = deepCopy(values.toneCurves);
  else if (defined('curves') || lumaCurve) out.toneCurves = null;
  if (defined('tone')) out.tone = deepCopy(values.tone);
  else if (['exposure', 'brightness', 'contrast', 'saturation'].some(defined)) out.tone = null;
  return out as unknown as DevelopRecord;
}

/** What a paste applies: a deep copy of the known, defined keys, without the target's own work and geometry. */
export function pasteValues(copied: Partial<DevelopRecord> | Record<string, unknown>): Record<string, unknown> {
  const out: Obj = {};
  for (const [k, v] of Object.entries(copied)) {
    if (v === undefined || !DEVELOP_KEYS.has(k) || PASTE_EXCLUDED.has(k)) continue;
    out[k] = deepCopy(v);
  }
  return out;
}

/** What a copy keeps of a record: everything but the healing spots and the masks. */
export function copiedRecord(record: DevelopRecord): Record<string, unknown> {
  const out = deepCopy(record) as unknown as Obj;
  delete out.healing;
  delete out.masks;
  return out;
}

/** The record a preset stores (`adjustmentsJson`). */
export function presetRecord(record: DevelopRecord): Record<string, unknown> {
  const out: Obj = {};
  for (const [k, v] of Object.entries(record)) if (v !== undefined && !PRESET_RECORD_EXCLUDED.has(k)) out[k] = deepCopy(v);
  return out;
}

// ---------------------------------------------------------------------------
// Drawing strokes

const round = (v: number, digits: number) => {
  const f = 10 ** digits;
  return Math.round(v * f) / f;
};

/** The stored form of drawings: {v: 1, strokes}, rounded, strokes without points dropped. */
export function normalizeStrokes(strokes: Stroke[]): { v: 1; strokes: Stroke[] } {
  const kept = (Array.isArray(strokes) ? strokes : [])
    .filter((s) => isPlainObject(s) && Array.isArray(s.points) && s.points.length > 0)
    .map((s) => {
      const out: Stroke = {
        ...s,
        points: s.points.map((p) => ({ ...p, x: round(numberOr(p.x, 0), 5), y: round(numberOr(p.y, 0), 5) })),
      };
      if (typeof s.lw === 'number') out.lw = round(s.lw, 7);
      return out;
    });
  return { v: 1, strokes: kept };
}

/** Drawings read back: JSON text nested up to twice, a bare list or {strokes}; only well-formed strokes. */
export function readStrokes(raw: unknown): Stroke[] {
  let v = raw;
  for (let i = 0; i < 2 && typeof v === 'string'; i++) {
    try {
      v = JSON.parse(v) as unknown;
    } catch {
      return [];
    }
  }
  const list = Array.isArray(v) ? v : isPlainObject(v) && Array.isArray(v.strokes) ? v.strokes : [];
  return list.filter((s): s is Stroke => isPlainObject(s) && typeof s.tool === 'string' && Array.isArray(s.points));
}

// ---------------------------------------------------------------------------
// Quarter turns

/** The turn that undoes a quarter-turn step: left ↔ right, "180" stays. */
export function reverseDirection(direction: string): string {
  if (direction === 'left') return 'right';
  if (direction === 'right') return 'left';
  return direction;
}

/** The direction of an `orientation90` entry, or null. */
export function orientation90Direction(entry: HistoryEntry | undefined): string | null {
  if (!entry || entry.editType !== 'orientation90') return null;
  const v = parseParameterValue(entry.parameterValue);
  if (typeof v === 'string') return v;
  return isPlainObject(v) && typeof v.direction === 'string' ? v.direction : null;
}

// ---------------------------------------------------------------------------
// Geometry entries

export interface GeometryOp {
  editType: 'rotation' | 'orientation' | 'flip' | 'crop';
  parameterPath: string;
  value: unknown;
  /** The snapshot once this entry is written. */
  apply: (saved: Transforms) => Transforms;
}

function cropValue(c: Crop | null): Obj {
  if (!c) return {};
  const out: Obj = { x: c.x, y: c.y, width: c.width, height: c.height, rotationAngle: c.rotationAngle ?? 0 };
  if (c.editType) out.editType = c.editType;
  if (c.padOutside) out.padOutside = true;
  return out;
}

/** The geometry entries that turn `saved` into `next`, in writing order. */
export function geometryOps(saved: Transforms, next: Transforms): GeometryOp[] {
  const ops: GeometryOp[] = [];
  if (next.rotation !== saved.rotation)
    ops.push({ editType: 'rotation', parameterPath: 'rotation', value: { rotation: next.rotation }, apply: (s) => ({ ...s, rotation: next.rotation }) });
  if (next.orientationQuarterTurns !== saved.orientationQuarterTurns)
    ops.push({
      editType: 'orientation',
      parameterPath: 'orientation',
      value: { quarterTurns: next.orientationQuarterTurns },
      apply: (s) => ({ ...s, orientationQuarterTurns: next.orientationQuarterTurns }),
    });
  const fh = next.flipH !== saved.flipH;
  const fv = next.flipV !== saved.flipV;
  if (fh && fv)
    ops.push({ editType: 'flip', parameterPath: 'flip180', value: { flipH: next.flipH, flipV: next.flipV }, apply: (s) => ({ ...s, flipH: next.flipH, flipV: next.flipV }) });
  else if (fh) ops.push({ editType: 'flip', parameterPath: 'flipH', value: { flipH: next.flipH }, apply: (s) => ({ ...s, flipH: next.flipH }) });
  else if (fv) ops.push({ editType: 'flip', parameterPath: 'flipV', value: { flipV: next.flipV }, apply: (s) => ({ ...s, flipV: next.flipV }) });
  if (!sameJson(saved.crop ?? null, next.crop ?? null))
    ops.push({ editType: 'crop', parameterPath: 'crop', value: cropValue(next.crop), apply: (s) => ({ ...s, crop: next.crop ? { ...next.crop } : null }) });
  return ops;
}

// ---------------------------------------------------------------------------
// Replay

export interface ReplayState {
  adjustments: DevelopRecord;
  transforms: Transforms;
  view: ViewState;
  annotations: Stroke[];
}

export function defaultReplayState(): ReplayState {
  return { adjustments: defaultDevelop(), transforms: defaultTransforms(), view: defaultView(), annotations: [] };
}

function readCrop(v: unknown, type: string): Crop | null {
  if (!isPlainObject(v)) return null;
  const { x, y, width, height } = v;
  if (typeof x !== 'number' || typeof y !== 'number' || typeof width !== 'number' || typeof height !== 'number') return null;
  const editType = v.editType === 'crop' || v.editType === 'straighten' ? v.editType : type === 'straighten' ? 'straighten' : 'crop';
  const crop: Crop = { x, y, width, height, rotationAngle: numberOr(v.rotationAngle, 0), editType };
  if (v.padOutside) crop.padOutside = true;
  return crop;
}

function readBool(v: unknown, key: string): boolean | undefined {
  if (typeof v === 'boolean') return v;
  if (isPlainObject(v) && typeof v[key] === 'boolean') return v[key] as boolean;
  return undefined;
}

function applyFlip(t: Transforms, path: string | null, type: string, v: unknown): Transforms {
  const out = { ...t };
  const key = path === 'flipH' || path === 'flipV' ? path : type === 'flipH' || type === 'flipV' ? type : null;
  if (key) {
    const b = readBool(v, key);
    if (b !== undefined) out[key] = b;
    return out;
  }
  if (isPlainObject(v)) {
    if (typeof v.flipH === 'boolean') out.flipH = v.flipH;
    if (typeof v.flipV === 'boolean') out.flipV = v.flipV;
  }
  return out;
}

function quarterTurns(v: unknown): number | null {
  const n = typeof v === 'number' ? v : isPlainObject(v) && typeof v.quarterTurns === 'number' ? v.quarterTurns : null;
  if (n === null || !Number.isFinite(n)) return null;
  return ((Math.trunc(n) % 4) + 4) % 4;
}

function applyReset(v: unknown): { adjustments: DevelopRecord; transforms: Transforms } {
  const o = isPlainObject(v) ? v : {};
  const adjustments = defaultDevelop() as unknown as Obj;
  if (isPlainObject(o.adjustments))
    for (const [k, x] of Object.entries(o.adjustments)) if (x !== undefined && DEVELOP_KEYS.has(k)) adjustments[k] = deepCopy(x);
  const given = isPlainObject(o.transforms) ? o.transforms : {};
  const d = defaultTransforms();
  const q = quarterTurns(given.orientationQuarterTurns);
  const transforms: Transforms = {
    orientationQuarterTurns: q ?? d.orientationQuarterTurns,
    rotation: numberOr(given.rotation, d.rotation),
    flipH: typeof given.flipH === 'boolean' ? given.flipH : d.flipH,
    flipV: typeof given.flipV === 'boolean' ? given.flipV : d.flipV,
    crop: readCrop(given.crop, 'crop'),
  };
  return { adjustments: adjustments as unknown as DevelopRecord, transforms };
}

/** Applies one entry to the state; unknown types are skipped with a warning. */
export function applyEntry(state: ReplayState, entry: HistoryEntry): ReplayState {
  const type = entry.editType ?? '';
  const path = entry.parameterPath ?? null;
  switch (type) {
    case 'adjustment': {
      if (path === 'annotations') return { ...state, annotations: readStrokes(entry.parameterValue) };
      if (!path) return state;
      return { ...state, adjustments: setAtPath(state.adjustments, path, parseParameterValue(entry.parameterValue)) };
    }
    case 'preset':
      return { ...state, adjustments: applyPresetValues(state.adjustments, parseParameterValue(entry.parameterValue)) };
    case 'rotation': {
      const v = parseParameterValue(entry.parameterValue);
      const r = typeof v === 'number' ? v : isPlainObject(v) ? v.rotation : undefined;
      return typeof r === 'number' && Number.isFinite(r) ? { ...state, transforms: { ...state.transforms, rotation: r } } : state;
    }
    case 'flip':
    case 'flipH':
    case 'flipV':
      return { ...state, transforms: applyFlip(state.transforms, path, type, parseParameterValue(entry.parameterValue)) };
    case 'zoom': {
      const v = parseParameterValue(entry.parameterValue);
      const z = typeof v === 'number' ? v : isPlainObject(v) ? v.zoom : undefined;
      return typeof z === 'number' && Number.isFinite(z) ? { ...state, view: { ...state.view, zoom: z } } : state;
    }
    case 'pan': {
      const v = parseParameterValue(entry.parameterValue);
      const p = isPlainObject(v) && isPlainObject(v.pan) ? v.pan : v;
      if (!isPlainObject(p)) return state;
      return { ...state, view: { ...state.view, pan: { x: numberOr(p.x, state.view.pan.x), y: numberOr(p.y, state.view.pan.y) } } };
    }
    case 'crop':
    case 'straighten':
      return { ...state, transforms: { ...state.transforms, crop: readCrop(parseParameterValue(entry.parameterValue), type) } };
    case 'reset': {
      const r = applyReset(parseParameterValue(entry.parameterValue));
      return { ...state, adjustments: r.adjustments, transforms: r.transforms };
    }
    case 'annotations':
      return { ...state, annotations: readStrokes(entry.parameterValue) };
    case 'orientation': {
      const q = quarterTurns(parseParameterValue(entry.parameterValue));
      return q === null ? state : { ...state, transforms: { ...state.transforms, orientationQuarterTurns: q } };
    }
    case 'orientation90':
      // The back end already turned the proxy itself.
      return state;
    default:
      logger.warn("Type d'édition inconnu: " + type);
      return state;
  }
}

/** Sorts a copy of the entries by sequence. */
export function sortEntries(entries: HistoryEntry[]): HistoryEntry[] {
  return entries.slice().sort((a, b) => a.sequence - b.sequence);
}

/** Replays the entries up to `target` (all when absent), in sequence order, onto the defaults. */
export function replayEntries(entries: HistoryEntry[], target?: number): ReplayState {
  let state = defaultReplayState();
  for (const e of sortEntries(entries)) {
    if (target !== undefined && e.sequence > target) break;
    state = applyEntry(state, e);
  }
  return state;
}

/** The entries of a history answer: a list, or an object holding one (with the cursor, at times). */
export function readEntries(answer: unknown): { entries: HistoryEntry[]; cursor: number | null } {
  let list: unknown = answer;
  let cursor: number | null = null;
  if (isPlainObject(answer)) {
    list = answer.entries ?? answer.history ?? answer.edits ?? [];
    const c = answer.currentSequence ?? answer.cursor;
    if (typeof c === 'number') cursor = c;
  }
  const entries = (Array.isArray(list) ? list : []).filter(
    (e): e is HistoryEntry => isPlainObject(e) && typeof e.sequence === 'number',
  );
  return { entries: sortEntries(entries), cursor };
}

export interface LoadedHistory {
  state: ReplayState;
  position: number;
  current: number;
  highest: number;
  currentEditType: string | null;
  nextEditType: string | null;
  thumbnails: Record<number, string>;
}

/** A base64 JPEG as a data URL. */
export function thumbnailUrl(data: string): string {
  return data.startsWith('data:') ? data : 'data:image/jpeg;base64,' + data;
}

/** The edited thumbnails of entries up to a sequence. */
export function entryThumbnails(entries: HistoryEntry[], upTo?: number): Record<number, string> {
  const out: Record<number, string> = {};
  for (const e of entries)
    if ((upTo === undefined || e.sequence <= upTo) && typeof e.thumbnailData === 'string' && e.thumbnailData)
      out[e.sequence] = thumbnailUrl(e.thumbnailData);
  return out;
}

/**
 * The state a load publishes from the entries up to the cursor (`edits`)
 * and all entries (`all`), at `target` or at the last entry up to the cursor.
 */
export function loadedHistory(edits: HistoryEntry[], all: HistoryEntry[], target?: number): LoadedHistory {
  const upToCursor = sortEntries(edits).filter((e) => target === undefined || e.sequence <= target);
  const highest = all.reduce((m, e) => Math.max(m, e.sequence), upToCursor.reduce((m, e) => Math.max(m, e.sequence), -1));
  const typeAt = (seq: number) => all.find((e) => e.sequence === seq)?.editType ?? upToCursor.find((e) => e.sequence === seq)?.editType ?? null;
  if (upToCursor.length === 0) {
    const current = target ?? -1;
    return {
      state: defaultReplayState(),
      position: target ?? 0,
      current,
      highest: Math.max(highest, current),
      currentEditType: current >= 0 ? typeAt(current) : null,
      nextEditType: typeAt(current + 1),
      thumbnails: {},
    };
  }
  const at = target ?? upToCursor[upToCursor.length - 1].sequence;
  return {
    state: replayEntries(upToCursor, at),
    position: at,
    current: at,
    highest: Math.max(highest, at),
    currentEditType: typeAt(at),
    nextEditType: typeAt(at + 1),
    thumbnails: entryThumbnails(upToCursor, at),
  };
}

/** Whether two geometries are the same. */
export function sameTransforms(a: Transforms, b: Transforms): boolean {
  return sameJson(a, b);
}

/** Applies the changes `saved → changed` on top of `base` (unsaved edits kept across a reload). */
export function rebaseChanges(base: DevelopRecord, saved: DevelopRecord, changed: DevelopRecord): DevelopRecord {
  let out = base;
  for (const d of diffPaths(saved, changed)) out = setAtPath(out, d.path, deepCopy(d.value));
  return out;
}

/** Applies the geometry fields that differ between `saved` and `changed` on top of `base`. */
export function rebaseTransforms(base: Transforms, saved: Transforms, changed: Transforms): Transforms {
  const out = { ...base };
  for (const op of geometryOps(saved, changed)) Object.assign(out, op.apply(out));
  return out;
}
