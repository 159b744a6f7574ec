// The catalog context: finds, opens, claims or creates the catalog of the
// signed-in account (or of the guest), remembers folders per account in
// "catalog-config.json", and offers the thin catalog operations.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storeFile, CATALOG_CONFIG_STORE } from '../../foundation/stores';
import { storageGet, StorageKeys } from '../../foundation/storage';
import { timed } from '../../foundation/perf';
import { useAuth } from '../auth/AuthContext';

export type CatalogState = 'loading' | 'not_configured' | 'ready' | 'error' | 'unavailable' | 'foreign_owner';
export const GUEST_OWNER = 'invite-ostrel';
export const GUEST_KEY = 'catalogPath:__invite__';
export const LEGACY_KEY = 'catalogPath';
export const GUEST_LABEL = 'Envois reçus';
export const FOREIGN_CATALOG_ERROR = 'Ce catalogue appartient à un autre praticien. Choisissez-en un autre ou créez le vôtre.';
export const INCOMPLETE_CATALOG_ERROR = 'Le catalogue est ouvert mais incomplet (schéma invalide).';

export const practitionerKey = (id: string) => `catalogPath:${id}`;

export interface CatalogStats {
  photosCount?: number;
  sessionsCount?: number;
  patientsCount?: number;
  [k: string]: unknown;
}

/** The back-end commands and the store the check relies on (tests pass fakes). */
export interface CatalogBackend {
  call<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  storeGet(key: string): Promise<string | null>;
  storeSet(key: string, value: string): Promise<void>;
  storeDelete(key: string): Promise<void>;
}

export const realBackend: CatalogBackend = {
  call: (cmd, args) => invoke(cmd, args ?? {}),
  storeGet: async (key) => {
    const v = await (await storeFile(CATALOG_CONFIG_STORE)).get(key);
    return typeof v === 'string' && v ? v : null;
  },
  storeSet: async (key, value) => {
    await (await storeFile(CATALOG_CONFIG_STORE)).set(key, value);
  },
  storeDelete: async (key) => {
    await (await storeFile(CATALOG_CONFIG_STORE)).delete(key);
  },
};

export interface CheckOutcome {
  state: CatalogState;
  catalogPath: string | null;
  unavailablePath: string | null;
  error: string | null;
  openedPath?: string;
}

const log = (m: string, d?: unknown) => logger.info(`[CatalogContext] ${m}`, d);

async function ownerOf(b: CatalogBackend, path: string): Promise<string | null> {
  try {
    const o = await b.call<string | null>('catalog_owner', { path });
    return typeof o === 'string' && o ? o : null;
  } catch {
    return null;
  }
}

async function defaultPath(b: CatalogBackend, label: string | null): Promise<string | null> {
  try {
    return await b.call<string>('catalog_get_default_path', label ? { label } : {});
  } catch {
    return null;
  }
}

/** The check of the guest catalog. */
export async function checkGuestCatalog(b: CatalogBackend): Promise<CheckOutcome> {
  try {
    const remembered = await b.storeGet(GUEST_KEY).catch(() => null);
    if (remembered && (await ownerOf(b, remembered)) === GUEST_OWNER) {
      try {
        if (await b.call<boolean>('catalog_open', { path: remembered }))
          return { state: 'ready', catalogPath: remembered, unavailablePath: null, error: null, openedPath: remembered };
      } catch (e) {
        logger.warn('[CatalogContext] Catalogue invité illisible, recréé ailleurs:', errorText(e));
      }
    }
    const path = await b.call<string>('catalog_get_default_path', { label: GUEST_LABEL });
    await b.call('catalog_create', { params: { path, practitioner_id: GUEST_OWNER } });
    await b.storeSet(GUEST_KEY, path);
    return { state: 'ready', catalogPath: path, unavailablePath: null, error: null, openedPath: path };
  } catch (e) {
    return { state: 'error', catalogPath: null, unavailablePath: null, error: errorText(e) };
  }
}

