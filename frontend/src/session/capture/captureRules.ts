// The capture view's fixed tables and small computations: the acquisition
// methods, the pipeline stages, the FTP progress, the pending count, the
// summaries and counters the capture view shows.
import { plural } from '../../specialties/text';

export type MethodId = 'mobile' | 'ccapi' | 'nikon' | 'import' | 'ftp' | 'hotfolder';

export interface MethodInfo {
  id: MethodId;
  label: string;
  description: string;
  needsToken: boolean;
}

/** The method selector, in its order. */
export const METHODS: MethodInfo[] = [
  { id: 'mobile', label: 'Application mobile', description: "Scanner le QR code depuis l'app", needsToken: true },
  { id: 'ccapi', label: 'Canon', description: "Connexion WiFi directe à l'appareil", needsToken: true },
  { id: 'nikon', label: 'Nikon WiFi', description: 'Pairing PTP/IP direct (Z6 II, Z7 II, Z8, Z9, …)', needsToken: true },
  { id: 'import', label: 'Import fichiers', description: 'Sélectionner des fichiers/dossiers', needsToken: false },
  { id: 'ftp', label: 'FTP', description: "Transfert FTP depuis l'appareil", needsToken: true },
  { id: 'hotfolder', label: 'Dossier surveillé', description: 'Auto-import depuis un dossier (Nikon WMU, etc.)', needsToken: true },
];

export const NO_METHOD_LABEL = 'Sélectionner une méthode';

/** The method shown in the session header's badge while a capture runs in the background. */
const BADGE_LABELS: Partial<Record<MethodId, string>> = { mobile: 'Mobile', ccapi: 'Canon', nikon: 'Nikon WiFi', ftp: 'FTP', hotfolder: 'Dossier surveillé' };

/** Whether the chosen method brings photos right now: body or phone connected, camera logged in, folder watched. */
export function captureIsLive(
  method: MethodId | null,
  o: { active: boolean; ftpConnected?: boolean; mobileConnected?: boolean; ccapiConnected?: boolean; nikonConnected?: boolean; hotFolderWatched?: boolean },
): boolean {
  if (!o.active) return false;
  switch (method) {
    case 'ftp':
      return !!o.ftpConnected;
    case 'mobile':
      return !!o.mobileConnected;
    case 'ccapi':
      return !!o.ccapiConnected;
    case 'nikon':
      return !!o.nikonConnected;
    case 'hotfolder':
      return !!o.hotFolderWatched;
    default:
      return false;
  }
}

/** The badge's method text, or null when no capture runs (or the method has no badge). */
export function captureBadgeLabel(active: boolean, method: MethodId | null): string | null {
  return active && method ? (BADGE_LABELS[method] ?? null) : null;
}
export const DEFAULT_METHOD: MethodId = 'mobile';

export function isMethod(v: unknown): v is MethodId {
  return typeof v === 'string' && METHODS.some((m) => m.id === v);
}

export function methodInfo(id: MethodId): MethodInfo {
  return METHODS.find((m) => m.id === id)!;
}

export function needsToken(id: MethodId | null | undefined): boolean {
  return !!id && methodInfo(id).needsToken;
}

/** Capture runs for every method but the plain file import. */
export function captureEnabledFor(id: MethodId | null | undefined): boolean {
  return !!id && id !== 'import';
}

/** The four methods offered before a new session is named. */
export const CHOOSER_TITLE = "Choisissez votre méthode d'acquisition";
export const CHOOSER_METHODS: { id: MethodId; label: string; description: string }[] = [
  { id: 'import', label: 'Import', description: 'Depuis votre ordinateur' },
  { id: 'mobile', label: 'Mobile', description: 'App Ostrel' },
  { id: 'ccapi', label: 'Canon', description: 'Wi-Fi CCAPI' },
  { id: 'ftp', label: 'FTP', description: 'Nikon/Canon via FTP' },
];

