// The navigation actions of the application root, offered to every screen.
import { createContext, useContext, useEffect, type MutableRefObject } from 'react';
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

/** How the open screen lets a route out of it go: at once, or after what it waits for. */
export type LeaveHold = (action: () => unknown) => void;

/**
 * The open screen's hold on leaving it, for the routes taken outside the
 * screen (the top bar's menu). The root keeps it; a screen sets it while
 * mounted (useLeaveHold).
 */
export const LeaveHoldContext = createContext<MutableRefObject<LeaveHold | null> | null>(null);

export function useLeaveHold(hold: LeaveHold): void {
  const ref = useContext(LeaveHoldContext);
  useEffect(() => {
    if (!ref) return;
    ref.current = hold;
    return () => {
      if (ref.current === hold) ref.current = null;
    };
  }, [ref, hold]);
}

/** Runs `action` through the open screen's hold, if any. */
export function leaveThrough(ref: MutableRefObject<LeaveHold | null>, action: () => unknown): void {
  if (ref.current) ref.current(action);
  else void action();
}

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
