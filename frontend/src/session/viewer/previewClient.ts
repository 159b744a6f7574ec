// Client of the back end's preview engine, one `PaneClient` per viewer pane:
// the pane's source and develop settings go through commands, rendered frames
// of the visible region come back through the `preview` scheme as raw RGBA.
// No React here; every outside facility is injected so that tests can drive it.
import { bridge, errorText, invoke as bridgeInvoke } from '../../foundation/bridge';
import { track as ledgerTrack, untrack as ledgerUntrack, untrackOwner as ledgerUntrackOwner } from '../../foundation/diagnostics';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import type { ZoneCopy } from '../adjustments/histogram';
import type { Histogram } from '../types';
import { outputSize, queryNumber, type DetailRequest } from './viewerMath';

export * from './viewerMath';
export * from './developParams';

export type FrameKind = 'base' | 'detail';
export const FRAME_KINDS: FrameKind[] = ['base', 'detail'];

export interface SourceInfo {
  proxyWidth: number;
  proxyHeight: number;
  originalWidth: number;
  originalHeight: number;
  originalUseful: boolean;
}

export interface PaneSource {
  photoId: string;
  proxyPath: string;
  originalPath?: string | null;
  orientation?: number | null;
}

/** A region of the proxy (proxy pixels) asked at an output size, with what comes with the frame. */
export interface FrameRegion extends DetailRequest {
  hist?: boolean;
  tier?: 'proxy';
}

/** Anything drawable that the page can release (an ImageBitmap, a canvas). */
export interface FrameBitmap {
  width: number;
  height: number;
  close?: () => void;
}

export interface Frame {
  status: 'ok';
  seq: number;
  bitmap: FrameBitmap;
  srcRect: { x: number; y: number; w: number; h: number };
  out: { w: number; h: number };
  sourceKind: string;
  sourceScale: number;
  proxyDims: { w: number; h: number } | null;
  upgradePending: boolean;
  version: number | null;
  renderMs: number | null;
  totalMs: number;
  hist: boolean;
  kind: FrameKind;
  photoId: string | null;
  meta: { pane: string; key: string; retry: boolean };
}

export type FrameAnswer = Frame | { status: 'stale'; seq: number } | { status: 'pending'; seq: number };

export interface ResponseLike {
  status: number;
  statusText?: string;
  headers: { get(name: string): string | null };
  arrayBuffer(): Promise<ArrayBuffer>;
  text(): Promise<string>;
}

export interface PaneDeps {
  fetch: (url: string, init: { cache: RequestCache; signal: AbortSignal }) => Promise<ResponseLike>;
  /**
   * The page's own body channel: frames are asked with "body=page" and their
   * pixels arrive beside the answer, which names them by "X-Body-Token".
   * Without it the pixels come in the answer's body.
   */
  bodies?: {
    take: (token: string) => Promise<ArrayBuffer>;
    recycle?: (buffer: ArrayBuffer) => void;
    /** The request at that address was given up: its body is not wanted. */
    abandon?: (url: string) => void;
  };
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  makeBitmap: (data: Uint8ClampedArray, w: number, h: number) => Promise<FrameBitmap>;
  /** The zone of a drawn bitmap scaled to `z.dw` × `z.dh`, read back as RGBA (null when the page cannot). */
  zonePixels?: (bitmap: FrameBitmap, z: ZoneCopy) => Uint8ClampedArray | null;
  /** Subscribes to a back-end event; returns its dispose function. */
  listen?: (event: string, handler: (payload: unknown) => void) => () => void;
  track?: (kind: string, bitmap: object, owner: string) => void;
  untrack?: (bitmap: object) => void;
  untrackOwner?: (owner: string) => void;
  now?: () => number;
}

export interface PaneCallbacks {
  onFrame?: (frame: Frame) => void;
  onPending?: (kind: FrameKind) => void;
  onError?: (kind: FrameKind, error: string) => void;
  onHistogram?: (h: Histogram) => void;
  /** `preview-source-ready` kind "proxy" not ok: the proxy file cannot be read. */
  onProxyUnreadable?: () => void;
  /** A source became resident: the frames are to be asked again (keys already forgotten). */
  onSourceResident?: (kind: 'proxy' | 'original') => void;
  /** The requests on their way changed (see `describe`). */
  onRequests?: (client: PaneClient) => void;
}

