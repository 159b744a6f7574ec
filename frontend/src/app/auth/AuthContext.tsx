// The account context: who is signed in (or the guest), the legal documents
// awaiting acceptance, and the sign-in, sign-out and guest actions.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../../foundation/bridge';
import { WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storageGet, storageRemove, storageSet, StorageKeys } from '../../foundation/storage';
import { centralApi, getTokens, hasToken, onTokensRefreshed, setTokens } from './centralApi';
import { deviceInfo, loadSavedSession, saveSession } from './session';

export interface Practitioner {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  photo?: string | null;
  phone?: string | null;
  cabinet_id?: string | null;
}
export interface User {
  id: string;
  email: string;
  role: string;
  guest?: boolean;
  practitioner: Practitioner | null;
  cabinet_id?: string | null;
}
export interface LegalDoc {
  doc_id: string;
  label: string;
  version: string;
  reason?: string;
}
export interface LoginAnswer {
  token?: string;
  refreshToken?: string;
  must_change_password?: boolean;
  change_token?: string;
}

export const GUEST_USER: User = { id: 'invite', guest: true, email: '', role: 'guest', practitioner: null };
export const DEMO_EMAIL = __OSTREL_DEMO_EMAIL__;

interface AuthValue {
  user: User | null;
  isGuest: boolean;
  loading: boolean;
  legalPending: LegalDoc[];
  acceptLegal: (docs: LegalDoc[]) => Promise<void>;
  login: (email: string, password: string) => Promise<LoginAnswer>;
  logout: () => void;
  changePassword: (changeToken: string, newPassword: string) => Promise<unknown>;
  setUser: (u: User | null) => void;
  updateUser: () => Promise<User>;
  startGuest: () => void;
  leaveGuest: () => void;
  adoptTokens: (token: string, refreshToken: string | null) => void;
  activitySignal: (reason: string) => void;
}

const AuthContext = createContext<AuthValue | null>(null);

export function useAuth(): AuthValue {
  const c = useContext(AuthContext);
  if (!c) throw new Error('useAuth must be used within an AuthProvider');
  return c;
}

/** POST /auth/login with the device facts and the capture-conflict count. */
export async function postLogin(email: string, password: string): Promise<{ answer: LoginAnswer; conflicts: number }> {
  let conflicts = 0;
  try {
    const n = await invoke<number>('capture_token_take_conflict_report');
    conflicts = typeof n === 'number' && n > 0 ? n : 0;
  } catch {
    conflicts = 0;
  }
  let hardwareId: string | null = null;
  try {
    hardwareId = await invoke<string>('get_hardware_id');
  } catch {
    hardwareId = null;
  }
  const body: Record<string, unknown> = { email, password, hardware_id: hardwareId, device_info: await deviceInfo() };
  if (conflicts > 0) body.client_metrics = { capture_conflicts: conflicts };
  const answer = (await centralApi.post<LoginAnswer>('/auth/login', body)) ?? {};
  return { answer, conflicts };
}

