// Canon bodies over CCAPI: the stored connection profiles (kept by the back
// end), the checks of the profile form, one camera request with its
// time-outs through the shell's HTTP fetch, and the connection test that
// picks the API version and reads the body's identity.
import { errorText, invoke } from '../../foundation/bridge';
import { shellFetch } from '../../foundation/shellHttp';
import { logger } from '../../foundation/logger';

export interface CCAPIProfile {
  id: string;
  name: string;
  description: string | null;
  ip: string;
  port: number;
  api_version: string;
  device_model?: string | null;
  device_serial?: string | null;
  device_firmware?: string | null;
  last_used_at?: string | null;
}

export interface CcapiCamera {
  ip: string;
  port: number;
  accessUrl?: string;
  serial?: string | null;
  udn?: string;
  model?: string | null;
  nickname?: string | null;
  interface?: string;
}

export interface DeviceInfo {
  productname?: string;
  serialnumber?: string;
  firmwareversion?: string;
  [k: string]: unknown;
}

export const DEFAULT_PORT = 8080;
export const DEFAULT_VERSION = 'ver100';
export const REQUEST_CONNECT_MS = 3000;
export const REQUEST_TOTAL_MS = 5000;
export const BUSY_RETRY_MS = 750;
export const DISCOVER_MS = 2500;
export const NAME_MAX = 50;
export const DESCRIPTION_MAX = 200;
export const API_VERSIONS = ['ver100', 'ver110', 'ver120', 'ver130'];

// ---- the profile commands ------------------------------------------------------------
async function wrapped<T>(prefix: string, cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, args ?? {});
  } catch (e) {
    throw new Error(prefix + errorText(e));
  }
}

export interface ProfileFields {
  name: string;
  description: string | null;
  ip: string;
  port: number;
  apiVersion: string;
}

export const listProfiles = () => wrapped<CCAPIProfile[]>('Impossible de lister les profils: ', 'list_ccapi_profiles');
export const createProfile = (f: ProfileFields) => wrapped<CCAPIProfile>('Impossible de créer le profil: ', 'create_ccapi_profile', { ...f });
export const updateProfile = (id: string, f: ProfileFields) =>
  wrapped<CCAPIProfile>('Impossible de mettre à jour le profil: ', 'update_ccapi_profile', { id, ...f });
export const updateDeviceInfo = (id: string, deviceModel: string, deviceSerial: string) =>
  wrapped<null>('Impossible de mettre à jour les infos: ', 'update_ccapi_profile_device_info', { id, deviceModel, deviceSerial });
export const deleteProfile = (id: string) => wrapped<null>('Impossible de supprimer le profil: ', 'delete_ccapi_profile', { id });
export const discoverCameras = () => invoke<CcapiCamera[]>('ccapi_discover', { timeoutMs: DISCOVER_MS });

/** Another profile (another id) has exactly this name; a failing list counts as none. */
export async function nameTaken(name: string, exceptId: string | null): Promise<boolean> {
  try {
    const all = await listProfiles();
    return all.some((p) => p.name === name && p.id !== exceptId);
  } catch {
    return false;
  }
}

