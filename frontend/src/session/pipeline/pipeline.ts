// Background upkeep of photo proxies while the session screen is open: one
// job at a time, only while the user is idle, never on a photo on screen.
// Also the screen's reaction to the back end's proxy events, and the
// geometry migration of the photos being shown, with retries.
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import type { PhotoRecord } from '../types';

export const COLOR_CMD = 'photo_color_migrate';
export const GEOMETRY_CMD = 'photo_migrate_geometry';
export type JobCmd = typeof COLOR_CMD | typeof GEOMETRY_CMD;

export interface Job {
  id: string;
  cmd: JobCmd;
}

export interface RetryRecord {
  attempts: number;
  nextRetryAt: number;
  permanent: boolean;
}

export interface PipelineInputs {
  sessionId: string | null | undefined;
  captureTabOpen: boolean;
  currentPhotoId: string | null;
  slotPhotoIds: string[];
  /** The records on screen: the current photo, or every slot in multi mode. */
  shownPhotos: PhotoRecord[];
  reloadPhotos: () => void;
  reloadHistory: () => void;
  /** An undo or redo of a crop or straightening is running. */
  cropUndoInFlight: () => boolean;
  closed?: boolean;
}

export const TICK_MS = 5000;
export const IDLE_MS = 12000;
export const OWN_RELEASE_MS = 3000;
export const OVERLAY_SAFETY_MS = 120000;
export const REFRESH_DEBOUNCE_MS = 4000;
export const REFRESH_MIN_GAP_MS = 20000;
export const REFRESH_REARM_MS = 300;
export const HISTORY_RELOAD_MS = 250;
export const RETRY_BASE_MS = 30000;
export const MAX_ATTEMPTS = 3;
export const OVERSIZE_LIMIT = 500;
export const CATALOG_COLOR_LIMIT = 300;

const ACTIVITY_EVENTS = ['pointerdown', 'pointermove', 'wheel', 'keydown'] as const;
const ACTIVITY_OPTIONS: AddEventListenerOptions = { capture: true, passive: true };

function statusOf(result: unknown): unknown {
  if (result && typeof result === 'object' && 'status' in result) return (result as { status: unknown }).status;
  return result;
}

async function idList(cmd: string, args: Record<string, unknown>): Promise<string[]> {
  try {
    const r = await invoke<unknown>(cmd, args);
    return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string' && !!x) : [];
  } catch {
    return [];
  }
}

export class PhotoPipeline {
  queue: Job[] = [];
  running: string | null = null;
  readonly own = new Set<string>();
  lastActivity = Date.now();
  refreshPending = false;
  lastRefresh = 0;
  overlay = false;
  migrating = false;
  readonly migrationQueue: string[] = [];
  readonly retries = new Map<string, RetryRecord>();

  private disposed = false;
  private started = false;
  private buildSeq = 0;
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private overlayTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly offs: (() => void)[] = [];
  private shownKey = '';

  constructor(
    private readonly inputs: () => PipelineInputs,
    private readonly onOverlay: (on: boolean) => void = () => undefined,
  ) {}