export const PREVIEW_ORIGIN = 'preview://localhost';

/**
 * The frame URL of a request (`pageBody`: the pixels come through the page's
 * body channel). `version`: the develop-settings version the frame is for; the
 * settings are sent just before the frame, by another way, and the engine
 * holds a frame that names settings it has not received yet until they arrive.
 * `kind`: a pane's base frames and details are asked side by side, and the
 * engine lets a frame supersede only the older ones of its kind (a detail
 * asked after a base frame must not make it stale).
 */
export function frameUrl(
  pane: string,
  seq: number,
  r: FrameRegion,
  pageBody = false,
  version = 0,
  kind: FrameKind = 'base',
): string {
  let q =
    `pane=${encodeURIComponent(pane)}&seq=${seq}` +
    `&sx=${queryNumber(r.sx)}&sy=${queryNumber(r.sy)}&sw=${queryNumber(r.sw)}&sh=${queryNumber(r.sh)}` +
    `&ow=${outputSize(r.ow)}&oh=${outputSize(r.oh)}`;
  if (r.hist) q += '&hist=1';
  if (r.tier === 'proxy') q += '&tier=proxy';
  if (pageBody) q += '&body=page';
  if (version > 0) q += `&v=${version}`;
  if (kind === 'detail') q += '&kind=detail';
  return `${PREVIEW_ORIGIN}/frame?${q}`;
}

export function histogramUrl(pane: string): string {
  return `${PREVIEW_ORIGIN}/histogram?pane=${encodeURIComponent(pane)}`;
}

/** Key of a request: source generation, settings version, region (2 decimals), output, hist and tier. */
export function requestKey(generation: number, version: number, r: FrameRegion): string {
  return [
    generation,
    version,
    r.sx.toFixed(2),
    r.sy.toFixed(2),
    r.sw.toFixed(2),
    r.sh.toFixed(2),
    Math.round(r.ow),
    Math.round(r.oh),
    r.hist ? 1 : 0,
    r.tier ?? 'auto',
  ].join('|');
}

function numbers(text: string | null, count: number): number[] | null {
  if (!text) return null;
  const parts = text.split(',').map((p) => Number.parseFloat(p.trim()));
  return parts.length === count && parts.every(Number.isFinite) ? parts : null;
}

function optionalNumber(text: string | null): number | null {
  if (text === null || text.trim() === '') return null;
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : null;
}

let sequence = 0;

/** Sequence numbers are shared by every pane of the page. */
export function nextSequence(): number {
  sequence = sequence >= Number.MAX_SAFE_INTEGER ? 1 : sequence + 1;
  return sequence;
}

export function isAbortError(e: unknown): boolean {
  return !!e && typeof e === 'object' && (e as { name?: unknown }).name === 'AbortError';
}

/** Reads one answer of the scheme. Throws the error text for errors. */
export async function readFrameAnswer(
  res: ResponseLike,
  region: FrameRegion,
  seq: number,
  makeBitmap: PaneDeps['makeBitmap'],
  bodies?: PaneDeps['bodies'],
): Promise<
  | { status: 'stale' | 'pending'; seq: number }
  | Omit<Frame, 'kind' | 'photoId' | 'meta' | 'totalMs'>
