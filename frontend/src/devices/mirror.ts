// The live mirror of the session screen on the paired tablets: what the
// screen shows is published to them ("state", "gallery", "strokes", "geom",
// "view", "notice") and their commands are applied back. The engine holds no
// React state: the session screen feeds it its inputs with `update`, the
// device events with `setViewing` and `command`, and gives it a host that
// performs the screen's operations.
import { PC, readFinishedStroke, readStroke, RevisionLog, validColor, validIndices, validLineWidth, type TabletStroke } from './strokes';

export const THROTTLE_MS = 33;
export const DRAFT_LIFETIME_MS = 2000;
export const ECHO_WINDOW_MS = 600;
export const VERSION_DEBOUNCE_MS = 400;
export const VERSION_MIN_INTERVAL_MS = 1500;
export const VIEW_EPSILON = 0.0001;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 20;
export const COMMAND_SPACING_MS = 50;
export const NEW_VIEWER_DELAY_MS = 50;

export const SAVED_NOTICE = 'Dessins gardés sur la photo';
export const SAVE_FAILED_NOTICE = "Les dessins n'ont pas pu être gardés";
export const COMMAND_FAILED_LOG = '[Tablette] Commande non appliquée :';

export interface MirrorSession {
  patientName: string;
  title: string;
  date: string;
}

export interface MirrorPhoto {
  id: string;
  name: string;
  /** Position in the photo's edit history. */
  historyPosition: number;
  proxyGeneration: number;
}

export interface MirrorGalleryPhoto {
  id: string;
  name: string;
  thumb: string | null;
  v: string;
}

export interface MirrorGeom {
  photoId: string;
  proxyW: number;
  proxyH: number;
  /** The shown part of the frame the crop is cut from, as fractions of it. */
  region: { x: number; y: number; w: number; h: number };
  cropAngleDeg: number;
  o: { a: number; b: number; c: number; d: number };
}

export interface MirrorInputs {
  session: MirrorSession;
  /** The screen's viewing mode: "single" or any other. */
  viewMode: string;
  /** Drawing is possible (single mode outside comparison). */
  canDraw: boolean;
  photo: MirrorPhoto | null;
  gallery: MirrorGalleryPhoto[];
  drawing: boolean;
  strokes: readonly unknown[];
  canUndo: boolean;
  canRedo: boolean;
  dirty: boolean;
  loadedPhotoId: string | null;
  hasDrawings: boolean;
  /** The drawing layer is mounted (strokes can be edited). */
  layer: boolean;
  geom: MirrorGeom | null;
  view: { zoom: number; cx: number; cy: number } | null;
}

/** What the mirror asks the session screen to do. */
export interface MirrorHost {
  select(photoId: string): void;
  step(dir: 1 | -1): void;
  /**
   * zoom within 1..20; at 1 the pan is none, else (cx, cy) goes to the
   * viewer's centre. Answers whether the tablets will see another view once
   * the viewer shows it (a render later).
   */
  applyView(zoom: number, cx: number, cy: number): boolean;
  setDrawing(on: boolean): void;
  showDraft(connId: string, stroke: TabletStroke | null): void;
  addStroke?(stroke: TabletStroke): void;
  replaceStrokes?(indices: number[], strokes: TabletStroke[], commit: boolean): void;
  recolor?(indices: number[], color: string): void;
  rewidth?(indices: number[], width: number, lw: number): void;
  deleteStrokes?(indices: number[]): void;
  undo?(): void;
  redo?(): void;
  clear?(): void;
  revert?(): void;
  save?(): Promise<boolean>;
  /** The strokes the drawing tool holds now, as `MirrorInputs.strokes` gives them once the screen has rendered. */
  drawnStrokes(): readonly unknown[];
}

export type Publish = (message: { type: string; payload: unknown }, skip: string | null) => void;

