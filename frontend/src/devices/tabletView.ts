// The viewer's layout as the tablets get it ("geom" and "view"), and a
// tablet's view turned into the viewer's zoom and pan. Points are fractions
// of the proxy in its own (unturned) orientation, as the strokes are.
import {
  apply,
  applyVec,
  clamp,
  clampPan,
  cropTurns,
  cropUnitScale,
  invert,
  MAX_ZOOM,
  MIN_ZOOM,
  straightenedFrame,
  viewGeometry,
  type View,
  type ViewGeometry,
} from '../session/viewer/viewerMath';
import { sameView, type MirrorGeom } from './mirror';

/** Six decimals, without a negative zero. */
const r6 = (v: number): number => {
  const r = Math.round(v * 1e6) / 1e6;
  return r === 0 ? 0 : r;
};

/**
 * The mapping of the proxy: its size; the shown region as fractions of the
 * frame the crop is cut from (the proxy, or the proxy turned by the crop's
 * angle in its bounding box), the whole frame without a crop; the crop's
 * angle when it turns the photo; and the orientation (mirrors, quarter
 * turns, fine rotation) as the viewer's matrix divided by its scale.
 */
export function tabletGeom(photoId: string, g: ViewGeometry): MirrorGeom {
  const { proxyW, proxyH, crop } = g.input;
  const m = g.cropToCanvas ?? g.toCanvas;
  const s = Math.sqrt(Math.abs(m[0] * m[3] - m[1] * m[2])) || 1;
  let region = { x: 0, y: 0, w: 1, h: 1 };
  let angle = 0;
  if (g.cropRect && crop) {
    angle = cropTurns(crop.rotationAngle) ? crop.rotationAngle || 0 : 0;
    const unit = cropUnitScale(crop, proxyW, g.input.photoWidth);
    const f = straightenedFrame(proxyW, proxyH, angle);
    const fw = f.w || 1;
    const fh = f.h || 1;
    region = {
      x: r6((g.cropRect.x * unit) / fw),
      y: r6((g.cropRect.y * unit) / fh),
      w: r6((g.cropRect.w * unit) / fw),
      h: r6((g.cropRect.h * unit) / fh),
    };
  }
  return {
    photoId,
    proxyW,
    proxyH,
    region,
    cropAngleDeg: r6(angle),
    o: { a: r6(m[0] / s), b: r6(m[1] / s), c: r6(m[2] / s), d: r6(m[3] / s) },
  };
}

/** The zoom and the proxy point (fractions) at the centre of the viewer. */
export function tabletView(g: ViewGeometry): { zoom: number; cx: number; cy: number } | null {
  const { paneW, paneH, proxyW, proxyH, zoom } = g.input;
  if (!(proxyW > 0 && proxyH > 0 && paneW > 0 && paneH > 0)) return null;
  const p = apply(g.toProxy, paneW / 2, paneH / 2);
  return { zoom: r6(zoom), cx: r6(p.x / proxyW), cy: r6(p.y / proxyH) };
}

/**
 * The viewer's view for a tablet's: the zoom within 1..20; at 1 no pan,
 * else the pan that brings the proxy point (cx, cy) to the centre, kept
 * within the viewer's pan limits.
 */
export function viewForCentre(g: ViewGeometry, zoom: number, cx: number, cy: number): View {
  const z = clamp(Number.isFinite(zoom) ? zoom : MIN_ZOOM, MIN_ZOOM, MAX_ZOOM);
  if (z <= MIN_ZOOM) return { zoom: MIN_ZOOM, pan: { x: 0, y: 0 } };
  const { paneW, paneH, proxyW, proxyH } = g.input;
  const at = viewGeometry({ ...g.input, zoom: z, pan: { x: 0, y: 0 } });
  const q = apply(at.toCanvas, cx * proxyW, cy * proxyH);
  const pan = applyVec(invert(at.panBasis), (paneW / 2 - q.x) / z, (paneH / 2 - q.y) / z);
  return { zoom: z, pan: clampPan(at, pan) };
}

/** Whether the tablets will see another view once the viewer shows `next` instead of what `g` lays out. */
export function viewMoves(g: ViewGeometry, next: View): boolean {
  return !sameView(tabletView(g), tabletView(viewGeometry({ ...g.input, zoom: next.zoom, pan: next.pan })));
}
