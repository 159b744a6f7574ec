// The crop frame over the viewer: the shaded outside, the frame with its
// handles, the composition grid inside it, and the fine-angle label that
// follows the pointer while a rotation is dragged. Pointer events go through
// to the viewer (the tool gets them there); the right button, which the
// viewer keeps for itself, is listened to here on the viewer's surface.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { gridLines } from '../viewer/viewerMath';
import type { GridSettings } from '../viewer/ViewerPanels';
import type { CropStore, Point } from './cropStore';
import './crop.css';

const HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'] as const;

export interface RightButtonBridge {
  /** A right-button press on the viewer (pane px); answers true when the tool takes it. */
  down: (p: Point) => boolean;
  up: (p: Point) => void;
}

export interface CropOverlayProps {
  store: CropStore;
  grid: GridSettings | null;
  /** A fine rotation is being dragged (no grid then). */
  rotating: boolean;
  angleText: string;
  rightButton: RightButtonBridge;
}

export function CropOverlay({ store, grid, rotating, angleText, rightButton }: CropOverlayProps) {
  const live = useSyncExternalStore(store.subscribe, store.get);
  const layer = useRightButton(rightButton);
  const r = live.rect;
  const lines = r && grid?.visible && !rotating ? gridLines(grid.type, { x: 0, y: 0, w: r.width, h: r.height }, grid.rows, grid.cols) : [];
  return (
    <div className="crop-layer" ref={layer} data-testid="crop-layer">
      {r && (
        <div
          className="crop-frame"
          data-testid="crop-frame"
          data-x={round2(r.x)}
          data-y={round2(r.y)}
          data-w={round2(r.width)}
          data-h={round2(r.height)}
          style={{ left: r.x, top: r.y, width: r.width, height: r.height }}
        >
          {lines.length > 0 && grid && (
            <svg className="crop-grid" width={r.width} height={r.height} style={{ opacity: Math.max(0.1, Math.min(1, grid.opacity / 100)) }}>
              {lines.map((l, i) => (
                <line key={i} x1={l.x1} y1={l.y1} x2={l.x2} y2={l.y2} stroke={grid.color} strokeWidth={1} />
              ))}
            </svg>
          )}
          {HANDLES.map((h) => (
            <span key={h} className={`crop-handle crop-handle-${h}`} />
          ))}
        </div>
      )}
      {live.angleLabel && (
        <div className="crop-angle-label" data-testid="crop-angle-label" style={{ left: live.angleLabel.x + 14, top: live.angleLabel.y + 14 }}>
          {angleText}
        </div>
      )}
    </div>
  );
}

function round2(v: number): number {
  return Math.round(v * 100) / 100;
}

/** Listens to the right button on the viewer's surface (the layer's parent). */
function useRightButton(bridge: RightButtonBridge) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef(bridge);
  latest.current = bridge;
  useEffect(() => {
    const stage = ref.current?.parentElement;
    if (!stage) return;
    let pointer: number | null = null;
    const local = (e: PointerEvent): Point => {
      const b = stage.getBoundingClientRect();
      return { x: e.clientX - b.left, y: e.clientY - b.top };
    };
    const down = (e: PointerEvent) => {
      if (e.button !== 2) return;
      if (!latest.current.down(local(e))) return;
      pointer = e.pointerId;
      try {
        stage.setPointerCapture?.(e.pointerId);
      } catch {
        /* not capturable */
      }
    };
    const up = (e: PointerEvent) => {
      if (pointer === null || e.pointerId !== pointer) return;
      pointer = null;
      latest.current.up(local(e));
    };
    stage.addEventListener('pointerdown', down, true);
    stage.addEventListener('pointerup', up);
    stage.addEventListener('pointercancel', up);
    return () => {
      stage.removeEventListener('pointerdown', down, true);
      stage.removeEventListener('pointerup', up);
      stage.removeEventListener('pointercancel', up);
    };
  }, []);
  return ref;
}
