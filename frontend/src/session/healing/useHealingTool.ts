// The healing tool ("Correcteur"): spots placed on the edited photo. A click
// asks the back end for the most similar neighbouring zone; the spots live in
// the develop record (`healing`), written through the editing handle.
import { createElement, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Bandage } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import {
  applySizeToSpot,
  clampHealSize,
  dragSpot,
  findSourceArgs,
  HEAL_HIT_TOLERANCE,
  HEAL_SIZE_DEFAULT,
  hitTestSpot,
  insideImage,
  isClick,
  readHealSpot,
  removeSpot,
  replaceSpot,
  sizeFromRadius,
  spotCursor,
  stepHealSize,
  validSelectedSpot,
  type HealSpot,
  type SpotHit,
  type SpotPart,
} from '../drawing/drawingRules';
import { displayScale } from '../masks/maskDraw';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';
import type { ToolPointerEvent, ViewerTool } from '../viewer/ViewerStage';
import type { ViewGeometry } from '../viewer/viewerMath';
import { drawHealBrush, drawSpots } from './healDraw';
import { HealingPanel } from './HealingPanel';
import { useFrameRedraw } from '../tools/useFrameRedraw';

const TAG = '[Correcteur]';
/** A dragged spot is written at most this often, and once more at release. */
export const DRAG_REPORT_MS = 120;

export interface HealingToolApi extends SessionToolView {
  healing: boolean;
  toggle: () => void;
  leave: () => void;
  /** Keys [ and ]. */
  stepSize: (dir: -1 | 1) => void;
  /** Delete / Backspace. */
  deleteSelected: () => void;
  /** The header's button. */
  toolbarButton: ReactNode;
  /** The panel's size in percent of the shorter side. */
  size: number;
  /** The selected spot's index, while it is valid. */
  selectedIndex: number | null;
}

/** The develop record's spots (malformed entries dropped). */
export function readHealSpots(raw: unknown): HealSpot[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(readHealSpot).filter((s): s is HealSpot => s !== null);
}

interface Drag {
  photoId: string;
  index: number;
  part: SpotPart;
  start: HealSpot;
  startNorm: { x: number; y: number };
  spot: HealSpot;
  reportedAt: number;
}

const proxySize = (g: ViewGeometry) => ({ w: g.input.proxyW, h: g.input.proxyH });

