// The library tab of the sidebar: the patient source, the active filters as
// chips and the foldable, reorderable filter sections with their counts.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { BOARD_TEXT, boardBannerText } from './boardView';
import { ChevronDown, ChevronRight, GripVertical, Search, Star, X } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../../foundation/storage';
import { Avatar } from '../../profilePicture/Avatar';
import { patientService, type Patient } from '../../patient/patientService';
import { useClasses, useSpecialites } from '../../specialties/hooks';
import { readLabelLists, STAR_COLOR, type LabelLists } from '../filmstrip/filmstripRules';
import { useAfterFirstFrame } from './LibraryGrid';
import { DEMO_MODE_KEY, excludeDemoFrom, type LibraryFilters } from './libraryRules';
import {
  anyFilterSet,
  chipTitle,
  filterChips,
  LIBRARY_COLOR_ROWS,
  matchesPatientSearch,
  moveSection,
  moveSectionTo,
  patientFullName,
  readSectionSettings,
  resetFilters,
  SECTION_DRAG_PX,
  SECTION_TITLES,
  sectionOpen,
  sectionsKey,
  toggleIn,
  totalFooterText,
  type SectionId,
  type SectionSettings,
} from './libraryView';
import { patientInitials as initialsOf } from '../../shared/patientName';
import './library.css';

export interface FilterStats {
  totalPhotos?: number;
  byRating?: Record<string, number>;
  byColorLabel?: Record<string, number>;
  byLabel?: Record<string, number>;
  bySpecialty?: Record<string, number>;
  byClass?: Record<string, number>;
}

/** Keys the patients workspace keeps of its last opened patient and case. */
const WORKSPACE_LAST_KEYS = ['ostrel_patients_last_opened', 'ostrel_pw_last_opened_case'];

export interface LibraryFilterPanelProps {
  filters: LibraryFilters;
  onChange: (f: LibraryFilters) => void;
  userId: string | null;
  /** Changes when the counts are to be read again. */
  refreshToken?: number;
  /** The photos of a composite board are shown. */
  board?: { count: number; onReturn: () => void } | null;
}

