// The rules of the camera card gallery: the Canon card as a source of
// shots read 60 at a time newest first, the selection (click, Shift+click,
// all not imported), the footer and progress texts, the file-by-file import
// with its outcome per file, and the closing toast.
import { logger } from '../../foundation/logger';
import {
  canonHumanError,
  cardCapabilities,
  CardError,
  deleteCardFiles,
  folderPages,
  findRoot,
  listFolders,
  loadThumbnail,
  mergeShots,
  newCounters,
  NO_REMOTE_WIPE,
  NOT_CONNECTED,
  ThumbnailQueue,
  checkFilePath,
  type CardCapabilities,
  type CardCounters,
  type CardRoot,
  type DeleteReport,
  type Shot,
  type WipeReport,
  type WipeStep,
  wipeCard,
} from './ccapiCard';
import type { CameraClient } from './ccapiClient';
import type { RequestEnv } from './ccapiProfiles';

export const STEP_SHOTS = 60;

export interface CardSource {
  tag: string;
  isConnected: () => boolean;
  humanError: (e: unknown) => string;
  /** Opens the card: the pages of its folders, newest first. */
  open: (signal: AbortSignal) => Promise<AsyncIterator<string[]>>;
  createThumbnailQueue: () => ThumbnailQueue;
  importFile: (path: string, sessionId: string, patientId: string) => Promise<Record<string, unknown>[]>;
  counters: CardCounters;
  emptyText: string;
  /** What may be erased on the card (read with the card), or null. */
  cardErase?: () => CardCapabilities | null;
  /** Deletes files from the card, lifting their protection first when asked. */
  deleteFromCard?: (paths: string[], removeProtection: boolean) => Promise<DeleteReport>;
  /** Empties whole cards one after the other. */
  wipeCards?: (cards: string[], onStep: (s: WipeStep) => void) => Promise<WipeReport>;
  /** The file was already imported into that session (the source keeps track). */
  importedIn?: (path: string, sessionId: string) => boolean;
  /** Deletes files from this computer (the device keeps them). */
  deleteFiles?: (paths: string[]) => Promise<void>;
  /** Follows a download from the device: its state now, then every change. */
  subscribeProgress?: (onChange: (p: SourceProgress) => void) => () => void;
  progressLabel?: (p: SourceProgress) => string;
}

/** A download from the device into the source, as the gallery shows it. */
export interface SourceProgress {
  active: boolean;
  received: number;
  expected: number;
  currentFilename?: string | null;
  currentPct?: number | null;
}

export function canonSource(
  client: CameraClient,
  env: RequestEnv,
  isConnected: () => boolean,
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>,
): CardSource {
  const counters = newCounters();
  let root: string | null = null;
  let found: CardRoot | null = null;
  let cards: string[] = [];
  return {
    tag: '[CCAPI]',
    counters,
    emptyText: 'Aucune photo sur la carte.',
    isConnected,
    humanError: canonHumanError,
    open: async (signal) => {
      if (!isConnected()) throw new Error(NOT_CONNECTED);
      const a = { env, origin: client.origin, counters, signal };
      const r = await findRoot(a);
      root = r.root;
      found = r;
      logger.info('[CCAPI] Carte SD — version retenue', { version: r.version, root: r.root });
      const listed = await listFolders(a, r.root);
      const folders = listed.folders;
      cards = listed.cards;
      logger.info('[CCAPI] Carte SD — dossiers', { dossiers: folders.map((f) => f.path), cartes: cards });
      return folderPages(a, r.root, folders);
    },
    createThumbnailQueue: () => new ThumbnailQueue((p) => loadThumbnail({ env, origin: client.origin, counters }, p), counters, 2),
    importFile: (path, sessionId, patientId) => {
      if (!isConnected()) return Promise.reject(new Error(NOT_CONNECTED));
      // Only files inside the card's contents leave for the import.
      const refused = root ? checkFilePath(root, path) : 'Carte non lue';
      if (refused) return Promise.reject(new Error(refused));
      return invoke<Record<string, unknown>[]>('ingest_import_files', { paths: [client.origin + path], patientId, sessionId, acquisitionMethod: 'ccapi' });
    },
    cardErase: () => cardCapabilities(found, cards),
    deleteFromCard: async (paths, removeProtection) => {
      if (!isConnected()) throw new Error(NOT_CONNECTED);
      if (!root) throw new Error('Carte non lue');
      return deleteCardFiles({ env, origin: client.origin, counters }, root, paths, removeProtection);
    },
    wipeCards: async (chosen, onStep) => {
      if (!isConnected()) throw new Error(NOT_CONNECTED);
      const caps = cardCapabilities(found, cards);
      if (!found || !caps) throw new Error(NO_REMOTE_WIPE);
      const out: WipeReport = { left: 0, errors: [], locked: false };
      for (const card of chosen) {
        const r = await wipeCard({ env, origin: client.origin, counters }, found, card, caps, onStep);
        out.left += r.left;
        out.errors.push(...r.errors);
        out.locked ||= r.locked;
      }
      return out;
    },
  };
}

