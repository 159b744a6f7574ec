// Reading a Canon body's card over CCAPI: the card requests (time-out,
// busy retries, French texts), the contents root, the photo folders and
// their pages newest first, the checks of card paths, the thumbnail queue,
// and the grouping of files into shots.
import { CameraRequestError, timedFetch, type RequestEnv } from './ccapiProfiles';
import { compareFiles, extensionOf, fileName, fileNumber, kindOf, kindRank, leadingNumber, PHOTO_EXTENSIONS, shotKey, type FileKind } from './ccapiClient';

export const CARD_TIMEOUT_MS = 15000;
export const CARD_BUSY_DELAYS_MS = [1500, 3000, 4500];
export const ROOT_VERSIONS = ['ver130', 'ver120', 'ver110', 'ver100'];
export const MAX_FOLDER_DEPTH = 3;
export const NOT_CONNECTED = "L'appareil n'est plus connecté : reconnectez-le dans le panneau de capture.";
export const NO_CARD_ACCESS = 'Ce boîtier ne donne pas accès au contenu de sa carte par CCAPI.';
export const CANCELLED = 'Lecture de la carte annulée';

export interface CardCounters {
  requetes: number;
  occupe503: number;
  vignettesOk: number;
  vignettesEchec: number;
  premiereErreurVignette: string | null;
}
export const newCounters = (): CardCounters => ({ requetes: 0, occupe503: 0, vignettesOk: 0, vignettesEchec: 0, premiereErreurVignette: null });

export class CardError extends Error {
  constructor(
    message: string,
    readonly status: number | null = null,
    readonly path = '',
    readonly bodyMessage: string | null = null,
    readonly timedOut = false,
    readonly cancelled = false,
  ) {
    super(message);
  }
}

export interface CardAccess {
  env: RequestEnv;
  /** "http://ip:port" of the body. */
  origin: string;
  counters: CardCounters;
  signal?: AbortSignal;
}

const wait = (env: RequestEnv, ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    const t = env.setTimer(() => resolve(), ms);
    signal?.addEventListener('abort', () => {
      env.clearTimer(t);
      reject(new CardError(CANCELLED, null, '', null, false, true));
    });
  });

/** One card request: 15 s, busy answers tried again (not for "protected" or "card not available"). */
export async function cardRequest(a: CardAccess, method: string, path: string, body?: unknown, timeoutMs = CARD_TIMEOUT_MS): Promise<Response> {
  const url = /^https?:/i.test(path) ? path : a.origin + path;
  for (let attempt = 0; ; attempt++) {
    if (a.signal?.aborted) throw new CardError(CANCELLED, null, path, null, false, true);
    a.counters.requetes++;
    let r: Response;
    try {
      const init: RequestInit = { method };
      if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers = { 'Content-Type': 'application/json' };
      }
      r = await timedFetch(a.env, url, init, Math.min(timeoutMs, 5000), timeoutMs, a.signal);
    } catch (e) {
      if (a.signal?.aborted) throw new CardError(CANCELLED, null, path, null, false, true);
      if (e instanceof CameraRequestError && e.timedOut) throw new CardError(`Délai dépassé (${timeoutMs / 1000} s) : ${path}`, null, path, null, true);
      throw new CardError(`${e instanceof Error ? e.message : String(e)} : ${path}`, null, path);
    }
    if (r.status >= 200 && r.status <= 299) return r;
    let message: string | null = null;
    try {
      const j = JSON.parse(await r.text()) as { message?: unknown };
      if (typeof j.message === 'string') message = j.message;
    } catch {
      message = null;
    }
    if (r.status === 503) {
      a.counters.occupe503++;
      const final = /protected|card not available/i.test(message ?? '');
      if (!final && attempt < CARD_BUSY_DELAYS_MS.length) {
        await wait(a.env, CARD_BUSY_DELAYS_MS[attempt], a.signal);
        continue;
      }
    }
    throw new CardError(`HTTP ${r.status}${message ? ` (${message})` : ''} : ${path}`, r.status, path, message);
  }
}