export function useHealingTool(ctx: SessionToolContext): HealingToolApi {
  const { handle, photo, comparison } = ctx;
  const healing = ctx.activeTool === 'heal';
  const photoId = photo?.id ?? null;
  const proxyPath = photo?.proxyPath || null;
  const [size, setSize] = useState(HEAL_SIZE_DEFAULT);
  const [selected, setSelected] = useState<{ photoId: string; index: number } | null>(null);
  const [hoverHit, setHoverHit] = useState<SpotHit | null>(null);
  /** A new draw function on the next animation frame (pointer moves come faster). */
  const [tick, redraw] = useFrameRedraw();

  const rawSpots = handle.adjustments.healing;
  const spots = useMemo(() => readHealSpots(rawSpots), [rawSpots]);
  const selectedIndex = validSelectedSpot(selected, healing, photoId, spots.length);

  const live = useRef({ ctx, handle, photoId, proxyPath, spots, selectedIndex, size, healing, comparison });
  live.current = { ctx, handle, photoId, proxyPath, spots, selectedIndex, size, healing, comparison };

  // The selection is forgotten when the tool goes off or the photo changes.
  useEffect(() => {
    setSelected(null);
    setHoverHit(null);
  }, [healing, photoId]);

  /** Writes the spot list of the develop record from the latest one. */
  const writeSpots = useCallback((fn: (list: HealSpot[]) => HealSpot[]) => {
    live.current.handle.setAdjustments((prev) => {
      const list = readHealSpots(prev.healing);
      const next = fn(list);
      if (next === list) return prev;
      return { ...prev, healing: next };
    });
  }, []);

  // ---- switching --------------------------------------------------------------------
  const leave = useCallback(() => {
    const l = live.current;
    if (l.healing) l.ctx.setActiveTool(null);
  }, []);
  const toggle = useCallback(() => {
    const l = live.current;
    if (l.healing) {
      l.ctx.setActiveTool(null);
      return;
    }
    if (l.comparison) {
      logger.info(`${TAG} Indisponible en mode comparaison`);
      return;
    }
    l.ctx.setActiveTool('heal');
  }, []);

  // ---- size and removal ----------------------------------------------------------------
  const changeSize = useCallback(
    (value: number) => {
      const s = clampHealSize(value);
      setSize(s);
      const index = live.current.selectedIndex;
      if (index !== null) writeSpots((list) => applySizeToSpot(list, index, s));
    },
    [writeSpots],
  );
  const stepSize = useCallback((dir: -1 | 1) => changeSize(stepHealSize(live.current.size, dir)), [changeSize]);
  const deleteSelected = useCallback(() => {
    const index = live.current.selectedIndex;
    if (index === null) return;
    writeSpots((list) => removeSpot(list, index));
    setSelected(null);
  }, [writeSpots]);
  const clearAll = useCallback(() => {
    writeSpots((list) => (list.length ? [] : list));
    setSelected(null);
  }, [writeSpots]);

  // ---- a new spot --------------------------------------------------------------------------
  const busy = useRef(false);
  const placeSpot = useCallback(
    (at: { x: number; y: number }) => {
      const l = live.current;
      if (busy.current || !l.proxyPath || !l.photoId) return;
      busy.current = true;
      const pid = l.photoId;
      invoke<unknown>('healing_find_source', findSourceArgs(l.proxyPath, l.spots, at, l.size))
        .then((answer) => {
          const spot = readHealSpot(answer);
          if (!spot) throw new Error('réponse inattendue');
          if (live.current.photoId !== pid) return;
          const index = live.current.spots.length;
          writeSpots((list) => [...list, spot]);
          setSelected({ photoId: pid, index });
        })
        .catch((e) => logger.warn(`${TAG} choix de la source impossible`, errorText(e)))
        .finally(() => {
          busy.current = false;
        });
    },
    [writeSpots],
  );

  // ---- the viewer -------------------------------------------------------------------------------
  const drag = useRef<Drag | null>(null);
  const press = useRef<{ x: number; y: number } | null>(null);
  const hover = useRef<{ x: number; y: number } | null>(null);

  const report = useCallback(
    (d: Drag) => {
      d.reportedAt = performance.now();
      const spot = d.spot;
      writeSpots((list) => replaceSpot(list, d.index, spot));
      if (d.part === 'taille') setSize(sizeFromRadius(spot.r));
    },
    [writeSpots],
  );

  const hitAt = (e: ToolPointerEvent): SpotHit | null => {
    const l = live.current;
    const scale = displayScale(e.g);
    if (!(scale > 0)) return null;
    return hitTestSpot(l.spots, l.selectedIndex, e.proxy.x, e.proxy.y, proxySize(e.g), HEAL_HIT_TOLERANCE / scale);
  };

  const onPointerDown = useCallback(
    (e: ToolPointerEvent): boolean => {
      const l = live.current;
      if (e.button !== 0 || !l.photoId || !l.proxyPath) return false;
      const hit = hitAt(e);
      if (hit) {
        const spot = l.spots[hit.index];
        setSelected({ photoId: l.photoId, index: hit.index });
        setSize(clampHealSize(sizeFromRadius(spot.r)));
        drag.current = { photoId: l.photoId, index: hit.index, part: hit.part, start: spot, startNorm: e.norm, spot, reportedAt: performance.now() };
        hover.current = null;
        return true;
      }
      press.current = { x: e.x, y: e.y };
      return true;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const onPointerMove = useCallback(
    (e: ToolPointerEvent) => {
      const d = drag.current;
      if (d) {
        d.spot = dragSpot(d.start, d.part, { dx: e.norm.x - d.startNorm.x, dy: e.norm.y - d.startNorm.y, px: e.proxy.x, py: e.proxy.y }, proxySize(e.g));
        if (performance.now() - d.reportedAt >= DRAG_REPORT_MS) report(d);
        redraw();
        return;
      }
      const hit = hitAt(e);
      setHoverHit((h) => (h?.index === hit?.index && h?.part === hit?.part ? h : hit));
      hover.current = hit ? null : e.proxy;
      redraw();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [redraw, report],
  );

  const onPointerUp = useCallback(
    (e: ToolPointerEvent) => {
      const d = drag.current;
      drag.current = null;
      if (d) {
        if (live.current.photoId === d.photoId) report(d);
        redraw();
        return;
      }
      const start = press.current;
      press.current = null;
      if (start && isClick(start, { x: e.x, y: e.y }) && insideImage(e.norm)) placeSpot(e.norm);
    },
    [placeSpot, redraw, report],
  );

  const onPointerLeave = useCallback(() => {
    hover.current = null;
    setHoverHit(null);
    redraw();
  }, [redraw]);

  useEffect(() => {
    drag.current = null;
    press.current = null;
    hover.current = null;
  }, [healing, photoId]);

  const draw = useCallback(
    (c: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => {
      const d = drag.current;
      const shown = d && d.index < spots.length ? replaceSpot(spots, d.index, d.spot) : spots;
      drawSpots(c, g, dpr, shown, selectedIndex);
      if (!d && hover.current) drawHealBrush(c, g, dpr, hover.current, size);
    },
    // `tick` asks for a new function when the pointer or a dragged spot moved.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [spots, selectedIndex, size, tick],
  );

  const viewerTool = useMemo<ViewerTool | null>(
    () =>
      healing
        ? {
            id: 'heal',
            cursor: spotCursor(hoverHit),
            spacePans: true,
            onPointerDown,
            onPointerMove,
            onPointerUp,
            onPointerLeave,
            draw,
          }
        : null,
    [healing, hoverHit, onPointerDown, onPointerMove, onPointerUp, onPointerLeave, draw],
  );

  const panel = healing
    ? createElement(HealingPanel, {
        size,
        count: spots.length,
        hasSelection: selectedIndex !== null,
        onSize: changeSize,
        onRemove: deleteSelected,
        onClear: clearAll,
        onDone: leave,
      })
    : null;

  const title = comparison ? 'Correcteur indisponible en mode comparaison' : 'Correcteur';
  const toolbarButton = createElement(
    'button',
    {
      type: 'button',
      className: healing ? 'selected' : '',
      title,
      'aria-pressed': healing,
      disabled: comparison || !photo,
      onClick: toggle,
    },
    createElement(Bandage, { size: 15, 'aria-hidden': true }),
    'Correcteur',
  );

  return {
    viewerTool,
    panel,
    healing,
    toggle,
    leave,
    stepSize,
    deleteSelected,
    toolbarButton,
    size,
    selectedIndex,
  };
}
