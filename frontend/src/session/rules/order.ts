// Photo order, the filmstrip filter, the photos the screen "displays" (what
// export and sending act on), the label tables and the deletion texts.
import { COLOR_LABELS } from '../colorLabels';
import { isRealPhoto, type PhotoRecord, type ViewMode } from '../types';

// ---- order ------------------------------------------------------------------

const collator = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });

function shotTime(p: PhotoRecord): number {
  const t = Date.parse(p.capturedAtExif || p.createdAt || '');
  return Number.isFinite(t) ? t : Number.POSITIVE_INFINITY;
}

function fileName(p: PhotoRecord): string {
  return p.originalFilename || p.filename || '';
}

/**
 * The one order of every list of the screen (filmstrip, navigation, ranges):
 * step position (photos without one last), originals before derived photos,
 * shooting time oldest first, file name (French, numeric), then id. A
 * repeated id keeps its first record.
 *
 * `stepOrder` maps a scenario step id to its position; `orderedIds` (ordered
 * virtual selection) gives each photo its index in that list and wins over
 * `stepOrder`.
 */
export function sortPhotos(
  photos: PhotoRecord[],
  stepOrder?: Map<string, number> | null,
  orderedIds?: string[] | null,
): PhotoRecord[] {
  const seen = new Set<string>();
  const unique: PhotoRecord[] = [];
  for (const p of photos) {
    if (!p || seen.has(p.id)) continue;
    seen.add(p.id);
    unique.push(p);
  }
  let position: ((p: PhotoRecord) => number | undefined) | null = null;
  if (orderedIds && orderedIds.length) {
    const index = new Map<string, number>();
    orderedIds.forEach((id, i) => {
      if (!index.has(id)) index.set(id, i);
    });
    position = (p) => index.get(p.id);
  } else if (stepOrder && stepOrder.size) {
    position = (p) => (p.scenarioStepId ? stepOrder.get(p.scenarioStepId) : undefined);
  }
  const keyed = unique.map((p) => ({
    p,
    pos: position ? position(p) : undefined,
    derived: p.parentId ? 1 : 0,
    time: shotTime(p),
    name: fileName(p),
  }));
  keyed.sort((a, b) => {
    if (position) {
      const ap = a.pos ?? Number.POSITIVE_INFINITY;
      const bp = b.pos ?? Number.POSITIVE_INFINITY;
      if (ap !== bp) return ap < bp ? -1 : 1;
    }
    if (a.derived !== b.derived) return a.derived - b.derived;
    if (a.time !== b.time) return a.time < b.time ? -1 : 1;
    const byName = collator.compare(a.name, b.name);
    if (byName !== 0) return byName;
    return a.p.id < b.p.id ? -1 : a.p.id > b.p.id ? 1 : 0;
  });
  return keyed.map((k) => k.p);
}

/** Step positions of a scenario, keyed by step id. */
export function stepOrderOf(steps: { id: string; position?: number | null }[] | null | undefined): Map<string, number> {
  const m = new Map<string, number>();
  (steps ?? []).forEach((s, i) => m.set(s.id, typeof s.position === 'number' ? s.position : i));
  return m;
}

// ---- filter -----------------------------------------------------------------

export interface PhotoFilter {
  /** Colour labels shown ("none" for no label); empty: every colour. */
  colors: string[];
  minRating: number;
  /** Exact ratings; when given and not empty it replaces the minimum. */
  ratings?: number[] | null;
  /** Pick statuses shown; empty or absent: all. */
  picks?: string[] | null;
}

export const EMPTY_FILTER: PhotoFilter = { colors: [], minRating: 0, ratings: null, picks: null };

export function colorOf(p: PhotoRecord): string {
  return p.colorLabel || 'none';
}

/**
 * The visible list: the filter applied to the sorted list. In scenario mode
 * a photo sitting on a step of another scenario is hidden.
 */
export function visiblePhotos(
  sorted: PhotoRecord[],
  filter: PhotoFilter,
  scenario?: { mode: boolean; stepIds: Set<string> } | null,
): PhotoRecord[] {
  const colors = filter.colors ?? [];
  const ratings = filter.ratings && filter.ratings.length ? filter.ratings : null;
  const picks = filter.picks && filter.picks.length ? filter.picks : null;
  return sorted.filter((p) => {
    if (colors.length && !colors.includes(colorOf(p))) return false;
    const r = p.rating ?? 0;
    if (ratings ? !ratings.includes(r) : r < (filter.minRating || 0)) return false;
    if (picks && !picks.includes(p.pickStatus || 'none')) return false;
    if (scenario?.mode && p.scenarioStepId && !scenario.stepIds.has(p.scenarioStepId)) return false;
    return true;
  });
}