export interface RemoteMsg {
  type?: unknown;
  payload?: unknown;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

type TabletViewState = MirrorInputs['view'];

/** Two views the tablets cannot tell apart (zoom and centre within the threshold). */
export function sameView(a: TabletViewState, b: TabletViewState): boolean {
  if (!a || !b) return a === b;
  return Math.abs(a.zoom - b.zoom) < VIEW_EPSILON && Math.abs(a.cx - b.cx) < VIEW_EPSILON && Math.abs(a.cy - b.cy) < VIEW_EPSILON;
}

const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

export class TabletMirror {
  private inputs: MirrorInputs | null = null;
  private viewing = 0;
  seq: number;
  private versionKey: string | null = null;
  private versionPhoto: string | null = null;
  private lastBumpAt = -Infinity;
  private versionTimer: ReturnType<typeof setTimeout> | null = null;
  readonly revisions = new RevisionLog();
  private strokesText = '';
  /** The source of the change a queued command is making. */
  private changeSource: string = PC;
  /**
   * A command ended with strokes the screen does not show yet: the next
   * change of the strokes the mirror gets is that command's, however late
   * the render that brings it.
   */
  private creditHeld = false;
  private lastState = '';
  private lastGallery = '';
  private lastGeom = '';
  private lastView: { photoId: string; zoom: number; cx: number; cy: number } | null = null;
  private viewTimer: ReturnType<typeof setTimeout> | null = null;
  private lastViewAt = -Infinity;
  private strokesTimer: ReturnType<typeof setTimeout> | null = null;
  private lastStrokesAt = -Infinity;
  private strokesSkip: string | null = null;
  /**
   * The device whose view command was last applied. The viewer shows that
   * view a render later, which under load can be long after the command:
   * the echo window opens (`at`) when the screen's view first differs from
   * the one it showed when the command came (`before`), or at once when the
   * command changed nothing.
   */
  private viewFrom: { connId: string; at: number | null; before: TabletViewState } | null = null;
  private draftTimer: ReturnType<typeof setTimeout> | null = null;
  private draftOwner: string | null = null;
  private queue: (() => unknown)[] = [];
  private queueTimer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private stopped = false;
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private host: MirrorHost,
    private publish: Publish,
    private log: (text: string, detail: unknown) => void = () => {},
    private now: () => number = () => Date.now(),
  ) {
    this.seq = this.now();
  }

  setHost(host: MirrorHost): void {
    this.host = host;
  }

  /** The number of devices that view; a new one gets the view again. */
  setViewing(count: number): void {
    const grew = count > this.viewing;
    this.viewing = count;
    if (grew) {
      this.later(NEW_VIEWER_DELAY_MS, () => {
        this.lastView = null;
        this.scheduleView();
      });
    }
  }

  update(next: MirrorInputs): void {
    if (this.stopped) return;
    const prev = this.inputs;
    this.inputs = next;
    const photoChanged = (prev?.photo?.id ?? null) !== (next.photo?.id ?? null);
    if (photoChanged || (prev && prev.drawing !== next.drawing)) this.clearDraft();
    this.trackVersion(next.photo);
    // Another photo, or drawing switched: a command's change still to come is lost with it.
    if (this.creditHeld && (photoChanged || (prev && prev.drawing !== next.drawing))) this.endCredit();
    const text = JSON.stringify(next.strokes);
    if (text !== this.strokesText) {
      if (prev) this.revisions.bump(this.changeSource);
      this.strokesText = text;
      if (this.creditHeld) this.endCredit();
    }
    const vf = this.viewFrom;
    if (vf && vf.at === null && !sameView(vf.before, next.view)) vf.at = this.now();
    this.publishState();
    this.publishGallery();
    if (
      !prev ||
      photoChanged ||
      text !== JSON.stringify(prev.strokes) ||
      prev.canUndo !== next.canUndo ||
      prev.canRedo !== next.canRedo ||
      prev.dirty !== next.dirty ||
      prev.loadedPhotoId !== next.loadedPhotoId ||
      prev.drawing !== next.drawing
    )
      this.scheduleStrokes();
    const geom = next.geom ? JSON.stringify(next.geom) : '';
    if (geom && geom !== this.lastGeom) {
      this.lastGeom = geom;
      this.send('geom', next.geom, null);
    }
    this.scheduleView();
  }

