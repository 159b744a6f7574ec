// Client of the central service: bearer token, device header, time-out,
// network retries, and one shared token refresh on 401.
import { bridge, invoke } from '../../foundation/bridge';
import { getConfig } from '../../foundation/config';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';

export const DEFAULT_TIMEOUT_MS = 15_000;
export const RETRY_DELAYS_MS = [1_000, 2_000];

export class ApiError extends Error {
  code?: 'TIMEOUT' | 'NETWORK_ERROR';
  status?: number;
  data?: unknown;
  constructor(message: string, init: { code?: 'TIMEOUT' | 'NETWORK_ERROR'; status?: number; data?: unknown } = {}) {
    super(message);
    this.name = 'ApiError';
    this.code = init.code;
    this.status = init.status;
    this.data = init.data;
  }
}

export interface RequestOptions {
  headers?: Record<string, string>;
  body?: unknown;
  skipAuthRetry?: boolean;
  timeoutMs?: number;
}

type FetchFn = (url: string, init: RequestInit) => Promise<Response>;

interface Deps {
  shellFetch: FetchFn | null;
  pageFetch: FetchFn | null;
  sleep: (ms: number) => Promise<void>;
  hardwareId: () => Promise<string | null>;
  baseUrl: () => string;
}

let tokens: { token: string | null; refreshToken: string | null } = { token: null, refreshToken: null };
let refreshing: Promise<void> | null = null;
let hardwareIdPromise: Promise<string | null> | null = null;

function defaultHardwareId(): Promise<string | null> {
  if (!hardwareIdPromise) {
    hardwareIdPromise = invoke<string>('get_hardware_id').then(
      (v) => (typeof v === 'string' && v ? v : null),
      () => null,
    );
  }
  return hardwareIdPromise;
}

function defaultBase(): string {
  const configured = getConfig('VITE_BACKEND_URL');
  if (configured) return configured.replace(/\/+$/, '');
  try {
    const { hostname, port } = window.location;
    if (hostname === 'localhost' || hostname === '127.0.0.1' || port === '3001') return 'http://127.0.0.1:9000';
  } catch {
    /* ignored */
  }
  logger.warn('[centralApi] adresse du service central absente');
  return '';
}

const defaultDeps = (): Deps => {
  const b = bridge();
  return {
    shellFetch: b ? (url, init) => b.http.fetch(url, init) : null,
    pageFetch: typeof fetch === 'function' ? (url, init) => fetch(url, init) : null,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    hardwareId: defaultHardwareId,
    baseUrl: defaultBase,
  };
};

let depsOverride: Partial<Deps> | null = null;
/** Tests replace the transport, the clock and the device identifier. */
export function setCentralApiDeps(d: Partial<Deps> | null): void {
  depsOverride = d;
}
function deps(): Deps {
  return { ...defaultDeps(), ...(depsOverride ?? {}) };
}

export function setTokens(token: string | null, refreshToken: string | null): void {
  tokens = { token, refreshToken };
}
export function getTokens(): { token: string | null; refreshToken: string | null } {
  return { ...tokens };
}
export function hasToken(): boolean {
  return !!tokens.token;
}
export function resetCentralApi(): void {
  tokens = { token: null, refreshToken: null };
  refreshing = null;
  hardwareIdPromise = null;
}

class Timeout extends Error {}

async function send(d: Deps, url: string, init: RequestInit, timeoutMs: number): Promise<Response> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Timeout('request_timeout'));
    }, timeoutMs);
  });
  const attempt = async (): Promise<Response> => {
    const withSignal = { ...init, signal: controller.signal };
    if (d.shellFetch) {
      try {
        return await d.shellFetch(url, withSignal);
      } catch (e) {
        if (controller.signal.aborted || !d.pageFetch) throw e;
        logger.debug('[centralApi] fetch du shell en échec, essai avec le fetch de la page', String(e));
      }
    }
    if (!d.pageFetch) throw new Error('Failed to fetch');
    return d.pageFetch(url, withSignal);
  };
  try {
    return await Promise.race([attempt(), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

async function sendWithRetries(d: Deps, url: string, init: RequestInit, timeoutMs: number): Promise<Response> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await send(d, url, init, timeoutMs);
    } catch (e) {
      if (e instanceof Timeout) throw new ApiError('request_timeout', { code: 'TIMEOUT' });
      if (attempt >= RETRY_DELAYS_MS.length) {
        throw new ApiError(e instanceof Error ? e.message || 'Failed to fetch' : String(e), { code: 'NETWORK_ERROR' });
      }
      await d.sleep(RETRY_DELAYS_MS[attempt]);
    }
  }
}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text().catch(() => '');
  if (!text) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

