// Page state of the application content: there is no URL router, screens
// switch pages through these actions.
export type Page = 'patients' | 'trash' | 'patient-detail' | 'session-editor' | 'profile' | 'export';

export interface EditorParams {
  id?: string;
  patientId?: string | null;
  patientName?: string;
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
  editorParams: null,
  editorRestore: null,
  libraryReturn: null,
  profileTab: null,
  exportPhotos: [],
  exportMode: null,
};

const LIBRARY_PAGES: Page[] = ['patient-detail', 'session-editor', 'export', 'trash'];

/** Applies a page change; the library return is dropped on other pages. */
export function withPage(s: NavState, patch: Partial<NavState>): NavState {
  const next = { ...s, ...patch };
  if (!LIBRARY_PAGES.includes(next.page)) next.libraryReturn = null;
  return next;
}

/** Ctrl+E / Cmd+E opens the export page, except in fields, modals and the editor. */
export function isExportShortcut(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && (e.key === 'e' || e.key === 'E');
}