  /** The mirror ends: the devices go idle, the timers stop. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.queue = [];
    this.send('state', { mode: 'idle' }, null);
  }

  /** A device went away: its draft goes. */
  disconnected(): void {
    this.clearDraft();
  }

  // ---- publications ---------------------------------------------------------------------

  private send(type: string, payload: unknown, skip: string | null): void {
    try {
      this.publish({ type, payload }, skip);
    } catch {
      /* the devices catch up with the next message */
    }
  }

  private later(ms: number, fn: () => void): ReturnType<typeof setTimeout> {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.stopped) fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  private cancel(t: ReturnType<typeof setTimeout> | null): void {
    if (!t) return;
    clearTimeout(t);
    this.timers.delete(t);
  }

  statePayload(): unknown {
    const i = this.inputs;
    if (!i) return { mode: 'idle' };
    const index = i.photo ? i.gallery.findIndex((p) => p.id === i.photo!.id) : -1;
    return {
      mode: i.viewMode === 'single' ? 'single' : 'multi',
      session: i.session,
      photo: i.photo ? { id: i.photo.id, name: i.photo.name, seq: this.seq, index, count: i.gallery.length } : null,
      drawing: i.drawing && i.canDraw,
      canDraw: i.canDraw,
    };
  }

  private publishState(): void {
    const payload = this.statePayload();
    const text = JSON.stringify(payload);
    if (text === this.lastState) return;
    this.lastState = text;
    this.send('state', payload, null);
  }

  private publishGallery(): void {
    const photos = this.inputs?.gallery ?? [];
    const text = JSON.stringify(photos);
    if (text === this.lastGallery) return;
    this.lastGallery = text;
    this.send('gallery', { photos }, null);
  }

  strokesPayload(): unknown {
    const i = this.inputs;
    return {
      photoId: i?.photo?.id ?? null,
      rev: this.revisions.rev,
      by: this.revisions.lastSource(),
      list: i?.strokes ?? [],
      canUndo: !!i?.canUndo,
      canRedo: !!i?.canRedo,
      dirty: !!i?.dirty,
      ready: !i?.drawing || (!!i.photo && i.loadedPhotoId === i.photo.id),
    };
  }

  /** "strokes" at most once per 33 ms. */
  private scheduleStrokes(skip: string | null = null): void {
    this.strokesSkip = skip;
    if (this.strokesTimer) return;
    const wait = Math.max(0, this.lastStrokesAt + THROTTLE_MS - this.now());
    this.strokesTimer = this.later(wait, () => {
      this.strokesTimer = null;
      this.lastStrokesAt = this.now();
      this.send('strokes', this.strokesPayload(), this.strokesSkip);
      this.strokesSkip = null;
    });
  }

  /** Publishes the strokes again (a device is out of step). */
  republishStrokes(): void {
    this.scheduleStrokes();
  }

  private scheduleView(): void {
    if (this.viewing <= 0 || this.viewTimer) return;
    const v = this.inputs?.view;
    const id = this.inputs?.photo?.id;
    if (!v || !id) return;
    const last = this.lastView;
    if (last && last.photoId === id && sameView(last, v)) return;
    const wait = Math.max(0, this.lastViewAt + THROTTLE_MS - this.now());
    // A device's view seen now is its own even when the timer runs late.
    const seenFrom = this.viewSource();
    this.viewTimer = this.later(wait, () => {
      this.viewTimer = null;
      const cur = this.inputs?.view;
      const pid = this.inputs?.photo?.id;
      if (!cur || !pid || this.viewing <= 0) return;
      this.lastViewAt = this.now();
      this.lastView = { photoId: pid, ...cur };
      const fromDevice = this.viewSource() ?? seenFrom;
      this.send('view', { photoId: pid, zoom: cur.zoom, cx: cur.cx, cy: cur.cy, from: fromDevice ?? PC }, fromDevice);
    });
  }

