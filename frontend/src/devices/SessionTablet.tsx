// The tablet side of the session screen: the mirror fed with what the screen
// shows, the share menu's entry, the share button's dot and the pairing
// dialog. The screen hands over its state and a few operations.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { useTabletMirror } from './useTabletMirror';
import type { MirrorHost, MirrorInputs } from './mirror';
import { PairingDialog, TabletDot, TabletMenuEntry } from './PairingDialog';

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
    strokes: readonly unknown[];
    dirty: boolean;
    toggle: () => void;
    undo: () => void;
    redo: () => void;
    keep: () => Promise<boolean>;
  };
  select: (photoId: string) => void;
}

const nameOf = (p: TabletPhoto) => p.originalFilename || p.filename || '';

function versionOf(p: TabletPhoto): string {
  const edited = p.editedAt ?? p.updatedAt;
  if (typeof edited === 'string' && edited) return edited;
  if (typeof p.proxyGeneration === 'number') return String(p.proxyGeneration);
  return '0';
}

export function useSessionTablet(a: SessionTabletArgs): { viewing: number; menuEntry: ReactNode; dot: ReactNode; dialog: ReactNode } {
  const [open, setOpen] = useState(false);
  const gallery = useMemo(
    () =>
      a.photos
        .filter((p) => !p.isPlaceholder && !p.isSystemRef)
        .map((p) => ({ id: p.id, name: nameOf(p), thumb: p.cachedThumbnailPath || p.thumbPath || null, v: versionOf(p) })),
    [a.photos],
  );
  const canDraw = a.viewMode === 'single' && !a.comparison;
  const current = a.viewMode === 'single' ? a.current : null;
  const inputs: MirrorInputs = {
    session: { patientName: a.patientName, title: a.title, date: a.date },
    viewMode: a.viewMode,
    canDraw,
    photo: current ? { id: current.id, name: nameOf(current), historyPosition: a.historySequence, proxyGeneration: current.proxyGeneration ?? 0 } : null,
    gallery,
    drawing: a.drawing.drawing,
    strokes: a.drawing.strokes,
    canUndo: false,
    canRedo: false,
    dirty: a.drawing.dirty,
    loadedPhotoId: a.drawing.drawing ? (current?.id ?? null) : null,
    hasDrawings: a.drawing.strokes.length > 0,
    layer: a.drawing.drawing,
    geom: null,
    view: null,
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
      // The viewer's zoom and pan are not reachable from here yet.
      applyView: () => {},
      setDrawing: (on) => {
        if (args.current.drawing.drawing !== on) args.current.drawing.toggle();
      },
      showDraft: () => {},
      undo: () => args.current.drawing.undo(),
      redo: () => args.current.drawing.redo(),
      save: () => args.current.drawing.keep(),
    }),
    [],
  );
  const viewing = useTabletMirror(inputs, host);
  return {
    viewing,
    menuEntry: <TabletMenuEntry viewing={viewing} onOpen={() => setOpen(true)} />,
    dot: <TabletDot viewing={viewing} />,
    dialog: open ? <PairingDialog onClose={() => setOpen(false)} /> : null,
  };
}
