// The crop tool, straightening by two points, quarter turns and mirrors of
// the edited photo.
//
// While cropping the viewer shows the whole photo, turned by the fine angle;
// the frame is a rectangle of the pane. What is sent to `photo_apply_crop`
// is that rectangle in proxy pixels of the unturned photo: the quarter turns
// and mirrors are undone, and with an angle the rectangle lies in the bounding
// box of the proxy turned by it about its centre. That is how the renderer
// cuts it for the thumbnails and the exports, and how the viewer shows a
// stored crop afterwards. A straightening is stored in the photo's units.
import { createElement, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';
import { parseExif, type Histogram } from '../types';
import { assertCropSource } from '../viewer/geometryAssert';
import type { ToolPointerEvent, ViewerTool } from '../viewer/ViewerStage';
import type { GridSettings } from '../viewer/ViewerPanels';
import type { ViewGeometry } from '../viewer/viewerMath';
import {
  adjustedNoticeably,
  applyCropParams,
  applyOrientation,
  AUTO_ADJUST_LOG,
  autoAdjustToAngle,
  chooseFormat,
  CROP_APPLY_NO_PHOTO_LOG,
  CROP_INIT_LOG,
  cropDisplayOf,
  cropDragIntent,
  cropErrorNeedsReload,
  cropSessionKey,
  cropUnchanged,
  customRatio,
  displayedImageBox,
  drawRect,
  emptyCropUndo,
  filterDigits,
  fineAngleFromDrag,
  fitInsideRotated,
  formatSignedAngle,
  hitHandle,
  initialCropRect,
  isUsableRect,
  moveInsideRotated,
  normalizeFineAngle,
  pointInBox,
  pushCropStep,
  rectForFormat,
  redoCropStep,
  remapRect,
  resizeRect,
  RESIZE_CURSORS,
  resolveRatio,
  sameDisplay,
  screenRectToImage,
  shownFineAngle,
  shownProxySize,
  stepFineAngle,
  storedCropAsSent,
  storedCropForStraighten,
  STRAIGHTEN_BUSY_LOG,
  STRAIGHTEN_ERROR_PREFIX,
  straightenCrop,
  straightenLine,
  straightenPhotoSize,
  straightenWorthApplying,
  toggleOrientation,
  undoCropStep,
  type Box,
  type CropDisplay,
  type CropFormatId,
  type CropUndo,
  type FormatState,
  type Handle,
  type OrientationAction,
} from './cropRules';
import { createCropStore, type Point } from './cropStore';
import { CropOverlay } from './CropOverlay';
import { CropPanel } from './CropPanel';
import { CropToolbar } from './CropToolbar';
import { StraightenOverlay } from './StraightenOverlay';

/** What the screen hands the crop tool besides the common tool context. */
export interface CropToolContext extends SessionToolContext {
  /** The histogram of what the viewer shows (top of the "Recadrage" panel). */
  histogram?: Histogram | null;
  /** The composition grid: drawn over the crop frame while cropping. */
  grid?: GridSettings | null;
}

export interface CropToolApi extends SessionToolView {
  cropping: boolean;
  straightening: boolean;
  /** Key C and the toolbar button (the comparison's own crop is routed by the screen). */
  toggleCrop: () => void;
  /** Enter and "Appliquer". */
  applyCrop: () => Promise<void>;
  /** Escape and "Annuler". */
  cancelCrop: () => void;
  toggleStraighten: () => void;
  /** Ctrl+Z / Ctrl+Y while cropping: answers true when the crop-local undo took it. */
  undoLocal: () => boolean;
  redoLocal: () => boolean;
  rotate: (dir: 'left' | 'right' | '180') => void;
  flip: (axis: 'horizontal' | 'vertical') => void;
  /** "Recadrer", "Redresser" and "Orientation" for the header's toolbar. */
  toolbar: ReactNode;
  /** While cropping the composition grid is drawn over the frame, not over the photo. */
  hideViewerGrid: boolean;
}

const TAG = '[CropTool]';
const INIT_TRIES = 8;
const WHEEL_STEP = 0.1;

export const INITIAL_FORMAT: FormatState = {
  cropAspectRatio: 'original',
  cropNumericRatio: 'original',
  customWidth: '',
  customHeight: '',
  vertical: false,
};

type Drag =
  | { kind: 'rotate'; sx: number; sy: number; startAngle: number }
  | { kind: 'move'; sx: number; sy: number; start: Box }
  | { kind: 'resize'; sx: number; sy: number; start: Box; handle: Handle; ratio: number | null; format: FormatState }
  | { kind: 'draw'; sx: number; sy: number; ratio: number | null };

function nextFrame(f: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => f());
  else setTimeout(f, 16);
}

