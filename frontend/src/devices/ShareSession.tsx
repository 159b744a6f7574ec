// `ShareSessionProvider`: the page's one screen share (`useShareSession`),
// with the browser's facilities plugged into the controller.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { getConfig } from '../foundation/config';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { useAuth } from '../app/auth/AuthContext';
import { centralApi, getTokens } from '../app/auth/centralApi';
import { ShareController, type ShareDeps, type ShareSnapshot } from './shareController';
import { TEXTS, type CtlMessage } from './shareMachine';
import { startWindowCapture } from './windowCapture';

export interface ShareSessionValue extends ShareSnapshot {
  startShare: (kind?: string) => Promise<void>;
  joinShare: (code: string) => Promise<void>;
  answerRequest: (accept: boolean) => void;
  stop: () => void;
  dismiss: () => void;
  toggleMic: () => void;
  requestControl: () => void;
  releaseControl: () => void;
  grantControl: () => void;
  denyControl: () => void;
  revokeControl: () => void;
  sendCtl: (m: CtlMessage) => void;
  onCtl: (fn: (m: CtlMessage) => void) => () => void;
}

const ShareContext = createContext<ShareSessionValue | null>(null);

export function browserShareDeps(): ShareDeps {
  return {
    origin: () => getConfig('VITE_BACKEND_URL'),
    freshToken: async () => {
      try {
        await centralApi.get('/auth/me');
      } catch {
        /* the token as it is */
      }
      return getTokens().token;
    },
    openSocket: (url) => new WebSocket(url) as unknown as ReturnType<ShareDeps['openSocket']>,
    getMic: async () => {
      if (!navigator.mediaDevices?.getUserMedia) return null;
      return navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    },
    createPeer: (config) => {
      if (typeof RTCPeerConnection === 'undefined') throw new Error(TEXTS.noWebRtc);
      return new RTCPeerConnection(config);
    },
    startCapture: startWindowCapture,
    storageGet: (k) => storageGet(k),
    storageSet: (k, v) => void storageSet(k, v),
    copy: (text) => (navigator.clipboard?.writeText ? navigator.clipboard.writeText(text) : Promise.reject(new Error('presse-papiers indisponible'))),
    info: (text, ...rest) => logger.info(text, ...rest),
    warn: (text, ...rest) => logger.warn(text, ...rest),
  };
}

export function ShareSessionProvider({ children, deps }: { children: ReactNode; deps?: ShareDeps }) {
  const ctrl = useRef<ShareController | null>(null);
  if (!ctrl.current) ctrl.current = new ShareController(deps ?? browserShareDeps());
  const c = ctrl.current;
  const snap = useSyncExternalStore(c.subscribe, c.snapshot);
  const { user } = useAuth();
  const signedIn = !!user && !user.guest;
  useEffect(() => {
    if (!signedIn) c.signedOut();
  }, [signedIn, c]);
  const value = useMemo<ShareSessionValue>(
    () => ({
      ...snap,
      startShare: c.startShare,
      joinShare: c.joinShare,
      answerRequest: c.answerRequest,
      stop: c.stop,
      dismiss: c.dismiss,
      toggleMic: c.toggleMic,
      requestControl: c.requestControl,
      releaseControl: c.releaseControl,
      grantControl: c.grantControl,
      denyControl: c.denyControl,
      revokeControl: c.revokeControl,
      sendCtl: c.sendCtl,
      onCtl: c.onCtl,
    }),
    [snap, c],
  );
  return <ShareContext.Provider value={value}>{children}</ShareContext.Provider>;
}

export function useShareSession(): ShareSessionValue {
  const v = useContext(ShareContext);
  if (!v) throw new Error('useShareSession must be used within a ShareSessionProvider');
  return v;
}

/** The share when a provider is mounted, else null (screens shown without one). */
export function useOptionalShareSession(): ShareSessionValue | null {
  return useContext(ShareContext);
}