export interface FilterStats {
  total: number;
  filtered: number;
  byColor: Record<string, number>;
  byRating: Record<1 | 2 | 3 | 4 | 5, number>;
}

/** Counts for the filter panel: colours and ratings over the whole sorted list. */
export function filterStats(sorted: PhotoRecord[], visible: PhotoRecord[]): FilterStats {
  const byColor: Record<string, number> = {};
  for (const c of COLOR_LABELS) byColor[c.key] = 0;
  const byRating: Record<1 | 2 | 3 | 4 | 5, number> = { 1: 0, 2: 0, 3: 0, 4: 0, 5: 0 };
  for (const p of sorted) {
    const c = colorOf(p);
    byColor[c] = (byColor[c] ?? 0) + 1;
    const r = p.rating ?? 0;
    if (r >= 1 && r <= 5) byRating[r as 1 | 2 | 3 | 4 | 5] += 1;
  }
  return { total: sorted.length, filtered: visible.length, byColor, byRating };
}

// ---- displayed photos -------------------------------------------------------

export interface ScenarioStep {
  id: string;
  name: string;
  position?: number | null;
}

export interface MissingSlot {
  stepId: string;
  path?: string | null;
}

export interface DisplayState {
  viewMode: ViewMode;
  currentId: string | null;
  multiSelected: string[];
  slots: PhotoRecord[];
  references?: PhotoRecord[];
  /** Every photo of the current source (sorted). */
  photos: PhotoRecord[];
  /** The visible list (sorted and filtered). */
  visible: PhotoRecord[];
  /** The session scenario's steps, in step order. */
  scenarioSteps?: ScenarioStep[] | null;
  /** Steps still without a photo that show a grey placeholder. */
  missingSlots?: MissingSlot[] | null;
}

export const PLACEHOLDER_WIDTH = 1600;
export const PLACEHOLDER_HEIGHT = 1067;

export function placeholderFor(step: ScenarioStep, path?: string | null): PhotoRecord {
  const name = `Vue manquante - ${step.name}.jpg`;
  return {
    id: `missing:${step.id}`,
    filename: name,
    originalFilename: name,
    proxyPath: path ?? null,
    thumbPath: path ?? null,
    width: PLACEHOLDER_WIDTH,
    height: PLACEHOLDER_HEIGHT,
    orientation: 1,
    isPlaceholder: true,
    scenarioStepId: step.id,
    scenarioStepName: step.name,
    scenarioStepPosition: step.position ?? null,
  };
}

function isDeleted(p: PhotoRecord): boolean {
  return !!(p.deletedAt || p.isDeleted || p.deleted);
}

function createdTime(p: PhotoRecord): number {
  const t = Date.parse(p.createdAt || '');
  return Number.isFinite(t) ? t : Number.NEGATIVE_INFINITY;
}

/** A slot holds an entry of the reference strip (not a session photo). */
export function isReferenceEntry(p: PhotoRecord | null | undefined, references: PhotoRecord[] | null | undefined): boolean {
  return !!p && p.isReference === true && !!references && references.some((r) => r.id === p.id);
}

/**
 * What export, sending and the practice-software button act on. Scenario
 * mode: one entry per step (the most recently created photo on it, else its
 * placeholder); multi mode: the slots still visible, references excepted;
 * otherwise the multi-selection, else the current photo.
 */
export function displayedPhotos(state: DisplayState): PhotoRecord[] {
  const refs = state.references ?? [];
  if (state.viewMode === 'scenario' && state.scenarioSteps && state.scenarioSteps.length) {
    const missing = new Map<string, MissingSlot>();
    (state.missingSlots ?? []).forEach((m) => missing.set(m.stepId, m));
    const out: PhotoRecord[] = [];
    for (const step of state.scenarioSteps) {
      let best: PhotoRecord | null = null;
      for (const p of state.photos) {
        if (p.scenarioStepId !== step.id || isDeleted(p)) continue;
        if (!best || createdTime(p) >= createdTime(best)) best = p;
      }
      if (best) out.push(best);
      else if (missing.has(step.id)) out.push(placeholderFor(step, missing.get(step.id)?.path));
    }
    return out;
  }
  if (state.viewMode === 'multi') {
    const visible = new Set(state.visible.map((p) => p.id));
    return state.slots.filter((p) => visible.has(p.id) && !isReferenceEntry(p, refs));
  }
  if (state.multiSelected.length) {
    const byId = new Map(state.photos.map((p) => [p.id, p] as const));
    return state.multiSelected.map((id) => byId.get(id)).filter((p): p is PhotoRecord => !!p);
  }
  const current = state.currentId ? state.photos.find((p) => p.id === state.currentId) : undefined;
  return current ? [current] : [];
}

