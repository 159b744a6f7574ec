// The tablet side of the session screen: the mirror fed with what the screen
// shows, the share menu's entry, the share button's dot and the pairing
// dialog. The screen hands over its state and a few operations.
import { useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Stroke } from '../session/history/handle';
import type { RemoteDrawingOps } from '../session/drawing/useDrawingTool';
import { clampDrawWidth, type ProxySize } from '../session/drawing/drawingRules';
import type { View, ViewGeometry } from '../session/viewer/viewerMath';
import { useTabletMirror } from './useTabletMirror';
import type { MirrorHost, MirrorInputs } from './mirror';
import { PairingDialog, TabletDot, TabletMenuEntry } from './PairingDialog';
import { fromTabletStroke, toTabletStrokes } from './tabletDrawing';
import { tabletGeom, tabletView, viewForCentre, viewMoves } from './tabletView';

/** The photo fields the mirror reads. */
export interface TabletPhoto {
  id: string;
  filename?: string | null;
  originalFilename?: string | null;
  thumbPath?: string | null;
  cachedThumbnailPath?: string | null;
  proxyGeneration?: number | null;
  isPlaceholder?: boolean;
  [k: string]: unknown;
}

export interface SessionTabletArgs {
  patientName: string;
  title: string;
  date: string;
  viewMode: string;
  comparison: boolean;
  current: TabletPhoto | null;
  /** The session's photos in the screen's order. */
  photos: readonly TabletPhoto[];
  historySequence: number;
  drawing: {
    drawing: boolean;
    strokes: readonly Stroke[];
    dirty: boolean;
    canUndo: boolean;
    canRedo: boolean;
    loadedPhotoId: string | null;
    /** The drawing layer is on the viewer. */
    viewerTool: unknown;
    toggle: () => void;
    undo: () => void;
    redo: () => void;
    keep: () => Promise<boolean>;
    remote: RemoteDrawingOps;
  };
  select: (photoId: string) => void;
  /** The single viewer's zoom and pan. */
  setView: (view: View) => void;
}

const nameOf = (p: TabletPhoto) => p.originalFilename || p.filename || '';

function versionOf(p: TabletPhoto): string {
  const edited = p.editedAt ?? p.updatedAt;
  if (typeof edited === 'string' && edited) return edited;
  if (typeof p.proxyGeneration === 'number') return String(p.proxyGeneration);
  return '0';
}

const proxyOf = (g: ViewGeometry | null): ProxySize | null =>
  g && g.input.proxyW > 0 && g.input.proxyH > 0 ? { w: g.input.proxyW, h: g.input.proxyH } : null;

/** What the tablets get of the viewer's layout for the shown photo. */
function layoutOf(cur: TabletPhoto | null, geo: ViewGeometry | null): Pick<MirrorInputs, 'geom' | 'view'> {
  return cur && geo ? { geom: tabletGeom(cur.id, geo), view: tabletView(geo) } : { geom: null, view: null };
}

export interface SessionTablet {
  viewing: number;
  menuEntry: ReactNode;
  dot: ReactNode;
  dialog: ReactNode;
  /** For the single viewer: the layout it draws with, each time it changes. */
  onGeometry: (g: ViewGeometry | null) => void;
}

