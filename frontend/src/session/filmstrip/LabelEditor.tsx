// In-place label editor of a filmstrip item (double-click on its name).
// The record is patched through `onLabelChanged` only after the label was
// written to the catalog.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { ChevronDown, Plus, Tag, X } from 'lucide-react';
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { PhotoRecord } from '../types';
import {
  filterLabels,
  findLabelExact,
  findLabelIgnoringCase,
  labelCommit,
  readLabelLists,
  type LabelEntry,
  type LabelLists,
} from './filmstripRules';
import './filmstrip.css';

export interface LabelChange {
  labelId: string | null;
  labelText: string | null;
}

interface Props {
  photo: PhotoRecord;
  onLabelChanged: (photoId: string, label: LabelChange) => void;
  onClose: () => void;
}

async function readLabels(): Promise<LabelLists> {
  return readLabelLists(await invoke('custom_label_list'));
}

/** The label of that text: an existing one in any case, else a new one (never two of the same text). */
async function labelForText(text: string): Promise<LabelEntry> {
  const lists = await readLabels();
  const existing = findLabelIgnoringCase(lists, text);
  if (existing) return existing;
  try {
    await invoke('custom_label_create', { labelText: text });
  } catch (e) {
    // Created meanwhile elsewhere: the back end refuses a text that exists.
    const again = findLabelIgnoringCase(await readLabels(), text);
    if (again) return again;
    throw e;
  }
  const created = findLabelExact(await readLabels(), text);
  if (!created) throw new Error(`libellé « ${text} » introuvable après sa création`);
  return created;
}

export function LabelEditor({ photo, onLabelChanged, onClose }: Props) {
  const [text, setText] = useState(photo.labelText ?? '');
  const [query, setQuery] = useState('');
  const [lists, setLists] = useState<LabelLists | null>(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [drop, setDrop] = useState<{ left: number; bottom: number } | null>(null);
  const done = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const hasLabel = !!(photo.labelId || photo.labelText);

  useEffect(() => {
    let live = true;
    input.current?.focus();
    input.current?.select();
    readLabels().then(
      (l) => live && setLists(l),
      (e: unknown) => logger.warn('[Filmstrip] custom_label_list:', e),
    );
    return () => {
      live = false;
    };
  }, []);

  useLayoutEffect(() => {
    if (!open || !wrap.current) return;
    const r = wrap.current.getBoundingClientRect();
    setDrop({ left: r.left, bottom: window.innerHeight - r.top + 4 });
  }, [open]);

  const patch = useCallback(
    (labelId: string | null, labelText: string | null) => onLabelChanged(photo.id, { labelId, labelText }),
    [onLabelChanged, photo.id],
  );

  const choose = async (label: LabelEntry | null) => {
    if (done.current) return;
    done.current = true;
    setBusy(true);
    try {
      await invoke('photo_batch_set_label', { photoIds: [photo.id], labelId: label ? label.id : null });
      patch(label ? label.id : null, label ? label.labelText : null);
    } catch (e) {
      logger.error('Erreur sélection libellé:', e);
    } finally {
      onClose();
    }
  };

  const commit = async () => {
    if (done.current) return;
    const c = labelCommit(text, photo.labelText, hasLabel);
    done.current = true;
    if (c.kind === 'none') {
      onClose();
      return;
    }
    setBusy(true);
    try {
      const label = c.kind === 'clear' ? null : await labelForText(c.text);
      await invoke('photo_batch_set_label', { photoIds: [photo.id], labelId: label ? label.id : null });
      patch(label ? label.id : null, label ? label.labelText : null);
    } catch (e) {
      logger.error('Erreur application libellé:', e);
    } finally {
      onClose();
    }
  };

  const cancel = () => {
    if (done.current) return;
    done.current = true;
    onClose();
  };

  const inside = (n: EventTarget | null) =>
    n instanceof Node && (!!wrap.current?.contains(n) || !!list.current?.contains(n));

  const shown = lists ? filterLabels(lists, query) : null;
  const keep = (e: ReactMouseEvent) => e.preventDefault();

  return (
    <div
      ref={wrap}
      className="fs-label-editor"
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
    >
      <input
        ref={input}
        className="fs-label-input"
        value={text}
        disabled={busy}
        aria-label="Libellé"
        onChange={(e) => {
          setText(e.target.value);
          setQuery(e.target.value);
          setOpen(true);
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Enter') {
            e.preventDefault();
            void commit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            cancel();
          }
        }}
        onBlur={(e) => {
          if (inside(e.relatedTarget)) return;
          void commit();
        }}
      />
      <button
        type="button"
        className="fs-label-chevron"
        title="Choisir un libellé"
        aria-label="Choisir un libellé"
        tabIndex={-1}
        onMouseDown={keep}
        onClick={() => {
          setQuery('');
          setOpen((o) => !o);
        }}
      >
        <ChevronDown size={12} />
      </button>
      {open &&
        createPortal(
          <div
            ref={list}
            className="fs-label-list"
            role="listbox"
            style={drop ? { left: drop.left, bottom: drop.bottom } : undefined}
            onMouseDown={keep}
          >
            {hasLabel && (
              <button type="button" tabIndex={-1} className="fs-label-option fs-label-none" title="Retirer le libellé de cette photo" onClick={() => void choose(null)}>
                <X size={12} /> Aucun libellé
              </button>
            )}
            {!shown && <div className="fs-label-group">Chargement…</div>}
            {shown && shown.predefined.length > 0 && (
              <>
                <div className="fs-label-group">Système</div>
                {shown.predefined.map((l) => (
                  <button key={l.id} type="button" tabIndex={-1} role="option" aria-selected={l.id === photo.labelId} className="fs-label-option" onClick={() => void choose(l)}>
                    <Tag size={11} /> {l.labelText}
                  </button>
                ))}
              </>
            )}
            {shown && shown.custom.length > 0 && (
              <>
                <div className="fs-label-group">Personnalisés</div>
                {shown.custom.map((l) => (
                  <button key={l.id} type="button" tabIndex={-1} role="option" aria-selected={l.id === photo.labelId} className="fs-label-option" onClick={() => void choose(l)}>
                    <Tag size={11} /> {l.labelText}
                  </button>
                ))}
              </>
            )}
            <button
              type="button"
              tabIndex={-1}
              className="fs-label-option fs-label-new"
              onClick={() => {
                setText('');
                setQuery('');
                setOpen(false);
                input.current?.focus();
              }}
            >
              <Plus size={12} /> Nouveau libellé...
            </button>
          </div>,
          document.body,
        )}
    </div>
  );
}
