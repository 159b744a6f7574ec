// `CaptureMode`: the controller behind the capture view. For the session on
// screen and the chosen acquisition method it claims the capture token
// (local, then central), starts the method's receiver, turns the back end's
// capture events into one pipeline record, imports phone photos, and stops
// every receiver when capture ends, the session or method changes, the view
// goes, or another workstation takes capture over.
//
// Plain code with its effects handed in (ControllerDeps), so that the hook
// (useCaptureMode) stays thin and tests drive it with a fake bridge and fake
// timers. Each method is one entry of a driver table; a method with a panel
// of its own (Canon) registers its cleanup through `registerMethodDriver`.
import {
  captureEnabledFor,
  ftpDisplayName,
  ftpProgress,
  ftpTaskId,
  isMethod,
  MOBILE_RECEPTION_TASK,
  mobileTaskId,
  needsToken,
  pendingCount,
  stageProgress,
  type FtpPendingTransfers,
  type ImportSummary,
  type MethodId,
  type Pipeline,
} from './captureRules';
import { SOMEONE_ELSE, type ClaimResult, type HeartbeatCallbacks } from './centralToken';

export type ControllerStateName = 'idle' | 'starting' | 'active' | 'stopping' | 'error';

export interface Connection {
  status: string;
  address: string | null;
  port: number | null;
  lastActivity: number | null;
}

export interface ControllerState {
  state: ControllerStateName;
  error: string | null;
  blockedBy: string | null;
  takenOverBy: string | null;
  connection: Connection;
  pipeline: Pipeline | null;
}

export interface ControllerInputs {
  sessionId: string | null;
  patientId: string | null;
  method: MethodId | null;
  enabled: boolean;
}

export interface ControllerCallbacks {
  onPhotoReceived?: (row: Record<string, unknown>) => void;
  onError?: (text: string) => void;
  refreshPhotos?: () => void;
  onStatsChanged?: () => void;
  onImportComplete?: (summary: ImportSummary) => void;
}

export interface ControllerDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** Subscribes to a back-end event; returns the dispose function. */
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  central: {
    claim: (takeover: boolean, force: boolean) => Promise<ClaimResult>;
    takeover: (force: boolean) => Promise<ClaimResult>;
    startHeartbeat: (cb: HeartbeatCallbacks) => () => void;
    release: () => Promise<void>;
  };
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
  now: () => number;
  toast: (t: { title: string; description: string; destructive?: boolean; durationMs?: number }) => void;
  /** The folder chosen in the hot-folder panel (a page-wide value). */
  hotFolderPath: () => string | null;
  /** Hands the FTP server's facts to the FTP panel. */
  onFtpServerInfo: (info: { ipAddress?: string; port?: number; uploadPath?: string }) => void;
  log: { info: (m: string, d?: unknown) => void; warn: (m: string, d?: unknown) => void };
}

/** What a method does when capture starts. */
export interface MethodDriver {
  /** "none": nothing to start (import); "panel": its panel connects (Canon); "receiver": a back-end receiver. */
  kind: 'none' | 'panel' | 'receiver';
  start?: (d: ControllerDeps, a: { sessionId: string; patientId: string; method: MethodId }) => Promise<Record<string, unknown> | null>;
  /** The automatic start only claims the token; the panel starts the receiver (hot folder). */
  autoClaimOnly?: boolean;
  /** Called by stopAllServers before the back-end receivers stop. */
  cleanup?: (reason: string) => void;
  /**
   * Stage of the photo the method's own link is importing, if any (the Canon
   * link keeps its import record itself; the pending count reads it here).
   */
  importStage?: () => string | null | undefined;
}

export const HOTFOLDER_NEEDS_PATH = "Veuillez d'abord choisir un dossier à surveiller";
export const MISSING_PARAMS = 'Paramètres de session manquants';
export const NO_SESSION_FOR_PHONE = 'Aucune séance ouverte sur le poste : photo non rangée';
export const NO_PHOTO_IMPORTED = 'Aucune photo importée';

