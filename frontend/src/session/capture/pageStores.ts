// Page-wide values the capture panels share: the FTP connection (FTPContext),
// the hot folder chosen for the watcher, and the capture token's view of this
// workstation (CaptureToken). Each is a small store with a React hook; they
// live as long as the page.
import { useEffect, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { scopeDigest } from './sha256';

class Store<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}
  get = (): T => this.value;
  set(patch: Partial<T>): void {
    this.value = { ...this.value, ...patch };
    this.listeners.forEach((l) => l());
  }
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
}

// ---- FTP ------------------------------------------------------------------------------
export interface FtpServerInfo {
  ipAddress?: string;
  port?: number;
  uploadPath?: string;
}
export interface FtpState {
  isConnected: boolean;
  connectedIP: string | null;
  serverInfo: FtpServerInfo | null;
  credentials: { username: string; password: string } | null;
}
export const ftpStore = new Store<FtpState>({ isConnected: false, connectedIP: null, serverInfo: null, credentials: null });
let ftpStarted = false;

function readFtpStatus(): Promise<void> {
  return invoke<{ isRunning?: boolean; connectedDevice?: { ipAddress?: string } | null }>('ftp_get_status').then(
    (st) => {
      const dev = st?.connectedDevice ?? null;
      ftpStore.set({ isConnected: !!st?.isRunning && !!dev, connectedIP: dev?.ipAddress ?? null });
    },
    (e: unknown) => logger.warn('[FTP] état du serveur illisible', errorText(e)),
  );
}

/** Starts following the FTP server once per page. */
export function startFtpContext(): void {
  if (ftpStarted) return;
  ftpStarted = true;
  listenSafe<{ ipAddress?: string }>('ftp:connected', (e) => ftpStore.set({ isConnected: true, connectedIP: e.payload?.ipAddress ?? null }));
  listenSafe('ftp:disconnected', () => ftpStore.set({ isConnected: false, connectedIP: null }));
  void readFtpStatus();
}

export function useFTPConnection() {
  useEffect(() => startFtpContext(), []);
  const v = useSyncExternalStore(ftpStore.subscribe, ftpStore.get);
  return {
    ...v,
    refreshStatus: readFtpStatus,
    setServerInfo: (info: FtpServerInfo | null) => ftpStore.set({ serverInfo: info }),
  };
}

/** Test helper: forget what the page followed. */
export function resetPageStores(): void {
  ftpStarted = false;
  tokenStarted = false;
  configuredEmail = undefined;
  ftpStore.set({ isConnected: false, connectedIP: null, serverInfo: null, credentials: null });
  hotFolderStore.set({ path: null });
  tokenStore.set({ deviceName: null, needsNamePrompt: false, remoteHolderName: null });
}

// ---- hot folder -------------------------------------------------------------------------
export const hotFolderStore = new Store<{ path: string | null }>({ path: null });
export const chosenHotFolder = (): string | null => hotFolderStore.get().path;
export function useHotFolderPath(): string | null {
  return useSyncExternalStore(hotFolderStore.subscribe, () => hotFolderStore.get().path);
}

// ---- capture token ------------------------------------------------------------------------
export interface TokenState {
  deviceName: string | null;
  needsNamePrompt: boolean;
  remoteHolderName: string | null;
}
export const tokenStore = new Store<TokenState>({ deviceName: null, needsNamePrompt: false, remoteHolderName: null });
let tokenStarted = false;
let configuredEmail: string | null | undefined;

/** Follows the holder announced by the back end and reads this workstation's name, once per page. */
export function startCaptureToken(): void {
  if (tokenStarted) return;
  tokenStarted = true;
  listenSafe<{ holderName?: string | null }>('capture-token:state', (e) => tokenStore.set({ remoteHolderName: e.payload?.holderName ?? null }));
  invoke<{ name?: string; configured?: boolean }>('capture_token_get_device_name').then(
    (r) => tokenStore.set({ deviceName: r?.name ?? null, needsNamePrompt: r?.configured === false }),
    (e: unknown) => logger.warn('[CaptureToken] nom du poste illisible', errorText(e)),
  );
}

/** Ties the local token to the signed-in account: its scope is the digest of the e-mail. */
export async function configureScope(email: string | null): Promise<void> {
  if (email === configuredEmail) return;
  configuredEmail = email;
  if (!email) return;
  try {
    await invoke('capture_token_configure', { scopeHash: scopeDigest(email) });
    const st = await invoke<{ holderName?: string | null }>('capture_token_status');
    tokenStore.set({ remoteHolderName: st?.holderName ?? null });
  } catch (e) {
    logger.warn('[CaptureToken] Configuration du scope impossible:', errorText(e));
  }
}

export async function setDeviceName(name: string): Promise<void> {
  const trimmed = name.trim();
  await invoke('capture_token_set_device_name', { name: trimmed });
  tokenStore.set({ deviceName: trimmed, needsNamePrompt: false });
}

export function dismissNamePrompt(): void {
  const n = tokenStore.get().deviceName;
  if (n) invoke('capture_token_set_device_name', { name: n }).catch(() => undefined);
  tokenStore.set({ needsNamePrompt: false });
}

export function useCaptureToken(email: string | null) {
  useEffect(() => startCaptureToken(), []);
  useEffect(() => void configureScope(email), [email]);
  const v = useSyncExternalStore(tokenStore.subscribe, tokenStore.get);
  return { ...v, setDeviceName, dismissNamePrompt };
}
