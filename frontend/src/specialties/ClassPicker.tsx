// The class picker and the session classes tag.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useDismiss } from '../shared/useDismiss';
import { FloatingPopover } from '../shared/FloatingPopover';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { useClasses, type SessionClass } from './hooks';
import { foldSpaced } from './text';

/** An active class whose label matches the typed one (accents, case and spacing ignored). */
export function findSameClass(classes: SessionClass[], typed: string): SessionClass | null {
  const k = foldSpaced(typed);
  return classes.find((c) => !c.isArchived && foldSpaced(c.label) === k) ?? null;
}

export function ClassPicker({ value, onChange, heading = 'Classes' }: { value: string[]; onChange: (ids: string[]) => void; heading?: string }) {
  const cls = useClasses();
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState('');
  const [err, setErr] = useState<string | null>(null);
  if (!cls.enabled) return null;
  const chosen = new Set(value);
  const shown = [...cls.activeClasses, ...cls.classes.filter((c) => c.isArchived && chosen.has(c.id))];
  const toggle = (id: string) => onChange(chosen.has(id) ? value.filter((v) => v !== id) : [...value, id]);
  const add = async () => {
    const label = text.replace(/\s+/g, ' ').trim();
    if (!label) return;
    setErr(null);
    try {
      const same = findSameClass(cls.classes, label);
      const id = same ? same.id : (await cls.create(label))?.id;
      if (id && !chosen.has(id)) onChange([...value, id]);
      setAdding(false);
      setText('');
      setTimeout(() => document.querySelector(`[data-class-id="${id}"]`)?.scrollIntoView?.({ block: 'nearest' }), 50);
    } catch (e) {
      setErr(errorText(e) || 'Création impossible');
    }
  };
  return (
    <div className="class-picker">
      <div className="row">
        <span className="label">{heading}</span>
        {value.length > 0 && (
          <button type="button" className="link" onClick={() => onChange([])}>
            Aucune
          </button>
        )}
      </div>
      <div className="chips">
        {shown.map((c) => (
          <button key={c.id} type="button" data-class-id={c.id} className={`chip ${chosen.has(c.id) ? 'chosen' : ''}`} title={c.isArchived ? `${c.label} (classe supprimée)` : undefined} onClick={() => toggle(c.id)}>
            {chosen.has(c.id) && '✓ '}
            {c.label}
          </button>
        ))}
        {adding ? (
          <span className="row" data-escape-local>
            <input
              autoFocus
              maxLength={80}
              placeholder="Nom de la classe"
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void add();
                }
                if (e.key === 'Escape') {
                  e.stopPropagation();
                  setAdding(false);
                }
              }}
            />
            <button type="button" className="small" onClick={() => void add()}>
              Ajouter
            </button>
            <button type="button" className="small" onClick={() => setAdding(false)}>
              Annuler
            </button>
          </span>
        ) : (
          <button type="button" className="chip" title="Ajouter une classe à la liste du cabinet" onClick={() => setAdding(true)}>
            Nouvelle classe
          </button>
        )}
      </div>
      {err && <div className="form-error">{err}</div>}
    </div>
  );
}

export function classesText(ids: string[], labelById: Map<string, string>): { text: string; title: string } {
  const labels = ids.map((id) => labelById.get(id)).filter((l): l is string => !!l);
  if (!labels.length) return { text: 'Classes', title: 'Choisir les classes de la séance' };
  return { text: labels.length === 1 ? labels[0] : `${labels[0]} +${labels.length - 1}`, title: `Classes : ${labels.join(', ')}` };
}

export function ClassesTag({ sessionId, classIds, readOnly }: { sessionId: string | null; classIds?: string[] | null; readOnly?: boolean }) {
  const cls = useClasses();
  const [ids, setIds] = useState<string[]>(classIds ?? []);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const anchor = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (classIds) {
      setIds(classIds);
      return;
    }
    if (!sessionId) return;
    invoke<string[]>('session_get_classes', { sessionId }).then(
      (r) => setIds(Array.isArray(r) ? r : []),
      (e: unknown) => logger.warn('[ClassesTag] lecture :', errorText(e)),
    );
  }, [sessionId, classIds]);
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent<{ sessionId: string; classIds: string[] }>).detail;
      if (d?.sessionId === sessionId) setIds(d.classIds);
    };
    window.addEventListener(WindowEvents.sessionClassesChanged, on);
    return () => window.removeEventListener(WindowEvents.sessionClassesChanged, on);
  }, [sessionId]);
  const close = useCallback(() => setOpen(false), []);
  useDismiss([box, pop], close, open);
  if (!cls.enabled || !sessionId) return null;
  const { text, title } = classesText(ids, cls.labelById);
  if (readOnly) return ids.length ? <span className="tag" title={title}>{text}</span> : null;
  const change = async (next: string[]) => {
    const before = ids;
    setIds(next);
    try {
      await invoke('session_set_classes', { sessionId, classIds: next });
      dispatchWindowEvent(WindowEvents.sessionClassesChanged, { sessionId, classIds: next });
      dispatchWindowEvent(WindowEvents.classesChanged);
    } catch (e) {
      logger.warn('[ClassesTag] enregistrement :', errorText(e));
      setIds(before);
      window.alert(errorText(e));
    }
  };
  return (
    <div className="popover-anchor" ref={box} onClick={(e) => e.stopPropagation()}>
      <button ref={anchor} type="button" className="tag" title={title} onClick={() => setOpen(!open)}>
        {text}
      </button>
      {open && (
        <FloatingPopover anchor={anchor} boxRef={pop} style={{ width: 320 }}>
          <ClassPicker value={ids} onChange={(n) => void change(n)} heading="Classes de la séance" />
        </FloatingPopover>
      )}
    </div>
  );
}