/** Reads pages until at least `want` more shots are listed or the pages end. */
export async function readMore(pages: AsyncIterator<string[]>, shots: Shot[], want = STEP_SHOTS): Promise<{ shots: Shot[]; more: boolean }> {
  let out = shots;
  const target = shots.length + want;
  while (out.length < target) {
    const n = await pages.next();
    if (n.done) return { shots: out, more: false };
    out = mergeShots(out, n.value);
  }
  return { shots: out, more: true };
}

// ---- selection -------------------------------------------------------------------------
export function isImported(shot: Shot, sessionNames: Set<string>, importedIn?: (path: string) => boolean): boolean {
  return shot.files.some((f) => sessionNames.has(f.name.toLowerCase()) || !!importedIn?.(f.path));
}

/** A click toggles; Shift+click selects every shot between the last clicked one and this one. */
export function clickShot(selected: Set<string>, order: string[], key: string, last: string | null, shift: boolean): Set<string> {
  const next = new Set(selected);
  if (shift && last !== null && order.includes(last)) {
    const [a, b] = [order.indexOf(last), order.indexOf(key)].sort((x, y) => x - y);
    for (const k of order.slice(a, b + 1)) next.add(k);
    return next;
  }
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

export function selectAllNotImported(shots: Shot[], sessionNames: Set<string>, importedIn?: (path: string) => boolean): Set<string> {
  return new Set(shots.filter((s) => !isImported(s, sessionNames, importedIn)).map((s) => s.key));
}

const plural = (n: number, one: string, many: string) => `${n} ${n > 1 ? many : one}`;

export function footerText(shots: Shot[], selected: Set<string>): string {
  const chosen = shots.filter((s) => selected.has(s.key));
  if (!chosen.length) return 'Cliquez sur les photos à importer (Maj+clic : une plage)';
  const files = chosen.reduce((n, s) => n + s.files.length, 0);
  return `${plural(chosen.length, 'prise sélectionnée', 'prises sélectionnées')} · ${plural(files, 'fichier', 'fichiers')}`;
}

export function countText(n: number, more: boolean): string {
  return `${plural(n, 'prise', 'prises')}${more ? ', les plus récentes' : ''}`;
}

export function tileTitle(shot: Shot, imported: boolean): string {
  const folder = shot.folder.split('/').filter(Boolean).slice(-2).join('/');
  return `${shot.stem} — ${shot.files.map((f) => f.kind).join(' + ')} — ${folder}${imported ? ' — déjà dans la séance' : ''}`;
}

/** The files to import: oldest shot first, each shot's files in kind order. */
export function filesToImport(shots: Shot[], selected: Set<string>): { path: string; name: string }[] {
  return shots
    .filter((s) => selected.has(s.key))
    .reverse()
    .flatMap((s) => s.files.map((f) => ({ path: f.path, name: f.name })));
}

// ---- import --------------------------------------------------------------------------------
export interface ImportOutcome {
  name: string;
  result: 'imported' | 'duplicate' | 'error';
  error?: string;
}
export interface ImportRun {
  outcomes: ImportOutcome[];
  unprocessed: number;
  reason: string | null;
  lastRow: Record<string, unknown> | null;
}

export interface ImportDeps {
  importFile: (path: string) => Promise<Record<string, unknown>[]>;
  /** Subscribes to the back end's ingest events during the import. */
  listen: (event: string, handler: (payload: Record<string, unknown>) => void) => () => void;
  stopReason: () => string | null;
  onProgress: (done: number, total: number, current: string) => void;
  wait: (ms: number) => Promise<void>;
}

export async function runImport(files: { path: string; name: string }[], d: ImportDeps): Promise<ImportRun> {
  const events = new Map<string, { duplicate?: boolean; error?: string; busy?: boolean }>();
  const note = (name: string, p: { duplicate?: boolean; error?: string; busy?: boolean }) => events.set(name, { ...events.get(name), ...p });
  const offs = [
    d.listen('ingest:duplicate', (p) => {
      const f = String(p.filename ?? '').toLowerCase();
      for (const x of files) if (x.name.toLowerCase() === f) note(x.name, { duplicate: true });
    }),
    d.listen('ingest:error', (p) => {
      const f = String(p.filename ?? '');
      for (const x of files) if (f.includes(x.name)) note(x.name, { error: String(p.error ?? '') || 'erreur' });
    }),
    d.listen('ingest:busy', (p) => {
      const u = String(p.url ?? '');
      for (const x of files) if (u.includes(x.name)) note(x.name, { busy: true });
    }),
  ];
  const run: ImportRun = { outcomes: [], unprocessed: 0, reason: null, lastRow: null };
  try {
    for (let i = 0; i < files.length; i++) {
      const reason = d.stopReason();
      if (reason) {
        run.reason = reason;
        run.unprocessed = files.length - i;
        break;
      }
      const f = files[i];
      d.onProgress(i + 1, files.length, f.name);
      try {
        const rows = (await d.importFile(f.path)) ?? [];
        if (!rows.length && !events.has(f.name)) await d.wait(250);
        const ev = events.get(f.name) ?? {};
        let o: ImportOutcome;
        if (rows.length) {
          run.lastRow = rows[rows.length - 1];
          o = { name: f.name, result: 'imported' };
        } else if (ev.duplicate) o = { name: f.name, result: 'duplicate' };
        else o = { name: f.name, result: 'error', error: ev.error ?? (ev.busy ? 'appareil occupé' : 'aucune photo créée') };
        run.outcomes.push(o);
        logger.info('[CCAPI] Carte SD — fichier', { ...o });
      } catch (e) {
        const o: ImportOutcome = { name: f.name, result: 'error', error: e instanceof Error ? e.message : String(e) };
        run.outcomes.push(o);
        logger.warn('[CCAPI] Carte SD — fichier', { ...o });
      }
    }
  } finally {
    offs.forEach((off) => off());
  }
  return run;
}

export function progressText(done: number, total: number, current: string, stopping: boolean): string {
  if (stopping) return 'Arrêt après la photo en cours…';
  return `Import ${Math.min(done, total)} / ${total} — ${current}`;
}

export function importToast(run: ImportRun): { title: string; description: string; destructive: boolean } {
  const imported = run.outcomes.filter((o) => o.result === 'imported').length;
  const dup = run.outcomes.filter((o) => o.result === 'duplicate').length;
  const errors = run.outcomes.filter((o) => o.result === 'error');
  const parts = [plural(imported, 'photo importée', 'photos importées')];
  if (dup) parts.push(plural(dup, 'déjà présente', 'déjà présentes'));
  if (errors.length) parts.push(plural(errors.length, 'erreur', 'erreurs'));
  if (run.unprocessed) parts.push(plural(run.unprocessed, 'fichier non traité', 'fichiers non traités'));
  const lines = [parts.join(' · '), ...errors.slice(0, 3).map((e) => `${e.name} : ${e.error}`)];
  if (errors.length > 3) lines.push(`… et ${errors.length - 3} autre(s), détail dans les journaux`);
  return {
    title: run.reason ? `Import de la carte SD interrompu (${run.reason})` : 'Import de la carte SD terminé',
    description: lines.join('\n'),
    destructive: errors.length > 0 || run.unprocessed > 0,
  };
}

export const isCancelled = (e: unknown) => e instanceof CardError && e.cancelled;

// ---- deleting from the card --------------------------------------------------------------
/** The files of the selected shots, in list order. */
export function selectedFiles(shots: Shot[], selected: Set<string>): string[] {
  return shots.filter((s) => selected.has(s.key)).flatMap((s) => s.files.map((f) => f.path));
}

/** The question before deleting from this computer (the device keeps its photos). */
export function workstationDeleteQuestion(shots: Shot[], selected: Set<string>): string {
  const chosen = shots.filter((s) => selected.has(s.key));
  const files = chosen.reduce((n, s) => n + s.files.length, 0);
  return `Supprimer ${plural(chosen.length, 'prise', 'prises')} (${plural(files, 'fichier', 'fichiers')}) de cet ordinateur ? Les photos restent sur le boîtier.`;
}

export function cardDeleteQuestion(shots: Shot[], selected: Set<string>, sessionNames: Set<string>, importedIn?: (path: string) => boolean): string {
  const chosen = shots.filter((s) => selected.has(s.key));
  const files = chosen.reduce((n, s) => n + s.files.length, 0);
  const outside = chosen.some((s) => !isImported(s, sessionNames, importedIn));
  return (
    `Supprimer ${plural(chosen.length, 'prise', 'prises')} (${plural(files, 'fichier', 'fichiers')}) de la carte du boîtier ? Elles ne pourront pas être récupérées.` +
    (outside ? ' Certaines ne sont pas dans cette séance.' : '')
  );
}

export const cardDeleteBusy = (files: number) => `Suppression de ${files} fichier(s) sur la carte…`;

export const LOCK_ADVICE = 'Poussez la languette de la carte vers le haut, puis réessayez.';

export function cardDeleteToast(r: DeleteReport): { title: string; description: string; destructive: boolean } {
  const parts = [plural(r.deleted.length, 'fichier supprimé', 'fichiers supprimés')];
  if (r.protected.length) parts.push(plural(r.protected.length, 'protégé gardé', 'protégés gardés'));
  if (r.errors.length) parts.push(plural(r.errors.length, 'erreur', 'erreurs'));
  const lines = [parts.join(' · ')];
  if (r.locked) lines.push(LOCK_ADVICE);
  lines.push(...r.errors.slice(0, 3).map((e) => `${e.name} : ${e.error}`));
  return {
    title: r.locked ? 'Carte verrouillée : suppression arrêtée' : 'Suppression sur la carte terminée',
    description: lines.join('\n'),
    destructive: r.locked || r.errors.length > 0,
  };
}

/** The footer's question about the protected files kept. */
export function protectedQuestion(n: number, canUnprotect: boolean): string {
  const head = n > 1 ? `${n} fichiers protégés n'ont pas été supprimés` : `${n} fichier protégé n'a pas été supprimé`;
  return head + (canUnprotect ? '. Les supprimer quand même ?' : ' (la protection se retire sur le boîtier).');
}

// ---- emptying the card -------------------------------------------------------------------
export function wipeWarning(caps: CardCapabilities): string {
  return caps.vider === 'formatage' || caps.deprotection
    ? 'Tout le contenu de la carte sera effacé, y compris les photos qui ne sont pas dans Ostrel, les vidéos et les photos protégées. Rien ne pourra être récupéré.'
    : 'Tout le contenu de la carte sera effacé, y compris les photos qui ne sont pas dans Ostrel et les vidéos (les photos protégées resteront). Rien ne pourra être récupéré.';
}

export function wipeToast(r: WipeReport): { title: string; description: string; destructive: boolean } {
  const clean = !r.left && !r.errors.length && !r.locked;
  const title = clean ? 'Carte vidée' : r.locked ? "Carte verrouillée : elle n'a pas été vidée" : 'Carte vidée en partie';
  const lines: string[] = [];
  if (r.left) lines.push(`${r.left} ${r.left > 1 ? 'fichiers sont restés' : 'fichier est resté'} sur la carte.`);
  if (r.locked) lines.push(LOCK_ADVICE);
  lines.push(...r.errors.slice(0, 3).map((e) => `${e.name} : ${e.error}`));
  return { title, description: lines.join('\n'), destructive: !clean };
}
