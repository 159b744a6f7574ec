// Rules of the photo library: how much of the grid is loaded and in which
// pages, the search arguments built from the filter panel, the scroll anchor,
// the drill-down memory and the three-step move of photos to another patient.
// Plain functions: the screen runs the commands and passes their answers in.
import type { PhotoRecord } from '../types';

/* ------------------------------------------------------------------ */
/* Records and filters                                                 */
/* ------------------------------------------------------------------ */

/** A `gallery_search` record, plus the page's mark for pulled records. */
export interface GalleryPhoto extends PhotoRecord {
  patientId?: string | null;
  patientName?: string | null;
  /** The patient's names apart (the gallery's answer), for the one order of every screen. */
  patientNom?: string | null;
  patientPrenom?: string | null;
  patientType?: string | null;
  capturedAt?: string | null;
  sessionTitle?: string | null;
  sessionDate?: string | null;
  /** Opened from the preview pane or the composition band, but outside the filters: not a tile. */
  _pulled?: boolean;
}

export interface GallerySearchResult {
  photos: GalleryPhoto[];
  hasMore: boolean;
  totalCount: number;
}

/** The filter panel's state. */
export interface LibraryFilters {
  patientId: string | null;
  searchText: string;
  ratings: number[];
  colorLabels: string[];
  labelIds: string[];
  hashtagIds: string[];
  specialtyIds: string[];
  classIds: string[];
  dateFrom: string | null;
  dateTo: string | null;
  capturedDay: string | null;
  photoIds: string[];
}

/** The start value: the library patient, else the session's patient; the initial specialty if any. */
export function initialLibraryFilters(opts: {
  libraryPatientId?: string | null;
  sessionPatientId?: string | null;
  initialSpecialtyId?: string | null;
} = {}): LibraryFilters {
  return {
    patientId: opts.libraryPatientId || opts.sessionPatientId || null,
    searchText: '',
    ratings: [],
    colorLabels: [],
    labelIds: [],
    hashtagIds: [],
    specialtyIds: opts.initialSpecialtyId ? [opts.initialSpecialtyId] : [],
    classIds: [],
    dateFrom: null,
    dateTo: null,
    capturedDay: null,
    photoIds: [],
  };
}

/** The search arguments `gallery_search` receives under `params`. */
export interface GallerySearchParams {
  searchText: string | null;
  patientIds: string[] | null;
  dateFrom: string | null;
  dateTo: string | null;
  capturedDay: string | null;
  ratings: number[] | null;
  colorLabels: string[] | null;
  labelIds: string[] | null;
  hashtagIds: string[] | null;
  specialtyIds: string[] | null;
  classIds: string[] | null;
  photoIds: string[] | null;
  limit: number;
  offset: number;
  sortBy: 'date';
  sortOrder: 'desc';
  excludeDemo: boolean;
}

/** Local storage key of the demonstration mode. */
export const DEMO_MODE_KEY = 'ostrel_demo_mode';

/** Demonstration photos are searched only when `ostrel_demo_mode` is "true". */
export function excludeDemoFrom(demoModeValue: string | null | undefined): boolean {
  return demoModeValue !== 'true';
}

const listOrNull = <T>(l: readonly T[]): T[] | null => (l.length ? [...l] : null);
const textOrNull = (s: string | null | undefined): string | null => (s && s.trim() ? s : null);

/** The grid's search arguments for one page. */
export function gallerySearchParams(
  f: LibraryFilters,
  page: { limit: number; offset: number; excludeDemo: boolean },
): GallerySearchParams {
  return {
    searchText: textOrNull(f.searchText),
    patientIds: f.patientId ? [f.patientId] : null,
    dateFrom: textOrNull(f.dateFrom),
    dateTo: textOrNull(f.dateTo),
    capturedDay: textOrNull(f.capturedDay),
    ratings: listOrNull(f.ratings),
    colorLabels: listOrNull(f.colorLabels),
    labelIds: listOrNull(f.labelIds),
    hashtagIds: listOrNull(f.hashtagIds),
    specialtyIds: listOrNull(f.specialtyIds),
    classIds: listOrNull(f.classIds),
    photoIds: listOrNull(f.photoIds),
    limit: page.limit,
    offset: page.offset,
    sortBy: 'date',
    sortOrder: 'desc',
    excludeDemo: page.excludeDemo,
  };
}

