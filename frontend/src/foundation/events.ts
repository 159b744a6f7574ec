// Back-end events (`listen`, `listenSafe`) and the window events that screens
// send one another inside the page.
import { bridge, type BackendEvent, type Unlisten } from './bridge';
import { logger } from './logger';

export function listen<T = unknown>(event: string, handler: (e: BackendEvent<T>) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject('canal de commandes indisponible');
  try {
    return b.event.listen(event, handler as (e: BackendEvent) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Subscribes inside an effect: returns its dispose function at once. Disposed
 * before the registration resolved, it unlistens as soon as it does and the
 * handler never runs; a failed registration is logged and ignored.
 */
export function listenSafe<T = unknown>(event: string, handler: (e: BackendEvent<T>) => void): () => void {
  let disposed = false;
  let off: Unlisten | null = null;
  listen<T>(event, (e) => {
    if (!disposed) handler(e);
  }).then(
    (u) => {
      if (disposed) {
        try {
          u();
        } catch {
          /* ignored */
        }
      } else {
        off = u;
      }
    },
    (err: unknown) => {
      if (!disposed) logger.warn(`[listenSafe] échec listen(${event})`, err);
    },
  );
  return () => {
    if (disposed) return;
    disposed = true;
    if (off) {
      try {
        off();
      } catch {
        /* ignored */
      }
      off = null;
    }
  };
}

export const WindowEvents = {
  patientDeleted: 'catalog:patient-deleted',
  patientUpdated: 'catalog:patient-updated',
  photoDeleted: 'catalog:photo-deleted',
  sessionCreated: 'catalog:session-created',
  sessionDeleted: 'catalog:session-deleted',
  syncApplied: 'catalog:sync-applied',
  profilePictureUpdated: 'patient:profile-picture-updated',
  sessionClassesChanged: 'session:classes-changed',
  classesChanged: 'classes:changed',
  scenariosChanged: 'scenarios:changed',
  shortcutsChanged: 'keyboard-shortcuts:changed',
  envoiOpen: 'envoi:a-ouvrir',
  envoiReceive: 'envoi:recevoir',
  resetPassword: 'reset-password',
  viewerBgColor: 'viewer-bg-color-change',
  authLogout: 'auth:logout',
} as const;

const PLAIN_EVENTS = new Set<string>([WindowEvents.scenariosChanged, WindowEvents.shortcutsChanged]);

/** Sends a window event inside the page (never to the back end). */
export function dispatchWindowEvent(name: string, detail?: unknown): void {
  try {
    window.dispatchEvent(PLAIN_EVENTS.has(name) ? new Event(name) : new CustomEvent(name, { detail: detail ?? null }));
  } catch {
    /* ignored */
  }
}
