// The office-server sync loop: one cycle at a time, each cycle chaining the
// next with a timer, so a slow cycle delays the next instead of overlapping it.
import {
  carriesSomething,
  eventsAfterReport,
  isNotPaired,
  nextDelay,
  nextDiskFull,
  remoteArg,
  remoteInfoDue,
  type CycleOutcome,
  type DiskState,
  type RemoteArg,
  type RemoteInfo,
  type SyncProgress,
  type SyncReport,
} from './syncRules';

export interface SyncSnapshot {
  lastActivity: (SyncReport & { at: number }) | null;
  lastSyncAt: number | null;
  lastError: string | null;
  diskFull: DiskState | null;
  syncing: boolean;
  progress: SyncProgress | null;
  remoteInfo: RemoteInfo | null;
  lastVia: string | null;
  receiverActif: boolean;
}

export interface SyncLoopDeps {
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  /** GET /api/remote/receivers on the central service. */
  fetchRemoteInfo: () => Promise<RemoteInfo>;
  token: () => string | null;
  dispatch: (name: string, detail: unknown) => void;
  now: () => number;
  errorText: (e: unknown) => string;
  log?: (message: string, data?: unknown) => void;
}

export const EMPTY_SNAPSHOT: SyncSnapshot = {
  lastActivity: null,
  lastSyncAt: null,
  lastError: null,
  diskFull: null,
  syncing: false,
  progress: null,
  remoteInfo: null,
  lastVia: null,
  receiverActif: false,
};

export class SyncLoop {
  private snap: SyncSnapshot = EMPTY_SNAPSHOT;
  private listeners = new Set<() => void>();
  private practitionerId: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private unpaired = false;
  private infoReadAt: number | null = null;
  private infoFailedAt: number | null = null;
  private generation = 0;

  constructor(private deps: SyncLoopDeps) {}

  snapshot = (): SyncSnapshot => this.snap;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private set(patch: Partial<SyncSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    this.listeners.forEach((l) => l());
  }

  /** Starts the loop with a first cycle (signed in and catalog ready). */
  start(practitionerId: string): void {
    if (this.practitionerId === practitionerId && (this.timer || this.running)) return;
    this.stop();
    this.practitionerId = practitionerId;
    this.unpaired = false;
    this.generation++;
    void this.cycle(false);
  }

  /** Stops the chain; a cycle in flight finishes without scheduling another. */
  stop(): void {
    this.practitionerId = null;
    this.generation++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  setProgress(p: SyncProgress | null): void {
    this.set({ progress: p });
  }

  /** The remote argument from the last relay information. */
  remote(): RemoteArg | null {
    return remoteArg(this.snap.remoteInfo, this.deps.token());
  }

  async refreshRemoteInfo(): Promise<RemoteInfo | null> {
    try {
      const info = await this.deps.fetchRemoteInfo();
      this.infoReadAt = this.deps.now();
      this.infoFailedAt = null;
      this.set({ remoteInfo: info ?? null });
      return info ?? null;
    } catch (e) {
      this.infoFailedAt = this.deps.now();
      this.deps.log?.('[Sync] informations du relais indisponibles', this.deps.errorText(e));
      return null;
    }
  }

  syncNow = (): Promise<void> => this.cycle(true);

  private schedule(delay: number, generation: number): void {
    if (generation !== this.generation || !this.practitionerId) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.cycle(false);
    }, delay);
  }

  private async cycle(manual: boolean): Promise<void> {
    const practitionerId = this.practitionerId;
    if (this.running || !practitionerId) return;
    this.running = true;
    const generation = this.generation;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (manual) this.set({ syncing: true });
    let outcome: CycleOutcome = { kind: 'failed' };
    try {
      if (!this.unpaired && (manual || remoteInfoDue(this.infoReadAt, this.infoFailedAt, this.deps.now()))) await this.refreshRemoteInfo();
      const report = ((await this.deps.invoke('receiver_sync_now', { practitionerId, remote: this.remote() })) ?? {}) as SyncReport;
      const now = this.deps.now();
      this.unpaired = false;
      outcome = { kind: 'ok', via: report.via };
      this.set({
        receiverActif: true,
        lastVia: typeof report.via === 'string' ? report.via : null,
        lastSyncAt: now,
        lastActivity: carriesSomething(report) ? { ...report, at: now } : this.snap.lastActivity,
        lastError: null,
        diskFull: nextDiskFull(this.snap.diskFull, report.localDiskFull),
      });
      for (const e of eventsAfterReport(report, now)) this.deps.dispatch(e.name, e.detail);
    } catch (e) {
      const text = this.deps.errorText(e);
      if (isNotPaired(text)) {
        this.unpaired = true;
        outcome = { kind: 'unpaired' };
        this.set({ receiverActif: false });
      } else {
        // The relay information is marked failed once: a loop that keeps
        // failing still reads it again 5 minutes after the first failure.
        if (this.infoFailedAt === null) this.infoFailedAt = this.deps.now();
        this.set({ receiverActif: false, lastError: text });
        this.deps.log?.('[Sync] cycle en échec', text);
      }
    } finally {
      this.running = false;
      this.set({ progress: null, syncing: false });
      this.schedule(nextDelay(outcome), generation);
    }
  }
}
