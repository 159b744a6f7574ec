// Plain rules of the filmstrip, its filter row, the label editor and the
// clinical-note panel. No React here: the components only call these.
import { COLOR_LABELS, type ColorLabel } from '../colorLabels';
import { RAW_EXTENSIONS, fileExtension, photoDisplayName, type ColorKey, type PhotoRecord, type VisibleRect } from '../types';

// ---- names ---------------------------------------------------------------------

export const NAME_MAX = 18;

/** A name cut for the strip: at most 18 characters, else its first 15 and "...". */
export function cutName(name: string): string {
  const chars = Array.from(name);
  return chars.length > NAME_MAX ? `${chars.slice(0, NAME_MAX - 3).join('')}...` : name;
}

/** The full name of an item (step, label, original name, file name, "Photo " + 1-based index). */
export function itemName(p: PhotoRecord, displayIndex: number): string {
  return photoDisplayName(p, displayIndex);
}

// ---- stars ---------------------------------------------------------------------

/** The rating after a click on star `star` (1-5): the current star lowers the rating by one. */
export function ratingAfterStarClick(current: number | null | undefined, star: number): number {
  const now = Math.max(0, Math.min(5, Math.round(current ?? 0)));
  if (star === now) return Math.max(0, now - 1);
  return Math.max(0, Math.min(5, star));
}

export function starLabel(n: number): string {
  return `${n} étoile${n > 1 ? 's' : ''}`;
}

/** The filter row's minimum: clicking the current minimum sets it back to 0. */
export function minRatingAfterClick(current: number, star: number): number {
  return current === star ? 0 : star;
}

// ---- RAW -----------------------------------------------------------------------

function baseName(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? '';
  const dot = file.lastIndexOf('.');
  return (dot > 0 ? file.slice(0, dot) : file).toLowerCase();
}

/** A photo is marked RAW when its proxy and raw files share a base name and the raw one has a RAW extension. */
export function isRawPhoto(p: Pick<PhotoRecord, 'proxyPath' | 'rawPath'>): boolean {
  const raw = p.rawPath;
  const proxy = p.proxyPath;
  if (!raw || !proxy) return false;
  if (!RAW_EXTENSIONS.includes(fileExtension(raw))) return false;
  const b = baseName(raw);
  return b !== '' && b === baseName(proxy);
}

// ---- counter and empty states ----------------------------------------------------

export interface RegenProgress {
  isRunning: boolean;
  total: number;
  completed: number;
  errors: number;
  finished?: boolean;
}

/** The line under the strip. */
export function counterText(visible: number, total: number, filtered: boolean, regen?: RegenProgress | null): string {
  let text = filtered ? `${visible} / ${total} photos` : `${total} photos`;
  if (regen?.isRunning) {
    text += ` • Régénération thumbnails: ${regen.completed}/${regen.total}`;
  } else if (regen?.finished) {
    text += ' • Régénération terminée';
    if (regen.errors > 0) text += ` (${regen.errors} erreur${regen.errors > 1 ? 's' : ''})`;
  }
  return text;
}

export function emptyText(filtered: boolean, total: number): string {
  return filtered && total > 0 ? 'Aucune photo ne correspond aux filtres' : 'Aucune photo dans cette séance';
}

// ---- colours ---------------------------------------------------------------------

export const STAR_COLOR = '#fbbf24';

/** The colour key of a record: an unknown or empty label counts as "none". */
export function colorKeyOf(label: string | null | undefined): ColorKey {
  const hit = COLOR_LABELS.find((c) => c.key === label);
  return hit ? hit.key : 'none';
}

export function colorInfo(label: string | null | undefined): ColorLabel {
  const key = colorKeyOf(label);
  return COLOR_LABELS.find((c) => c.key === key) ?? COLOR_LABELS[0];
}

export function colorBadgeTitle(label: string | null | undefined): string {
  return `Couleur: ${colorInfo(label).label}`;
}

export function toggleColor(colors: readonly ColorKey[], key: ColorKey): ColorKey[] {
  return colors.includes(key) ? colors.filter((c) => c !== key) : [...colors, key];
}