export async function cardJson(a: CardAccess, path: string): Promise<Record<string, unknown>> {
  const r = await cardRequest(a, 'GET', path);
  const t = await r.text();
  return t.trim() ? (JSON.parse(t) as Record<string, unknown>) : {};
}

/** The paths of a listing, made absolute below the root. */
function listing(j: Record<string, unknown>, root: string, parent: string): string[] {
  const list = Array.isArray(j.path) ? j.path : Array.isArray(j.url) ? j.url : [];
  return list
    .filter((x): x is string => typeof x === 'string')
    .map((x) => {
      const p = x.replace(/^https?:\/\/[^/]+/i, '');
      if (p.startsWith('/ccapi/')) return p;
      // A relative entry: below the root (storage-relative) or below its parent.
      if (p.startsWith('/')) return root + p;
      const parentRel = parent.slice(root.length).replace(/^\/+/, '');
      return parentRel && !p.toLowerCase().startsWith(parentRel.toLowerCase() + '/') ? `${parent}/${p}` : `${root}/${p}`;
    });
}

// ---- paths -------------------------------------------------------------------------------
function segmentsBelow(root: string, path: string): string[] | null {
  const p = path.split('?')[0];
  if (!p.startsWith(root + '/')) return null;
  const segs = p.slice(root.length + 1).split('/');
  if (segs.some((s) => s === '' || s === '.' || s === '..')) return null;
  return segs;
}
const hasExtension = (s: string) => extensionOf(s) !== '';

export const refusedPath = (path: string) => `Chemin refusé (hors de la carte) : ${path}`;
/** A file on the card: inside the root, two segments below it at least, with an extension. */
export function checkFilePath(root: string, path: string): string | null {
  const s = segmentsBelow(root, path);
  return s && s.length >= 2 && hasExtension(s[s.length - 1]) ? null : refusedPath(path);
}
export function checkFolderPath(root: string, path: string): string | null {
  const s = segmentsBelow(root, path);
  return s && s.length >= 2 && !hasExtension(s[s.length - 1]) ? null : refusedPath(path);
}
export function checkCardPath(root: string, path: string): string | null {
  const s = segmentsBelow(root, path);
  return s && s.length === 1 ? null : refusedPath(path);
}

// ---- the root, folders and pages ----------------------------------------------------------
export interface CardRoot {
  root: string;
  version: string;
  versions: Record<string, unknown>;
}

export async function findRoot(a: CardAccess): Promise<CardRoot> {
  let versions: Record<string, unknown> = {};
  try {
    versions = await cardJson(a, '/ccapi');
  } catch (e) {
    if (e instanceof CardError && e.cancelled) throw e;
  }
  const offered = Object.keys(versions)
    .filter((k) => /^ver\d+$/.test(k))
    .sort((x, y) => Number(y.slice(3)) - Number(x.slice(3)));
  for (const v of offered) {
    const eps = Array.isArray(versions[v]) ? (versions[v] as Record<string, unknown>[]) : [];
    if (eps.some((ep) => String(ep.path ?? '').endsWith(`/ccapi/${v}/contents`) && ep.get === true)) return { root: `/ccapi/${v}/contents`, version: v, versions };
  }
  for (const v of ROOT_VERSIONS) {
    try {
      await cardJson(a, `/ccapi/${v}/contents`);
      return { root: `/ccapi/${v}/contents`, version: v, versions };
    } catch (e) {
      if (e instanceof CardError && e.cancelled) throw e;
    }
  }
  throw new CardError(NO_CARD_ACCESS);
}

export interface PhotoFolder {
  path: string;
  number: number;
  name: string;
  card: string;
}