export function useSessionTablet(a: SessionTabletArgs): SessionTablet {
  const [open, setOpen] = useState(false);
  /** The single viewer's layout (kept out of React state: it moves with every frame of a pan). */
  const geometry = useRef<ViewGeometry | null>(null);
  const gallery = useMemo(
    () =>
      a.photos
        .filter((p) => !p.isPlaceholder && !p.isSystemRef)
        .map((p) => ({ id: p.id, name: nameOf(p), thumb: p.cachedThumbnailPath || p.thumbPath || null, v: versionOf(p) })),
    [a.photos],
  );
  const canDraw = a.viewMode === 'single' && !a.comparison;
  const current = a.viewMode === 'single' ? a.current : null;
  // Outside the single viewer its last layout means nothing.
  if (!current || a.comparison) geometry.current = null;
  const g = geometry.current;
  const proxy = proxyOf(g);
  const proxyKey = proxy ? `${proxy.w}x${proxy.h}` : '';
  const strokes = useMemo(
    () => toTabletStrokes(a.drawing.strokes, proxy),
    // The proxy only matters through its size.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [a.drawing.strokes, proxyKey],
  );
  const inputs: MirrorInputs = {
    session: { patientName: a.patientName, title: a.title, date: a.date },
    viewMode: a.viewMode,
    canDraw,
    photo: current ? { id: current.id, name: nameOf(current), historyPosition: a.historySequence, proxyGeneration: current.proxyGeneration ?? 0 } : null,
    gallery,
    drawing: a.drawing.drawing,
    strokes: strokes ?? [],
    canUndo: a.drawing.canUndo,
    canRedo: a.drawing.canRedo,
    dirty: a.drawing.dirty,
    // Strokes still in the older form wait for the proxy size: not ready yet.
    loadedPhotoId: strokes ? a.drawing.loadedPhotoId : null,
    hasDrawings: a.drawing.strokes.length > 0,
    layer: a.drawing.drawing && !!a.drawing.viewerTool,
    ...layoutOf(current, g),
  };
  const args = useRef(a);
  args.current = a;
  const galleryRef = useRef(gallery);
  galleryRef.current = gallery;
  const host = useMemo<MirrorHost>(
    () => ({
      select: (id) => args.current.select(id),
      step: (dir) => {
        const list = galleryRef.current;
        const i = list.findIndex((p) => p.id === args.current.current?.id);
        const next = list[i + dir];
        if (i >= 0 && next) args.current.select(next.id);
      },
      applyView: (zoom, cx, cy) => {
        const geo = geometry.current;
        if (!geo) return false;
        const next = viewForCentre(geo, zoom, cx, cy);
        args.current.setView(next);
        return viewMoves(geo, next);
      },
      setDrawing: (on) => {
        if (args.current.drawing.drawing !== on) args.current.drawing.toggle();
      },
      showDraft: (_connId, stroke) => {
        const d = args.current.drawing;
        if (d.drawing) d.remote.showDraft(stroke ? fromTabletStroke(stroke, proxyOf(geometry.current)) : null);
      },
      addStroke: async (s) => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.add(fromTabletStroke(s, proxyOf(geometry.current)));
      },
      replaceStrokes: async (indices, list, commit) => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.replace(indices, list.map((s) => fromTabletStroke(s, proxyOf(geometry.current))), commit);
      },
      recolor: async (indices, color) => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.recolor(indices, color);
      },
      rewidth: async (indices, width, lw) => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.rewidth(indices, clampDrawWidth(width), lw);
      },
      deleteStrokes: async (indices) => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.remove(indices);
      },
      undo: () => args.current.drawing.undo(),
      redo: () => args.current.drawing.redo(),
      clear: async () => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.clear();
      },
      revert: async () => {
        const d = args.current.drawing;
        await d.remote.idle();
        d.remote.revert();
      },
      // Drawings already on the photo count as kept.
      save: async () => !args.current.drawing.dirty || args.current.drawing.keep(),
      drawnStrokes: () => toTabletStrokes(args.current.drawing.remote.current(), proxyOf(geometry.current)) ?? [],
    }),
    [],
  );
  const { viewing, push } = useTabletMirror(inputs, host);
  const onGeometry = useCallback(
    (next: ViewGeometry | null) => {
      const cur = args.current.viewMode === 'single' && !args.current.comparison ? args.current.current : null;
      geometry.current = cur ? next : null;
      push(layoutOf(cur, geometry.current));
    },
    [push],
  );
  return {
    viewing,
    onGeometry,
    menuEntry: <TabletMenuEntry viewing={viewing} onOpen={() => setOpen(true)} />,
    dot: <TabletDot viewing={viewing} />,
    dialog: open ? <PairingDialog onClose={() => setOpen(false)} /> : null,
  };
}
