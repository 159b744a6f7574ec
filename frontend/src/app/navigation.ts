// Page state of the application content: there is no URL router, screens
// switch pages through these actions.
export type Page = 'patients' | 'trash' | 'patient-detail' | 'session-editor' | 'profile' | 'export';

export interface EditorParams {
  id?: string;
  patientId?: string | null;
  patientName?: string;
  /** The patient's names when the opener knows them: the header shows them from its first frame. */
  patientNom?: string | null;
  patientPrenom?: string | null;
  title?: string;
  date?: string;
  specialtyId?: string | null;
  scenarioId?: string | null;
  initialPhotoId?: string;
  initialTab?: 'edition' | 'capture' | 'library' | 'scenario';
  initialSpecialtyId?: string | null;
  initialLibraryPatientId?: string;
  acquisitionMethod?: string;
  virtualPhotos?: unknown[];
  isClinicalCase?: boolean;
  clinicalCaseId?: string;
  openKey?: string;
  [k: string]: unknown;
}

export interface NavState {
  page: Page;
  returnPage: Page | null;
  /** The page the open session screen was opened from; its back button returns there. */
  editorFrom: Page | null;
  editorParams: EditorParams | null;
  editorRestore: unknown;
  libraryReturn: unknown;
  profileTab: string | null;
  exportPhotos: unknown[];
  exportMode: string | null;
}

export const initialNav: NavState = {
  page: 'patients',
  returnPage: null,
  editorFrom: null,
  editorParams: null,
  editorRestore: null,
  libraryReturn: null,
  profileTab: null,
  exportPhotos: [],
  exportMode: null,
};

const LIBRARY_PAGES: Page[] = ['patient-detail', 'session-editor', 'export', 'trash'];

/** Pages the session screen hands over to and comes back from with its state. */
const EDITOR_ROUND_TRIPS: Page[] = ['session-editor', 'export', 'trash'];

/**
 * Applies a page change; the library return is dropped on other pages. A
 * session screen opened afresh remembers the page it was opened from; one
 * opened from itself (another session, the library) or coming back from its
 * export or trash keeps the page it was first opened from.
 */
export function withPage(s: NavState, patch: Partial<NavState>): NavState {
  const next = { ...s, ...patch };
  if (!LIBRARY_PAGES.includes(next.page)) next.libraryReturn = null;
  if (next.page === 'session-editor' && patch.editorParams && !EDITOR_ROUND_TRIPS.includes(s.page)) next.editorFrom = s.page;
  if (next.page !== 'session-editor' && !EDITOR_ROUND_TRIPS.includes(next.page)) next.editorFrom = null;
  return next;
}

/**
 * Where the session screen's back button leads: back to the home page when
 * the session was opened from it, else to the patient page of the session's
 * patient (never a patient page without a patient), else home.
 */
export function editorLeaveTarget(s: Pick<NavState, 'editorFrom' | 'editorParams'>): { page: Page; patientId: string | null } {
  const patientId = s.editorParams?.patientId || null;
  if (s.editorFrom === 'patients' || !patientId) return { page: 'patients', patientId: null };
  return { page: 'patient-detail', patientId };
}

/** Ctrl+E / Cmd+E opens the export page, except in fields, modals and the editor. */
export function isExportShortcut(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && (e.key === 'e' || e.key === 'E');
}
