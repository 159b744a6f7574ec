// The rules of the method panels: hot-folder files and path, Nikon PIN and
// buffer count, file import summary, and the orientation setting.
import { plural } from '../../specialties/text';
import type { ImportSummary } from './captureRules';

// ---- hot folder -----------------------------------------------------------------------
export function shortenPath(path: string): string {
  return path.length > 45 ? `...${path.slice(-42)}` : path;
}

export type HotFileStage = 'stability_check' | 'ingesting' | 'complete' | 'ignored' | string;

export const HOT_STAGE_LABELS: Record<string, string> = {
  stability_check: 'Attente écriture…',
  ingesting: 'Ingestion…',
  complete: 'Terminé',
  ignored: 'Ignoré',
};
export const hotStageLabel = (stage: string) => HOT_STAGE_LABELS[stage] ?? stage;
export const IGNORED_HINT = 'Fichier daté d’avant l’ouverture de la séance : non importé';
export const NO_FOLDER_HINT =
  'Sélectionnez le dossier de destination de Nikon Wireless Utility (ou tout autre logiciel qui dépose des photos dans un dossier).';
/** Said beside the watched folder: the watcher deletes what it has filed (duplicates too), and leaves older files. */
export const REMOVAL_HINT = 'Les fichiers importés sont retirés du dossier : ils sont rangés dans la séance. Les fichiers datés d’avant la séance y restent.';

/** How long a finished file stays listed, by stage (ms); undefined: it stays. */
export const HOT_REMOVAL_MS: Record<string, number> = { complete: 3000, ignored: 6000 };

export function ingestedCountText(n: number): string {
  const s = n === 1 ? '' : 's';
  return `${n} fichier${s} ingéré${s}`;
}

// ---- Nikon ------------------------------------------------------------------------------
const PIN_SPLIT: Record<number, number> = { 4: 2, 8: 4, 6: 3, 7: 4 };

/** The PIN in two groups ([whole] for other lengths). */
export function splitPin(pin: string): string[] {
  const at = PIN_SPLIT[pin.length];
  return at ? [pin.slice(0, at), pin.slice(at)] : [pin];
}

export interface BufferProgress {
  received: number;
  expected: number;
  currentFilename?: string | null;
  currentPct?: number | null;
}

export function bufferCountText(b: BufferProgress): string {
  const received = b.received + (b.currentFilename && (b.currentPct ?? 0) < 100 ? 1 : 0);
  if (b.expected > 0 && received <= b.expected) return `${received}/${b.expected}`;
  return `${received} reçue${plural(received)}`;
}

export interface ClientIdInfo {
  guidHex?: string;
  hostname?: string;
  origin?: string;
  platform?: string;
}

export function identityLine(id: ClientIdInfo | null, connected: boolean, pinPending: boolean): string {
  if (connected) return 'Appairé';
  if (pinPending) return 'En attente du PIN';
  if (!id) return 'Ce PC';
  const m = id.platform === 'macos' ? 'Mac' : 'PC';
  switch (id.origin) {
    case 'inheritedWtuRegistry':
    case 'inheritedWtuMacOs':
      return `Identité WTU (ce ${m})`;
    case 'freshlyGenerated':
      return `Nouveau ${m}`;
    default:
      return `Ce ${m}`;
  }
}

export const NIKON_NO_SESSION = 'Aucune séance active : ouvre la séance depuis le patient avant de connecter la caméra.';
export const NIKON_NO_SESSION_REPAIR = 'Aucune séance active : ouvre la séance depuis le patient avant de re-appairer la caméra.';
export const NIKON_LOST =
  'Connexion perdue avec la caméra (éteinte, hors WiFi ou veille profonde). Reconnecte la caméra et relance la connexion.';
export const NIKON_SCAN_MS = 2500;
export const NIKON_REPAIR_SCAN_MS = 4000;

// ---- file import ---------------------------------------------------------------------------
export const IMAGE_EXTENSIONS = [
  'jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tiff', 'tif', 'cr2', 'cr3', 'nef', 'arw', 'raf', 'dng', 'orf', 'rw2', 'pef', 'srw', 'heic', 'heif', 'hif',
];

// The "ingest:import_complete" payload (the toast's summary without its error details).
export type ImportCompleteSummary = Omit<ImportSummary, 'errorDetails'>;

export function importSummaryLine(s: ImportCompleteSummary): string {
  const n = Number(s.imported ?? 0);
  let out = `${n} photo${plural(n)} importée${plural(n)}`;
  const d = Number(s.duplicates ?? 0);
  if (d) out += ` · ${d} déjà présente${plural(d)}`;
  const e = Number(s.errors ?? 0);
  if (e) out += ` · ${e} en erreur`;
  if (s.skippedExtensions?.length) out += ` · format non pris en charge : ${s.skippedExtensions.join(', ')}`;
  return out;
}

export function importProgressText(counter: number, total: number | null, filename: string): string {
  return total ? `${Math.min(counter, total)} / ${total} — ${filename}` : filename;
}

// ---- orientation --------------------------------------------------------------------------
export interface OrientationOverride {
  mode: 'Auto' | 'Force' | 'RotateFromExif' | string;
  value?: number;
}

export const ORIENTATION_CHOICES: { value: string; label: string; rule: OrientationOverride }[] = [
  { value: 'auto', label: 'Automatique (EXIF)', rule: { mode: 'Auto' } },
  { value: 'force_1', label: 'Forcer Paysage', rule: { mode: 'Force', value: 1 } },
  { value: 'force_6', label: 'Forcer Portrait (90° CW)', rule: { mode: 'Force', value: 6 } },
  { value: 'force_3', label: 'Forcer Paysage inversé (180°)', rule: { mode: 'Force', value: 3 } },
  { value: 'force_8', label: 'Forcer Portrait (270° CW)', rule: { mode: 'Force', value: 8 } },
  { value: 'rotate_90', label: 'Tourner +90° depuis EXIF', rule: { mode: 'RotateFromExif', value: 90 } },
  { value: 'rotate_180', label: 'Tourner +180° depuis EXIF', rule: { mode: 'RotateFromExif', value: 180 } },
  { value: 'rotate_270', label: 'Tourner +270° depuis EXIF', rule: { mode: 'RotateFromExif', value: 270 } },
];

export function orientationValue(rule: OrientationOverride | null | undefined): string {
  if (!rule || rule.mode === 'Auto') return 'auto';
  const v = rule.mode === 'Force' ? `force_${rule.value}` : rule.mode === 'RotateFromExif' ? `rotate_${rule.value}` : 'auto';
  return ORIENTATION_CHOICES.some((c) => c.value === v) ? v : 'auto';
}

export function orientationRule(value: string): OrientationOverride {
  return ORIENTATION_CHOICES.find((c) => c.value === value)?.rule ?? { mode: 'Auto' };
}

/** The capture settings with the chosen rule, applied to FTP and Canon; every other field kept. */
export function withOrientation(settings: Record<string, unknown>, value: string): Record<string, unknown> {
  return { ...settings, orientationOverride: orientationRule(value), applyToFtp: true, applyToCcapi: true };
}
