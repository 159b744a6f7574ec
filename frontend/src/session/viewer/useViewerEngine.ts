// The live part of a viewer pane: its preview client (and the unedited twin
// of the before/after split), the develop settings sent to the engine, the
// frames asked for the current view, and the drawing of the canvas.
import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { logger } from '../../foundation/logger';
import { countHistogram, zoneHistogramPlan } from '../adjustments/histogram';
import type { DevelopRecord, SectionVisibility } from '../develop';
import type { Crop, Histogram, PhotoRecord, Transforms, ViewState, VisibleRect } from '../types';
import { developParams } from './developParams';
import { developSignature, FramePrefetcher, type PrefetchedFrame } from './framePrefetch';
import { changeMoment, INTERACTION_GAP_MS, isInteraction, isPointerPressed } from './pointerTracker';
import {
  baseFrameSize,
  beforePaneId,
  DevelopScheduler,
  isMissingFileError,
  isObsoleteError,
  isProxyMissingSourceError,
  PaneClient,
  pageDeps,
  planDetail,
  regionInFrame,
  viewGeometry,
  visibleProxyRegion,
  visibleRect,
  type Frame,
  type FrameRegion,
  type PaneDeps,
  type SourceInfo,
  type ViewGeometry,
} from './previewClient';
import { drawGrid, drawLoupe, drawScene, type GridStyle } from './viewerDraw';

export interface ResolutionIndicator {
  kind: 'proxy' | 'hires';
  w: number;
  h: number;
}

export interface LoupeState {
  point: { x: number; y: number };
  radius: number;
  zoomPercent: number;
}