/** The search of a patient's thread (preview pane): at most 500 photos. */
export function threadSearchParams(
  patientId: string,
  excludeDemo: boolean,
): { patientIds: string[]; limit: number; offset: number; sortBy: 'date'; sortOrder: 'desc'; excludeDemo: boolean } {
  return { patientIds: [patientId], limit: THREAD_LIMIT, offset: 0, sortBy: 'date', sortOrder: 'desc', excludeDemo };
}

export const THREAD_LIMIT = 500;

/** The filters that are set, as sorted key-value JSON (optionally without one key). */
export function filtersKey(f: LibraryFilters, without?: keyof LibraryFilters): string {
  const entries = (Object.keys(f) as (keyof LibraryFilters)[])
    .filter((k) => k !== without)
    .map((k) => [k, f[k]] as const)
    .filter(([, v]) => (Array.isArray(v) ? v.length > 0 : v !== null && v !== ''))
    .map(([k, v]) => [k, Array.isArray(v) ? [...v].sort() : v] as const)
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify(entries);
}

export function sameFilters(a: LibraryFilters, b: LibraryFilters): boolean {
  return filtersKey(a) === filtersKey(b);
}

/* ------------------------------------------------------------------ */
/* Loading the grid                                                    */
/* ------------------------------------------------------------------ */

/** Size of a step of the grid, and of a "more" page. */
export const LIBRARY_STEP = 100;
/** Largest page the back end serves. */
export const LIBRARY_PAGE_MAX = 500;
/** Most photos loaded at once by a (re)load. */
export const LIBRARY_TARGET_MAX = 3000;
/** Distance to the bottom, in px, under which more photos are read. */
export const LOAD_MORE_DISTANCE = 800;

/**
 * How many photos a (re)load reads: 100; the loaded count (without pulled
 * records) when the filters are those of the loaded list; the count saved by a
 * drill-back. Rounded up to a multiple of 100, at most 3000.
 */
export function libraryLoadTarget(opts: {
  sameFilters?: boolean;
  loadedCount?: number;
  drillBackCount?: number | null;
}): number {
  let t = LIBRARY_STEP;
  if (opts.sameFilters) t = Math.max(t, opts.loadedCount ?? 0);
  if (opts.drillBackCount != null) t = Math.max(t, opts.drillBackCount);
  return Math.min(LIBRARY_TARGET_MAX, Math.ceil(t / LIBRARY_STEP) * LIBRARY_STEP);
}

/**
 * The next page of a (re)load, or null when done: pages of min(500, target −
 * loaded) from offset 0, until the target is reached, `hasMore` is false or a
 * page came back empty. `last` is the previous page's answer (none before the first).
 */
export function nextLoadPage(
  target: number,
  loaded: number,
  last?: { hasMore: boolean; count: number },
): { offset: number; limit: number } | null {
  if (last && (!last.hasMore || last.count === 0)) return null;
  if (loaded >= target) return null;
  return { offset: loaded, limit: Math.min(LIBRARY_PAGE_MAX, target - loaded) };
}

/** The pages a (re)load reads when every page comes back full. */
export function loadPagePlan(target: number): { offset: number; limit: number }[] {
  const pages: { offset: number; limit: number }[] = [];
  let loaded = 0;
  for (let p = nextLoadPage(target, 0); p; p = nextLoadPage(target, loaded, { hasMore: true, count: p.limit })) {
    pages.push(p);
    loaded += p.limit;
  }
  return pages;
}

/** After a (re)load: the offset of the last page. */
export function lastPageOffsetAfterLoad(loaded: number): number {
  return Math.max(0, loaded - LIBRARY_STEP);
}

/** Whether scrolling reads more: near the bottom, more exist and nothing loads. */
export function shouldLoadMore(distanceToBottom: number, hasMore: boolean, loading: boolean): boolean {
  return hasMore && !loading && distanceToBottom <= LOAD_MORE_DISTANCE;
}

/** The "more" page: 100 photos after the last page. */
export function loadMorePage(lastPageOffset: number): { offset: number; limit: number } {
  return { offset: lastPageOffset + LIBRARY_STEP, limit: LIBRARY_STEP };
}

/**
 * Adds a "more" page to the list: records already present are skipped, and
 * pulled records that the page contains stop being pulled.
 */
