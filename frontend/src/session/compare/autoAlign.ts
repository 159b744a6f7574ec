// Automatic alignment of the comparison mode: the back end lays the top
// ("after") photo over the bottom ("before") one by the eyes of their faces,
// else by the colour of the mouth (`comparison_align_images`), as a
// transform between the two proxies' pixels; here that transform becomes the
// top photo's alignment (zoom, pan, fine rotation) in the viewer, whatever
// crop, quarter turns and mirrors each photo is drawn with.
import { apply, applyVec, chain, invert, mul, rotateDeg, scale, translate, viewGeometry, type Mat, type ViewGeometry } from '../viewer/viewerMath';
import type { ViewState } from '../types';
import { ALIGN_ZOOM_MAX, ALIGN_ZOOM_MIN } from './compareRules';

/** The answer of `comparison_align_images` (keys of the back end). */
export interface AlignAnswer {
  alignedPath?: string;
  confidence: number;
  error?: string;
  method: string;
  offset: { x: number; y: number };
  rotation: number;
  scale: number;
  success: boolean;
}

/**
 * The top proxy's point p lands on the bottom proxy's point
 * Bc + offset + scale · R(rotation) · (p − Tc), Bc and Tc the proxies' centres
 * and R turning clockwise on screen for a positive angle (degrees).
 */
export type ProxyTransform = Pick<AlignAnswer, 'offset' | 'rotation' | 'scale'>;

export interface TopAlignment {
  /** The top photo's view before the global magnification. */
  view: ViewState;
  /** The fine rotation, degrees. */
  fine: number;
  mag: number;
}

const det = (m: Mat) => m[0] * m[3] - m[1] * m[2];

/**
 * The top photo's view and fine rotation that draw it where the transform
 * lays it over the bottom photo as drawn now. Null when the two cannot be
 * matched by zoom, pan and turn (exactly one of them drawn mirrored), or
 * when the transform is not usable.
 */
export function alignmentFromProxyTransform(
  bottom: ViewGeometry,
  top: ViewGeometry,
  t: ProxyTransform,
  current: TopAlignment,
): { view: ViewState; fine: number } | null {
  if (![t.scale, t.rotation, t.offset.x, t.offset.y].every(Number.isFinite) || !(t.scale > 0)) return null;
  const bi = bottom.input;
  const ti = top.input;
  const onBottom = chain(
    translate(bi.proxyW / 2 + t.offset.x, bi.proxyH / 2 + t.offset.y),
    scale(t.scale),
    rotateDeg(t.rotation),
    translate(-ti.proxyW / 2, -ti.proxyH / 2),
  );
  // Where the top proxy must be drawn, and how far that is from how it is drawn now.
  const wanted = mul(bottom.toCanvas, onBottom);
  const change = mul(wanted, invert(top.toCanvas));
  if (!(det(change) > 0) || !(det(top.toCanvas) !== 0)) return null;
  const factor = Math.sqrt(det(change));
  const turn = (Math.atan2(change[1], change[0]) * 180) / Math.PI;
  // The fine rotation turns the photo in its own frame: seen reversed under exactly one mirror.
  const sense = ti.flipH !== ti.flipV ? -1 : 1;
  const fine = Math.round((current.fine + sense * turn) * 10) / 10;
  const zoom = Math.min(ALIGN_ZOOM_MAX, Math.max(ALIGN_ZOOM_MIN, current.view.zoom * factor));
  const paneZoom = zoom * current.mag;
  const turned = viewGeometry({ ...ti, zoom: paneZoom, extraRotation: (ti.extraRotation ?? 0) + fine - current.fine });
  // The pan that brings the top proxy's centre where it belongs.
  const c = { x: ti.proxyW / 2, y: ti.proxyH / 2 };
  const want = apply(wanted, c.x, c.y);
  const now = apply(turned.toCanvas, c.x, c.y);
  const move = applyVec(invert(turned.panBasis), (want.x - now.x) / paneZoom, (want.y - now.y) / paneZoom);
  return { view: { zoom, pan: { x: ti.pan.x + move.x, y: ti.pan.y + move.y } }, fine };
}

/** What the sidebar says of an automatic alignment, and whether its transform is used. */
export function autoAlignOutcome(answer: AlignAnswer): { apply: boolean; note: string } {
  const percent = `${Math.round((answer.confidence || 0) * 100)} %`;
  if (!answer.success) return { apply: false, note: `Alignement automatique impossible : ${answer.error ?? 'erreur inconnue'}` };
  if (answer.method.startsWith('ai_')) return { apply: true, note: `Alignée sur les yeux des visages (confiance ${percent}).` };
  if (!(answer.confidence > 0))
    return { apply: false, note: 'Ni visage ni bouche trouvés sur les deux photos : alignez-les à la main.' };
  return { apply: true, note: `Alignée sur la bouche (confiance ${percent}).` };
}

export const AUTO_ALIGN_MIRRORED = 'Une seule des deux photos est en miroir : alignez-les à la main.';
export const AUTO_ALIGN_TITLE = "Superposer l'image du dessus sur celle du dessous : par les yeux des visages, sinon par la bouche";