  /** The device whose view the screen shows since less than the echo window, else null. */
  private viewSource(): string | null {
    const vf = this.viewFrom;
    return vf && vf.at !== null && this.now() - vf.at < ECHO_WINDOW_MS ? vf.connId : null;
  }

  // ---- the photo's version ----------------------------------------------------------------

  private trackVersion(photo: MirrorPhoto | null): void {
    const key = photo ? `${photo.id}|${photo.historyPosition}|${photo.proxyGeneration}` : null;
    if (key === this.versionKey) return;
    const samePhoto = !!photo && photo.id === this.versionPhoto;
    this.versionKey = key;
    this.versionPhoto = photo?.id ?? null;
    if (!photo) return;
    if (!samePhoto) {
      this.cancel(this.versionTimer);
      this.versionTimer = null;
      this.bumpVersion();
      return;
    }
    if (this.now() - this.lastBumpAt < VERSION_MIN_INTERVAL_MS) return;
    this.cancel(this.versionTimer);
    const id = photo.id;
    this.versionTimer = this.later(VERSION_DEBOUNCE_MS, () => {
      this.versionTimer = null;
      this.bumpVersion();
      if (this.inputs?.photo?.id === id) this.publishState();
    });
  }

  private bumpVersion(): void {
    this.seq += 1;
    this.lastBumpAt = this.now();
  }

  // ---- device commands -------------------------------------------------------------------

  private clearDraft(): void {
    this.cancel(this.draftTimer);
    this.draftTimer = null;
    if (this.draftOwner !== null) {
      const owner = this.draftOwner;
      this.draftOwner = null;
      this.host.showDraft(owner, null);
    }
  }

  private endCredit(): void {
    this.creditHeld = false;
    this.changeSource = PC;
  }

  /**
   * A device's command ended. The screen shows its change a render later,
   * and renders begun before it may reach the mirror first: when the drawing
   * tool holds strokes the mirror has not had yet, the credit is held for
   * them; otherwise the command's change is already counted (or there is
   * none) and the credit ends.
   */
  private holdCredit(): void {
    if (JSON.stringify(this.host.drawnStrokes()) === this.strokesText) this.endCredit();
    else this.creditHeld = true;
  }

  private enqueue(source: string, job: () => unknown): void {
    // Changes seen while the job runs, and the one it leaves for the
    // screen's next render, are credited to this device.
    this.queue.push(async () => {
      this.endCredit();
      this.changeSource = source;
      await job();
    });
    this.pump();
  }

  private pump(): void {
    if (this.running || this.queueTimer || this.stopped) return;
    const job = this.queue.shift();
    if (!job) return;
    this.running = true;
    Promise.resolve()
      .then(job)
      .catch((e: unknown) => this.log(COMMAND_FAILED_LOG, e))
      .finally(() => {
        this.running = false;
        if (this.changeSource !== PC) this.holdCredit();
        this.queueTimer = this.later(COMMAND_SPACING_MS, () => {
          this.queueTimer = null;
          this.pump();
        });
      });
  }

