// Pure rules of the drawing tool in the viewer: what lies under the
// pointer (selection corners, end handles, shapes), the selection frame, the
// cursors, and the edits a drag or the panel makes on the selected shapes.
// Shapes are in normalised proxy coordinates; the screen is the pane's CSS
// pixels, reached through the viewer's proxy → canvas matrix.
import { apply, type Mat } from '../viewer/viewerMath';
import { clampToImage, limitMove, pullEdgeInside, shapesBox, type Box, type DrawShape, type DrawTool, type Point, type ProxySize } from './drawingRules';

/** Corners and handles answer within this many screen pixels. */
export const HANDLE_HIT_PX = 10;
/** A shape answers within half its line width plus this many screen pixels. */
export const SHAPE_HIT_PX = 6;
/** The selection frame lies this many screen pixels outside the shapes (plus half the widest line). */
export const FRAME_MARGIN_PX = 8;
/** The delete button sits this far above the middle of the frame. */
export const DELETE_BUTTON_OFFSET_PX = 18;

/** Screen (CSS) pixels per proxy pixel of a proxy → canvas matrix. */
export function cssPerProxy(toCanvas: Mat): number {
  return Math.hypot(toCanvas[0], toCanvas[1]) || 1;
}

const px = (p: Point, proxy: ProxySize): Point => ({ x: p.x * proxy.w, y: p.y * proxy.h });

