// The floating clinical note of a photo: a non-modal panel that saves the
// text 500 ms after the last keystroke and at once when it is closed. A
// note that could not be saved never vanishes silently: the panel says so
// and, when closing, stays open until the note is saved or dropped on
// purpose.
import { useEffect, useId, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { StickyNote } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { isEditableTarget, modalOpen } from '../../app/ui/modalStack';
import type { PhotoRecord } from '../types';
import { clampNotesDrag, foldHashtags, hasNoteText, noteSaveErrorText, notesPlacement, type Hashtag, type NotesAnchor } from './filmstripRules';
import './filmstrip.css';

export const NOTES_SAVE_DELAY = 500;
export const NOTES_SAVED_SHOWN = 1200;

export interface PhotoNotesDialogProps {
  photo: PhotoRecord;
  anchor: NotesAnchor;
  onClose: () => void;
  onHasMetadataChange: (photoId: string, has: boolean) => void;
  onHashtagsChanged?: () => void;
}

interface Metadata {
  notes?: string | null;
  hashtags?: { id?: unknown; label?: unknown }[] | null;
}

function readHashtags(m: Metadata | null | undefined): Hashtag[] {
  return (Array.isArray(m?.hashtags) ? m.hashtags : [])
    .filter((h) => h && typeof h.id === 'string' && typeof h.label === 'string')
    .map((h) => ({ id: h.id as string, label: h.label as string }));
}

const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

export function PhotoNotesDialog({ photo, anchor, onClose, onHasMetadataChange, onHashtagsChanged }: PhotoNotesDialogProps) {
  const photoId = photo.id;
  const [text, setText] = useState('');
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [closeFailed, setCloseFailed] = useState(false);
  const [box, setBox] = useState(() => notesPlacement(anchor, windowSize()));
  const fieldId = useId();

  const panel = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const mounted = useRef(true);
  const loadingRef = useRef(true);
  const current = useRef('');
  /** The text the catalog holds (null until it was read). */
  const lastSaved = useRef<string | null>(null);
  const savedHas = useRef(false);
  /** Hashtags folded into the note, detached once a note holding them was saved. */
  const pendingDetach = useRef<Hashtag[]>([]);
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const closed = useRef(false);
  const closing = useRef(false);
  const cb = useRef({ onClose, onHasMetadataChange, onHashtagsChanged });
  cb.current = { onClose, onHasMetadataChange, onHashtagsChanged };

  const detachPending = async () => {
    const list = pendingDetach.current;
    pendingDetach.current = [];
    let any = false;
    for (const h of list) {
      try {
        await invoke('hashtag_detach', { photoId, hashtagId: h.id });
        any = true;
      } catch (e) {
        logger.warn('[PhotoNotesDialog] hashtag_detach failed:', e);
      }
    }
    if (any) cb.current.onHashtagsChanged?.();
  };

  const writeNotes = async (value: string): Promise<boolean> => {
    if (value === lastSaved.current) return true;
    try {
      await invoke('photo_set_notes', { photoId, notes: value });
    } catch (e) {
      logger.error('[PhotoNotesDialog] photo_set_notes failed:', e);
      if (mounted.current) setSaveError(errorText(e));
      return false;
    }
    lastSaved.current = value;
    if (mounted.current) {
      setSaveError(null);
      setSaved(true);
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => mounted.current && setSaved(false), NOTES_SAVED_SHOWN);
    }
    const has = hasNoteText(value);
    if (has !== savedHas.current) {
      savedHas.current = has;
      cb.current.onHasMetadataChange(photoId, has);
    }
    if (pendingDetach.current.length) await detachPending();
    return true;
  };

  /** Saves one after the other, so that an older text never lands after a newer one. */
  const save = (value: string): Promise<boolean> => {
    const run = chain.current.then(() => writeNotes(value));
    chain.current = run.catch(() => undefined);
    return run;
  };

  const cancelTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    let live = true;
    (async () => {
      let meta: Metadata | null;
      try {
        meta = (await invoke<Metadata>('photo_get_metadata', { photoId })) ?? {};
      } catch (e) {
        logger.error('[PhotoNotesDialog] photo_get_metadata failed:', e);
        if (live) {
          setLoadError(errorText(e));
          loadingRef.current = false;
          setLoading(false);
        }
        return;
      }
      if (!live) return;
      const notes = typeof meta.notes === 'string' ? meta.notes : '';
      const hashtags = readHashtags(meta);
      const folded = foldHashtags(notes, hashtags);
      lastSaved.current = notes;
      savedHas.current = hasNoteText(notes);
      current.current = folded;
      setText(folded);
      pendingDetach.current = hashtags;
      if (folded !== notes) await save(folded);
      else if (hashtags.length) await detachPending();
      if (!live) return;
      loadingRef.current = false;
      setLoading(false);
    })();
    return () => {
      live = false;
    };
    // One panel per photo: the screen remounts it when the photo changes.
  }, []);

  useEffect(() => {
    if (!loading && !loadError) area.current?.focus();
  }, [loading, loadError]);

  // Leaving (photo changed, screen left) still saves a pending change.
  useEffect(
    () => () => {
      mounted.current = false;
      cancelTimer();
      if (savedTimer.current) clearTimeout(savedTimer.current);
      if (!closed.current && !loadingRef.current && lastSaved.current !== null && current.current !== lastSaved.current) void save(current.current);
    },
    [],
  );

  const finish = () => {
    closed.current = true;
    cancelTimer();
    cb.current.onClose();
  };

  const requestClose = async () => {
    if (closing.current || closed.current) return;
    cancelTimer();
    if (loadingRef.current || lastSaved.current === null) {
      finish();
      return;
    }
    closing.current = true;
    let ok = true;
    while (ok && current.current !== lastSaved.current) ok = await save(current.current);
    closing.current = false;
    if (ok) finish();
    else if (mounted.current) setCloseFailed(true);
  };

  const onType = (value: string) => {
    current.current = value;
    setText(value);
    cancelTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      if (current.current !== lastSaved.current) void save(current.current);
    }, NOTES_SAVE_DELAY);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || modalOpen()) return;
      const inside = e.target instanceof Node && !!panel.current?.contains(e.target);
      if (!inside && isEditableTarget(e.target)) return;
      void requestClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const startDrag = (e: ReactMouseEvent) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest('button'))) return;
    e.preventDefault();
    const sx = e.clientX;
    const sy = e.clientY;
    const start = box;
    const move = (m: MouseEvent) => {
      const next = clampNotesDrag(start.left + m.clientX - sx, start.top + m.clientY - sy, start.width, windowSize());
      setBox((b) => ({ ...b, ...next }));
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const subtitle = photo.originalFilename || photo.filename || '';

  return createPortal(
    <div
      ref={panel}
      className="fs-notes"
      role="dialog"
      aria-modal={false}
      aria-label="Note clinique"
      style={{ left: box.left, top: box.top, width: box.width, height: box.height }}
    >
      <div className="fs-notes-head" onMouseDown={startDrag}>
        <StickyNote size={16} aria-hidden />
        <div className="fs-notes-titles">
          <div className="fs-notes-title">Note clinique</div>
          {subtitle && (
            <div className="fs-notes-sub" title={subtitle}>
              {subtitle}
            </div>
          )}
        </div>
        {saved && <span className="fs-notes-saved">Enregistré</span>}
        <button type="button" className="fs-notes-close" onClick={() => void requestClose()}>
          Fermer
        </button>
      </div>
      <div className="fs-notes-body">
        <label className="fs-notes-label" htmlFor={fieldId}>
          Texte libre
        </label>
        <textarea
          ref={area}
          id={fieldId}
          className="fs-notes-text"
          rows={4}
          placeholder="Observations cliniques, contexte, remarques..."
          disabled={loading || loadError !== null}
          value={text}
          onChange={(e) => onType(e.target.value)}
        />
        {loadError !== null && (
          <div className="fs-notes-error" role="alert">
            <span>{`Note non chargée : ${loadError}`}</span>
          </div>
        )}
        {saveError !== null && (
          <div className="fs-notes-error" role="alert">
            <span>{noteSaveErrorText(saveError)}</span>
            {closeFailed && (
              <>
                <button
                  type="button"
                  onClick={() => {
                    setCloseFailed(false);
                    void requestClose();
                  }}
                >
                  Réessayer
                </button>
                <button type="button" className="fs-notes-discard" onClick={finish}>
                  Fermer sans enregistrer
                </button>
              </>
            )}
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