/** Real photos among a list (placeholders and system references are not counted). */
export function realPhotoCount(list: PhotoRecord[]): number {
  return list.filter(isRealPhoto).length;
}

// ---- label tables -----------------------------------------------------------

export const SESSION_TYPE_LABELS: Record<string, string> = {
  initial: 'Bilan initial',
  progress: 'Suivi',
  final: 'Bilan final',
  retention: 'Contention',
};

export function sessionTypeLabel(type: string | null | undefined): string {
  return (type && SESSION_TYPE_LABELS[type]) || 'Séance';
}

export const CAPTURE_METHOD_LABELS: Record<string, string> = {
  mobile: 'Mobile',
  ccapi: 'Canon',
  nikon: 'Nikon WiFi',
  ftp: 'FTP',
  hotfolder: 'Dossier surveillé',
};

export function captureMethodLabel(method: string | null | undefined): string {
  return (method && CAPTURE_METHOD_LABELS[method]) || method || '';
}

// ---- deletion ---------------------------------------------------------------

const plural = (n: number) => (n > 1 ? 's' : '');

export interface DeleteOneText {
  title: string;
  lead: string;
  name: string;
  after: string;
  note: string;
  /** The question as one line. */
  text: string;
}

export function deleteOneText(photo: Pick<PhotoRecord, 'originalFilename' | 'filename'> | null | undefined): DeleteOneText {
  const lead = 'Voulez-vous vraiment supprimer';
  const name = photo?.originalFilename || photo?.filename || 'cette photo';
  return {
    title: 'Supprimer cette photo ?',
    lead,
    name,
    after: ' ?',
    note: 'Elle partira dans la corbeille (restaurable 30 jours).',
    text: `${lead} ${name} ?`,
  };
}

export interface DeleteSeveralText {
  title: string;
  lead: string;
  count: number;
  unit: string;
  note: string;
  text: string;
}

export function deleteSeveralText(count: number): DeleteSeveralText {
  const lead = 'Vous êtes sur le point de supprimer';
  const unit = ` photo${plural(count)}`;
  return {
    title: `Supprimer ${count} photos ?`,
    lead,
    count,
    unit,
    note: 'Elles partiront dans la corbeille (restaurables 30 jours).',
    text: `${lead} ${count}${unit}`,
  };
}

export interface DeleteAllText {
  title: string;
  /** "3 photos vont être supprimées" */
  countLine: string;
  all: string;
  scope: string;
  gone: string;
  restoreLead: string;
  restoreDays: string;
  restoreTail: string;
  confirmLabel: string;
}

export function deleteAllText(count: number, library: boolean): DeleteAllText {
  const s = plural(count);
  return {
    title: 'Attention !',
    countLine: `${count} photo${s} ${count > 1 ? 'vont' : 'va'} être supprimée${s}`,
    all: 'TOUTES LES IMAGES',
    scope: library ? 'de la bibliothèque' : 'de cette séance',
    gone: 'partiront dans la corbeille.',
    restoreLead: 'Restaurables pendant ',
    restoreDays: '30 jours',
    restoreTail: ' (menu → Corbeille).',
    confirmLabel: 'Tout supprimer',
  };
}

/**
 * The photo to select once `deletedId` left `list` (the list before the
 * deletion): the current one when another photo was deleted, else the photo
 * now at the same index, else the last one; null when none is left.
 */
export function nextAfterDeletion(list: PhotoRecord[], deletedId: string, currentId: string | null): string | null {
  if (currentId !== deletedId) return currentId;
  const rest = list.filter((p) => p.id !== deletedId);
  if (!rest.length) return null;
  const idx = list.findIndex((p) => p.id === deletedId);
  const at = idx < 0 ? rest.length - 1 : Math.min(idx, rest.length - 1);
  return rest[at].id;
}
