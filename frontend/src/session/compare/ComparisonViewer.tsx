// The comparison viewer: the bottom photo in an inactive pane, the top photo
// over it, semi-transparent and aligned by hand (drag to move it, wheel to
// zoom it, ctrl + wheel to magnify both), the hatched zone the top photo
// leaves bare, and the matched crop frame.
import { useCallback, useEffect, useRef, type CSSProperties, type MutableRefObject, type PointerEvent as ReactPointerEvent } from 'react';
import type { PhotoHistoryHandle } from '../history/handle';
import type { PhotoRecord, ViewState } from '../types';
import { photoDisplayName } from '../types';
import { ImageViewerPane } from '../viewer/ImageViewerPane';
import type { BgColor } from '../viewer/viewerAssets';
import type { ViewGeometry } from '../viewer/viewerMath';
import type { Box } from '../crop/cropRules';
import { matchedFrameRatio, quadBounds, quadFromGeometry, type Coverage } from '../crop/matchedCropRules';
import { drawCoverage } from './comparisonDraw';
import { MatchedCropFrame } from './MatchedCropFrame';
import type { MatchFormat } from './MatchCropPanel';
import { useCoverage } from './useCoverage';
import './compare.css';

type Side = 'top' | 'bottom';

export interface ComparisonViewerProps {
  bottom: PhotoRecord;
  top: PhotoRecord;
  bottomHandle: PhotoHistoryHandle;
  topHandle: PhotoHistoryHandle;
  /** The top photo is the screen's current photo. */
  topActive: boolean;
  /** Views as the panes draw them (the global magnification applied). */
  bottomView: ViewState;
  topView: ViewState;
  fineRotation: number;
  /** 0..100 */
  opacity: number;
  lockOn: boolean;
  coverage: Coverage | null;
  cropping: boolean;
  frame: Box | null;
  format: MatchFormat;
  onFrame: (f: Box) => void;
  onFormat: (f: MatchFormat) => void;
  containerRef: MutableRefObject<HTMLDivElement | null>;
  onGeometry: (side: Side, g: ViewGeometry | null) => void;
  getGeometry: () => { top: ViewGeometry | null; bottom: ViewGeometry | null };
  onCoverage: (c: Coverage) => void;
  /** A view the top pane asks for (as drawn, the magnification applied). */
  onTopView: (paneView: ViewState) => void;
  /** A drag on the viewer, in container pixels. */
  onPan: (dx: number, dy: number) => void;
  onWheel: (e: { x: number; y: number; deltaY: number; ctrl: boolean }) => void;
  bgColor?: BgColor;
  onProxyMissing?: (p: PhotoRecord) => void;
}

export function ComparisonViewer(p: ComparisonViewerProps) {
  const latest = useRef(p);
  latest.current = p;
  const topLayer = useRef<HTMLDivElement | null>(null);
  const overlay = useRef<HTMLCanvasElement | null>(null);
  const pan = useRef<{ pointer: number; x: number; y: number } | null>(null);

  const onTopGeometry = useCallback((g: ViewGeometry | null) => latest.current.onGeometry('top', g), []);
  const onBottomGeometry = useCallback((g: ViewGeometry | null) => latest.current.onGeometry('bottom', g), []);
  const noView = useCallback(() => undefined, []);
  const setTopView = useCallback((next: ViewState | ((prev: ViewState) => ViewState)) => {
    const cur = latest.current;
    cur.onTopView(typeof next === 'function' ? next(cur.topView) : next);
  }, []);

  useCoverage({ getGeometry: p.getGeometry, lockOn: p.lockOn, onCoverage: p.onCoverage, topLayer });

  useEffect(() => drawCoverage(overlay.current, p.coverage, p.lockOn, p.cropping), [p.coverage, p.lockOn, p.cropping]);

  // The wheel is taken before the panes: ctrl magnifies both photos, plain zooms the top one.
  useEffect(() => {
    const el = latest.current.containerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = el.getBoundingClientRect();
      latest.current.onWheel({ x: e.clientX - r.left, y: e.clientY - r.top, deltaY: e.deltaY, ctrl: e.ctrlKey || e.metaKey });
    };
    el.addEventListener('wheel', onWheel, { capture: true, passive: false });
    return () => el.removeEventListener('wheel', onWheel, { capture: true });
  }, []);

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (latest.current.cropping || (e.button !== 0 && e.button !== 1)) return;
    pan.current = { pointer: e.pointerId, x: e.clientX, y: e.clientY };
    try {
      e.currentTarget.setPointerCapture?.(e.pointerId);
    } catch {
      /* not capturable */
    }
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = pan.current;
    if (!d || d.pointer !== e.pointerId) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    pan.current = { ...d, x: e.clientX, y: e.clientY };
    if (dx || dy) latest.current.onPan(dx, dy);
  };
  const endPan = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (pan.current?.pointer === e.pointerId) pan.current = null;
  };

  const bottomQuad = p.cropping ? quadFromGeometry(p.getGeometry().bottom) : null;
  const bottomBox = bottomQuad ? quadBounds(bottomQuad) : null;
  const ratio = matchedFrameRatio(p.format.cropNumericRatio ?? undefined, p.coverage?.bounds ?? null);
  const style = { '--match-top-opacity': String(p.opacity / 100) } as CSSProperties;

  return (
    <div
      ref={p.containerRef}
      className={`cmp-viewer${p.cropping ? ' cmp-cropping' : ''}`}
      data-testid="comparison-viewer"
      data-bottom-id={p.bottom.id}
      data-top-id={p.top.id}
      data-lock={p.lockOn ? 'locked' : 'unlocked'}
      style={style}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPan}
      onPointerCancel={endPan}
    >
      <div className="cmp-layer cmp-bottom" data-side="bottom">
        <ImageViewerPane
          photo={p.bottom}
          active={false}
          activeHandle={p.bottomHandle}
          onActivate={noView}
          view={p.bottomView}
          setView={noView}
          showControls={false}
          bgColor={p.bgColor}
          onProxyMissing={p.onProxyMissing}
          onGeometry={onBottomGeometry}
        />
      </div>
      <div className="cmp-layer cmp-top" data-side="top" ref={topLayer} style={{ clipPath: 'polygon(0px 0px, 0px 0px, 0px 0px)' }}>
        <ImageViewerPane
          photo={p.top}
          active={p.topActive}
          activeHandle={p.topHandle}
          onActivate={noView}
          view={p.topView}
          setView={setTopView}
          showControls={false}
          extraRotation={p.fineRotation}
          bgColor={p.bgColor}
          onProxyMissing={p.onProxyMissing}
          onGeometry={onTopGeometry}
        />
      </div>
      <canvas className="cmp-overlay" ref={overlay} />
      {p.cropping && (
        <MatchedCropFrame
          frame={p.frame}
          onFrame={p.onFrame}
          initial={p.coverage?.initialRect ?? bottomBox}
          bounds={p.coverage?.cropBounds ?? bottomBox}
          ratio={ratio}
          bottomQuad={bottomQuad}
          onOrientation={(vertical, r) => p.onFormat({ ...p.format, vertical, cropNumericRatio: r ?? p.format.cropNumericRatio })}
        />
      )}
      <div className="cmp-tags">
        <span>Dessous · {photoDisplayName(p.bottom)}</span>
        <span>Dessus · {photoDisplayName(p.top)}</span>
      </div>
    </div>
  );
}
