// Typed access to the page bridge that the shell injects before any page
// script runs (window.__OSTREL__). Every back-end call of the page goes
// through `invoke` below.

export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  entries(): Promise<[string, unknown][]>;
  save(): Promise<void>;
  onKeyChange(key: string, cb: (value: unknown) => void): Promise<Unlisten>;
}

export interface ShellUpdate {
  version: string;
  date?: string | null;
  body?: string | null;
  downloadAndInstall(onEvent?: (e: { event: string; data?: { contentLength?: number; chunkLength?: number; downloaded?: number } }) => void): Promise<void>;
}

export interface ShellWindow {
  unminimize(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
}

export interface OstrelBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  convertFileSrc(path: string, protocol?: string): string;
  event: { listen(event: string, handler: (e: BackendEvent) => void): Promise<Unlisten> };
  app: { getVersion(): Promise<string> };
  dialog: {
    open(options?: Record<string, unknown>): Promise<string | string[] | null>;
    ask(message: string, options?: Record<string, unknown>): Promise<boolean>;
    message(message: string, options?: Record<string, unknown>): Promise<void>;
  };
  store: { load(path: string, options?: Record<string, unknown>): Promise<ShellStore> };
  fs: { readTextFile(path: string): Promise<string>; readFile(path: string): Promise<Uint8Array> };
  os: { platform(): string | undefined; arch(): string | undefined; version(): string | undefined; hostname(): Promise<string> };
  opener: { openUrl(url: string): Promise<void> };
  process: { relaunch(): Promise<void> };
  http: { fetch(input: string, init?: RequestInit & { connectTimeout?: number }): Promise<Response> };
  updater: { check(options?: Record<string, unknown>): Promise<ShellUpdate | null> };
  window: { getCurrentWindow(): ShellWindow };
  webview: { getCurrentWebview(): { setFocus(): Promise<void> } };
  path: { appConfigDir(): Promise<string> };
  /** Bodies the back end hands the page directly (absent in older shells). */
  bodies?: {
    available(): boolean;
    take(token: string, timeoutMs?: number): Promise<ArrayBuffer>;
    /** Gives back the buffer of a body the page is done with: the next body of its length is read into it. */
    recycle?(buffer: ArrayBuffer): void;
    /** The request at that address was given up: its body goes back unread. */
    abandon?(url: string): void;
  };
  automation?: unknown;
}

declare global {
  interface Window {
    __OSTREL__?: OstrelBridge;
  }
}

export function bridge(): OstrelBridge | undefined {
  return typeof window !== 'undefined' ? window.__OSTREL__ : undefined;
}

/** Text of a rejection: the back end's own French text, or an error's message. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string')
    return (e as { message: string }).message;
  try {
    return String(e);
  } catch {
    return 'erreur inconnue';
  }
}

/**
 * Calls a back-end command with one argument object (camelCase keys).
 * Resolves with its JSON result; rejects with the back end's error text.
 * A command whose area is not built yet rejects like any other failure.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject('canal de commandes indisponible');
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/** Whether the window runs under the test automation of the shell. */
export function automationMode(): boolean {
  return !!bridge()?.automation;
}
