// The third column of the home page: sessions, clinical cases and scenario
// sessions of the chosen specialty, or the paged home search.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Camera, Layers, Pencil, Trash2, Workflow, X } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { storageGet, storageSet } from '../foundation/storage';
import type { Specialty } from '../specialties/hooks';
import { plural } from '../specialties/text';
import { HomeSearchIndex } from './homeSearch';
import { ageYears, appendPage, columnSubLine, daysSince, GROUP_LABELS, parseDateMs, relativeDays, resultCount, sortEntries, type ColumnEntry, type ColumnMode, type SearchGroup, type SearchResults } from './workspace';

export const SEARCH_DEBOUNCE_MS = 180;
const PAGE = 20;
const SLICE = 150;
type Kind = 'sessions' | 'cases' | 'scenarios';

export interface Lists {
  sessions: ColumnEntry[];
  cases: ColumnEntry[];
  scenarios: ColumnEntry[];
  /** The specialty the three lists were all read for (absent when one could not be read). */
  readFor?: { specialtyId: string | null };
}

interface Props {
  specialty: Specialty | null;
  specialties: Specialty[];
  lists: Lists;
  listsVersion: number;
  mode: ColumnMode;
  setMode: (m: ColumnMode) => void;
  patientsSearch: string;
  lastCaseId: string | null;
  onDeselect: () => void;
  onOpenEntry: (e: ColumnEntry, scenario: boolean) => void;
  onOpenCase: (id: string) => void;
  onEditCase: (id: string) => void;
  onCasesChanged: () => void;
}

const SORTS = {
  other: [['capturedAt', 'Date de séance'], ['lastPhotoAt', 'Date de prise de vue']],
  scenarios: [['capturedAt', 'Date de séance'], ['lastPhotoAt', 'Date de prise de vue']],
  cases: [['createdAt', 'Date de création'], ['updatedAt', 'Dernière modification']],
} as const;

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' ? v : Number(v) || 0);

function EntryRow({ e, kind, specialties, showSpecialty, onOpen }: { e: ColumnEntry; kind: 'session' | 'scenario'; specialties: Map<string, Specialty>; showSpecialty: boolean; onOpen: () => void }) {
  const sp = specialties.get(str(e.specialtyId));
  const nom = str(e.patientNom ?? e.nom);
  const prenom = str(e.patientPrenom ?? e.prenom);
  const age = ageYears(str(e.patientDateNaissance ?? e.dateNaissance) || null, Date.now());
  const when = parseDateMs(str(e.lastPhotoAt) || str(e.capturedAt) || str(e.createdAt));
  const Icon = kind === 'scenario' ? Workflow : ['Planches patient', 'Planches exportées'].includes(str(e.title)) ? Layers : Camera;
  const photos = num(e.photosCount ?? e.photoCount);
  const steps = num(e.scenarioStepCount ?? e.stepCount);
  return (
    <li className="entry" role="button" tabIndex={0} onClick={onOpen} onKeyDown={(k) => k.key === 'Enter' && onOpen()}>
      <Icon size={16} color={sp?.color} />
      <div className="grow">
        <div className="row">
          <strong>{str(e.title) || 'Séance'}</strong>
          {showSpecialty && sp && (
            <span className="tag" style={{ borderColor: sp.color, color: sp.color }}>
              {sp.label}
            </span>
          )}
        </div>
        <div className="muted">
          {prenom.charAt(0)}. {nom}
          {age !== null && ` · ${age} ans`}
          {kind === 'scenario' && e.scenarioName ? ` · ${str(e.scenarioName)}` : ''}
        </div>
        <div className="muted">
          {kind === 'scenario' ? `${num(e.scenarioPhotoCount ?? e.photosCount)} / ${steps} vue${plural(steps)}` : `${photos} photo${plural(photos)}`} · {when === null ? 'Date inconnue' : relativeDays(daysSince(when, Date.now()))}
        </div>
      </div>
    </li>
  );
}

