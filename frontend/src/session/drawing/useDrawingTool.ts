// The drawing tool ("Dessin"): shapes drawn over the edited photo, kept on
// it on demand, and the pending-drawings dialog.
//
// The strokes of the shown photo live here (not in the develop record): they
// are loaded from the editing handle when the tool is on, edited in the
// viewer with a local undo history, and written to the photo's history only
// when the user keeps them. Drawings left unkept when the tool is turned off
// or the photo changes are queued and asked about, one photo at a time.
import { createElement, Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { PenLine, X } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet, storageSet } from '../../foundation/storage';
import { toast } from '../../foundation/toast';
import type { Stroke } from '../history/handle';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';
import type { ToolPointerEvent, ViewerTool } from '../viewer/ViewerStage';
import { apply, dragPan, viewGeometry, type ViewGeometry } from '../viewer/viewerMath';
import {
  baseAfterKeep,
  CIRCLE_FROM_KEY,
  clampDrawWidth,
  commitDrawState,
  defaultDrawSettings,
  drawingsDirty,
  eraseShapes,
  extendShape,
  finishShapePoints,
  insideImage,
  KEEP_FAILED_LOG,
  KEEP_FAILED_TOAST,
  keepButton,
  keepEditArgs,
  KEPT_TOAST,
  KEPT_TOAST_DETAIL,
  leavingDrawings,
  lineWidthFraction,
  loadDrawings,
  queuePending,
  readCircleFrom,
  resetDrawHistory,
  sameDrawings,
  scaleFactor,
  settlePending,
  shapesBox,
  stepDrawHistory,
  switchDrawTool,
  toCurrentShape,
  type Box,
  type CircleFrom,
  type DrawHistory,
  type DrawingBase,
  type DrawSettings,
  type DrawShape,
  type DrawTool,
  type PendingDrawing,
  type Point,
  type ProxySize,
} from './drawingRules';
import {
  cssPerProxy,
  deleteSelected,
  DELETE_BUTTON_OFFSET_PX,
  drawingCursor,
  fixedCorner,
  hitTestDrawing,
  moveHandle,
  moveSelected,
  recolorSelected,
  replaceShapes,
  rewidthSelected,
  scaleSelected,
  selectedShapes,
  selectionFrame,
  selectOnPress,
  shapeHandles,
  type DrawHit,
  type ShapeHandle,
} from './shapeHits';
import { drawSelectionFrame, drawShapes } from './drawDraw';
import { DrawingPanel, type PanelTool } from './DrawingPanel';
import { PendingDrawingsDialog } from './PendingDrawingsDialog';
import { FloatingDrawToolbox } from './FloatingDrawToolbox';

export interface DrawingToolApi extends SessionToolView {
  drawing: boolean;
  hasSelection: boolean;
  toggle: () => void;
  /** Escape: clears the selection, else switches to the hand, else leaves. */
  escape: () => void;
  clearSelection: () => void;
  undo: () => void;
  redo: () => void;
  selectAll: () => void;
  deleteSelection: () => void;
  /** The header's button. */
  toolbarButton: ReactNode;
  /** The shapes of the shown photo (as drawn, before any keep). */
  strokes: DrawShape[];
  selection: number[];
  /** The tool is on and the strokes differ from the photo's kept drawings. */
  dirty: boolean;
  settings: DrawSettings;
  setTool: (t: PanelTool) => void;
  /** "Garder sur la photo": answers whether the drawings were kept. */
  keep: () => Promise<boolean>;
  /** Drawings waiting for the user's answer, in order. */
  pending: PendingDrawing[];
  /** The local history can step back, or forward. */
  canUndo: boolean;
  canRedo: boolean;
  /** The photo whose kept drawings are loaded into the tool (null before). */
  loadedPhotoId: string | null;
  /** Edits coming from a paired tablet, made through the same history. */
  remote: RemoteDrawingOps;
}

/**
 * Edits made elsewhere (a paired tablet). Each throws when the tool has no
 * loaded photo; each edit but a preview (`replace` without commit) is one
 * undo step.
 */