> {
  const h = (name: string) => res.headers.get(name);
  const answerSeq = optionalNumber(h('X-Frame-Seq')) ?? seq;
  if (res.status === 204) return { status: 'stale', seq: answerSeq };
  if (res.status === 202) return { status: 'pending', seq: answerSeq };
  if (res.status !== 200) {
    let body = '';
    try {
      body = await res.text();
    } catch {
      /* the status text then */
    }
    throw `preview ${res.status}: ${body || res.statusText || ''}`;
  }
  const out = numbers(h('X-Out'), 2);
  const w = out ? Math.round(out[0]) : outputSize(region.ow);
  const hgt = out ? Math.round(out[1]) : outputSize(region.oh);
  const token = h('X-Body-Token');
  let buf: ArrayBuffer;
  if (token && bodies) {
    try {
      buf = await bodies.take(token);
    } catch (e) {
      throw `preview: ${errorText(e)}`;
    }
  } else buf = await res.arrayBuffer();
  if (buf.byteLength !== w * hgt * 4) throw `preview: corps ${buf.byteLength} octets pour ${w}x${hgt}`;
  const data = new Uint8ClampedArray(buf);
  const src = numbers(h('X-Src-Rect'), 4);
  const dims = numbers(h('X-Proxy-Dims'), 2);
  // The bitmap holds its own copy: the body's buffer takes a later body at once.
  let bitmap: FrameBitmap;
  try {
    bitmap = await makeBitmap(data, w, hgt);
  } finally {
    bodies?.recycle?.(buf);
  }
  return {
    status: 'ok',
    seq: answerSeq,
    bitmap,
    srcRect: src ? { x: src[0], y: src[1], w: src[2], h: src[3] } : { x: region.sx, y: region.sy, w: region.sw, h: region.sh },
    out: { w, h: hgt },
    sourceKind: h('X-Source-Kind') || 'proxy',
    sourceScale: optionalNumber(h('X-Source-Scale')) ?? region.sw / w,
    proxyDims: dims ? { w: dims[0], h: dims[1] } : null,
    upgradePending: h('X-Upgrade-Pending') === '1',
    version: optionalNumber(h('X-Version')),
    renderMs: optionalNumber(h('X-Render-Ms')),
    hist: !!region.hist,
  };
}

interface PendingRequest {
  kind: FrameKind;
  region: FrameRegion;
  key: string;
  retry: boolean;
  /** The settings version sent when it was asked. */
  version: number;
}

interface InFlight {
  seq: number;
  url: string;
  /** When it was asked (the deps' clock). */
  at: number;
  controller: AbortController;
  request: PendingRequest;
  /** The same request was asked again while this one was on its way (the source became resident). */
  askedAgain: boolean;
}

function closeBitmap(b: FrameBitmap | null | undefined): void {
  try {
    b?.close?.();
  } catch {
    /* already closed */
  }
}

/** Lets go of a frame the caller owns. */
export function releaseFrame(f: Frame | null | undefined): void {
  if (f) closeBitmap(f.bitmap);
}

export class PaneClient {
  readonly pane: string;
  private deps: PaneDeps;
  callbacks: PaneCallbacks;
  private frames: Record<FrameKind, Frame | null> = { base: null, detail: null };
  private lastKey: Record<FrameKind, string | null> = { base: null, detail: null };
  private inFlight: Record<FrameKind, InFlight | null> = { base: null, detail: null };
  private queued: Record<FrameKind, PendingRequest | null> = { base: null, detail: null };
  /**
   * A request the engine refused because the settings it names had not
   * reached it in time (a slow settings call, not a failed one): asked again
   * once they are in place, unless another of its kind was asked meanwhile.
   */
  private refused: Record<FrameKind, PendingRequest | null> = { base: null, detail: null };
  private source: { ready: boolean; photoId: string | null; info: SourceInfo | null } = {
    ready: false,
    photoId: null,
    info: null,
  };
  private generation = 0;
  private versionCounter = 0;
  private sentVersion = 0;
  /** The highest settings version the engine has taken (its call answered). */
  private placedVersion = 0;
  private disposeListen: (() => void) | null = null;
  private closed = false;

  constructor(pane: string, deps: PaneDeps, callbacks: PaneCallbacks = {}) {
    this.pane = pane;
    this.deps = deps;
    this.callbacks = callbacks;
    if (deps.listen) this.disposeListen = deps.listen('preview-source-ready', (p) => this.handleSourceReady(p));
  }

  get sourceReady(): boolean {
    return this.source.ready;
  }

  get sourceInfo(): SourceInfo | null {
    return this.source.info;
  }

  get photoId(): string | null {
    return this.source.photoId;
  }

  get sourceGeneration(): number {
    return this.generation;
  }