/**
 * The format state with an explicit orientation for "Original": the photo's own ratio taken
 * as landscape or portrait, so that turning it over stays turned.
 */
function explicitOriginal(f: FormatState): FormatState {
  if (f.cropNumericRatio !== 'original') return f;
  return { ...f, cropNumericRatio: f.vertical ? 'original-v' : 'original-h' };
}

function sameFormat(a: FormatState, b: FormatState): boolean {
  return (
    a.cropAspectRatio === b.cropAspectRatio &&
    a.cropNumericRatio === b.cropNumericRatio &&
    a.vertical === b.vertical &&
    a.customWidth === b.customWidth &&
    a.customHeight === b.customHeight
  );
}

export function useCropTool(ctx: CropToolContext): CropToolApi {
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;
  const photo = ctx.photo;
  const cropping = ctx.activeTool === 'crop' && !ctx.comparison && !!photo;
  const straightening = ctx.activeTool === 'straighten' && !ctx.comparison && !!photo;
  const croppingRef = useRef(cropping);
  croppingRef.current = cropping;
  const straighteningRef = useRef(straightening);
  straighteningRef.current = straightening;

  const store = useMemo(() => createCropStore(), []);
  const [format, setFormatState] = useState<FormatState>(INITIAL_FORMAT);
  const formatRef = useRef(format);
  const [fineAngle, setFineAngleState] = useState(0);
  const angleRef = useRef(0);
  const [hasRect, setHasRect] = useState(false);
  const [cursor, setCursor] = useState<string | null>(null);
  const [rotating, setRotating] = useState(false);
  const [applying, setApplying] = useState(false);
  const applyingRef = useRef(false);
  const straightenBusy = useRef(false);

  /** The rectangle as it was before the fine angle fitted it (pane px). */
  const baseRect = useRef<Box | null>(null);
  const drag = useRef<Drag | null>(null);
  const geo = useRef<ViewGeometry | null>(null);
  const initPending = useRef(false);
  const undo = useRef<{ key: string; undo: CropUndo }>({ key: '', undo: emptyCropUndo() });

  const setFormat = useCallback((f: FormatState) => {
    formatRef.current = f;
    setFormatState(f);
  }, []);

  const setRect = useCallback(
    (r: Box | null, base: boolean) => {
      store.set({ rect: r });
      if (base) baseRect.current = r;
      setHasRect(isUsableRect(r));
    },
    [store],
  );

  /** The proxy as turned on screen, and the photo's ratio there. */
  const frameOf = (d: CropDisplay) => shownProxySize(d);
  // "Original" follows the orientation flag (a portrait frame on a landscape photo stays portrait).
  const ratioOf = (f: FormatState, d: CropDisplay): number | null => {
    const fr = frameOf(d);
    return resolveRatio(explicitOriginal(f).cropNumericRatio, fr.w, fr.h);
  };

  // ---- geometry seen by the viewer --------------------------------------------------

  /** The display while cropping, once the viewer shows the whole photo at zoom 1. */
  const displayFrom = (g: ViewGeometry | null): CropDisplay | null => {
    if (!g || g.input.crop || !(g.input.proxyW > 0 && g.input.proxyH > 0) || !(g.fullFit > 0)) return null;
    if (g.input.zoom !== 1 || g.input.pan.x !== 0 || g.input.pan.y !== 0) return null;
    return cropDisplayOf(g);
  };

  const initFrom = useCallback(
    (d: CropDisplay) => {
      const c = ctxRef.current;
      initPending.current = false;
      const stored = c.handle.transforms.crop;
      const init = initialCropRect(d, stored, c.photo?.width);
      if (init.fromStored) logger.info(CROP_INIT_LOG, stored);
      const a = normalizeFineAngle(init.fineAngle);
      angleRef.current = a;
      setFineAngleState(a);
      setRect(init.rect, true);
      setFormat({ ...formatRef.current, vertical: init.rect.height > init.rect.width });
      if (isUsableRect(init.rect)) {
        const img = screenRectToImage(d, init.rect, a);
        if (img) undo.current = { ...undo.current, undo: pushCropStep(undo.current.undo, { rect: init.rect, img }) };
      }
    },
    [setRect, setFormat],
  );

  const observe = useCallback(
    (g: ViewGeometry) => {
      geo.current = g;
      store.set({ pane: { w: g.input.paneW, h: g.input.paneH } });
      if (!croppingRef.current) return;
      const d = displayFrom(g);
      if (!d) return;
      const live = store.get();
      const before = live.display;
      if (before && !sameDisplay(before, d)) {
        // The pane moved or changed size: the frame follows the photo.
        if (live.rect) store.set({ rect: remapRect(live.rect, before, d) });
        if (baseRect.current) baseRect.current = remapRect(baseRect.current, before, d);
      }
      if (!before || !sameDisplay(before, d)) store.set({ display: d });
      if (initPending.current) initFrom(d);
    },
    [store, initFrom],
  );

  // ---- fine angle ----------------------------------------------------------------------

  const setAngle = useCallback(
    (value: number, adjust: boolean) => {
      const a = normalizeFineAngle(value);
      angleRef.current = a;
      setFineAngleState(a);
      const d = store.get().display;
      const base = baseRect.current;
      if (!adjust || !d || !base) return;
      const image = displayedImageBox(d);
      const next = autoAdjustToAngle(base, image, a);
      const cur = store.get().rect;
      if (cur && adjustedNoticeably(cur, next)) logger.info(AUTO_ADJUST_LOG, { angle: a, before: cur, after: next });
      setRect(next, false);
    },
    [store, setRect],
  );

  /** Records the current rectangle (released, or changed by the panel) on the crop-local undo. */
  const commitStep = useCallback(() => {
    const { rect, display } = store.get();
    if (!display || !isUsableRect(rect)) return;
    const img = screenRectToImage(display, rect, angleRef.current, ratioOf(formatRef.current, display));
    if (!img) return;
    undo.current = { ...undo.current, undo: pushCropStep(undo.current.undo, { rect, img }) };
  }, [store]);

  // ---- starting and leaving --------------------------------------------------------------

  const resetLive = useCallback(() => {
    drag.current = null;
    baseRect.current = null;
    initPending.current = false;
    store.set({ rect: null, angleLabel: null, first: null, pointer: null });
    setHasRect(false);
    setRotating(false);
    angleRef.current = 0;
    setFineAngleState(0);
  }, [store]);

  const sessionKey = photo ? cropSessionKey(ctx.viewMode, ctx.activeSlot, photo.id) : '';
  useEffect(() => {
    if (!cropping) {
      resetLive();
      undo.current = { key: '', undo: emptyCropUndo() };
      return;
    }
    // A new crop session: whole photo at zoom 1, format "Original", the first rectangle
    // once the viewer shows the photo.
    resetLive();
    undo.current = { key: sessionKey, undo: emptyCropUndo() };
    setFormat(INITIAL_FORMAT);
    ctxRef.current.handle.setView({ zoom: 1, pan: { x: 0, y: 0 } });
    store.set({ display: null });
    initPending.current = true;
    let tries = 0;
    const attempt = () => {
      if (!initPending.current || !croppingRef.current) return;
      if (geo.current) observe(geo.current);
      if (!initPending.current) return;
      tries += 1;
      if (tries < INIT_TRIES) nextFrame(attempt);
      // Otherwise the viewer's next drawing brings the first rectangle.
    };
    nextFrame(attempt);
  }, [cropping, sessionKey, resetLive, setFormat, store, observe]);

  useEffect(() => {
    if (!straightening) store.set({ first: null, pointer: null });
  }, [straightening, store]);

  const closeCrop = useCallback(() => {
    const c = ctxRef.current;
    resetLive();
    undo.current = { key: '', undo: emptyCropUndo() };
    if (c.activeTool === 'crop') c.setActiveTool(null);
  }, [resetLive]);

  const toggleCrop = useCallback(() => {
    const c = ctxRef.current;
    if (c.comparison) return;
    if (c.activeTool === 'crop') {
      closeCrop();
      return;
    }
    if (!c.photo) return;
    c.setActiveTool('crop');
  }, [closeCrop]);

  const cancelCrop = useCallback(() => {
    if (ctxRef.current.comparison) return;
    closeCrop();
  }, [closeCrop]);

  // ---- applying ----------------------------------------------------------------------------

  const applyCrop = useCallback(async () => {
    const c = ctxRef.current;
    if (c.comparison || !croppingRef.current || applyingRef.current) return;
    const { rect, display } = store.get();
    const p = c.photo;
    if (!p || !display || !isUsableRect(rect)) {
      logger.info(CROP_APPLY_NO_PHOTO_LOG);
      closeCrop();
      return;
    }
    const img = screenRectToImage(display, rect, angleRef.current, ratioOf(formatRef.current, display));
    if (!img || img.width < 1 || img.height < 1) {
      logger.info(CROP_APPLY_NO_PHOTO_LOG);
      closeCrop();
      return;
    }
    // Without a stored crop the whole proxy counts as the stored one: framing all of it
    // is no change either.
    const stored = storedCropAsSent(display, c.handle.transforms.crop, p.width);
    if (cropUnchanged(img, stored)) {
      logger.info(`${TAG} recadrage inchangé, rien à envoyer`);
      closeCrop();
      return;
    }
    applyingRef.current = true;
    setApplying(true);
    try {
      assertCropSource(p, img.sourceWidth, img.sourceHeight);
      const params = applyCropParams(p.id, img);
      const sequence = await invoke<number>('photo_apply_crop', { params });
      logger.info(`${TAG} recadrage appliqué`, { params, sequence });
      await Promise.all([c.handle.reload(), c.reloadPhotos()]);
    } catch (e) {
      const text = errorText(e);
      c.onError(text);
      if (cropErrorNeedsReload(text)) {
        await Promise.all([c.handle.reload(), c.reloadPhotos()]).catch((err: unknown) => logger.warn(`${TAG} relecture après refus:`, errorText(err)));
      }
    } finally {
      applyingRef.current = false;
      setApplying(false);
      closeCrop();
    }
  }, [store, closeCrop]);

  // ---- format and orientation --------------------------------------------------------------

  /** A new format while cropping: the rectangle takes its ratio (or is cleared for "Libre"). */
  const applyFormat = useCallback(
    (next: FormatState, orientationFlip: boolean) => {
      setFormat(next);
      if (!croppingRef.current) return;
      const d = store.get().display;
      if (!d) return;
      if (next.cropAspectRatio === 'free') {
        setRect(null, true);
        const stored = ctxRef.current.handle.transforms.crop;
        const t = ctxRef.current.handle.transforms;
        const back = stored && Math.abs(stored.rotationAngle || 0) >= 0.1 ? shownFineAngle(stored.rotationAngle, t.flipH, t.flipV) : 0;
        setAngle(back, false);
        undo.current = { ...undo.current, undo: emptyCropUndo() };
        return;
      }
      const ratio = ratioOf(next, d);
      if (ratio === null) return; // "Personnalisé" not typed yet: the rectangle stays
      const image = displayedImageBox(d);
      const current = baseRect.current ?? store.get().rect;
      const r = rectForFormat({ current, image, ratio, orientationFlip });
      if (!r) return;
      baseRect.current = r;
      const a = angleRef.current;
      setRect(Math.abs(a) > 0 ? autoAdjustToAngle(r, image, a) : r, false);
      commitStep();
    },
    [store, setFormat, setRect, setAngle, commitStep],
  );

  const chooseFormatId = useCallback(
    (id: CropFormatId) => {
      applyFormat(chooseFormat(formatRef.current, id), false);
    },
    [applyFormat],
  );

  const chooseOrientation = useCallback(
    (vertical: boolean) => {
      const f = formatRef.current;
      if (f.vertical === vertical) return;
      applyFormat(toggleOrientation(explicitOriginal(f)), true);
    },
    [applyFormat],
  );

  const typeCustom = useCallback(
    (w: string, h: string) => {
      const customWidth = filterDigits(w);
      const customHeight = filterDigits(h);
      const ratio = customRatio(customWidth, customHeight);
      const f = formatRef.current;
      applyFormat(
        {
          ...f,
          customWidth,
          customHeight,
          cropAspectRatio: 'custom',
          cropNumericRatio: ratio,
          vertical: ratio !== null ? ratio < 1 : f.vertical,
        },
        false,
      );
    },
    [applyFormat],
  );

  // ---- crop-local undo -------------------------------------------------------------------

  const restoreStep = useCallback(
    (step: { rect: Box; img: { rotationAngle: number } }) => {
      const t = ctxRef.current.handle.transforms;
      const a = normalizeFineAngle(shownFineAngle(step.img.rotationAngle, t.flipH, t.flipV));
      angleRef.current = a;
      setFineAngleState(a);
      setRect(step.rect, true);
    },
    [setRect],
  );

  const undoLocal = useCallback((): boolean => {
    if (!croppingRef.current) return false;
    const r = undoCropStep(undo.current.undo);
    if (!r) return false;
    undo.current = { ...undo.current, undo: r.undo };
    restoreStep(r.step);
    return true;
  }, [restoreStep]);

  const redoLocal = useCallback((): boolean => {
    if (!croppingRef.current) return false;
    const r = redoCropStep(undo.current.undo);
    if (!r) return false;
    undo.current = { ...undo.current, undo: r.undo };
    restoreStep(r.step);
    return true;
  }, [restoreStep]);

  // ---- pointer while cropping ------------------------------------------------------------

  const startRotation = useCallback(
    (p: Point): boolean => {
      drag.current = { kind: 'rotate', sx: p.x, sy: p.y, startAngle: angleRef.current };
      setRotating(true);
      store.set({ angleLabel: p });
      return true;
    },
    [store],
  );

  const cropDown = useCallback(
    (p: Point, button: number): boolean => {
      const { display, rect } = store.get();
      if (!display) return false;
      const image = displayedImageBox(display);
      const f = formatRef.current;
      const intent = cropDragIntent({ x: p.x, y: p.y, button, format: f.cropAspectRatio, rect, image });
      switch (intent.kind) {
        case 'rotate':
          return startRotation(p);
        case 'move':
          drag.current = { kind: 'move', sx: p.x, sy: p.y, start: rect as Box };
          return true;
        case 'resize':
          drag.current = { kind: 'resize', sx: p.x, sy: p.y, start: rect as Box, handle: intent.handle, ratio: ratioOf(f, display), format: f };
          return true;
        case 'draw':
          drag.current = { kind: 'draw', sx: p.x, sy: p.y, ratio: ratioOf(f, display) };
          return true;
        default:
          return false;
      }
    },
    [store, startRotation],
  );

  const cropMove = useCallback(
    (p: Point) => {
      const { display, rect } = store.get();
      const dr = drag.current;
      if (!display) return;
      const image = displayedImageBox(display);
      if (!dr) {
        let next: string | null = 'default';
        const handle = rect ? hitHandle(rect, p.x, p.y) : null;
        if (handle) next = RESIZE_CURSORS[handle];
        else if (rect && pointInBox(rect, p.x, p.y)) next = 'move';
        else if (!pointInBox(image, p.x, p.y)) next = isUsableRect(rect) ? 'grab' : 'default';
        else if (formatRef.current.cropAspectRatio === 'free') next = 'crosshair';
        setCursor((c) => (c === next ? c : next));
        return;
      }
      const dx = p.x - dr.sx;
      const dy = p.y - dr.sy;
      const a = angleRef.current;
      switch (dr.kind) {
        case 'rotate':
          setAngle(fineAngleFromDrag(dr.startAngle, dx, dy), false);
          store.set({ angleLabel: p });
          return;
        case 'move':
          setRect(moveInsideRotated(dr.start, dx, dy, image, a), true);
          return;
        case 'resize': {
          const res = resizeRect(dr.start, dr.handle, dx, dy, dr.ratio, image);
          setRect(fitInsideRotated(res.rect, image, a), true);
          const vertical = res.vertical ?? dr.format.vertical;
          const f = vertical === dr.format.vertical ? dr.format : toggleOrientation(explicitOriginal(dr.format));
          if (!sameFormat(f, formatRef.current)) setFormat(f);
          return;
        }
        case 'draw': {
          const r = drawRect({ x: dr.sx, y: dr.sy }, p, dr.ratio, image);
          if (r) setRect(fitInsideRotated(r, image, a), true);
          return;
        }
      }
    },
    [store, setAngle, setRect, setFormat],
  );

  const cropUp = useCallback(() => {
    const dr = drag.current;
    drag.current = null;
    if (!dr) return;
    if (dr.kind === 'rotate') {
      setRotating(false);
      store.set({ angleLabel: null });
      setAngle(angleRef.current, true);
    }
    const rect = store.get().rect;
    if (dr.kind === 'draw' && rect) {
      const f = formatRef.current;
      if (f.cropAspectRatio === 'free') setFormat({ ...f, vertical: rect.height > rect.width });
    }
    commitStep();
  }, [store, setAngle, setFormat, commitStep]);

  const rightButton = useMemo(
    () => ({
      down: (p: Point) => croppingRef.current && !drag.current && cropDown(p, 2),
      up: () => {
        if (croppingRef.current) cropUp();
      },
    }),
    [cropDown, cropUp],
  );

  // ---- straightening ------------------------------------------------------------------------

  const leaveStraighten = useCallback(() => {
    const c = ctxRef.current;
    store.set({ first: null, pointer: null });
    if (c.activeTool === 'straighten') c.setActiveTool(null);
  }, [store]);

  const toggleStraighten = useCallback(() => {
    const c = ctxRef.current;
    if (c.comparison) return;
    if (c.activeTool === 'straighten') {
      leaveStraighten();
      return;
    }
    if (!c.photo) return;
    store.set({ first: null, pointer: null });
    c.setActiveTool('straighten');
  }, [store, leaveStraighten]);

  const applyStraighten = useCallback(
    async (correction: number) => {
      if (straightenBusy.current) {
        logger.info(STRAIGHTEN_BUSY_LOG);
        return;
      }
      const c = ctxRef.current;
      const p = c.photo;
      const g = geo.current;
      if (!p || !g) return;
      straightenBusy.current = true;
      const t = c.handle.transforms;
      const dims = { proxyW: g.input.proxyW, proxyH: g.input.proxyH, quarterTurns: t.orientationQuarterTurns };
      try {
        const size = straightenPhotoSize(dims, p.width);
        const stored = t.crop && t.crop.width > 0 && t.crop.height > 0 ? storedCropForStraighten(dims, t.crop, p.width) : null;
        const r = straightenCrop({ photoW: size.width, photoH: size.height, stored, correction, flipH: t.flipH, flipV: t.flipV });
        assertCropSource(p, dims.proxyW, dims.proxyH);
        const params = applyCropParams(p.id, { ...r, sourceWidth: dims.proxyW, sourceHeight: dims.proxyH }, { straighten: true });
        const sequence = await invoke<number>('photo_apply_crop', { params });
        logger.info(`${TAG} redressement appliqué`, { correction, params, sequence });
        await Promise.all([c.handle.reload(undefined, { keepView: true }), c.reloadPhotos()]);
      } catch (e) {
        await Promise.all([c.handle.reload(undefined, { keepView: true }), c.reloadPhotos()]).catch(() => undefined);
        c.onError(`${STRAIGHTEN_ERROR_PREFIX}${errorText(e)}`);
      } finally {
        straightenBusy.current = false;
      }
    },
    [],
  );

  const straightenDown = useCallback(
    (p: Point): boolean => {
      const first = store.get().first;
      if (!first) {
        store.set({ first: p, pointer: p });
        return true;
      }
      store.set({ first: null });
      const line = straightenLine(first, p);
      if (!straightenWorthApplying(line.correction)) return true;
      leaveStraighten();
      void applyStraighten(line.correction);
      return true;
    },
    [store, leaveStraighten, applyStraighten],
  );

  // Escape: the first point goes, or the tool when there is none (before the screen's keys).
  useEffect(() => {
    if (!straightening) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      if (store.get().first) store.set({ first: null });
      else leaveStraighten();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [straightening, store, leaveStraighten]);

  // ---- quarter turns and mirrors -----------------------------------------------------------

  const orient = useCallback(
    (action: OrientationAction) => {
      const c = ctxRef.current;
      if (!c.photo) return;
      if (c.activeTool === 'crop') closeCrop();
      else if (c.activeTool === 'straighten') leaveStraighten();
      c.handle.setTransforms((t) => applyOrientation(t, action));
      if (action === 'rotate_left' || action === 'rotate_right' || action === 'rotate_180') {
        void c.handle.flushPendingSave().then((ok) => {
          if (!ok) logger.warn(`${TAG} enregistrement de la rotation en attente`);
        });
      }
    },
    [closeCrop, leaveStraighten],
  );
  const rotate = useCallback(
    (dir: 'left' | 'right' | '180') => orient(dir === 'left' ? 'rotate_left' : dir === 'right' ? 'rotate_right' : 'rotate_180'),
    [orient],
  );
  const flip = useCallback((axis: 'horizontal' | 'vertical') => orient(axis === 'horizontal' ? 'flip_horizontal' : 'flip_vertical'), [orient]);

  // ---- the viewer tool ----------------------------------------------------------------------

  const onPointerDown = useCallback(
    (e: ToolPointerEvent): boolean => {
      observe(e.g);
      if (straighteningRef.current) return e.button === 0 ? straightenDown({ x: e.x, y: e.y }) : false;
      if (!croppingRef.current) return false;
      return cropDown({ x: e.x, y: e.y }, e.button);
    },
    [observe, straightenDown, cropDown],
  );
  const onPointerMove = useCallback(
    (e: ToolPointerEvent) => {
      observe(e.g);
      if (straighteningRef.current) {
        store.set({ pointer: { x: e.x, y: e.y } });
        return;
      }
      if (croppingRef.current) cropMove({ x: e.x, y: e.y });
    },
    [observe, store, cropMove],
  );
  const onPointerUp = useCallback(
    (e: ToolPointerEvent) => {
      observe(e.g);
      if (croppingRef.current) cropUp();
    },
    [observe, cropUp],
  );
  const onWheel = useCallback(
    (e: WheelEvent, g: ViewGeometry): boolean => {
      observe(g);
      if (!croppingRef.current) return false;
      if (drag.current || !isUsableRect(store.get().rect)) return true;
      const step = e.deltaY < 0 ? WHEEL_STEP : e.deltaY > 0 ? -WHEEL_STEP : 0;
      if (!step) return true;
      setAngle(angleRef.current + step, true);
      commitStep();
      return true;
    },
    [observe, store, setAngle, commitStep],
  );
  const draw = useCallback((_c: CanvasRenderingContext2D, g: ViewGeometry) => observe(g), [observe]);

  const t = ctx.handle.transforms;
  const extraRotation = cropping ? (shownFineAngle(fineAngle, t.flipH, t.flipV) || 0) : 0;
  const angleText = formatSignedAngle(fineAngle);
  const grid = ctx.grid ?? null;

  const viewerTool = useMemo<ViewerTool | null>(() => {
    if (cropping) {
      return {
        id: 'crop',
        cursor,
        onPointerDown,
        onPointerMove,
        onPointerUp,
        onWheel,
        draw,
        noContextMenu: true,
        extraRotation,
        children: createElement(CropOverlay, { store, grid, rotating, angleText, rightButton }),
      };
    }
    if (straightening) {
      return {
        id: 'straighten',
        cursor: 'crosshair',
        onPointerDown,
        onPointerMove,
        draw,
        children: createElement(StraightenOverlay, { store }),
      };
    }
    return null;
  }, [cropping, straightening, cursor, onPointerDown, onPointerMove, onPointerUp, onWheel, draw, extraRotation, store, grid, rotating, angleText, rightButton]);

  const exif = useMemo(() => (photo ? parseExif(photo) : null), [photo]);
  const panel = cropping
    ? createElement(CropPanel, {
        histogram: ctx.histogram ?? null,
        exif,
        format,
        onFormat: chooseFormatId,
        onOrientation: chooseOrientation,
        onCustom: typeCustom,
        showFine: hasRect,
        fineAngle,
        onFineStep: (dir: 1 | -1) => {
          setAngle(stepFineAngle(angleRef.current, dir), true);
          commitStep();
        },
        onFineReset: () => {
          setAngle(0, true);
          commitStep();
        },
        applying,
        onApply: () => void applyCrop(),
        onCancel: cancelCrop,
      })
    : null;

  const toolbar = createElement(CropToolbar, {
    hasPhoto: !!photo,
    comparison: ctx.comparison,
    cropping,
    straightening,
    applying,
    onCrop: toggleCrop,
    onApply: () => void applyCrop(),
    onCancel: cancelCrop,
    onStraighten: toggleStraighten,
    onOrientation: orient,
  });

  return {
    viewerTool,
    panel,
    cropping,
    straightening,
    toggleCrop,
    applyCrop,
    cancelCrop,
    toggleStraighten,
    undoLocal,
    redoLocal,
    rotate,
    flip,
    toolbar,
    hideViewerGrid: cropping,
  };
}
