// The local zones of the edited photo: the masking tool in the viewer and
// the "Calques" block of the adjustments panel. Masks live in the develop
// record (`masks`), written through the editing handle, so that they go into
// the history with every other setting; the back end only renders them.
import { createElement, Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { DevelopRecord } from '../develop';
import { insideImage, isClick } from '../drawing/drawingRules';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';
import type { ToolPointerEvent, ViewerTool } from '../viewer/ViewerStage';
import type { ViewGeometry } from '../viewer/viewerMath';
import { drawBrushOutline, drawStrokeInProgress, ZoneLayer } from './maskDraw';
import { MaskLayersPanel } from './MaskLayersPanel';
import {
  addMask,
  appendMaskStroke,
  canAddMask,
  applyColorPick,
  clearMask,
  defaultMaskToolState,
  defaultZoneSwitches,
  deleteMask,
  effectiveMode,
  extendStroke,
  finishStroke,
  maskAdjustments,
  maskGeometryKey,
  masksWithZoneSwitches,
  mergeZoneChange,
  newMaskId,
  readMasks,
  renameMask,
  resetZoneSection,
  resolveSelectedMask,
  startStroke,
  stepBrushSize,
  storedMask,
  toggleMaskVisible,
  updateMask,
  type BrushStroke,
  type LocalMask,
  type MaskKind,
  type MaskToolState,
  type ZoneSection,
} from './maskRules';
import { useFrameRedraw } from '../tools/useFrameRedraw';

const TAG = '[Retouche locale]';
/** The overlay is asked for this long after the zone's last change. */
export const OVERLAY_DELAY_MS = 60;

/** The pipette cursor of the pick mode (hot spot at its tip). */
const PIPETTE_CURSOR = (() => {
  const paths =
    '<path d="m2 22 1-1h3l9-9"/><path d="M3 21v-3l9-9"/>' +
    '<path d="m15 6 3.4-3.4a2.1 2.1 0 1 1 3 3L18 9l.4.4a2.1 2.1 0 1 1-3 3l-3.8-3.8a2.1 2.1 0 1 1 3-3l.4.4Z"/>';
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke-linecap="round" stroke-linejoin="round">' +
    `<g stroke="black" stroke-width="4">${paths}</g><g stroke="white" stroke-width="2">${paths}</g></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}") 2 22, crosshair`;
})();

/** What the adjustments panel needs to edit the selected zone. */
export interface ZoneEditing {
  mask: LocalMask;
  /** Zone section switches: a section switched off shows (and renders) its defaults. */
  switches: Record<ZoneSection, boolean>;
  setSwitch: (section: ZoneSection, on: boolean) => void;
  /** Merges a change into one section of the zone's adjustments. */
  change: (section: ZoneSection, patch: Record<string, unknown>) => void;
  resetSection: (section: ZoneSection) => void;
  /** Edit preview: the overlay hides while any source is on. */
  onEditPreview: (source: string, on: boolean) => void;
}

export interface MaskToolApi extends SessionToolView {
  masking: boolean;
  toggle: () => void;
  leave: () => void;
  /** Keys [ and ]. */
  stepBrush: (dir: -1 | 1) => void;
  /** Key O. */
  toggleOverlay: () => void;
  /** The "Calques" block shown at the top of the adjustments panel. */
  layersPanel: ReactNode;
  /** The photo's masks as read from the develop record. */
  masks: LocalMask[];
  /** The selected mask while masking, else null. */
  selectedMask: LocalMask | null;
  toolState: MaskToolState;
  /** The selected zone for the adjustments panel (masking with a mask selected), else null. */
  zone: ZoneEditing | null;
  /**
   * The develop record the viewer renders while a zone section of the
   * selected mask is switched off (that section at its defaults); null otherwise.
   */
  shownAdjustments: DevelopRecord | null;
  addMask: (kind: MaskKind) => void;
  selectMask: (id: string) => void;
}

interface Overlay {
  photoId: string;
  maskId: string;
  image: CanvasImageSource;
  seq: number;
}

/**
 * The zone image answered as a data URL, decoded before it is drawn: as a
 * bitmap where the page can make one (the decoding leaves the page's thread),
 * else as an image element.
 */
function loadImage(url: string): Promise<CanvasImageSource> {
  const comma = url.indexOf(',');
  if (typeof createImageBitmap === 'function' && url.slice(0, comma).endsWith(';base64')) {
    const text = atob(url.slice(comma + 1));
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    const type = url.slice(5, url.indexOf(';')) || 'image/png';
    return createImageBitmap(new Blob([bytes], { type })).catch(() => Promise.reject(new Error('image de la zone illisible')));
  }
  const img = new Image();
  if (typeof img.decode === 'function') {
    img.src = url;
    return img.decode().then(
      () => img,
      () => Promise.reject(new Error('image de la zone illisible')),
    );
  }
  return new Promise((resolve, reject) => {
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image de la zone illisible'));
    img.src = url;
  });
}

const proxyAspect = (g: ViewGeometry) => (g.input.proxyH > 0 ? g.input.proxyW / g.input.proxyH : 1);

export function useMaskTool(ctx: SessionToolContext): MaskToolApi {
  const { handle, photo, comparison } = ctx;
  const masking = ctx.activeTool === 'mask';
  const [tool, setTool] = useState<MaskToolState>(defaultMaskToolState);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [switches, setSwitches] = useState(defaultZoneSwitches);
  const [editPreview, setEditPreview] = useState(false);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  /** A new draw function on the next animation frame (pointer moves come faster). */
  const [tick, redraw] = useFrameRedraw();

  const rawMasks = handle.adjustments.masks;
  const masks = useMemo(() => readMasks(rawMasks), [rawMasks]);
  const resolvedId = resolveSelectedMask(masks, selectedId);
  const selectedMask = masking ? (masks.find((m) => m.id === resolvedId) ?? null) : null;
  const photoId = photo?.id ?? null;
  const proxyPath = photo?.proxyPath || null;
  const mode = effectiveMode(tool, selectedMask);

  // Latest values for the stable callbacks and the pointer handlers.
  const live = useRef({ ctx, handle, photoId, proxyPath, masks, selectedMask, tool, masking, comparison, editPreview });
  live.current = { ctx, handle, photoId, proxyPath, masks, selectedMask, tool, masking, comparison, editPreview };

  // ---- writes --------------------------------------------------------------
  /** Changes the mask list of the develop record (nothing when `fn` answers the same list). */
  const writeMasks = useCallback((fn: (list: LocalMask[]) => LocalMask[]) => {
    live.current.handle.setAdjustments((prev) => {
      const list = readMasks(prev.masks);
      const next = fn(list);
      if (next === list) return prev;
      return { ...prev, masks: next.map(storedMask) };
    });
  }, []);

  // ---- switching -------------------------------------------------------------
  const turnOn = useCallback((): boolean => {
    const l = live.current;
    if (l.comparison) {
      logger.info(`${TAG} Zones indisponibles en mode comparaison`);
      return false;
    }
    if (!l.masking) l.ctx.setActiveTool('mask');
    return true;
  }, []);
  const leave = useCallback(() => {
    const l = live.current;
    if (l.masking) l.ctx.setActiveTool(null);
  }, []);
  const toggle = useCallback(() => {
    if (live.current.masking) leave();
    else turnOn();
  }, [leave, turnOn]);

  // Zone switches and the edit preview start afresh with each mask and each switch of the tool.
  const previewSources = useRef(new Set<string>());
  const selectedMaskId = selectedMask?.id ?? null;
  useEffect(() => {
    setSwitches((s) => (Object.values(s).every(Boolean) ? s : defaultZoneSwitches()));
    previewSources.current.clear();
    setEditPreview(false);
  }, [selectedMaskId, masking]);

  // ---- panel actions -----------------------------------------------------------
  const add = useCallback(
    (kind: MaskKind) => {
      const l = live.current;
      if (!l.photoId || l.comparison || !canAddMask(l.masks)) return;
      const id = newMaskId();
      writeMasks((list) => addMask(list, kind, id)?.masks ?? list);
      setSelectedId(id);
      setTool((t) => ({ ...t, mode: kind === 'color' ? 'pick' : 'paint', erase: false }));
      turnOn();
    },
    [turnOn, writeMasks],
  );

  const select = useCallback(
    (id: string) => {
      const mask = live.current.masks.find((m) => m.id === id);
      if (!mask) return;
      if (!turnOn()) return;
      setSelectedId(id);
      if (mask.kind === 'color' && !mask.color) setTool((t) => ({ ...t, mode: 'pick' }));
    },
    [turnOn],
  );

  const selectedIdRef = useRef(selectedId);
  selectedIdRef.current = selectedId;
  const remove = useCallback(
    (id: string) => {
      const list = live.current.masks;
      const after = deleteMask(list, id, resolveSelectedMask(list, selectedIdRef.current));
      writeMasks((current) => deleteMask(current, id, null).masks);
      setSelectedId(after.selectedId);
    },
    [writeMasks],
  );

  const onEditPreview = useCallback((source: string, on: boolean) => {
    const s = previewSources.current;
    if (on) s.add(source);
    else s.delete(source);
    setEditPreview(s.size > 0);
  }, []);

  const changeTool = useCallback((patch: Partial<MaskToolState>) => setTool((t) => ({ ...t, ...patch })), []);
  const stepBrush = useCallback((dir: -1 | 1) => setTool((t) => ({ ...t, size: stepBrushSize(t.size, dir) })), []);
  const toggleOverlay = useCallback(() => setTool((t) => ({ ...t, showOverlay: !t.showOverlay })), []);

  // ---- the overlay of the selected zone ------------------------------------------
  // The request key is the zone's geometry: an answer is kept only while its
  // key is still the newest change (a newer change drops it on its way).
  const overlayKey = masking && selectedMask && proxyPath ? maskGeometryKey(proxyPath, selectedMask) : null;
  const overlaySeq = useRef(0);
  const latestKey = useRef<string | null>(null);
  const askedKey = useRef<string | null>(null);
  /** Read by tests and the bench: when the last overlay was asked, answered and drawn. */
  const probe = useRef<HTMLDivElement | null>(null);
  const stamp = (name: string, seq: number) => {
    const el = probe.current;
    if (!el) return;
    el.dataset[name + 'Seq'] = String(seq);
    el.dataset[name + 'At'] = String(performance.now());
  };
  const layer = useMemo(() => new ZoneLayer(), []);
  layer.onPainted = (seq) => {
    if (probe.current?.dataset.drawnSeq !== String(seq)) stamp('drawn', seq);
  };

  const requestOverlay = useCallback((mask: LocalMask, key: string, path: string, pid: string) => {
    askedKey.current = key;
    const seq = ++overlaySeq.current;
    stamp('asked', seq);
    invoke<unknown>('local_mask_preview', { proxyPath: path, mask: storedMask(mask), contour: false })
      .then(async (url) => {
        if (latestKey.current !== key) return;
        if (typeof url !== 'string' || !url.startsWith('data:image/')) throw new Error('réponse inattendue');
        stamp('answered', seq);
        const image = await loadImage(url);
        stamp('decoded', seq);
        if (latestKey.current !== key) return;
        // Shown at once when it may be; the screen's next render keeps it.
        const l = live.current;
        if (l.masking && l.photoId === pid && l.selectedMask?.id === mask.id && l.tool.showOverlay && !l.editPreview)
          layer.show(image, seq);
        setOverlay({ photoId: pid, maskId: mask.id, image, seq });
      })
      .catch((e) => {
        if (latestKey.current === key) logger.warn(`${TAG} aperçu de la zone impossible`, errorText(e));
      });
  }, [layer]);

  useEffect(() => {
    latestKey.current = overlayKey;
    const l = live.current;
    const mask = l.selectedMask;
    const path = l.proxyPath;
    const pid = l.photoId;
    // A stroke's release asks at once (see onPointerUp).
    if (!overlayKey || !mask || !path || !pid || askedKey.current === overlayKey) return;
    const timer = setTimeout(() => requestOverlay(mask, overlayKey, path, pid), OVERLAY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [overlayKey, requestOverlay]);

  // ---- the viewer ---------------------------------------------------------------
  const stroke = useRef<{ maskId: string; stroke: BrushStroke } | null>(null);
  const press = useRef<{ x: number; y: number } | null>(null);
  const hover = useRef<{ x: number; y: number } | null>(null);

  const pickColour = useCallback(
    (maskId: string, x: number, y: number) => {
      const l = live.current;
      const pid = l.photoId;
      if (!l.proxyPath) return;
      invoke<unknown>('local_mask_pick_color', { proxyPath: l.proxyPath, x, y })
        .then((lab) => {
          if (live.current.photoId !== pid) return;
          if (!Array.isArray(lab) || lab.length < 3 || !lab.slice(0, 3).every((v) => typeof v === 'number' && Number.isFinite(v)))
            throw new Error('réponse inattendue');
          writeMasks((list) => applyColorPick(list, maskId, x, y, lab as number[]));
        })
        .catch((e) => logger.warn(`${TAG} pipette impossible`, errorText(e)));
    },
    [writeMasks],
  );

  const showOverlay = tool.showOverlay && !editPreview;
  const overlayShown =
    showOverlay && overlay && selectedMask && overlay.photoId === photoId && overlay.maskId === selectedMask.id ? overlay : null;

  const draw = useCallback(
    (c: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => {
      layer.setGeometry(g, dpr);
      layer.show(overlayShown?.image ?? null, overlayShown?.seq ?? null);
      const s = stroke.current;
      if (s) drawStrokeInProgress(c, g, dpr, s.stroke);
      if (mode === 'paint' && hover.current) drawBrushOutline(c, g, dpr, hover.current, tool.size, tool.erase || !!s?.stroke.erase);
    },
    // `tick` asks for a new function when the pointer or the stroke moved.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [layer, overlayShown, mode, tool.size, tool.erase, tick],
  );

  const onPointerDown = useCallback(
    (e: ToolPointerEvent): boolean => {
      const l = live.current;
      const mask = l.selectedMask;
      if (e.button !== 0 || !mask || !l.proxyPath) return false;
      if (effectiveMode(l.tool, mask) === 'pick') {
        press.current = { x: e.x, y: e.y };
        return true;
      }
      const focused = document.activeElement as HTMLElement | null;
      if (focused && focused !== document.body && typeof focused.blur === 'function') focused.blur();
      stroke.current = { maskId: mask.id, stroke: startStroke(l.tool, mask, e.altKey, e.norm.x, e.norm.y) };
      hover.current = e.proxy;
      redraw();
      return true;
    },
    [redraw],
  );

  const onPointerMove = useCallback(
    (e: ToolPointerEvent) => {
      const s = stroke.current;
      if (s) {
        const next = extendStroke(s.stroke, e.norm.x, e.norm.y, proxyAspect(e.g));
        if (next !== s.stroke) s.stroke = next;
      }
      if (effectiveMode(live.current.tool, live.current.selectedMask) !== 'paint' && !s) return;
      hover.current = e.proxy;
      redraw();
    },
    [redraw],
  );

  const onPointerUp = useCallback(
    (e: ToolPointerEvent) => {
      const s = stroke.current;
      stroke.current = null;
      if (s) {
        const done = finishStroke(s.stroke, proxyAspect(e.g));
        if (done) {
          // A stroke is one change: its overlay is asked at once, ahead of the
          // render and the history that the new record sets going.
          const l = live.current;
          const mask = appendMaskStroke(l.masks, s.maskId, done).find((m) => m.id === s.maskId);
          if (mask && l.proxyPath && l.photoId && l.masking) {
            const key = maskGeometryKey(l.proxyPath, mask);
            latestKey.current = key;
            requestOverlay(mask, key, l.proxyPath, l.photoId);
          }
          writeMasks((list) => appendMaskStroke(list, s.maskId, done));
        }
        redraw();
        return;
      }
      const start = press.current;
      press.current = null;
      const mask = live.current.selectedMask;
      if (start && mask && isClick(start, { x: e.x, y: e.y }) && insideImage(e.norm)) pickColour(mask.id, e.norm.x, e.norm.y);
    },
    [pickColour, redraw, requestOverlay, writeMasks],
  );

  const onPointerLeave = useCallback(() => {
    if (!hover.current) return;
    hover.current = null;
    redraw();
  }, [redraw]);

  // A stroke or a press never outlives the tool or the photo.
  useEffect(() => {
    stroke.current = null;
    press.current = null;
    hover.current = null;
  }, [masking, photoId, selectedMaskId]);

  const probeNode = useMemo(
    () =>
      createElement(
        Fragment,
        null,
        createElement('canvas', { ref: layer.attach, className: 'mk-zone-canvas', 'data-testid': 'mask-zone-canvas' }),
        createElement('div', { ref: probe, hidden: true, 'data-testid': 'mask-overlay-probe' }),
      ),
    [layer],
  );

  const viewerTool = useMemo<ViewerTool | null>(
    () =>
      masking
        ? {
            id: 'mask',
            cursor: selectedMask ? (mode === 'pick' ? PIPETTE_CURSOR : 'crosshair') : null,
            spacePans: true,
            onPointerDown,
            onPointerMove,
            onPointerUp,
            onPointerLeave,
            draw,
            children: probeNode,
          }
        : null,
    [masking, selectedMask, mode, onPointerDown, onPointerMove, onPointerUp, onPointerLeave, draw, probeNode],
  );

  // ---- zone adjustments ------------------------------------------------------------
  const zone = useMemo<ZoneEditing | null>(
    () =>
      selectedMask
        ? {
            mask: selectedMask,
            switches,
            setSwitch: (section, on) => setSwitches((s) => ({ ...s, [section]: on })),
            change: (section, patch) =>
              writeMasks((list) =>
                updateMask(list, selectedMask.id, (m) => ({ ...m, adjustments: mergeZoneChange(maskAdjustments(m), section, patch) })),
              ),
            resetSection: (section) =>
              writeMasks((list) =>
                updateMask(list, selectedMask.id, (m) => ({ ...m, adjustments: resetZoneSection(maskAdjustments(m), section) })),
              ),
            onEditPreview,
          }
        : null,
    [selectedMask, switches, writeMasks, onEditPreview],
  );

  const record = handle.adjustments;
  const shownAdjustments = useMemo<DevelopRecord | null>(() => {
    if (!selectedMaskId || Object.values(switches).every(Boolean)) return null;
    return { ...record, masks: masksWithZoneSwitches(record.masks, selectedMaskId, switches) };
  }, [record, selectedMaskId, switches]);

  // ---- the "Calques" block ---------------------------------------------------------------
  const layersPanel = photo
    ? createElement(MaskLayersPanel, {
        masks,
        selected: selectedMask,
        tool,
        disabled: comparison,
        onToolChange: changeTool,
        onAdd: add,
        onSelect: select,
        onWholePhoto: leave,
        onRename: (id: string, text: string) => writeMasks((list) => renameMask(list, id, text)),
        onToggleVisible: (id: string) => writeMasks((list) => toggleMaskVisible(list, id)),
        onDelete: remove,
        onUpdate: (id: string, fn: (m: LocalMask) => LocalMask) => writeMasks((list) => updateMask(list, id, fn)),
        onClear: (id: string) => writeMasks((list) => updateMask(list, id, clearMask)),
        onEditPreview,
      })
    : null;

  return {
    viewerTool,
    panel: null,
    masking,
    toggle,
    leave,
    stepBrush,
    toggleOverlay,
    layersPanel,
    masks,
    selectedMask,
    toolState: tool,
    zone,
    shownAdjustments,
    addMask: add,
    selectMask: select,
  };
}
