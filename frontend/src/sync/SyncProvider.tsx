// The office-server sync provider: drives the sync loop while a practitioner
// is signed in and the catalog is ready, and shares its state with screens.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, listenSafe } from '../foundation/events';
import { logger } from '../foundation/logger';
import { centralApi, getTokens } from '../app/auth/centralApi';
import { useAuth } from '../app/auth/AuthContext';
import { useCatalog } from '../app/catalog/CatalogContext';
import { EMPTY_SNAPSHOT, SyncLoop, type SyncSnapshot } from './syncLoop';
import { REMOTE_INFO_TIMEOUT_MS, type RemoteArg, type RemoteInfo, type SyncProgress } from './syncRules';

export interface SyncValue extends SyncSnapshot {
  syncNow: () => Promise<void>;
  refreshRemoteInfo: () => Promise<RemoteInfo | null>;
  remote: () => RemoteArg | null;
}

const SyncContext = createContext<SyncValue | null>(null);

const idle: SyncValue = {
  ...EMPTY_SNAPSHOT,
  syncNow: async () => undefined,
  refreshRemoteInfo: async () => null,
  remote: () => null,
};

/** The sync state; outside the provider (tests of lone screens) an idle one. */
export function useSync(): SyncValue {
  return useContext(SyncContext) ?? idle;
}

export function makeSyncLoop(): SyncLoop {
  return new SyncLoop({
    invoke: (cmd, args) => invoke(cmd, args),
    fetchRemoteInfo: () => centralApi.get<RemoteInfo>('/api/remote/receivers', { timeoutMs: REMOTE_INFO_TIMEOUT_MS }),
    token: () => getTokens().token,
    dispatch: dispatchWindowEvent,
    now: () => Date.now(),
    errorText,
    log: (m, d) => logger.info(m, d),
  });
}

export function SyncProvider({ children, loop: given }: { children: ReactNode; loop?: SyncLoop }) {
  const auth = useAuth();
  const catalog = useCatalog();
  const loop = useMemo(() => given ?? makeSyncLoop(), [given]);
  const practitionerId = auth.isGuest ? null : (auth.user?.practitioner?.id ?? null);
  const active = !!practitionerId && catalog.state === 'ready';
  useEffect(() => {
    if (!active || !practitionerId) return undefined;
    loop.start(practitionerId);
    return () => loop.stop();
  }, [active, practitionerId, loop]);
  useEffect(() => listenSafe<SyncProgress>('sync:progress', (e) => loop.setProgress(e.payload ?? null)), [loop]);
  const snap = useSyncExternalStore(loop.subscribe, loop.snapshot);
  const value = useMemo<SyncValue>(
    () => ({ ...snap, syncNow: loop.syncNow, refreshRemoteInfo: () => loop.refreshRemoteInfo(), remote: () => loop.remote() }),
    [snap, loop],
  );
  return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
}
