// Base frames of the photos next to the shown one, rendered ahead while the
// viewer is idle, so that the next photo is drawn at once instead of waiting
// for the engine. Each photo is prepared on a pane of its own as the viewer
// would: its history read and replayed, its develop settings sent, the whole
// proxy asked at the viewer's base size. The frame is kept with the
// signature of the settings it was rendered with; the viewer shows it when
// the photo comes, and counts its own first request as answered when the
// settings it then sends have the same signature.
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { SectionVisibility } from '../develop';
import { loadedHistory, readEntries, type ReplayState } from '../history/replay';
import type { Histogram, PhotoRecord } from '../types';
import { developParams } from './developParams';
import { newSingleId, PaneClient, releaseFrame, type Frame, type FrameRegion, type PaneDeps, type SourceInfo } from './previewClient';
import { baseFrameSize } from './viewerMath';

/** The develop signature of a photo's settings, as the viewer compares what it sent. */
export function developSignature(photo: Pick<PhotoRecord, 'id' | 'proxyGeneration'>, paramsJson: string): string {
  return `${photo.id}|${photo.proxyGeneration ?? 0}|${paramsJson}`;
}

export interface PrefetchedFrame {
  photoId: string;
  sig: string;
  frame: Frame;
  region: FrameRegion;
  info: SourceInfo;
  /** The photo's geometry and view from its history (drawn with until the viewer has its own). */
  state: Pick<ReplayState, 'transforms' | 'view'>;
  histogram: Histogram | null;
}

/** How the viewer asks its base frame: pane size (CSS pixels), ratio, sections, histogram. */
export interface PrefetchContext {
  paneW: number;
  paneH: number;
  dpr: number;
  sectionVisibility?: SectionVisibility;
  hist: boolean;
}

/** The bitmap ledger's owner of the prepared frames. */
const LEDGER_OWNER = 'voisins';
const FRAME_WAIT_MS = 30000;
const HISTOGRAM_WAIT_MS = 2000;

export class FramePrefetcher {
  private client: PaneClient | null = null;
  private entries = new Map<string, PrefetchedFrame>();
  private wanted: PhotoRecord[] = [];
  private run = 0;
  private working = false;
  /** A start asked while earlier work was still winding down. */
  private again: PrefetchContext | null = null;
  private disposed = false;
  private disposeListen: (() => void) | null = null;
  /** Ends the frame wait under way (stop). */
  private cancelRender: (() => void) | null = null;

  /** `onChange` hears the ids of the photos ready, after every change. */
  constructor(
    private deps: PaneDeps,
    private onChange?: (ready: string[]) => void,
  ) {
    // A reset of a photo's history makes its frame stale.
    this.disposeListen =
      deps.listen?.('photo-history-changed', (p) => {
        const id = (p as { photoId?: unknown } | null)?.photoId;
        if (typeof id === 'string') this.drop(id);
      }) ?? null;
  }

  /** The photos to keep ready, most wanted first; the frames of any other are released. */
  want(photos: (PhotoRecord | null | undefined)[]): void {
    this.wanted = photos.filter((p): p is PhotoRecord => !!p && !!p.proxyPath);
    for (const id of [...this.entries.keys()]) if (!this.wanted.some((p) => p.id === id)) this.drop(id);
  }

  has(photoId: string): boolean {
    return this.entries.has(photoId);
  }

  get busy(): boolean {
    return this.working;
  }

  /**
   * Keeps a frame the viewer already has (the photo it leaves): the next
   * `want` keeps it when that photo is among the neighbours.
   */
  keep(entry: PrefetchedFrame): void {
    if (this.disposed) {
      releaseFrame(entry.frame);
      return;
    }
    this.drop(entry.photoId);
    this.entries.set(entry.photoId, entry);
    this.deps.track?.('prefetch', entry.frame.bitmap, LEDGER_OWNER);
    this.changed();
  }

  /** Hands over a photo's frame (its bitmap is the caller's from here), or null. */
  take(photoId: string): PrefetchedFrame | null {
    const e = this.entries.get(photoId) ?? null;
    if (!e) return null;
    this.entries.delete(photoId);
    this.deps.untrack?.(e.frame.bitmap);
    this.changed();
    return e;
  }

  /** Stops the work under way; what is ready stays. */
  stop(): void {
    this.run += 1;
    this.again = null;
    this.client?.abortInFlight();
    this.cancelRender?.();
  }

  /** Prepares the wanted photos that are not ready yet, one at a time. */
  async start(ctx: PrefetchContext): Promise<void> {
    if (this.disposed) return;
    if (this.working) {
      this.again = ctx;
      return;
    }
    const run = ++this.run;
    this.working = true;
    try {
      for (const photo of [...this.wanted]) {
        if (run !== this.run || this.disposed) break;
        try {
          await this.prepare(photo, ctx, run);
        } catch (e) {
          logger.debug('[Viewer] préparation de la photo voisine abandonnée', { photoId: photo.id, err: errorText(e) });
        }
      }
    } finally {
      this.working = false;
    }
    const next = this.again;
    this.again = null;
    if (next && !this.disposed) await this.start(next);
  }