export function mergeMorePage(list: readonly GalleryPhoto[], page: readonly GalleryPhoto[]): GalleryPhoto[] {
  const inPage = new Set(page.map((p) => p.id));
  const present = new Set(list.map((p) => p.id));
  const out = list.map((p) => {
    if (!p._pulled || !inPage.has(p.id)) return p;
    const { _pulled: _drop, ...rest } = p;
    return rest as GalleryPhoto;
  });
  for (const p of page) if (!present.has(p.id)) out.push(p);
  return out;
}

/** The loaded count that a reload with the same filters keeps: pulled records do not count. */
export function loadedCountWithoutPulled(list: readonly GalleryPhoto[]): number {
  return list.filter((p) => !p._pulled).length;
}

export const LIBRARY_LOG = {
  searchFailed: '[Bibliothèque] la recherche de la grille a échoué',
  moreFailed: '[Bibliothèque] la suite de la grille n\'a pas pu être chargée',
  threadFailed: '[Bibliothèque] fil du patient',
} as const;

/* ------------------------------------------------------------------ */
/* Scroll memory                                                       */
/* ------------------------------------------------------------------ */

export interface ScrollMemory {
  top: number;
  anchorId: string | null;
  /** Distance from the top of the grid's viewport to the anchor tile's top. */
  anchorOffset: number;
  pending: boolean;
}

/** How long a restored position is held, and how long it is re-applied as images load (ms). */
export const SCROLL_HOLD_MS = 900;
export const SCROLL_REAPPLY_MS = 5000;

export const TOP_SCROLL: ScrollMemory = { top: 0, anchorId: null, anchorOffset: 0, pending: false };

/**
 * Records where the grid is: the anchor is the selected tile when it is fully
 * visible, else the first fully visible tile. `tiles` hold the tile tops and
 * heights in grid coordinates.
 */
export function captureScroll(
  tiles: readonly { id: string; top: number; height: number }[],
  scrollTop: number,
  viewportHeight: number,
  selectedId: string | null,
): ScrollMemory {
  const visible = (t: { top: number; height: number }) => t.top >= scrollTop && t.top + t.height <= scrollTop + viewportHeight;
  const selected = selectedId ? tiles.find((t) => t.id === selectedId && visible(t)) : undefined;
  const anchor = selected ?? tiles.find(visible) ?? null;
  return {
    top: scrollTop,
    anchorId: anchor?.id ?? null,
    anchorOffset: anchor ? anchor.top - scrollTop : 0,
    pending: true,
  };
}

/** The scroll position that restores a memory: by anchor when its tile is there, else by position. */
export function restoredScrollTop(mem: ScrollMemory, tileTop: (id: string) => number | null | undefined): number {
  if (mem.anchorId) {
    const t = tileTop(mem.anchorId);
    if (typeof t === 'number') return Math.max(0, t - mem.anchorOffset);
  }
  return Math.max(0, mem.top);
}

/** The margin left above or below a tile scrolled into view. */
export const SELECTION_MARGIN = 8;

/**
 * Where the grid scrolls when the selected photo changes: just enough to bring
 * its tile into view at the nearest edge, or null to stay. It stays while a
 * restored position is held, and for a selection the grid made itself (the
 * photo a drill-back remembered, the first tile once loaded): those belong to
 * the restoring and may land late on a slow page, after the hold.
 */
export function selectionScrollTop(o: {
  scrollTop: number;
  viewportHeight: number;
  tileTop: number;
  rowHeight: number;
  held: boolean;
  madeByGrid: boolean;
}): number | null {
  if (o.held || o.madeByGrid) return null;
  let top = o.scrollTop;
  if (o.tileTop < top) top = o.tileTop - SELECTION_MARGIN;
  else if (o.tileTop + o.rowHeight > top + o.viewportHeight) top = o.tileTop + o.rowHeight - o.viewportHeight + SELECTION_MARGIN;
  top = Math.max(0, top);
  return top === o.scrollTop ? null : top;
}

/* ------------------------------------------------------------------ */
/* Drill-down memory                                                   */
/* ------------------------------------------------------------------ */

export type DrillKey = 'patientId' | 'capturedDay';

