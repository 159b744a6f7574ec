// The comparison mode of the session screen ("Superposition"): two photos of
// the multi-view drawn one over the other, the top one aligned by hand and
// then cropped so that both frame the same view. The screen keeps the
// selection; this hook keeps the comparison's own state (reference lock,
// swap, opacity, alignment, coverage, the matched crop) and the edit states
// of the two photos, and hands the screen its viewer, sidebar, header entry,
// toolbar and dialogs.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Layers } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet, storageSet } from '../../foundation/storage';
import type { PhotoHistoryHandle } from '../history/handle';
import { usePhotoCompleteHistory } from '../history/usePhotoCompleteHistory';
import { regeneratePhotoThumbnail } from '../filmstrip/menu';
import { isReferenceEntry } from '../rules/order';
import type { SelectionAction, SelectionState } from '../rules/selection';
import type { ToolId } from '../tools/toolTypes';
import type { PhotoRecord, SidebarTab, ViewState } from '../types';
import { assertCropSource } from '../viewer/geometryAssert';
import { applyVec, invert, viewGeometry, wheelFactor, type ViewGeometry } from '../viewer/viewerMath';
import type { Box } from '../crop/cropRules';
import {
  AUTO_LOG,
  cropCoordsForBothPhotos,
  MANUAL_LOG,
  manualCropRefusal,
  manualResultUsable,
  placementFromGeometry,
  planAutoCrop,
  recadrerButton,
  SEND_LOG,
  type Coverage,
  type LogLine,
  type ManualCropResult,
  type PhotoCropCoords,
  type Placement,
} from '../crop/matchedCropRules';
import {
  ALIGN_ZOOM_MAX,
  ALIGN_ZOOM_MIN,
  alignmentFromPaneView,
  chooseMatchMode,
  comparisonAvailable,
  comparisonEntryTitle,
  comparisonPair,
  comparisonRoles,
  flipSideFlags,
  keepLock,
  magnifiedView,
  MATCH_DEFAULT_MODE_KEY,
  MATCH_DEFAULT_OPACITY,
  parseMatchDefaultMode,
  rotateSideTurns,
  startComparison,
  stepAlignZoom,
  stepFineRotation,
  swapComparison,
  typedAlignZoom,
  wheelMagnification,
  zoomOffsetPercent,
  type CompareState,
  type MatchDefaultMode,
} from './compareRules';
import { AlignmentControls } from './AlignmentControls';
import { alignmentFromProxyTransform, AUTO_ALIGN_MIRRORED, autoAlignOutcome, type AlignAnswer } from './autoAlign';
import { ComparisonNotice } from './ComparisonNotice';
import { ComparisonToolbar } from './ComparisonToolbar';
import { ManualCropRefusalDialog, PinnedReferencesDialog } from './ComparisonDialogs';
import { MatchCropPanel, initialMatchFormat, type MatchFormat } from './MatchCropPanel';
import type { ComparisonViewerProps } from './ComparisonViewer';

export interface ComparisonArgs {
  sel: SelectionState;
  /** The multi-view's slots, following their records. */
  slots: PhotoRecord[];
  /** The selection as it is now (after a dispatch, before the next render). */
  getSel: () => SelectionState;
  dispatch: (a: SelectionAction) => unknown;
  /** The screen's editing handle (the current photo). */
  handle: PhotoHistoryHandle;
  activeTool: ToolId | null;
  setActiveTool: (t: ToolId | null) => void;
  setTab: (t: SidebarTab) => void;
  onError: (text: string) => void;
  reloadPhotos: () => Promise<unknown>;
  patchPhoto: (id: string, patch: Partial<PhotoRecord>) => void;
}

/** The top photo's alignment: its own view (before the magnification), fine rotation and the global magnification. */
export interface Alignment {
  view: ViewState;
  fine: number;
  mag: number;
}