  /** The highest develop-settings version sent (0 before any). */
  get version(): number {
    return this.sentVersion;
  }

  frame(kind: FrameKind): Frame | null {
    return this.frames[kind];
  }

  busy(kind: FrameKind): boolean {
    return !!this.inFlight[kind] || !!this.queued[kind];
  }

  /**
   * The requests on their way, as one line (told by a window test that waits
   * in vain for a frame): by kind the one in flight (sequence, settings
   * version, when asked), the queued and the refused ones; then the settings
   * versions sent and taken.
   */
  describe(): string {
    const kinds = FRAME_KINDS.map((kind) => {
      const f = this.inFlight[kind];
      const q = this.queued[kind];
      const r = this.refused[kind];
      const parts: string[] = [];
      if (f) parts.push(`frame ${f.seq} v${f.request.version} depuis ${Math.round(f.at)}`);
      if (q) parts.push(`suivante v${q.version}`);
      if (r) parts.push(`refusée v${r.version}`);
      return `${kind}: ${parts.join(', ') || 'rien'}`;
    });
    return `${kinds.join('; ')}; réglages v${this.sentVersion} envoyés, v${this.placedVersion} pris`;
  }

  private notify(): void {
    try {
      this.callbacks.onRequests?.(this);
    } catch {
      /* a diagnostic */
    }
  }

  /** Marks the pane as the edited one. */
  setActive(): void {
    this.deps.invoke('preview_pane_set_active', { pane: this.pane }).catch((e: unknown) => {
      logger.warn('[preview] set_active', { pane: this.pane, err: errorText(e) });
    });
  }

  /**
   * Gives the pane a photo. The same photo only aborts the requests in flight
   * (frames stay on screen); another photo resets the pane. Resolves with the
   * source facts, or null when the answer arrived for a photo the pane no
   * longer shows; rejects with the back end's text when the current source fails.
   */
  async setSource(src: PaneSource): Promise<SourceInfo | null> {
    if (this.closed) return null;
    if (src.photoId === this.source.photoId) this.abortInFlight();
    else this.reset();
    this.generation += 1;
    const gen = this.generation;
    this.source = { ready: false, photoId: src.photoId, info: null };
    let info: SourceInfo;
    try {
      info = (await this.deps.invoke('preview_pane_set_source', {
        pane: this.pane,
        photoId: src.photoId,
        proxyPath: src.proxyPath,
        originalPath: src.originalPath || null,
        orientation: src.orientation || 1,
      })) as SourceInfo;
    } catch (e) {
      if (gen !== this.generation || this.closed) return null;
      throw errorText(e);
    }
    if (gen !== this.generation || this.closed || this.source.photoId !== src.photoId) return null;
    this.source = { ready: true, photoId: src.photoId, info };
    return info;
  }

  /** Sends develop settings under a new version. Rejects with the back end's text. */
  async setAdjustments(params: Record<string, unknown>): Promise<number> {
    this.versionCounter += 1;
    const version = this.versionCounter;
    this.sentVersion = Math.max(this.sentVersion, version);
    try {
      await this.deps.invoke('preview_pane_set_adjustments', { pane: this.pane, params, version });
    } catch (e) {
      throw errorText(e);
    }
    this.placedVersion = Math.max(this.placedVersion, version);
    for (const kind of FRAME_KINDS) this.askRefusedAgain(kind);
    this.notify();
    return version;
  }

  /**
   * Asks a frame. Ignored until the source is ready and when the key equals
   * the last one of that kind; queued (latest wins) while one is in flight.
   * Answers whether something was sent or queued.
   */
  request(kind: FrameKind, region: FrameRegion): boolean {
    if (this.closed || !this.source.ready) return false;
    const key = requestKey(this.generation, this.sentVersion, region);
    if (key === this.lastKey[kind]) return false;
    this.lastKey[kind] = key;
    this.refused[kind] = null;
    const flying = this.inFlight[kind];
    if (flying && flying.request.key === key) {
      // The very request on its way is the latest: its answer serves, unless
      // it comes back pending or to be upgraded (then it goes again once).
      // Sending it twice would make the engine render the same frame twice.
      this.queued[kind] = null;
      flying.askedAgain = true;
      this.notify();
      return true;
    }
    const req: PendingRequest = { kind, region, key, retry: false, version: this.sentVersion };
    if (flying) {
      this.queued[kind] = req;
      this.notify();
      return true;
    }
    void this.send(req);
    return true;
  }