export interface DrillEntry {
  /** The value drilled into. */
  value: string;
  /** The other filters that were set, as sorted key-value JSON. */
  otherFilters: string;
  scroll: ScrollMemory;
  loadedCount: number;
  selectedPhotoId: string | null;
}

export type DrillMemory = Partial<Record<DrillKey, DrillEntry>>;

/** Drilling down: saves where the grid was under the key, sets the filter; the grid goes to the top. */
export function drillDown(
  memory: DrillMemory,
  key: DrillKey,
  value: string,
  filters: LibraryFilters,
  where: { scroll: ScrollMemory; loadedCount: number; selectedPhotoId: string | null },
): { memory: DrillMemory; filters: LibraryFilters } {
  const entry: DrillEntry = { value, otherFilters: filtersKey(filters, key), ...where };
  return { memory: { ...memory, [key]: entry }, filters: { ...filters, [key]: value } };
}

/**
 * Going back ("Tous les patients", "Toutes les dates", or removing the filter):
 * clears the filter; when the saved value and the other filters still match,
 * answers what to restore (loaded count, scroll, selected photo), else null (top).
 */
export function drillBack(
  memory: DrillMemory,
  key: DrillKey,
  filters: LibraryFilters,
): { memory: DrillMemory; filters: LibraryFilters; restore: DrillEntry | null } {
  const entry = memory[key];
  const rest: DrillMemory = { ...memory };
  delete rest[key];
  const matches = !!entry && filters[key] === entry.value && filtersKey(filters, key) === entry.otherFilters;
  return { memory: rest, filters: { ...filters, [key]: null }, restore: matches ? entry! : null };
}

/* ------------------------------------------------------------------ */
/* Moving photos to another patient                                    */
/* ------------------------------------------------------------------ */

/** The target patient as the patient list gives it. */
export interface MoveTargetPatient {
  id: string;
  nom?: string | null;
  prenom?: string | null;
  dateNaissance?: string | null;
  externalId?: string | null;
  /** "internal" or "external". */
  patientType?: string | null;
  source?: string | null;
}

export interface MovePlan {
  photoIds: string[];
  patient: MoveTargetPatient;
  demoMode: boolean;
  /** An existing session, or a new one (with its title and classes). */
  session:
    | { kind: 'existing'; sessionId: string; title?: string | null }
    | { kind: 'new'; title: string; classIds: string[] };
  specialtyId: string | null;
}

/** `patient_ensure_exists` arguments for the target. */
export function ensurePatientArgs(p: MoveTargetPatient, demoMode: boolean): {
  params: {
    id: string;
    nom: string;
    prenom: string;
    dateNaissance: string | null;
    externalId: string;
    externalSystem: string;
    isDemo: boolean;
  };
} {
  const internal = (p.patientType ?? 'internal') === 'internal';
  return {
    params: {
      id: p.id,
      nom: p.nom ?? '',
      prenom: p.prenom ?? '',
      dateNaissance: p.dateNaissance ?? null,
      externalId: p.externalId || p.id,
      externalSystem: internal ? 'internal' : p.source || 'external',
      isDemo: demoMode,
    },
  };
}

export type MoveStep = 'ensure' | 'move' | 'classes';

export interface MoveResult {
  movedCount: number;
  sessionId: string;
  targetPatientName?: string | null;
}

export interface MoveState {
  status: 'idle' | 'running' | 'failed' | 'done';
  /** The step whose command runs (or failed); null when idle or done. */
  step: MoveStep | null;
  ensured: boolean;
  /** Set once `photo_move_to_patient` succeeded: the move is never run again. */
  moved: MoveResult | null;
  /** The error shown in the dialog (the button is enabled again). */
  error: string | null;
  /** A failure after the move, reported apart (the move itself is done). */
  warning: string | null;
}

export const MOVE_IDLE: MoveState = { status: 'idle', step: null, ensured: false, moved: null, error: null, warning: null };

export const MOVE_UNKNOWN_ERROR = 'Erreur inconnue';

/** The warning shown when the moved photos' new session could not get its classes. */
export function classesWarningText(error: string): string {
  return `Photos déplacées, mais les classes de la séance n'ont pas été enregistrées : ${error}`;
}

function needsClasses(plan: MovePlan): boolean {
  return plan.session.kind === 'new' && plan.session.classIds.length > 0;
}

/**
 * "Confirmer": starts, or resumes after a failure at the step that failed.
 * A finished move is left as it is.
 */
