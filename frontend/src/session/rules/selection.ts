// Selection, multi-view and reference strip of the session screen, as one
// pure reducer. Side effects the screen must run are reported as flags of
// the result (view reset, edit-history reload, pane views reset, crop
// rectangle cleared, slot-placement dialog, logged warning).
import { MAX_SLOTS, type PhotoRecord, type ViewMode } from '../types';
import { isReferenceEntry, nextAfterDeletion } from './order';

export interface SelectionState {
  currentId: string | null;
  multiSelected: string[];
  viewMode: ViewMode;
  /** The multi-view (at most 16); empty outside multi mode. */
  slots: PhotoRecord[];
  activeSlot: number;
  /** The reference strip. */
  references: PhotoRecord[];
}

export const INITIAL_SELECTION: SelectionState = {
  currentId: null,
  multiSelected: [],
  viewMode: 'single',
  slots: [],
  activeSlot: 0,
  references: [],
};

/** Lists a click or a key press is resolved against. */
interface Lists {
  /** The visible list of the current source (sorted, filtered). */
  visible: PhotoRecord[];
  /** Every photo of the source, to find the current photo when the filter hides it. */
  photos?: PhotoRecord[];
}

export type SelectionAction =
  | ({
      type: 'click';
      photo: PhotoRecord;
      ctrl?: boolean;
      shift?: boolean;
      /** Scenario mode and the scenario has steps. */
      scenarioHasSteps?: boolean;
      /** Comparison mode with a locked (bottom) photo. */
      lockedId?: string | null;
    } & Lists)
  | ({ type: 'selectAll' } & Lists)
  | { type: 'clearMultiSelection' }
  | { type: 'select'; id: string | null }
  | { type: 'slotClick'; index: number }
  | ({ type: 'toggleMulti'; photo: PhotoRecord } & Partial<Lists>)
  | ({ type: 'addReferences'; refs: PhotoRecord[] } & Partial<Lists>)
  | ({ type: 'useAsReference'; photo: PhotoRecord } & Partial<Lists>)
  | ({ type: 'referenceClick'; ref: PhotoRecord } & Partial<Lists>)
  | { type: 'removeReference'; id: string }
  | { type: 'captured'; photo: PhotoRecord }
  | ({
      type: 'arrow';
      dir: -1 | 1;
      vertical?: boolean;
      lockedId?: string | null;
      /** Library grid: its column count (up/down move by a row). */
      gridColumns?: number | null;
    } & Lists)
  | { type: 'deleted'; id: string; /** the list before the deletion */ list: PhotoRecord[] };

export interface SelectionResult {
  state: SelectionState;
  changed: boolean;
  /** Reset the viewer's zoom and pan. */
  resetView?: boolean;
  /** Reload the current photo's edit history after this many ms. */
  reloadHistoryAfterMs?: number;
  /** The slot count changed in multi mode: reset every pane's view on the next frame. */
  resetPaneViews?: boolean;
  /** Forget any crop rectangle. */
  clearCrop?: boolean;
  /** Open the slot-placement dialog for this photo. */
  openSlotPlacement?: string;
  /** A warning to log. */
  warning?: string;
}

export const MULTI_VIEW_FULL_WARNING = `Maximum ${MAX_SLOTS} images dans la multi-vue`;
export const HISTORY_RELOAD_DELAY_MS = 200;

type Effects = Omit<SelectionResult, 'state' | 'changed'>;

function same(s: SelectionState): SelectionResult {
  return { state: s, changed: false };
}

function findRecord(id: string | null, ...lists: (PhotoRecord[] | undefined)[]): PhotoRecord | null {
  if (!id) return null;
  for (const l of lists) {
    const p = l?.find((x) => x.id === id);
    if (p) return p;
  }
  return null;
}

function toSingle(s: SelectionState, currentId: string | null): SelectionState {
  return { ...s, viewMode: 'single', slots: [], activeSlot: 0, currentId };
}

function refAt0(s: SelectionState): boolean {
  return s.viewMode === 'multi' && isReferenceEntry(s.slots[0], s.references);
}

/** A reference entry made from a session photo ("Utiliser comme référence"). */
export function referenceFromPhoto(photo: PhotoRecord): PhotoRecord {
  return {
    id: `ref-photo-${photo.id}`,
    photoId: photo.id,
    isReference: true,
    isSystemRef: false,
    proxyPath: photo.proxyPath ?? null,
    thumbnailPath: photo.cachedThumbnailPath || photo.thumbPath || null,
    thumbPath: photo.cachedThumbnailPath || photo.thumbPath || null,
    labelText: photo.labelText || photo.originalFilename || `Photo ${photo.id}`,
    labelId: photo.labelId ?? null,
    width: photo.width,
    height: photo.height,
    orientation: photo.orientation,
  };
}