const startIngestServer: MethodDriver['start'] = (d, a) =>
  d.invoke<Record<string, unknown>>('ingest_start_server', { method: a.method, sessionId: a.sessionId, patientId: a.patientId });

export const METHOD_DRIVERS: Record<MethodId, MethodDriver> = {
  import: { kind: 'none' },
  ccapi: { kind: 'panel' },
  mobile: { kind: 'receiver', start: startIngestServer },
  nikon: { kind: 'receiver', start: startIngestServer },
  ftp: {
    kind: 'receiver',
    start: async (d, a) => {
      const info = await d.invoke<{ ipAddress?: string; port?: number; uploadPath?: string }>('ftp_start_server', {
        sessionId: a.sessionId,
        patientId: a.patientId,
      });
      d.onFtpServerInfo(info ?? {});
      return (info ?? {}) as Record<string, unknown>;
    },
  },
  hotfolder: {
    kind: 'receiver',
    autoClaimOnly: true,
    start: (d, a) => {
      const watchPath = d.hotFolderPath();
      if (!watchPath) return Promise.reject(HOTFOLDER_NEEDS_PATH);
      return d.invoke<Record<string, unknown>>('hotfolder_start', { watchPath, sessionId: a.sessionId, patientId: a.patientId });
    },
  },
};

/** Lets a method panel built elsewhere (Canon, phone) extend its driver. */
export function registerMethodDriver(id: MethodId, patch: Partial<MethodDriver>): () => void {
  const before = METHOD_DRIVERS[id];
  METHOD_DRIVERS[id] = { ...before, ...patch };
  return () => {
    METHOD_DRIVERS[id] = before;
  };
}

const DISCONNECTED: Connection = { status: 'disconnected', address: null, port: null, lastActivity: null };

export const INITIAL_STATE: ControllerState = {
  state: 'idle',
  error: null,
  blockedBy: null,
  takenOverBy: null,
  connection: DISCONNECTED,
  pipeline: null,
};

const AUTO_START_MS = 100;
const REFRESH_DEBOUNCE_MS = 500;
const ERROR_CLEAR_MS = 5000;
const INCOMPLETE_TOAST_MS = 10_000;