export interface EngineOptions {
  paneId: string;
  photo: PhotoRecord | null;
  /** Whether this pane is the edited one (marked active in the engine). */
  active: boolean;
  /** The develop record; the engine gets no settings before `developReady`. */
  record: DevelopRecord | null;
  developReady: boolean;
  sectionVisibility?: SectionVisibility;
  transforms: Transforms;
  view: ViewState;
  cropping: boolean;
  /** Degrees added to the displayed rotation (crop tool's fine angle, comparison alignment). */
  extraRotation?: number;
  beforeAfter: boolean;
  split: number;
  showHistogram: boolean;
  background: string;
  grid: GridStyle | null;
  /** Suppresses the grid (a fine rotation being dragged). */
  hideGrid?: boolean;
  drawOverlay?: (ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => void;
  onHistogram?: (h: Histogram | null) => void;
  onVisibleRect?: (r: VisibleRect | null) => void;
  onProxyMissing?: (p: PhotoRecord) => void;
  onImageLoaded?: (info: { proxyWidth: number; proxyHeight: number }) => void;
  /** A refused source (any text); the pane logs it. */
  onSourceRefused?: (error: string) => void;
  /** Shows the refusal text even when the proxy-missing flow starts. */
  alwaysShowRefusal?: boolean;
  /**
   * The photos to prepare ahead, most likely next first (the single viewer's
   * neighbours): their base frames are rendered while the viewer is idle and
   * drawn at once when they are shown. Undefined: nothing is prepared.
   */
  neighbours?: (PhotoRecord | null | undefined)[];
  /** Test seam: the page's fetch, commands and bitmaps. */
  deps?: PaneDeps;
}

/** A prepared frame shown for the current photo, and the geometry it is drawn with until the photo's own arrives. */
interface Adopted {
  entry: PrefetchedFrame;
  geometry: ViewGeometry | null;
}

/** Idle time of the viewer before the neighbours' frames are prepared, and the next look when it was busy. */
const PREFETCH_IDLE_MS = 400;
const PREFETCH_RETRY_MS = 300;
/** Nor within this time after a develop change: the user is likely to go on adjusting. */
const PREFETCH_AFTER_CHANGE_MS = 1500;

function devicePixelRatio(): number {
  return typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
}

function cropOf(t: Transforms, cropping: boolean): Crop | null {
  return cropping ? null : t.crop;
}

function markAttribute(el: HTMLElement, name: string, value: number | string | null | undefined): void {
  if (value === null || value === undefined) el.removeAttribute(name);
  else if (el.getAttribute(name) !== String(value)) el.setAttribute(name, String(value));
}

/**
 * The frames on the canvas, on the stage (read by the end-to-end tests and
 * the bench, and told by a window test that waits in vain for a change):
 * `data-frame-seq` and `data-frame-version`, the base frame's sequence and
 * the settings version it was rendered with, `data-detail-seq` and
 * `data-detail-version` the same of the detail drawn over it. Set when the
 * frames are drawn, not when the screen next renders.
 */
function markDrawn(el: HTMLElement | null, base: Frame | null, detail: Frame | null = null): void {
  if (!el) return;
  markAttribute(el, 'data-frame-seq', base?.seq);
  markAttribute(el, 'data-frame-version', base?.version);
  markAttribute(el, 'data-detail-seq', detail?.seq);
  markAttribute(el, 'data-detail-version', detail?.version);
}

export function useViewerEngine(o: EngineOptions) {
  const containerRef = useRef<HTMLDivElement | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const overlayRef = useRef<HTMLCanvasElement | null>(null);
  const opts = useRef(o);
  opts.current = o;

  const [pane, setPane] = useState({ w: 0, h: 0 });
  const [dpr, setDpr] = useState(devicePixelRatio());
  const [info, setInfo] = useState<SourceInfo | null>(null);
  const [sourceTick, setSourceTick] = useState(0);
  const [firstFrame, setFirstFrame] = useState(false);
  const [timedOut, setTimedOut] = useState(false);
  const [processing, setProcessing] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [baseFailed, setBaseFailed] = useState(false);
  const [indicator, setIndicator] = useState<ResolutionIndicator | null>(null);

  const photoId = o.photo?.id ?? null;
  const photoKey = o.photo
    ? `${o.photo.id}|${o.photo.proxyPath ?? ''}|${o.photo.proxyGeneration ?? 0}|${o.photo.rawPath ?? ''}|${o.photo.orientation ?? 1}`
    : '';

  // ---- geometry -------------------------------------------------------------------
  const geometry = useMemo<ViewGeometry | null>(() => {
    if (!info || pane.w <= 0 || pane.h <= 0 || info.proxyWidth <= 0 || info.proxyHeight <= 0) return null;
    return viewGeometry({
      paneW: pane.w,
      paneH: pane.h,
      proxyW: info.proxyWidth,
      proxyH: info.proxyHeight,
      quarterTurns: o.transforms.orientationQuarterTurns,
      fineRotation: o.transforms.rotation,
      extraRotation: o.extraRotation ?? 0,
      flipH: o.transforms.flipH,
      flipV: o.transforms.flipV,
      crop: cropOf(o.transforms, o.cropping),
      photoWidth: o.photo?.width ?? null,
      zoom: o.view.zoom,
      pan: o.view.pan,
    });
  }, [info, pane.w, pane.h, o.transforms, o.cropping, o.extraRotation, o.photo?.width, o.view.zoom, o.view.pan]);
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const lastChangeAt = useRef(0);

  // ---- pane size and device pixel ratio ----------------------------------------------
  useLayoutEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      setPane((p) => (Math.abs(p.w - r.width) < 0.5 && Math.abs(p.h - r.height) < 0.5 ? p : { w: r.width, h: r.height }));
      setDpr(devicePixelRatio());
    };
    measure();
    let ro: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'function') {
      ro = new ResizeObserver(measure);
      ro.observe(el);
    }
    window.addEventListener('resize', measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, []);

  // ---- the clients -----------------------------------------------------------------------
  const clientRef = useRef<PaneClient | null>(null);
  const beforeRef = useRef<PaneClient | null>(null);
  const schedulerRef = useRef<DevelopScheduler<{ sig: string; params: Record<string, unknown>; photoId: string }> | null>(null);
  const lastSentSig = useRef<string | null>(null);
  const lastBase = useRef<{ gen: number; version: number; hist: boolean; ow: number; oh: number } | null>(null);
  const drawPending = useRef(false);
  const detailTimer = useRef<number | null>(null);
  const zoneTimer = useRef<number | null>(null);
  const zoneLast = useRef(0);
  const indicatorTimer = useRef<number | null>(null);
  const loupeRef = useRef<LoupeState | null>(null);
  const lastVisible = useRef<string>('');
  const lastDevelopAt = useRef<number | null>(null);
  const developInteraction = useRef(false);
  const lastParamsJson = useRef<string | null>(null);
  /** The photo whose develop settings the engine holds (its first base frame waits for them). */
  const settingsFor = useRef<string | null>(null);
  const prefetcherRef = useRef<FramePrefetcher | null>(null);
  const adoptedRef = useRef<Adopted | null>(null);
  const prefetchTimer = useRef<number | null>(null);
  /** The geometry and view the current photo's base frame was drawn with, and its engine histogram. */
  const baseState = useRef<{ photoId: string; transforms: Transforms; view: ViewState } | null>(null);
  const lastHistogram = useRef<{ photoId: string | null; histogram: Histogram } | null>(null);

  const deps = useMemo(() => o.deps ?? pageDeps(), [o.deps]);

  const histogramMode = (): 'engine' | 'zone' | null => {
    const c = opts.current;
    if (!c.showHistogram) return null;
    return c.cropping || c.transforms.crop ? 'zone' : 'engine';
  };

  // Drawing, coalesced to one per animation frame.
  const drawNow = useCallback(() => {
    drawPending.current = false;
    const canvas = canvasRef.current;
    const c = opts.current;
    // A prepared frame is drawn with its photo's own geometry until the
    // screen has that photo's history (its settings sent).
    const adopted = adoptedRef.current;
    const g =
      adopted && adopted.entry.photoId === c.photo?.id && settingsFor.current !== adopted.entry.photoId && adopted.geometry
        ? adopted.geometry
        : geometryRef.current;
    const client = clientRef.current;
    const ratio = devicePixelRatio();
    const el = containerRef.current;
    const w = el ? el.getBoundingClientRect().width : 0;
    const h = el ? el.getBoundingClientRect().height : 0;
    if (canvas) {
      const cw = Math.max(1, Math.round(w * ratio));
      const ch = Math.max(1, Math.round(h * ratio));
      if (canvas.width !== cw) canvas.width = cw;
      if (canvas.height !== ch) canvas.height = ch;
      const ctx = canvas.getContext('2d');
      const base = client?.frame('base') ?? null;
      const current = (f: Frame | null) => (f && f.photoId === c.photo?.id ? f : null);
      const detail = c.beforeAfter || c.cropping ? null : current(client?.frame('detail') ?? null);
      if (ctx) {
        drawScene(ctx, {
          dpr: ratio,
          width: w,
          height: h,
          background: c.background,
          geometry: g,
          base: current(base),
          detail,
          before: c.beforeAfter ? current(beforeRef.current?.frame('base') ?? null) : null,
          beforeAfter: c.beforeAfter,
          split: c.split,
        });
      }
      const drawn = current(base);
      markDrawn(el, drawn, detail);
      // Shown with its first frame, without waiting for the stage's next render.
      if (drawn && canvas.style.opacity !== '1') canvas.style.opacity = '1';
    }
    const overlay = overlayRef.current;
    if (overlay) {
      const cw = Math.max(1, Math.round(w * ratio));
      const ch = Math.max(1, Math.round(h * ratio));
      if (overlay.width !== cw) overlay.width = cw;
      if (overlay.height !== ch) overlay.height = ch;
      const ctx = overlay.getContext('2d');
      if (ctx) {
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, cw, ch);
        if (g && c.grid && !c.hideGrid) drawGrid(ctx, g, ratio, c.grid);
        if (g && c.drawOverlay) {
          ctx.save();
          try {
            c.drawOverlay(ctx, g, ratio);
          } finally {
            ctx.restore();
          }
        }
        const l = loupeRef.current;
        if (l && canvas) drawLoupe(ctx, canvas, w, h, ratio, l);
      }
    }
  }, []);

  const scheduleDraw = useCallback(() => {
    if (drawPending.current) return;
    drawPending.current = true;
    // Skipped when a frame's arrival drew the canvas meanwhile.
    const run = () => {
      if (drawPending.current) drawNow();
    };
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(run);
    else window.setTimeout(run, 16);
  }, [drawNow]);

  // ---- frames ------------------------------------------------------------------------------
  const requestBase = useCallback(() => {
    const client = clientRef.current;
    const c = opts.current;
    const el = containerRef.current;
    if (!client || !client.sourceReady || !client.sourceInfo || !el) return;
    // An edited pane's frame waits for this photo's settings: never drawn with another's.
    if (c.record && (client.version === 0 || settingsFor.current !== client.photoId)) return;
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const { proxyWidth: pw, proxyHeight: ph } = client.sourceInfo;
    let size = baseFrameSize(r.width, r.height, pw, ph, c.transforms.orientationQuarterTurns, devicePixelRatio());
    const hist = histogramMode() === 'engine';
    const last = lastBase.current;
    if (
      last &&
      last.gen === client.sourceGeneration &&
      last.version === client.version &&
      last.hist === hist &&
      Math.abs(last.ow - size.ow) <= 2
    ) {
      size = { ow: last.ow, oh: last.oh };
    }
    let region: FrameRegion = { sx: 0, sy: 0, sw: pw, sh: ph, ow: size.ow, oh: size.oh, hist };
    // The prepared frame on screen answers the photo's first request when
    // the settings sent are those it was rendered with.
    const adopted = adoptedRef.current?.entry;
    if (adopted && (adopted.photoId !== client.photoId || lastSentSig.current !== adopted.sig)) adoptedRef.current = null;
    else if (
      adopted &&
      client.frame('base') === adopted.frame &&
      !!adopted.region.hist === hist &&
      adopted.region.sw === pw &&
      adopted.region.sh === ph &&
      Math.abs(adopted.region.ow - size.ow) <= 2 &&
      Math.abs(adopted.region.oh - size.oh) <= 2
    ) {
      region = { ...region, ow: adopted.region.ow, oh: adopted.region.oh };
      client.markAnswered('base', region);
    }
    lastBase.current = { gen: client.sourceGeneration, version: client.version, hist, ow: region.ow, oh: region.oh };
    client.request('base', region);
    const twin = beforeRef.current;
    if (c.beforeAfter && twin?.sourceReady) {
      twin.request('base', { sx: 0, sy: 0, sw: pw, sh: ph, ow: size.ow, oh: size.oh });
    }
  }, []);

  const indicatorRef = useRef<ResolutionIndicator | null>(null);
  const showIndicator = useCallback((next: ResolutionIndicator | null) => {
    const cur = indicatorRef.current;
    if (next?.kind === 'hires') {
      if (indicatorTimer.current !== null) window.clearTimeout(indicatorTimer.current);
      indicatorTimer.current = null;
      if (cur?.kind !== 'hires' || cur.w !== next.w || cur.h !== next.h) {
        indicatorRef.current = next;
        setIndicator(next);
      }
      return;
    }
    // Back to the proxy: what was shown stays 900 ms.
    if (!cur || cur.kind === 'proxy') return;
    const shown = next ?? { ...cur, kind: 'proxy' as const };
    indicatorRef.current = shown;
    setIndicator(shown);
    indicatorTimer.current = window.setTimeout(() => {
      indicatorTimer.current = null;
      indicatorRef.current = null;
      setIndicator(null);
    }, 900);
  }, []);

  const clearIndicator = useCallback(() => {
    if (indicatorTimer.current !== null) window.clearTimeout(indicatorTimer.current);
    indicatorTimer.current = null;
    indicatorRef.current = null;
    setIndicator(null);
  }, []);

  const checkDetail = useCallback(() => {
    if (detailTimer.current !== null) {
      window.clearTimeout(detailTimer.current);
      detailTimer.current = null;
    }
    const client = clientRef.current;
    const c = opts.current;
    if (!client) return;
    const base = client.frame('base');
    const plan = planDetail({
      geometry: geometryRef.current,
      dpr: devicePixelRatio(),
      baseOw: base && base.photoId === c.photo?.id ? base.out.w : null,
      cropping: c.cropping,
      beforeAfter: c.beforeAfter,
      msSinceChange: Date.now() - lastChangeAt.current,
      interacting:
        isPointerPressed() ||
        (developInteraction.current && lastDevelopAt.current !== null && Date.now() - lastDevelopAt.current < INTERACTION_GAP_MS),
    });
    if (plan.action === 'drop') {
      if (client.frame('detail') || client.busy('detail')) {
        client.dropFrame('detail');
        scheduleDraw();
      }
      const i = client.sourceInfo;
      if (i) showIndicator({ kind: 'proxy', w: i.proxyWidth, h: i.proxyHeight });
      return;
    }
    if (plan.action === 'wait') {
      detailTimer.current = window.setTimeout(() => {
        detailTimer.current = null;
        checkDetail();
      }, plan.ms);
      return;
    }
    const region: FrameRegion = plan.region;
    client.request('detail', region);
    // Asked from the proxy during an interaction: asked again once it has settled.
    if (region.tier === 'proxy') {
      detailTimer.current = window.setTimeout(() => {
        detailTimer.current = null;
        checkDetail();
      }, INTERACTION_GAP_MS + 50);
    }
  }, [scheduleDraw, showIndicator]);

  const computeZoneHistogram = useCallback(() => {
    zoneTimer.current = null;
    const c = opts.current;
    const client = clientRef.current;
    const g = geometryRef.current;
    if (histogramMode() !== 'zone' || !client || !g) return;
    const base = client.frame('base');
    if (!base || base.photoId !== c.photo?.id) return;
    const region = visibleProxyRegion(g);
    if (!region) return;
    const zone = regionInFrame(region, base.srcRect, base.out);
    const plan = zoneHistogramPlan(zone, base.out.w, base.out.h);
    if (!plan) return; // under 2 × 2: the previous histogram stays
    zoneLast.current = Date.now();
    const pixels = deps.zonePixels?.(base.bitmap, plan);
    if (pixels) c.onHistogram?.(countHistogram(pixels));
  }, [deps]);

  const scheduleZoneHistogram = useCallback(() => {
    if (histogramMode() !== 'zone' || zoneTimer.current !== null) return;
    const wait = Math.max(0, 120 - (Date.now() - zoneLast.current));
    zoneTimer.current = window.setTimeout(computeZoneHistogram, wait);
  }, [computeZoneHistogram]);

  // Neighbours are prepared once the shown photo's frame is drawn and the
  // viewer has been idle a moment (nothing asked, no settings on their way).
  const schedulePrefetch = useCallback((ms = PREFETCH_IDLE_MS) => {
    if (!prefetcherRef.current) return;
    if (prefetchTimer.current !== null) window.clearTimeout(prefetchTimer.current);
    prefetchTimer.current = window.setTimeout(() => {
      prefetchTimer.current = null;
      const pf = prefetcherRef.current;
      const client = clientRef.current;
      const c = opts.current;
      const el = containerRef.current;
      if (!pf || !client || !el || !c.photo) return;
      const base = client.frame('base');
      const idle =
        !!base &&
        base.photoId === c.photo.id &&
        !client.busy('base') &&
        !client.busy('detail') &&
        !schedulerRef.current?.active &&
        !isPointerPressed() &&
        (lastDevelopAt.current === null || Date.now() - lastDevelopAt.current > PREFETCH_AFTER_CHANGE_MS);
      if (!idle) {
        schedulePrefetch(PREFETCH_RETRY_MS);
        return;
      }
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) return;
      void pf.start({
        paneW: r.width,
        paneH: r.height,
        dpr: devicePixelRatio(),
        sectionVisibility: c.sectionVisibility,
        hist: histogramMode() === 'engine',
      });
    }, ms);
  }, []);

  /**
   * The photo being left keeps its base frame among the prepared ones (the
   * previous photo is then drawn at once too), when the frame is of the
   * settings last sent and nothing newer is on its way.
   */
  const keepLeavingFrame = useCallback((client: PaneClient) => {
    const pf = prefetcherRef.current;
    const base = client.frame('base');
    const info = client.sourceInfo;
    const state = baseState.current;
    const sig = lastSentSig.current;
    const photoId = base?.photoId ?? null;
    if (!pf || !base || !info || !photoId || !sig || !state || state.photoId !== photoId) return;
    if (settingsFor.current !== photoId || base.version !== client.version || schedulerRef.current?.active) return;
    if (base.srcRect.w !== info.proxyWidth || base.srcRect.h !== info.proxyHeight || base.srcRect.x !== 0 || base.srcRect.y !== 0) return;
    const frame = client.detachFrame('base');
    if (!frame) return;
    const h = lastHistogram.current;
    pf.keep({
      photoId,
      sig,
      frame,
      region: { sx: 0, sy: 0, sw: info.proxyWidth, sh: info.proxyHeight, ow: frame.out.w, oh: frame.out.h, hist: frame.hist },
      info,
      state: { transforms: state.transforms, view: state.view },
      histogram: frame.hist && h && h.photoId === photoId ? h.histogram : null,
    });
  }, []);

  /** Shows a prepared frame as the new photo's base frame. */
  const adopt = useCallback(
    (client: PaneClient, entry: PrefetchedFrame) => {
      const c = opts.current;
      const el = containerRef.current;
      const r = el?.getBoundingClientRect();
      const t = entry.state.transforms;
      const geometry =
        r && r.width > 0 && r.height > 0
          ? viewGeometry({
              paneW: r.width,
              paneH: r.height,
              proxyW: entry.info.proxyWidth,
              proxyH: entry.info.proxyHeight,
              quarterTurns: t.orientationQuarterTurns,
              fineRotation: t.rotation,
              extraRotation: c.extraRotation ?? 0,
              flipH: t.flipH,
              flipV: t.flipV,
              crop: cropOf(t, c.cropping),
              photoWidth: c.photo?.width ?? null,
              zoom: entry.state.view.zoom,
              pan: entry.state.view.pan,
            })
          : null;
      adoptedRef.current = { entry, geometry };
      client.showFrame('base', entry.frame);
      drawNow();
      setFirstFrame(true);
      setBaseFailed(false);
      if (entry.histogram && histogramMode() === 'engine') {
        const h = entry.histogram;
        startTransition(() => opts.current.onHistogram?.(h));
      }
      schedulePrefetch();
    },
    [drawNow, schedulePrefetch],
  );

  // Creating and closing the pane.
  useEffect(() => {
    const proxyMissing = () => {
      const p = opts.current.photo;
      if (p) opts.current.onProxyMissing?.(p);
    };
    // What a frame's arrival changes on the screen besides the canvas. Skipped
    // when another frame of its kind replaced it meanwhile (that one does it).
    const afterFrame = (f: Frame) => {
      if (clientRef.current?.frame(f.kind) !== f) return;
      if (f.kind === 'base') {
        setFirstFrame(true);
        setBaseFailed(false);
        scheduleZoneHistogram();
        checkDetail();
        if (f.photoId) baseState.current = { photoId: f.photoId, transforms: opts.current.transforms, view: opts.current.view };
        schedulePrefetch();
      } else {
        const i = clientRef.current?.sourceInfo;
        if (f.sourceKind === 'original' && i) showIndicator({ kind: 'hires', w: i.originalWidth, h: i.originalHeight });
        else if (i) showIndicator({ kind: 'proxy', w: i.proxyWidth, h: i.proxyHeight });
      }
    };
    const client = new PaneClient(o.paneId, deps, {
      onFrame: (f) => {
        // Drawn at once: the frame is what the user waits for; the screen's
        // state updates come in a later task, once the page could show it.
        drawNow();
        window.setTimeout(() => afterFrame(f), 0);
      },
      onError: (kind) => {
        if (kind === 'base') setBaseFailed(true);
      },
      onHistogram: (h) => {
        // The screen's update for a histogram is not urgent: it must not hold
        // the page's thread while the next frame arrives.
        lastHistogram.current = { photoId: clientRef.current?.photoId ?? null, histogram: h };
        if (histogramMode() === 'engine') startTransition(() => opts.current.onHistogram?.(h));
      },
      onProxyUnreadable: proxyMissing,
      onSourceResident: () => {
        requestBase();
        checkDetail();
      },
      // The requests on their way, on the stage beside the drawn frames (see markDrawn).
      onRequests: (c) => {
        if (containerRef.current) markAttribute(containerRef.current, 'data-requests', c.describe());
      },
    });
    clientRef.current = client;
    const scheduler = new DevelopScheduler<{ sig: string; params: Record<string, unknown>; photoId: string }>(
      async ({ sig, params, photoId: pid }) => {
        const cl = clientRef.current;
        if (!cl || !cl.sourceReady || cl.photoId !== pid) return;
        const base = cl.frame('base');
        if (sig === lastSentSig.current && base && base.photoId === pid) {
          logger.debug('[GPU Preview] SKIP: preview identique au précédent');
          return;
        }
        // The frame is asked together with the settings, not after their
        // answer: it names their version, and the engine holds it until they
        // are in place (a frame for settings that never arrive is refused).
        const sent = cl.setAdjustments(params);
        const version = cl.version;
        // The versions sent and taken, on the stage beside the drawn frames' (see markDrawn).
        if (containerRef.current) markAttribute(containerRef.current, 'data-settings-version', version);
        const before = { sig: lastSentSig.current, settingsFor: settingsFor.current };
        lastSentSig.current = sig;
        if (cl.photoId === pid) settingsFor.current = pid;
        requestBase();
        try {
          await sent;
          if (containerRef.current) markAttribute(containerRef.current, 'data-settings-placed', version);
        } catch (e) {
          // Not in place: the same settings are sent again at the next change.
          if (lastSentSig.current === sig) lastSentSig.current = before.sig;
          if (settingsFor.current === pid && before.settingsFor !== pid) settingsFor.current = before.settingsFor;
          const text = String(e);
          if (isObsoleteError(text)) return;
          if (isMissingFileError(text)) {
            proxyMissing();
            return;
          }
          logger.warn('[GPU Preview] réglages refusés', { pane: cl.pane, err: text });
        }
      },
      undefined,
      (active) => {
        setProcessing(active);
        // The user's own frame goes first: no neighbour is prepared meanwhile.
        if (active) prefetcherRef.current?.stop();
        else schedulePrefetch();
      },
    );
    schedulerRef.current = scheduler;
    // The stage lists the photos whose frames are prepared (`data-prepared`, for the tests and the bench).
    const prefetcher =
      opts.current.neighbours !== undefined
        ? new FramePrefetcher(deps, (ready) => containerRef.current?.setAttribute('data-prepared', ready.join(' ')))
        : null;
    prefetcherRef.current = prefetcher;
    return () => {
      scheduler.dispose();
      prefetcher?.dispose();
      prefetcherRef.current = null;
      adoptedRef.current = null;
      client.close();
      beforeRef.current?.close();
      beforeRef.current = null;
      clientRef.current = null;
      schedulerRef.current = null;
      for (const t of [detailTimer, zoneTimer, indicatorTimer, prefetchTimer]) {
        if (t.current !== null) window.clearTimeout(t.current);
        t.current = null;
      }
    };
  }, [o.paneId, deps, requestBase, checkDetail, drawNow, scheduleDraw, scheduleZoneHistogram, showIndicator, schedulePrefetch]);

  // Marked active when mounted and whenever it becomes the edited pane.
  useEffect(() => {
    if (o.active) clientRef.current?.setActive();
  }, [o.active, o.paneId, deps]);

  // ---- the source ------------------------------------------------------------------------
  const shownPhoto = useRef<string | null>(null);
  useEffect(() => {
    const client = clientRef.current;
    const p = opts.current.photo;
    if (!client) return;
    const newPhoto = shownPhoto.current !== (p?.id ?? null);
    if (newPhoto) keepLeavingFrame(client);
    if (newPhoto) {
      // A new photo: thumbnail first, no indicator, fresh state.
      adoptedRef.current = null;
      shownPhoto.current = p?.id ?? null;
      setFirstFrame(false);
      setTimedOut(false);
      clearIndicator();
      lastSentSig.current = null;
      settingsFor.current = null;
      markDrawn(containerRef.current, null);
      lastBase.current = null;
      lastParamsJson.current = null;
    }
    setFailed(null);
    setBaseFailed(false);
    if (!p) {
      client.reset();
      setInfo(null);
      scheduleDraw();
      return;
    }
    if (!p.proxyPath) {
      setFailed("Impossible de charger l'image");
      return;
    }
    let cancelled = false;
    const pf = prefetcherRef.current;
    pf?.stop();
    // A prepared frame of a new photo is shown at once.
    const prepared = pf && newPhoto && !opts.current.beforeAfter ? pf.take(p.id) : null;
    const sourceSet = client.setSource({
      photoId: p.id,
      proxyPath: p.proxyPath,
      originalPath: p.rawPath ?? null,
      orientation: p.orientation ?? 1,
    });
    if (prepared) adopt(client, prepared);
    sourceSet
      .then(
        (i) => {
          if (cancelled || !i) return;
          setInfo(i);
          setSourceTick((t) => t + 1);
          opts.current.onImageLoaded?.({ proxyWidth: i.proxyWidth, proxyHeight: i.proxyHeight });
        },
        (e: unknown) => {
          if (cancelled) return;
          const text = String(e);
          opts.current.onSourceRefused?.(text);
          const missing = isProxyMissingSourceError(text);
          if (missing) opts.current.onProxyMissing?.(p);
          if (!missing || opts.current.alwaysShowRefusal) setFailed("Impossible de charger l'image");
        },
      );
    return () => {
      cancelled = true;
    };
  }, [photoKey, o.paneId, deps]);

  // The neighbours to prepare (after the source effect: a prepared frame of
  // the photo just shown is taken before the list drops it).
  const neighboursKey = (o.neighbours ?? []).map((n) => (n ? `${n.id}:${n.proxyGeneration ?? 0}:${n.proxyPath ?? ''}` : '')).join(',');
  useEffect(() => {
    prefetcherRef.current?.want(opts.current.neighbours ?? []);
  }, [neighboursKey]);

  // After 6 s the canvas shows whatever arrived.
  useEffect(() => {
    if (!photoId || firstFrame) return;
    const t = window.setTimeout(() => setTimedOut(true), 6000);
    return () => window.clearTimeout(t);
  }, [photoId, firstFrame]);

  // ---- develop settings ---------------------------------------------------------------------
  const params = useMemo(
    () => (o.record ? developParams(o.record, o.sectionVisibility) : null),
    [o.record, o.sectionVisibility],
  );
  const paramsJson = useMemo(() => (params ? JSON.stringify(params) : null), [params]);
  useEffect(() => {
    const p = opts.current.photo;
    const client = clientRef.current;
    if (!p || !client || !params || !paramsJson || !o.developReady || !client.sourceReady) return;
    if (lastParamsJson.current !== null && lastParamsJson.current !== paramsJson) {
      // A settings change close to the previous one (or made with the pointer pressed) is an interaction.
      const now = Date.now();
      developInteraction.current = isInteraction(now, lastDevelopAt.current);
      lastDevelopAt.current = now;
    }
    lastParamsJson.current = paramsJson;
    const sig = developSignature(p, paramsJson);
    // The photo's first settings go at once; changes wait (80 ms and a frame, then 50 ms).
    schedulerRef.current?.push({ sig, params, photoId: p.id }, settingsFor.current !== p.id, changeMoment());
  }, [paramsJson, o.developReady, sourceTick]);

  // The unedited pane never gets settings: its frame is asked as soon as its source is there.
  useEffect(() => {
    if (o.record === null && sourceTick > 0) requestBase();
  }, [o.record, sourceTick, requestBase]);

  // ---- the before/after twin ---------------------------------------------------------------
  useEffect(() => {
    const p = opts.current.photo;
    if (!o.beforeAfter || !p?.proxyPath) {
      if (beforeRef.current) {
        beforeRef.current.close();
        beforeRef.current = null;
        scheduleDraw();
      }
      if (!o.beforeAfter) checkDetail();
      return;
    }
    let twin = beforeRef.current;
    if (!twin) {
      twin = new PaneClient(beforePaneId(o.paneId), deps, {
        onFrame: () => scheduleDraw(),
        onSourceResident: () => requestBase(),
      });
      beforeRef.current = twin;
    }
    const mine = twin;
    let cancelled = false;
    mine
      .setSource({ photoId: p.id, proxyPath: p.proxyPath, originalPath: p.rawPath ?? null, orientation: p.orientation ?? 1 })
      .then(
        (i) => {
          if (cancelled || !i || beforeRef.current !== mine) return;
          requestBase();
        },
        () => undefined,
      );
    checkDetail();
    return () => {
      cancelled = true;
    };
  }, [o.beforeAfter, photoKey, o.paneId, deps]);

  // ---- view changes --------------------------------------------------------------------------
  useEffect(() => {
    lastChangeAt.current = Date.now();
    requestBase();
    checkDetail();
    scheduleZoneHistogram();
    scheduleDraw();
    const r = geometry ? visibleRect(geometry) : null;
    const key = r ? [r.x, r.y, r.w, r.h].map((v) => v.toFixed(4)).join(',') : 'null';
    if (key !== lastVisible.current) {
      lastVisible.current = key;
      opts.current.onVisibleRect?.(r);
    }
  }, [geometry, dpr, o.beforeAfter, o.cropping, requestBase, checkDetail, scheduleDraw, scheduleZoneHistogram]);

  const gridKey = o.grid ? JSON.stringify(o.grid) : '';
  useEffect(() => {
    scheduleDraw();
  }, [o.split, o.background, gridKey, o.hideGrid, o.drawOverlay, scheduleDraw]);

  // The histogram source may change without a view change (panel opened, crop stored).
  useEffect(() => {
    if (!o.showHistogram) return;
    if (histogramMode() === 'engine') {
      clientRef.current?.forgetKey('base');
      requestBase();
    } else scheduleZoneHistogram();
  }, [o.showHistogram, o.cropping, !!o.transforms.crop]);

  useEffect(() => () => opts.current.onVisibleRect?.(null), []);

  const setLoupe = useCallback(
    (l: LoupeState | null) => {
      loupeRef.current = l;
      scheduleDraw();
    },
    [scheduleDraw],
  );

  return {
    containerRef,
    canvasRef,
    overlayRef,
    geometry,
    pane,
    dpr,
    info,
    firstFrame,
    canvasShown: firstFrame || timedOut,
    loading: !!photoId && !firstFrame && !failed && !baseFailed,
    processing,
    failed,
    indicator,
    setLoupe,
    redraw: scheduleDraw,
  };
}