function segmentDistance(p: Point, a: Point, b: Point): number {
  const vx = b.x - a.x;
  const vy = b.y - a.y;
  const len2 = vx * vx + vy * vy;
  const t = len2 > 0 ? Math.max(0, Math.min(1, ((p.x - a.x) * vx + (p.y - a.y) * vy) / len2)) : 0;
  return Math.hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

/** Distance (proxy pixels) from a point in proxy pixels to the line a shape draws. */
export function shapeDistance(s: DrawShape, p: Point, proxy: ProxySize): number {
  if (!s.points.length) return Infinity;
  const pts = s.points.map((q) => px(q, proxy));
  const a = pts[0];
  const b = pts[pts.length - 1];
  switch (s.tool) {
    case 'line':
      return segmentDistance(p, a, b);
    case 'rectangle': {
      const c1 = { x: b.x, y: a.y };
      const c2 = { x: a.x, y: b.y };
      return Math.min(segmentDistance(p, a, c1), segmentDistance(p, c1, b), segmentDistance(p, b, c2), segmentDistance(p, c2, a));
    }
    case 'circle':
      return Math.abs(Math.hypot(p.x - a.x, p.y - a.y) - Math.hypot(b.x - a.x, b.y - a.y));
    default: {
      if (pts.length === 1) return Math.hypot(p.x - a.x, p.y - a.y);
      let d = Infinity;
      for (let i = 1; i < pts.length; i++) d = Math.min(d, segmentDistance(p, pts[i - 1], pts[i]));
      return d;
    }
  }
}

/** The topmost shape (last drawn first) whose line passes near a point given in proxy pixels; erasers never answer. */
export function hitShape(shapes: readonly DrawShape[], p: Point, proxy: ProxySize, scale: number): number | null {
  for (let i = shapes.length - 1; i >= 0; i--) {
    const s = shapes[i];
    if (s.tool === 'eraser' || !s.points.length) continue;
    const tolerance = ((s.lw ?? 0) * proxy.w) / 2 + SHAPE_HIT_PX / scale;
    if (shapeDistance(s, p, proxy) <= tolerance) return i;
  }
  return null;
}

/** The selected shapes that exist (erasers are never selected). */
export function selectedShapes(shapes: readonly DrawShape[], selection: readonly number[]): DrawShape[] {
  return selection.map((i) => shapes[i]).filter((s): s is DrawShape => !!s && s.tool !== 'eraser');
}

export interface SelectionFrame {
  /** The shapes' own bounding box (normalised). */
  box: Box;
  /** The enlarged frame's corners in proxy pixels: top left, top right, bottom right, bottom left (proxy axes). */
  corners: Point[];
}

/**
 * The frame around the selected shapes: their bounding box enlarged by 8
 * screen pixels plus half the widest line; null without a selection.
 */
export function selectionFrame(shapes: readonly DrawShape[], selection: readonly number[], proxy: ProxySize, scale: number): SelectionFrame | null {
  const sel = selectedShapes(shapes, selection);
  const box = shapesBox(sel, proxy);
  if (!box) return null;
  const widest = Math.max(0, ...sel.map((s) => s.lw ?? 0));
  const m = FRAME_MARGIN_PX / scale + (widest * proxy.w) / 2;
  const x0 = box.x0 * proxy.w - m;
  const y0 = box.y0 * proxy.h - m;
  const x1 = box.x1 * proxy.w + m;
  const y1 = box.y1 * proxy.h + m;
  return {
    box,
    corners: [
      { x: x0, y: y0 },
      { x: x1, y: y0 },
      { x: x1, y: y1 },
      { x: x0, y: y1 },
    ],
  };
}

/** The box corner that stays in place while the selection is scaled from frame corner `corner` (the opposite one). */
export function fixedCorner(box: Box, corner: number): Point {
  switch (corner) {
    case 0:
      return { x: box.x1, y: box.y1 };
    case 1:
      return { x: box.x0, y: box.y1 };
    case 2:
      return { x: box.x0, y: box.y0 };
    default:
      return { x: box.x1, y: box.y0 };
  }
}

export interface ShapeHandle {
  index: number;
  pointIndex: number;
}

/** The end handles of the selected shapes: a circle's centre and edge point, a line's or rectangle's first and last points. */
export function shapeHandles(shapes: readonly DrawShape[], selection: readonly number[]): ShapeHandle[] {
  const out: ShapeHandle[] = [];
  for (const index of selection) {
    const s = shapes[index];
    if (!s || s.points.length < 2 || !(s.tool === 'line' || s.tool === 'rectangle' || s.tool === 'circle')) continue;
    out.push({ index, pointIndex: 0 }, { index, pointIndex: s.points.length - 1 });
  }
  return out;
}

export type DrawHit = { kind: 'corner'; corner: number } | ({ kind: 'handle' } & ShapeHandle) | { kind: 'shape'; index: number };

/**
 * What a press at `screen` (pane CSS pixels; `at` is the same point in proxy
 * pixels) takes: the selection frame's corners, then the end handles of the
 * selected shapes, within 10 screen pixels; then the shapes from the last
 * to the first.
 */
export function hitTestDrawing(
  shapes: readonly DrawShape[],
  selection: readonly number[],
  screen: Point,
  at: Point,
  toCanvas: Mat,
  proxy: ProxySize,
): DrawHit | null {
  const scale = cssPerProxy(toCanvas);
  const near = (p: Point) => {
    const q = apply(toCanvas, p.x, p.y);
    return Math.hypot(q.x - screen.x, q.y - screen.y) <= HANDLE_HIT_PX;
  };
  const frame = selectionFrame(shapes, selection, proxy, scale);
  if (frame) {
    const corner = frame.corners.findIndex(near);
    if (corner >= 0) return { kind: 'corner', corner };
  }
  for (const h of shapeHandles(shapes, selection)) {
    if (near(px(shapes[h.index].points[h.pointIndex], proxy))) return { kind: 'handle', ...h };
  }
  const index = hitShape(shapes, at, proxy, scale);
  return index === null ? null : { kind: 'shape', index };
}

// ---------------------------------------------------------------------------
// Cursors

const svgCursor = (svg: string, x: number, y: number, fallback: string) =>
  `url("data:image/svg+xml,${encodeURIComponent(svg)}") ${x} ${y}, ${fallback}`;

/** The pen tools' cursor: a pen nib whose tip is the drawn point. */
export const PEN_CURSOR = svgCursor(
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><path d="M3 21l1.5-5L16 4.5l3.5 3.5L8 19.5z" fill="#fff" stroke="#000" stroke-width="1.3" stroke-linejoin="round"/><circle cx="3" cy="21" r="1.6" fill="#7c3aed"/></svg>',
  3,
  21,
  'crosshair',
);
/** The eraser's cursor: a ring around the erased point. */
export const ERASER_CURSOR = svgCursor(
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="rgba(255,255,255,0.25)" stroke="#000" stroke-width="2"/><circle cx="12" cy="12" r="9" fill="none" stroke="#fff" stroke-width="1"/></svg>',
  12,
  12,
  'cell',
);

/**
 * The cursor over the viewer: a scale corner shows the diagonal resize
 * cursor of that corner as it lies on screen, a handle a pointer, a shape a
 * move cursor; otherwise the hand shows "grab", a drawing tool outside the
 * image "not-allowed", the pen and the eraser their own cursors.
 */
export function drawingCursor(
  tool: DrawTool | 'pan',
  hit: DrawHit | null,
  onImage: boolean,
  cornersOnScreen: Point[] | null,
): string {
  if (hit?.kind === 'corner' && cornersOnScreen) {
    const c = cornersOnScreen[hit.corner];
    const cx = cornersOnScreen.reduce((n, p) => n + p.x, 0) / cornersOnScreen.length;
    const cy = cornersOnScreen.reduce((n, p) => n + p.y, 0) / cornersOnScreen.length;
    return (c.x - cx) * (c.y - cy) >= 0 ? 'nwse-resize' : 'nesw-resize';
  }
  if (hit?.kind === 'handle') return 'pointer';
  if (hit?.kind === 'shape') return 'move';
  if (tool === 'pan') return 'grab';
  if (!onImage) return 'not-allowed';
  if (tool === 'pencil') return PEN_CURSOR;
  if (tool === 'eraser') return ERASER_CURSOR;
  return 'crosshair';
}

// ---------------------------------------------------------------------------
// Edits of the selection

/** The selected shapes moved by a normalised displacement, limited so that their box stays inside the image. */
export function moveSelected(shapes: readonly DrawShape[], selection: readonly number[], box: Box, d: Point): DrawShape[] {
  const m = limitMove(box, d.x, d.y);
  const set = new Set(selection);
  return shapes.map((s, i) => (set.has(i) && s.tool !== 'eraser' ? { ...s, points: s.points.map((p) => ({ x: p.x + m.dx, y: p.y + m.dy })) } : s));
}

/** One end handle moved to a point (clamped into the image); a circle's edge point is then pulled in so that it stays inside. */
export function moveHandle(shapes: readonly DrawShape[], h: ShapeHandle, to: Point, proxy: ProxySize): DrawShape[] {
  return shapes.map((s, i) => {
    if (i !== h.index || !s.points[h.pointIndex]) return s;
    const points = s.points.map((p, k) => (k === h.pointIndex ? clampToImage(to) : p));
    if (s.tool === 'circle' && points.length >= 2) points[points.length - 1] = pullEdgeInside(points[0], points[points.length - 1], proxy);
    return { ...s, points };
  });
}

/** The selected shapes scaled about a point (a factor of exactly 1 changes nothing: same list). */
export function scaleSelected(shapes: readonly DrawShape[], selection: readonly number[], about: Point, k: number): DrawShape[] {
  if (k === 1) return shapes.slice();
  const set = new Set(selection);
  return shapes.map((s, i) =>
    set.has(i) && s.tool !== 'eraser'
      ? { ...s, points: s.points.map((p) => ({ x: about.x + (p.x - about.x) * k, y: about.y + (p.y - about.y) * k })) }
      : s,
  );
}

/** The selected shapes in another colour. */
export function recolorSelected(shapes: readonly DrawShape[], selection: readonly number[], color: string): DrawShape[] {
  const set = new Set(selection);
  return shapes.map((s, i) => (set.has(i) && s.tool !== 'eraser' ? { ...s, color } : s));
}

/** The selected shapes with a new width and line width. */
export function rewidthSelected(shapes: readonly DrawShape[], selection: readonly number[], width: number, lw: number): DrawShape[] {
  const set = new Set(selection);
  return shapes.map((s, i) => (set.has(i) && s.tool !== 'eraser' ? { ...s, width, lw } : s));
}

/** The shapes with those at `indices` replaced by `next`, in order (indices outside the list are ignored). */
export function replaceShapes(shapes: readonly DrawShape[], indices: readonly number[], next: readonly DrawShape[]): DrawShape[] {
  const out = shapes.slice();
  indices.forEach((index, k) => {
    if (Number.isInteger(index) && index >= 0 && index < out.length && next[k]) out[index] = next[k];
  });
  return out;
}

/** The shapes without the selected ones. */
export function deleteSelected(shapes: readonly DrawShape[], selection: readonly number[]): DrawShape[] {
  const set = new Set(selection);
  return shapes.filter((_, i) => !set.has(i));
}

/** A selection toggled (ctrl, command or shift click) or replaced (plain click: kept when the shape is already in it). */
export function selectOnPress(selection: readonly number[], index: number, modifier: boolean): number[] {
  const has = selection.includes(index);
  if (modifier) return has ? selection.filter((i) => i !== index) : [...selection, index];
  return has ? selection.slice() : [index];
}

/** "1 forme sélectionnée", n + " formes sélectionnées". */
export function selectionCountText(n: number): string {
  return n === 1 ? '1 forme sélectionnée' : `${n} formes sélectionnées`;
}