export function confirmMove(state: MoveState): MoveState {
  if (state.status === 'done' || state.status === 'running' || state.moved) return state;
  const step: MoveStep = state.ensured ? 'move' : 'ensure';
  return { ...state, status: 'running', step, error: null };
}

/** The command the running step needs, or null when nothing is to run. */
export function moveCommand(state: MoveState, plan: MovePlan): { command: string; args: Record<string, unknown> } | null {
  if (state.status !== 'running') return null;
  switch (state.step) {
    case 'ensure':
      return { command: 'patient_ensure_exists', args: ensurePatientArgs(plan.patient, plan.demoMode) };
    case 'move':
      if (state.moved) return null;
      return {
        command: 'photo_move_to_patient',
        args: {
          photoIds: [...plan.photoIds],
          targetPatientId: plan.patient.id,
          targetSessionId: plan.session.kind === 'existing' ? plan.session.sessionId : null,
          newSessionTitle: plan.session.kind === 'new' ? plan.session.title.trim() : null,
          specialtyId: plan.specialtyId,
        },
      };
    case 'classes':
      if (!state.moved || plan.session.kind !== 'new') return null;
      return { command: 'session_set_classes', args: { sessionId: state.moved.sessionId, classIds: [...plan.session.classIds] } };
    default:
      return null;
  }
}

export type StepOutcome = { ok: true; value?: unknown } | { ok: false; error: string | null | undefined };

/**
 * Takes the answer of the running step's command. A failure of the ensure or
 * move step stays in the dialog; once the move succeeded the move is done,
 * and a failure of `session_set_classes` becomes a separate warning.
 */
export function moveAdvance(state: MoveState, plan: MovePlan, outcome: StepOutcome): MoveState {
  if (state.status !== 'running' || !state.step) return state;
  const errorText = (o: { error: string | null | undefined }) => o.error || MOVE_UNKNOWN_ERROR;
  switch (state.step) {
    case 'ensure':
      if (!outcome.ok) return { ...state, status: 'failed', error: errorText(outcome) };
      return { ...state, ensured: true, step: 'move' };
    case 'move': {
      if (!outcome.ok) return { ...state, status: 'failed', error: errorText(outcome) };
      const moved = readMoveResult(outcome.value, plan);
      if (needsClasses(plan)) return { ...state, moved, step: 'classes' };
      return { ...state, moved, status: 'done', step: null };
    }
    case 'classes':
      return {
        ...state,
        status: 'done',
        step: null,
        warning: outcome.ok ? null : classesWarningText(errorText(outcome)),
      };
  }
}

function readMoveResult(v: unknown, plan: MovePlan): MoveResult {
  const r = (v && typeof v === 'object' ? v : {}) as Partial<MoveResult>;
  return {
    movedCount: typeof r.movedCount === 'number' ? r.movedCount : plan.photoIds.length,
    sessionId: typeof r.sessionId === 'string' ? r.sessionId : plan.session.kind === 'existing' ? plan.session.sessionId : '',
    targetPatientName: r.targetPatientName ?? null,
  };
}

/** What goes to the session screen after a move. */
export function moveReport(state: MoveState, plan: MovePlan): {
  patientId: string;
  patientName: string;
  specialtyId: string | null;
  sessionId: string;
  sessionTitle: string | null;
  movedCount: number;
  warning: string | null;
} | null {
  if (state.status !== 'done' || !state.moved) return null;
  const name = [plan.patient.nom, plan.patient.prenom].filter(Boolean).join(' ');
  return {
    patientId: plan.patient.id,
    patientName: name,
    specialtyId: plan.specialtyId,
    sessionId: state.moved.sessionId,
    sessionTitle: plan.session.kind === 'new' ? plan.session.title.trim() : plan.session.title ?? null,
    movedCount: state.moved.movedCount,
    warning: state.warning,
  };
}

/** "Déplacer" of step 2: an existing session, or a non-empty name; a specialty when asked. */
export function canMove(opts: { sessionId: string | null; newTitle: string; specialtyRequired: boolean; specialtyId: string | null }): boolean {
  const sessionOk = !!opts.sessionId || opts.newTitle.trim() !== '';
  return sessionOk && (!opts.specialtyRequired || !!opts.specialtyId);
}