  /** Starts the tick, the activity listeners and the proxy-event listeners. */
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.lastActivity = Date.now();
    this.tickTimer = setInterval(() => void this.tick(), TICK_MS);
    ACTIVITY_EVENTS.forEach((name) => window.addEventListener(name, this.onActivity, ACTIVITY_OPTIONS));
    this.offs.push(
      listenSafe<{ photoId?: string }>('proxy-regenerating', (e) => this.onRegenerating(e.payload)),
      listenSafe<{ photoId?: string; status?: string }>('proxy-regenerated', (e) => this.onRegenerated(e.payload)),
    );
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.tickTimer) clearInterval(this.tickTimer);
    this.tickTimer = null;
    ACTIVITY_EVENTS.forEach((name) => window.removeEventListener(name, this.onActivity, ACTIVITY_OPTIONS));
    this.offs.splice(0).forEach((off) => off());
    [this.refreshTimer, this.overlayTimer, ...this.timers].forEach((t) => t && clearTimeout(t));
    this.timers.clear();
    this.refreshTimer = null;
    this.overlayTimer = null;
    this.queue = [];
    this.migrationQueue.length = 0;
  }

  private later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.disposed) fn();
    }, ms);
    this.timers.add(t);
  }

  private setOverlay(on: boolean): void {
    if (!on && this.overlayTimer) {
      clearTimeout(this.overlayTimer);
      this.overlayTimer = null;
    }
    if (this.overlay === on) return;
    this.overlay = on;
    this.onOverlay(on);
  }

  // ---- queue ----------------------------------------------------------------

  /**
   * Builds the queue for the current session: its colour jobs, then the
   * geometry jobs of oversized proxies (the session's first), then the
   * catalog-wide colour ids not yet queued, inserted before the first
   * geometry job. A failing list counts as empty.
   */
  async rebuild(): Promise<void> {
    if (this.disposed) return;
    const seq = ++this.buildSeq;
    const sessionId = this.inputs().sessionId ?? null;
    const [colors, oversize] = await Promise.all([
      sessionId ? idList('catalog_list_color_unmanaged_proxies', { sessionId }) : Promise.resolve([] as string[]),
      idList('catalog_list_oversize_proxies', { sessionId, limit: OVERSIZE_LIMIT }),
    ]);
    if (seq !== this.buildSeq || this.disposed) return;
    const keys = new Set<string>();
    const queue: Job[] = [];
    const add = (into: Job[], id: string, cmd: JobCmd) => {
      const key = `${cmd}:${id}`;
      if (keys.has(key)) return;
      keys.add(key);
      into.push({ id, cmd });
    };
    colors.forEach((id) => add(queue, id, COLOR_CMD));
    oversize.forEach((id) => add(queue, id, GEOMETRY_CMD));
    this.queue = queue;

    const catalogWide = await idList('catalog_list_color_unmanaged_proxies', { sessionId: null, limit: CATALOG_COLOR_LIMIT });
    if (seq !== this.buildSeq || this.disposed) return;
    // Jobs taken by a tick meanwhile stay out.
    this.queue.forEach((j) => keys.add(`${j.cmd}:${j.id}`));
    const extra: Job[] = [];
    catalogWide.forEach((id) => add(extra, id, COLOR_CMD));
    if (!extra.length) return;
    const firstGeometry = this.queue.findIndex((j) => j.cmd === GEOMETRY_CMD);
    this.queue.splice(firstGeometry < 0 ? this.queue.length : firstGeometry, 0, ...extra);
  }

  /** One pipeline step: at most one job, only when every gate is open. */
  async tick(): Promise<void> {
    const i = this.inputs();
    if (this.disposed || i.closed || this.running) return;
    if (Date.now() - this.lastActivity < IDLE_MS) return;
    if (i.captureTabOpen || this.overlay || this.migrating) return;
    const onScreen = new Set<string>(i.slotPhotoIds);
    if (i.currentPhotoId) onScreen.add(i.currentPhotoId);
    const index = this.queue.findIndex((j) => !onScreen.has(j.id));
    if (index < 0) return;
    const [job] = this.queue.splice(index, 1);
    this.running = job.id;
    this.own.add(job.id);
    const started = Date.now();
    try {
      const result = await invoke<unknown>(job.cmd, { photoId: job.id });
      logger.info('[Pipeline] kind=optimize', {
        photoId: job.id,
        cmd: job.cmd,
        status: statusOf(result),
        ms: Math.round(Date.now() - started),
        restants: this.queue.length,
      });
    } catch (e) {
      logger.warn('[Pipeline] kind=optimize échec', { photoId: job.id, cmd: job.cmd, err: errorText(e) });
    } finally {
      this.running = null;
      this.later(OWN_RELEASE_MS, () => this.own.delete(job.id));
    }
  }

  // ---- activity and refresh -------------------------------------------------

  private readonly onActivity = (): void => {
    this.lastActivity = Date.now();
    if (this.refreshPending && !this.refreshTimer) this.refreshTimer = setTimeout(this.runRefresh, REFRESH_REARM_MS);
  };

  private readonly runRefresh = (): void => {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
    if (this.disposed) return;
    // Retried on the next user activity.
    if (this.inputs().cropUndoInFlight()) return;
    this.refreshPending = false;
    this.lastRefresh = Date.now();
    this.inputs().reloadPhotos();
  };

  onRegenerating(payload: { photoId?: string } | null | undefined): void {
    if (this.disposed) return;
    const id = payload?.photoId;
    if (id && this.own.has(id)) return;
    this.setOverlay(true);
    if (this.overlayTimer) clearTimeout(this.overlayTimer);
    this.overlayTimer = setTimeout(() => {
      this.overlayTimer = null;
      this.setOverlay(false);
      logger.warn('[SessionEditor] proxy-regenerating sans fin depuis 120 s → overlay libéré');
    }, OVERLAY_SAFETY_MS);
  }

  onRegenerated(payload: { photoId?: string; status?: string } | null | undefined): void {
    if (this.disposed) return;
    const id = payload?.photoId;
    if (id && this.own.has(id)) {
      this.refreshPending = true;
      if (this.refreshTimer) clearTimeout(this.refreshTimer);
      this.refreshTimer = setTimeout(this.runRefresh, REFRESH_DEBOUNCE_MS);
      if (Date.now() - this.lastRefresh > REFRESH_MIN_GAP_MS) this.runRefresh();
      return;
    }
    logger.info('[SessionEditor] proxy-regenerated reçu:', payload ?? null);
    this.setOverlay(false);
    if (payload?.status !== 'error' && !this.inputs().cropUndoInFlight()) this.inputs().reloadPhotos();
  }

  // ---- geometry migration of the shown photos --------------------------------

  /** Queues the shown photos that still need the geometry migration (when what is shown changed). */
  shownChanged(): void {
    if (this.disposed) return;
    const i = this.inputs();
    const key = [
      i.currentPhotoId ?? '',
      i.slotPhotoIds.join(','),
      i.shownPhotos.map((p) => `${p.id}:${p.needsGeometryMigration ? 1 : 0}`).join(','),
    ].join('|');
    if (key === this.shownKey) return;
    this.shownKey = key;
    const now = Date.now();
    for (const p of i.shownPhotos) {
      if (!p?.needsGeometryMigration) continue;
      const rec = this.retries.get(p.id);
      if (rec && (rec.permanent || rec.nextRetryAt > now)) continue;
      this.enqueueMigration(p.id);
    }
    void this.runMigrations();
  }

  /** "Réparer l'aperçu" / "Alléger l'aperçu": the retry record is forgotten, the photo queued. */
  requestManualMigration(photoId: string): void {
    if (this.disposed || !photoId) return;
    this.retries.delete(photoId);
    this.enqueueMigration(photoId);
    void this.runMigrations();
  }

  private enqueueMigration(id: string): void {
    if (!this.migrationQueue.includes(id)) this.migrationQueue.push(id);
  }

  private async runMigrations(): Promise<void> {
    if (this.migrating || this.disposed) return;
    this.migrating = true;
    try {
      while (this.migrationQueue.length && !this.disposed) {
        const id = this.migrationQueue.shift() as string;
        try {
          const result = await invoke<unknown>(GEOMETRY_CMD, { photoId: id });
          const prev = this.retries.get(id);
          this.retries.set(id, { attempts: prev?.attempts ?? 0, nextRetryAt: 0, permanent: true });
          if (statusOf(result) === 'migrated') this.later(HISTORY_RELOAD_MS, () => this.inputs().reloadHistory());
        } catch (e) {
          const attempts = (this.retries.get(id)?.attempts ?? 0) + 1;
          const permanent = attempts >= MAX_ATTEMPTS;
          this.retries.set(id, { attempts, nextRetryAt: Date.now() + RETRY_BASE_MS * 2 ** attempts, permanent });
          this.setOverlay(false);
          logger.warn(
            `[SessionEditor] migration géométrie échouée (tentative ${attempts}/${MAX_ATTEMPTS}${permanent ? ', abandon auto' : ''}):`,
            { photoId: id, err: errorText(e) },
          );
        }
      }
    } finally {
      this.migrating = false;
    }
  }
}
