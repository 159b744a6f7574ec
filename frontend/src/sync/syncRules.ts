// Rules of the office-server sync loop: timing, what a report carries, the
// window events it gives rise to, and the relay information.

export const LAN_DELAY_MS = 5_000;
export const RELAY_DELAY_MS = 15_000;
export const IDLE_DELAY_MS = 60_000;
export const REMOTE_INFO_MAX_AGE_MS = 30 * 60_000;
export const REMOTE_INFO_RETRY_MS = 5 * 60_000;
export const REMOTE_INFO_TIMEOUT_MS = 8_000;
export const DISK_FREE_TOLERANCE = 50_000_000;
export const NOT_PAIRED_FRAGMENT = 'pas appairé';

export type Via = 'lan' | 'relay';

export interface DiskState {
  free: number;
  needed: number;
}

export interface SyncReport {
  via?: Via | string | null;
  pushed?: number;
  pulled?: number;
  keptLocal?: number;
  mediaUploaded?: number;
  mediaDownloaded?: number;
  mediaAvatars?: number;
  editedPhotoIds?: string[] | null;
  rowsPending?: number;
  mediaPending?: number;
  duplicates?: number;
  diskLow?: boolean | null;
  localDiskFull?: DiskState | null;
  error?: string | null;
}

export interface RemoteReceiver {
  id: string;
  online?: boolean;
  tunnel?: string | null;
  envoi_alias?: string | null;
}

export interface RemoteInfo {
  relay_url?: string | null;
  receivers?: RemoteReceiver[];
}

export interface RemoteArg {
  relayUrl: string;
  receiverId?: string;
  token: string;
}

export interface SyncProgress {
  stage?: string;
  done?: number;
  total?: number;
  bytes?: number;
}

const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

/** Whether a report is worth showing as the last activity. */
export function carriesSomething(r: SyncReport): boolean {
  return n(r.pushed) > 0 || n(r.pulled) > 0 || n(r.keptLocal) > 0 || n(r.mediaUploaded) > 0 || n(r.mediaDownloaded) > 0 || !!r.error || !!r.diskLow || !!r.localDiskFull;
}

export type CycleOutcome = { kind: 'ok'; via: string | null | undefined } | { kind: 'failed' } | { kind: 'unpaired' };

/** Delay before the next automatic cycle. */
export function nextDelay(o: CycleOutcome): number {
  if (o.kind !== 'ok') return IDLE_DELAY_MS;
  return o.via === 'relay' ? RELAY_DELAY_MS : LAN_DELAY_MS;
}

export function isNotPaired(error: string): boolean {
  return error.includes(NOT_PAIRED_FRAGMENT);
}

/** The window events sent once a report came back, in order. */
export function eventsAfterReport(r: SyncReport, now: number): { name: string; detail: unknown }[] {
  const out: { name: string; detail: unknown }[] = [];
  const downloaded = n(r.mediaDownloaded);
  if (downloaded > 0) out.push({ name: 'catalog:sync-applied', detail: { media: downloaded } });
  const avatars = typeof r.mediaAvatars === 'number' ? r.mediaAvatars : downloaded;
  if (avatars > 0) out.push({ name: 'patient:profile-picture-updated', detail: { patientId: '*', version: now } });
  const pulled = n(r.pulled);
  if (pulled > 0) out.push({ name: 'catalog:sync-applied', detail: { pulled, editedPhotos: Array.isArray(r.editedPhotoIds) ? r.editedPhotoIds : [] } });
  return out;
}

/** The disk state to keep: the old object when nothing that matters moved. */
export function nextDiskFull(prev: DiskState | null, next: DiskState | null | undefined): DiskState | null {
  if (!next) return null;
  if (prev && prev.needed === next.needed && Math.abs(prev.free - next.free) < DISK_FREE_TOLERANCE) return prev;
  return next;
}

/** Whether the relay information must be read again before a cycle: never
 *  read, read more than 30 minutes ago, or last marked failed more than 5
 *  minutes ago (a recent failure waits). */
export function remoteInfoDue(readAt: number | null, failedAt: number | null, now: number): boolean {
  if (failedAt !== null && (readAt === null || failedAt >= readAt)) return now - failedAt > REMOTE_INFO_RETRY_MS;
  return readAt === null || now - readAt > REMOTE_INFO_MAX_AGE_MS;
}

/** The receiver reached from outside: online with its tunnel up, else online, else the first. */
export function pickReceiver(info: RemoteInfo | null): RemoteReceiver | null {
  const list = info?.receivers ?? [];
  return list.find((r) => r.online && r.tunnel === 'connected') ?? list.find((r) => r.online) ?? list[0] ?? null;
}

/** The `remote` argument of the office-server commands. */
export function remoteArg(info: RemoteInfo | null, token: string | null): RemoteArg | null {
  const relayUrl = info?.relay_url;
  if (!relayUrl || !token) return null;
  const list = info?.receivers ?? [];
  return list.length === 1 ? { relayUrl, receiverId: list[0].id, token } : { relayUrl, token };
}