  /** A device's message (`remote:command`); invalid ones are ignored. */
  command(connId: string, msg: RemoteMsg): void {
    const i = this.inputs;
    if (this.stopped || !i || !msg || typeof msg.type !== 'string') return;
    const p = (msg.payload && typeof msg.payload === 'object' ? msg.payload : {}) as Record<string, unknown>;
    const current = i.photo?.id ?? null;
    const matches = p.photoId === undefined || p.photoId === null || p.photoId === current;
    const drawOn = i.drawing && i.canDraw;
    const editable = drawOn && matches && i.layer;
    const h = this.host;
    switch (msg.type) {
      case 'select':
        if (typeof p.photoId === 'string' && p.photoId !== current && i.gallery.some((g) => g.id === p.photoId)) h.select(p.photoId);
        return;
      case 'step':
        if (p.dir === 1 || p.dir === -1) h.step(p.dir);
        return;
      case 'view': {
        if (!current || p.photoId !== current || !finite(p.zoom) || !finite(p.cx) || !finite(p.cy)) return;
        const from = { connId, at: null as number | null, before: i.view };
        this.viewFrom = from;
        if (!h.applyView(clampZoom(p.zoom), p.cx, p.cy) && from.at === null) from.at = this.now();
        return;
      }
      case 'drawing':
        if (i.canDraw && typeof p.on === 'boolean' && p.on !== i.drawing) {
          this.clearDraft();
          h.setDrawing(p.on);
        }
        return;
      case 'draft': {
        if (!drawOn || !matches) return;
        const s = readStroke(p.stroke);
        if (!s) return;
        this.cancel(this.draftTimer);
        this.draftOwner = connId;
        h.showDraft(connId, s);
        this.draftTimer = this.later(DRAFT_LIFETIME_MS, () => {
          this.draftTimer = null;
          this.clearDraft();
        });
        return;
      }
      case 'draftEnd':
        this.clearDraft();
        return;
      case 'stroke': {
        if (!editable || !h.addStroke) return;
        const s = readFinishedStroke(p.stroke);
        if (!s) return;
        this.clearDraft();
        this.enqueue(connId, () => this.host.addStroke?.(s));
        return;
      }
      case 'shapes': {
        if (!editable || !Array.isArray(p.strokes)) return;
        const list = p.strokes.map(readStroke);
        if (list.some((s) => s === null)) return;
        const strokes = list as TabletStroke[];
        this.enqueue(connId, () => {
          const count = this.inputs?.strokes.length ?? 0;
          if (
            !this.revisions.check(p.rev, connId) ||
            !validIndices(p.indices, count) ||
            (p.indices as number[]).length !== strokes.length ||
            !this.host.replaceStrokes
          ) {
            this.republishStrokes();
            return;
          }
          this.host.replaceStrokes(p.indices as number[], strokes, p.phase === 'commit');
        });
        return;
      }
      case 'recolor':
      case 'rewidth':
      case 'delete': {
        if (!editable) return;
        if (msg.type === 'recolor' && !validColor(p.color)) return;
        if (msg.type === 'rewidth' && (!validLineWidth(p.lw) || !finite(p.width))) return;
        const type = msg.type;
        this.enqueue(connId, () => {
          const count = this.inputs?.strokes.length ?? 0;
          if (!this.revisions.check(p.rev, connId)) {
            this.republishStrokes();
            return;
          }
          const idx = Array.isArray(p.indices)
            ? (p.indices as unknown[]).filter((n): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 0 && n < count)
            : [];
          if (!idx.length) return;
          if (type === 'recolor') this.host.recolor?.(idx, p.color as string);
          else if (type === 'rewidth') this.host.rewidth?.(idx, p.width as number, p.lw as number);
          else this.host.deleteStrokes?.(idx);
        });
        return;
      }
      case 'undo':
      case 'redo':
      case 'clear':
      case 'revert': {
        if (!drawOn || !i.layer) return;
        const type = msg.type;
        this.enqueue(connId, () => {
          const now = this.inputs;
          if (!now) return;
          if (type === 'undo' && now.canUndo) this.host.undo?.();
          else if (type === 'redo' && now.canRedo) this.host.redo?.();
          else if (type === 'clear' && now.hasDrawings) this.host.clear?.();
          else if (type === 'revert') this.host.revert?.();
        });
        return;
      }
      case 'save': {
        if (!drawOn || !i.layer) return;
        this.enqueue(connId, async () => {
          let ok = false;
          try {
            ok = !!(await this.host.save?.());
          } catch (e) {
            this.log(COMMAND_FAILED_LOG, e);
          }
          this.send(
            'notice',
            { to: connId, text: ok ? SAVED_NOTICE : SAVE_FAILED_NOTICE, kind: ok ? 'success' : 'error' },
            null,
          );
          this.republishStrokes();
        });
        return;
      }
      default:
    }
  }
}