  dispose(): void {
    this.disposed = true;
    this.stop();
    this.disposeListen?.();
    this.disposeListen = null;
    for (const id of [...this.entries.keys()]) this.drop(id);
    this.client?.close();
    this.client = null;
  }

  private drop(photoId: string): void {
    const e = this.entries.get(photoId);
    if (!e) return;
    this.entries.delete(photoId);
    this.deps.untrack?.(e.frame.bitmap);
    releaseFrame(e.frame);
    this.changed();
  }

  private changed(): void {
    if (!this.disposed) this.onChange?.([...this.entries.keys()]);
  }

  private pane(): PaneClient {
    if (!this.client) this.client = new PaneClient(newSingleId(), this.deps);
    return this.client;
  }

  private async prepare(photo: PhotoRecord, ctx: PrefetchContext, run: number): Promise<void> {
    const stale = () => run !== this.run || this.disposed || !this.wanted.some((p) => p.id === photo.id);
    const edits = readEntries(await this.deps.invoke('photo_get_edits', { photoId: photo.id })).entries;
    if (stale()) return;
    const all = readEntries(await this.deps.invoke('photo_get_all_history', { photoId: photo.id })).entries;
    if (stale()) return;
    const { state } = loadedHistory(edits, all);
    const params = developParams(state.adjustments, ctx.sectionVisibility);
    const sig = developSignature(photo, JSON.stringify(params));
    const had = this.entries.get(photo.id);
    if (had && had.sig === sig && !!had.region.hist === ctx.hist) {
      const { ow, oh } = baseFrameSize(ctx.paneW, ctx.paneH, had.info.proxyWidth, had.info.proxyHeight,
        state.transforms.orientationQuarterTurns, ctx.dpr);
      if (Math.abs(ow - had.region.ow) <= 2 && Math.abs(oh - had.region.oh) <= 2) return;
    }
    const client = this.pane();
    const info = await client.setSource({
      photoId: photo.id,
      proxyPath: photo.proxyPath as string,
      originalPath: photo.rawPath ?? null,
      orientation: photo.orientation ?? 1,
    });
    if (!info || stale()) return;
    await client.setAdjustments(params);
    if (stale()) return;
    const { ow, oh } = baseFrameSize(ctx.paneW, ctx.paneH, info.proxyWidth, info.proxyHeight,
      state.transforms.orientationQuarterTurns, ctx.dpr);
    const region: FrameRegion = { sx: 0, sy: 0, sw: info.proxyWidth, sh: info.proxyHeight, ow, oh, hist: ctx.hist };
    const rendered = await this.render(client, region, stale);
    if (!rendered || stale()) {
      if (rendered) releaseFrame(rendered.frame);
      return;
    }
    this.drop(photo.id);
    this.deps.track?.('prefetch', rendered.frame.bitmap, LEDGER_OWNER);
    this.entries.set(photo.id, {
      photoId: photo.id,
      sig,
      frame: rendered.frame,
      region,
      info,
      state: { transforms: state.transforms, view: state.view },
      histogram: rendered.histogram,
    });
    this.changed();
  }

  /** Asks the frame on the prefetch pane; resolves it (detached from the pane) or null. */
  private render(
    client: PaneClient,
    region: FrameRegion,
    stale: () => boolean,
  ): Promise<{ frame: Frame; histogram: Histogram | null } | null> {
    return new Promise((resolve) => {
      let frame: Frame | null = null;
      let done = false;
      const finish = (histogram: Histogram | null) => {
        if (done) return;
        done = true;
        this.cancelRender = null;
        clearTimeout(timer);
        clearTimeout(histTimer);
        client.callbacks = {};
        const f = frame ? client.detachFrame('base') : null;
        resolve(f ? { frame: f, histogram } : null);
      };
      const timer = setTimeout(() => finish(null), FRAME_WAIT_MS);
      this.cancelRender = () => finish(null);
      let histTimer: ReturnType<typeof setTimeout> | undefined;
      client.callbacks = {
        onFrame: (f) => {
          if (f.kind !== 'base') return;
          frame = f;
          if (!region.hist || stale()) finish(null);
          else histTimer = setTimeout(() => finish(null), HISTOGRAM_WAIT_MS);
        },
        onHistogram: (h) => {
          if (frame) finish(h);
        },
        onError: () => finish(null),
        onProxyUnreadable: () => finish(null),
        // The source became resident after a 202: ask again.
        onSourceResident: () => {
          if (!frame && !stale()) client.request('base', region);
        },
      };
      if (!client.request('base', region) && !client.busy('base')) finish(null);
    });
  }
}