/** The id of a protocol (system) reference image. */
export function systemReferenceId(labelId: string, now = Date.now(), random = Math.random): string {
  let tail = '';
  while (tail.length < 9) tail += random().toString(36).slice(2);
  return `ref-${labelId}-${now}-${tail.slice(0, 9)}`;
}

/** A photo placed in a view whose slot 0 holds a reference: it replaces the active slot (slot 1 when slot 0 is active). */
function placeBesideReference(s: SelectionState, photo: PhotoRecord): SelectionState {
  const existing = s.slots.findIndex((p, i) => i > 0 && p.id === photo.id);
  if (existing > 0) return { ...s, activeSlot: existing, currentId: photo.id };
  if (s.slots.length <= 1) return { ...s, slots: [s.slots[0], photo], activeSlot: 1, currentId: photo.id };
  const target = s.activeSlot <= 0 ? 1 : Math.min(s.activeSlot, s.slots.length - 1);
  const slots = s.slots.slice();
  slots[target] = photo;
  return { ...s, slots, activeSlot: target, currentId: photo.id };
}

function click(s: SelectionState, a: Extract<SelectionAction, { type: 'click' }>): [SelectionState, Effects] | null {
  const { photo } = a;
  const noMod = !a.ctrl && !a.shift;

  // Scenario with steps: a photo on no step goes to the slot-placement dialog.
  if (noMod && s.viewMode === 'scenario' && a.scenarioHasSteps && !photo.scenarioStepId)
    return [{ ...s, currentId: photo.id }, { openSlotPlacement: photo.id }];

  // Comparison with a locked bottom photo: the click changes the top photo.
  if (noMod && a.lockedId) {
    if (photo.id === a.lockedId) return null;
    const locked = s.slots.find((p) => p.id === a.lockedId);
    if (locked) return [{ ...s, viewMode: 'multi', slots: [locked, photo], activeSlot: 1, currentId: photo.id }, { resetView: true }];
  }

  if (a.shift) {
    const ci = a.visible.findIndex((p) => p.id === s.currentId);
    const ki = a.visible.findIndex((p) => p.id === photo.id);
    if (ci >= 0 && ki >= 0 && ci !== ki) {
      let range = a.visible.slice(Math.min(ci, ki), Math.max(ci, ki) + 1);
      if (range.length > MAX_SLOTS) range = ki > ci ? range.slice(range.length - MAX_SLOTS) : range.slice(0, MAX_SLOTS);
      return [{ ...s, viewMode: 'multi', slots: range, activeSlot: Math.max(0, range.findIndex((p) => p.id === photo.id)), currentId: photo.id }, {}];
    }
    return plainClick(s, photo);
  }

  if (a.ctrl) {
    if (s.viewMode === 'multi') {
      const idx = s.slots.findIndex((p) => p.id === photo.id);
      const ref0 = refAt0(s);
      if (idx === 0 && ref0) return null;
      if (idx >= 0) {
        const remaining = s.slots.filter((_, i) => i !== idx);
        if (remaining.length <= 1) {
          const left = remaining[0];
          const next = left && !isReferenceEntry(left, s.references) ? left.id : s.currentId;
          return [toSingle(s, next), { reloadHistoryAfterMs: HISTORY_RELOAD_DELAY_MS }];
        }
        let active = s.activeSlot >= idx ? Math.max(s.activeSlot - 1, ref0 ? 1 : 0) : s.activeSlot;
        active = Math.min(active, remaining.length - 1);
        return [{ ...s, slots: remaining, activeSlot: active, currentId: remaining[active].id }, {}];
      }
      if (s.slots.length >= MAX_SLOTS) return null;
      const slots = [...s.slots, photo];
      return [{ ...s, slots, activeSlot: slots.length - 1, currentId: photo.id }, {}];
    }
    const current = findRecord(s.currentId, a.visible, a.photos);
    const slots = current && current.id !== photo.id ? [current, photo] : [photo];
    return [{ ...s, viewMode: 'multi', slots, activeSlot: slots.length - 1, currentId: photo.id }, {}];
  }

  return plainClick(s, photo);
}

function plainClick(s: SelectionState, photo: PhotoRecord): [SelectionState, Effects] {
  const cleared = { ...s, multiSelected: [] };
  if (refAt0(s)) {
    if (photo.id === s.slots[0].id) return [cleared, {}];
    return [placeBesideReference(cleared, photo), {}];
  }
  if (s.viewMode === 'multi') return [toSingle(cleared, photo.id), { reloadHistoryAfterMs: HISTORY_RELOAD_DELAY_MS }];
  return [{ ...cleared, currentId: photo.id }, { resetView: true }];
}