// ---- the form's checks --------------------------------------------------------------------
export function validIp(ip: string): boolean {
  const parts = ip.split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

export interface FormValues {
  name: string;
  description: string;
  ip: string;
  port: string;
  apiVersion: string;
}

/** The first fault of the form, or null. */
export function formError(v: FormValues): string | null {
  const name = v.name.trim();
  if (!name) return 'Le nom du profil est obligatoire';
  if (name.length > NAME_MAX) return 'Le nom doit faire moins de 50 caractères';
  if (!v.ip.trim()) return "L'adresse IP est obligatoire";
  if (!validIp(v.ip.trim())) return "Format d'adresse IP invalide";
  if (!v.port.trim()) return 'Le port est obligatoire';
  const port = Number(v.port.trim());
  if (!/^\d+$/.test(v.port.trim()) || port < 1 || port > 65535) return 'Le port doit être entre 1 et 65535';
  if (!v.apiVersion) return 'La version API est obligatoire';
  if (!API_VERSIONS.includes(v.apiVersion) && v.apiVersion !== 'auto') return 'Version API invalide';
  return null;
}

/** A serial the fallbacks never produce. */
export function meaningfulSerial(s: string | null | undefined): boolean {
  const t = (s ?? '').trim().toLowerCase();
  return t !== '' && t !== 'inconnu' && t !== 'connexion établie' && t !== 'n/a';
}

/** The label of a detected version: "ver110" → "API v1.1". */
export function versionLabel(v: string): string {
  const m = /^ver(\d)(\d)\d*$/.exec(v);
  return m ? `API v${m[1]}.${m[2]}` : v;
}

/** A found body in the detection list. */
export function cameraLabel(c: CcapiCamera): string {
  const who = c.model || c.nickname || 'Canon';
  return `${who} ${c.ip}:${c.port}${c.serial ? ` · n° ${c.serial}` : ''}`;
}

/** The versions a body offers, in order; the wanted one, else "ver100", else the lowest. */
export function chooseVersion(offered: Record<string, unknown>, wanted: string): string | null {
  const versions = Object.keys(offered)
    .filter((k) => /^ver\d+$/.test(k))
    .sort((a, b) => Number(a.slice(3)) - Number(b.slice(3)));
  if (!versions.length) return null;
  if (wanted !== 'auto' && versions.includes(wanted)) return wanted;
  if (versions.includes(DEFAULT_VERSION)) return DEFAULT_VERSION;
  return versions[0];
}

// ---- one camera request ---------------------------------------------------------------------
export class CameraRequestError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
    readonly timedOut = false,
  ) {
    super(message);
  }
}

export type HttpFetch = (url: string, init: RequestInit & { connectTimeout?: number }) => Promise<Response>;
export interface RequestEnv {
  fetch: HttpFetch;
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
}