/** The photo folders of every storage, highest number first; folders numbered below `minNumber` are skipped. */
export async function listFolders(a: CardAccess, root: string, minNumber = -Infinity): Promise<{ folders: PhotoFolder[]; cards: string[] }> {
  const storages = listing(await cardJson(a, root), root, root).filter((p) => !hasExtension(fileName(p)) && !checkCardPath(root, p));
  const folders: PhotoFolder[] = [];
  const cards = storages.map((s) => s.slice(root.length + 1));
  const walk = async (dir: string, depth: number, card: string) => {
    const entries = listing(await cardJson(a, dir), root, dir).filter((p) => segmentsBelow(root, p) && p !== dir);
    const files = entries.filter((p) => hasExtension(fileName(p)));
    if (files.length && depth > 0) folders.push({ path: dir, number: leadingNumber(fileName(dir)), name: fileName(dir), card });
    if (depth >= MAX_FOLDER_DEPTH) return;
    for (const sub of entries.filter((p) => !hasExtension(fileName(p)))) {
      if (leadingNumber(fileName(sub)) >= 0 && leadingNumber(fileName(sub)) < minNumber) continue;
      await walk(sub, depth + 1, card);
    }
  };
  for (const s of storages) await walk(s, 0, s.slice(root.length + 1));
  folders.sort((x, y) => y.number - x.number || (x.name < y.name ? -1 : x.name > y.name ? 1 : 0));
  return { folders, cards };
}

/** Newest first within one page: the trailing number, then the name, both descending. */
export function orderPage(paths: string[]): string[] {
  return paths
    .filter((p) => PHOTO_EXTENSIONS.includes(extensionOf(fileName(p))))
    .sort((x, y) => fileNumber(y) - fileNumber(x) || (fileName(y) < fileName(x) ? -1 : fileName(y) > fileName(x) ? 1 : 0));
}

export async function pageCount(a: CardAccess, folder: string): Promise<number | null> {
  try {
    const n = await cardJson(a, `${folder}?kind=number`);
    if (Number(n.contentsnumber) === 0) return 0;
    const pages = Number(n.pagenumber);
    return Number.isInteger(pages) && pages >= 1 ? pages : 1;
  } catch (e) {
    if (e instanceof CardError && e.cancelled) throw e;
    return null;
  }
}

/** The pages of the folders, newest first: each folder's last page first. */
export async function* folderPages(a: CardAccess, root: string, folders: PhotoFolder[]): AsyncGenerator<string[]> {
  for (const f of folders) {
    const pages = await pageCount(a, f.path);
    if (pages === 0) continue;
    if (pages === null) {
      yield orderPage(listing(await cardJson(a, f.path), root, f.path));
      continue;
    }
    for (let p = pages; p >= 1; p--) yield orderPage(listing(await cardJson(a, `${f.path}?page=${p}`), root, f.path));
  }
}

/**
 * The files newer than the anchor (catch-up after a cut): folders below the
 * anchor's folder skipped, at most `maxPages` pages a folder; `anchorReached`
 * is false when a folder had more pages than were read.
 */
export async function listNewerThan(a: CardAccess, anchor: string, maxPages: number): Promise<{ files: string[]; anchorReached: boolean }> {
  const { root } = await findRoot(a);
  const anchorFolder = leadingNumber(fileName(anchor.split('/').slice(0, -1).join('/')));
  const { folders } = await listFolders(a, root, anchorFolder);
  const files: string[] = [];
  let anchorReached = true;
  for (const f of folders) {
    if (f.number >= 0 && f.number < anchorFolder) continue;
    const pages = await pageCount(a, f.path);
    if (pages === 0) continue;
    const total = pages ?? 1;
    let read = 0;
    let done = false;
    for (let p = total; p >= 1 && !done; p--) {
      if (read >= maxPages) {
        anchorReached = false;
        break;
      }
      read++;
      const list = orderPage(listing(await cardJson(a, pages === null ? f.path : `${f.path}?page=${p}`), root, f.path));
      for (const path of list) {
        if (compareFiles(path, anchor) <= 0) {
          done = true;
          break;
        }
        files.push(path);
      }
    }
  }
  return { files, anchorReached };
}

// ---- shots ------------------------------------------------------------------------------
export interface ShotFile {
  path: string;
  name: string;
  kind: FileKind;
}
export interface Shot {
  key: string;
  stem: string;
  folder: string;
  files: ShotFile[];
}
export const KIND_LABEL: Record<FileKind, string> = { JPEG: 'JPG', HEIF: 'HEIF', RAW: 'RAW' };