function toggleMulti(s: SelectionState, a: Extract<SelectionAction, { type: 'toggleMulti' }>): [SelectionState, Effects] | null {
  const { photo } = a;
  if (s.viewMode === 'multi') {
    const idx = s.slots.findIndex((p) => p.id === photo.id);
    if (idx === 0 && refAt0(s)) return null;
    if (idx >= 0) {
      const remaining = s.slots.filter((_, i) => i !== idx);
      if (!remaining.length) return [toSingle(s, s.currentId), { reloadHistoryAfterMs: HISTORY_RELOAD_DELAY_MS }];
      let active = s.activeSlot;
      if (active > idx) active -= 1;
      if (active >= remaining.length) active = remaining.length - 1;
      const currentId = s.currentId === photo.id ? remaining[active].id : s.currentId;
      return [{ ...s, slots: remaining, activeSlot: active, currentId }, {}];
    }
    if (s.slots.length >= MAX_SLOTS) return [s, { warning: MULTI_VIEW_FULL_WARNING }];
    const slots = [...s.slots, photo];
    return [{ ...s, slots, activeSlot: slots.length - 1, currentId: photo.id }, {}];
  }
  const current = findRecord(s.currentId, a.visible, a.photos);
  const slots = current && current.id !== photo.id ? [current, photo] : [photo];
  return [{ ...s, viewMode: 'multi', slots, activeSlot: slots.length - 1, currentId: photo.id }, {}];
}

function showReference(s: SelectionState, ref: PhotoRecord, lists: Partial<Lists>): SelectionState {
  if (s.viewMode !== 'multi') {
    const current = findRecord(s.currentId, lists.visible, lists.photos);
    const slots = current ? [ref, current] : [ref];
    return { ...s, viewMode: 'multi', slots, activeSlot: slots.length - 1 };
  }
  const slots = refAt0(s) ? [ref, ...s.slots.slice(1)] : [ref, ...s.slots].slice(0, MAX_SLOTS);
  return { ...s, slots, activeSlot: 0 };
}

function removeReference(s: SelectionState, id: string): [SelectionState, Effects] {
  const references = s.references.filter((r) => r.id !== id);
  const idx = s.slots.findIndex((p) => p.id === id && isReferenceEntry(p, s.references));
  if (idx < 0) return [{ ...s, references }, {}];
  const remaining = s.slots.filter((_, i) => i !== idx);
  const photos = remaining.filter((p) => !isReferenceEntry(p, references));
  const next = { ...s, references };
  if (remaining.length <= 1 || !photos.length) return [toSingle(next, photos[0]?.id ?? s.currentId), {}];
  let active = remaining.findIndex((p) => p.id === s.currentId);
  if (active < 0) active = Math.min(Math.max(s.activeSlot > idx ? s.activeSlot - 1 : s.activeSlot, 0), remaining.length - 1);
  return [{ ...next, slots: remaining, activeSlot: active }, {}];
}

function captured(s: SelectionState, photo: PhotoRecord): [SelectionState, Effects] {
  if (s.viewMode !== 'multi') return [{ ...s, currentId: photo.id }, { resetView: true }];
  const existing = s.slots.findIndex((p) => p.id === photo.id);
  if (existing >= 0) return [{ ...s, activeSlot: existing, currentId: photo.id }, {}];
  let target = isReferenceEntry(s.slots[s.activeSlot], s.references)
    ? s.slots.findIndex((p) => !isReferenceEntry(p, s.references))
    : s.activeSlot;
  if (target >= s.slots.length) target = -1;
  if (target < 0) {
    const slots = [...s.slots, photo];
    return [{ ...s, slots, activeSlot: slots.length - 1, currentId: photo.id }, {}];
  }
  const slots = s.slots.slice();
  slots[target] = photo;
  return [{ ...s, slots, activeSlot: target, currentId: photo.id }, {}];
}

