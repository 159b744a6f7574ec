// The drawing tool's shapes and the tablets' strokes, one into the other.
// Both keep points as fractions of the proxy in its own (unturned)
// orientation and the line width as a fraction of the proxy width, so the
// conversion only settles the form: the older stored form (proxy pixels)
// once the proxy size is known, the tablets' defaults, the tool's width
// range and the eraser's aspect ratio. No React, no DOM.
import type { Stroke } from '../session/history/handle';
import { clampDrawWidth, toCurrentShape, type DrawShape, type ProxySize } from '../session/drawing/drawingRules';
import { MAX_STROKE_POINTS, STROKE_TOOLS, validColor, validLineWidth, type StrokeTool, type TabletStroke } from './strokes';

const DEFAULT_COLOR = '#808080';
const DEFAULT_WIDTH = 3;
const POINT_LIMIT = 4;
/** A line width when a stored one is missing: a thin line on a proxy of this width. */
const FALLBACK_PROXY_W = 1000;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const within = (v: number) => Math.min(POINT_LIMIT, Math.max(-POINT_LIMIT, v));

/**
 * The tool's shapes as the tablets get them, one for one so that a tablet's
 * indices name the same shapes here. Null while some are in the older form
 * and the proxy size is not known yet.
 */
export function toTabletStrokes(shapes: readonly Stroke[], proxy: ProxySize | null): TabletStroke[] | null {
  const out: TabletStroke[] = [];
  for (const raw of shapes) {
    if (raw.v !== 2 && !proxy) return null;
    const s = raw.v === 2 ? raw : toCurrentShape(raw, proxy as ProxySize);
    const tool: StrokeTool = (STROKE_TOOLS as readonly string[]).includes(s.tool) ? (s.tool as StrokeTool) : 'pencil';
    const width = finite(s.width) && s.width > 0 && s.width <= 200 ? s.width : DEFAULT_WIDTH;
    const lw = validLineWidth(s.lw) ? s.lw : Math.min(0.5, width / (proxy?.w || FALLBACK_PROXY_W));
    const points = (Array.isArray(s.points) ? s.points : [])
      .slice(0, MAX_STROKE_POINTS)
      .map((p) => ({ x: finite(p?.x) ? within(p.x) : 0, y: finite(p?.y) ? within(p.y) : 0 }));
    const stroke: TabletStroke = { v: 2, tool, color: validColor(s.color) ? s.color : DEFAULT_COLOR, width, lw, points };
    if (tool === 'eraser' && finite(s.ar) && s.ar > 0) stroke.ar = s.ar;
    out.push(stroke);
  }
  return out;
}

/**
 * A tablet's (checked) stroke as a shape of the tool: its width within the
 * tool's range, and an eraser without `ar` gets the proxy's aspect ratio
 * (the tool's own erasers carry it).
 */
export function fromTabletStroke(s: TabletStroke, proxy: ProxySize | null): DrawShape {
  const shape: DrawShape = {
    v: 2,
    tool: s.tool,
    color: s.color,
    width: clampDrawWidth(s.width),
    lw: s.lw,
    points: s.points.map((p) => ({ x: p.x, y: p.y })),
  };
  if (s.tool === 'eraser') shape.ar = finite(s.ar) && s.ar > 0 ? s.ar : proxy && proxy.w > 0 && proxy.h > 0 ? proxy.h / proxy.w : 1;
  return shape;
}