/** Merges files into the shots in list order; a path already present is ignored. */
export function mergeShots(shots: Shot[], paths: string[]): Shot[] {
  const out = shots.map((s) => ({ ...s, files: [...s.files] }));
  const byKey = new Map(out.map((s) => [s.key, s]));
  const seen = new Set(out.flatMap((s) => s.files.map((f) => f.path)));
  for (const path of paths) {
    if (seen.has(path)) continue;
    seen.add(path);
    const name = fileName(path);
    const key = shotKey(path);
    let shot = byKey.get(key);
    if (!shot) {
      const parts = path.split('/');
      shot = { key, stem: name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name, folder: parts.slice(0, -1).join('/'), files: [] };
      byKey.set(key, shot);
      out.push(shot);
    }
    shot.files.push({ path, name, kind: kindOf(name) });
    shot.files.sort((x, y) => kindRank(x.path) - kindRank(y.path));
  }
  return out;
}

// ---- thumbnails ---------------------------------------------------------------------------
/** At most `width` requests at once, in order of asking; one result per path; failures may be asked again. */
export class ThumbnailQueue {
  private results = new Map<string, Promise<string>>();
  private waiting: { run: () => void; cancel: () => void }[] = [];
  private running = 0;
  private closed = false;

  constructor(
    private readonly load: (path: string) => Promise<string>,
    private readonly counters: CardCounters,
    private readonly width = 2,
  ) {}

  get(path: string): Promise<string> {
    const known = this.results.get(path);
    if (known) return known;
    const p = new Promise<string>((resolve, reject) => {
      const run = () => {
        this.running++;
        this.load(path)
          .then(
            (url) => {
              this.counters.vignettesOk++;
              resolve(url);
            },
            (e: unknown) => {
              this.counters.vignettesEchec++;
              this.counters.premiereErreurVignette ??= e instanceof Error ? e.message : String(e);
              this.results.delete(path);
              reject(e);
            },
          )
          .finally(() => {
            this.running--;
            this.next();
          });
      };
      this.waiting.push({ run, cancel: () => reject(new Error(CANCELLED)) });
      this.next();
    });
    this.results.set(path, p);
    p.catch(() => undefined);
    return p;
  }

  private next(): void {
    while (!this.closed && this.running < this.width && this.waiting.length) this.waiting.shift()!.run();
  }

  close(): void {
    this.closed = true;
    this.waiting.splice(0).forEach((w) => w.cancel());
  }
}

