// Pieces shared by the case-sending screens: the account read without
// failing outside the account provider, the copy to the page clipboard, a
// progress bar, and the opening of a received package file.
import { useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import { useAuth } from '../app/auth/AuthContext';
import { NavigationContext } from '../app/navigationContext';
import { COPIED_LABEL_MS, receivedToast, type Reception } from './envoiRules';

type Auth = ReturnType<typeof useAuth>;

/** The account, or null where no account provider is mounted (a lone screen). */
export function useAuthOrNull(): Auth | null {
  try {
    return useAuth();
  } catch {
    return null;
  }
}

/** Opens a received case in the session screen, when the root's navigation is there. */
export function useOpenCase(): (caseId: string) => void {
  const nav = useContext(NavigationContext);
  return (caseId: string) => {
    if (nav && caseId) void nav.openClinicalCase(caseId);
  };
}

/** Copies a text to the page clipboard (falls back on a selected text area). */
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* the fallback below */
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}

/** A button label that reads `done` for 2 s after a click. */
export function useCopiedLabel(): [string | null, (label: string) => void] {
  const [label, setLabel] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = (l: string) => {
    if (timer.current) clearTimeout(timer.current);
    setLabel(l);
    timer.current = setTimeout(() => setLabel(null), COPIED_LABEL_MS);
  };
  return [label, show];
}

export function Bar({ percent, label }: { percent: number; label: string }) {
  return (
    <div className="envoi-progress" role="status">
      <div className="bar" aria-hidden>
        <div style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
      </div>
      <span className="muted">{label}</span>
    </div>
  );
}

export interface ImportReport extends Reception {
  fichiersNonRanges?: number;
  photosTouchees?: string[];
}

/** What the other screens are told once a case arrived. */
export function announceReceived(r: Pick<ImportReport, 'photos' | 'dejaPresent' | 'photosTouchees'>): void {
  dispatchWindowEvent(WindowEvents.syncApplied, {
    pulled: Math.max(1, Number(r.photos) || 0),
    editedPhotos: r.dejaPresent && Array.isArray(r.photosTouchees) ? r.photosTouchees : [],
  });
}

/**
 * Imports a package file into the open catalog: the other screens are told,
 * the toast names the case and the case is opened. A failure shows
 * "Impossible d'ouvrir cet envoi" with the back end's text.
 */
export async function openPackageFile(chemin: string, openCase: (caseId: string) => void): Promise<ImportReport | null> {
  try {
    const r = await invoke<ImportReport>('envoi_importer', { chemin });
    logger.info('[Envoi] paquet ouvert', { photos: r?.photos, dejaPresent: r?.dejaPresent });
    announceReceived(r);
    toast(receivedToast(r, true));
    openCase(r.casId);
    return r;
  } catch (e) {
    toast({ title: "Impossible d'ouvrir cet envoi", description: errorText(e), variant: 'destructive' });
    return null;
  }
}

/** The dialog's last row: its own buttons, then "Fermer". */
export function ClosingRow({ onClose, children }: { onClose: () => void; children?: ReactNode }) {
  return (
    <div className="row end">
      {children}
      <button type="button" className="primary" onClick={onClose}>
        Fermer
      </button>
    </div>
  );
}