  /**
   * Takes the frame of a kind out of the pane without releasing it: the
   * caller owns its bitmap from here (a prefetched frame handed to the viewer).
   */
  detachFrame(kind: FrameKind): Frame | null {
    const f = this.frames[kind];
    this.frames[kind] = null;
    if (f) this.deps.untrack?.(f.bitmap);
    return f;
  }

  /**
   * Shows a frame rendered elsewhere (another pane's prefetched frame of this
   * photo) as this pane's frame of that kind; the pane owns it from here.
   */
  showFrame(kind: FrameKind, frame: Frame): void {
    if (this.closed) {
      closeBitmap(frame.bitmap);
      return;
    }
    if (this.frames[kind] !== frame) this.release(this.frames[kind]);
    this.frames[kind] = frame;
    this.deps.track?.(kind, frame.bitmap, this.pane);
  }

  /**
   * Counts the request of `region` under the current source and settings as
   * answered by the frame shown (see showFrame): the same request is not sent.
   */
  markAnswered(kind: FrameKind, region: FrameRegion): void {
    if (this.closed || !this.source.ready) return;
    this.lastKey[kind] = requestKey(this.generation, this.sentVersion, region);
  }

  /** Forgets the key of a kind so that the same request may be sent again. */
  forgetKey(kind: FrameKind): void {
    this.lastKey[kind] = null;
  }

  /** Drops a kind's frame and requests (the detail when it is no longer needed). */
  dropFrame(kind: FrameKind): void {
    const f = this.inFlight[kind];
    this.inFlight[kind] = null;
    this.queued[kind] = null;
    this.refused[kind] = null;
    this.giveUp(f);
    this.release(this.frames[kind]);
    this.frames[kind] = null;
    this.lastKey[kind] = null;
    this.notify();
  }

  /** Aborts the requests in flight and drops the queued ones; frames stay. */
  abortInFlight(): void {
    for (const kind of FRAME_KINDS) {
      const f = this.inFlight[kind];
      this.inFlight[kind] = null;
      this.queued[kind] = null;
      this.refused[kind] = null;
      this.lastKey[kind] = null;
      this.giveUp(f);
    }
    this.notify();
  }

  /** Aborts, forgets and releases everything of the current photo. */
  reset(): void {
    this.abortInFlight();
    for (const kind of FRAME_KINDS) {
      this.release(this.frames[kind]);
      this.frames[kind] = null;
    }
    this.deps.untrackOwner?.(this.pane);
    this.source = { ready: false, photoId: null, info: null };
  }

  /** Unmount: reset and close the pane in the engine. */
  close(): void {
    if (this.closed) return;
    this.reset();
    this.closed = true;
    this.disposeListen?.();
    this.disposeListen = null;
    this.deps.invoke('preview_pane_close', { pane: this.pane }).catch(() => undefined);
  }

  /** `preview-source-ready` {pane, kind, ok}: other panes are ignored. */
  handleSourceReady(payload: unknown): void {
    const p = (payload ?? {}) as { pane?: unknown; kind?: unknown; ok?: unknown };
    if (this.closed || p.pane !== this.pane) return;
    const kind = p.kind === 'original' ? 'original' : 'proxy';
    if (kind === 'proxy' && p.ok === false) {
      this.callbacks.onProxyUnreadable?.();
      return;
    }
    this.lastKey.base = null;
    if (kind === 'original') this.lastKey.detail = null;
    this.callbacks.onSourceResident?.(kind);
  }

  /** Aborts a request and tells the body channel its body is not wanted. */
  private giveUp(f: InFlight | null): void {
    if (!f) return;
    f.controller.abort();
    this.deps.bodies?.abandon?.(f.url);
  }

  private release(f: Frame | null): void {
    if (!f) return;
    this.deps.untrack?.(f.bitmap);
    releaseFrame(f);
  }

