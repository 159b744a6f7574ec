// One viewer surface: the canvas fed by the preview engine, the thumbnail
// shown first, zoom and pan, the loupe, the grid, the reference marks, the
// before/after split, the context menu, the zoom control and (single viewer)
// the information line. `SessionPhotoViewer` and `ImageViewerPane` wrap it.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react';
import { logger } from '../../foundation/logger';
import type { SectionVisibility } from '../develop';
import { ContextMenu } from '../ContextMenu';
import type { PhotoHistoryHandle } from '../history/handle';
import type { MenuEntry, MenuItem } from '../menu';
import type { Histogram, PhotoRecord, ViewState, VisibleRect } from '../types';
import { parseExif } from '../types';
import type { PaneDeps } from './previewClient';
import { useViewerEngine } from './useViewerEngine';
import { bgCss, thumbnailUrl, type BgColor } from './viewerAssets';
import { readPixel } from './viewerDraw';
import {
  apply as applyMatrix,
  canvasToDisplay,
  clamp,
  displayToCanvas,
  dragPan,
  exifSummary,
  infoDimensions,
  orientedOriginal,
  renderedQuarterTurns,
  percentRange,
  percentToZoom,
  pointOnImage,
  setZoom,
  shotDateText,
  splitFromPointer,
  viewGeometry,
  wheelZoom,
  zoomPercent,
  type View,
  type ViewGeometry,
} from './viewerMath';
import type { GridSettings } from './ViewerPanels';
import { ZoomLevelControl } from './ZoomLevelControl';
import { useViewerBackground } from './viewerBackground';
import './viewer.css';


/** A pointer event as a viewer tool sees it. */
export interface ToolPointerEvent {
  /** Pane CSS pixels. */
  x: number;
  y: number;
  g: ViewGeometry;
  /** The point in proxy pixels of the unturned proxy. */
  proxy: { x: number; y: number };
  /** The same point as fractions of the proxy (0..1 on the photo). */
  norm: { x: number; y: number };
  /** Whether the point lies on the displayed image. */
  onImage: boolean;
  button: number;
  buttons: number;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  pointerId: number;
  dpr: number;
  /** Pane size in CSS pixels. */
  paneW: number;
  paneH: number;
}

/**
 * A tool working on the viewer (crop frame, straightening line, brush,
 * healing spots, drawings). It receives the pointer before the stage's own
 * gestures and draws on the overlay canvas.
 */