export function filterIsSet(f: { colors: readonly ColorKey[]; minRating: number }): boolean {
  return f.colors.length > 0 || f.minRating > 0;
}

// ---- labels ----------------------------------------------------------------------

export interface LabelEntry {
  id: string;
  labelText: string;
  usageCount?: number;
}

export interface LabelLists {
  predefined: LabelEntry[];
  custom: LabelEntry[];
}

/** Lower case without accents, for the look-up filter. */
export function foldText(s: string): string {
  return s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

/** Both groups filtered by a case- and accent-insensitive "contains". */
export function filterLabels(lists: LabelLists, query: string): LabelLists {
  const q = foldText(query.trim());
  if (!q) return { predefined: [...lists.predefined], custom: [...lists.custom] };
  const keep = (l: LabelEntry) => foldText(l.labelText).includes(q);
  return { predefined: lists.predefined.filter(keep), custom: lists.custom.filter(keep) };
}

/** The label whose text equals `text` regardless of case (system labels first). */
export function findLabelIgnoringCase(lists: LabelLists, text: string): LabelEntry | null {
  const t = text.trim().toLowerCase();
  if (!t) return null;
  return [...lists.predefined, ...lists.custom].find((l) => l.labelText.trim().toLowerCase() === t) ?? null;
}

export function findLabelExact(lists: LabelLists, text: string): LabelEntry | null {
  return [...lists.predefined, ...lists.custom].find((l) => l.labelText === text) ?? null;
}

/** Reads the answer of `custom_label_list`, tolerating missing groups. */
export function readLabelLists(answer: unknown): LabelLists {
  const a = (answer && typeof answer === 'object' ? answer : {}) as { predefined?: unknown; custom?: unknown };
  const list = (v: unknown): LabelEntry[] =>
    Array.isArray(v)
      ? v
          .filter((x): x is LabelEntry => !!x && typeof x === 'object' && typeof (x as LabelEntry).id === 'string' && typeof (x as LabelEntry).labelText === 'string')
          .map((x) => ({ id: x.id, labelText: x.labelText, usageCount: x.usageCount }))
      : [];
  return { predefined: list(a.predefined), custom: list(a.custom) };
}

/** What Enter (or leaving the field) does with the typed text. */
export type LabelCommit =
  | { kind: 'none' }
  | { kind: 'clear' }
  | { kind: 'assign'; text: string };

export function labelCommit(typed: string, currentText: string | null | undefined, hasLabel: boolean): LabelCommit {
  const t = typed.trim();
  if (!t) return hasLabel ? { kind: 'clear' } : { kind: 'none' };
  if (t === (currentText ?? '')) return { kind: 'none' };
  return { kind: 'assign', text: t };
}

// ---- notes -----------------------------------------------------------------------

export interface Hashtag {
  id: string;
  label: string;
}

/**
 * Folds the older hashtags into the note: each "#label" not already in the
 * text (regardless of case) goes on one new line after the trimmed text.
 * Answers the text unchanged when nothing is missing.
 */
export function foldHashtags(notes: string, hashtags: readonly Hashtag[]): string {
  const lower = notes.toLowerCase();
  const missing: string[] = [];
  for (const h of hashtags) {
    const label = (h.label ?? '').trim();
    if (!label) continue;
    const tag = `#${label}`;
    if (lower.includes(tag.toLowerCase())) continue;
    if (missing.some((m) => m.toLowerCase() === tag.toLowerCase())) continue;
    missing.push(tag);
  }
  if (!missing.length) return notes;
  const head = notes.trim();
  return head ? `${head}\n${missing.join(' ')}` : missing.join(' ');
}

export function hasNoteText(text: string): boolean {
  return text.trim().length > 0;
}

export const NOTES_W = 520;
export const NOTES_H = 320;
const EDGE = 8;

export interface NotesAnchor {
  left: number;
  top: number;
  width: number;
  height: number;
  multi: boolean;
}

export interface PanelBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the note panel opens: the viewer's corner + 20 px, or over the multi-view slot, kept inside the window. */
export function notesPlacement(anchor: NotesAnchor, win: { width: number; height: number }): PanelBox {
  const width = anchor.multi ? Math.min(NOTES_W, Math.max(360, anchor.width - 40)) : NOTES_W;
  const height = anchor.multi ? Math.min(NOTES_H, Math.max(220, anchor.height - 40)) : NOTES_H;
  const left = Math.max(EDGE, Math.min(anchor.left + 20, win.width - width - EDGE));
  const top = Math.max(EDGE, Math.min(anchor.top + 20, win.height - 60));
  return { left, top, width, height };
}

/** A dragged panel keeps at least 60 px of its header inside the window. */
export function clampNotesDrag(left: number, top: number, width: number, win: { width: number; height: number }): { left: number; top: number } {
  return {
    left: Math.max(-(width - 60), Math.min(left, win.width - 60)),
    top: Math.max(0, Math.min(top, win.height - 40)),
  };
}

export function noteSaveErrorText(error: string): string {
  return `Note non enregistrée : ${error}`;
}

// ---- zoom indicator ----------------------------------------------------------------

export function showsWholePhoto(r: VisibleRect | null | undefined): boolean {
  if (!r) return true;
  const e = 0.001;
  return r.x <= e && r.y <= e && r.x + r.w >= 1 - e && r.y + r.h >= 1 - e;
}

export interface ThumbTransform {
  /** Quarter turns clockwise from the thumbnail's picture to the viewer's displayed picture. */
  quarterTurns?: number;
  flipH?: boolean;
  flipV?: boolean;
}

function clamp01(v: number): number {
  return Math.max(0, Math.min(1, v));
}

/**
 * Maps the viewer's visible rectangle (fractions of the displayed picture)
 * to the thumbnail's own picture, undoing the flips and quarter turns that
 * the thumbnail does not carry. Flips apply after the rotation.
 */
export function rectInThumbnail(r: VisibleRect, t: ThumbTransform = {}): VisibleRect {
  let x0 = clamp01(r.x);
  let y0 = clamp01(r.y);
  let x1 = clamp01(r.x + r.w);
  let y1 = clamp01(r.y + r.h);
  if (t.flipH) [x0, x1] = [1 - x1, 1 - x0];
  if (t.flipV) [y0, y1] = [1 - y1, 1 - y0];
  const turns = (((t.quarterTurns ?? 0) % 4) + 4) % 4;
  for (let i = 0; i < turns; i++) {
    // Undo one clockwise quarter turn: displayed (x, y) came from source (y, 1 - x).
    const nx0 = y0;
    const nx1 = y1;
    const ny0 = 1 - x1;
    const ny1 = 1 - x0;
    x0 = nx0;
    x1 = nx1;
    y0 = ny0;
    y1 = ny1;
  }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/**
 * The indicator rectangle in pixels of the thumbnail box, for a picture of
 * `natural` size shown letterboxed ("contain") in a box of `box` size.
 */
export function zoomIndicatorBox(
  r: VisibleRect,
  box: { width: number; height: number },
  natural: { width: number; height: number },
  t?: ThumbTransform,
): PanelBox | null {
  if (showsWholePhoto(r)) return null;
  if (box.width <= 0 || box.height <= 0 || natural.width <= 0 || natural.height <= 0) return null;
  const scale = Math.min(box.width / natural.width, box.height / natural.height);
  const w = natural.width * scale;
  const h = natural.height * scale;
  const ox = (box.width - w) / 2;
  const oy = (box.height - h) / 2;
  const q = rectInThumbnail(r, t);
  return { left: ox + q.x * w, top: oy + q.y * h, width: q.w * w, height: q.h * h };
}

// ---- practice software -------------------------------------------------------------

export interface SentStatus {
  name: string;
  at?: string | null;
  mode?: string | null;
}

const two = (n: number) => String(n).padStart(2, '0');

/** " le dd/mm/yyyy à hh:mm" in local time, or "" when the date is unreadable. */
export function sentDateText(at: string | null | undefined): string {
  if (!at) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  return ` le ${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()} à ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** One tooltip line per sending; a fetch by the practice software ("import") reads as a pick-up. */
export function sentTooltipLines(list: readonly SentStatus[]): string[] {
  return list.map((s) => `${s.mode === 'import' ? 'Récupérée par' : 'Envoyée à'} ${s.name}${sentDateText(s.at)}`);
}

export function sentTooltip(list: readonly SentStatus[]): string {
  return sentTooltipLines(list).join('\n');
}

// ---- roles and badges ----------------------------------------------------------------

export const ROLE_TITLES: Readonly<Record<string, string>> = {
  Dessous: 'Mode comparaison : image du dessous',
  Dessus: 'Mode comparaison : image du dessus',
  Avant: 'Avant/après : image « avant »',
  Après: 'Avant/après : image « après »',
  Rendu: 'Référence de rendu : « Répliquer le rendu » donne son rendu aux autres photos',
};

/** The scenario slot badge text and title, or null when the photo is on no step. */
export function slotBadge(p: Pick<PhotoRecord, 'scenarioStepPosition' | 'scenarioStepName'>): { text: string; title: string } | null {
  if (p.scenarioStepPosition == null || !Number.isFinite(p.scenarioStepPosition)) return null;
  const n = p.scenarioStepPosition + 1;
  const name = p.scenarioStepName ?? '';
  return { text: name ? `${n} · ${name}` : String(n), title: `Slot ${n} : ${name}` };
}

export function notesButtonTitle(hasNote: boolean | undefined): string {
  return hasNote ? 'Note clinique (présente)' : 'Note clinique';
}

// ---- thumbnails ----------------------------------------------------------------------

/** True for texts that are already URLs (object, data, asset or preview URLs). */
export function isUrl(s: string): boolean {
  return /^(blob:|data:|https?:|asset:|preview:)/i.test(s);
}

/** The stored thumbnail path of a record, with the reload stamp to pass to the asset URL. */
export function cachedThumbnail(p: Pick<PhotoRecord, 'cachedThumbnailPath' | 'thumbPath' | 'reloadStamp'>): { path: string; query: string } | null {
  const path = p.cachedThumbnailPath || p.thumbPath;
  if (!path) return null;
  return { path, query: p.reloadStamp ? `?t=${p.reloadStamp}` : '' };
}

/**
 * A thumbnail's frame, layer by layer. A picture shows only once it is
 * decoded (its load event comes earlier, and on a loaded machine decoding
 * and painting lag it by a second or more), over what was there before — the
 * placeholder, or the picture it replaces — which stays under it until it
 * has been painted. So in every frame the screen shows a picture or the
 * placeholder, never the frame's dark background; the mark of an unreadable
 * thumbnail only when it failed.
 */
export const THUMB_WAITING = 'Miniature en préparation…';

/** Under the picture until it is painted: the placeholder, or the picture it replaces. */
export type ThumbUnder = { kind: 'placeholder' } | { kind: 'picture'; src: string };

export interface ThumbState {
  /** The decoded picture in front, with its size. */
  shown: { src: string; width: number; height: number } | null;
  under: ThumbUnder | null;
  failed: string | null;
}

export type ThumbEvent =
  | { type: 'decoded'; src: string; width: number; height: number }
  | { type: 'painted'; src: string }
  | { type: 'failed'; src: string };

export const THUMB_START: ThumbState = { shown: null, under: null, failed: null };

/**
 * What a photo's record read again changes of its thumbnail, or null when it
 * still names the one the strip shows (then a failed load is the file's own fault).
 */
export function thumbnailPatch(
  shown: Pick<PhotoRecord, 'cachedThumbnailPath' | 'thumbPath'>,
  fresh: Pick<PhotoRecord, 'cachedThumbnailPath' | 'thumbPath'> | null | undefined,
  now: number,
): Pick<PhotoRecord, 'cachedThumbnailPath' | 'thumbPath' | 'reloadStamp'> | null {
  if (!fresh) return null;
  const before = shown.cachedThumbnailPath || shown.thumbPath || null;
  const after = fresh.cachedThumbnailPath || fresh.thumbPath || null;
  if (!after || after === before) return null;
  return { cachedThumbnailPath: fresh.cachedThumbnailPath ?? null, thumbPath: fresh.thumbPath ?? null, reloadStamp: now };
}

/**
 * A record of a list read again: with the thumbnail made after the list was
 * asked (`made.seq` above `askedAt`), else with the page's reload stamp when
 * the list keeps the thumbnail the page had.
 */
export function newerThumbnail(
  listed: PhotoRecord,
  had: PhotoRecord | undefined,
  made: { path: string; stamp: number; seq: number } | undefined,
  askedAt: number,
): PhotoRecord {
  if (made && made.seq > askedAt && made.path && made.path !== listed.cachedThumbnailPath) return { ...listed, cachedThumbnailPath: made.path, reloadStamp: made.stamp };
  return had?.reloadStamp && had.cachedThumbnailPath === listed.cachedThumbnailPath ? { ...listed, reloadStamp: had.reloadStamp } : listed;
}

/** The thumbnail `src` asked afresh, past what the page keeps of its failed load. */
export function thumbRetrySrc(src: string): string {
  return `${src}${src.includes('?') ? '&' : '?'}r=1`;
}

/** The frame after `event`, `src` being the thumbnail asked now (events of an older one change nothing). */
export function thumbStep(state: ThumbState, event: ThumbEvent, src: string | null): ThumbState {
  switch (event.type) {
    case 'decoded':
      if (event.src !== src || state.shown?.src === src) return state;
      return {
        shown: { src, width: event.width, height: event.height },
        under: state.shown ? { kind: 'picture', src: state.shown.src } : { kind: 'placeholder' },
        failed: null,
      };
    case 'painted':
      return state.shown?.src === event.src && state.under ? { ...state, under: null } : state;
    case 'failed':
      return event.src === src ? { ...state, failed: src } : state;
  }
}

/** What the frame holds, bottom to top, for the thumbnail `src`. */
export interface ThumbLayers {
  placeholder: boolean;
  /** The picture being replaced, kept under the new one until that one is painted. */
  under: string | null;
  /** The decoded picture, in front. */
  shown: { src: string; width: number; height: number } | null;
  /** The thumbnail asked, loading unseen until it is decoded. */
  loading: string | null;
  missing: boolean;
}

export function thumbLayers(state: ThumbState, src: string | null): ThumbLayers {
  const none = { placeholder: false, under: null, shown: null, loading: null, missing: false };
  if (!src) return { ...none, placeholder: true };
  if (state.failed === src) return { ...none, missing: true };
  const shown = state.shown;
  return {
    placeholder: !shown || state.under?.kind === 'placeholder',
    under: state.under?.kind === 'picture' ? state.under.src : null,
    shown,
    loading: shown?.src === src ? null : src,
    missing: false,
  };
}

/**
 * Whether the current photo's edited thumbnail may be shown: it was made
 * for this photo and the record was not reloaded since.
 */
export function editedThumbnailApplies(
  p: Pick<PhotoRecord, 'id' | 'reloadStamp'>,
  edited: { photoId: string; thumb: string; stamp: number | undefined } | null,
): boolean {
  return !!edited && !!edited.thumb && edited.photoId === p.id && (edited.stamp ?? 0) === (p.reloadStamp ?? 0);
}

// ---- re-render check -----------------------------------------------------------------

/** The record fields an item shows: a change of any other field does not re-render it. */
export const DISPLAYED_FIELDS = [
  'id',
  'rating',
  'colorLabel',
  'labelId',
  'labelText',
  'scenarioStepId',
  'scenarioStepName',
  'scenarioStepPosition',
  'isReference',
  'hasMetadata',
  'cachedThumbnailPath',
  'thumbPath',
  'reloadStamp',
  'originalFilename',
  'filename',
  'proxyPath',
  'rawPath',
] as const;

export function sameDisplayedRecord(a: PhotoRecord, b: PhotoRecord): boolean {
  if (a === b) return true;
  return DISPLAYED_FIELDS.every((k) => (a[k] ?? null) === (b[k] ?? null));
}

export function sameRect(a: VisibleRect | null | undefined, b: VisibleRect | null | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
}

export function sameList(a: readonly string[] | null | undefined, b: readonly string[] | null | undefined): boolean {
  if (a === b) return true;
  const x = a ?? [];
  const y = b ?? [];
  return x.length === y.length && x.every((v, i) => v === y[i]);
}

// ---- virtual strip ----------------------------------------------------------------------

/** Width of one item (border included) and the gap between items; `filmstrip.css` uses the same. */
export const ITEM_WIDTH = 120;
export const ITEM_GAP = 8;
export const ITEM_STRIDE = ITEM_WIDTH + ITEM_GAP;
/** Items rendered beyond each edge of the visible part. */
export const OVERSCAN = 10;

/** Items rendered: indexes `first` (included) to `last` (excluded). */
export interface StripRange {
  first: number;
  last: number;
}

/** Width of the track holding `count` items. */
export function trackWidth(count: number): number {
  return count > 0 ? count * ITEM_STRIDE - ITEM_GAP : 0;
}

/** Left edge of item `index` in the strip's content, the track starting at `trackLeft`. */
export function itemLeft(index: number, trackLeft: number): number {
  return trackLeft + index * ITEM_STRIDE;
}

/**
 * The items crossing the visible part of the strip (`scrollLeft` to
 * `scrollLeft + viewport`, the track starting at `trackLeft` in the strip's
 * content), plus `overscan` items on each side, within `count`.
 */
export function visibleRange(count: number, scrollLeft: number, viewport: number, trackLeft: number, overscan = OVERSCAN): StripRange {
  if (count <= 0) return { first: 0, last: 0 };
  const from = scrollLeft - trackLeft;
  // Item i covers [i·stride, i·stride + width): the first one whose right edge passes `from`.
  const firstSeen = Math.max(0, Math.floor((from + ITEM_GAP) / ITEM_STRIDE));
  const lastSeen = Math.max(firstSeen, Math.ceil((from + Math.max(0, viewport)) / ITEM_STRIDE));
  const first = Math.min(count, Math.max(0, firstSeen - overscan));
  const last = Math.min(count, lastSeen + overscan);
  return { first: Math.min(first, last), last };
}

export function sameRange(a: StripRange, b: StripRange): boolean {
  return a.first === b.first && a.last === b.last;
}

/**
 * The scroll position that brings item `index` into view by the nearest edge
 * (unchanged when it is already wholly visible; its left edge wins when the
 * strip is narrower than an item).
 */
export function scrollToShow(index: number, trackLeft: number, scrollLeft: number, viewport: number): number {
  const left = itemLeft(index, trackLeft);
  const right = left + ITEM_WIDTH;
  if (left < scrollLeft) return left;
  if (right > scrollLeft + viewport) return Math.min(left, right - viewport);
  return scrollLeft;
}

/** Whether any part of item `index` is inside the visible part of the strip. */
export function itemInView(index: number, trackLeft: number, scrollLeft: number, viewport: number): boolean {
  if (index < 0) return false;
  const left = itemLeft(index, trackLeft);
  return left + ITEM_WIDTH > scrollLeft && left < scrollLeft + viewport;
}

// ---- library paging --------------------------------------------------------------------

export const LOAD_MORE_EDGE = 600;

export function shouldLoadMore(scrollLeft: number, lib: { hasMore: boolean; loading: boolean } | null | undefined): boolean {
  return !!lib && lib.hasMore && !lib.loading && scrollLeft < LOAD_MORE_EDGE;
}

/** Drop payload of the reference gallery: the images, or null for any other data. */
export function readReferenceDrop(text: string): unknown[] | null {
  try {
    const v = JSON.parse(text) as { type?: unknown; images?: unknown };
    return v && v.type === 'reference-images' && Array.isArray(v.images) ? v.images : null;
  } catch {
    return null;
  }
}