  private forgetIfLast(req: PendingRequest): void {
    if (this.lastKey[req.kind] === req.key) this.lastKey[req.kind] = null;
  }

  private async send(req: PendingRequest): Promise<void> {
    try {
      await this.sendOnce(req);
    } finally {
      this.notify();
    }
  }

  private async sendOnce(req: PendingRequest): Promise<void> {
    const { kind } = req;
    const seq = nextSequence();
    const controller = new AbortController();
    const bodies = this.deps.bodies;
    const url = frameUrl(this.pane, seq, req.region, !!bodies, req.version, kind);
    const now = this.deps.now ?? (() => Date.now());
    const t0 = now();
    this.inFlight[kind] = { seq, url, at: t0, controller, request: req, askedAgain: false };
    this.notify();
    const photoId = this.source.photoId;
    const current = () => this.inFlight[kind]?.seq === seq;
    let answer: Awaited<ReturnType<typeof readFrameAnswer>>;
    try {
      const res = await this.deps.fetch(url, {
        cache: 'no-store',
        signal: controller.signal,
      });
      answer = await readFrameAnswer(res, req.region, seq, this.deps.makeBitmap, bodies);
    } catch (e) {
      if (!current()) return; // a newer state replaced this request
      this.inFlight[kind] = null;
      if (!(isAbortError(e) || controller.signal.aborted)) {
        const err = errorText(e);
        if (isSettingsNotReceivedError(err) && req.version <= this.placedVersion && !req.retry) {
          // Its settings reached the engine just after it gave up on them.
          if (!this.queued[kind]) this.queued[kind] = { ...req, retry: true };
          this.sendQueued(kind);
          return;
        }
        this.forgetIfLast(req);
        if (isSettingsNotReceivedError(err) && !this.queued[kind]) this.refused[kind] = req;
        logger.warn('[preview] frame échouée', { pane: this.pane, kind, err });
        this.callbacks.onError?.(kind, err);
      }
      this.sendQueued(kind);
      return;
    }
    if (!current()) {
      if (answer.status === 'ok') closeBitmap(answer.bitmap);
      return;
    }
    const askedAgain = this.inFlight[kind]?.askedAgain ?? false;
    this.inFlight[kind] = null;
    if (answer.status === 'ok') {
      const frame: Frame = {
        ...answer,
        kind,
        photoId,
        totalMs: now() - t0,
        meta: { pane: this.pane, key: req.key, retry: req.retry },
      };
      this.release(this.frames[kind]);
      this.frames[kind] = frame;
      this.deps.track?.(kind, frame.bitmap, this.pane);
      // The frame is drawn first; the histogram (and the screen's update it
      // brings) in a later task, so that the page can show the frame between.
      this.callbacks.onFrame?.(frame);
      if (req.region.hist) setTimeout(() => void this.fetchHistogram(), 0);
      if (frame.upgradePending) {
        this.forgetIfLast(req);
        if (askedAgain) this.askAgain(req);
      }
    } else if (answer.status === 'pending') {
      this.forgetIfLast(req);
      this.callbacks.onPending?.(kind);
      if (askedAgain) this.askAgain(req);
    } else if (!this.queued[kind] && !req.retry) {
      this.queued[kind] = { ...req, retry: true };
    } else {
      this.forgetIfLast(req);
    }
    this.sendQueued(kind);
  }

  /** Sends again a kind's refused request whose settings are now in place, when nothing replaced it. */
  private askRefusedAgain(kind: FrameKind): void {
    const req = this.refused[kind];
    if (!req || req.version > this.placedVersion || this.closed) return;
    this.refused[kind] = null;
    if (this.inFlight[kind] || this.queued[kind] || this.lastKey[kind] !== null) return;
    this.lastKey[kind] = req.key;
    void this.send({ ...req, retry: false });
  }

  /** Queues once more a request that was asked again while on its way (nothing newer queued). */
  private askAgain(req: PendingRequest): void {
    if (this.queued[req.kind] || this.lastKey[req.kind] !== null) return;
    this.lastKey[req.kind] = req.key;
    this.queued[req.kind] = { ...req, retry: false };
  }

