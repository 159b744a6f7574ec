// The navigation actions of the application root, offered to every screen.
import { createContext, useContext } from 'react';
import type { EditorParams } from './navigation';
import type { PatientType } from './CurrentPatient';

export interface CapturePayload extends EditorParams {
  patientId?: string | null;
  patientType?: PatientType;
  acquisitionMethod?: string;
}

export interface Navigation {
  viewPatient: (id: string, type?: PatientType) => void;
  startCapture: (payload: CapturePayload) => void;
  openSessionEditor: (payload: EditorParams) => void;
  openGlobalLibrary: (specialtyId?: string | null) => void;
  openPatientLibrary: (patientId: string) => void;
  openClinicalCase: (caseId: string) => Promise<void>;
  openSessionFromEditor: (payload: EditorParams & { fromLibrary?: boolean; librarySnapshot?: unknown; patientType?: PatientType }) => void;
  leaveSessionEditor: () => void;
  openPatientFromEditor: (id: string, type?: PatientType, librarySnapshot?: { fromLibrary?: boolean } | null) => void;
  returnToLibrary: () => void;
  exportPhotos: (photos: unknown[], mode: string | null, restore: unknown) => void;
  openTrashFromEditor: (restore: unknown) => void;
  openExport: () => void;
  openProfile: (tab?: string | null) => void;
  openTrash: () => void;
  goHome: () => void;
}

export const NavigationContext = createContext<Navigation | null>(null);

export function useNavigation(): Navigation {
  const n = useContext(NavigationContext);
  if (!n) throw new Error('useNavigation must be used within the application root');
  return n;
}

/** Photos of a clinical case in the order of the case's list. */
export function sortByCaseOrder<T extends { id: string }>(photos: T[], order: string[]): T[] {
  const rank = new Map(order.map((id, i) => [id, i]));
  return [...photos].filter((p) => rank.has(p.id)).sort((a, b) => (rank.get(a.id) ?? 0) - (rank.get(b.id) ?? 0));
}
