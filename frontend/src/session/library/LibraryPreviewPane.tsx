// The library's viewer area: the grid, and beside it the preview pane (the
// chosen photo large, between a head naming its patient and a foot stepping
// through that patient's photos), with the splitter between them.
import { useRef, useState, type ReactNode } from 'react';
import { useAfterFirstFrame } from './LibraryGrid';
import { ChevronLeft, ChevronRight, EyeOff, FolderOpen, ImagePlus, RotateCcw, Star, User } from 'lucide-react';
import { STAR_COLOR } from '../filmstrip/filmstripRules';
import type { GalleryPhoto } from './libraryRules';
import {
  frenchDay,
  LIBRARY_TEXT,
  paneFooterText,
  photoPatient,
  splitAfterDrag,
  starsLabel,
  threadSummary,
  SPLIT_MIN_GRID,
  SPLIT_MIN_PANE,
  type PatientThread,
} from './libraryView';
import './library.css';

/* ------------------------------------------------------------------ */

export function LibrarySplitter({ onDrag, onReset }: { onDrag: (clientX: number) => void; onReset: () => void }) {
  return (
    <div
      className="lib-splitter"
      role="separator"
      aria-orientation="vertical"
      title={LIBRARY_TEXT.splitterTitle}
      onPointerDown={(e) => {
        e.preventDefault();
        const move = (ev: PointerEvent) => onDrag(ev.clientX);
        const up = () => {
          window.removeEventListener('pointermove', move);
          window.removeEventListener('pointerup', up);
        };
        window.addEventListener('pointermove', move);
        window.addEventListener('pointerup', up);
      }}
      onDoubleClick={onReset}
    />
  );
}

/* ------------------------------------------------------------------ */

export interface PaneActions {
  onOpenPatient: () => void;
  onOpenSession: () => void;
  /** Absent when the composition band is not offered. */
  onAddToComposition?: () => void;
  onHide: () => void;
}

export function LibraryPaneHeader({ photo, thread, loading, actions }: { photo: GalleryPhoto; thread: PatientThread | null; loading: boolean; actions: PaneActions }) {
  const { name, initials } = photoPatient(photo);
  const date = frenchDay(photo.sessionDate || photo.capturedAt || photo.createdAt);
  return (
    <div className="lib-pane-head">
      <span className="lib-initials">{initials}</span>
      <div className="lib-pane-who">
        <span className="lib-pane-name">{name || 'Patient'}</span>
        <span className="lib-pane-summary" data-testid="library-thread-summary">
          {threadSummary(thread, loading)}
        </span>
      </div>
      <span className="lib-spacer" />
      <button type="button" title="Dossier du patient" onClick={actions.onOpenPatient}>
        <User size={14} /> Dossier du patient
      </button>
      <button type="button" title={`Ouvrir la séance du ${date}`} onClick={actions.onOpenSession}>
        <FolderOpen size={14} /> Ouvrir la séance
      </button>
      {actions.onAddToComposition && (
        <button type="button" title="Ajouter les photos affichées à l'espace de composition, sous la photo" onClick={actions.onAddToComposition}>
          <ImagePlus size={14} /> Ajouter à la composition
        </button>
      )}
      <button type="button" title="Masquer l'aperçu" aria-label="Masquer l'aperçu" onClick={actions.onHide}>
        <EyeOff size={14} />
      </button>
    </div>
  );
}

export function LibraryPaneFooter({
  photo,
  thread,
  startId,
  onStep,
  onRate,
  onStart,
  band,
}: {
  photo: GalleryPhoto;
  thread: PatientThread | null;
  /** The photo the thread was entered from. */
  startId: string | null;
  onStep: (dir: -1 | 1) => void;
  onRate: (rating: number) => void;
  onStart: () => void;
  /** The composition band, when offered. */
  band?: ReactNode;
}) {
  const rating = Math.max(0, Math.min(5, Math.round(photo.rating ?? 0)));
  const steppable = (thread?.photos.length ?? 0) >= 2;
  return (
    <div className="lib-pane-foot">
      <div className="lib-pane-foot-row">
        <button type="button" title="Photo précédente du patient" aria-label="Photo précédente du patient" disabled={!steppable} onClick={() => onStep(-1)}>
          <ChevronLeft size={16} />
        </button>
        <button type="button" title="Photo suivante du patient" aria-label="Photo suivante du patient" disabled={!steppable} onClick={() => onStep(1)}>
          <ChevronRight size={16} />
        </button>
        <div className="lib-pane-stars" role="group" aria-label="Note">
          {[1, 2, 3, 4, 5].map((n) => (
            <button key={n} type="button" className="lib-star" aria-label={starsLabel(n)} aria-pressed={n <= rating} onClick={() => onRate(n === rating ? 0 : n)}>
              <Star size={14} fill={n <= rating ? STAR_COLOR : 'none'} color={n <= rating ? STAR_COLOR : '#777'} />
            </button>
          ))}
        </div>
        <span className="lib-pane-text" data-testid="library-pane-text">
          {paneFooterText(photo, thread)}
        </span>
        {startId && startId !== photo.id && (
          <button type="button" className="lib-start" onClick={onStart}>
            <RotateCcw size={13} /> Photo de départ
          </button>
        )}
      </div>
      {band}
    </div>
  );
}

/* ------------------------------------------------------------------ */

export interface LibraryAreaProps {
  grid: ReactNode;
  /** The pane (head, viewer, foot), or null when hidden. */
  pane: ReactNode | null;
  /** The grid's share of the width; null: automatic. */
  split: number | null;
  onSplit: (share: number | null) => void;
}

/** The grid and the pane side by side. */
export function LibraryArea({ grid, pane, split, onSplit }: LibraryAreaProps) {
  const box = useRef<HTMLDivElement>(null);
  const [, redraw] = useState(0);
  // The pane (and the viewer in it) comes a frame after the grid.
  const shown = useAfterFirstFrame() ? pane : null;
  const gridStyle = shown
    ? split !== null
      ? { flex: `0 0 ${split * 100}%` }
      : { flex: `0 0 max(${SPLIT_MIN_GRID}px, 38%)`, maxWidth: `calc(100% - ${SPLIT_MIN_PANE}px)` }
    : { flex: '1 1 auto' };
  return (
    <div ref={box} className="lib-area" data-testid="library-area">
      <div className="lib-area-grid" style={gridStyle}>
        {grid}
      </div>
      {shown && (
        <>
          <LibrarySplitter
            onDrag={(x) => {
              const r = box.current?.getBoundingClientRect();
              if (!r) return;
              const share = splitAfterDrag(x - r.left, r.width);
              if (share !== null) onSplit(share);
            }}
            onReset={() => {
              onSplit(null);
              redraw((n) => n + 1);
            }}
          />
          <div className="lib-area-pane">{shown}</div>
        </>
      )}
    </div>
  );
}

export function LibraryPreviewPane({ head, viewer, foot }: { head: ReactNode; viewer: ReactNode; foot: ReactNode }) {
  return (
    <div className="lib-pane" data-testid="library-pane">
      {head}
      <div className="lib-pane-viewer">{viewer}</div>
      {foot}
    </div>
  );
}
