// The matched crop frame of the comparison mode (lock off): one frame over
// both photos, moved, resized and drawn anew with the pointer, confined to
// the region both photos share.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { hitHandle, moveRect, pointInBox, RESIZE_CURSORS, type Box, type Handle } from '../crop/cropRules';
import {
  drawMatchedFrame as frameFromDrag,
  matchedFrameGrid,
  reshapeFrame,
  resizeMatchedFrame,
  type Edges,
  type Point,
} from '../crop/matchedCropRules';
import { drawMatchedFrame } from './comparisonDraw';

export interface MatchedCropFrameProps {
  frame: Box | null;
  onFrame: (f: Box) => void;
  /** Where the frame starts (the coverage's first rectangle, else the bottom photo's box). */
  initial: Edges | null;
  /** Where the frame must stay. */
  bounds: Edges | null;
  /** Width ÷ height, or null for a free frame. */
  ratio: number | null;
  /** A drag turned the frame over, or a drawn frame came out higher than wide: its orientation and the ratio it now has. */
  onOrientation: (vertical: boolean, ratio: number | null) => void;
  bottomQuad: readonly Point[] | null;
}

type Drag =
  | { kind: 'resize'; pointer: number; start: Point; frame: Box; handle: Handle; ratio: number | null; lastRatio: number | null }
  | { kind: 'move'; pointer: number; start: Point; frame: Box }
  | { kind: 'draw'; pointer: number; start: Point; drawn: Box | null };

export function edgesToBox(e: Edges): Box {
  return { x: e.left, y: e.top, width: e.right - e.left, height: e.bottom - e.top };
}

function inEdges(e: Edges, p: Point): boolean {
  return p.x >= e.left && p.x <= e.right && p.y >= e.top && p.y <= e.bottom;
}

export function MatchedCropFrame(p: MatchedCropFrameProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [dragging, setDragging] = useState(false);
  const [cursor, setCursor] = useState('default');
  const latest = useRef(p);
  latest.current = p;

  // The first frame, reported once.
  const initialKey = p.initial ? [p.initial.left, p.initial.top, p.initial.right, p.initial.bottom].map(Math.round).join(',') : '';
  useEffect(() => {
    const { frame, initial, onFrame } = latest.current;
    if (frame || !initial) return;
    const b = edgesToBox(initial);
    onFrame({ x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) });
  }, [p.frame === null, initialKey]);

  // A new ratio reshapes the frame about its centre.
  const lastRatio = useRef(p.ratio);
  useEffect(() => {
    const previous = lastRatio.current;
    lastRatio.current = p.ratio;
    const { frame, bounds, onFrame } = latest.current;
    if (previous === p.ratio || !frame || !bounds) return;
    onFrame(reshapeFrame(frame, p.ratio, previous, bounds));
  }, [p.ratio]);

  const gridKey = p.frame && dragging ? JSON.stringify(matchedFrameGrid(p.frame)) : '';
  const quadKey = p.bottomQuad ? p.bottomQuad.map((q) => `${Math.round(q.x)},${Math.round(q.y)}`).join(';') : '';
  useEffect(() => {
    drawMatchedFrame(canvasRef.current, p.frame, p.bottomQuad, p.frame && dragging ? matchedFrameGrid(p.frame) : null);
    // Redrawn when what is drawn changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.frame?.x, p.frame?.y, p.frame?.width, p.frame?.height, gridKey, quadKey]);

  const local = (e: { clientX: number; clientY: number }): Point => {
    const r = boxRef.current?.getBoundingClientRect();
    const w = r?.width ?? 0;
    const h = r?.height ?? 0;
    return {
      x: Math.min(Math.max(e.clientX - (r?.left ?? 0), 0), w),
      y: Math.min(Math.max(e.clientY - (r?.top ?? 0), 0), h),
    };
  };

  const report = (vertical: boolean, ratio: number | null) => {
    // The frame already has that shape: the ratio change must not reshape it again.
    lastRatio.current = ratio;
    latest.current.onOrientation(vertical, ratio);
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const pt = local(e);
    const { frame, bounds, ratio } = latest.current;
    let d: Drag | null = null;
    if (frame) {
      const handle = hitHandle(frame, pt.x, pt.y);
      if (handle) {
        const own = ratio ? frame.width / frame.height : null;
        d = { kind: 'resize', pointer: e.pointerId, start: pt, frame, handle, ratio: own, lastRatio: own };
      } else if (pointInBox(frame, pt.x, pt.y)) d = { kind: 'move', pointer: e.pointerId, start: pt, frame };
    }
    if (!d && bounds && inEdges(bounds, pt)) d = { kind: 'draw', pointer: e.pointerId, start: pt, drawn: null };
    if (!d) return;
    e.preventDefault();
    e.stopPropagation();
    drag.current = d;
    setDragging(true);
    try {
      e.currentTarget.setPointerCapture?.(e.pointerId);
    } catch {
      /* not capturable */
    }
  };

  const hoverCursor = (pt: Point): string => {
    const { frame, bounds } = latest.current;
    if (frame) {
      const h = hitHandle(frame, pt.x, pt.y);
      if (h) return RESIZE_CURSORS[h];
      if (pointInBox(frame, pt.x, pt.y)) return 'move';
    }
    return bounds && inEdges(bounds, pt) ? 'crosshair' : 'default';
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const pt = local(e);
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) {
      const c = hoverCursor(pt);
      if (c !== cursor) setCursor(c);
      return;
    }
    const { bounds, ratio, onFrame } = latest.current;
    if (!bounds) return;
    const dx = pt.x - d.start.x;
    const dy = pt.y - d.start.y;
    if (d.kind === 'move') onFrame(moveRect(d.frame, dx, dy, edgesToBox(bounds)));
    else if (d.kind === 'resize') {
      const r = resizeMatchedFrame(d.frame, d.handle, dx, dy, d.ratio, bounds);
      onFrame(r.rect);
      if (r.vertical !== undefined && r.ratio !== d.lastRatio) {
        d.lastRatio = r.ratio;
        report(r.vertical, r.ratio);
      }
    } else {
      const f = frameFromDrag(d.start, pt, ratio, bounds);
      if (f) {
        d.drawn = f;
        onFrame(f);
      }
    }
  };

  const end = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    if (d.kind === 'draw' && d.drawn && d.drawn.width > 10 && d.drawn.height > 10) {
      const vertical = d.drawn.height > d.drawn.width;
      const r = latest.current.ratio;
      report(vertical, r ? (vertical ? Math.min(r, 1 / r) : Math.max(r, 1 / r)) : null);
    }
  };

  return (
    <div
      ref={boxRef}
      className="cmp-frame"
      data-testid="matched-crop-frame"
      data-frame={p.frame ? [p.frame.x, p.frame.y, p.frame.width, p.frame.height].join(',') : ''}
      style={{ cursor: dragging && drag.current?.kind === 'move' ? 'move' : cursor }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
    >
      <canvas ref={canvasRef} className="cmp-frame-canvas" />
    </div>
  );
}