function arrow(s: SelectionState, a: Extract<SelectionAction, { type: 'arrow' }>): [SelectionState, Effects] | null {
  const list = a.visible;
  if (!list.length) return null;

  if (a.gridColumns && a.gridColumns > 0) {
    const step = a.vertical ? a.gridColumns : 1;
    const i = list.findIndex((p) => p.id === s.currentId);
    const target = i < 0 ? (a.dir < 0 ? list.length - 1 : 0) : i + a.dir * step;
    if (target < 0 || target >= list.length || target === i) return null;
    return [{ ...s, currentId: list[target].id }, { resetView: true }];
  }

  // Comparison with a locked bottom photo: step the top photo, never onto the bottom one.
  if (a.lockedId) {
    const locked = s.slots.find((p) => p.id === a.lockedId);
    if (locked) {
      const others = list.filter((p) => p.id !== a.lockedId);
      const top = s.slots.find((p) => p.id !== a.lockedId);
      const i = top ? others.findIndex((p) => p.id === top.id) : -1;
      const target = i < 0 ? -1 : i + a.dir;
      if (target < 0 || target >= others.length) return null;
      const next = others[target];
      return [{ ...s, slots: [locked, next], activeSlot: 1, currentId: next.id }, { resetView: true }];
    }
  }

  if (s.viewMode === 'multi' && s.slots.length && !refAt0(s)) {
    const target = s.activeSlot + a.dir;
    if (target < 0 || target >= s.slots.length) return null;
    return [{ ...s, activeSlot: target, currentId: s.slots[target].id }, { resetView: true }];
  }

  const i = list.findIndex((p) => p.id === s.currentId);
  const target = i < 0 ? (a.dir < 0 ? list.length - 1 : 0) : i + a.dir;
  if (target < 0 || target >= list.length || target === i) return null;
  const photo = list[target];
  if (refAt0(s)) return [placeBesideReference(s, photo), { resetView: true }];
  return [{ ...s, currentId: photo.id }, { resetView: true }];
}

function deleted(s: SelectionState, id: string, list: PhotoRecord[]): [SelectionState, Effects] {
  let next: SelectionState = { ...s, multiSelected: s.multiSelected.filter((x) => x !== id) };
  const idx = s.slots.findIndex((p) => p.id === id && !isReferenceEntry(p, s.references));
  if (idx >= 0) {
    const remaining = s.slots.filter((_, i) => i !== idx);
    if (!remaining.length) next = { ...next, viewMode: next.viewMode === 'multi' ? 'single' : next.viewMode, slots: [], activeSlot: 0 };
    else {
      let active = s.activeSlot > idx ? s.activeSlot - 1 : s.activeSlot;
      active = Math.min(active, remaining.length - 1);
      next = { ...next, slots: remaining, activeSlot: active };
    }
  }
  if (s.currentId === id) next = { ...next, currentId: nextAfterDeletion(list, id, s.currentId) };
  return [next, {}];
}

/** Applies one selection action; `changed` is false when the state is left as it was. */
export function reduceSelection(s: SelectionState, a: SelectionAction): SelectionResult {
  let out: [SelectionState, Effects] | null = null;
  switch (a.type) {
    case 'click':
      out = click(s, a);
      break;
    case 'selectAll': {
      if (!a.visible.length) return same(s);
      const slots = a.visible.slice(0, MAX_SLOTS);
      out = [{ ...s, viewMode: 'multi', slots, activeSlot: 0, currentId: slots[0].id, multiSelected: a.visible.map((p) => p.id) }, {}];
      break;
    }
    case 'clearMultiSelection':
      if (!s.multiSelected.length) return same(s);
      out = [{ ...s, multiSelected: [] }, {}];
      break;
    case 'select':
      out = [{ ...s, currentId: a.id }, { resetView: true }];
      break;
    case 'slotClick':
      if (a.index < 0 || a.index >= s.slots.length) return same(s);
      out = [{ ...s, activeSlot: a.index, currentId: s.slots[a.index].id }, { clearCrop: true }];
      break;
    case 'toggleMulti':
      out = toggleMulti(s, a);
      break;
    case 'addReferences': {
      const known = new Set(s.references.map((r) => r.id));
      const added = a.refs.filter((r) => !known.has(r.id) && (known.add(r.id), true)).map((r) => ({ ...r, isReference: true }));
      if (!added.length) return same(s);
      let next: SelectionState = { ...s, references: [...s.references, ...added] };
      if (!s.references.length && s.viewMode === 'single') next = showReference(next, added[0], a);
      out = [next, {}];
      break;
    }
    case 'useAsReference': {
      const entry = referenceFromPhoto(a.photo);
      const next = { ...s, references: [entry, ...s.references.filter((r) => r.id !== entry.id)] };
      out = [showReference(next, entry, a), {}];
      break;
    }
    case 'referenceClick':
      out = [showReference(s, a.ref, a), {}];
      break;
    case 'removeReference':
      out = removeReference(s, a.id);
      break;
    case 'captured':
      out = captured(s, a.photo);
      break;
    case 'arrow':
      out = arrow(s, a);
      break;
    case 'deleted':
      out = deleted(s, a.id, a.list);
      break;
  }
  if (!out) return same(s);
  const [state, effects] = out;
  const result: SelectionResult = { state, changed: state !== s, ...effects };
  if (state.viewMode === 'multi' && s.viewMode === 'multi' && state.slots.length !== s.slots.length) result.resetPaneViews = true;
  return result;
}
