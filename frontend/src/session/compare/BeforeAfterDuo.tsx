// The before/after duo: the two photos of the multi-view under one curtain,
// zoomed and panned together. "Après" lies left of the curtain, "Avant"
// right of it. Both sides are drawn by inactive viewer panes, each with its
// own edit state; the layer above them takes every pointer and the wheel.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { PhotoHistoryHandle } from '../history/handle';
import { usePhotoCompleteHistory } from '../history/usePhotoCompleteHistory';
import type { PhotoRecord, SidebarTab, ViewMode, ViewState } from '../types';
import { ImageViewerPane } from '../viewer/ImageViewerPane';
import type { PaneDeps } from '../viewer/previewClient';
import type { BgColor } from '../viewer/viewerAssets';
import {
  beforeAfterEnds,
  clampDuoPan,
  curtainPercent,
  DUO_DEFAULT_CURTAIN,
  DUO_DEFAULT_VIEW,
  duoDragPan,
  duoPaneView,
  duoPhotos,
  duoRoles,
  duoShown,
  duoWheelZoom,
} from './compareRules';
import './duoLook.css';

/* ------------------------------------------------------------------ */
/* The screen's side: on/off, the pair, the swap                       */
/* ------------------------------------------------------------------ */

export interface BeforeAfterOptions {
  beforeAfter: boolean;
  setBeforeAfter: (on: boolean) => void;
  comparison: boolean;
  viewMode: ViewMode;
  /** The multi-view's photo ids (empty outside multi mode). */
  multiIds: readonly string[];
  tab: SidebarTab;
  setTab: (t: SidebarTab) => void;
}

export interface BeforeAfterState {
  /** The viewer area is the duo. */
  shown: boolean;
  pair: { before: string; after: string } | null;
  swapped: boolean;
  swap: () => void;
  /** Header entry and key B: toggles before/after; turning it on brings the edition tab forward. */
  toggle: () => void;
  /** Filmstrip badges "Avant" / "Après". */
  roles: Record<string, string[]>;
}

export function useBeforeAfterDuo(o: BeforeAfterOptions): BeforeAfterState {
  const [swapped, setSwapped] = useState(false);
  const latest = useRef(o);
  latest.current = o;
  const count = o.multiIds.length;
  const { beforeAfter, setBeforeAfter, viewMode, tab } = o;

  // A multi-view that does not hold two photos, or the scenario tab, ends it.
  useEffect(() => {
    if (beforeAfter && beforeAfterEnds(viewMode, count, tab)) setBeforeAfter(false);
  }, [beforeAfter, viewMode, count, tab, setBeforeAfter]);
  useEffect(() => {
    if (!beforeAfter) setSwapped(false);
  }, [beforeAfter]);

  const toggle = useCallback(() => {
    const cur = latest.current;
    const on = !cur.beforeAfter;
    cur.setBeforeAfter(on);
    if (on) cur.setTab('edition');
  }, []);
  const swap = useCallback(() => setSwapped((s) => !s), []);

  const shown = duoShown(o.beforeAfter, o.comparison, o.viewMode, count);
  const idsKey = o.multiIds.join('|');
  const multiIds = o.multiIds;
  // The pair changes with the ids, not with each new array of them.
  const pair = useMemo(() => (shown ? duoPhotos(multiIds, swapped) : null), [shown, idsKey, swapped]); // eslint-disable-line react-hooks/exhaustive-deps
  const roles = useMemo(() => duoRoles(pair), [pair]);
  return { shown, pair, swapped, swap, toggle, roles };
}

/* ------------------------------------------------------------------ */
/* The viewer area                                                     */
/* ------------------------------------------------------------------ */

export interface BeforeAfterDuoProps {
  before: PhotoRecord;
  after: PhotoRecord;
  /** The screen's editing handle: the side showing its photo uses it instead of its own. */
  sharedHandle?: PhotoHistoryHandle | null;
  sharedPhotoId?: string | null;
  bgColor?: BgColor;
  /** Test seam: the page's fetch, commands and bitmaps. */
  previewDeps?: PaneDeps;
}

type Gesture = { kind: 'curtain'; pointer: number } | { kind: 'pan'; pointer: number; x: number; y: number };

function noop() {
  /* the duo's panes never become active */
}