export interface RemoteDrawingOps {
  /** A finished stroke: drawn, or an eraser applied. */
  add: (shape: DrawShape) => void;
  replace: (indices: number[], shapes: DrawShape[], commit: boolean) => void;
  recolor: (indices: number[], color: string) => void;
  rewidth: (indices: number[], width: number, lw: number) => void;
  /** Deletes those shapes; the selection is cleared. */
  remove: (indices: number[]) => void;
  clear: () => void;
  /** Back to the drawings kept on the photo. */
  revert: () => void;
  /** A stroke in progress elsewhere, shown over the drawings (null: none). */
  showDraft: (shape: DrawShape | null) => void;
  /** Resolves once no local move, resize or scale is under way (at most 5 s later). */
  idle: () => Promise<void>;
  /** The shapes as the tool holds them now (the screen shows an edit a render later). */
  current: () => readonly DrawShape[];
}

const TAG = '[Dessin]';
const KEPT_TOAST_MS = 2500;

/** The drawing state of the viewer (the shown photo). */
interface DrawDoc {
  photoId: string | null;
  strokes: DrawShape[];
  selection: number[];
  base: DrawingBase | null;
  history: DrawHistory;
  /** Strokes of the older form (proxy pixels) wait for the proxy size to be known. */
  raw: boolean;
}

type Gesture =
  | { kind: 'create'; shape: DrawShape }
  | { kind: 'move'; start: Point; orig: DrawShape[]; box: Box }
  | { kind: 'resize'; handle: ShapeHandle; orig: DrawShape[] }
  | { kind: 'scale'; start: Point; orig: DrawShape[]; box: Box; fixed: Point; cursor: string }
  | { kind: 'pan'; x: number; y: number }
  | { kind: 'none' };

function emptyDoc(photoId: string | null): DrawDoc {
  return { photoId, strokes: [], selection: [], base: null, history: resetDrawHistory([]), raw: false };
}

const proxyOf = (g: ViewGeometry): ProxySize => ({ w: g.input.proxyW || 1, h: g.input.proxyH || 1 });

/** Stored strokes as shapes; strokes of the older form stay as they are until the proxy size is known. */
function toShapes(strokes: readonly Stroke[], proxy: ProxySize | null): { shapes: DrawShape[]; raw: boolean } {
  const kept = strokes.filter((s) => s.tool !== 'eraser');
  const old = kept.some((s) => s.v !== 2);
  if (old && !proxy) return { shapes: kept as DrawShape[], raw: true };
  return { shapes: kept.map((s) => toCurrentShape(s, proxy ?? { w: 1, h: 1 })), raw: false };
}

function fileNameOf(photo: { originalFilename?: string | null; filename?: string | null } | null): string {
  return (photo && (photo.originalFilename || photo.filename)) || '';
}

