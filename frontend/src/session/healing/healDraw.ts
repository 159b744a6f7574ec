// Canvas drawing of the healing tool on the viewer's overlay: each spot's
// source (dashed) and target (solid) circles, the line between them when
// they lie apart, and the brush outline under the pointer.
import type { HealSpot } from '../drawing/drawingRules';
import { displayScale, shorterSide, strokeOutline } from '../masks/maskDraw';
import { apply, type ViewGeometry } from '../viewer/viewerMath';

export const SELECTED_COLOUR = 'rgba(255, 204, 0, 1)';
const LINE_COLOUR = 'rgba(255, 255, 255, 0.7)';

/** One spot: source and target circles (selected spot in yellow), and the line between their edges when they are more than two radii apart. */
export function drawSpot(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, spot: HealSpot, selected: boolean): void {
  const pw = g.input.proxyW;
  const ph = g.input.proxyH;
  const side = shorterSide(g);
  const target = apply(g.toCanvas, spot.x * pw, spot.y * ph);
  const source = apply(g.toCanvas, spot.sx * pw, spot.sy * ph);
  const radius = spot.r * side * displayScale(g);
  const colour = selected ? SELECTED_COLOUR : 'rgba(255, 255, 255, 0.95)';
  const apart = Math.hypot((spot.x - spot.sx) * pw, (spot.y - spot.sy) * ph) > 2 * spot.r * side;
  if (apart) {
    const dx = target.x - source.x;
    const dy = target.y - source.y;
    const d = Math.hypot(dx, dy) || 1;
    const ux = dx / d;
    const uy = dy / d;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.setLineDash([]);
    ctx.strokeStyle = selected ? SELECTED_COLOUR : LINE_COLOUR;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo((source.x + ux * radius) * dpr, (source.y + uy * radius) * dpr);
    ctx.lineTo((target.x - ux * radius) * dpr, (target.y - uy * radius) * dpr);
    ctx.stroke();
    ctx.restore();
  }
  strokeOutline(ctx, source, radius, dpr, true, colour);
  strokeOutline(ctx, target, radius, dpr, false, colour);
}

export function drawSpots(
  ctx: CanvasRenderingContext2D,
  g: ViewGeometry,
  dpr: number,
  spots: readonly HealSpot[],
  selected: number | null,
): void {
  spots.forEach((s, i) => {
    if (i !== selected) drawSpot(ctx, g, dpr, s, false);
  });
  if (selected !== null && spots[selected]) drawSpot(ctx, g, dpr, spots[selected], true);
}

/** The brush outline at a point in proxy pixels: radius = size ÷ 100 × shorter proxy side × display scale. */
export function drawHealBrush(ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number, proxyPoint: { x: number; y: number }, size: number): void {
  const centre = apply(g.toCanvas, proxyPoint.x, proxyPoint.y);
  strokeOutline(ctx, centre, (size / 100) * shorterSide(g) * displayScale(g), dpr, false);
}