/** One side: an inactive pane without controls, drawn at the duo's shared view. */
function DuoPane(p: { photo: PhotoRecord; shared: PhotoHistoryHandle | null; view: ViewState; bgColor?: BgColor; previewDeps?: PaneDeps }) {
  const { photo, shared, view } = p;
  const own = usePhotoCompleteHistory(shared ? null : photo.id, photo.orientation ?? undefined, photo.exifJson ?? undefined);
  const handle = shared ?? own;
  const t = handle.transforms;
  const paneView = useMemo(() => duoPaneView(view, t), [view, t]);
  return (
    <ImageViewerPane
      photo={photo}
      active={false}
      activeHandle={handle}
      onActivate={noop}
      view={paneView}
      setView={noop}
      showControls={false}
      bgColor={p.bgColor}
      previewDeps={p.previewDeps}
    />
  );
}

export function BeforeAfterDuo({ before, after, sharedHandle, sharedPhotoId, bgColor, previewDeps }: BeforeAfterDuoProps) {
  const [curtain, setCurtain] = useState(DUO_DEFAULT_CURTAIN);
  const [view, setView] = useState<ViewState>(DUO_DEFAULT_VIEW);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const [panning, setPanning] = useState(false);

  const rect = () => box.current?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };

  // The wheel zooms both photos about the pointer (a native listener: the page must not scroll).
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const r = rect();
      const pointer = { x: e.clientX - r.left - r.width / 2, y: e.clientY - r.top - r.height / 2 };
      setView((v) => clampDuoPan(duoWheelZoom(v, e.deltaY, pointer), r.width, r.height));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  const capture = (e: ReactPointerEvent<HTMLDivElement>) => {
    try {
      e.currentTarget.setPointerCapture?.(e.pointerId);
    } catch {
      /* not capturable */
    }
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    const r = rect();
    if (e.button === 1 || (e.button === 0 && (e.ctrlKey || e.metaKey))) {
      e.preventDefault();
      gesture.current = { kind: 'pan', pointer: e.pointerId, x: e.clientX, y: e.clientY };
      setPanning(true);
      capture(e);
    } else if (e.button === 0) {
      gesture.current = { kind: 'curtain', pointer: e.pointerId };
      setCurtain(curtainPercent(e.clientX, r.left, r.width));
      capture(e);
    }
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || g.pointer !== e.pointerId) return;
    const r = rect();
    if (g.kind === 'curtain') setCurtain(curtainPercent(e.clientX, r.left, r.width));
    else {
      const dx = e.clientX - g.x;
      const dy = e.clientY - g.y;
      gesture.current = { ...g, x: e.clientX, y: e.clientY };
      setView((v) => duoDragPan(v, dx, dy, r.width, r.height));
    }
  };
  const onPointerEnd = (e: ReactPointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || g.pointer !== e.pointerId) return;
    gesture.current = null;
    setPanning(false);
  };

  const sharedFor = (p: PhotoRecord) => (sharedHandle && sharedPhotoId === p.id ? sharedHandle : null);

  return (
    <div
      className="duo"
      ref={box}
      data-testid="before-after-duo"
      data-curtain={curtain.toFixed(1)}
      data-zoom={view.zoom.toFixed(3)}
      data-before={before.id}
      data-after={after.id}
    >
      <div className="duo-layer duo-before">
        <DuoPane key={before.id} photo={before} shared={sharedFor(before)} view={view} bgColor={bgColor} previewDeps={previewDeps} />
      </div>
      <div className="duo-layer duo-after" style={{ clipPath: `inset(0 ${100 - curtain}% 0 0)` }}>
        <DuoPane key={after.id} photo={after} shared={sharedFor(after)} view={view} bgColor={bgColor} previewDeps={previewDeps} />
      </div>
      <div className="duo-curtain" style={{ left: `${curtain}%` }} />
      <div className="duo-label duo-label-left">Après</div>
      <div className="duo-label duo-label-right">Avant</div>
      <div
        className="duo-input"
        ref={input}
        style={{ cursor: panning ? 'grabbing' : 'ew-resize' }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onDoubleClick={() => setView(DUO_DEFAULT_VIEW)}
        onContextMenu={(e) => e.preventDefault()}
        onAuxClick={(e) => e.preventDefault()}
      />
    </div>
  );
}