function schedule(fn: () => void): void {
  if (typeof window !== 'undefined' && typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(fn);
  else setTimeout(fn, 16);
}

export function useDrawingTool(ctx: SessionToolContext & { fullscreen: boolean }): DrawingToolApi {
  const on = ctx.activeTool === 'draw';
  const photoId = ctx.photo?.id ?? null;
  const handle = ctx.handle;
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;

  // ---- redraws ----------------------------------------------------------------------
  const [version, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const bumpQueued = useRef(false);
  /** One redraw per frame while a pointer drags. */
  const bumpSoon = useCallback(() => {
    if (bumpQueued.current) return;
    bumpQueued.current = true;
    schedule(() => {
      bumpQueued.current = false;
      bump();
    });
  }, [bump]);

  // ---- settings -------------------------------------------------------------------------
  const [settings, setSettingsState] = useState<DrawSettings>(() => ({
    ...defaultDrawSettings(),
    circleFrom: readCircleFrom(storageGet(CIRCLE_FROM_KEY)),
  }));
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const setSettings = useCallback((fn: (s: DrawSettings) => DrawSettings) => {
    const next = fn(settingsRef.current);
    settingsRef.current = next;
    setSettingsState(next);
  }, []);

  // ---- the drawing state of the shown photo ---------------------------------------------
  const doc = useRef<DrawDoc>(emptyDoc(photoId)).current;
  const gesture = useRef<Gesture | null>(null);
  /** The last geometry and pixel ratio the viewer drew or pointed with. */
  const geo = useRef<{ g: ViewGeometry; dpr: number } | null>(null);
  const deleteButton = useRef<HTMLButtonElement | null>(null);
  /** The handle's drawings last loaded into the viewer. */
  const loadedFrom = useRef<Stroke[] | null>(null);
  /** A tablet's stroke in progress. */
  const draft = useRef<DrawShape | null>(null);

  const remember = useCallback((g: ViewGeometry, dpr: number) => {
    geo.current = { g, dpr };
    if (!doc.raw) return false;
    // Strokes of the older form become shapes now that the proxy size is known.
    const proxy = proxyOf(g);
    const convert = (list: readonly Stroke[]) => list.map((s) => toCurrentShape(s, proxy));
    doc.strokes = convert(doc.strokes);
    if (doc.base) doc.base = { ...doc.base, strokes: convert(doc.base.strokes) };
    doc.history = resetDrawHistory(doc.strokes);
    doc.raw = false;
    return true;
  }, [doc]);

  const commit = useCallback(() => {
    doc.history = commitDrawState(doc.history, doc.strokes);
    bump();
  }, [doc, bump]);
  /** The strokes of the last committed state (what a preview starts from). */
  const committed = useCallback(() => (doc.history.states[doc.history.index] ?? doc.strokes) as DrawShape[], [doc]);

  // ---- the handle's drawings: which photo they belong to ----------------------------------
  // When the photo changes, the handle still answers its previous photo's
  // state for a render; the photo its state is loaded for tells them apart.
  const handleReady = handle.loaded && handle.loadedPhotoId === photoId;

  // ---- tool off, photo change: unkept drawings become pending ------------------------------
  const [pending, setPending] = useState<PendingDrawing[]>([]);
  const watch = useRef({ on, photoId, fileName: fileNameOf(ctx.photo) });
  useEffect(() => {
    const prev = watch.current;
    const fileName = fileNameOf(ctxRef.current.photo);
    watch.current = { on, photoId, fileName };
    if (prev.on === on && prev.photoId === photoId) return;
    if (prev.on && prev.photoId && !doc.raw) {
      const entry = leavingDrawings(prev.photoId, prev.fileName, doc.strokes, doc.base);
      if (entry) {
        logger.info(`${TAG} Dessins non gardés en quittant la photo`, { photoId: entry.photoId, count: entry.strokes.length });
        setPending((q) => queuePending(q, entry));
      }
    }
    // The viewer starts empty; the photo's kept drawings are loaded below.
    Object.assign(doc, emptyDoc(photoId));
    gesture.current = null;
    draft.current = null;
    loadedFrom.current = null;
    bump();
  }, [on, photoId, doc, bump]);
  useEffect(() => {
    watch.current.fileName = fileNameOf(ctx.photo);
  });

  // ---- loading the kept drawings -------------------------------------------------------------
  useEffect(() => {
    if (!on || !photoId || !handleReady) return;
    const stored = handle.annotations;
    if (loadedFrom.current === stored) return;
    loadedFrom.current = stored;
    const proxy = geo.current ? proxyOf(geo.current.g) : null;
    const { shapes, raw } = toShapes(stored, proxy);
    const first = !doc.base || doc.base.photoId !== photoId;
    if (!first && !raw && !doc.raw && sameDrawings(doc.strokes, shapes)) {
      // The same drawings (a keep read back): the base follows, the undo history stays.
      doc.base = { photoId, strokes: shapes };
      bump();
      return;
    }
    const r = loadDrawings({ strokes: doc.strokes, base: doc.base }, photoId, shapes);
    doc.base = r.base as DrawingBase;
    if (r.replaced) {
      doc.strokes = r.strokes as DrawShape[];
      doc.selection = [];
      doc.history = resetDrawHistory(doc.strokes);
      doc.raw = raw;
      gesture.current = null;
    }
    bump();
  }, [on, photoId, handleReady, handle.annotations, doc, bump]);

  // ---- switching the tool --------------------------------------------------------------------
  const toggle = useCallback(() => {
    const c = ctxRef.current;
    if (c.activeTool === 'draw') {
      c.setActiveTool(null);
      return;
    }
    if (c.comparison) {
      logger.info(`${TAG} Dessin indisponible en mode comparaison`);
      return;
    }
    if (!c.photo) return;
    c.setActiveTool('draw');
  }, []);
  useEffect(() => {
    if (on && ctx.comparison) ctxRef.current.setActiveTool(null);
  }, [on, ctx.comparison]);

  const setTool = useCallback(
    (t: PanelTool) => {
      setSettings((s) => switchDrawTool(s, t));
      if (t === 'eraser' && doc.selection.length) {
        doc.selection = [];
        bump();
      }
    },
    [setSettings, doc, bump],
  );
  const setCircleFrom = useCallback(
    (c: CircleFrom) => {
      setSettings((s) => ({ ...s, circleFrom: c }));
      storageSet(CIRCLE_FROM_KEY, c);
    },
    [setSettings],
  );

  // ---- selection and history -------------------------------------------------------------------
  const clearSelection = useCallback(() => {
    if (!doc.selection.length) return;
    doc.selection = [];
    bump();
  }, [doc, bump]);
  const selectAll = useCallback(() => {
    doc.selection = doc.strokes.map((s, i) => (s.tool === 'eraser' ? -1 : i)).filter((i) => i >= 0);
    bump();
  }, [doc, bump]);
  const deleteSelection = useCallback(() => {
    if (!doc.selection.length) return;
    doc.strokes = deleteSelected(doc.strokes, doc.selection);
    doc.selection = [];
    commit();
  }, [doc, commit]);
  const step = useCallback(
    (dir: -1 | 1) => {
      if (gesture.current) return;
      const h = stepDrawHistory(doc.history, dir);
      if (h === doc.history) return;
      doc.history = h;
      doc.strokes = h.states[h.index] as DrawShape[];
      doc.selection = [];
      bump();
    },
    [doc, bump],
  );
  const undo = useCallback(() => step(-1), [step]);
  const redo = useCallback(() => step(1), [step]);
  const clearAll = useCallback(() => {
    if (!doc.strokes.length) return;
    doc.strokes = [];
    doc.selection = [];
    commit();
  }, [doc, commit]);
  // ---- edits from a tablet ----------------------------------------------------------------------
  const remote = useMemo<RemoteDrawingOps>(() => {
    const ready = () => {
      if (!doc.photoId || doc.raw || !doc.base) throw new Error('dessins de la photo pas encore chargés');
    };
    const edit = (strokes: DrawShape[], keepSelection: boolean) => {
      doc.strokes = strokes;
      if (!keepSelection) doc.selection = [];
      commit();
    };
    return {
      add: (shape) => {
        ready();
        if (shape.tool === 'eraser') edit(eraseShapes(doc.strokes, shape), false);
        else edit([...doc.strokes, shape], true);
      },
      replace: (indices, shapes, final) => {
        ready();
        doc.strokes = replaceShapes(doc.strokes, indices, shapes);
        if (final) commit();
        else bump();
      },
      recolor: (indices, color) => {
        ready();
        edit(recolorSelected(doc.strokes, indices, color), true);
      },
      rewidth: (indices, width, lw) => {
        ready();
        edit(rewidthSelected(doc.strokes, indices, width, lw), true);
      },
      remove: (indices) => {
        ready();
        edit(deleteSelected(doc.strokes, indices), false);
      },
      clear: () => {
        ready();
        edit([], false);
      },
      revert: () => {
        ready();
        edit(((doc.base?.strokes ?? []) as DrawShape[]).slice(), false);
      },
      showDraft: (shape) => {
        draft.current = shape;
        bump();
      },
      idle: async () => {
        const busy = () => {
          const k = gesture.current?.kind;
          return k === 'move' || k === 'resize' || k === 'scale';
        };
        // A gesture lost without its release does not hold the edits for long.
        for (let i = 0; i < 100 && busy(); i++) await new Promise((r) => setTimeout(r, 50));
      },
      current: () => doc.strokes,
    };
  }, [doc, commit, bump]);

  const escape = useCallback(() => {
    if (doc.selection.length) clearSelection();
    else if (settingsRef.current.tool !== 'pan') setTool('pan');
    else ctxRef.current.setActiveTool(null);
  }, [doc, clearSelection, setTool]);

  // ---- colour and width (previews start from the last committed state) -------------------------
  const lineWidthNow = useCallback((width: number, shape?: DrawShape): number => {
    const gd = geo.current;
    if (gd) return lineWidthFraction(width, gd.dpr, cssPerProxy(gd.g.toCanvas) * gd.dpr, proxyOf(gd.g).w);
    // No geometry yet: the line keeps its size relative to its former width.
    return shape && shape.width > 0 ? (shape.lw * width) / shape.width : 0;
  }, []);
  const applyColor = useCallback(
    (color: string, final: boolean) => {
      if (doc.selection.length) {
        doc.strokes = recolorSelected(committed(), doc.selection, color);
        if (final) commit();
        else bump();
      } else setSettings((s) => ({ ...s, color }));
    },
    [doc, committed, commit, bump, setSettings],
  );
  const applyWidth = useCallback(
    (value: number, final: boolean) => {
      const width = clampDrawWidth(value);
      if (doc.selection.length) {
        const base = committed();
        let next = base;
        for (const i of doc.selection) {
          const s = base[i];
          if (s) next = rewidthSelected(next, [i], width, lineWidthNow(width, s));
        }
        doc.strokes = next;
        if (final) commit();
        else bump();
      } else setSettings((s) => ({ ...s, width }));
    },
    [doc, committed, commit, bump, setSettings, lineWidthNow],
  );

  // ---- keeping -----------------------------------------------------------------------------------
  /**
   * Writes drawings on a photo: the photo's pending edits are written first
   * when it is the shown one, then the drawings as an "annotations" entry,
   * and the shown photo's history is read again (keeping the view). Answers
   * the error text, or null once kept.
   */
  const keepOn = useCallback(async (targetId: string, strokes: Stroke[]): Promise<string | null> => {
    const shown = () => ctxRef.current.photo?.id === targetId;
    try {
      if (shown()) await ctxRef.current.handle.flushPendingSave();
      await invoke('photo_add_edit', keepEditArgs(targetId, strokes));
    } catch (e) {
      const text = errorText(e);
      logger.error(KEEP_FAILED_LOG, { photoId: targetId, error: text });
      return text || KEEP_FAILED_TOAST;
    }
    logger.info(`${TAG} Dessins gardés sur la photo`, { photoId: targetId, count: strokes.length });
    if (shown()) {
      try {
        await ctxRef.current.handle.reload(undefined, { keepView: true });
      } catch (e) {
        logger.warn(`${TAG} relecture de l'historique après l'enregistrement :`, errorText(e));
      }
    }
    return null;
  }, []);

  const [keeping, setKeeping] = useState(false);
  const keepingRef = useRef(false);
  const keep = useCallback(async (): Promise<boolean> => {
    const target = doc.photoId;
    if (ctxRef.current.activeTool !== 'draw' || !target || keepingRef.current || doc.raw) return false;
    const strokes = doc.strokes.slice();
    if (!drawingsDirty(true, target, strokes, doc.base)) return false;
    keepingRef.current = true;
    setKeeping(true);
    const error = await keepOn(target, strokes);
    keepingRef.current = false;
    setKeeping(false);
    if (doc.photoId === target) doc.base = baseAfterKeep(doc.base, target, strokes, !error);
    bump();
    if (error) toast({ title: KEEP_FAILED_TOAST, description: error, variant: 'destructive' });
    else toast({ title: KEPT_TOAST, description: KEPT_TOAST_DETAIL, duration: KEPT_TOAST_MS });
    return !error;
  }, [doc, keepOn, bump]);

  // ---- the pending-drawings dialog ------------------------------------------------------------------
  const [pendingBusy, setPendingBusy] = useState(false);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const keepPending = useCallback(async () => {
    const entry = pendingRef.current[0];
    if (!entry || pendingBusy) return;
    setPendingBusy(true);
    const error = await keepOn(String(entry.photoId), entry.strokes);
    setPendingBusy(false);
    if (error) {
      // The strokes stay pending (with the error) until a keep succeeds or the user drops them.
      setPending((q) => settlePending(q, entry.photoId, { kind: 'failed', error }));
      toast({ title: KEEP_FAILED_TOAST, description: error, variant: 'destructive' });
      return;
    }
    setPending((q) => settlePending(q, entry.photoId, { kind: 'kept' }));
    toast({ title: KEPT_TOAST, description: entry.fileName || 'cette photo', duration: KEPT_TOAST_MS });
  }, [keepOn, pendingBusy]);
  const dropPending = useCallback(() => {
    const entry = pendingRef.current[0];
    if (!entry) return;
    logger.info(`${TAG} Dessins non gardés`, { photoId: entry.photoId, count: entry.strokes.length });
    setPending((q) => settlePending(q, entry.photoId, { kind: 'dropped' }));
  }, []);

  // ---- the viewer ------------------------------------------------------------------------------------
  const [cursor, setCursor] = useState<string>('crosshair');
  const hitAt = (e: ToolPointerEvent): DrawHit | null =>
    hitTestDrawing(doc.strokes, doc.selection, { x: e.x, y: e.y }, e.proxy, e.g.toCanvas, proxyOf(e.g));
  const cornersOnScreen = (g: ViewGeometry): Point[] | null => {
    const frame = selectionFrame(doc.strokes, doc.selection, proxyOf(g), cssPerProxy(g.toCanvas));
    return frame ? frame.corners.map((c) => apply(g.toCanvas, c.x, c.y)) : null;
  };
  const hover = (e: ToolPointerEvent) => {
    const tool = settingsRef.current.tool;
    const hit = tool === 'eraser' ? null : hitAt(e);
    setCursor(drawingCursor(tool, hit, e.onImage && insideImage(e.norm), hit?.kind === 'corner' ? cornersOnScreen(e.g) : null));
  };

  const onPointerDown = (e: ToolPointerEvent): boolean => {
    if (e.button !== 0 || !doc.photoId) return false;
    if (remember(e.g, e.dpr)) bump();
    const s = settingsRef.current;
    const proxy = proxyOf(e.g);
    const modifier = e.ctrlKey || e.metaKey || e.shiftKey;
    if (s.tool !== 'eraser') {
      const hit = hitAt(e);
      if (hit?.kind === 'corner') {
        const box = shapesBox(selectedShapes(doc.strokes, doc.selection), proxy) as Box;
        const corners = cornersOnScreen(e.g);
        gesture.current = {
          kind: 'scale',
          start: e.norm,
          orig: doc.strokes,
          box,
          fixed: fixedCorner(box, hit.corner),
          cursor: drawingCursor(s.tool, hit, true, corners),
        };
        return true;
      }
      if (hit?.kind === 'handle') {
        gesture.current = { kind: 'resize', handle: { index: hit.index, pointIndex: hit.pointIndex }, orig: doc.strokes };
        return true;
      }
      if (hit?.kind === 'shape') {
        doc.selection = selectOnPress(doc.selection, hit.index, modifier);
        bump();
        if (doc.selection.includes(hit.index)) {
          const box = shapesBox(selectedShapes(doc.strokes, doc.selection), proxy) as Box;
          gesture.current = { kind: 'move', start: e.norm, orig: doc.strokes, box };
        } else gesture.current = { kind: 'none' };
        return true;
      }
    }
    if (!modifier && doc.selection.length) {
      doc.selection = [];
      bump();
    }
    if (s.tool === 'pan') {
      gesture.current = { kind: 'pan', x: e.x, y: e.y };
      setCursor('grabbing');
      return true;
    }
    if (!e.onImage || !insideImage(e.norm)) return false;
    const tool = s.tool as DrawTool;
    const lw = lineWidthFraction(s.width, e.dpr, cssPerProxy(e.g.toCanvas) * e.dpr, proxy.w);
    const shape: DrawShape = {
      v: 2,
      tool,
      color: s.color,
      width: s.width,
      lw,
      points: extendShape(tool, [], e.norm, s.circleFrom, proxy),
      ...(tool === 'eraser' ? { ar: proxy.h / proxy.w } : {}),
    };
    gesture.current = { kind: 'create', shape };
    bumpSoon();
    return true;
  };

  const onPointerMove = (e: ToolPointerEvent) => {
    if (remember(e.g, e.dpr)) bump();
    const gs = gesture.current;
    if (!gs) {
      hover(e);
      return;
    }
    const proxy = proxyOf(e.g);
    switch (gs.kind) {
      case 'create': {
        const s = settingsRef.current;
        gs.shape = { ...gs.shape, points: extendShape(gs.shape.tool, gs.shape.points, e.norm, s.circleFrom, proxy) };
        break;
      }
      case 'move':
        doc.strokes = moveSelected(gs.orig, doc.selection, gs.box, { x: e.norm.x - gs.start.x, y: e.norm.y - gs.start.y });
        break;
      case 'resize':
        doc.strokes = moveHandle(gs.orig, gs.handle, e.norm, proxy);
        break;
      case 'scale': {
        const k = scaleFactor(gs.box, gs.fixed, { x: e.norm.x - gs.start.x, y: e.norm.y - gs.start.y });
        doc.strokes = scaleSelected(gs.orig, doc.selection, gs.fixed, k);
        setCursor(gs.cursor);
        break;
      }
      case 'pan': {
        const dx = e.x - gs.x;
        const dy = e.y - gs.y;
        gesture.current = { ...gs, x: e.x, y: e.y };
        const g = e.g;
        const geometryAt = (v: { zoom: number; pan: { x: number; y: number } }) => viewGeometry({ ...g.input, zoom: v.zoom, pan: v.pan });
        ctxRef.current.handle.setView((v) => dragPan(geometryAt, v, dx, dy));
        return;
      }
      default:
        return;
    }
    bumpSoon();
  };

  const onPointerUp = (e: ToolPointerEvent) => {
    const gs = gesture.current;
    gesture.current = null;
    if (!gs) return;
    if (gs.kind === 'create') {
      const s = settingsRef.current;
      const points = finishShapePoints(gs.shape.tool, gs.shape.points, s.circleFrom);
      if (points) {
        const shape = { ...gs.shape, points };
        if (shape.tool === 'eraser') {
          doc.strokes = eraseShapes(doc.strokes, shape);
          doc.selection = [];
        } else doc.strokes = [...doc.strokes, shape];
        commit();
      } else bump();
    } else if (gs.kind === 'move' || gs.kind === 'resize' || gs.kind === 'scale') commit();
    else bump();
    hover(e);
  };

  // Handlers read the latest state through refs: one set for the tool's life.
  const handlers = useRef({ onPointerDown, onPointerMove, onPointerUp });
  handlers.current = { onPointerDown, onPointerMove, onPointerUp };

  const draw = useMemo(
    () => (c: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => {
      if (remember(g, dpr)) schedule(bump);
      const gs = gesture.current;
      let live: DrawShape | null = null;
      if (gs?.kind === 'create') {
        const points = gs.shape.tool === 'circle' ? finishShapePoints('circle', gs.shape.points, settingsRef.current.circleFrom) : gs.shape.points;
        live = points ? { ...gs.shape, points } : null;
      }
      // A tablet's stroke in progress shows over the drawings; an eraser of it only without a local stroke.
      const d = draft.current;
      if (d && d.tool !== 'eraser') drawShapes(c, g, dpr, [...doc.strokes, d], live);
      else drawShapes(c, g, dpr, doc.strokes, live ?? d);
      const proxy = proxyOf(g);
      const frame = selectionFrame(doc.strokes, doc.selection, proxy, cssPerProxy(g.toCanvas));
      const btn = deleteButton.current;
      if (!frame) return;
      const corners = frame.corners.map((p) => apply(g.toCanvas, p.x, p.y));
      const handles = shapeHandles(doc.strokes, doc.selection).map((h) => {
        const p = doc.strokes[h.index].points[h.pointIndex];
        return apply(g.toCanvas, p.x * proxy.w, p.y * proxy.h);
      });
      drawSelectionFrame(c, dpr, corners, handles);
      if (btn) {
        const top = Math.min(...corners.map((p) => p.y));
        const mid = corners.reduce((n, p) => n + p.x, 0) / 4;
        btn.style.left = `${mid}px`;
        btn.style.top = `${top - DELETE_BUTTON_OFFSET_PX}px`;
      }
    },
    // A new function on every change of the shapes, the selection or the gesture redraws the overlay.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [version, doc, remember, bump],
  );

  const hasSelection = on && doc.selection.length > 0;
  const children = useMemo(
    () =>
      createElement(
        'button',
        {
          ref: deleteButton,
          type: 'button',
          className: 'dr-delete',
          title: 'Supprimer la sélection (Suppr)',
          'aria-label': 'Supprimer la sélection (Suppr)',
          'data-testid': 'drawing-delete',
          style: { display: hasSelection ? 'flex' : 'none' },
          onPointerDown: (e: { stopPropagation: () => void }) => e.stopPropagation(),
          onClick: (e: { stopPropagation: () => void }) => {
            e.stopPropagation();
            deleteSelection();
          },
        },
        createElement(X, { size: 14, 'aria-hidden': true }),
      ),
    [hasSelection, deleteSelection],
  );

  const viewerTool = useMemo<ViewerTool | null>(
    () =>
      on && photoId
        ? {
            id: 'draw',
            cursor,
            spacePans: true,
            noContextMenu: true,
            onPointerDown: (e) => handlers.current.onPointerDown(e),
            onPointerMove: (e) => handlers.current.onPointerMove(e),
            onPointerUp: (e) => handlers.current.onPointerUp(e),
            draw,
            children,
          }
        : null,
    [on, photoId, cursor, draw, children],
  );

  // ---- what the screen shows ------------------------------------------------------------------------
  const dirty = on && !doc.raw && drawingsDirty(true, doc.photoId, doc.strokes, doc.base);
  const selected = selectedShapes(doc.strokes, doc.selection);
  const first = selected[0];
  const keepInfo = keepButton(dirty, doc.strokes.length > 0);

  const panel = on
    ? createElement(DrawingPanel, {
        tool: settings.tool,
        onTool: setTool,
        circleFrom: settings.circleFrom,
        onCircleFrom: setCircleFrom,
        selectionCount: selected.length,
        onDeleteSelection: deleteSelection,
        color: first ? first.color : settings.color,
        onColorPreview: (c: string) => applyColor(c, false),
        onColorCommit: (c: string) => applyColor(c, true),
        width: first ? first.width : settings.width,
        onWidthPreview: (w: number) => applyWidth(w, false),
        onWidthCommit: (w: number) => applyWidth(w, true),
        keep: keepInfo,
        keeping,
        onKeep: () => void keep(),
        shapeCount: doc.strokes.length,
        onClear: clearAll,
        onClose: () => ctxRef.current.setActiveTool(null),
      })
    : null;

  const comparison = ctx.comparison;
  const toolbarButton = createElement(
    'button',
    {
      type: 'button',
      className: on ? 'selected' : '',
      title: comparison ? 'Dessin indisponible en mode comparaison' : 'Mode dessin (D)',
      'aria-pressed': on,
      disabled: comparison,
      'data-testid': 'drawing-toggle',
      onClick: toggle,
    },
    createElement(PenLine, { size: 15, 'aria-hidden': true }),
    ' Dessin',
  );

  const head = pending[0];
  const dialogs = createElement(
    Fragment,
    null,
    head
      ? createElement(PendingDrawingsDialog, {
          key: String(head.photoId),
          entry: head,
          busy: pendingBusy,
          onKeep: () => void keepPending(),
          onDrop: dropPending,
        })
      : null,
    on && ctx.fullscreen ? createElement(FloatingDrawToolbox, { tool: settings.tool, onTool: setTool }) : null,
  );

  return {
    viewerTool,
    panel,
    dialogs,
    drawing: on,
    hasSelection,
    toggle,
    escape,
    clearSelection,
    undo,
    redo,
    selectAll,
    deleteSelection,
    toolbarButton,
    strokes: doc.strokes,
    selection: doc.selection,
    dirty,
    settings,
    setTool,
    keep,
    pending,
    canUndo: on && doc.history.index > 0,
    canRedo: on && doc.history.index < doc.history.states.length - 1,
    loadedPhotoId: on && !doc.raw && doc.base ? String(doc.base.photoId) : null,
    remote,
  };
}