function CaseCard({ c, specialties, highlighted, onOpen, onEdit, onDelete }: { c: ColumnEntry; specialties: Map<string, Specialty>; highlighted: boolean; onOpen: () => void; onEdit: () => void; onDelete: () => Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const ref = useRef<HTMLLIElement>(null);
  const sp = specialties.get(str(c.specialtyId));
  const n = Array.isArray(c.photoIds) ? c.photoIds.length : num(c.photoCount ?? c.photosCount);
  const when = parseDateMs(str(c.updatedAt) || str(c.createdAt));
  useEffect(() => {
    if (highlighted) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [highlighted]);
  return (
    <li ref={ref} className={`entry case ${highlighted ? 'highlighted' : ''}`} role="button" tabIndex={0} onClick={onOpen}>
      <div className="grow">
        <div className="row">
          <strong>{str(c.title)}</strong>
          {sp && (
            <span className="tag" style={{ borderColor: sp.color, color: sp.color }}>
              {sp.label}
            </span>
          )}
        </div>
        <div className="muted">
          {n} photo{plural(n)} · {when === null ? 'Date inconnue' : relativeDays(daysSince(when, Date.now()))}
        </div>
        {asking && (
          <div className="confirm-inline" onClick={(e) => e.stopPropagation()}>
            <div>Supprimer {str(c.title)} ?</div>
            <div className="muted">Les photos sources ne seront pas supprimées.</div>
            <button type="button" className="small" onClick={() => setAsking(false)}>
              Annuler
            </button>
            <button type="button" className="small danger" onClick={() => void onDelete().finally(() => setAsking(false))}>
              Supprimer
            </button>
          </div>
        )}
      </div>
      <span onClick={(e) => e.stopPropagation()}>
        <button type="button" className="icon" title="Modifier le cas clinique" onClick={onEdit}>
          <Pencil size={14} />
        </button>
        <button type="button" className="icon" title="Supprimer le cas clinique" onClick={() => setAsking(true)}>
          <Trash2 size={14} />
        </button>
      </span>
    </li>
  );
}

export function CasFavorisColumn(p: Props) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchResults | null>(null);
  const [searching, setSearching] = useState(false);
  // Who answered the shown results: the page's own lists or the back end (tests and bench).
  const answeredBy = useRef<'page' | 'back-end' | null>(null);
  const [openGroups, setOpenGroups] = useState<Set<Kind>>(new Set());
  const [sortKey, setSortKey] = useState<Record<ColumnMode, string>>(() => ({
    other: storageGet('ostrel_pw_sessions_sort') ?? 'capturedAt',
    scenarios: storageGet('ostrel_pw_sessions_sort') ?? 'capturedAt',
    cases: storageGet('ostrel_pw_cases_sort') ?? 'createdAt',
  }));
  const requestId = useRef(0);
  const loadingKinds = useRef(new Set<Kind>());
  const markers = useRef(new Map<Kind, HTMLElement>());
  const scrollArea = useRef<HTMLDivElement>(null);
  const specMap = useMemo(() => new Map(p.specialties.map((s) => [s.id, s])), [p.specialties]);
  const q = query.trim();
  const active = !!q || !!p.specialty;
  const specialtyId = p.specialty?.id ?? null;

  // The lists folded for the home search, between other work; once ready,
  // a keystroke is answered from them without asking the back end.
  const index = useRef<HomeSearchIndex | null>(null);
  useEffect(() => {
    const readFor = p.lists.readFor;
    const previous = index.current;
    previous?.cancel();
    index.current = null;
    if (!readFor) return;
    const built = new HomeSearchIndex(p.lists, readFor.specialtyId, previous);
    index.current = built;
    void built.build(() => new Promise((r) => setTimeout(r, 0)));
    return () => built.cancel();
  }, [p.lists]);
  const localIndex = () => {
    const i = index.current;
    return i && i.ready && i.lists === p.lists && i.specialtyId === specialtyId ? i : null;
  };

  useEffect(() => {
    if (!active) {
      setResults(null);
      return;
    }
    const id = ++requestId.current;
    setSearching(true);
    // Each keystroke renders the column once more: keep the same set when
    // no group was open, so that nothing else changes.
    setOpenGroups((open) => (open.size ? new Set() : open));
    const local = localIndex();
    const run = () => {
      const by = local ? 'page' : 'back-end';
      return (local
        ? Promise.resolve(local.search(q, { limit: PAGE }))
        : invoke<SearchResults>('home_search', { query: q, specialtyId, limit: PAGE })
      ).then(
        (r) => {
          if (id !== requestId.current) return;
          answeredBy.current = by;
          setResults(r ?? {});
          setSearching(false);
          performance.mark?.('ostrel-home-search-drawn');
        },
        () => {
          if (id !== requestId.current) return;
          answeredBy.current = null;
          setResults({});
          setSearching(false);
        },
      );
    };
    if (!q) {
      void run();
      return;
    }
    const t = setTimeout(() => void run(), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [q, specialtyId, active, p.listsVersion]);

  const loadMore = (kind: Kind) => {
    const g = results?.[kind];
    if (!g || g.items.length >= g.total || loadingKinds.current.has(kind)) return;
    loadingKinds.current.add(kind);
    const id = requestId.current;
    const local = localIndex();
    (local
      ? Promise.resolve(local.search(q, { kind, offset: g.items.length, limit: PAGE }))
      : invoke<SearchResults>('home_search', { query: q, specialtyId, kind, offset: g.items.length, limit: PAGE })
    )
      .then((r) => {
        const page = r?.[kind] as SearchGroup | undefined;
        if (id === requestId.current && page) setResults((cur) => (cur ? appendPage(cur, kind, page) : cur));
      })
      .catch(() => undefined)
      .finally(() => loadingKinds.current.delete(kind));
  };
  const loadMoreRef = useRef(loadMore);
  loadMoreRef.current = loadMore;

  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined') return;
    const obs = new IntersectionObserver(
      (entries) => entries.forEach((e) => e.isIntersecting && loadMoreRef.current((e.target as HTMLElement).dataset.kind as Kind)),
      { root: scrollArea.current, rootMargin: '300px' },
    );
    markers.current.forEach((el) => obs.observe(el));
    return () => obs.disconnect();
  }, [results, openGroups]);

  const marker = (kind: Kind) => (
    <div
      className="page-marker"
      data-kind={kind}
      ref={(el) => {
        if (el) markers.current.set(kind, el);
        else markers.current.delete(kind);
      }}
    />
  );

  const mode = p.mode;
  const sortField = sortKey[mode];
  const sortLabel = SORTS[mode].find((s) => s[0] === sortField)?.[1] ?? SORTS[mode][0][1];
  const list = useMemo(() => {
    let l: ColumnEntry[] = mode === 'cases' ? p.lists.cases : mode === 'scenarios' ? p.lists.scenarios : p.lists.sessions;
    const s = p.patientsSearch.trim().toLowerCase();
    if (mode === 'scenarios' && s) l = l.filter((e) => `${str(e.patientPrenom)} ${str(e.patientNom)}`.toLowerCase().includes(s) || `${str(e.patientNom)} ${str(e.patientPrenom)}`.toLowerCase().includes(s));
    return sortEntries(l, sortField);
  }, [mode, p.lists, p.patientsSearch, sortField]);
  // Long lists are drawn by slices as the column scrolls.
  const [drawn, setDrawn] = useState(SLICE);
  const moreRef = useRef<HTMLDivElement>(null);
  useEffect(() => setDrawn(SLICE), [mode, sortField, specialtyId]);
  useEffect(() => {
    const el = moreRef.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const obs = new IntersectionObserver((e) => e.some((x) => x.isIntersecting) && setDrawn((d) => d + SLICE), { root: scrollArea.current, rootMargin: '300px' });
    obs.observe(el);
    return () => obs.disconnect();
  }, [drawn, list.length, active]);
  const total = resultCount(results);
  const groups = (['sessions', 'cases', 'scenarios'] as Kind[]).filter((k) => (results?.[k]?.total ?? 0) > 0);

  const renderItems = (kind: Kind, items: ColumnEntry[]) =>
    kind === 'cases'
      ? items.map((c) => <CaseCard key={c.id} c={c} specialties={specMap} highlighted={c.id === p.lastCaseId} onOpen={() => p.onOpenCase(c.id)} onEdit={() => p.onEditCase(c.id)} onDelete={() => deleteCase(c.id)} />)
      : items.map((e) => <EntryRow key={`${e.id}:${str(e.scenarioId)}`} e={e} kind={kind === 'scenarios' ? 'scenario' : 'session'} specialties={specMap} showSpecialty={!p.specialty} onOpen={() => p.onOpenEntry(e, kind === 'scenarios')} />);

  const deleteCase = async (caseId: string) => {
    try {
      await invoke('clinical_case_delete', { caseId });
      p.onCasesChanged();
    } catch (e) {
      window.alert(errorText(e) || 'Erreur suppression cas clinique');
    }
  };

  const color = p.specialty?.color ?? '#ffd100';
  return (
    <section className="column col-c">
      <div className="col-head" style={{ borderColor: color }}>
        <div className="eyebrow" style={{ color }}>
          {q ? 'Recherche' : p.specialty ? 'Spécialité' : mode === 'cases' ? 'Cas cliniques' : mode === 'scenarios' ? 'Scénarios' : 'Séances'}
        </div>
        <div className="row">
          <h2 className="grow">{p.specialty?.label ?? 'Toutes spécialités'}</h2>
          {p.specialty && (
            <button type="button" className="icon" title="Voir toutes spécialités" onClick={p.onDeselect}>
              <X size={14} />
            </button>
          )}
        </div>
        <div className="row wrap">
          {(
            [
              ['other', 'Séances', 'Séances de la spécialité'],
              ['cases', 'Cas cliniques', undefined],
              ['scenarios', 'Scénarios', 'Séances suivant un scénario de prise de vue'],
            ] as const
          ).map(([m, label, title]) => (
            <button key={m} type="button" className={`small ${mode === m ? 'selected' : ''}`} disabled={active} title={title} onClick={() => p.setMode(m)}>
              {label}
            </button>
          ))}
          {!active && (
            <select
              aria-label="Tri"
              value={sortField}
              onChange={(e) => {
                setSortKey({ ...sortKey, [mode]: e.target.value, ...(mode !== 'cases' ? { other: e.target.value, scenarios: e.target.value } : {}) });
                storageSet(mode === 'cases' ? 'ostrel_pw_cases_sort' : 'ostrel_pw_sessions_sort', e.target.value);
              }}
            >
              {SORTS[mode].map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          )}
        </div>
        <div className="muted" data-testid="column-subline" data-answered-by={active && results ? (answeredBy.current ?? undefined) : undefined}>
          {active ? (searching || !results ? 'Recherche…' : `${total} résultat${plural(total)}${q ? ` pour « ${q} »` : ''}`) : columnSubLine(list.length, mode, sortLabel)}
        </div>
        <div className="search-field">
          <input
            aria-label="Rechercher…"
            placeholder="Rechercher…"
            title="Nom de la séance, du cas, du scénario ou du patient"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === 'Escape' && setQuery('')}
          />
          {query && (
            <button type="button" className="icon" title="Effacer la recherche" onClick={() => setQuery('')}>
              ×
            </button>
          )}
        </div>
      </div>
      <div className="col-body" ref={scrollArea} data-testid="home-search-results">
        {active ? (
          results &&
          !searching &&
          (groups.length === 0 ? (
            q ? (
              <div className="empty">
                <p>Aucun résultat pour « {q} »</p>
                <p className="muted">La recherche porte sur le nom des séances, des cas cliniques et des scénarios, et sur le nom du patient.</p>
              </div>
            ) : (
              <div className="empty">
                <p>Rien dans cette spécialité</p>
                <p className="muted">Aucune séance, aucun cas clinique ni scénario n'est associé à cette spécialité pour le moment.</p>
              </div>
            )
          ) : groups.length === 1 ? (
            <>
              <h3>{GROUP_LABELS[groups[0]]}</h3>
              <ul className="entries">{renderItems(groups[0], results[groups[0]]!.items as ColumnEntry[])}</ul>
              {marker(groups[0])}
            </>
          ) : (
            groups.map((k) => {
              const g = results[k]!;
              const open = openGroups.has(k);
              return (
                <section key={k} className="group">
                  <button
                    type="button"
                    className="group-head"
                    aria-expanded={open}
                    onClick={() => {
                      const n = new Set(openGroups);
                      if (open) n.delete(k);
                      else n.add(k);
                      setOpenGroups(n);
                    }}
                  >
                    {GROUP_LABELS[k]} <span className="count">{g.total}</span>
                  </button>
                  {open && (
                    <>
                      <ul className="entries">{renderItems(k, g.items as ColumnEntry[])}</ul>
                      {marker(k)}
                    </>
                  )}
                </section>
              );
            })
          ))
        ) : list.length === 0 ? (
          mode === 'cases' ? (
            <div className="empty">
              <p>Aucun cas clinique</p>
              <p className="muted">Sélectionnez plusieurs photos dans la bibliothèque puis clic droit → "Créer un cas clinique".</p>
            </div>
          ) : mode === 'scenarios' ? (
            <div className="empty">
              <p>Aucun scénario</p>
              <p className="muted">Une séance devient « scénario » dès qu’une photo occupe un slot de son scénario de prise de vue.</p>
            </div>
          ) : (
            <div className="empty">
              <p>Aucune séance</p>
              <p className="muted">{p.specialty ? "Aucune séance n'est associée à cette spécialité pour le moment." : "Aucune séance n'est associée à une spécialité pour le moment."}</p>
            </div>
          )
        ) : (
          <>
            <ul className="entries">{renderItems(mode === 'cases' ? 'cases' : mode === 'scenarios' ? 'scenarios' : 'sessions', list.slice(0, drawn))}</ul>
            {drawn < list.length && <div ref={moreRef} className="page-marker" />}
          </>
        )}
      </div>
    </section>
  );
}