function failure(res: Response, data: unknown): ApiError {
  const obj = data && typeof data === 'object' ? (data as Record<string, unknown>) : {};
  const message =
    (typeof obj.error === 'string' && obj.error) ||
    (typeof obj.message === 'string' && obj.message) ||
    res.statusText ||
    'Request failed';
  return new ApiError(message, { status: res.status, data });
}

async function refreshTokens(d: Deps): Promise<void> {
  if (!tokens.refreshToken) throw new Error('No refresh token');
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const hw = await d.hardwareId();
  if (hw) headers['X-Ostrel-Device'] = hw;
  const res = await sendWithRetries(
    d,
    `${d.baseUrl()}/auth/refresh`,
    { method: 'POST', headers, body: JSON.stringify({ refreshToken: tokens.refreshToken }) },
    DEFAULT_TIMEOUT_MS,
  );
  const data = await readBody(res);
  if (!res.ok) {
    tokens = { token: null, refreshToken: null };
    throw new Error('Refresh token expired');
  }
  const obj = (data ?? {}) as Record<string, unknown>;
  tokens = {
    token: typeof obj.token === 'string' ? obj.token : null,
    refreshToken: typeof obj.refreshToken === 'string' ? obj.refreshToken : tokens.refreshToken,
  };
  tokenListeners.forEach((l) => l(getTokens()));
}

const tokenListeners = new Set<(t: { token: string | null; refreshToken: string | null }) => void>();
/** Told whenever a refresh replaced the tokens (the account layer keeps them). */
export function onTokensRefreshed(l: (t: { token: string | null; refreshToken: string | null }) => void): () => void {
  tokenListeners.add(l);
  return () => tokenListeners.delete(l);
}

/** One refresh at a time; every request that met a 401 waits for it. */
function sharedRefresh(d: Deps): Promise<void> {
  if (!refreshing) {
    refreshing = refreshTokens(d).finally(() => {
      refreshing = null;
    });
  }
  return refreshing;
}

/** What every request to the central service carries: the bearer (when signed in) and this computer's identifier. */
export async function centralHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = {};
  if (tokens.token) headers.Authorization = `Bearer ${tokens.token}`;
  const hw = await deps().hardwareId();
  if (hw) headers['X-Ostrel-Device'] = hw;
  return headers;
}

export async function request<T = unknown>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const d = deps();
  const base = d.baseUrl();
  const url = base + path;
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  const isForm = typeof FormData !== 'undefined' && options.body instanceof FormData;
  let body: BodyInit | undefined;
  if (options.body !== undefined) {
    if (isForm) body = options.body as FormData;
    else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(options.body);
    }
  }
  Object.assign(headers, await centralHeaders());
  const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;

  const res = await sendWithRetries(d, url, { method, headers, body }, timeoutMs);
  const data = await readBody(res);
  if (res.ok) return data as T;

  const authPath = path.startsWith('/auth/login') || path.startsWith('/auth/refresh');
  if (res.status === 401 && !authPath && !options.skipAuthRetry) {
    try {
      await sharedRefresh(d);
    } catch {
      logger.warn('Token refresh failed');
      dispatchWindowEvent(WindowEvents.authLogout);
      throw failure(res, data);
    }
    return request<T>(method, path, { ...options, skipAuthRetry: true });
  }
  throw failure(res, data);
}

export const centralApi = {
  get: <T = unknown>(path: string, o?: RequestOptions) => request<T>('GET', path, o),
  post: <T = unknown>(path: string, body?: unknown, o?: RequestOptions) => request<T>('POST', path, { ...o, body }),
  put: <T = unknown>(path: string, body?: unknown, o?: RequestOptions) => request<T>('PUT', path, { ...o, body }),
  delete: <T = unknown>(path: string, o?: RequestOptions) => request<T>('DELETE', path, o),
};