function text(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

function baseName(p: string): string {
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i >= 0 ? p.slice(i + 1) : p;
}

type Payload = Record<string, unknown>;

export class CaptureModeController {
  private s: ControllerState = INITIAL_STATE;
  private inputs: ControllerInputs = { sessionId: null, patientId: null, method: null, enabled: false };
  private cb: ControllerCallbacks = {};
  private listeners = new Set<(s: ControllerState) => void>();
  private subs: (() => void)[] = [];
  private subsKey: string | null = null;
  private autoTimer: unknown = null;
  private refreshTimer: unknown = null;
  private errorTimer: unknown = null;
  private stopHeartbeat: (() => void) | null = null;
  private importErrors: { filename: string; error: string }[] = [];
  private duplicates = new Set<string>();
  private disposed = false;
  /**
   * Starts and stops run one after the other: a stop asked while a start is
   * on its way waits for it (and then stops what it started), and a start
   * waits for the stop before it. Without this a receiver could start for a
   * method the user had already left.
   */
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly d: ControllerDeps) {}

  // ---- state ----------------------------------------------------------------------
  get state(): ControllerState {
    return this.s;
  }
  get isActive(): boolean {
    return this.s.state === 'active';
  }
  get isLoading(): boolean {
    return this.s.state === 'starting' || this.s.state === 'stopping';
  }
  subscribe(l: (s: ControllerState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private set(patch: Partial<ControllerState>): void {
    this.s = { ...this.s, ...patch };
    this.listeners.forEach((l) => l(this.s));
  }
  private touch(): Connection {
    return { ...this.s.connection, lastActivity: this.d.now() };
  }
  setCallbacks(cb: ControllerCallbacks): void {
    this.cb = cb;
  }

  /** The session screen's inputs, on every render; reacts to what changed. */
  setInputs(next: ControllerInputs): void {
    const prev = this.inputs;
    this.inputs = next;
    if (this.disposed) return;
    const pairChanged = prev.sessionId !== next.sessionId || prev.patientId !== next.patientId;
    if (this.s.state !== 'idle') {
      if (pairChanged && prev.sessionId !== null) void this.stopAllServers('changement de séance');
      else if (prev.enabled && !next.enabled) void this.stopAllServers('capture désactivée');
      else if (prev.method !== null && prev.method !== next.method) void this.stopAllServers('changement de méthode');
    }
    this.syncSubscriptions();
    this.scheduleAutoStart();
  }

  private get pairKey(): string {
    return `${this.inputs.sessionId ?? ''}|${this.inputs.patientId ?? ''}`;
  }

  private serial<T>(work: () => Promise<T>): Promise<T> {
    const run = this.chain.then(work, work);
    this.chain = run.catch(() => undefined);
    return run;
  }

  // ---- automatic start -------------------------------------------------------------
  private scheduleAutoStart(): void {
    if (this.autoTimer !== null) {
      this.d.clearTimer(this.autoTimer);
      this.autoTimer = null;
    }
    const { enabled, sessionId, patientId, method } = this.inputs;
    // Import needs no token: a holder elsewhere never blocks it.
    const blocked = (m: MethodId) => needsToken(m) && !!this.s.blockedBy;
    if (this.disposed || !enabled || !sessionId || !patientId || !method || this.s.state !== 'idle' || blocked(method)) return;
    const key = `${this.pairKey}|${method}`;
    const still = () =>
      !this.disposed && key === `${this.pairKey}|${this.inputs.method}` && this.inputs.enabled && this.s.state === 'idle' && !blocked(method);
    this.autoTimer = this.d.setTimer(() => {
      this.autoTimer = null;
      if (!still()) return;
      // Checked again in turn: a stop or a change of method may come first.
      void this.serial(async () => {
        if (still()) await this.autoStart(method);
      });
    }, AUTO_START_MS);
  }

  private async autoStart(method: MethodId): Promise<void> {
    const driver = METHOD_DRIVERS[method];
    if (driver.kind === 'none') {
      this.set({ state: 'active' });
      void this.rememberMethod(method);
      return;
    }
    if (driver.autoClaimOnly) {
      const startedFor = this.startKey(method);
      this.set({ state: 'starting', error: null });
      const ok = await this.claimToken();
      if (!ok) {
        this.set({ state: 'idle' });
        return;
      }
      if (await this.leftWhileStarting(startedFor)) return;
      this.set({ state: 'active' });
      void this.rememberMethod(method);
      return;
    }
    await this.doStart(false);
  }

  private startKey(method: MethodId): string {
    return `${this.pairKey}|${method}`;
  }

  /**
   * After a start: when the session, the patient or the method changed on
   * the way, what was started is stopped again (true).
   */
  private async leftWhileStarting(startedFor: string): Promise<boolean> {
    if (startedFor === `${this.pairKey}|${this.inputs.method ?? ''}`) return false;
    await this.doStop(startedFor.startsWith(`${this.pairKey}|`) ? 'changement de méthode' : 'changement de séance');
    return true;
  }

  // ---- the token --------------------------------------------------------------------
  private async claimToken(): Promise<boolean> {
    try {
      const r = await this.d.invoke<{ acquired?: boolean; holderName?: string | null }>('capture_token_acquire');
      if (r && r.acquired === false) {
        this.set({ blockedBy: r.holderName || SOMEONE_ELSE });
        return false;
      }
    } catch (e) {
      this.d.log.warn('[CaptureMode] jeton de capture local indisponible', text(e));
    }
    const c = await this.d.central.claim(false, false);
    return this.afterCentral(c);
  }

  private afterCentral(c: ClaimResult): boolean {
    if (c.acquired) {
      if (!c.unavailable) this.startHeartbeat();
      this.set({ blockedBy: null, takenOverBy: null });
      return true;
    }
    this.d.invoke('capture_token_release').catch(() => undefined);
    this.set({ blockedBy: c.holderName || SOMEONE_ELSE });
    return false;
  }

  private startHeartbeat(): void {
    if (this.stopHeartbeat) return;
    this.stopHeartbeat = this.d.central.startHeartbeat({
      onLost: (name) => this.lose(name),
      onTakeoverRequested: (name) => this.lose(name),
    });
  }

  private lose(name: string): void {
    this.stopHeartbeat = null;
    this.set({ takenOverBy: name, blockedBy: name });
    void this.stopAllServers('capture reprise par un autre poste');
  }

  takeoverCapture(force: boolean): Promise<boolean> {
    return this.serial(() => this.doTakeover(force));
  }

  private async doTakeover(force: boolean): Promise<boolean> {
    try {
      const r = await this.d.invoke<{ acquired?: boolean; holderName?: string | null }>('capture_token_takeover', { force });
      if (r && r.acquired === false) {
        this.set({ blockedBy: r.holderName || SOMEONE_ELSE });
        return false;
      }
    } catch (e) {
      this.d.log.warn('[CaptureMode] reprise locale impossible', text(e));
    }
    const c = await this.d.central.takeover(force);
    if (!c.acquired) {
      this.d.invoke('capture_token_release').catch(() => undefined);
      this.set({ blockedBy: c.holderName || SOMEONE_ELSE });
      return false;
    }
    if (!c.unavailable) this.startHeartbeat();
    this.set({ takenOverBy: null, blockedBy: null });
    const method = this.inputs.method;
    if (method && METHOD_DRIVERS[method].autoClaimOnly) {
      this.set({ state: 'active' });
      void this.rememberMethod(method);
      return true;
    }
    // The token is ours: start without claiming again.
    return this.doStart(true);
  }

  clearTakenOverBy(): void {
    this.set({ takenOverBy: null });
  }

  // ---- start and stop ----------------------------------------------------------------
  startSession(tokenHeld = false): Promise<boolean> {
    return this.serial(() => this.doStart(tokenHeld));
  }

  private async doStart(tokenHeld: boolean): Promise<boolean> {
    const { sessionId, patientId, method } = this.inputs;
    if (!sessionId || !patientId || !method) {
      this.set({ error: MISSING_PARAMS, state: 'error' });
      return false;
    }
    const driver = METHOD_DRIVERS[method];
    if (driver.kind === 'none') {
      this.set({ state: 'active' });
      void this.rememberMethod(method);
      return true;
    }
    const startedFor = this.startKey(method);
    this.set({ state: 'starting', error: null });
    if (needsToken(method) && !tokenHeld) {
      const ok = await this.claimToken();
      if (!ok) {
        this.set({ state: 'idle' });
        return false;
      }
    }
    if (driver.kind === 'panel') {
      if (await this.leftWhileStarting(startedFor)) return false;
      this.set({ state: 'active' });
      void this.rememberMethod(method);
      return true;
    }
    try {
      const r = (await driver.start!(this.d, { sessionId, patientId, method })) ?? {};
      if (await this.leftWhileStarting(startedFor)) return false;
      const address = (r.address as string | undefined) || (r.ipAddress as string | undefined) || 'localhost';
      const port = typeof r.port === 'number' ? r.port : null;
      this.set({ connection: { status: 'connected', address, port, lastActivity: this.d.now() }, state: 'active' });
      void this.rememberMethod(method);
      return true;
    } catch (e) {
      const t = text(e);
      this.set({ error: t, state: 'error' });
      this.cb.onError?.(t);
      return false;
    }
  }

  stopSession(): Promise<boolean> {
    return this.serial(async () => {
      if (this.s.state === 'idle' || this.s.state === 'stopping') return true;
      this.set({ state: 'stopping' });
      try {
        await this.doStop('fin de la capture');
        return true;
      } catch (e) {
        this.set({ state: 'error', error: text(e) });
        return false;
      }
    });
  }

  stopAllServers(reason = 'arrêt de la capture'): Promise<void> {
    return this.serial(() => this.doStop(reason));
  }

  private async doStop(reason: string): Promise<void> {
    this.d.log.info(`[CaptureMode] arrêt des réceptions (${reason})`);
    // No longer active while the receivers stop: a panel must not start its
    // receiver again on the way (the hot folder's automatic start).
    if (this.s.state !== 'idle') this.set({ state: 'stopping' });
    for (const driver of Object.values(METHOD_DRIVERS)) {
      try {
        driver.cleanup?.(reason);
      } catch (e) {
        this.d.log.warn('[CaptureMode] nettoyage', text(e));
      }
    }
    if (this.stopHeartbeat) {
      this.stopHeartbeat();
      this.stopHeartbeat = null;
      await this.d.central.release().catch(() => undefined);
    }
    const cmds = ['ingest_stop_server', 'ftp_stop_server', 'hotfolder_stop', 'nikon_disconnect', 'capture_token_release'];
    await Promise.all(
      cmds.map((c) =>
        this.d.invoke(c).catch((e: unknown) => {
          this.d.log.info(`[CaptureMode] ${c} : ${text(e)}`);
        }),
      ),
    );
    this.set({ connection: DISCONNECTED, state: 'idle', pipeline: null });
    this.scheduleAutoStart();
  }

  /**
   * Switching method (once no transfer is pending): everything stops, then
   * the new method is the controller's own before its automatic start is
   * scheduled, so that the method left is never started again on the way.
   * The session screen shows the new method once this resolves.
   */
  changeMethod(method: MethodId): Promise<void> {
    return this.serial(async () => {
      await this.doStop('changement de méthode');
      this.inputs = { ...this.inputs, method, enabled: captureEnabledFor(method) };
      if (this.disposed) return;
      this.syncSubscriptions();
      this.scheduleAutoStart();
    });
  }

  async rememberMethod(method: MethodId): Promise<void> {
    try {
      await patchCaptureSettings(this.d.invoke, (cs) => (cs.lastAcquisitionMethod === method ? null : { ...cs, lastAcquisitionMethod: method }));
    } catch (e) {
      this.d.log.warn('[CaptureMode] méthode non mémorisée', text(e));
    }
  }

  async getPendingTransfers(): Promise<{ count: number }> {
    let ftp: FtpPendingTransfers | null = null;
    try {
      ftp = await this.d.invoke<FtpPendingTransfers>('ftp_pending_transfers');
    } catch {
      ftp = null;
    }
    return { count: pendingCount(ftp, METHOD_DRIVERS.ccapi.importStage?.(), this.s.pipeline) };
  }

  /** Mounted again (the page's development double mount). */
  revive(): void {
    if (!this.disposed) return;
    this.disposed = false;
    this.syncSubscriptions();
    this.scheduleAutoStart();
  }

  /** The view goes: everything stops. */
  dispose(): void {
    if (this.disposed) return;
    void this.stopAllServers('démontage');
    this.disposed = true;
    for (const t of [this.autoTimer, this.refreshTimer, this.errorTimer]) if (t !== null) this.d.clearTimer(t);
    this.autoTimer = this.refreshTimer = this.errorTimer = null;
    this.unsubscribe();
  }

  // ---- events -------------------------------------------------------------------------
  private unsubscribe(): void {
    this.subs.forEach((off) => off());
    this.subs = [];
    this.subsKey = null;
  }

  private syncSubscriptions(): void {
    const want = this.inputs.enabled && this.inputs.sessionId ? this.pairKey : null;
    if (want === this.subsKey) return;
    this.unsubscribe();
    if (want === null) return;
    this.subsKey = want;
    for (const name of EVENT_NAMES) this.subs.push(this.d.listen(name, (p) => this.handleEvent(name, (p ?? {}) as Payload)));
  }

  handleEvent(name: string, p: Payload): void {
    const method = this.inputs.method;
    const pl = this.s.pipeline;
    switch (name) {
      case 'ingest:progress': {
        if (method === 'ccapi' || method === 'mobile' || method === 'ftp') return;
        if (pl && pl.taskId.startsWith('ftp-')) return;
        const stage = String(p.stage ?? '');
        this.set({
          pipeline: { taskId: String(p.taskId ?? ''), filename: String(p.filename ?? ''), stage, progress: stageProgress(stage, p.progress as number | undefined) },
          connection: this.touch(),
        });
        return;
      }
      case 'ingest:done': {
        if (method === 'ccapi') return;
        if (pl && pl.stage !== 'receiving') this.set({ pipeline: null });
        this.set({ connection: this.touch() });
        this.scheduleRefresh();
        this.cb.onStatsChanged?.();
        this.cb.onPhotoReceived?.(p);
        return;
      }
      case 'ingest:error': {
        const filename = String(p.filename ?? '');
        const error = String(p.error ?? '');
        const taskId = String(p.taskId ?? filename);
        this.importErrors.push({ filename, error });
        this.set({ pipeline: { taskId, filename, stage: 'error', progress: 0, error }, connection: this.touch() });
        this.cb.onError?.(error);
        if (this.errorTimer !== null) this.d.clearTimer(this.errorTimer);
        this.errorTimer = this.d.setTimer(() => {
          this.errorTimer = null;
          if (this.s.pipeline?.taskId === taskId) this.set({ pipeline: null });
        }, ERROR_CLEAR_MS);
        return;
      }
      case 'ingest:duplicate': {
        if (typeof p.filename === 'string') this.duplicates.add(p.filename);
        return;
      }
      case 'ingest:import_complete': {
        if (pl && pl.stage !== 'error' && pl.stage !== 'receiving') this.set({ pipeline: null });
        const errorDetails = this.importErrors;
        this.importErrors = [];
        this.cb.onImportComplete?.({ ...(p as ImportSummary), errorDetails });
        return;
      }
      case 'ingest:connection': {
        const c = this.s.connection;
        this.set({
          connection: {
            status: String(p.status ?? c.status),
            address: (p.address as string | undefined) ?? c.address,
            port: (p.port as number | undefined) ?? c.port,
            lastActivity: this.d.now(),
          },
        });
        return;
      }
      case 'mobile:upload-start':
        this.set({ pipeline: { taskId: MOBILE_RECEPTION_TASK, filename: 'Photo du mobile', stage: 'receiving', progress: 10 }, connection: this.touch() });
        return;
      case 'mobile:photo':
        void this.importPhonePhoto(p);
        return;
      case 'ftp:upload-start':
      case 'ftp:upload-progress': {
        const filename = String(p.filename ?? '');
        if (name === 'ftp:upload-progress' && pl?.stage === 'error') return;
        const bytes = Number(p.bytes ?? 0);
        this.set({
          pipeline: { taskId: ftpTaskId(filename), filename: ftpDisplayName(filename, bytes), stage: 'receiving', progress: ftpProgress(bytes) },
          connection: this.touch(),
        });
        return;
      }
      case 'ftp:upload-failed':
        if (pl && pl.taskId === ftpTaskId(String(p.filename ?? ''))) this.set({ pipeline: null });
        return;
      case 'ftp:processing': {
        const filename = String(p.filename ?? '');
        if (pl && pl.stage === 'receiving' && pl.taskId !== ftpTaskId(filename)) return;
        this.set({ pipeline: { taskId: ftpTaskId(filename), filename, stage: 'generating_proxy', progress: 50 }, connection: this.touch() });
        return;
      }
      case 'ftp:incomplete': {
        const f = typeof p.filename === 'string' && p.filename ? p.filename : 'Une photo';
        this.d.toast({
          title: 'Photo incomplète, non importée',
          description: `${f} : le transfert a été coupé. Renvoyez-la depuis le boîtier.`,
          destructive: true,
          durationMs: INCOMPLETE_TOAST_MS,
        });
        return;
      }
      case 'capture-token:released': {
        const who = typeof p.byDeviceName === 'string' && p.byDeviceName ? p.byDeviceName : SOMEONE_ELSE;
        if (this.stopHeartbeat) this.stopHeartbeat();
        this.stopHeartbeat = null;
        this.set({ takenOverBy: who, blockedBy: who });
        void this.stopAllServers('capture reprise par un autre poste');
        return;
      }
    }
  }

  private scheduleRefresh(): void {
    if (this.refreshTimer !== null) this.d.clearTimer(this.refreshTimer);
    this.refreshTimer = this.d.setTimer(() => {
      this.refreshTimer = null;
      this.cb.refreshPhotos?.();
    }, REFRESH_DEBOUNCE_MS);
  }

  private async importPhonePhoto(p: Payload): Promise<void> {
    const path = String(p.path ?? '');
    const filename = typeof p.filename === 'string' && p.filename ? p.filename : baseName(path);
    const taskId = mobileTaskId(filename);
    this.set({ pipeline: { taskId, filename, stage: 'generating_proxy', progress: 50 } });
    const ack = (success: boolean, error: string | null) =>
      this.d.invoke('notify_mobile_photo_status', { filename, success, error }).catch((e: unknown) => this.d.log.warn('[CaptureMode] accusé au mobile', text(e)));
    const clear = () => {
      if (this.s.pipeline?.taskId === taskId) this.set({ pipeline: null });
    };
    const { sessionId, patientId } = this.inputs;
    if (!sessionId || !patientId) {
      clear();
      this.cb.onError?.(NO_SESSION_FOR_PHONE);
      await ack(false, NO_SESSION_FOR_PHONE);
      return;
    }
    this.duplicates.delete(filename);
    this.duplicates.delete(baseName(path));
    try {
      const rows = (await this.d.invoke<Record<string, unknown>[]>('ingest_import_files', { paths: [path], patientId, sessionId, acquisitionMethod: 'mobile' })) ?? [];
      if (rows.length) {
        clear();
        this.cb.refreshPhotos?.();
        for (const r of rows) {
          this.cb.onStatsChanged?.();
          this.cb.onPhotoReceived?.(r);
        }
        await ack(true, null);
      } else if (this.duplicates.has(filename) || this.duplicates.has(baseName(path))) {
        // Sent again after a lost answer: the photo is already filed.
        clear();
        await ack(true, null);
      } else {
        clear();
        await ack(false, NO_PHOTO_IMPORTED);
      }
    } catch (e) {
      const t = text(e);
      clear();
      this.cb.onError?.(t);
      await ack(false, t);
    }
  }
}

let settingsChain: Promise<unknown> = Promise.resolve();

/**
 * Reads the capture settings, changes them and writes them whole, one change
 * after the other in the page: the orientation setting and the remembered
 * method never write over each other. `change` answers null to write nothing.
 */
export function patchCaptureSettings(
  invokeFn: ControllerDeps['invoke'],
  change: (cs: Record<string, unknown>) => Record<string, unknown> | null,
): Promise<void> {
  const run = settingsChain.then(async () => {
    const cs = (await invokeFn<Record<string, unknown>>('get_capture_settings')) ?? {};
    const next = change(cs);
    if (next) await invokeFn('update_capture_settings', { settings: next });
  });
  settingsChain = run.catch(() => undefined);
  return run;
}

export const EVENT_NAMES = [
  'ingest:progress',
  'ingest:done',
  'ingest:error',
  'ingest:duplicate',
  'ingest:import_complete',
  'ingest:connection',
  'mobile:upload-start',
  'mobile:photo',
  'ftp:upload-start',
  'ftp:upload-progress',
  'ftp:upload-failed',
  'ftp:processing',
  'ftp:incomplete',
  'capture-token:released',
];

/** The remembered method, "mobile" by default or when the settings cannot be read. */
export async function rememberedMethod(invokeFn: ControllerDeps['invoke']): Promise<MethodId> {
  try {
    const cs = await invokeFn<{ lastAcquisitionMethod?: unknown }>('get_capture_settings');
    return isMethod(cs?.lastAcquisitionMethod) ? cs.lastAcquisitionMethod : 'mobile';
  } catch {
    return 'mobile';
  }
}
