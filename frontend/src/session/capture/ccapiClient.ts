// The camera client of a connected Canon body (CCAPI over the shell's HTTP
// fetch) and the identity of the files the body announces: key, shot,
// folder and number, and their order.
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { CameraRequestError, DEFAULT_PORT, DEFAULT_VERSION, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS, timedFetch, type RequestEnv } from './ccapiProfiles';

// ---- file identity ------------------------------------------------------------------------
export type FileKind = 'JPEG' | 'HEIF' | 'RAW';
const RAW_EXT = ['cr3', 'cr2', 'nef', 'nrw'];
const HEIF_EXT = ['hif', 'heic', 'heif'];
export const PHOTO_EXTENSIONS = ['jpg', 'jpeg', ...RAW_EXT, ...HEIF_EXT];

/** The path without scheme, host and query. */
export function pathOnly(p: string): string {
  return p.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, '').split('?')[0];
}

/** Lower-case key below the storage: "100canon/img_0042.jpg". */
export function fileKey(p: string): string {
  let s = pathOnly(p);
  const i = s.indexOf('/contents/');
  s = (i >= 0 ? s.slice(i + '/contents/'.length) : s.replace(/^\/+/, '')).toLowerCase();
  const segs = s.split('/');
  if (segs.length > 2) segs.shift();
  return segs.join('/');
}

export function fileName(p: string): string {
  const s = pathOnly(p);
  return s.slice(s.lastIndexOf('/') + 1);
}
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}
const stemOf = (name: string) => (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name);
export function fileFolder(p: string): string {
  const k = fileKey(p);
  return k.includes('/') ? k.slice(0, k.lastIndexOf('/')) : '';
}
export function shotKey(p: string): string {
  return `${fileFolder(p)}/${stemOf(fileName(p)).toLowerCase()}`;
}
export function leadingNumber(segment: string): number {
  const m = /^(\d+)/.exec(segment);
  return m ? Number(m[1]) : -1;
}
export function folderNumber(p: string): number {
  const f = fileFolder(p);
  return leadingNumber(f.slice(f.lastIndexOf('/') + 1));
}
export function fileNumber(p: string): number {
  const m = /(\d+)$/.exec(stemOf(fileName(p)));
  return m ? Number(m[1]) : -1;
}
export function kindOf(name: string): FileKind {
  const e = extensionOf(name);
  return RAW_EXT.includes(e) ? 'RAW' : HEIF_EXT.includes(e) ? 'HEIF' : 'JPEG';
}
const KIND_RANK: Record<FileKind, number> = { JPEG: 0, HEIF: 1, RAW: 2 };
export const kindRank = (p: string) => KIND_RANK[kindOf(fileName(p))];

/** File order: folder number, then number. */
export function compareFiles(a: string, b: string): number {
  return folderNumber(a) - folderNumber(b) || fileNumber(a) - fileNumber(b);
}
/** File order, then JPEG, HEIF, RAW within one shot. */
export function compareFilesAndKinds(a: string, b: string): number {
  return compareFiles(a, b) || kindRank(a) - kindRank(b);
}

// ---- the client ---------------------------------------------------------------------------
export interface AnnouncedImage {
  path: string;
  filename: string;
  thumbnail: string;
  fullImage: string;
  timestamp: string;
}

type Operation = (args?: unknown) => Promise<unknown>;

function camel(path: string): string {
  return path
    .split(/[/-]/)
    .filter(Boolean)
    .map((s) => s.charAt(0).toUpperCase() + s.slice(1))
    .join('');
}

export class CameraClient {
  baseUrl: string;
  private ops = new Map<string, Operation>();
  private declared = false;
  private queued: (() => void)[] = [];

  constructor(
    readonly env: RequestEnv,
    readonly ip: string,
    readonly port = DEFAULT_PORT,
    readonly version = DEFAULT_VERSION,
  ) {
    this.baseUrl = `http://${ip}:${port}/ccapi/${version}`;
  }

  /** "http://ip:port" of the body now (the base URL moves with a relocation). */
  get origin(): string {
    return new URL(this.baseUrl).origin;
  }
  get isDeclared(): boolean {
    return this.declared;
  }

  /** Points the client at a body that moved to another address. */
  relocate(ip: string, port: number): void {
    this.baseUrl = `http://${ip}:${port}/ccapi/${this.version}`;
  }

