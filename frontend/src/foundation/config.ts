// Runtime configuration: the central-service origins. First match wins: the
// demo value while `ostrel_demo_mode` is "true", then the value read at start
// ("/config.json", overridden by "central-service.json" of the application's
// configuration folder when an administrator placed one there), then the
// built-in value.
import { bridge } from './bridge';
import { logger } from './logger';
import { storageGet, StorageKeys } from './storage';

export type ConfigKey = 'VITE_BACKEND_URL' | 'VITE_WEBSOCKET_URL';
export type RuntimeConfig = Partial<Record<ConfigKey, string>> & Record<string, unknown>;

export const BUILTIN_CONFIG: Record<ConfigKey, string> = {
  VITE_BACKEND_URL: __OSTREL_BUILTIN_BACKEND_URL__,
  VITE_WEBSOCKET_URL: __OSTREL_BUILTIN_WEBSOCKET_URL__,
};

export const DEMO_CONFIG: Record<ConfigKey, string> = {
  VITE_BACKEND_URL: 'http://127.0.0.1:9000',
  VITE_WEBSOCKET_URL: 'ws://127.0.0.1:9000',
};

export const CENTRAL_SERVICE_FILE = 'central-service.json';

let runtimeConfig: RuntimeConfig = {};

export function setRuntimeConfig(c: RuntimeConfig): void {
  runtimeConfig = c && typeof c === 'object' ? c : {};
}

export function getRuntimeConfig(): RuntimeConfig {
  return runtimeConfig;
}

export function getConfig(key: ConfigKey): string {
  if (storageGet(StorageKeys.demoMode) === 'true' && DEMO_CONFIG[key]) return DEMO_CONFIG[key];
  const v = runtimeConfig[key];
  if (typeof v === 'string' && v !== '') return v;
  return BUILTIN_CONFIG[key];
}

type FetchLike = (url: string) => Promise<Response>;

/** Reads "/config.json"; never fails (the empty object on any failure). */
export async function loadConfig(fetchImpl: FetchLike = (u) => fetch(u)): Promise<RuntimeConfig> {
  const url = '/config.json';
  try {
    logger.info(`Loading config.json from ${url}`);
    const response = await fetchImpl(url);
    logger.info('Response status', { status: response.status, statusText: response.statusText });
    if (!response.ok) {
      const body = await response.text().catch(() => '');
      logger.error('Failed to load config - HTTP error', {
        status: response.status,
        statusText: response.statusText,
        body: body.slice(0, 200),
      });
      throw new Error(`HTTP ${response.status}: Could not load configuration`);
    }
    const parsed = JSON.parse(await response.text()) as unknown;
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('config.json is not an object');
    const config = parsed as RuntimeConfig;
    logger.info('Successfully loaded config', {
      VITE_BACKEND_URL: config.VITE_BACKEND_URL,
      VITE_WEBSOCKET_URL: config.VITE_WEBSOCKET_URL,
    });
    return config;
  } catch (e) {
    const err = e instanceof Error ? e : new Error(String(e));
    let page = 'unknown';
    try {
      page = window.location.href || 'unknown';
    } catch {
      /* ignored */
    }
    logger.error('Error loading config', { message: err.message, stack: err.stack, url: page });
    logger.warn('Returning empty config as fallback');
    return {};
  }
}

/**
 * The administrator's override in the configuration folder, when present:
 * only the two origins are taken, and only when they are http(s)/ws(s) URLs.
 */
export async function loadLocalOverride(): Promise<RuntimeConfig> {
  const b = bridge();
  if (!b) return {};
  try {
    const dir = await b.path.appConfigDir();
    const text = await b.fs.readTextFile(`${dir}/${CENTRAL_SERVICE_FILE}`);
    const parsed = JSON.parse(text) as Record<string, unknown>;
    const out: RuntimeConfig = {};
    const backend = parsed.VITE_BACKEND_URL;
    const ws = parsed.VITE_WEBSOCKET_URL;
    if (typeof backend === 'string' && /^https?:\/\/[^/\s]+$/i.test(backend)) out.VITE_BACKEND_URL = backend;
    if (typeof ws === 'string' && /^wss?:\/\/[^/\s]+$/i.test(ws)) out.VITE_WEBSOCKET_URL = ws;
    if (Object.keys(out).length) logger.info(`[Config] adresses du service central prises dans ${CENTRAL_SERVICE_FILE}`, out);
    return out;
  } catch {
    return {};
  }
}