/** A thumbnail as a data URL; a non-image answer is refused. */
export async function loadThumbnail(a: CardAccess, path: string): Promise<string> {
  const r = await cardRequest(a, 'GET', `${path.split('?')[0]}?kind=thumbnail`);
  const type = (r.headers.get('content-type') || 'image/jpeg').split(';')[0].trim();
  if (!type.startsWith('image/')) throw new Error(`Vignette inattendue (${type}) : ${path}`);
  const bytes = new Uint8Array(await r.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(bin)}`;
}

/** The French text of a card error. */
export function canonHumanError(e: unknown): string {
  if (e instanceof CardError) {
    if (e.timedOut) return "L'appareil ne répond pas : vérifiez qu'il est allumé et toujours connecté au réseau.";
    if (/card protected/i.test(e.bodyMessage ?? '')) return 'La carte est verrouillée : poussez sa languette vers le haut, puis réessayez.';
    if (e.status === 404) return "L'appareil ne donne pas accès à sa carte par CCAPI (route introuvable).";
  }
  return e instanceof Error ? e.message : String(e);
}

// ---- deleting from the card -----------------------------------------------------------------
/** What the body lets the gallery do to its card. */
export interface CardCapabilities {
  fichiers: boolean;
  deprotection: boolean;
  vider: 'formatage' | 'dossiers' | null;
  cartes: string[];
}

type Endpoint = { path?: unknown; get?: unknown; put?: unknown; delete?: unknown; post?: unknown };
const endpointsOf = (versions: Record<string, unknown>, v: string): Endpoint[] => (Array.isArray(versions[v]) ? (versions[v] as Endpoint[]) : []);

/** File deletion and protection removal from the root version's contents endpoint; formatting from any version. */
export function cardCapabilities(root: CardRoot | null, cards: string[]): CardCapabilities | null {
  if (!root) return null;
  const contents = endpointsOf(root.versions, root.version).find((ep) => String(ep.path ?? '') === root.root);
  const fichiers = contents?.delete === true;
  const deprotection = contents?.put === true;
  const offered = Object.keys(root.versions)
    .filter((k) => /^ver\d+$/.test(k))
    .sort((x, y) => Number(y.slice(3)) - Number(x.slice(3)));
  const formatage = offered.some((v) => endpointsOf(root.versions, v).some((ep) => String(ep.path ?? '').endsWith('/functions/cardformat') && ep.post === true));
  if (!fichiers && !formatage) return null;
  return { fichiers, deprotection, vider: formatage ? 'formatage' : 'dossiers', cartes: cards };
}

export interface DeleteReport {
  deleted: string[];
  protected: string[];
  errors: { name: string; error: string }[];
  /** The card's lock switch is on: the deletion stopped there. */
  locked: boolean;
}

const isCardLocked = (e: unknown) => e instanceof CardError && /card protected/i.test(e.bodyMessage ?? '');
const isFileProtected = (e: unknown) => e instanceof CardError && /file protected/i.test(e.bodyMessage ?? '');

/**
 * Deletes files from the card one after the other, each path checked first;
 * with `removeProtection` each file's protection is lifted before. A file
 * already gone (404) counts as deleted; a locked card stops everything.
 */
export async function deleteCardFiles(a: CardAccess, root: string, paths: string[], removeProtection: boolean): Promise<DeleteReport> {
  const out: DeleteReport = { deleted: [], protected: [], errors: [], locked: false };
  for (const path of paths) {
    const refused = checkFilePath(root, path);
    if (refused) {
      out.errors.push({ name: fileName(path), error: refused });
      continue;
    }
    try {
      if (removeProtection) await cardRequest(a, 'PUT', path, { action: 'protect', value: 'disable' });
      await cardRequest(a, 'DELETE', path);
      out.deleted.push(path);
    } catch (e) {
      if (e instanceof CardError && e.cancelled) throw e;
      if (e instanceof CardError && e.status === 404) out.deleted.push(path);
      else if (isCardLocked(e)) {
        out.locked = true;
        break;
      } else if (isFileProtected(e)) out.protected.push(path);
      else out.errors.push({ name: fileName(path), error: canonHumanError(e) });
    }
  }
  return out;
}

// ---- emptying a card -------------------------------------------------------------------------
export const FORMAT_TIMEOUT_MS = 90000;
export const NO_REMOTE_WIPE = "Ce boîtier ne permet pas d'effacer sa carte à distance.";
export const unknownCard = (card: string) => `Carte inconnue : ${card}`;

/** The card-format endpoint of the newest version that declares it with POST, or null. */
export function formatEndpoint(versions: Record<string, unknown>): string | null {
  const offered = Object.keys(versions)
    .filter((k) => /^ver\d+$/.test(k))
    .sort((x, y) => Number(y.slice(3)) - Number(x.slice(3)));
  for (const v of offered) {
    const ep = endpointsOf(versions, v).find((e) => String(e.path ?? '').endsWith('/functions/cardformat') && e.post === true);
    if (ep) return String(ep.path);
  }
  return null;
}

/** Every file left in a folder, whatever its kind (videos too); a folder already gone holds nothing. */
export async function folderFiles(a: CardAccess, root: string, folder: string): Promise<string[]> {
  const files = (j: Record<string, unknown>) => listing(j, root, folder).filter((p) => hasExtension(fileName(p)) && segmentsBelow(root, p));
  try {
    const pages = await pageCount(a, folder);
    if (pages === 0) return [];
    if (pages === null) return files(await cardJson(a, folder));
    const out: string[] = [];
    for (let p = 1; p <= pages; p++) out.push(...files(await cardJson(a, `${folder}?page=${p}`)));
    return out;
  } catch (e) {
    if (e instanceof CardError && e.status === 404) return [];
    throw e;
  }
}

export type WipeStep = { kind: 'format'; card: string } | { kind: 'folder'; card: string; index: number; count: number } | { kind: 'check'; card: string };

export function wipeStepText(s: WipeStep): string {
  if (s.kind === 'format') return `Formatage de la carte ${s.card}…`;
  if (s.kind === 'folder') return `Effacement de la carte ${s.card} : dossier ${s.index} / ${s.count}…`;
  return `Vérification de la carte ${s.card}…`;
}

export interface WipeReport {
  /** Files still on the card once it was read again. */
  left: number;
  errors: { name: string; error: string }[];
  locked: boolean;
}

/**
 * Empties one card: formatted when the body offers it, else folder by
 * folder (what a folder deletion leaves is deleted file by file, protected
 * files again with their protection lifted when the body allows it). The
 * card is read again at the end to count what is left. A card the body did
 * not list, or a body that can erase nothing, is refused before any request.
 */
export async function wipeCard(a: CardAccess, found: CardRoot, card: string, caps: CardCapabilities, onStep: (s: WipeStep) => void): Promise<WipeReport> {
  const root = found.root;
  if (!caps.cartes.includes(card)) throw new Error(unknownCard(card));
  const refused = checkCardPath(root, `${root}/${card}`);
  if (refused) throw new Error(refused);
  const out: WipeReport = { left: 0, errors: [], locked: false };
  const format = caps.vider === 'formatage' ? formatEndpoint(found.versions) : null;
  const cardFolders = async () => (await listFolders(a, root)).folders.filter((f) => f.card === card);
  if (format) {
    onStep({ kind: 'format', card });
    try {
      await cardRequest(a, 'POST', format, { name: card }, FORMAT_TIMEOUT_MS);
    } catch (e) {
      if (e instanceof CardError && e.cancelled) throw e;
      if (isCardLocked(e)) out.locked = true;
      else out.errors.push({ name: card, error: canonHumanError(e) });
    }
  } else if (caps.fichiers) {
    const folders = await cardFolders();
    for (let i = 0; i < folders.length && !out.locked; i++) {
      const f = folders[i];
      onStep({ kind: 'folder', card, index: i + 1, count: folders.length });
      const bad = checkFolderPath(root, f.path);
      if (bad) {
        out.errors.push({ name: f.name, error: bad });
        continue;
      }
      try {
        await cardRequest(a, 'DELETE', f.path);
      } catch (e) {
        if (e instanceof CardError && e.cancelled) throw e;
        if (isCardLocked(e)) {
          out.locked = true;
          break;
        }
        // Whatever stays is deleted file by file below.
      }
      let rest: string[];
      try {
        rest = await folderFiles(a, root, f.path);
      } catch (e) {
        if (e instanceof CardError && e.cancelled) throw e;
        out.errors.push({ name: f.name, error: canonHumanError(e) });
        continue;
      }
      if (!rest.length) continue;
      const r = await deleteCardFiles(a, root, rest, false);
      out.errors.push(...r.errors);
      if (r.locked) {
        out.locked = true;
        break;
      }
      let kept = r.protected;
      if (kept.length && caps.deprotection) {
        const again = await deleteCardFiles(a, root, kept, true);
        out.errors.push(...again.errors);
        out.locked ||= again.locked;
        kept = again.protected;
      }
      out.errors.push(...kept.map((p) => ({ name: fileName(p), error: 'fichier protégé' })));
    }
  } else throw new Error(NO_REMOTE_WIPE);
  onStep({ kind: 'check', card });
  try {
    for (const f of await cardFolders()) out.left += (await folderFiles(a, root, f.path)).length;
  } catch (e) {
    if (e instanceof CardError && e.cancelled) throw e;
    out.errors.push({ name: card, error: `relecture : ${canonHumanError(e)}` });
  }
  return out;
}