  private sendQueued(kind: FrameKind): void {
    const next = this.queued[kind];
    if (!next || this.inFlight[kind] || this.closed) return;
    this.queued[kind] = null;
    void this.send(next);
  }

  private async fetchHistogram(): Promise<void> {
    const gen = this.generation;
    try {
      const controller = new AbortController();
      const res = await this.deps.fetch(histogramUrl(this.pane), { cache: 'no-store', signal: controller.signal });
      if (res.status !== 200) return;
      const h = JSON.parse(await res.text()) as Histogram;
      if (gen !== this.generation || this.closed || !h || typeof h !== 'object') return;
      this.callbacks.onHistogram?.(h);
    } catch {
      /* no histogram this time */
    }
  }
}

// ---- the page's own facilities ---------------------------------------------

/** RGBA pixels → something drawable: an ImageBitmap, else a canvas. */
export async function makeBitmapInPage(data: Uint8ClampedArray, w: number, h: number): Promise<FrameBitmap> {
  const image = new ImageData(data, w, h);
  if (typeof createImageBitmap === 'function') {
    try {
      return await createImageBitmap(image);
    } catch {
      /* the canvas below */
    }
  }
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  canvas.getContext('2d')?.putImageData(image, 0, 0);
  return Object.assign(canvas, {
    close: () => {
      canvas.width = 0;
      canvas.height = 0;
    },
  });
}

let zoneCanvas: HTMLCanvasElement | null = null;

/** Draws a zone of a bitmap scaled into the one reused canvas and reads it back. */
export function zonePixelsInPage(bitmap: FrameBitmap, z: ZoneCopy): Uint8ClampedArray | null {
  if (!(bitmap.width > 0 && bitmap.height > 0)) return null; // closed meanwhile
  zoneCanvas ??= document.createElement('canvas');
  if (zoneCanvas.width !== z.dw) zoneCanvas.width = z.dw;
  if (zoneCanvas.height !== z.dh) zoneCanvas.height = z.dh;
  const ctx = zoneCanvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  try {
    ctx.clearRect(0, 0, z.dw, z.dh);
    ctx.drawImage(bitmap as CanvasImageSource, z.sx, z.sy, z.sw, z.sh, 0, 0, z.dw, z.dh);
    return ctx.getImageData(0, 0, z.dw, z.dh).data;
  } catch {
    return null; // the previous histogram stays
  }
}

/** The page's body channel when its process has the page extension. */
export function pageBodies(): PaneDeps['bodies'] {
  const b = bridge()?.bodies;
  try {
    if (!b || !b.available()) return undefined;
  } catch {
    return undefined;
  }
  return { take: (token) => b.take(token), recycle: (buffer) => b.recycle?.(buffer), abandon: (url) => b.abandon?.(url) };
}

export function pageDeps(): PaneDeps {
  return {
    fetch: (url, init) => window.fetch(url, init) as Promise<ResponseLike>,
    bodies: pageBodies(),
    invoke: (cmd, args) => bridgeInvoke(cmd, args),
    makeBitmap: makeBitmapInPage,
    zonePixels: zonePixelsInPage,
    listen: (event, handler) => listenSafe(event, (e) => handler(e.payload)),
    track: (kind, bitmap, owner) => ledgerTrack(kind, bitmap, owner),
    untrack: (bitmap) => ledgerUntrack(bitmap),
    untrackOwner: (owner) => ledgerUntrackOwner(owner),
    now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  };
}

/** Decodes a neighbour's source ahead of use; failures do not matter. */
export function prefetchSource(proxyPath: string | null | undefined, invoke: PaneDeps['invoke'] = (c, a) => bridgeInvoke(c, a)): void {
  if (!proxyPath) return;
  try {
    invoke('preview_prefetch_source', { proxyPath }).catch(() => undefined);
  } catch {
    /* ignored */
  }
}

// ---- pane ids ----------------------------------------------------------------

let singleCounter = 0;
let paneCounter = 0;

export function newSingleId(): string {
  singleCounter += 1;
  return `single-${singleCounter}`;
}

