// The paired phones and tablets of the port-9001 server, as the page sees
// them: the list (`remote_devices_list`, then `remote:devices`), the count of
// devices that view, their texts, and the outbox batches sent to them
// (`remote:outbox`). One store for the page; screens subscribe with the hooks.
import { useEffect, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { listen, listenSafe } from '../foundation/events';
import { logger } from '../foundation/logger';

export interface RemoteDeviceInfo {
  id: string;
  label: string | null;
  deviceName: string | null;
  model: string | null;
  status: string;
  createdAt: string | null;
  lastSeen: string | null;
  canReceive: boolean;
  connected: boolean;
  viewing: boolean;
}

export interface RemotePairing {
  qr: string;
  deviceId: string;
  expiresAt: string;
}

export type OutboxState = 'waiting' | 'sending' | 'done' | 'partial' | 'expired' | 'cancelled';

export interface OutboxBatch {
  batchId: string;
  deviceId: string;
  deviceName: string | null;
  state: OutboxState;
  saved: number;
  failed: number;
  total: number;
  reason: 'permission' | 'storage' | 'other' | null;
}

const str = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

export function readDevice(raw: unknown): RemoteDeviceInfo | null {
  if (!raw || typeof raw !== 'object') return null;
  const o = raw as Record<string, unknown>;
  if (typeof o.id !== 'string') return null;
  return {
    id: o.id,
    label: str(o.label),
    deviceName: str(o.deviceName),
    model: str(o.model),
    status: typeof o.status === 'string' ? o.status : 'pending',
    createdAt: str(o.createdAt),
    lastSeen: str(o.lastSeen),
    canReceive: o.canReceive === true,
    connected: o.connected === true,
    viewing: o.viewing === true,
  };
}

export function readDevices(raw: unknown): RemoteDeviceInfo[] {
  return Array.isArray(raw) ? raw.map(readDevice).filter((d): d is RemoteDeviceInfo => d !== null) : [];
}

/** The name to show: label, else device name, else "Appareil". */
export const deviceLabel = (d: RemoteDeviceInfo): string => d.label || d.deviceName || 'Appareil';

export const activeDevices = (list: readonly RemoteDeviceInfo[]) => list.filter((d) => d.status === 'active');
export const viewingCount = (list: readonly RemoteDeviceInfo[]) => list.filter((d) => d.viewing).length;

const DATE_FMT = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' });

/** "Connecté", "Vu le …" (French day, month, hour and minute), or "Hors ligne". */
export function deviceSeenText(d: RemoteDeviceInfo): string {
  if (d.connected) return 'Connecté';
  const t = d.lastSeen ? Date.parse(d.lastSeen) : NaN;
  if (Number.isFinite(t)) return `Vu le ${DATE_FMT.format(new Date(t))}`;
  return 'Hors ligne';
}

// ---- the page's store ---------------------------------------------------------------------

type Listener = () => void;
let devices: RemoteDeviceInfo[] = [];
const batches = new Map<string, OutboxBatch>();
let batchList: OutboxBatch[] = [];
const listeners = new Set<Listener>();
let users = 0;
let stopEvents: (() => void) | null = null;

function changed(): void {
  listeners.forEach((l) => l());
}

function setDevices(next: RemoteDeviceInfo[]): void {
  devices = next;
  changed();
}

export function readOutbox(raw: unknown): OutboxBatch | null {
  if (!raw || typeof raw !== 'object') return null;
  const o = raw as Record<string, unknown>;
  if (typeof o.batchId !== 'string' || typeof o.state !== 'string') return null;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const reason = o.reason === 'permission' || o.reason === 'storage' || o.reason === 'other' ? o.reason : null;
  return {
    batchId: o.batchId,
    deviceId: typeof o.deviceId === 'string' ? o.deviceId : '',
    deviceName: str(o.deviceName),
    state: o.state as OutboxState,
    saved: n(o.saved),
    failed: n(o.failed),
    total: n(o.total),
    reason,
  };
}

/** Reads the list again from the back end (failures logged). */
export function refreshDevices(): Promise<void> {
  return invoke<unknown>('remote_devices_list').then(
    (list) => setDevices(readDevices(list)),
    (e: unknown) => logger.warn('[Tablette] liste des appareils illisible :', errorText(e)),
  );
}

function noteOutbox(raw: unknown): void {
  const b = readOutbox(raw);
  if (!b) return;
  batches.set(b.batchId, b);
  batchList = [...batches.values()];
  changed();
}

// The outbox events are followed for the rest of the page's life from the
// first send on: a batch's first state ("waiting" when the device's app is
// closed) is emitted as soon as the files are handed over, often before the
// screen that shows it is drawn.
let outboxFollowed: Promise<void> | null = null;

/** Follows `remote:outbox` from now on; resolves once the subscription is in place (call before sending). */
export function followOutbox(): Promise<void> {
  if (!outboxFollowed) {
    outboxFollowed = listen<unknown>('remote:outbox', (e) => noteOutbox(e.payload)).then(
      () => undefined,
      (e: unknown) => {
        outboxFollowed = null;
        logger.warn('[Tablette] suivi des envois indisponible :', errorText(e));
      },
    );
  }
  return outboxFollowed;
}

function start(): void {
  const offDevices = listenSafe<unknown>('remote:devices', (e) => setDevices(readDevices(e.payload)));
  stopEvents = offDevices;
  void followOutbox();
  void refreshDevices();
}

function subscribe(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Keeps the store following the back end while a screen uses it. */
function useStoreEvents(): void {
  useEffect(() => {
    users += 1;
    if (users === 1) start();
    return () => {
      users -= 1;
      if (users === 0 && stopEvents) {
        stopEvents();
        stopEvents = null;
      }
    };
  }, []);
}

/** The paired devices (all statuses), following `remote:devices`. */
export function useRemoteDevices(): RemoteDeviceInfo[] {
  useStoreEvents();
  return useSyncExternalStore(subscribe, () => devices);
}

/** The outbox batches seen since the page opened, following `remote:outbox`. */
export function useOutboxBatches(): OutboxBatch[] {
  useStoreEvents();
  return useSyncExternalStore(subscribe, () => batchList);
}

/** Sends files to a paired device; progress comes as `remote:outbox`. */
export async function sendFilesToDevice(deviceId: string, batchId: string, paths: string[]): Promise<void> {
  await followOutbox();
  await invoke('remote_send_files', { deviceId, batchId, paths });
}

export function cancelOutboxBatch(batchId: string): Promise<void> {
  return invoke('remote_outbox_cancel', { batchId });
}

export function forgetDevice(id: string): Promise<void> {
  return invoke<void>('remote_device_forget', { id }).catch((e: unknown) => logger.warn('[Tablette] Oubli impossible :', errorText(e)));
}

/** For the tests: the store as new. */
export function resetDeviceStore(): void {
  outboxFollowed = null;
  devices = [];
  batches.clear();
  batchList = [];
  changed();
}
