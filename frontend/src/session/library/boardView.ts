// A composite board's photos shown in the library: the filter that holds
// only them, the selection once they are loaded, what leaving brings back,
// and the texts of the board view. Plain functions; the screen applies them.
import type { SelectionState } from '../rules/selection';
import type { PhotoRecord } from '../types';
import { initialLibraryFilters, type LibraryFilters } from './libraryRules';

/** The board being looked at through its photos. */
export interface BoardView {
  boardId: string;
  /** The ids of the photos it was made of, in their order. */
  sourceIds: string[];
  /** The library filters to bring back on leaving (without an id filter). */
  savedFilters: LibraryFilters;
}

export const MULTI_VIEW_MAX = 16;

export const BOARD_TEXT = {
  header: 'Photos de la planche',
  returnLabel: 'Revenir aux photos de la planche',
  buttonTitle: 'Afficher les photos qui composent cette planche, pour les revoir ou refaire la planche',
  pinnedTitle: 'Planche : cliquer pour sélectionner de nouveau toutes ses photos',
  closeTitle: 'Fermer la planche et revenir à la séance',
  backToSession: 'Revenir à la séance',
  deleteTitle: 'Supprimer la planche ?',
  deleteText: 'La planche part dans la corbeille (restaurable 30 jours).',
  deleteNote: 'Les photos qui la composent ne sont pas supprimées.',
  deleteConfirm: 'Supprimer la planche',
  deleteFailed: 'Suppression de la planche impossible : ',
} as const;

/** "Photos de la planche (n)": the viewer's button and the menu entry. */
export function boardEntryLabel(count: number): string {
  return `Photos de la planche (${count})`;
}

/** The library banner while a board's photos are shown. */
export function boardBannerText(count: number): string {
  return `Photos de la planche (${count}) — toutes sélectionnées`;
}

/** The source ids of a board photo (each once, in order), or null when the photo is not a board. */
export function boardSourceIds(sources: Readonly<Record<string, readonly PhotoRecord[]>>, photoId: string | null | undefined): string[] | null {
  if (!photoId) return null;
  const list = sources[photoId];
  if (!list?.length) return null;
  return [...new Set(list.map((p) => p.id).filter((id) => !!id))];
}

/** Entering: the library holds only the board's photos, every other filter cleared. */
export function enterBoard(boardId: string, sourceIds: string[], current: LibraryFilters): { view: BoardView; filters: LibraryFilters } {
  return {
    view: { boardId, sourceIds, savedFilters: { ...current, photoIds: [] } },
    filters: { ...initialLibraryFilters(), photoIds: [...sourceIds] },
  };
}

/**
 * Once every source is in the loaded list: all selected, the first 16 in
 * the multi-view (slot 0 active), the first one current. Null while some
 * are still missing.
 */
export function boardSelection(view: BoardView, loaded: readonly PhotoRecord[], references: PhotoRecord[] = []): SelectionState | null {
  const byId = new Map(loaded.map((p) => [p.id, p] as const));
  const records = view.sourceIds.map((id) => byId.get(id));
  if (!records.length || records.some((p) => !p)) return null;
  const all = records as PhotoRecord[];
  const slots = all.slice(0, MULTI_VIEW_MAX);
  const multi = slots.length > 1;
  return {
    currentId: all[0].id,
    multiSelected: all.map((p) => p.id),
    viewMode: multi ? 'multi' : 'single',
    slots: multi ? slots : [],
    activeSlot: 0,
    references,
  };
}

/** Leaving: the saved filters come back, the multi-view is emptied, and the board is selected. */
export function leaveBoard(view: BoardView, references: PhotoRecord[] = []): { filters: LibraryFilters; selection: SelectionState } {
  return {
    filters: { ...view.savedFilters, photoIds: [] },
    selection: { currentId: view.boardId, multiSelected: [], viewMode: 'single', slots: [], activeSlot: 0, references },
  };
}

/** A board view read back from a snapshot, or null. */
export function readBoardView(raw: unknown): BoardView | null {
  if (!raw || typeof raw !== 'object') return null;
  const o = raw as Partial<BoardView>;
  if (typeof o.boardId !== 'string' || !Array.isArray(o.sourceIds) || !o.sourceIds.every((x) => typeof x === 'string') || !o.sourceIds.length) return null;
  const saved = o.savedFilters && typeof o.savedFilters === 'object' ? { ...initialLibraryFilters(), ...o.savedFilters, photoIds: [] } : initialLibraryFilters();
  return { boardId: o.boardId, sourceIds: [...o.sourceIds], savedFilters: saved };
}