export function newPaneId(): string {
  paneCounter += 1;
  return `pane-${paneCounter}`;
}

export function beforePaneId(pane: string): string {
  return `${pane}-before`;
}

// ---- develop sending ------------------------------------------------------------

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
  nextFrame: (fn: () => void) => void;
  /** The clock of `push`'s change moments (performance.now() in the page). */
  now?: () => number;
}

export const pageTimers: Timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id as number),
  nextFrame: (fn) => {
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(() => fn());
    else window.setTimeout(fn, 16);
  },
  now: () => performance.now(),
};

/**
 * Single-flight sending of develop settings: a change waits 80 ms and one
 * animation frame (both counted from the change, the send going when both
 * have passed); a change made while one is being sent goes 50 ms after
 * it ends, with the latest values. The first settings of a photo are not a
 * change: `push(value, true)` sends them at once (or as soon as the send
 * under way ends), since the photo's first frame waits for them. `since`
 * is when the change was made (the user's input), when that was before the
 * push: the 80 ms count from then.
 */
export class DevelopScheduler<P> {
  private pending: { value: P } | null = null;
  private immediate = false;
  private busy = false;
  private timer: unknown = null;
  /** Tells a wait that was cut short (its animation frame may still come) from the current one. */
  private waitId = 0;
  private disposed = false;
  private onState?: (active: boolean) => void;

  constructor(
    private run: (value: P) => Promise<void>,
    private timers: Timers = pageTimers,
    onState?: (active: boolean) => void,
  ) {
    this.onState = onState;
  }

  get active(): boolean {
    return this.busy || this.timer !== null || this.pending !== null;
  }

  push(value: P, immediate = false, since?: number): void {
    if (this.disposed) return;
    this.pending = { value };
    this.immediate = immediate;
    this.onState?.(true);
    if (immediate && !this.busy) {
      this.cancelWait();
      void this.flush();
      return;
    }
    if (this.busy || this.timer !== null) return;
    // The 80 ms and the animation frame run side by side: the send goes when
    // both have passed (on a busy page the frame alone may take longer).
    const id = ++this.waitId;
    const waited = since !== undefined && this.timers.now ? Math.max(0, this.timers.now() - since) : 0;
    let left = 2;
    const passed = () => {
      if (id !== this.waitId || --left > 0) return;
      this.timer = null;
      void this.flush();
    };
    this.timer = this.timers.setTimeout(passed, Math.max(0, 80 - waited));
    this.timers.nextFrame(passed);
  }

  private async flush(): Promise<void> {
    if (this.disposed || this.busy || !this.pending) {
      this.onState?.(this.active);
      return;
    }
    const { value } = this.pending;
    this.pending = null;
    this.immediate = false;
    this.busy = true;
    try {
      await this.run(value);
    } catch {
      /* the runner reports its own failures */
    } finally {
      this.busy = false;
      if (this.pending && !this.disposed) {
        if (this.immediate) void this.flush();
        else
          this.timer = this.timers.setTimeout(() => {
            this.timer = null;
            void this.flush();
          }, 50);
      }
      this.onState?.(this.active);
    }
  }

  private cancelWait(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.waitId += 1;
  }

  dispose(): void {
    this.disposed = true;
    this.cancelWait();
    this.pending = null;
  }
}

// ---- develop errors ---------------------------------------------------------------

/** A frame refused because the settings it names had not reached the engine ("réglages v3 non reçus"). */
export function isSettingsNotReceivedError(text: string): boolean {
  return /réglages v\d+ non reçus/.test(text);
}

/** A develop error that only says a newer version already arrived. */
export function isObsoleteError(text: string): boolean {
  return text.includes('obsolète');
}

/** Texts that name a missing or unreadable proxy file. */
export function isMissingFileError(text: string): boolean {
  return text.includes('No such file or directory') || text.includes('os error 2') || text.includes('Erreur lecture fichier');
}

/** A refused source whose proxy is missing. */
export function isProxyMissingSourceError(text: string): boolean {
  return text.includes('os error 2') || text.includes('dimensions du proxy');
}
