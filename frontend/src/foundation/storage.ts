// Guarded page storage: every failure (storage full, unavailable, refused)
// is ignored and the default applies.

function area(kind: 'page' | 'run'): Storage | null {
  try {
    return kind === 'page' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function storageGet(key: string, kind: 'page' | 'run' = 'page'): string | null {
  try {
    return area(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string, kind: 'page' | 'run' = 'page'): boolean {
  try {
    const s = area(kind);
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function storageRemove(key: string, kind: 'page' | 'run' = 'page'): void {
  try {
    area(kind)?.removeItem(key);
  } catch {
    /* ignored */
  }
}

export function storageAvailable(kind: 'page' | 'run'): boolean {
  return area(kind) !== null;
}

/** Removes every page-storage entry whose key begins with `prefix`. */
export function storageRemovePrefix(prefix: string): void {
  try {
    const s = area('page');
    if (!s) return;
    const keys: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k && k.startsWith(prefix)) keys.push(k);
    }
    keys.forEach((k) => s.removeItem(k));
  } catch {
    /* ignored */
  }
}

export const StorageKeys = {
  demoMode: 'ostrel_demo_mode',
  guest: 'ostrel_guest',
  workstationAccount: 'ostrel:poste-compte',
  lastSeenVersion: 'ostrel_last_seen_version',
  ledgerRing: 'ostrelLedgerRing',
  sentinelCrashes: 'ostrel.sentinel.crashes',
  viewerAlive: 'ostrel.viewer.alive',
  identityKept: 'ostrel.deeplink.identityKept',
} as const;