export interface ComparisonApi {
  on: boolean;
  available: boolean;
  /** The locked (bottom) photo while on, for the selection's clicks and arrows. */
  lockedId: string | null;
  /** The matched crop's frame is shown. */
  cropping: boolean;
  toggle: () => void;
  stop: () => void;
  /** Key C and the crop button. */
  toggleCrop: () => void;
  /** Enter and "Appliquer". */
  applyCrop: () => Promise<void>;
  cancelCrop: () => void;
  rotateCurrent: (dir: 'left' | 'right' | '180') => void;
  flipCurrent: (axis: 'horizontal' | 'vertical') => void;
  /** Operations of the comparison viewer. */
  rotateSide: (photoId: string, side: 'left' | 'right' | '180') => Promise<void>;
  flipSide: (photoId: string, axis: 'H' | 'V') => Promise<void>;
  getCropCoordsForBothPhotos: (rect: Box, logs?: LogLine[]) => ManualCropResult | null;
  reloadEditorStates: () => Promise<void>;
  autoCrop: () => Promise<void>;
  /** The viewer while on (the screen adds the background and the proxy-repair callback). */
  viewerProps: Omit<ComparisonViewerProps, 'bgColor' | 'onProxyMissing'> | null;
  /** The filmstrip badges of the pair ("Dessous", "Dessus"). */
  roles: Record<string, string[]>;
  /** The edition tab's content while on. */
  panel: ReactNode;
  headerButton: ReactNode;
  toolbar: ReactNode;
  dialogs: ReactNode;
}

const NO_STATE: CompareState = { lockedId: null, swapped: false };
const SIDES = { left: 'left', right: 'right', '180': '180' } as const;

function clampZoom(v: ViewState): ViewState {
  return { zoom: Math.max(ALIGN_ZOOM_MIN, v.zoom || 1), pan: { x: v.pan?.x ?? 0, y: v.pan?.y ?? 0 } };
}

function placementSummary(p: Placement | null): Record<string, unknown> | null {
  if (!p) return null;
  const r = (v: number) => Math.round(v * 100) / 100;
  return {
    scale: r(p.scale),
    centre: [r(p.centerX), r(p.centerY)],
    inscrit: [r(p.insLeft), r(p.insTop), r(p.insRight), r(p.insBottom)],
    cadre: [r(p.rotProxyW), r(p.rotProxyH)],
    angle: p.rotationAngle,
  };
}