/** Orientation setting shown for these methods only. */
export const ORIENTATION_METHODS: MethodId[] = ['ftp', 'ccapi', 'nikon', 'mobile'];

// ---- pipeline -------------------------------------------------------------------

export interface Pipeline {
  taskId: string;
  filename: string;
  stage: string;
  progress: number;
  error?: string | null;
}

export const STAGES: Record<string, { label: string; progress: number | null }> = {
  receiving: { label: 'Réception...', progress: 10 },
  validating: { label: 'Validation format...', progress: 20 },
  extracting_exif: { label: 'Extraction EXIF...', progress: 30 },
  generating_proxy: { label: 'Génération proxy...', progress: 50 },
  generating_thumb: { label: 'Génération miniature...', progress: 70 },
  hashing: { label: 'Calcul hash...', progress: 80 },
  storing: { label: 'Stockage fichiers...', progress: 90 },
  saving_db: { label: 'Enregistrement...', progress: 95 },
  done: { label: 'Terminé', progress: 100 },
  error: { label: 'Erreur', progress: 0 },
  processing: { label: 'Téléchargement & traitement...', progress: null },
  downloading: { label: 'Téléchargement depuis le boîtier...', progress: null },
};

export function stageLabel(stage: string): string {
  return STAGES[stage]?.label ?? stage;
}

/** The event's progress, else the stage's own, else 0. */
export function stageProgress(stage: string, given?: number | null): number {
  if (typeof given === 'number' && Number.isFinite(given)) return given;
  return STAGES[stage]?.progress ?? 0;
}

export const FTP_BYTES_SCALE = 6_000_000;

/** Rises from 10 towards 45 while the bytes of an FTP upload arrive. */
export function ftpProgress(bytes: number): number {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return Math.round(10 + 35 * (1 - Math.exp(-b / FTP_BYTES_SCALE)));
}