export function pageRequestEnv(): RequestEnv {
  return {
    fetch: (u, init) => shellFetch(u, init),
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
}

const seconds = (ms: number) => String(Math.round(ms / 100) / 10);

/**
 * One fetch raced against its total time-out: when the timer wins the
 * request is aborted and fails with "Délai dépassé (… s) : url". A cancel
 * signal given by the caller aborts it too.
 */
export async function timedFetch(
  env: RequestEnv,
  url: string,
  init: RequestInit,
  connectMs: number,
  totalMs: number,
  cancel?: AbortSignal,
): Promise<Response> {
  const abort = new AbortController();
  let timer: unknown = null;
  const onCancel = () => abort.abort();
  cancel?.addEventListener('abort', onCancel);
  const expiry = new Promise<never>((_, reject) => {
    timer = env.setTimer(() => {
      // The time-out wins the race before the aborted fetch fails.
      reject(new CameraRequestError(`Délai dépassé (${seconds(totalMs)} s) : ${url}`, null, true));
      abort.abort();
    }, totalMs);
  });
  try {
    return await Promise.race([env.fetch(url, { ...init, signal: abort.signal, connectTimeout: connectMs }), expiry]);
  } finally {
    env.clearTimer(timer);
    cancel?.removeEventListener('abort', onCancel);
  }
}

const once = (env: RequestEnv, url: string, connectMs: number, totalMs: number) => timedFetch(env, url, { method: 'GET' }, connectMs, totalMs);

/** GET with the time-outs; a first 503 is tried again once; the JSON body ({} when empty). */
export async function cameraGet(env: RequestEnv, url: string, connectMs = REQUEST_CONNECT_MS, totalMs = REQUEST_TOTAL_MS): Promise<Record<string, unknown>> {
  let r = await once(env, url, connectMs, totalMs);
  if (r.status === 503) {
    await new Promise<void>((res) => env.setTimer(res, BUSY_RETRY_MS));
    r = await once(env, url, connectMs, totalMs);
  }
  if (r.status < 200 || r.status > 299) throw new CameraRequestError(`HTTP ${r.status}`, r.status);
  const text = await r.text();
  if (!text.trim()) return {};
  return JSON.parse(text) as Record<string, unknown>;
}

// ---- the connection test ------------------------------------------------------------------------
export class ConnectionError extends Error {
  constructor(
    message: string,
    readonly unreachable = false,
    readonly step = '',
  ) {
    super(message);
  }
}

export interface TestResult {
  success: true;
  deviceInfo: DeviceInfo;
  detectedVersion: string;
  endpoints: Record<string, unknown>;
  timings: { versions: number; deviceInfo: number };
}

export async function testConnection(
  env: RequestEnv,
  o: { ip: string; port: number; version: string; kind: string; connectMs?: number; now?: () => number },
): Promise<TestResult> {
  const now = o.now ?? (() => Date.now());
  const address = `${o.ip}:${o.port}`;
  const base = `http://${address}/ccapi`;
  const connectMs = o.connectMs ?? REQUEST_CONNECT_MS;
  const totalMs = connectMs + (REQUEST_TOTAL_MS - REQUEST_CONNECT_MS);
  const t0 = now();
  const log = (result: string, extra: Record<string, unknown>) =>
    logger.info('[CCAPI] Test de connexion', { kind: o.kind, address, result, connectTimeoutMs: connectMs, ...extra });
  let offered: Record<string, unknown>;
  try {
    offered = await cameraGet(env, base, connectMs, totalMs);
  } catch (e) {
    const status = e instanceof CameraRequestError ? e.status : null;
    const err =
      status === 503
        ? new ConnectionError(`Le boîtier à ${address} est occupé (HTTP 503) : réessayez dans un instant.`, false, 'versions')
        : status !== null
          ? new ConnectionError(`Le boîtier à ${address} refuse la connexion CCAPI (HTTP ${status}).`, false, 'versions')
          : new ConnectionError(`Boîtier injoignable à ${address} : vérifiez qu'il est allumé et sur le même réseau.`, true, 'versions');
    log('echec', { step: 'versions', error: errorText(e), ms: now() - t0 });
    throw err;
  }
  const tVersions = now() - t0;
  const version = chooseVersion(offered, o.version);
  if (!version) {
    log('echec', { step: 'version', ms: now() - t0 });
    throw new ConnectionError(`Le boîtier à ${address} n'annonce aucune version CCAPI.`, false, 'version');
  }
  let deviceInfo: DeviceInfo;
  const t1 = now();
  try {
    deviceInfo = (await cameraGet(env, `${base}/${version}/deviceinformation`, connectMs, totalMs)) as DeviceInfo;
  } catch (e) {
    if (!(e instanceof CameraRequestError) || e.status === null) {
      log('echec', { step: 'deviceinformation', error: errorText(e), ms: now() - t0 });
      throw new ConnectionError(`Boîtier injoignable à ${address} : vérifiez qu'il est allumé et sur le même réseau.`, true, 'deviceinformation');
    }
    try {
      const storage = await cameraGet(env, `${base}/${version}/devicestatus/storage`, connectMs, totalMs);
      deviceInfo = { productname: 'Canon (modèle inconnu)', serialnumber: 'Inconnu', firmwareversion: 'Inconnu', ...storage };
    } catch {
      deviceInfo = { productname: 'Caméra Canon', serialnumber: 'Connexion établie', firmwareversion: 'N/A' };
    }
  }
  const endpoints = (offered[version] ?? {}) as Record<string, unknown>;
  log('ok', { ms: now() - t0, version, model: deviceInfo.productname });
  return { success: true, deviceInfo, detectedVersion: version, endpoints, timings: { versions: tVersions, deviceInfo: now() - t1 } };
}