export function useComparison(a: ComparisonArgs): ComparisonApi {
  const { sel, slots, handle } = a;
  const [on, setOn] = useState(false);
  const [cstate, setCstate] = useState<CompareState>(NO_STATE);
  const [opacity, setOpacity] = useState(MATCH_DEFAULT_OPACITY);
  const [align, setAlign] = useState<Alignment>({ view: { zoom: 1, pan: { x: 0, y: 0 } }, fine: 0, mag: 1 });
  const [busy, setBusy] = useState(false);
  const [coverage, setCoverage] = useState<Coverage | null>(null);
  const [cropping, setCropping] = useState(false);
  const [frame, setFrame] = useState<Box | null>(null);
  const [format, setFormat] = useState<MatchFormat>(initialMatchFormat);
  const [refusal, setRefusal] = useState(false);
  const [pinned, setPinned] = useState<number | null>(null);
  const [autoAlign, setAutoAlign] = useState<{ busy: boolean; note: string | null }>({ busy: false, note: null });

  const geo = useRef<{ top: ViewGeometry | null; bottom: ViewGeometry | null }>({ top: null, bottom: null });
  const containerRef = useRef<HTMLDivElement | null>(null);
  const busyRef = useRef(false);
  const cropRef = useRef(false);
  cropRef.current = cropping;

  // ---- the pair -------------------------------------------------------------------
  const multiIds = useMemo(() => (sel.viewMode === 'multi' ? slots.map((s) => s.id) : []), [sel.viewMode, slots]);
  const available = comparisonAvailable(sel.viewMode, multiIds.length);
  const lockedId = on ? keepLock(cstate.lockedId, multiIds) : null;
  const pairIds = on ? comparisonPair(multiIds, { ...cstate, lockedId }) : null;
  const pairKey = pairIds ? `${pairIds[0]}|${pairIds[1]}` : '';
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const roles = useMemo(() => comparisonRoles(pairIds), [pairKey]);
  const bottom = pairIds ? (slots.find((s) => s.id === pairIds[0]) ?? null) : null;
  const top = pairIds ? (slots.find((s) => s.id === pairIds[1]) ?? null) : null;
  const lockOn = !!lockedId;
  const currentId = sel.currentId;

  // Edit states of the two photos: the screen's handle for the current photo, an own one for the other.
  const ownBottom = usePhotoCompleteHistory(bottom && bottom.id !== currentId ? bottom.id : null, bottom?.orientation ?? 1, bottom?.exifJson ?? null);
  const ownTop = usePhotoCompleteHistory(top && top.id !== currentId ? top.id : null, top?.orientation ?? 1, top?.exifJson ?? null);
  const bottomHandle = bottom && bottom.id === currentId ? handle : ownBottom;
  const topHandle = top && top.id === currentId ? handle : ownTop;

  const latest = useRef({ a, on, cstate, multiIds, bottom, top, lockOn, align, coverage, frame, bottomHandle, topHandle });
  latest.current = { a, on, cstate, multiIds, bottom, top, lockOn, align, coverage, frame, bottomHandle, topHandle };

  // ---- start and end --------------------------------------------------------------
  const start = useCallback(() => {
    const { a: args, multiIds: ids } = latest.current;
    const mode = parseMatchDefaultMode(storageGet(MATCH_DEFAULT_MODE_KEY));
    setCstate(startComparison(mode, ids));
    setOpacity(MATCH_DEFAULT_OPACITY);
    setCoverage(null);
    setCropping(false);
    setFrame(null);
    setAutoAlign({ busy: false, note: null });
    geo.current = { top: null, bottom: null };
    if (args.activeTool) args.setActiveTool(null);
    args.setTab('edition');
    setOn(true);
    logger.info('[Comparaison] mode comparaison activé', { paire: ids, verrou: mode });
  }, []);

  const stop = useCallback(() => {
    if (!latest.current.on) return;
    setOn(false);
    setCstate(NO_STATE);
    setCoverage(null);
    setCropping(false);
    setFrame(null);
    setRefusal(false);
    geo.current = { top: null, bottom: null };
    logger.info('[Comparaison] mode comparaison désactivé');
  }, []);

  const referencesInView = useCallback(() => {
    const s = latest.current.a.getSel();
    return s.viewMode === 'multi' ? s.slots.filter((p) => isReferenceEntry(p, s.references)) : [];
  }, []);

  const toggle = useCallback(() => {
    const s = latest.current.a.getSel();
    if (latest.current.on) {
      stop();
      return;
    }
    if (!comparisonAvailable(s.viewMode, s.slots.length)) return;
    const refs = referencesInView();
    if (refs.length) {
      setPinned(refs.length);
      return;
    }
    start();
  }, [start, stop, referencesInView]);

  const confirmPinned = useCallback(() => {
    setPinned(null);
    const { a: args } = latest.current;
    for (const r of [...args.getSel().references]) args.dispatch({ type: 'removeReference', id: r.id });
    const s = args.getSel();
    if (s.viewMode === 'multi' && comparisonAvailable(s.viewMode, s.slots.length) && !referencesInView().length) start();
  }, [start, referencesInView]);

  // Ends as soon as the multi-view no longer holds two photos.
  useEffect(() => {
    if (on && !available) stop();
  }, [on, available, stop]);

  // A locked photo that left the multi-view loses its lock.
  useEffect(() => {
    if (on && cstate.lockedId && !multiIds.includes(cstate.lockedId)) setCstate((c) => ({ ...c, lockedId: null }));
  }, [on, cstate.lockedId, multiIds]);

  // The active slot and the current photo follow the top photo.
  useEffect(() => {
    if (!on || !pairIds) return;
    const s = latest.current.a.getSel();
    const index = s.slots.findIndex((p) => p.id === pairIds[1]);
    if (index >= 0 && (s.currentId !== pairIds[1] || s.activeSlot !== index)) latest.current.a.dispatch({ type: 'slotClick', index });
    // Only when the pair changes: the arrows may still move the active slot without a lock.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [on, pairKey]);

  // ---- alignment ------------------------------------------------------------------
  const storedTop = clampZoom(topHandle.view);
  const storedBottom = clampZoom(bottomHandle.view);
  const storedKey = `${pairKey}|${storedTop.zoom}|${storedTop.pan.x}|${storedTop.pan.y}`;
  const resetAlignment = useCallback((view: ViewState) => setAlign({ view: clampZoom(view), fine: 0, mag: 1 }), []);
  useEffect(() => {
    if (on) resetAlignment(storedTop);
    // The stored view is read through its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [on, storedKey, resetAlignment]);

  // What the automatic alignment said belongs to its pair.
  useEffect(() => setAutoAlign((st) => (st.note ? { ...st, note: null } : st)), [pairKey]);

  const setAlignZoom = useCallback((zoom: number) => {
    setAlign((al) => ({ ...al, view: { ...al.view, zoom: Math.min(ALIGN_ZOOM_MAX, Math.max(ALIGN_ZOOM_MIN, zoom)) } }));
  }, []);
  const stepZoom = useCallback((step: number) => setAlign((al) => ({ ...al, view: { ...al.view, zoom: stepAlignZoom(al.view.zoom, step) } })), []);
  const typeZoom = useCallback((offset: number) => setAlignZoom(typedAlignZoom(clampZoom(latest.current.topHandle.view).zoom, offset)), [setAlignZoom]);
  const stepRotation = useCallback((step: number) => setAlign((al) => ({ ...al, fine: stepFineRotation(al.fine, step) })), []);
  const typeRotation = useCallback((v: number) => setAlign((al) => ({ ...al, fine: Math.round(v * 10) / 10 })), []);

  /** The top pane's view changed by the user (drag or wheel on the viewer). */
  const onTopPaneView = useCallback((paneView: ViewState) => {
    setAlign((al) => {
      const v = alignmentFromPaneView(paneView, al.mag);
      const zoom = Math.min(ALIGN_ZOOM_MAX, Math.max(ALIGN_ZOOM_MIN, v.zoom));
      return { ...al, view: { zoom, pan: v.pan } };
    });
  }, []);

  // A drag moves the top photo; the moves of one animation frame are applied together.
  const pendingPan = useRef<{ dx: number; dy: number } | null>(null);
  const panFrame = useRef<number | null>(null);
  const applyPan = useCallback(() => {
    panFrame.current = null;
    const d = pendingPan.current;
    pendingPan.current = null;
    const g = geo.current.top;
    if (!d || !g) return;
    setAlign((al) => {
      const paneZoom = al.view.zoom * al.mag;
      const v = applyVec(invert(g.panBasis), d.dx / paneZoom, d.dy / paneZoom);
      return { ...al, view: { ...al.view, pan: { x: al.view.pan.x + v.x, y: al.view.pan.y + v.y } } };
    });
  }, []);
  const onPan = useCallback(
    (dx: number, dy: number) => {
      const p = pendingPan.current ?? { dx: 0, dy: 0 };
      pendingPan.current = { dx: p.dx + dx, dy: p.dy + dy };
      if (panFrame.current !== null) return;
      panFrame.current =
        typeof window.requestAnimationFrame === 'function' ? window.requestAnimationFrame(applyPan) : window.setTimeout(applyPan, 16);
    },
    [applyPan],
  );

  // The wheel zooms the top photo about the pointer; with ctrl it magnifies both.
  const lastWheel = useRef(0);
  const onWheel = useCallback((e: { x: number; y: number; deltaY: number; ctrl: boolean }) => {
    if (e.deltaY === 0) return;
    if (e.ctrl) {
      setAlign((al) => ({ ...al, mag: wheelMagnification(al.mag, e.deltaY) }));
      return;
    }
    const g = geo.current.top;
    if (cropRef.current || !g) return;
    const now = Date.now();
    const f = wheelFactor(now - lastWheel.current);
    lastWheel.current = now;
    const d = applyVec(invert(g.panBasis), e.x - g.input.paneW / 2, e.y - g.input.paneH / 2);
    setAlign((al) => {
      const next = Math.min(ALIGN_ZOOM_MAX, Math.max(ALIGN_ZOOM_MIN, e.deltaY < 0 ? al.view.zoom * f : al.view.zoom / f));
      const k = 1 / (next * al.mag) - 1 / (al.view.zoom * al.mag);
      return { ...al, view: { zoom: next, pan: { x: al.view.pan.x + d.x * k, y: al.view.pan.y + d.y * k } } };
    });
  }, []);
  useEffect(
    () => () => {
      if (panFrame.current === null) return;
      if (typeof window.requestAnimationFrame === 'function') window.cancelAnimationFrame(panFrame.current);
      else window.clearTimeout(panFrame.current);
    },
    [],
  );

  // ---- lock and swap ------------------------------------------------------------------
  const chooseMode = useCallback((mode: MatchDefaultMode) => {
    storageSet(MATCH_DEFAULT_MODE_KEY, mode);
    const { on: isOn, multiIds: ids } = latest.current;
    if (isOn) setCstate((c) => chooseMatchMode(mode, ids, { ...c, lockedId: keepLock(c.lockedId, ids) }));
  }, []);
  const swap = useCallback(() => {
    const ids = latest.current.multiIds;
    setCstate((c) => swapComparison(ids, { ...c, lockedId: keepLock(c.lockedId, ids) }));
  }, []);

  // ---- automatic alignment ---------------------------------------------------------------
  // The back end lays the top photo over the bottom one (faces, else the mouth); its
  // transform between the two proxies becomes the top photo's alignment.
  const autoAlignBusy = useRef(false);
  const alignAutomatically = useCallback(async () => {
    const { bottom: b, top: t } = latest.current;
    if (!b || !t || autoAlignBusy.current) return;
    autoAlignBusy.current = true;
    setAutoAlign({ busy: true, note: null });
    let note: string;
    try {
      const answer = await invoke<AlignAnswer>('comparison_align_images', { beforeId: b.id, afterId: t.id, method: 'auto' });
      const outcome = autoAlignOutcome(answer);
      note = outcome.note;
      const now = latest.current;
      const gb = geo.current.bottom;
      const gt = geo.current.top;
      logger.info('[Comparaison] alignement automatique', {
        dessous: b.id,
        dessus: t.id,
        methode: answer.method,
        echelle: answer.scale,
        decalage: answer.offset,
        rotation: answer.rotation,
        confiance: answer.confidence,
      });
      if (outcome.apply && now.bottom?.id === b.id && now.top?.id === t.id && gb && gt) {
        const next = alignmentFromProxyTransform(gb, gt, answer, now.align);
        if (next) setAlign((al) => ({ ...al, view: next.view, fine: next.fine }));
        else note = AUTO_ALIGN_MIRRORED;
      }
    } catch (e) {
      note = `Alignement automatique impossible : ${errorText(e)}`;
      logger.warn('[Comparaison] alignement automatique impossible', { error: errorText(e) });
    } finally {
      autoAlignBusy.current = false;
    }
    setAutoAlign({ busy: false, note });
  }, []);

  // ---- the viewer's operations -------------------------------------------------------------
  const handleOf = useCallback((photoId: string): PhotoHistoryHandle | null => {
    const { bottom: b, top: t, bottomHandle: bh, topHandle: th } = latest.current;
    if (b && b.id === photoId) return bh;
    if (t && t.id === photoId) return th;
    return null;
  }, []);

  const rotateSide = useCallback(
    async (photoId: string, side: 'left' | 'right' | '180') => {
      const h = handleOf(photoId);
      if (!h) return;
      h.setTransforms((t) => ({ ...t, orientationQuarterTurns: rotateSideTurns(t.orientationQuarterTurns, SIDES[side]) }));
      await new Promise((r) => setTimeout(r, 0));
      await h.flushPendingSave();
    },
    [handleOf],
  );
  const flipSide = useCallback(
    async (photoId: string, axis: 'H' | 'V') => {
      const h = handleOf(photoId);
      if (!h) return;
      h.setTransforms((t) => ({ ...t, ...flipSideFlags(t, axis) }));
      await new Promise((r) => setTimeout(r, 0));
      await h.flushPendingSave();
    },
    [handleOf],
  );
  const rotateCurrent = useCallback(
    (dir: 'left' | 'right' | '180') => {
      const id = latest.current.a.getSel().currentId;
      if (id) void rotateSide(id, dir);
    },
    [rotateSide],
  );
  const flipCurrent = useCallback(
    (axis: 'horizontal' | 'vertical') => {
      const id = latest.current.a.getSel().currentId;
      if (id) void flipSide(id, axis === 'horizontal' ? 'H' : 'V');
    },
    [flipSide],
  );

  const reloadEditorStates = useCallback(async () => {
    const { bottomHandle: bh, topHandle: th } = latest.current;
    await Promise.allSettled([th.reload(undefined, { keepView: true }), bh.reload(undefined, { keepView: true })]);
  }, []);

  const getCropCoordsForBothPhotos = useCallback((rect: Box, logs: LogLine[] = []) => {
    const b = placementFromGeometry(geo.current.bottom);
    const t = placementFromGeometry(geo.current.top);
    return cropCoordsForBothPhotos(rect, b, t, logs);
  }, []);

  /** Sends one crop; true when the back end took it. */
  const applyOne = useCallback(async (photo: PhotoRecord | null, c: PhotoCropCoords | null): Promise<boolean> => {
    const args = latest.current.a;
    if (!photo || !c) {
      logger.warn(SEND_LOG.missing, { photoId: photo?.id ?? null });
      return false;
    }
    const params = {
      photoId: photo.id,
      x: Math.round(c.x),
      y: Math.round(c.y),
      width: Math.max(1, Math.round(c.width)),
      height: Math.max(1, Math.round(c.height)),
      rotationAngle: c.rotationAngle,
      sourceWidth: Math.round(c.sourceWidth),
      sourceHeight: Math.round(c.sourceHeight),
      padOutside: c.padOutside,
    };
    logger.info(SEND_LOG.sending, {
      photoId: photo.id,
      cadre: { x: params.x, y: params.y, width: params.width, height: params.height },
      rotationAngle: params.rotationAngle,
      source: { width: params.sourceWidth, height: params.sourceHeight },
      fiche: { width: photo.width ?? null, height: photo.height ?? null },
      padOutside: params.padOutside,
    });
    try {
      assertCropSource(photo, params.sourceWidth, params.sourceHeight);
      await invoke('photo_apply_crop', { params });
      await args.reloadPhotos();
      return true;
    } catch (e) {
      const text = errorText(e);
      logger.error(SEND_LOG.failed, { photoId: photo.id, error: text });
      args.onError(text);
      return false;
    }
  }, []);

  // ---- automatic crop ("Recadrer") ---------------------------------------------------------
  const autoCrop = useCallback(async () => {
    if (busyRef.current) return;
    const { lockOn: locked, coverage: cov, align: al, bottom: b, top: t } = latest.current;
    if (cov?.nothingToCrop) {
      logger.info(AUTO_LOG.nothing);
      return;
    }
    if (locked && cov?.padTooLarge) {
      logger.info(AUTO_LOG.refused);
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      const gt = geo.current.top;
      const gb = geo.current.bottom;
      const atOne = (g: ViewGeometry | null) => (g ? viewGeometry({ ...g.input, zoom: g.input.zoom / (al.mag || 1) }) : null);
      const tp = placementFromGeometry(atOne(gt));
      const bp = placementFromGeometry(atOne(gb));
      if (!tp || !bp || !gt || !b || !t) {
        logger.warn(AUTO_LOG.noScreen);
        logger.warn(AUTO_LOG.noCommon);
        return;
      }
      const plan = planAutoCrop({
        bottom: bp,
        top: tp,
        lockOn: locked,
        container: { width: gt.input.paneW, height: gt.input.paneH },
        nothingToCrop: !!cov?.nothingToCrop,
        padTooLarge: !!cov?.padTooLarge,
      });
      if (plan.kind === 'nothing' || plan.kind === 'refused') {
        logger.info(plan.log);
        return;
      }
      if (plan.kind === 'noIntersection') {
        logger.warn(plan.logs[0]);
        logger.warn(plan.logs[1]);
        return;
      }
      if (plan.kind === 'unmappable') {
        logger.error(AUTO_LOG.error, { error: 'coins non convertibles' });
        return;
      }
      const storedZoom = clampZoom(latest.current.topHandle.view).zoom;
      logger.info(AUTO_LOG.cropping, {
        verrou: locked ? 'Image du dessus' : 'Les deux',
        dessusComble: plan.topPadded,
        alignement: { zoom: zoomOffsetPercent(al.view.zoom, storedZoom), pan: al.view.pan, rotation: al.fine },
        dessous: { photoId: b.id, placement: placementSummary(bp), recadrage: plan.bottom },
        dessus: { photoId: t.id, placement: placementSummary(tp), recadrage: plan.top },
      });
      if (!(await applyOne(t, plan.top))) {
        logger.error(AUTO_LOG.topFailed, { photoId: t.id });
        return;
      }
      if (!locked && !(await applyOne(b, plan.bottom))) {
        logger.error(AUTO_LOG.bottomFailed, { photoId: b.id });
        return;
      }
      const { topHandle: th, bottomHandle: bh } = latest.current;
      await Promise.allSettled([th.reload(undefined, { keepView: true }), ...(locked ? [] : [bh.reload(undefined, { keepView: true })])]);
      resetAlignment(latest.current.topHandle.view);
      if (!locked) stop();
    } catch (e) {
      logger.error(AUTO_LOG.error, { error: errorText(e) });
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [applyOne, resetAlignment, stop]);

  // ---- manual matched crop ----------------------------------------------------------------------
  const finishManual = useCallback(() => {
    setFrame(null);
    setCropping(false);
  }, []);

  const toggleCrop = useCallback(() => {
    if (!latest.current.on) return;
    if (cropRef.current) {
      finishManual();
      return;
    }
    if (manualCropRefusal(latest.current.lockOn)) {
      logger.info(MANUAL_LOG.refused);
      setRefusal(true);
      return;
    }
    const args = latest.current.a;
    if (args.activeTool) args.setActiveTool(null);
    setFormat(initialMatchFormat());
    setFrame(null);
    setCropping(true);
  }, [finishManual]);

  const applyCrop = useCallback(async () => {
    if (!cropRef.current) return;
    const { frame: f, lockOn: locked, bottom: b, top: t, a: args } = latest.current;
    try {
      if (!f || !geo.current.top || !geo.current.bottom) {
        logger.warn(MANUAL_LOG.noFrame);
        return;
      }
      const logs: LogLine[] = [];
      const res = getCropCoordsForBothPhotos(f, logs);
      for (const l of logs) logger[l.level](l.message, l.data);
      if (!manualResultUsable(res, locked) || !res) {
        logger.warn(MANUAL_LOG.notConvertible);
        return;
      }
      if (!t || (!locked && !b)) {
        logger.warn(MANUAL_LOG.missingPhoto);
        return;
      }
      logger.info(MANUAL_LOG.applying, { dessus: t.id, dessous: locked ? null : (b?.id ?? null) });
      const topOk = await applyOne(t, res.top);
      const bottomOk = locked ? null : topOk ? await applyOne(b, res.bottom) : false;
      const done = topOk && bottomOk !== false;
      (done ? logger.info : logger.error)(MANUAL_LOG.result, { dessus: topOk, dessous: bottomOk });
      if (geo.current.top) {
        logger.info(MANUAL_LOG.reloading);
        await reloadEditorStates();
      } else logger.warn(MANUAL_LOG.viewerLost);
      const cropped = [topOk ? t : null, bottomOk ? b : null].filter((p): p is PhotoRecord => !!p);
      const stamp = Date.now();
      for (const p of cropped) {
        args.patchPhoto(p.id, { reloadStamp: stamp });
        void regeneratePhotoThumbnail(p.id);
      }
      if (!locked && done) stop();
    } catch (e) {
      const text = errorText(e);
      logger.error(MANUAL_LOG.error, { error: text });
      args.onError(text);
    } finally {
      finishManual();
    }
  }, [applyOne, getCropCoordsForBothPhotos, reloadEditorStates, stop, finishManual]);

  // ---- the screen's pieces ------------------------------------------------------------------------------
  const anyUncovered = on && lockOn && !!coverage?.uncoveredEdges.some(Boolean);
  const button = recadrerButton({
    lockOn,
    nothingToCrop: !!coverage?.nothingToCrop,
    anyUncovered,
    padTooLarge: !!coverage?.padTooLarge,
    busy,
  });
  const storedTopZoom = storedTop.zoom;

  const viewerProps: ComparisonApi['viewerProps'] =
    on && bottom && top
      ? {
          bottom,
          top,
          bottomHandle,
          topHandle,
          topActive: top.id === currentId,
          bottomView: magnifiedView(storedBottom, align.mag),
          topView: magnifiedView(align.view, align.mag),
          fineRotation: align.fine,
          opacity,
          lockOn,
          coverage,
          cropping,
          frame,
          format,
          onFrame: setFrame,
          onFormat: setFormat,
          containerRef,
          onGeometry: (side, g) => {
            geo.current[side] = g;
          },
          getGeometry: () => geo.current,
          onCoverage: setCoverage,
          onTopView: onTopPaneView,
          onPan,
          onWheel,
        }
      : null;

  const panel: ReactNode = on ? (
    cropping ? (
      <MatchCropPanel
        format={format}
        onFormat={setFormat}
        onApply={() => void applyCrop()}
        onCancel={finishManual}
      />
    ) : (
      <div className="cmp-sidebar">
        <ComparisonNotice
          locked={lockOn}
          onMode={chooseMode}
          uncovered={anyUncovered}
        />
        <AlignmentControls
          zoomOffset={zoomOffsetPercent(align.view.zoom, storedTopZoom)}
          fine={align.fine}
          opacity={opacity}
          onStepZoom={stepZoom}
          onTypeZoom={typeZoom}
          onStepRotation={stepRotation}
          onTypeRotation={typeRotation}
          onOpacityPreview={(v) => containerRef.current?.style.setProperty('--match-top-opacity', String(v / 100))}
          onOpacity={setOpacity}
          onSwap={swap}
          autoAlign={autoAlign}
          onAutoAlign={() => void alignAutomatically()}
          recadrer={button}
          onRecadrer={() => void autoCrop()}
        />
      </div>
    )
  ) : null;

  const headerButton = (
    <button
      type="button"
      className={on ? 'selected' : ''}
      aria-pressed={on}
      title={comparisonEntryTitle(available || on)}
      disabled={!available && !on}
      onClick={toggle}
    >
      <Layers size={15} /> Superposition
    </button>
  );

  const toolbar = on ? (
    <ComparisonToolbar cropping={cropping} onCrop={toggleCrop} onApply={() => void applyCrop()} onCancel={finishManual} onRotate={rotateCurrent} onFlip={flipCurrent} />
  ) : null;

  const refusalText = manualCropRefusal(true);
  const dialogs = (
    <>
      {refusal && refusalText && (
        <ManualCropRefusalDialog
          dialog={refusalText}
          onClose={() => setRefusal(false)}
          onSwitch={() => {
            setRefusal(false);
            chooseMode('unlocked');
          }}
        />
      )}
      {pinned !== null && <PinnedReferencesDialog count={pinned} onCancel={() => setPinned(null)} onConfirm={confirmPinned} />}
    </>
  );

  return {
    on,
    available,
    lockedId,
    cropping,
    toggle,
    stop,
    toggleCrop,
    applyCrop,
    cancelCrop: finishManual,
    rotateCurrent,
    flipCurrent,
    rotateSide,
    flipSide,
    getCropCoordsForBothPhotos,
    reloadEditorStates,
    autoCrop,
    viewerProps,
    roles,
    panel,
    headerButton,
    toolbar,
    dialogs,
  };
}