  /** Declares one operation per endpoint and allowed method of this client's version. */
  async init(versionMap?: Record<string, unknown>): Promise<void> {
    const map = versionMap ?? ((await this.rawGet(`${this.origin}/ccapi`)) as Record<string, unknown>);
    const list = Array.isArray(map[this.version]) ? (map[this.version] as Record<string, unknown>[]) : [];
    const prefix = `/ccapi/${this.version}`;
    for (const ep of list) {
      const full = String(ep.path ?? '');
      const rel = full.startsWith(prefix) ? full.slice(prefix.length) : full;
      for (const m of ['get', 'post', 'put', 'delete'] as const) {
        if (ep[m] !== true) continue;
        const name = m + camel(rel);
        if (!this.ops.has(name)) this.ops.set(name, (body) => this.request(m.toUpperCase(), rel, body));
      }
    }
    this.declared = true;
    const q = this.queued;
    this.queued = [];
    q.forEach((f) => f());
  }

  /** Runs a declared operation (waiting for the declaration when it has not come yet). */
  call(name: string, args?: unknown): Promise<unknown> {
    const run = () => {
      const op = this.ops.get(name);
      return op ? op(args) : Promise.reject(new Error(`No such method: ${name}`));
    };
    if (this.declared) return run();
    return new Promise((resolve, reject) => this.queued.push(() => run().then(resolve, reject)));
  }

  private async rawGet(url: string): Promise<unknown> {
    const r = await timedFetch(this.env, url, { method: 'GET' }, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS);
    if (r.status < 200 || r.status > 299) throw new CameraRequestError(`HTTP ${r.status}`, r.status);
    const t = await r.text();
    return t.trim() ? JSON.parse(t) : {};
  }

  /** A request below the base URL; JSON answers parsed, others as text. */
  async request(method: string, path: string, body?: unknown): Promise<unknown> {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const r = await timedFetch(this.env, this.baseUrl + path, init, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS);
    if (r.status < 200 || r.status > 299) throw new CameraRequestError(`HTTP ${method} ${path} → ${r.status}`, r.status);
    const t = await r.text();
    if ((r.headers.get('content-type') ?? '').includes('json') || /^\s*[[{]/.test(t)) {
      try {
        return t.trim() ? JSON.parse(t) : {};
      } catch {
        return t;
      }
    }
    return t;
  }

  getDeviceinformation(): Promise<Record<string, unknown>> {
    return this.request('GET', '/deviceinformation') as Promise<Record<string, unknown>>;
  }
  async getShootingSettings(): Promise<Record<string, unknown>> {
    const r = await timedFetch(this.env, `${this.baseUrl}/shooting/settings`, { method: 'GET' }, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS);
    if (r.status < 200 || r.status > 299) throw new CameraRequestError(`HTTP ${r.status}`, r.status);
    const t = await r.text();
    return t.trim() ? (JSON.parse(t) as Record<string, unknown>) : {};
  }
  getStorage = () => this.request('GET', '/devicestatus/storage');
  getBattery = () => this.request('GET', '/devicestatus/battery');
  getLens = () => this.request('GET', '/devicestatus/lens');
  getShootingSetting = (name: string) => this.request('GET', `/shooting/settings/${name}`);
  putShootingSetting = (name: string, value: unknown) => this.request('PUT', `/shooting/settings/${name}`, { value });
  shutter = () => this.request('POST', '/shooting/control/shutterbutton', { af: true });
  getContents = (path = '') => this.request('GET', `/contents${path}`);
  getEventPolling = () => this.request('GET', '/event/polling');

  /**
   * The full URL of a file path on this body. Relative paths get the body's
   * origin; an absolute URL keeps only its path, so that what the body
   * announces is always fetched from the body itself, never from another host.
   */
  imageUrl(path: string): string {
    const p = /^[a-z][a-z0-9+.-]*:\/\//i.test(path) ? path.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, '') || '/' : path;
    return p.startsWith('/') ? this.origin + p : `${this.baseUrl}/contents/${p}`;
  }
  thumbnailUrl(path: string): string {
    return `${this.imageUrl(path).split('?')[0]}?kind=thumbnail`;
  }

  /** What the import receives for an announced file. */
  announced(path: string, now = new Date()): AnnouncedImage {
    return { path, filename: fileName(path), thumbnail: this.thumbnailUrl(path), fullImage: this.imageUrl(path), timestamp: now.toISOString() };
  }
}

/** A client bound to a tested body, its endpoints declared from the version listing. */
export function makeClient(env: RequestEnv, ip: string, port: number, version: string, endpoints?: Record<string, unknown>): CameraClient {
  const c = new CameraClient(env, ip, port, version);
  c.init(endpoints ? { [version]: endpoints } : undefined).catch((e: unknown) => logger.warn('[CCAPI] points d’accès non déclarés', errorText(e)));
  return c;
}