export const ACTIVITY_INTERVAL_MS = 5 * 60 * 1000;

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUserState] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  const [legalPending, setLegalPending] = useState<LegalDoc[]>([]);
  const lastActivity = useRef(0);
  const userRef = useRef<User | null>(null);
  userRef.current = user;

  const setUser = useCallback((u: User | null) => {
    setUserState(u);
    if (u && !u.guest) storageSet(StorageKeys.workstationAccount, '1');
  }, []);

  const checkLegal = useCallback(async (u: User | null) => {
    if (!u || u.guest || u.role === 'global_admin') {
      setLegalPending([]);
      return;
    }
    try {
      const r = await centralApi.get<{ pending?: LegalDoc[] }>('/api/legal/status');
      setLegalPending(Array.isArray(r?.pending) ? r.pending : []);
    } catch {
      setLegalPending([]);
    }
  }, []);

  const adoptTokens = useCallback((token: string, refreshToken: string | null) => {
    setTokens(token, refreshToken);
    void saveSession(token, refreshToken);
  }, []);

  const dropTokens = useCallback(() => {
    setTokens(null, null);
    void saveSession(null, null);
  }, []);

  const updateUser = useCallback(async () => {
    try {
      const me = await centralApi.get<User>('/auth/me');
      setUser(me);
      await checkLegal(me);
      return me;
    } catch (e) {
      logger.error('[AuthContext] Erreur lors de la mise à jour des données utilisateur:', String(e instanceof Error ? e.message : e));
      throw e;
    }
  }, [checkLegal, setUser]);

  const logout = useCallback(() => {
    dropTokens();
    storageRemove(StorageKeys.demoMode);
    storageRemove(StorageKeys.guest);
    setUserState(null);
    setLegalPending([]);
  }, [dropTokens]);

  const startGuest = useCallback(() => {
    dropTokens();
    storageRemove(StorageKeys.demoMode);
    storageSet(StorageKeys.guest, '1');
    setUserState(GUEST_USER);
    setLegalPending([]);
  }, [dropTokens]);

  const leaveGuest = useCallback(() => {
    storageRemove(StorageKeys.guest);
    setUserState(null);
  }, []);

  const login = useCallback(
    async (email: string, password: string) => {
      const { answer, conflicts } = await postLogin(email, password);
      if (answer.token) {
        adoptTokens(answer.token, answer.refreshToken ?? null);
        if (conflicts > 0) invoke('capture_token_confirm_conflict_report', { count: conflicts }).catch(() => undefined);
        await updateUser();
      }
      return answer;
    },
    [adoptTokens, updateUser],
  );

  const changePassword = useCallback(async (changeToken: string, newPassword: string) => {
    let hardwareId: string | null = null;
    try {
      hardwareId = await invoke<string>('get_hardware_id');
    } catch {
      hardwareId = null;
    }
    return centralApi.post('/auth/change-password', {
      change_token: changeToken,
      new_password: newPassword,
      hardware_id: hardwareId,
      device_info: await deviceInfo(),
    });
  }, []);

  const acceptLegal = useCallback(
    async (docs: LegalDoc[]) => {
      await centralApi.post('/api/legal/accept', { acceptances: docs.map((d) => ({ doc_id: d.doc_id, version: d.version })) });
      await checkLegal(userRef.current);
    },
    [checkLegal],
  );

  const activitySignal = useCallback((reason: string) => {
    const now = Date.now();
    if (!hasToken() || now - lastActivity.current < ACTIVITY_INTERVAL_MS) return;
    lastActivity.current = now;
    centralApi.get('/auth/me', { skipAuthRetry: true, timeoutMs: 8000 }).catch((e: { message?: string; status?: number }) => {
      logger.info('[Activité] Signal d\'utilisation non envoyé', { reason, error: e?.message ?? String(e), status: e?.status ?? null });
    });
  }, []);

  // Start: resume the saved session, else the guest, else nobody.
  useEffect(() => {
    let alive = true;
    (async () => {
      const saved = getTokens().token ? getTokens() : await loadSavedSession();
      if (saved?.token) {
        setTokens(saved.token, saved.refreshToken ?? null);
        try {
          const me = await centralApi.get<User>('/auth/me');
          if (!alive) return;
          setUser(me);
          await checkLegal(me);
        } catch {
          dropTokens();
        }
      } else if (storageGet(StorageKeys.guest) === '1') {
        setUserState(GUEST_USER);
      }
      if (alive) setLoading(false);
    })();
    return () => {
      alive = false;
    };
  }, [checkLegal, dropTokens, setUser]);

  // Tokens replaced by a refresh are kept; a failed refresh signs out.
  useEffect(() => onTokensRefreshed((t) => void saveSession(t.token, t.refreshToken)), []);
  useEffect(() => {
    const onLogout = () => {
      if (userRef.current?.guest) return;
      logout();
    };
    window.addEventListener(WindowEvents.authLogout, onLogout);
    return () => window.removeEventListener(WindowEvents.authLogout, onLogout);
  }, [logout]);

  const value = useMemo<AuthValue>(
    () => ({
      user,
      isGuest: !!user?.guest,
      loading,
      legalPending,
      acceptLegal,
      login,
      logout,
      changePassword,
      setUser,
      updateUser,
      startGuest,
      leaveGuest,
      adoptTokens,
      activitySignal,
    }),
    [user, loading, legalPending, acceptLegal, login, logout, changePassword, setUser, updateUser, startGuest, leaveGuest, adoptTokens, activitySignal],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
