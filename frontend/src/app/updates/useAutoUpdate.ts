// Looks for updates through the shell's updater, downloads and installs
// them at once, and restarts on request.
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, errorText, type ShellUpdate } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export type UpdateState = 'idle' | 'checking' | 'downloading' | 'ready' | 'error';
export interface UpdateInfo {
  version: string;
  date: string | null;
  notes: string;
}

export interface UpdaterPort {
  check(): Promise<ShellUpdate | null>;
  relaunch(): Promise<void>;
}

export const shellUpdater: UpdaterPort = {
  check: () => {
    const b = bridge();
    return b ? b.updater.check() : Promise.reject('canal de commandes indisponible');
  },
  relaunch: () => {
    const b = bridge();
    return b ? b.process.relaunch() : Promise.reject('canal de commandes indisponible');
  },
};

export interface AutoUpdateOptions {
  checkOnMount?: boolean;
  checkIntervalMinutes?: number;
  checkDelaySeconds?: number;
  onUpdateAvailable?: (u: UpdateInfo) => void;
  onUpdateDownloaded?: (u: UpdateInfo) => void;
  onError?: (e: string) => void;
  updater?: UpdaterPort;
  enabled?: boolean;
}

export const ERROR_RESET_MS = 5000;

export function progressPercent(downloaded: number, contentLength: number | undefined): number {
  if (!contentLength) return 0;
  return Math.round((downloaded / contentLength) * 100);
}

export function useAutoUpdate(options: AutoUpdateOptions = {}) {
  const { checkOnMount = false, checkIntervalMinutes = 5, checkDelaySeconds = 10, updater = shellUpdater, enabled = true } = options;
  const [state, setStateValue] = useState<UpdateState>('idle');
  const stateRef = useRef<UpdateState>('idle');
  const [error, setError] = useState<string | null>(null);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState(0);
  const [reminderTick, setReminderTick] = useState(0);
  const cb = useRef(options);
  cb.current = options;

  const setState = useCallback((s: UpdateState) => {
    stateRef.current = s;
    setStateValue(s);
  }, []);

  const fail = useCallback(
    (e: unknown) => {
      const text = errorText(e);
      logger.error('[AutoUpdate] Erreur lors de la vérification:', text);
      if (text.includes('was not found on the response')) {
        setError(null);
        setState('idle');
        return;
      }
      setError(text);
      setState('error');
      cb.current.onError?.(text);
      setTimeout(() => {
        if (stateRef.current === 'error') {
          setError(null);
          setState('idle');
        }
      }, ERROR_RESET_MS);
    },
    [setState],
  );

  const checkForUpdates = useCallback(async () => {
    const s = stateRef.current;
    if (s === 'checking' || s === 'downloading') {
      logger.info('[AutoUpdate] Vérification déjà en cours, skip');
      return;
    }
    if (s === 'ready') {
      logger.info('[AutoUpdate] Mise à jour prête, rappel');
      setReminderTick((t) => t + 1);
      return;
    }
    setState('checking');
    setError(null);
    logger.info('[AutoUpdate] Vérification des mises à jour...');
    try {
      const update = await updater.check();
      if (!update) {
        logger.info('[AutoUpdate] Application à jour');
        setState('idle');
        return;
      }
      const info: UpdateInfo = { version: update.version, date: update.date ?? null, notes: update.body ?? '' };
      setUpdateInfo(info);
      cb.current.onUpdateAvailable?.(info);
      setState('downloading');
      let downloaded = 0;
      let length: number | undefined;
      await update.downloadAndInstall((ev) => {
        if (ev.event === 'Started') {
          length = ev.data?.contentLength;
          downloaded = 0;
          setProgress(0);
        } else if (ev.event === 'Progress') {
          downloaded = ev.data?.downloaded ?? downloaded + (ev.data?.chunkLength ?? 0);
          setProgress(progressPercent(downloaded, ev.data?.contentLength ?? length));
        } else if (ev.event === 'Finished') {
          setProgress(100);
        }
      });
      setState('ready');
      logger.info('[AutoUpdate] Mise à jour installée, en attente de redémarrage');
      cb.current.onUpdateDownloaded?.(info);
    } catch (e) {
      fail(e);
    }
  }, [fail, setState, updater]);

  const restartApp = useCallback(async () => {
    logger.info("[AutoUpdate] Redémarrage de l'application...");
    try {
      await updater.relaunch();
    } catch (e) {
      const text = errorText(e);
      logger.error('[AutoUpdate] Erreur lors du redémarrage:', text);
      setError(text);
      setState('error');
      cb.current.onError?.(text);
    }
  }, [setState, updater]);

  useEffect(() => {
    if (!enabled) return undefined;
    const timers: ReturnType<typeof setTimeout>[] = [];
    let interval: ReturnType<typeof setInterval> | undefined;
    if (checkOnMount) timers.push(setTimeout(() => void checkForUpdates(), checkDelaySeconds * 1000));
    if (checkIntervalMinutes > 0) interval = setInterval(() => void checkForUpdates(), checkIntervalMinutes * 60_000);
    return () => {
      timers.forEach(clearTimeout);
      if (interval) clearInterval(interval);
    };
  }, [enabled, checkOnMount, checkDelaySeconds, checkIntervalMinutes, checkForUpdates]);

  return {
    state,
    error,
    updateInfo,
    progress,
    reminderTick,
    checkForUpdates,
    restartApp,
    isChecking: state === 'checking',
    isDownloading: state === 'downloading',
    isReady: state === 'ready',
    hasError: state === 'error',
  };
}
