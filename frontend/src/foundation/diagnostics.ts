// Diagnostics that reach the application log: global error reporting, the
// bitmap ledger and the content-process crash sentinel. Nothing here throws
// into its caller.
import { invoke } from './bridge';
import { logger } from './logger';
import { storageAvailable, storageGet, storageRemove, storageSet, StorageKeys } from './storage';

export const REPORT_LIMIT = 8000;

export function cutReport(text: string): string {
  return text.length > REPORT_LIMIT ? text.slice(0, REPORT_LIMIT) : text;
}

export function reportError(text: string): void {
  try {
    invoke('log_from_frontend', { level: 'error', message: cutReport(text) }).catch(() => undefined);
  } catch {
    /* ignored */
  }
}

export function windowErrorText(message: unknown, file?: string, line?: number, stack?: string): string {
  return `[window.onerror] ${String(message)} @ ${file || '?'}:${line ?? '?'}\n${stack ?? ''}`;
}

export function rejectionText(reason: unknown): string {
  const stack = reason && typeof reason === 'object' && 'stack' in reason ? (reason as { stack?: unknown }).stack : undefined;
  if (typeof stack !== 'string' || !stack) return `[unhandledrejection] ${String(reason)}`;
  // WebKit's stacks hold the frames only: the error's own text goes first.
  const message = reason instanceof Error ? reason.message : '';
  return `[unhandledrejection] ${message && !stack.includes(message) ? `${String(reason)}\n${stack}` : stack}`;
}

let installed = false;

export function installGlobalErrorReporting(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  window.addEventListener('error', (e: ErrorEvent) => {
    try {
      const stack = e.error && typeof e.error === 'object' && 'stack' in e.error ? String(e.error.stack) : '';
      reportError(windowErrorText(e.message, e.filename, e.lineno || undefined, stack));
    } catch {
      /* ignored */
    }
  });
  window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    try {
      reportError(rejectionText(e.reason));
    } catch {
      /* ignored */
    }
  });
}

export function boundaryReport(error: unknown, componentStack?: string | null): string {
  const err = error as { message?: unknown; stack?: unknown } | null;
  const message = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(error);
  const stack = err && typeof err === 'object' && typeof err.stack === 'string' && err.stack ? err.stack : '(pas de stack)';
  return `[ErrorBoundary] ${message}\n${stack}\nComponent stack:${componentStack || ' (inconnu)'}`;
}

// ---- bitmap ledger ----------------------------------------------------------

export interface LedgerSnapshot {
  at: number;
  count: number;
  bytes: number;
  mb: number;
  byKind: Record<string, number>;
  byOwner: Record<string, number>;
}

interface LedgerEntry {
  kind: string;
  owner: string;
  w: number;
  h: number;
  bytes: number;
  since: number;
}

const RING_SIZE = 20;
export const PER_OWNER_LIMIT = 4;
export const BYTES_LIMIT = 400 * 1024 * 1024;

const entries = new Map<object, LedgerEntry>();
let ring: LedgerSnapshot[] | null = null;

function dims(b: Record<string, unknown>): [number, number] {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const w = num(b.naturalWidth) || num(b.width);
  const h = num(b.naturalHeight) || num(b.height);
  return [w, h];
}

export function readLedgerRing(): LedgerSnapshot[] {
  try {
    const text = storageGet(StorageKeys.ledgerRing);
    if (!text) return [];
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? (v as LedgerSnapshot[]) : [];
  } catch {
    return [];
  }
}

export function snapshot(): LedgerSnapshot {
  const byKind: Record<string, number> = {};
  const byOwner: Record<string, number> = {};
  let bytes = 0;
  entries.forEach((e) => {
    bytes += e.bytes;
    byKind[e.kind] = (byKind[e.kind] ?? 0) + 1;
    byOwner[e.owner] = (byOwner[e.owner] ?? 0) + 1;
  });
  const snap: LedgerSnapshot = { at: Date.now(), count: entries.size, bytes, mb: Math.round(bytes / 1048576), byKind, byOwner };
  if (ring === null) ring = readLedgerRing();
  ring.push(snap);
  if (ring.length > RING_SIZE) ring = ring.slice(ring.length - RING_SIZE);
  try {
    storageSet(StorageKeys.ledgerRing, JSON.stringify(ring));
  } catch {
    /* ignored */
  }
  return snap;
}

export function track(kind: string, bitmap: object | null | undefined, owner = '?'): void {
  try {
    if (!bitmap) return;
    const [w, h] = dims(bitmap as Record<string, unknown>);
    entries.set(bitmap, { kind, owner, w, h, bytes: w * h * 4, since: Date.now() });
    const snap = snapshot();
    let perOwner = 0;
    entries.forEach((e) => {
      if (e.owner === owner) perOwner += 1;
    });
    if (perOwner > PER_OWNER_LIMIT || snap.bytes > BYTES_LIMIT)
      logger.warn('[BitmapLedger] pression mémoire', { owner, perOwner, ...snap });
  } catch {
    /* ignored */
  }
}

export function untrack(bitmap: object | null | undefined): void {
  if (bitmap) entries.delete(bitmap);
}

export function untrackOwner(owner: string): void {
  entries.forEach((e, k) => {
    if (e.owner === owner) entries.delete(k);
  });
}

export function ledgerSize(): number {
  return entries.size;
}

/** Test helper. */
export function resetLedger(): void {
  entries.clear();
  ring = null;
}

// ---- sentinel ---------------------------------------------------------------

export function armSentinel(): () => void {
  if (!storageAvailable('run')) return () => undefined;
  storageSet(StorageKeys.viewerAlive, new Date().toISOString(), 'run');
  const onHide = () => storageRemove(StorageKeys.viewerAlive, 'run');
  window.addEventListener('pagehide', onHide);
  return () => {
    window.removeEventListener('pagehide', onHide);
    storageRemove(StorageKeys.viewerAlive, 'run');
  };
}

export function checkCrash(): { crashed: false } | { crashed: true; crashes: number } {
  try {
    if (!storageAvailable('run')) return { crashed: false };
    const since = storageGet(StorageKeys.viewerAlive, 'run');
    if (since === null) return { crashed: false };
    storageRemove(StorageKeys.viewerAlive, 'run');
    const previous = Number.parseInt(storageGet(StorageKeys.sentinelCrashes) ?? '', 10);
    const crashes = (Number.isFinite(previous) ? previous : 0) + 1;
    storageSet(StorageKeys.sentinelCrashes, String(crashes));
    logger.error(
      "[Sentinel] le processus de contenu du webview a été interrompu pendant l'éditeur (écran blanc probable)",
      { since, crashes, lastLedger: readLedgerRing().slice(-3) },
    );
    return { crashed: true, crashes };
  } catch {
    return { crashed: false };
  }
}