function useFilterStats(patientId: string | null, refreshToken: number) {
  const [stats, setStats] = useState<FilterStats | null>(null);
  useEffect(() => {
    let cancelled = false;
    invoke<FilterStats>('gallery_get_filter_stats', { patientId, excludeDemo: excludeDemoFrom(storageGet(DEMO_MODE_KEY)) }).then(
      (s) => !cancelled && setStats(s ?? null),
      (e: unknown) => {
        logger.warn('[Bibliothèque] statistiques des filtres illisibles', errorText(e));
        if (!cancelled) setStats(null);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [patientId, refreshToken]);
  return stats;
}

function useLabels(refreshToken: number): LabelLists {
  const [lists, setLists] = useState<LabelLists>({ predefined: [], custom: [] });
  useEffect(() => {
    let cancelled = false;
    invoke('custom_label_list').then(
      (r) => !cancelled && setLists(readLabelLists(r)),
      (e: unknown) => logger.warn('[Bibliothèque] libellés illisibles', errorText(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [refreshToken]);
  return lists;
}

function usePatients(): Patient[] {
  const [list, setList] = useState<Patient[]>([]);
  useEffect(() => {
    let cancelled = false;
    patientService.list().then(
      (l) => !cancelled && setList(l),
      (e: unknown) => logger.warn('[Bibliothèque] liste des patients illisible', errorText(e)),
    );
    return () => {
      cancelled = true;
    };
  }, []);
  return list;
}

/* ------------------------------------------------------------------ */

function PatientSelector({ patients, value, onChoose }: { patients: Patient[]; value: string | null; onChoose: (id: string) => void }) {
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: PointerEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) setOpen(false);
    };
    window.addEventListener('pointerdown', close);
    return () => window.removeEventListener('pointerdown', close);
  }, [open]);
  const chosen = value ? patients.find((p) => p.id === value) : null;
  const shown = useMemo(() => patients.filter((p) => matchesPatientSearch(p, q)).slice(0, 300), [patients, q]);
  return (
    <div className="lib-patient-select" ref={box}>
      <button type="button" className="lib-patient-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {chosen ? patientFullName(chosen) || 'Patient' : 'Choisir un patient…'}
        <ChevronDown size={13} />
      </button>
      {open && (
        <div className="lib-patient-menu" role="listbox" data-escape-local>
          <div className="lib-patient-search">
            <Search size={13} aria-hidden />
            <input
              autoFocus
              value={q}
              placeholder="Rechercher un patient…"
              onChange={(e) => setQ(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Escape') setOpen(false);
              }}
            />
            {q && (
              <button type="button" className="icon-btn" title="Effacer la recherche" aria-label="Effacer la recherche" onClick={() => setQ('')}>
                <X size={12} />
              </button>
            )}
          </div>
          {shown.length === 0 ? (
            <div className="lib-muted">Aucun patient trouvé</div>
          ) : (
            shown.map((p) => (
              <button
                key={p.id}
                type="button"
                role="option"
                aria-selected={p.id === value}
                className="lib-patient-option"
                data-patient-id={p.id}
                onClick={() => {
                  setOpen(false);
                  setQ('');
                  onChoose(p.id);
                }}
              >
                <Avatar patientId={p.id} path={p.profilPicturePath} version={p.profilVersion} initials={initialsOf(p)} size={22} />
                <span>
                  <strong>{p.nom}</strong> {p.prenom}
                </span>
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}

/* ------------------------------------------------------------------ */

function Row({ on, onToggle, children, count, testId }: { on: boolean; onToggle: () => void; children: React.ReactNode; count?: number; testId: string }) {
  return (
    <button type="button" role="switch" aria-checked={on} className={`lib-filter-row${on ? ' on' : ''}`} data-filter={testId} onClick={onToggle}>
      <span className="lib-filter-label">{children}</span>
      {count !== undefined && <span className="lib-filter-count">{count}</span>}
      <span className="lib-switch" aria-hidden />
    </button>
  );
}

export function LibraryFilterPanel({ filters, onChange, userId, refreshToken = 0, board }: LibraryFilterPanelProps) {
  const stats = useFilterStats(filters.patientId, refreshToken);
  const labels = useLabels(refreshToken);
  const patients = usePatients();
  const { specialities } = useSpecialites();
  const classes = useClasses();
  // The sections come a frame after the panel, so that the grid is drawn first.
  const ready = useAfterFirstFrame();

  // ---- sections: order and folding, per user -----------------------------------
  const storeKey = sectionsKey(userId);
  const [sections, setSections] = useState<SectionSettings>(() => readSectionSettings(storageGet(storeKey)));
  useEffect(() => setSections(readSectionSettings(storageGet(storeKey))), [storeKey]);
  const saveSections = useCallback(
    (s: SectionSettings) => {
      setSections(s);
      storageSet(storeKey, JSON.stringify(s));
    },
    [storeKey],
  );
  const headers = useRef(new Map<SectionId, HTMLButtonElement>());
  const drag = useRef<{ id: SectionId; startY: number; moved: boolean } | null>(null);
  const justDragged = useRef(false);
  const [dropAt, setDropAt] = useState<number | null>(null);

  const showClasses = classes.enabled || filters.classIds.length > 0;
  const order = sections.order.filter((id) => id !== 'classes' || showClasses);

  const dropIndex = (y: number): number => {
    let i = 0;
    for (const id of order) {
      const el = headers.current.get(id);
      if (!el) continue;
      const r = el.getBoundingClientRect();
      if (y > r.top + r.height / 2) i = order.indexOf(id) + 1;
    }
    return i;
  };
  const onHeaderPointerDown = (id: SectionId) => (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    drag.current = { id, startY: e.clientY, moved: false };
    const move = (ev: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      if (!d.moved && Math.abs(ev.clientY - d.startY) > SECTION_DRAG_PX) d.moved = true;
      if (d.moved) setDropAt(dropIndex(ev.clientY));
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const d = drag.current;
      drag.current = null;
      setDropAt(null);
      if (!d?.moved) return;
      justDragged.current = true;
      setTimeout(() => (justDragged.current = false), 0);
      const target = dropIndex(ev.clientY);
      const from = order.indexOf(d.id);
      const shown = moveSectionTo(order, d.id, target > from ? target - 1 : target);
      // Sections not shown (classes turned off) keep their place.
      const full = [...shown];
      sections.order.forEach((x, at) => {
        if (!shown.includes(x)) full.splice(Math.min(at, full.length), 0, x);
      });
      saveSections({ ...sections, order: full });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const onHeaderKey = (id: SectionId) => (e: ReactKeyboardEvent) => {
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    e.preventDefault();
    e.stopPropagation();
    saveSections({ ...sections, order: moveSection(sections.order, id, e.key === 'ArrowUp' ? -1 : 1) });
    requestAnimationFrame(() => headers.current.get(id)?.focus());
  };
  const toggleSection = (id: SectionId) => {
    if (justDragged.current) return;
    saveSections({ ...sections, open: { ...sections.open, [id]: !sectionOpen(id, sections, filters) } });
  };

  // ---- filters ------------------------------------------------------------------
  const set = (patch: Partial<LibraryFilters>) => onChange({ ...filters, ...patch });
  const labelById = useMemo(() => new Map([...labels.predefined, ...labels.custom].map((l) => [l.id, l.labelText] as const)), [labels]);
  const chips = filterChips(filters, {
    specialtyName: (id) => specialities.find((s) => s.id === id)?.label,
    className: (id) => classes.labelById.get(id),
    labelName: (id) => labelById.get(id),
  });
  const count = (m: Record<string, number> | undefined, k: string) => (stats ? (m?.[k] ?? 0) : undefined);

  const body = (id: SectionId) => {
    switch (id) {
      case 'rating':
        return [0, 1, 2, 3, 4, 5].map((n) => (
          <Row key={n} testId={`rating:${n}`} on={filters.ratings.includes(n)} count={count(stats?.byRating, String(n))} onToggle={() => set({ ratings: toggleIn(filters.ratings, n) })}>
            {n === 0 ? (
              'Aucun'
            ) : (
              <span className="lib-row-stars" aria-label={`${n} étoile${n > 1 ? 's' : ''}`}>
                {[1, 2, 3, 4, 5].map((k) => (
                  <Star key={k} size={11} fill={k <= n ? STAR_COLOR : 'none'} color={k <= n ? STAR_COLOR : '#555'} />
                ))}
              </span>
            )}
          </Row>
        ));
      case 'color':
        return LIBRARY_COLOR_ROWS.map((c) => (
          <Row key={c.key} testId={`color:${c.key}`} on={filters.colorLabels.includes(c.key)} count={count(stats?.byColorLabel, c.key)} onToggle={() => set({ colorLabels: toggleIn(filters.colorLabels, c.key) })}>
            <span className="lib-swatch" style={{ background: c.color }} /> {c.label}
          </Row>
        ));
      case 'labels': {
        const all = [...labels.predefined, ...labels.custom];
        if (!all.length) return <div className="lib-muted">Aucun libellé</div>;
        return all.map((l) => (
          <Row key={l.id} testId={`label:${l.id}`} on={filters.labelIds.includes(l.id)} count={count(stats?.byLabel, l.labelText)} onToggle={() => set({ labelIds: toggleIn(filters.labelIds, l.id) })}>
            {l.labelText}
          </Row>
        ));
      }
      case 'specialties':
        if (!specialities.length) return <div className="lib-muted">Aucune spécialité</div>;
        return specialities.map((s) => (
          <Row key={s.id} testId={`specialty:${s.id}`} on={filters.specialtyIds.includes(s.id)} count={count(stats?.bySpecialty, s.id)} onToggle={() => set({ specialtyIds: toggleIn(filters.specialtyIds, s.id) })}>
            <span className="lib-swatch" style={{ background: s.color }} /> {s.label}
          </Row>
        ));
      case 'classes':
        if (!classes.activeClasses.length) return <div className="lib-muted">Aucune classe</div>;
        return classes.activeClasses.map((c) => (
          <Row key={c.id} testId={`class:${c.id}`} on={filters.classIds.includes(c.id)} count={count(stats?.byClass, c.id)} onToggle={() => set({ classIds: toggleIn(filters.classIds, c.id) })}>
            {c.label}
          </Row>
        ));
      case 'date':
        return (
          <div className="lib-dates">
            <label>
              Du
              <input type="date" value={filters.dateFrom ?? ''} onChange={(e) => set({ dateFrom: e.target.value || null })} />
            </label>
            <label>
              Au
              <input type="date" value={filters.dateTo ?? ''} onChange={(e) => set({ dateTo: e.target.value || null })} />
            </label>
          </div>
        );
    }
  };

  return (
    <div className="lib-panel" data-testid="library-filters">
      {board && (
        <div className="lib-board-banner" data-testid="library-board-banner">
          <span>{boardBannerText(board.count)}</span>
          <button type="button" onClick={board.onReturn}>
            {BOARD_TEXT.backToSession}
          </button>
        </div>
      )}
      <div className="lib-source">
        <PatientSelector patients={patients} value={filters.patientId} onChoose={(id) => set({ patientId: id })} />
        <span className="lib-muted">ou</span>
        <button
          type="button"
          className={filters.patientId ? '' : 'selected'}
          onClick={() => {
            WORKSPACE_LAST_KEYS.forEach((k) => storageRemove(k));
            set({ patientId: null });
          }}
        >
          Toutes les images
        </button>
      </div>
      <div className="lib-filters-head">
        <span>Filtres</span>
        <button type="button" className="icon-btn" title="Réinitialiser les filtres" aria-label="Réinitialiser les filtres" disabled={!anyFilterSet(filters)} onClick={() => onChange(resetFilters(filters))}>
          <X size={13} />
        </button>
      </div>
      {chips.length > 0 && (
        <div className="lib-chips">
          {chips.map((c) => (
            <button key={c.id} type="button" className="lib-chip" title={chipTitle(c.label)} onClick={() => onChange(c.without(filters))}>
              {c.label} <X size={11} />
            </button>
          ))}
        </div>
      )}
      {ready && (
        <div className="lib-sections">
          {order.map((id, i) => {
            const open = sectionOpen(id, sections, filters);
            return (
              <section key={id} className="lib-section" data-section={id}>
                {dropAt === i && <div className="lib-drop-marker" />}
                <button
                  type="button"
                  className="lib-section-head"
                  aria-expanded={open}
                  ref={(el) => {
                    if (el) headers.current.set(id, el);
                    else headers.current.delete(id);
                  }}
                  onPointerDown={onHeaderPointerDown(id)}
                  onKeyDown={onHeaderKey(id)}
                  onClick={() => toggleSection(id)}
                >
                  <GripVertical size={12} className="lib-grip" aria-hidden />
                  {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
                  {SECTION_TITLES[id]}
                </button>
                {open && <div className="lib-section-body">{body(id)}</div>}
              </section>
            );
          })}
          {dropAt === order.length && <div className="lib-drop-marker" />}
        </div>
      )}
      {stats && (
        <div className="lib-footer" data-testid="library-total">
          {totalFooterText(stats.totalPhotos ?? 0)}
        </div>
      )}
    </div>
  );
}
