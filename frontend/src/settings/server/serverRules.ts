// Texts and rules of the "Serveur du cabinet" pane.
import type { DiskState, SyncProgress, SyncReport } from '../../sync/syncRules';

export interface ReceiverStatus {
  paired: boolean;
  online?: boolean;
  error?: string | null;
  via?: 'lan' | 'relay' | null;
  address?: string | null;
  label?: string | null;
  receiverVersion?: string | null;
  certFingerprintHuman?: string | null;
}

export interface ReceiverIdentity {
  address: string;
  certFingerprint: string;
  certFingerprintHuman: string;
}

export interface FoundServer {
  label: string;
  address: string;
}

export const LOCAL_CODE_MAX = 8;
export const REMOTE_CODE_MAX = 19;

/** The connection line of a paired workstation. */
export function stateText(s: ReceiverStatus): string {
  if (s.online) return 'Connecté au serveur du cabinet';
  return s.error || 'Serveur injoignable';
}

export function pathText(via: string | null | undefined): string {
  if (via === 'relay') return "Depuis l'extérieur du cabinet (relais Ostrel, chiffré de bout en bout)";
  if (via === 'lan') return 'Réseau du cabinet';
  return '—';
}

export function addressText(address: string | null | undefined): string {
  return address ? address : 'pas encore vu au cabinet';
}

/** A pairing code as typed: upper case, cut to the field's length. */
export function normaliseCode(typed: string, max: number): string {
  return typed.toUpperCase().slice(0, max);
}

export const NO_ADDRESS = "Indiquez l'adresse du serveur.";
export const NO_CODE = 'Saisissez le code affiché sur le serveur.';
export const NO_RELAY = 'Impossible de joindre Ostrel : vérifiez la connexion Internet de ce poste.';
export const NO_REMOTE_RECEIVER = "Aucun serveur de cabinet joignable depuis l'extérieur pour le moment.";

const STAGES: Record<string, string> = {
  push: 'Envoi des fiches',
  pull: 'Réception des fiches',
  'media-push': 'Envoi des photos',
  'media-pull': 'Réception des photos',
};

export function stageLabel(stage: string | undefined): string {
  return (stage && STAGES[stage]) || 'Synchronisation';
}

export function progressPercent(p: SyncProgress): number {
  const total = Number(p.total) || 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.round(((Number(p.done) || 0) / total) * 100));
}

/** Speed between two progress payloads, in bytes per second. */
export class SpeedMeter {
  private last: { at: number; bytes: number } | null = null;
  speed = 0;
  push(bytes: number, at: number): number {
    if (!this.last || bytes < this.last.bytes) {
      this.last = { at, bytes };
      this.speed = 0;
      return 0;
    }
    const seconds = (at - this.last.at) / 1000;
    if (seconds > 0.3) {
      this.speed = (bytes - this.last.bytes) / seconds;
      this.last = { at, bytes };
    }
    return this.speed;
  }
  reset(): void {
    this.last = null;
    this.speed = 0;
  }
}

export function progressText(p: SyncProgress, bytesPerSecond: number): string {
  let t = `${stageLabel(p.stage)} : ${Number(p.done) || 0} / ${Number(p.total) || 0}`;
  if (bytesPerSecond > 50_000) t += ` — ${(bytesPerSecond / 1_000_000).toFixed(1).replace('.', ',')} Mo/s`;
  return t;
}

const go = (bytes: number) => (bytes / 1_000_000_000).toFixed(1).replace('.', ',');

export function diskFullText(d: DiskState): string {
  return `Le disque de cet ordinateur est presque plein (${go(d.free)} Go libres). La réception des photos est en pause : libérez au moins ${go(d.needed)} Go pour la relancer. Elle reprend seule, sans rien retélécharger inutilement.`;
}

export const SERVER_DISK_LOW = "L'espace disque du serveur du cabinet devient faible. Tout fonctionne encore, mais prévoyez de libérer de la place.";

export function timeText(at: number): string {
  return new Date(at).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** The items of the last-activity line: text and optional title. */
export function activityItems(r: SyncReport & { at: number }): { text: string; title?: string }[] {
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  const out: { text: string; title?: string }[] = [
    { text: `${n(r.pushed)} envoyée(s)` },
    { text: `${n(r.pulled)} reçue(s)` },
    { text: `à ${timeText(r.at)}` },
  ];
  if (n(r.keptLocal) > 0) out.push({ text: `${n(r.keptLocal)} conservée(s)`, title: 'Votre version était plus récente : elle a été conservée.' });
  if (n(r.mediaUploaded) > 0) out.push({ text: `${n(r.mediaUploaded)} photo(s) envoyée(s)` });
  if (n(r.mediaDownloaded) > 0) out.push({ text: `${n(r.mediaDownloaded)} photo(s) reçue(s)` });
  if (n(r.rowsPending) > 0) out.push({ text: `${n(r.rowsPending)} fiche(s) en attente d'application`, title: 'Fiches reçues avant leur dossier parent ; elles seront appliquées automatiquement au prochain cycle.' });
  if (n(r.mediaPending) > 0) out.push({ text: `${n(r.mediaPending)} photo(s) en attente de transfert`, title: "Fiches arrivées d'un autre poste ; les images voyageront avec la synchronisation des médias." });
  if (n(r.duplicates) > 0) out.push({ text: `${n(r.duplicates)} doublon(s) probable(s)`, title: "Même nom, prénom et date de naissance. Rien n'a été fusionné — vous seul pouvez trancher." });
  return out;
}