export interface ViewerTool {
  id: string;
  cursor?: string | null;
  /** Answer true to take the press (the stage then pans nothing and captures the pointer). */
  onPointerDown?: (e: ToolPointerEvent) => boolean | void;
  /** Hover and drags. */
  onPointerMove?: (e: ToolPointerEvent) => void;
  onPointerUp?: (e: ToolPointerEvent) => void;
  onPointerLeave?: () => void;
  /** Answer true to take the wheel (no zoom then). */
  onWheel?: (e: WheelEvent, g: ViewGeometry) => boolean;
  /** Drawn over the grid and under the loupe; give a new function to redraw. */
  draw?: (ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => void;
  /** DOM laid over the stage (labels, hints). */
  children?: ReactNode;
  /** Holding the space bar pans instead of using the tool. */
  spacePans?: boolean;
  /** No context menu while the tool is on. */
  noContextMenu?: boolean;
  /** Degrees added to the displayed rotation (the crop tool's fine angle). */
  extraRotation?: number;
}

export interface ViewerStageProps {
  /** The stage's test id ("viewer" by default; "multi-pane" in the multi-view). */
  testId?: string;
  paneId: string;
  photo: PhotoRecord | null;
  /** Develop record, geometry and view of the shown photo. */
  handle: PhotoHistoryHandle;
  /** A view shared from outside (the before/after duo); else the handle's. */
  view?: ViewState;
  setView?: (next: ViewState | ((prev: ViewState) => ViewState)) => void;
  active: boolean;
  sectionVisibility?: SectionVisibility;
  beforeAfter?: boolean;
  showHistogram?: boolean;
  onHistogram?: (h: Histogram | null) => void;
  onVisibleRect?: (r: VisibleRect | null) => void;
  onProxyMissing?: (photo: PhotoRecord) => void;
  onImageLoaded?: (info: { proxyWidth: number; proxyHeight: number }) => void;
  onSourceRefused?: (error: string) => void;
  /** Shows "Impossible de charger l'image" for a missing proxy too (multi-view panes). */
  alwaysShowRefusal?: boolean;
  wbPicking?: boolean;
  onPixelPick?: (rgb: { r: number; g: number; b: number }) => void;
  bgColor?: BgColor;
  onBgColorChange?: (c: BgColor) => void;
  loupe?: { enabled: boolean; size: number; zoom: number };
  grid?: GridSettings;
  onDeletePhoto?: (p: PhotoRecord) => void;
  onSetProfilePicture?: (p: PhotoRecord) => void;
  /** Entries put first in the context menu (the clipboard copy). */
  extraMenuEntries?: MenuEntry[];
  /** Entries placed after the background colours (the multi-view's "Retirer de la vue"). */
  paneMenuEntries?: MenuEntry[];
  fullscreen?: boolean;
  /** The crop tool is on: the whole photo is shown, no detail frame, no zoom by wheel. */
  cropping?: boolean;
  /** The drawing tool is on: no pan and no context menu. */
  drawing?: boolean;
  /** Hides the grid (while a fine rotation is dragged). */
  hideGrid?: boolean;
  /** Tool overlays, drawn over the grid and under the loupe. */
  drawOverlay?: (ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => void;
  /** The tool working on this viewer, if any. */
  tool?: ViewerTool | null;
  /** Degrees added to the displayed rotation (the comparison's alignment). */
  extraRotation?: number;
  /** Told the geometry the stage draws with, each time it changes (the comparison reads its quads). */
  onGeometry?: (g: ViewGeometry | null) => void;
  showInfo?: boolean;
  showControls?: boolean;
  zoomMode: 'single' | 'multi';
  onActivate?: () => void;
  /** The photos to prepare ahead (the single viewer's neighbours, the likeliest next first). */
  neighbours?: (PhotoRecord | null | undefined)[];
  /** Test seam: the page's fetch, commands and bitmaps. */
  previewDeps?: PaneDeps;
  className?: string;
}

interface Mark {
  id: number;
  x: number;
  y: number;
}

type Gesture =
  | { kind: 'pan'; x: number; y: number; pointer: number }
  | { kind: 'split'; pointer: number }
  | { kind: 'loupe'; pointer: number }
  | { kind: 'mark'; id: number; pointer: number }
  | { kind: 'tool'; pointer: number };

const BG_CHOICES: { value: BgColor; label: string }[] = [
  { value: 'black', label: 'Noir' },
  { value: 'dark', label: 'Gris' },
  { value: 'white', label: 'Blanc' },
];

let markCounter = 0;

export function ViewerStage(p: ViewerStageProps) {
  const { photo, handle } = p;
  const view = p.view ?? handle.view;
  const setView = p.setView ?? handle.setView;
  const cropping = !!p.cropping;
  const beforeAfter = !!p.beforeAfter;
  const [split, setSplit] = useState(50);

  // Background: the screen's when given, else the stored one and its window event.
  const [ownBg, setOwnBg] = useViewerBackground();
  const bg: BgColor = p.bgColor ?? ownBg;
  const background = bgCss(bg, p.fullscreen);

  const gridStyle = p.grid && p.grid.visible ? p.grid : null;
  const tool = p.tool ?? null;
  const toolDraw = tool?.draw;
  const drawOverlay = useMemo(() => {
    const own = p.drawOverlay;
    if (!toolDraw) return own;
    if (!own) return toolDraw;
    return (ctx: CanvasRenderingContext2D, geo: ViewGeometry, ratio: number) => {
      own(ctx, geo, ratio);
      ctx.save();
      try {
        toolDraw(ctx, geo, ratio);
      } finally {
        ctx.restore();
      }
    };
  }, [p.drawOverlay, toolDraw]);
  const extraRotation = (p.extraRotation ?? 0) + (tool?.extraRotation ?? 0);
  const engine = useViewerEngine({
    paneId: p.paneId,
    photo,
    active: p.active,
    record: handle.adjustments,
    developReady: handle.loaded,
    sectionVisibility: p.sectionVisibility,
    transforms: handle.transforms,
    view,
    cropping,
    beforeAfter,
    split,
    showHistogram: !!p.showHistogram,
    background,
    grid: gridStyle,
    hideGrid: p.hideGrid,
    drawOverlay,
    extraRotation,
    onHistogram: p.onHistogram,
    onVisibleRect: p.onVisibleRect,
    onProxyMissing: p.onProxyMissing,
    onImageLoaded: p.onImageLoaded,
    onSourceRefused: p.onSourceRefused,
    alwaysShowRefusal: p.alwaysShowRefusal,
    neighbours: p.neighbours,
    deps: p.previewDeps,
  });
  const g = engine.geometry;
  const onGeometry = p.onGeometry;
  useEffect(() => onGeometry?.(g ?? null), [g, onGeometry]);

  // ---- view helpers ---------------------------------------------------------------
  const latest = useRef({ view, setView, g, cropping, photo, tool });
  latest.current = { view, setView, g, cropping, photo, tool };
  const geometryAt = useCallback((v: View): ViewGeometry => {
    const cur = latest.current.g as ViewGeometry;
    return viewGeometry({ ...cur.input, zoom: v.zoom, pan: v.pan });
  }, []);

  const local = (e: { clientX: number; clientY: number }) => {
    const r = engine.containerRef.current?.getBoundingClientRect();
    return { x: e.clientX - (r?.left ?? 0), y: e.clientY - (r?.top ?? 0) };
  };

  // Mouse wheel zoom (a native listener: the page must not scroll).
  const lastWheel = useRef(0);
  useEffect(() => {
    const el = engine.containerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const cur = latest.current;
      if (cur.g && cur.tool?.onWheel?.(e, cur.g)) {
        e.preventDefault();
        return;
      }
      if (cur.cropping || !cur.g) return;
      e.preventDefault();
      const now = Date.now();
      const since = now - lastWheel.current;
      lastWheel.current = now;
      const r = el.getBoundingClientRect();
      const point = { x: e.clientX - r.left, y: e.clientY - r.top };
      cur.setView(wheelZoom(geometryAt, cur.view, e.deltaY, since, point));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [engine.containerRef, geometryAt]);

  // ---- tools ---------------------------------------------------------------------------
  const spaceDown = useSpaceBar();
  const toolEvent = (e: ReactPointerEvent<HTMLElement>): ToolPointerEvent | null => {
    if (!g || !photo) return null;
    const pt = local(e);
    const q = applyMatrix(g.toProxy, pt.x, pt.y);
    const pw = g.input.proxyW || 1;
    const ph = g.input.proxyH || 1;
    return {
      x: pt.x,
      y: pt.y,
      g,
      proxy: q,
      norm: { x: q.x / pw, y: q.y / ph },
      onImage: pointOnImage(g, pt.x, pt.y),
      button: e.button,
      buttons: e.buttons,
      altKey: e.altKey,
      ctrlKey: e.ctrlKey,
      metaKey: e.metaKey,
      shiftKey: e.shiftKey,
      pointerId: e.pointerId,
      dpr: engine.dpr,
      paneW: engine.pane.w,
      paneH: engine.pane.h,
    };
  };
  const toolTakes = () => !!tool && !(tool.spacePans && spaceDown.current);

  // ---- reference marks --------------------------------------------------------------
  const [marks, setMarks] = useState<Mark[]>([]);
  useEffect(() => setMarks([]), [photo?.id]);

  // ---- pointer gestures -----------------------------------------------------------------
  const gesture = useRef<Gesture | null>(null);
  const capture = (e: ReactPointerEvent<HTMLElement>) => {
    try {
      e.currentTarget.setPointerCapture?.(e.pointerId);
    } catch {
      /* not capturable */
    }
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    p.onActivate?.();
    if (e.button === 2 || !photo) return;
    const pt = local(e);
    if (p.wbPicking && e.button === 0) {
      const canvas = engine.canvasRef.current;
      if (!canvas || !g || !pointOnImage(g, pt.x, pt.y)) return;
      try {
        const rgb = readPixel(canvas, pt.x, pt.y, engine.dpr);
        if (rgb) p.onPixelPick?.(rgb);
      } catch (err) {
        logger.warn('[SessionPhotoViewer] Pipette : lecture du pixel refusée (canvas contaminé ?)', { err: String(err) });
      }
      return;
    }
    if (toolTakes() && tool?.onPointerDown) {
      const te = toolEvent(e);
      if (te && tool.onPointerDown(te)) {
        gesture.current = { kind: 'tool', pointer: e.pointerId };
        capture(e);
        return;
      }
    }
    if (tool && tool.spacePans && spaceDown.current && (e.button === 0 || e.button === 1) && g) {
      gesture.current = { kind: 'pan', x: pt.x, y: pt.y, pointer: e.pointerId };
      capture(e);
      return;
    }
    if (cropping || p.drawing || tool) return;
    if (beforeAfter && e.button === 0 && !e.ctrlKey && !e.metaKey) {
      gesture.current = { kind: 'split', pointer: e.pointerId };
      setSplit(splitFromPointer(pt.x, engine.pane.w));
      capture(e);
      return;
    }
    if (p.loupe?.enabled && e.button === 0 && g && pointOnImage(g, pt.x, pt.y)) {
      gesture.current = { kind: 'loupe', pointer: e.pointerId };
      engine.setLoupe({ point: pt, radius: p.loupe.size, zoomPercent: p.loupe.zoom });
      capture(e);
      return;
    }
    if ((e.button === 0 || e.button === 1) && view.zoom > 1 && g) {
      gesture.current = { kind: 'pan', x: pt.x, y: pt.y, pointer: e.pointerId };
      capture(e);
    }
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const gs = gesture.current;
    if (tool?.onPointerMove && (!gs || gs.kind === 'tool') && (gs || toolTakes())) {
      const te = toolEvent(e);
      if (te) tool.onPointerMove(te);
    }
    if (!gs || gs.pointer !== e.pointerId) return;
    const pt = local(e);
    if (gs.kind === 'tool') return;
    if (gs.kind === 'split') setSplit(splitFromPointer(pt.x, engine.pane.w));
    else if (gs.kind === 'loupe' && p.loupe) engine.setLoupe({ point: pt, radius: p.loupe.size, zoomPercent: p.loupe.zoom });
    else if (gs.kind === 'pan' && g) {
      const dx = pt.x - gs.x;
      const dy = pt.y - gs.y;
      gesture.current = { ...gs, x: pt.x, y: pt.y };
      setView((v) => dragPan(geometryAt, v, dx, dy));
    } else if (gs.kind === 'mark' && g) {
      const f = canvasToDisplay(g, pt.x, pt.y);
      setMarks((ms) =>
        ms.map((m) => (m.id === gs.id ? { ...m, x: clamp(f.x * 100, 0, 100), y: clamp(f.y * 100, 0, 100) } : m)),
      );
    }
  };

  const endGesture = (e: ReactPointerEvent<HTMLDivElement>) => {
    const gs = gesture.current;
    if (!gs || gs.pointer !== e.pointerId) return;
    gesture.current = null;
    if (gs.kind === 'loupe') engine.setLoupe(null);
    if (gs.kind === 'tool' && tool?.onPointerUp) {
      const te = toolEvent(e);
      if (te) tool.onPointerUp(te);
    }
  };

  // ---- context menu ---------------------------------------------------------------------
  const [menu, setMenu] = useState<{ x: number; y: number; at: { x: number; y: number } } | null>(null);
  const changeBg = (c: BgColor) => {
    if (p.onBgColorChange) p.onBgColorChange(c);
    else setOwnBg(c);
  };
  const bgItems: MenuItem[] = BG_CHOICES.map((c) => ({
    label: c.label,
    swatch: bgCss(c.value, p.fullscreen),
    checked: bg === c.value,
    onClick: () => changeBg(c.value),
  }));
  const menuItems = (): MenuItem[] => {
    if (p.fullscreen) return bgItems;
    const items: MenuItem[] = [];
    const extra = p.extraMenuEntries ?? [];
    if (extra.length) items.push(...extra, 'separator');
    const isReference = !!photo?.isReference || !!photo?.isSystemRef;
    items.push({
      label: 'Ajouter un repère',
      onClick: () => {
        if (!g || !menu) return;
        const f = canvasToDisplay(g, menu.at.x, menu.at.y);
        markCounter += 1;
        setMarks((ms) => [...ms, { id: markCounter, x: clamp(f.x * 100, 0, 100), y: clamp(f.y * 100, 0, 100) }]);
      },
    });
    if (photo && p.onSetProfilePicture && !isReference) {
      const target = photo;
      items.push({ label: 'Définir comme photo de profil', onClick: () => p.onSetProfilePicture?.(target) });
    }
    items.push({ heading: 'Couleur de fond' }, ...bgItems);
    if (p.paneMenuEntries?.length) items.push('separator', ...p.paneMenuEntries);
    if (photo && p.onDeletePhoto && !isReference) {
      const target = photo;
      items.push('separator', { label: 'Supprimer la photo', danger: true, onClick: () => p.onDeletePhoto?.(target) });
    }
    return items;
  };

  const onContextMenu = (e: ReactMouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    if (cropping || p.drawing || tool?.noContextMenu) return;
    setMenu({ x: e.clientX, y: e.clientY, at: local(e) });
  };

  // ---- zoom percentage ---------------------------------------------------------------------
  const info = engine.info;
  const percentInput = useMemo(() => {
    if (!g || !info) return null;
    const ow = info.originalWidth || photo?.originalWidth || 0;
    const oh = info.originalHeight || photo?.originalHeight || 0;
    return {
      density: g.density,
      dpr: engine.dpr,
      proxyLong: Math.max(info.proxyWidth, info.proxyHeight),
      originalLong: Math.max(ow, oh),
    };
  }, [g, info, engine.dpr, photo?.originalWidth, photo?.originalHeight]);
  const range = percentInput ? percentRange(percentInput) : null;

  // ---- information line ------------------------------------------------------------------
  const infoText = useMemo(() => {
    if (!photo || !p.showInfo) return [];
    const parts: string[] = [];
    if (info) {
      const original = orientedOriginal({ originalW: info.originalWidth || 0, originalH: info.originalHeight || 0 }, photo);
      const d = infoDimensions({
        proxyW: info.proxyWidth,
        proxyH: info.proxyHeight,
        originalW: original?.w ?? 0,
        originalH: original?.h ?? 0,
        quarterTurns: renderedQuarterTurns(handle.transforms),
        crop: handle.transforms.crop,
        photoWidth: photo.width,
      });
      if (d) parts.push(`${d.w} × ${d.h}`);
    }
    const label = photo.scenarioStepName || photo.labelText;
    if (label) parts.push(label);
    const exif = exifSummary(parseExif(photo));
    if (exif) parts.push(exif);
    const date = shotDateText(photo);
    if (date) parts.push(date);
    return parts;
  }, [photo, p.showInfo, info, handle.transforms]);

  const spaceHeld = useSpaceHeldState(!!tool?.spacePans);
  const thumb = photo ? thumbnailUrl(photo) : null;
  const showControls = p.showControls !== false && !p.fullscreen;
  const cursor = p.wbPicking
    ? 'crosshair'
    : tool && !(tool.spacePans && spaceHeld)
      ? (tool.cursor ?? undefined)
      : view.zoom > 1 && !cropping && !p.drawing
        ? 'grab'
        : undefined;

  return (
    <div
      className={`vw-stage${p.className ? ` ${p.className}` : ''}`}
      ref={engine.containerRef}
      style={{ background, cursor }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endGesture}
      onPointerCancel={endGesture}
      onPointerLeave={() => tool?.onPointerLeave?.()}
      onContextMenu={onContextMenu}
      data-pane={p.paneId}
      data-testid={p.testId ?? 'viewer'}
      data-photo-id={photo?.id ?? ''}
      data-zoom={view.zoom}
    >
      {thumb && !engine.canvasShown && (
        <img className="vw-thumb" src={thumb} alt="" draggable={false} onError={(e) => (e.currentTarget.style.visibility = 'hidden')} />
      )}
      <canvas className="vw-canvas" data-testid="viewer-canvas" ref={engine.canvasRef} style={{ opacity: engine.canvasShown ? 1 : 0 }} />
      <canvas className="vw-overlay" ref={engine.overlayRef} />
      {g &&
        marks.map((m) => {
          const c = displayToCanvas(g, m.x / 100, m.y / 100);
          return (
            <div
              key={m.id}
              className="vw-mark"
              style={{ left: c.x, top: c.y }}
              title="Repère"
              onPointerDown={(e) => {
                e.stopPropagation();
                if (e.button !== 0) return;
                gesture.current = { kind: 'mark', id: m.id, pointer: e.pointerId };
                try {
                  engine.containerRef.current?.setPointerCapture?.(e.pointerId);
                } catch {
                  /* not capturable */
                }
              }}
              onDoubleClick={(e) => {
                e.stopPropagation();
                setMarks((ms) => ms.filter((x) => x.id !== m.id));
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                setMarks((ms) => ms.filter((x) => x.id !== m.id));
              }}
            />
          );
        })}
      {tool?.children}
      {beforeAfter && photo && (
        <>
          <div className="vw-split" style={{ left: `${split}%` }} />
          <div className="vw-side-label vw-side-left">Édité</div>
          <div className="vw-side-label vw-side-right">Original</div>
        </>
      )}
      {engine.loading && photo && <div className="vw-spinner" aria-label="Chargement" />}
      {engine.failed && <div className="vw-failed">{engine.failed}</div>}
      {engine.indicator && !p.fullscreen && (
        <div
          className={`vw-indicator${engine.indicator.kind === 'hires' ? ' vw-indicator-hires' : ''}`}
          title={engine.indicator.kind === 'hires' ? 'Affichage en pleine résolution (depuis le fichier original)' : undefined}
        >
          {engine.indicator.kind === 'hires' ? 'Pleine résolution' : 'Aperçu'} {engine.indicator.w} × {engine.indicator.h}
        </div>
      )}
      {showControls && percentInput && range && (
        <ZoomLevelControl
          percent={zoomPercent(percentInput, view.zoom)}
          min={range.min}
          max={range.max}
          mode={p.zoomMode}
          disabled={cropping}
          onApply={(pc) => {
            const z = percentToZoom(pc, percentInput);
            setView((v) => setZoom(geometryAt, v, z));
          }}
        />
      )}
      {p.showInfo && photo && !p.fullscreen && (
        <div className="vw-info">
          {infoText.map((t, i) => (
            <span key={i}>{t}</span>
          ))}
          {engine.loading ? (
            <span className="vw-status">Chargement...</span>
          ) : engine.processing ? (
            <span className="vw-status">Traitement...</span>
          ) : null}
        </div>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems()} onClose={() => setMenu(null)} classPrefix="vw" />}
    </div>
  );
}

/** Whether the space bar is held (outside text fields), read by the tools that pan with it. */
function useSpaceBar() {
  const down = useRef(false);
  useEffect(() => {
    const onDown = (e: KeyboardEvent) => {
      if (e.code === 'Space' && !isTextTarget(e.target)) down.current = true;
    };
    const onUp = (e: KeyboardEvent) => {
      if (e.code === 'Space') down.current = false;
    };
    const onBlur = () => (down.current = false);
    window.addEventListener('keydown', onDown);
    window.addEventListener('keyup', onUp);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onDown);
      window.removeEventListener('keyup', onUp);
      window.removeEventListener('blur', onBlur);
    };
  }, []);
  return down;
}

/** The same as state, for the cursor (only listened to while a tool pans with it). */
function useSpaceHeldState(enabled: boolean): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!enabled) {
      setHeld(false);
      return;
    }
    const onDown = (e: KeyboardEvent) => {
      if (e.code === 'Space' && !isTextTarget(e.target)) setHeld(true);
    };
    const onUp = (e: KeyboardEvent) => {
      if (e.code === 'Space') setHeld(false);
    };
    window.addEventListener('keydown', onDown);
    window.addEventListener('keyup', onUp);
    return () => {
      window.removeEventListener('keydown', onDown);
      window.removeEventListener('keyup', onUp);
    };
  }, [enabled]);
  return held;
}

function isTextTarget(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable;
}
