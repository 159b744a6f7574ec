// The coverage of the bottom photo's frame by the top photo, recomputed once
// per animation frame while the comparison is shown and published only when
// its rounded quads, boxes or flags change. The same pass clips the top layer
// to the top photo's displayed quad, so that its background never veils the
// bottom photo.
import { useEffect, useRef, type RefObject } from 'react';
import type { ViewGeometry } from '../viewer/viewerMath';
import { analyzeCoverage, coverageKey, quadFromGeometry, type Coverage, type Quad } from '../crop/matchedCropRules';

export interface CoverageOptions {
  getGeometry: () => { top: ViewGeometry | null; bottom: ViewGeometry | null };
  lockOn: boolean;
  onCoverage: (c: Coverage) => void;
  /** The top layer, clipped to the top photo's quad. */
  topLayer: RefObject<HTMLElement | null>;
}

/** The CSS clip path of the top layer: its displayed quad, or nothing at all before it is known. */
export function topClipPath(q: Quad | null): string {
  if (!q) return 'polygon(0px 0px, 0px 0px, 0px 0px)';
  return `polygon(${q.map((p) => `${p.x.toFixed(1)}px ${p.y.toFixed(1)}px`).join(', ')})`;
}

function frameScheduler(): { request: (cb: () => void) => number; cancel: (id: number) => void } {
  if (typeof window !== 'undefined' && typeof window.requestAnimationFrame === 'function') {
    return { request: (cb) => window.requestAnimationFrame(cb), cancel: (id) => window.cancelAnimationFrame(id) };
  }
  return { request: (cb) => window.setTimeout(cb, 16), cancel: (id) => window.clearTimeout(id) };
}

export function useCoverage(o: CoverageOptions): void {
  const opts = useRef(o);
  opts.current = o;
  useEffect(() => {
    const s = frameScheduler();
    let id = 0;
    let lastKey = '';
    let lastClip = '';
    const tick = () => {
      const { getGeometry, lockOn, onCoverage, topLayer } = opts.current;
      const g = getGeometry();
      const topQuad = quadFromGeometry(g.top);
      const clip = topClipPath(topQuad);
      const layer = topLayer.current;
      if (layer && clip !== lastClip) {
        layer.style.clipPath = clip;
        lastClip = clip;
      }
      const c = analyzeCoverage(topQuad, quadFromGeometry(g.bottom), lockOn);
      if (c) {
        const key = `${coverageKey(c)}|${lockOn}`;
        if (key !== lastKey) {
          lastKey = key;
          onCoverage(c);
        }
      }
      id = s.request(tick);
    };
    id = s.request(tick);
    return () => s.cancel(id);
  }, []);
}