/** Megabytes with one decimal and a decimal comma: 6000000 → "6,0 Mo". */
export function megabytes(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1).replace('.', ',')} Mo`;
}

export function ftpDisplayName(filename: string, bytes: number | null | undefined): string {
  return bytes && bytes > 0 ? `${filename} · ${megabytes(bytes)}` : filename;
}

export const ftpTaskId = (filename: string) => `ftp-${filename}`;
export const MOBILE_RECEPTION_TASK = 'mobile-reception';
export const mobileTaskId = (filename: string) => `mobile-${filename}`;

export interface FtpPendingTransfers {
  receiving?: number;
  stalled?: number;
  ingesting?: number;
}

/** Photos still arriving: FTP uploads and imports, a Canon download, a phone upload. */
export function pendingCount(
  ftp: FtpPendingTransfers | null,
  canonStage: string | null | undefined,
  pipeline: Pipeline | null,
): number {
  let n = ftp ? Number(ftp.receiving ?? 0) + Number(ftp.ingesting ?? 0) : 0;
  if (canonStage === 'receiving' || canonStage === 'processing') n += 1;
  if (pipeline && pipeline.taskId === MOBILE_RECEPTION_TASK && pipeline.stage !== 'done' && pipeline.stage !== 'error') n += 1;
  return n;
}

/** The first line of the "Photos en cours de réception" wait. */
export function pendingWaitLine(count: number): string {
  return count === 1 ? 'Une photo arrive encore du boîtier.' : `${count} photos arrivent encore du boîtier.`;
}

// ---- summaries --------------------------------------------------------------------

export interface ImportSummary {
  total?: number;
  imported?: number;
  duplicates?: number;
  errors?: number;
  session_id?: string | null;
  skipped?: number;
  skippedExtensions?: string[] | null;
  skippedFiles?: string[] | null;
  errorDetails?: { filename: string; error: string }[];
}

/** What went wrong with one file of an import, naming the file once: "« IMG_1.JPG » — reason", or the
 * reason alone when it names the file already (a full disk names the photo it found no room for). */
export function importErrorLine(d: { filename: string; error: string }): string {
  return !d.filename || d.error.includes(`« ${d.filename} »`) ? d.error : `« ${d.filename} » — ${d.error}`;
}

/** The first three error lines of an import. */
export function importErrorLines(errors: { filename: string; error: string }[] | undefined): string[] {
  return (errors ?? []).slice(0, 3).map(importErrorLine);
}

/** The toast of an import summary, or null when nothing but imports happened. */
export function importSummaryToast(sum: ImportSummary): { title: string; description: string; destructive: boolean } | null {
  const imported = Number(sum.imported ?? 0);
  const duplicates = Number(sum.duplicates ?? 0);
  const errors = Number(sum.errors ?? 0);
  const skipped = Number(sum.skipped ?? 0);
  if (!duplicates && !errors && !skipped) return null;
  const parts: string[] = [];
  if (imported) parts.push(`${imported} photo${plural(imported)} importée${plural(imported)}`);
  if (duplicates) parts.push(`${duplicates} doublon${plural(duplicates)} ignoré${plural(duplicates)}`);
  if (errors) parts.push(`${errors} erreur${plural(errors)}`);
  if (skipped) {
    const ext = sum.skippedExtensions?.length ? `: ${sum.skippedExtensions.join(', ')}` : '';
    parts.push(`${skipped} fichier${plural(skipped)} ignoré${plural(skipped)} (extension non supportée${ext})`);
  }
  const lines = [parts.join(', '), ...importErrorLines(sum.errorDetails)];
  return { title: 'Import terminé', description: lines.join('\n'), destructive: errors > 0 || skipped > 0 };
}

/** The status line of the capture view for a method, or null. */
export function captureStatusSummary(
  method: MethodId | null,
  o: { ftpConnected?: boolean; mobileConnected?: boolean; ccapiConnected?: boolean; ccapiLink?: string },
): string | null {
  switch (method) {
    case 'ftp':
      return o.ftpConnected ? 'Appareil connecté' : 'En attente';
    case 'mobile':
      return o.mobileConnected ? 'Mobile connecté' : 'En attente';
    case 'ccapi':
      if (o.ccapiLink === 'reconnecting') return 'Boîtier injoignable, reconnexion…';
      return o.ccapiConnected ? 'CCAPI connecté' : 'En attente';
    default:
      return null;
  }
}

export interface CounterInput {
  photoCount: number;
  deletedCount: number;
  scenario: { filled: number; total: number; nextStepName: string | null } | null;
}

/** The lines of "Photos capturées". */
export function photoCounterLines(c: CounterInput): string[] {
  const lines = [`${c.photoCount} photo${c.photoCount === 1 ? '' : 's'}`];
  if (c.scenario) {
    lines.push(`${c.scenario.filled} / ${c.scenario.total} slots`);
    lines.push(
      c.scenario.nextStepName !== null
        ? `Prochaine : ${c.scenario.nextStepName}`
        : 'Scénario complet — les photos suivantes vont dans le filmstrip',
    );
  }
  if (c.deletedCount > 0) lines.push(`${c.deletedCount} supprimée${c.deletedCount === 1 ? '' : 's'}`);
  return lines;
}

export const SHORTCUTS: [string, string][] = [
  ['← →', 'Naviguer'],
  ['Suppr', 'Supprimer photo'],
  ['0–5', 'Noter'],
  ['F', 'Plein écran'],
];

/**
 * Reports (toasts) held back while a camera gallery imports, deletes or
 * wipes, and given in their order once it is done.
 */
export function reportGate(): { report: (f: () => void) => void; setBusy: (busy: boolean) => void } {
  let busy = false;
  const held: (() => void)[] = [];
  return {
    report: (f) => {
      if (busy) held.push(f);
      else f();
    },
    setBusy: (b) => {
      busy = b;
      if (!b) held.splice(0).forEach((f) => f());
    },
  };
}