/** The check for practitioner `p` (`label` names the proposed folder). */
export async function checkPractitionerCatalog(b: CatalogBackend, p: string, label: string | null): Promise<CheckOutcome> {
  const key = practitionerKey(p);
  try {
    let remembered = await b.storeGet(key).catch(() => null);
    log('Dossier mémorisé pour le praticien', { practitionerId: p, path: remembered });
    if (!remembered) {
      const legacy = await b.storeGet(LEGACY_KEY).catch(() => null);
      if (legacy) {
        const owner = await ownerOf(b, legacy);
        if (!owner || owner === p) {
          await b.storeSet(key, legacy);
          log('Catalogue existant rattaché au praticien');
          remembered = legacy;
        }
      }
    }
    if (remembered) {
      const owner = await ownerOf(b, remembered);
      if (owner && owner !== p) {
        log('Catalogue mémorisé appartenant à un autre praticien', { path: remembered });
        return { state: 'foreign_owner', unavailablePath: remembered, catalogPath: await defaultPath(b, label), error: null };
      }
      if (!owner) {
        await b.call('catalog_claim_owner', { path: remembered, practitionerId: p }).catch((e: unknown) =>
          logger.warn('[CatalogContext] Rattachement du catalogue impossible', errorText(e)),
        );
      }
      try {
        const valid = await b.call<boolean>('catalog_open', { path: remembered });
        if (valid) {
          log('Catalogue ouvert', { path: remembered });
          return { state: 'ready', catalogPath: remembered, unavailablePath: null, error: null, openedPath: remembered };
        }
        return { state: 'unavailable', catalogPath: null, unavailablePath: remembered, error: INCOMPLETE_CATALOG_ERROR };
      } catch (e) {
        log('Catalogue mémorisé inaccessible', { path: remembered, error: errorText(e) });
        return { state: 'unavailable', catalogPath: null, unavailablePath: remembered, error: errorText(e) };
      }
    }
    const check = await b.call<{ path: string; exists: boolean; isValid: boolean }>('catalog_check');
    if (check?.exists && check.isValid) {
      const owner = await ownerOf(b, check.path);
      if (!owner || owner === p) {
        await b.call('catalog_open', { path: check.path });
        if (!owner)
          await b.call('catalog_claim_owner', { path: check.path, practitionerId: p }).catch((e: unknown) =>
            logger.warn('[CatalogContext] Rattachement du catalogue impossible', errorText(e)),
          );
        await b.storeSet(key, check.path);
        log('Catalogue par défaut ouvert', { path: check.path });
        return { state: 'ready', catalogPath: check.path, unavailablePath: null, error: null, openedPath: check.path };
      }
    }
    log('Aucun catalogue configuré');
    return { state: 'not_configured', catalogPath: await defaultPath(b, label), unavailablePath: null, error: null };
  } catch (e) {
    return { state: 'not_configured', catalogPath: null, unavailablePath: null, error: errorText(e) };
  }
}

interface CatalogValue {
  state: CatalogState;
  catalogPath: string | null;
  unavailablePath: string | null;
  stats: CatalogStats | null;
  error: string | null;
  isChecking: boolean;
  checkCatalog: () => Promise<void>;
  createCatalog: (path: string) => Promise<unknown>;
  openCatalog: (path: string) => Promise<void>;
  refreshStats: () => Promise<void>;
  proceedToCatalogSetup: () => Promise<void>;
  /** The wizard stays on screen until its last step, even once the catalog is ready. */
  setupInProgress: boolean;
  setSetupInProgress: (v: boolean) => void;
  createPatient: (params: Record<string, unknown>) => Promise<unknown>;
  listPatients: (search?: string | null, limit?: number, offset?: number) => Promise<unknown>;
  getPatient: (id: string) => Promise<unknown>;
  createSession: (params: Record<string, unknown>) => Promise<unknown>;
  listSessionsByPatient: (patientId: string) => Promise<unknown>;
  deleteSession: (sessionId: string) => Promise<void>;
  deletePhoto: (photoId: string, rawPath?: string | null) => Promise<void>;
  listPhotosBySession: (sessionId: string) => Promise<unknown[]>;
  setPhotoPickStatus: (photoId: string, status: string) => Promise<unknown>;
  setPhotoRating: (photoId: string, rating: number) => Promise<unknown>;
  setPhotoColorLabel: (photoId: string, colorLabel: string) => Promise<unknown>;
  listTagsByCategory: (category: string) => Promise<unknown>;
  addTagToPhoto: (photoId: string, tagId: string, source?: string, confidence?: number | null) => Promise<unknown>;
  removeTagFromPhoto: (photoId: string, tagId: string) => Promise<unknown>;
  getPhotoTags: (photoId: string) => Promise<unknown>;
  applyPhotoAdjustments: (p: { photoId: string; brightness?: number; contrast?: number; saturation?: number; highlights?: number; shadows?: number; gamma?: number }) => Promise<unknown>;
  clearPhotoAdjustments: (photoId: string) => Promise<unknown>;
  addEdit: (photoId: string, editType: string, parameterPath: string | null, parameterValue: unknown) => Promise<unknown>;
  getEdits: (photoId: string) => Promise<unknown>;
  addAdjustmentToHistory: (photoId: string, parameterPath: string, parameterValue: unknown) => Promise<unknown>;
  getAdjustmentsHistory: (photoId: string) => Promise<unknown>;
  undoEdits: (photoId: string, count?: number) => Promise<unknown>;
  undoAdjustments: (photoId: string, count?: number) => Promise<unknown>;
  clearAdjustmentsHistory: (photoId: string) => Promise<unknown>;
  clearAllEdits: (photoId: string) => Promise<unknown>;
  deleteEditsAfter: (photoId: string, afterSequence: number) => Promise<unknown>;
}

