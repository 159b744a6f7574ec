// Rules of the settings tab: sections, sizes in Go, the disk bar.

export const SECTIONS = [
  { id: 'general', label: 'Général', title: 'Démarrage', description: 'Comment Ostrel s’ouvre sur ce poste.' },
  { id: 'server', label: 'Serveur du cabinet', title: 'Serveur du cabinet', description: 'Synchronisation des photos entre les postes du cabinet : appairage de ce poste et état de la connexion.' },
  { id: 'pms', label: 'Logiciel de gestion', title: 'Logiciel de gestion', description: 'Passerelle VDDS (LOGOSw, Ortholeader…), envoi automatique des photos et dossier d’échange du mode scénario.' },
  { id: 'email', label: 'E-mail et labo', title: 'Compte e-mail', description: 'L’adresse qui envoie les photos au laboratoire ou à un contact.' },
  { id: 'labels', label: 'Libellés / Classes', title: 'Libellés / Classes', description: 'Libellés des photos et classes des séances.' },
  { id: 'shortcuts', label: 'Raccourcis clavier', title: 'Raccourcis clavier', description: 'Touches des actions de l’éditeur et de la capture.' },
] as const;

export type SectionId = (typeof SECTIONS)[number]['id'];
export const SECTION_KEY = 'ostrel.settings.section';

export function isSection(v: unknown): v is SectionId {
  return typeof v === 'string' && SECTIONS.some((s) => s.id === v);
}

/** The section asked by the caller when known, else the stored one, else "general". */
export function startSection(asked: string | null | undefined, stored: string | null): SectionId {
  if (isSection(asked)) return asked;
  if (isSection(stored)) return stored;
  return 'general';
}

/** Arrow navigation, wrapping round. */
export function nextSection(current: SectionId, delta: 1 | -1): SectionId {
  const i = SECTIONS.findIndex((s) => s.id === current);
  return SECTIONS[(i + delta + SECTIONS.length) % SECTIONS.length].id;
}

/** "{n} Go": whole from 100, else French notation with at most one decimal; "…" while unknown. */
export function formatGo(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return '…';
  if (n >= 100) return `${Math.round(n)} Go`;
  return `${(Math.round(n * 10) / 10).toLocaleString('fr-FR', { maximumFractionDigits: 1 })} Go`;
}

export function usedShare(free: number, total: number): number {
  if (!total) return 0;
  return Math.min(100, Math.max(0, Math.round(((total - free) / total) * 100)));
}

export interface VddsSettings {
  autoSend: boolean;
  autoSendMoment: 'eachPhoto' | 'captureEnd' | 'sessionExit';
  resendEdited: boolean;
  showSendButton: boolean;
  sendExcluded: string[];
  scenarioMirrorEnabled: boolean;
  scenarioMirrorDir: string | null;
}

export interface PushTarget {
  section: string;
  name: string;
  hasImport: boolean;
  modulePresent: boolean;
  directImage?: boolean;
}

export const canReceive = (t: PushTarget) => !!t.hasImport && !!t.modulePresent;

/** The folder field on blur: the trimmed text, null when empty; undefined when nothing changed. */
export function folderChange(text: string, stored: string | null): string | null | undefined {
  const t = text.trim();
  const next = t ? t : null;
  return next === stored ? undefined : next;
}
