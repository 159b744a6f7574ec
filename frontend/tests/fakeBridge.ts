// A stand-in for the shell's page bridge: records every command and answers
// from a table of handlers (unknown commands reject like the shell does).
import type { BackendEvent } from '../src/foundation/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  listenDelay: number;
  stores: Record<string, Record<string, unknown>>;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(e: BackendEvent) => void>>();
  const fake: FakeBridge = {
    calls: [],
    handlers: { log_from_frontend: () => null, ...handlers },
    listenDelay: 0,
    stores: {},
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h({ event, id: 1, payload })),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  const bridge = {
    invoke: (cmd: string, args: Record<string, unknown> = {}) => {
      fake.calls.push({ cmd, args });
      const h = fake.handlers[cmd];
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    convertFileSrc: (p: string) => `asset://localhost/${encodeURIComponent(p)}`,
    event: {
      listen: (event: string, handler: (e: BackendEvent) => void) =>
        new Promise((resolve) => {
          const add = () => {
            if (!listeners.has(event)) listeners.set(event, new Set());
            listeners.get(event)!.add(handler);
            resolve(() => listeners.get(event)?.delete(handler));
          };
          if (fake.listenDelay > 0) setTimeout(add, fake.listenDelay);
          else queueMicrotask(add);
        }),
    },
    app: { getVersion: () => Promise.resolve('0.15.1') },
    store: {
      load: async (name: string) => {
        const data = (fake.stores[name] = fake.stores[name] ?? {});
        return {
          get: async (k: string) => data[k],
          set: async (k: string, v: unknown) => {
            data[k] = v;
          },
          has: async (k: string) => k in data,
          delete: async (k: string) => delete data[k],
          keys: async () => Object.keys(data),
          entries: async () => Object.entries(data),
          save: async () => undefined,
          onKeyChange: async () => () => undefined,
        };
      },
    },
    path: { appConfigDir: () => Promise.resolve('/home/u/.config/io.ostrel.desktop') },
    fs: { readTextFile: () => Promise.reject('fichier absent') },
    os: { platform: () => 'linux', arch: () => 'x86_64', version: () => '6.1', hostname: () => Promise.resolve('poste-1') },
    http: { fetch: (url: string, init: RequestInit) => fetch(url, init) },
    window: { getCurrentWindow: () => ({ unminimize: async () => {}, show: async () => {}, setFocus: async () => {} }) },
  };
  Object.defineProperty(window, '__OSTREL__', { value: bridge, configurable: true, writable: true });
  return fake;
}

export function removeFakeBridge(): void {
  Object.defineProperty(window, '__OSTREL__', { value: undefined, configurable: true, writable: true });
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