const asJsonText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

const CatalogContext = createContext<CatalogValue | null>(null);

export function useCatalog(): CatalogValue {
  const c = useContext(CatalogContext);
  if (!c) throw new Error('useCatalog doit être utilisé dans un CatalogProvider');
  return c;
}

export function practitionerLabel(pr: { first_name?: string | null; last_name?: string | null } | null | undefined): string | null {
  const t = [pr?.first_name, pr?.last_name].filter((x) => x && String(x).trim()).join(' ').trim();
  return t || null;
}

export function CatalogProvider({ children, backend = realBackend }: { children: ReactNode; backend?: CatalogBackend }) {
  const { user, loading, isGuest } = useAuth();
  const [state, setState] = useState<CatalogState>('loading');
  const [catalogPath, setCatalogPath] = useState<string | null>(null);
  const [unavailablePath, setUnavailablePath] = useState<string | null>(null);
  const [stats, setStats] = useState<CatalogStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [setupInProgress, setSetupInProgress] = useState(false);
  const practitionerId = user?.practitioner?.id ?? null;
  const label = practitionerLabel(user?.practitioner);
  const run = useRef(0);

  const refreshStats = useCallback(async () => {
    try {
      setStats(await backend.call<CatalogStats>('catalog_get_stats'));
    } catch {
      /* the previous value stays */
    }
  }, [backend]);

  const apply = useCallback((o: CheckOutcome) => {
    setState(o.state);
    setCatalogPath(o.catalogPath);
    setUnavailablePath(o.unavailablePath);
    setError(o.error);
  }, []);

  const checkCatalog = useCallback(async () => {
    if (loading) return;
    const mine = ++run.current;
    if (!user) {
      setState('loading');
      return;
    }
    if (isGuest) {
      setIsChecking(true);
      const o = await checkGuestCatalog(backend);
      if (mine !== run.current) return;
      apply(o);
      if (o.state === 'ready') {
        try {
          setStats(await backend.call<CatalogStats>('catalog_get_stats'));
        } catch {
          setStats(null);
        }
      }
      setIsChecking(false);
      return;
    }
    if (!practitionerId) {
      setState('loading');
      return;
    }
    setIsChecking(true);
    setError(null);
    setUnavailablePath(null);
    const o = await checkPractitionerCatalog(backend, practitionerId, label);
    if (mine !== run.current) return;
    apply(o);
    if (o.state === 'ready') await refreshStats();
    setIsChecking(false);
  }, [loading, user, isGuest, practitionerId, label, backend, apply, refreshStats]);

  useEffect(() => {
    void checkCatalog();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loading, isGuest, practitionerId, label, !!user]);

  const proceedToCatalogSetup = useCallback(async () => {
    if (practitionerId)
      await backend.storeDelete(practitionerKey(practitionerId)).catch((e: unknown) =>
        logger.warn('[CatalogContext] Oubli du dossier mémorisé impossible', errorText(e)),
      );
    setUnavailablePath(null);
    setError(null);
    setState('not_configured');
    setCatalogPath(await defaultPath(backend, label));
  }, [backend, practitionerId, label]);

  const createCatalog = useCallback(
    async (path: string) => {
      try {
        const owner = isGuest ? GUEST_OWNER : practitionerId;
        const r = await backend.call('catalog_create', { params: { path, practitioner_id: owner } });
        await backend.storeSet(isGuest ? GUEST_KEY : practitionerKey(practitionerId ?? ''), path);
        setCatalogPath(path);
        setState('ready');
        await refreshStats();
        return r;
      } catch (e) {
        setError(errorText(e));
        throw e;
      }
    },
    [backend, isGuest, practitionerId, refreshStats],
  );

  const openCatalog = useCallback(
    async (path: string) => {
      try {
        const owner = await ownerOf(backend, path);
        if (owner && practitionerId && owner !== practitionerId) throw FOREIGN_CATALOG_ERROR;
        await backend.call('catalog_open', { path });
        if (!owner && practitionerId)
          await backend.call('catalog_claim_owner', { path, practitionerId }).catch((e: unknown) =>
            logger.warn('[CatalogContext] Rattachement du catalogue impossible', errorText(e)),
          );
        if (practitionerId) await backend.storeSet(practitionerKey(practitionerId), path);
        setCatalogPath(path);
        setState('ready');
        await refreshStats();
      } catch (e) {
        setError(errorText(e));
        throw e;
      }
    },
    [backend, practitionerId, refreshStats],
  );

  // Between a user becoming known and the check starting, the check counts
  // as running: no screen may use a catalog that is not open yet.
  const checkPending = !loading && !!user && (isGuest || !!practitionerId) && state === 'loading';

  const value = useMemo<CatalogValue>(
    () => ({
      state,
      catalogPath,
      unavailablePath,
      stats,
      error,
      isChecking: isChecking || checkPending,
      checkCatalog,
      createCatalog,
      openCatalog,
      refreshStats,
      proceedToCatalogSetup,
      setupInProgress,
      setSetupInProgress,
      createPatient: async (params) => {
        const p = storageGet(StorageKeys.demoMode) === 'true' ? { ...params, isDemo: true } : params;
        const r = await invoke('patient_create', { params: p });
        void refreshStats();
        return r;
      },
      listPatients: (search = null, limit = 100, offset = 0) => invoke('patient_list', { search, limit, offset }),
      getPatient: (id) => invoke('patient_get', { id }),
      createSession: async (params) => {
        const r = await invoke('session_create', { params });
        void refreshStats();
        return r;
      },
      listSessionsByPatient: (patientId) => invoke('session_list_by_patient', { patientId }),
      deleteSession: async (sessionId) => {
        await invoke('session_delete', { sessionId });
        void refreshStats();
        dispatchWindowEvent(WindowEvents.sessionDeleted);
      },
      deletePhoto: async (photoId, rawPath = null) => {
        await invoke('photo_delete', { photoId });
        void refreshStats();
        dispatchWindowEvent(WindowEvents.photoDeleted, rawPath ? { rawPath } : null);
      },
      listPhotosBySession: (sessionId) =>
        timed('séance : photos', async () => (await invoke<unknown[]>('photo_list_by_session', { sessionId })) ?? [], (r) => ({ photos: r.length })),
      setPhotoPickStatus: (photoId, status) => invoke('photo_set_pick_status', { photoId, status }),
      setPhotoRating: (photoId, rating) => invoke('photo_set_rating', { photoId, rating }),
      setPhotoColorLabel: (photoId, colorLabel) => invoke('photo_set_color_label', { photoId, colorLabel }),
      listTagsByCategory: (category) => invoke('tag_list_by_category', { category }),
      addTagToPhoto: (photoId, tagId, source = 'manual', confidence = null) => invoke('photo_add_tag', { photoId, tagId, source, confidence }),
      removeTagFromPhoto: (photoId, tagId) => invoke('photo_remove_tag', { photoId, tagId }),
      getPhotoTags: (photoId) => invoke('photo_get_tags', { photoId }),
      applyPhotoAdjustments: (p) =>
        invoke('photo_apply_adjustments', {
          params: { photoId: p.photoId, brightness: p.brightness ?? 0, contrast: p.contrast ?? 0, saturation: p.saturation ?? 0, highlights: p.highlights ?? 0, shadows: p.shadows ?? 0, gamma: p.gamma ?? 1 },
        }),
      clearPhotoAdjustments: (photoId) => invoke('photo_clear_adjustments', { photoId }),
      addEdit: (photoId, editType, parameterPath, parameterValue) => invoke('photo_add_edit', { photoId, editType, parameterPath, parameterValue: asJsonText(parameterValue) }),
      getEdits: (photoId) => invoke('photo_get_edits', { photoId }),
      addAdjustmentToHistory: (photoId, parameterPath, parameterValue) =>
        invoke('photo_add_adjustment_to_history', { photoId, parameterPath, parameterValue: asJsonText(parameterValue) }),
      getAdjustmentsHistory: (photoId) => invoke('photo_get_adjustments_history', { photoId }),
      undoEdits: (photoId, count = 1) => invoke('photo_undo_adjustments', { photoId, count }),
      undoAdjustments: (photoId, count = 1) => invoke('photo_undo_adjustments', { photoId, count }),
      clearAdjustmentsHistory: (photoId) => invoke('photo_clear_adjustments_history', { photoId }),
      clearAllEdits: (photoId) => invoke('photo_clear_adjustments_history', { photoId }),
      deleteEditsAfter: (photoId, afterSequence) => invoke('photo_delete_edits_after', { photoId, afterSequence }),
    }),
    [state, catalogPath, unavailablePath, stats, error, isChecking, checkCatalog, createCatalog, openCatalog, refreshStats, proceedToCatalogSetup, setupInProgress, checkPending],
  );
  return <CatalogContext.Provider value={value}>{children}</CatalogContext.Provider>;
}
