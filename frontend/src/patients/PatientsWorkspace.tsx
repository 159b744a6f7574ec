// The home page: patients (search, sort, inline creation), specialties, and
// the column of sessions, clinical cases and scenario sessions.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { FolderOpen, Pencil, Plus, Trash2, X } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../foundation/storage';
import { useAuth } from '../app/auth/AuthContext';
import { useNavigation } from '../app/navigationContext';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import type { LinkData } from '../app/deeplink/logic';
import { parseIso, toDisplay } from '../patient/birthDate';
import { consolidateExportDir, exportLocation, patientService, type Patient } from '../patient/patientService';
import { Avatar } from '../profilePicture/Avatar';
import { useSpecialites, type Specialty } from '../specialties/hooks';
import { SpecialtySelector } from '../specialties/SpecialtySelector';
import { plural } from '../specialties/text';
import { CasFavorisColumn, type Lists } from './CasFavorisColumn';
import { useBranding } from '../branding/useBranding';
import { practiceLogo } from '../branding/branding';
import { editClinicalCase } from '../cases/editCase';
import { InlineCreate, type CreateSeed, type Created } from './InlineCreate';
import { EnrichmentRun } from './enrichment';
import { startOpenTimer } from './openTimer';
import {
  cacheKey,
  coalescedReloader,
  exportFolderOf,
  filterPatients,
  patientsToEnrich,
  pendingCard,
  relativeDays,
  sameEntries,
  SORT_LABELS,
  sortLine,
  sortPatients,
  splitSearchName,
  type ColumnEntry,
  type ColumnMode,
  type PatientCard,
  type PatientRecord,
  type SortMode,
} from './workspace';
import { NAME_ORDER_KEY, patientDisplayName, patientInitials, readNameOrder, type NameOrder } from '../shared/patientName';

// The patients column draws the rows in sight (and a few around them): rows
// of a fixed height, measured on the first one drawn, with the rows above
// and below stood in for by two spacers.
const ROW_PITCH = 78;
const ROW_GAP = 4;
const OVERSCAN = 8;
// Patients enriched per message of the bridge (two commands each).
const ENRICH_GROUP = 100;
const log = (m: string, d?: unknown) => logger.info(`[PatientsWorkspace] ${m}`, d);
const K = {
  search: 'ostrel_patients_search',
  spec: 'ostrel_patients_selected_spec',
  lastPatient: 'ostrel_patients_last_opened',
  lastCase: 'ostrel_pw_last_opened_case',
  caseRun: 'ostrel_pw_case_opened_this_run',
  sort: 'ostrel_patients_sort_mode',
  order: NAME_ORDER_KEY,
};

/** The patient of a third-column entry (a session, a scenario session or a home search result), for the session screen. */
function entryPatient(e: ColumnEntry): { patientName: string; patientNom: string | null; patientPrenom: string | null } {
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  const names = { nom: text(e.patientNom ?? e.nom), prenom: text(e.patientPrenom ?? e.prenom) };
  return { patientName: patientDisplayName(names), patientNom: names.nom, patientPrenom: names.prenom };
}

function toRecord(p: Patient): PatientRecord {
  return { id: p.id, nom: p.nom, prenom: p.prenom, dateNaissance: p.date_naissance, externalId: p.external_id, externalSystem: p.external_system, profilPicturePath: p.profilPicturePath ?? null, profilVersion: p.profilVersion ?? null };
}

/**
 * Reads the patient records and their signatures, and answers the cards to
 * draw now: a patient whose key is unchanged keeps its cached card, the
 * others are drawn from the record until their enrichment comes. With no
 * cached card (the first load) the cards are drawn from the records alone,
 * without waiting for the signatures (asked in a message of their own, after
 * the records'); `work` follows them.
 */
async function readCards(cache: Map<string, { key: string; card: PatientCard }>) {
  const t0 = performance.now();
  const listed = patientService.list();
  // A later turn: the records' message of the bridge goes first.
  await Promise.resolve();
  const signed = invoke<Record<string, string>>('patient_home_signatures').catch(() => null);
  const records = (await listed).map(toRecord);
  const recordsMs = Math.round(performance.now() - t0);
  const now = Date.now();
  const plan = (signatures: Record<string, string> | null) => {
    const todo = new Set(patientsToEnrich(records, signatures, cache).map((r) => r.id));
    const cards = records.map((r) => (todo.has(r.id) ? pendingCard(r, now) : cache.get(r.id)!.card));
    const work = records.filter((r) => todo.has(r.id)).map((r) => ({ record: r, key: cacheKey(signatures?.[r.id], r) }));
    return { cards, work };
  };
  const listMs = () => Math.round(performance.now() - t0);
  if (cache.size === 0) {
    const cards = records.map((r) => pendingCard(r, now));
    const work = signed.then((signatures) => plan(signatures).work);
    return { t0, cards, work, recordsMs, listMs, now };
  }
  const { cards, work } = plan(await signed);
  return { t0, cards, work: Promise.resolve(work), recordsMs, listMs, now };
}

function PatientRow({ card, order, specialty, highlighted, onOpen, onChanged }: { card: PatientCard; order: 'nomPrenom' | 'prenomNom'; specialty: Specialty | undefined; highlighted: boolean; onOpen: () => void; onChanged: () => void }) {
  const { showDialog } = useMessageDialog();
  const [renaming, setRenaming] = useState<{ prenom: string; nom: string } | null>(null);
  const [deleting, setDeleting] = useState<null | 'trash' | 'erase'>(null);
  const name = patientDisplayName(card, order);
  const full = `${card.prenom} ${card.nom}`.trim();

  const openExports = async () => {
    try {
      const loc = await exportLocation();
      if (!loc) throw new Error('aucun dossier');
      const path = exportFolderOf(loc, card);
      if (!(await invoke<boolean>('path_exists', { path }))) throw new Error('absent');
      await invoke('open_in_explorer', { path });
    } catch (e) {
      logger.info('[PatientRow] Ouverture du dossier d\'export:', errorText(e));
      showDialog({ title: 'Aucun export', message: `Aucun export n'a encore été réalisé pour ${full}.`, buttons: [{ label: 'OK', variant: 'primary' }] });
    }
  };
  const saveRename = async () => {
    if (!renaming) return;
    const next = { prenom: renaming.prenom.trim(), nom: renaming.nom.trim() };
    if (!next.prenom || !next.nom) return;
    setRenaming(null);
    if (next.prenom === card.prenom && next.nom === card.nom) return;
    try {
      await patientService.update({ id: card.id, nom: next.nom, prenom: next.prenom, dateNaissance: card.dateNaissance ?? null, externalId: card.externalId ?? null, externalSystem: card.externalSystem ?? null });
      onChanged();
      void consolidateExportDir(card.id, { nom: card.nom, prenom: card.prenom }, next);
    } catch (e) {
      showDialog({ title: 'Patient', type: 'error', message: errorText(e) });
    }
  };
  const remove = async (erase: boolean) => {
    try {
      await invoke('patient_delete', { patientId: card.id });
      if (erase) await invoke('patient_erase_immediate', { patientId: card.id });
    } catch (e) {
      showDialog({ title: 'Patient', type: 'error', message: errorText(e) });
    }
    setDeleting(null);
    onChanged();
  };

  if (renaming)
    return (
      <li className="patient-row editing" data-escape-local>
        <input aria-label="Prénom" placeholder="Prénom" value={renaming.prenom} autoFocus onChange={(e) => setRenaming({ ...renaming, prenom: e.target.value })} onKeyDown={(e) => (e.key === 'Enter' ? void saveRename() : e.key === 'Escape' && setRenaming(null))} />
        <button type="button" className="small" title="Inverser nom/prénom" onClick={() => setRenaming({ prenom: renaming.nom, nom: renaming.prenom })}>
          ⇄
        </button>
        <input aria-label="Nom" placeholder="Nom" value={renaming.nom} onChange={(e) => setRenaming({ ...renaming, nom: e.target.value })} onKeyDown={(e) => (e.key === 'Enter' ? void saveRename() : e.key === 'Escape' && setRenaming(null))} />
        <button type="button" className="small" title="Enregistrer (Entrée)" disabled={!renaming.prenom.trim() || !renaming.nom.trim()} onClick={() => void saveRename()}>
          ✓
        </button>
        <button type="button" className="small" title="Annuler (Échap)" onClick={() => setRenaming(null)}>
          ×
        </button>
      </li>
    );
  if (deleting) {
    const n = card.photosCount;
    const m = card.sessionsCount;
    return (
      <li className="patient-row confirming">
        {deleting === 'trash' ? (
          <div>
            <div>Mettre à la corbeille {full} ?</div>
            <div className="muted">{n || m ? `${n} photo${plural(n)} et ${m} séance${plural(m)} — restaurable 30 jours.` : 'Restaurable 30 jours (menu → Corbeille).'}</div>
            <div className="row">
              <button type="button" className="small" autoFocus onClick={() => setDeleting(null)}>
                Annuler
              </button>
              <button type="button" className="small danger" onClick={() => void remove(false)}>
                Mettre à la corbeille
              </button>
              <button type="button" className="link" onClick={() => setDeleting('erase')}>
                Effacement immédiat (Art. 17)
              </button>
            </div>
          </div>
        ) : (
          <div>
            <div>Effacer définitivement {full} ? (demande du patient)</div>
            <div className="muted">Destruction immédiate et irréversible sur tous les postes et le serveur du cabinet, sans corbeille.</div>
            <div className="row">
              <button type="button" className="small" autoFocus onClick={() => setDeleting('trash')}>
                Retour
              </button>
              <button type="button" className="small danger" onClick={() => void remove(true)}>
                Effacer définitivement
              </button>
            </div>
          </div>
        )}
      </li>
    );
  }
  return (
    <li className={`patient-row ${highlighted ? 'highlighted' : ''}`} data-patient-id={card.id} role="button" tabIndex={0} onClick={onOpen} onKeyDown={(e) => e.key === 'Enter' && onOpen()}>
      <Avatar patientId={card.id} path={card.profilPicturePath} version={card.profilVersion} initials={patientInitials(card)} color={specialty?.color} />
      <div className="grow">
        <div className="patient-name">{name}</div>
        <div className="muted">
          {card.age !== null && `${card.age} ans · `}Dernière consultation : {card.pending ? '…' : relativeDays(card.lastVisitDays)}
        </div>
      </div>
      <span className="badge-count" title={card.pending ? undefined : `${card.photosCount} photos`}>
        {card.pending ? '…' : card.photosCount}
      </span>
      <span className="row" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="small" title="Ouvrir le dossier d'export de ce patient" onClick={() => void openExports()}>
          <FolderOpen size={12} /> Exports
        </button>
        <button type="button" className="icon" title="Renommer ce patient" onClick={() => setRenaming({ prenom: card.prenom, nom: card.nom })}>
          <Pencil size={14} />
        </button>
        <button type="button" className="icon" title="Supprimer ce patient" onClick={() => setDeleting('trash')}>
          <Trash2 size={14} />
        </button>
      </span>
    </li>
  );
}

export function PatientsWorkspace({ prefill, onPrefillUsed }: { prefill: LinkData | null; onPrefillUsed: () => void }) {
  const nav = useNavigation();
  const auth = useAuth();
  const brand = useBranding();
  const { confirmDialog: confirmCaseEdit } = useMessageDialog();
  const spec = useSpecialites();
  const cache = useRef(new Map<string, { key: string; card: PatientCard }>());
  const [cards, setCards] = useState<PatientCard[] | null>(null);
  const [search, setSearchState] = useState(() => storageGet(K.search, 'run') ?? '');
  const [selectedSpec, setSelectedSpecState] = useState<string | null>(() => storageGet(K.spec, 'run'));
  const [sortMode, setSortMode] = useState<SortMode>(() => (storageGet(K.sort) as SortMode) || 'alpha');
  const [order, setOrder] = useState<NameOrder>(readNameOrder);
  const [lastPatient, setLastPatient] = useState<string | null>(() => storageGet(K.lastPatient));
  const [lastCase, setLastCase] = useState<string | null>(() => storageGet(K.lastCase));
  const [creating, setCreating] = useState<CreateSeed | null>(null);
  const [lists, setLists] = useState<Lists>({ sessions: [], cases: [], scenarios: [] });
  const [listsVersion, setListsVersion] = useState(0);
  const [mode, setMode] = useState<ColumnMode>(() => (auth.isGuest || (storageGet(K.caseRun, 'run') === '1' && storageGet(K.lastCase)) ? 'cases' : 'other'));
  const [addSpecOpen, setAddSpecOpen] = useState(false);
  const scrolled = useRef(false);
  const listRef = useRef<HTMLUListElement>(null);

  const setSearch = (v: string) => {
    setSearchState(v);
    storageSet(K.search, v, 'run');
  };
  const setSelectedSpec = (v: string | null) => {
    setSelectedSpecState(v);
    if (v) storageSet(K.spec, v, 'run');
    else storageRemove(K.spec, 'run');
  };
  const rememberPatient = (id: string | null) => {
    setLastPatient(id);
    if (id) storageSet(K.lastPatient, id);
    else storageRemove(K.lastPatient);
    setLastCase(null);
    storageRemove(K.lastCase);
  };
  const rememberCase = (id: string | null) => {
    setLastCase(id);
    if (id) storageSet(K.lastCase, id);
    else storageRemove(K.lastCase);
    setLastPatient(null);
    storageRemove(K.lastPatient);
  };

  // The enrichment under way, the cards it gave since the list was read
  // (handed to the page a few times a second), and whether the first rows
  // are in (the third column waits for them: its listing is long to read).
  const run = useRef<EnrichmentRun | null>(null);
  const [updates, setUpdates] = useState<ReadonlyMap<string, PatientCard>>(new Map());
  const [patientsReady, setPatientsReady] = useState(false);
  const wantedRef = useRef<string[]>([]);
  const loadingRef = useRef<object | null>(null);
  const loadPatients = useCallback(async () => {
    const r = await readCards(cache.current);
    run.current?.cancel();
    run.current = null;
    const loading = {};
    loadingRef.current = loading;
    setCards(r.cards);
    setUpdates(new Map());
    const work = await r.work;
    if (loadingRef.current !== loading) return; // a newer load took over
    const listMs = r.listMs();
    const perf = (commands: number) =>
      logger.info('[perf] accueil : patients', { patients: r.cards.length, relus: work.length, commandes: commands, liste_ms: listMs, patients_ms: r.recordsMs, ms: Math.round(performance.now() - r.t0) });
    if (!work.length) {
      setPatientsReady(true);
      perf(2);
      return;
    }
    let acc = new Map<string, PatientCard>();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let first = true;
    const flush = () => {
      timer = null;
      if (!acc.size || run.current !== enrichment) return;
      const given = acc;
      acc = new Map();
      setUpdates((cur) => {
        const next = new Map(cur);
        given.forEach((c, id) => next.set(id, c));
        return next;
      });
      setPatientsReady(true);
    };
    const enrichment = new EnrichmentRun(work, {
      invoke: (cmd, args) => invoke(cmd, args),
      cache: cache.current,
      now: () => r.now,
      group: ENRICH_GROUP,
      onFailure: (id, e) => log(`enrich ${id}:`, errorText(e)),
      onCards: (list) => {
        list.forEach((c) => acc.set(c.id, c));
        if (!timer) timer = setTimeout(flush, first ? 0 : 250);
        first = false;
      },
    });
    run.current = enrichment;
    enrichment.want(wantedRef.current);
    void enrichment.done.then((commands) => {
      if (commands === null || run.current !== enrichment) return;
      if (timer) clearTimeout(timer);
      flush();
      perf(2 + commands);
    });
  }, []);
  useEffect(() => () => run.current?.cancel(), []);
  const loadLists = useCallback(async (specialtyId: string | null) => {
    let complete = true;
    const safe = <T,>(p: Promise<T>, fallback: T) =>
      p.catch(() => {
        complete = false;
        return fallback;
      });
    const [sessions, cases, scenarios] = await Promise.all([
      safe(invoke<ColumnEntry[]>('list_sessions_by_specialty', { specialtyId }), []),
      safe(invoke<ColumnEntry[]>('clinical_case_list', { specialtyId }), []),
      safe(invoke<ColumnEntry[]>('list_scenario_sessions', { patientId: null, specialtyId }), []),
    ]);
    setLists((cur) => {
      const keep = (old: ColumnEntry[], next: unknown) => (!Array.isArray(next) ? [] : sameEntries(old, next) ? old : (next as ColumnEntry[]));
      const whole = complete && [sessions, cases, scenarios].every(Array.isArray);
      return {
        sessions: keep(cur.sessions, sessions),
        cases: keep(cur.cases, cases),
        scenarios: keep(cur.scenarios, scenarios),
        // The home search may be answered from these lists (all three read).
        readFor: whole ? { specialtyId } : undefined,
      };
    });
    setListsVersion((v) => v + 1);
  }, []);

  const specRef = useRef(selectedSpec);
  specRef.current = selectedSpec;
  const refreshSpec = spec.refresh;
  useEffect(() => {
    storageRemove(K.search);
    storageRemove(K.spec);
    invoke('startup_align_proxy').catch(() => undefined);
    loadPatients().catch((e: unknown) => {
      log('chargement des patients impossible', errorText(e));
      setCards([]);
      setPatientsReady(true);
    });
  }, [loadPatients]);
  useEffect(() => {
    if (patientsReady) void loadLists(selectedSpec);
  }, [selectedSpec, loadLists, patientsReady]);

  useEffect(() => {
    // The patients first: the lists' answers are long and would hold back
    // theirs in the same message of the bridge.
    const reloader = coalescedReloader(async () => {
      const patients = loadPatients();
      await patients.catch(() => undefined);
      await Promise.all([patients, loadLists(specRef.current), refreshSpec()]);
    });
    const events = [WindowEvents.sessionDeleted, WindowEvents.photoDeleted, WindowEvents.patientDeleted, WindowEvents.syncApplied, WindowEvents.profilePictureUpdated];
    const on = () => reloader.trigger();
    events.forEach((e) => window.addEventListener(e, on));
    return () => {
      events.forEach((e) => window.removeEventListener(e, on));
      reloader.dispose();
    };
  }, [loadPatients, loadLists, refreshSpec]);

  useEffect(() => {
    if (!prefill) return;
    const birth = parseIso(prefill.date_naissance);
    setCreating({ nom: prefill.nom, prenom: prefill.prenom, birth: birth ? toDisplay(birth) : '', externalId: prefill.external_id, externalSystem: prefill.external_system });
    onPrefillUsed();
  }, [prefill, onPrefillUsed]);

  // The cards with the enrichments received so far.
  const current = useMemo(() => (cards ? (updates.size ? cards.map((c) => updates.get(c.id) ?? c) : cards) : null), [cards, updates]);
  // Sorted once per list and order (names do not change with enrichment); a
  // keystroke only filters (the filter keeps the order).
  const alphaMode = sortMode === 'alpha' || sortMode === 'alphaPrenomNom';
  const byName = useMemo(() => (cards && alphaMode ? sortPatients(cards, sortMode) : null), [cards, sortMode, alphaMode]);
  const sorted = useMemo(() => {
    if (!current) return [];
    if (byName) return updates.size ? byName.map((c) => updates.get(c.id) ?? c) : byName;
    return sortPatients(current, sortMode);
  }, [current, byName, updates, sortMode]);
  const shown = useMemo(() => filterPatients(sorted, search), [sorted, search]);

  // Only the rows in sight are drawn.
  const [view, setView] = useState({ top: 0, height: 0 });
  const [pitch, setPitch] = useState(ROW_PITCH);
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const update = () => setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    update();
    el.addEventListener('scroll', update, { passive: true });
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      ro?.disconnect();
    };
  }, []);
  const viewHeight = view.height || 1000; // not laid out yet: a screenful
  const first = Math.min(shown.length, Math.max(0, Math.floor(view.top / pitch) - OVERSCAN));
  const last = Math.min(shown.length, Math.ceil((view.top + viewHeight) / pitch) + OVERSCAN);
  const visibleRows = shown.slice(first, last);
  useLayoutEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>('li.patient-row[data-patient-id]');
    const h = row?.offsetHeight ?? 0;
    if (h > 0 && Math.abs(h + ROW_GAP - pitch) > 0.5) setPitch(h + ROW_GAP);
  });
  // The rows in sight are enriched first.
  const pendingInSight = visibleRows.filter((c) => c.pending).map((c) => c.id).join('\n');
  useEffect(() => {
    wantedRef.current = pendingInSight ? pendingInSight.split('\n') : [];
    run.current?.want(wantedRef.current);
  }, [pendingInSight]);
  const specById = useMemo(() => new Map(spec.specialities.map((s) => [s.id, s])), [spec.specialities]);
  const patientCounts = useMemo(() => {
    const m: Record<string, number> = {};
    for (const c of current ?? []) if (c.dominantSpecialtyId) m[c.dominantSpecialtyId] = (m[c.dominantSpecialtyId] ?? 0) + 1;
    return m;
  }, [current]);

  // The first time the list is drawn: from the layout shown to a usable list.
  useEffect(() => {
    if (cards === null || performance.getEntriesByName?.('ostrel:patients-usable').length) return;
    requestAnimationFrame(() => {
      performance.mark?.('ostrel:patients-usable');
      const layout = performance.getEntriesByName?.('ostrel:layout')[0];
      if (layout) logger.info('[perf] accueil : liste utilisable', { patients: cards.length, ms: Math.round(performance.now() - layout.startTime) });
    });
  }, [cards]);

  // The last opened patient's row is brought to the middle of the column, once.
  useEffect(() => {
    if (scrolled.current || !lastPatient || !shown.length) return;
    const index = shown.findIndex((c) => c.id === lastPatient);
    const el = listRef.current;
    if (index < 0 || !el) return;
    el.scrollTop = Math.max(0, index * pitch - Math.max(0, el.clientHeight - pitch) / 2);
    scrolled.current = true;
  }, [shown, lastPatient, pitch]);

  const openPatient = (c: PatientCard) => {
    startOpenTimer();
    invoke('patient_increment_open', { patientId: c.id }).catch((e: unknown) => logger.warn('[patient_increment_open]', errorText(e)));
    rememberPatient(c.id);
    nav.viewPatient(c.id, c.externalSystem && !['manual', 'internal'].includes(c.externalSystem) && c.externalId ? 'external' : 'internal');
  };
  const noMatch = !!search.trim() && cards !== null && shown.length === 0;
  const startCreate = () => {
    if (auth.isGuest) return;
    const n = splitSearchName(search);
    setCreating({ nom: n.nom, prenom: n.prenom, birth: '', externalId: null, externalSystem: null });
  };
  const created = async (c: Created) => {
    setCreating(null);
    setSearch('');
    await loadPatients().catch(() => undefined);
    if (c.session) {
      nav.startCapture({
        id: c.session.id,
        patientId: c.id,
        patientType: 'internal',
        patientName: patientDisplayName(c),
        patientNom: c.nom,
        patientPrenom: c.prenom,
        title: c.session.title,
        date: new Date().toISOString(),
        specialtyId: c.session.specialtyId,
        openKey: `${c.session.id}:${Date.now()}`,
      });
    }
  };
  const selected = selectedSpec ? specById.get(selectedSpec) ?? null : null;
  const nPatients = cards?.length ?? 0;
  const nSpecs = spec.specialities.filter((s) => !s.isArchived).length;
  const sortValue = sortMode;

  return (
    <div className="page workspace">
      {auth.isGuest && (
        <div className="guest-band">
          <strong>Mode invité</strong> — Vous consultez les cas que vos confrères vous ont envoyés. Éditeur, Superposition, planche et export sont ouverts, sans compte.
          <button type="button" className="small" onClick={() => window.dispatchEvent(new CustomEvent(WindowEvents.envoiReceive))}>
            J'ai reçu un code de partage
          </button>
        </div>
      )}
      <div className="page-head">
        <div>
          {!auth.isGuest && (
            <div className="practice-head">
              {practiceLogo(brand.branding) && <img className="practice-logo" data-testid="practice-logo" src={practiceLogo(brand.branding)!} alt={brand.cabinet?.name || 'Cabinet'} />}
              <div className="muted" data-testid="practice-name">
                {brand.cabinet?.name || 'Cabinet'}
              </div>
            </div>
          )}
          <h1>{auth.isGuest ? 'Envois reçus' : 'Gestion des patients'}</h1>
          <div className="muted">
            {nPatients} patient{plural(nPatients)} · {nSpecs} spécialité{plural(nSpecs)} · {lists.cases.length} cas clinique{plural(lists.cases.length)}
          </div>
        </div>
        <button
          type="button"
          onClick={() => {
            rememberPatient(null);
            rememberCase(null);
            nav.openGlobalLibrary(null);
          }}
        >
          Ouvrir la bibliothèque
        </button>
      </div>
      {cards === null && <div className="muted">Chargement des patients…</div>}
      <div className="columns">
        <section className="column col-a">
          <div className="col-head">
            <div className="row">
              <h2 className="grow">Patients</h2>
              <select
                title="Trier par"
                aria-label="Trier par"
                value={sortValue}
                onChange={(e) => {
                  const m = e.target.value as SortMode;
                  setSortMode(m);
                  storageSet(K.sort, m);
                  if (m === 'alpha' || m === 'alphaPrenomNom') {
                    const o = m === 'alpha' ? 'nomPrenom' : 'prenomNom';
                    setOrder(o);
                    storageSet(K.order, o);
                  }
                }}
              >
                {(['lastVisit', 'captureDate', 'photosCount', 'openCount'] as SortMode[]).map((m) => (
                  <option key={m} value={m}>
                    {SORT_LABELS[m]}
                  </option>
                ))}
                <optgroup label="Ordre alphabétique">
                  <option value="alpha">{SORT_LABELS.alpha}</option>
                  <option value="alphaPrenomNom">{SORT_LABELS.alphaPrenomNom}</option>
                </optgroup>
              </select>
            </div>
            <div className="muted">{sortLine(shown.length, nPatients, sortMode)}</div>
            <div className="search-field">
              <input
                id="patients-search"
                placeholder="Rechercher ou créer un patient…"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && noMatch) {
                    e.preventDefault();
                    startCreate();
                  }
                }}
              />
              {search && (
                <button type="button" className="icon" aria-label="Effacer" onClick={() => setSearch('')}>
                  <X size={14} />
                </button>
              )}
            </div>
            {noMatch && !auth.isGuest && !creating && (
              <button type="button" className="create-from-search" onClick={startCreate}>
                Créer « {search.trim()} » comme nouveau patient
              </button>
            )}
          </div>
          {creating && <InlineCreate key={JSON.stringify(creating)} seed={creating} spec={spec} onCancel={() => setCreating(null)} onCreated={(c) => void created(c)} />}
          <ul className="patient-list" ref={listRef} data-testid="patient-list">
            {first > 0 && <li aria-hidden="true" className="row-spacer" style={{ height: first * pitch - ROW_GAP, flexShrink: 0 }} />}
            {visibleRows.map((c) => (
              <PatientRow
                key={c.id}
                card={c}
                order={order}
                specialty={c.dominantSpecialtyId ? specById.get(c.dominantSpecialtyId) : undefined}
                highlighted={c.id === lastPatient}
                onOpen={() => openPatient(c)}
                onChanged={() => void Promise.all([loadPatients(), loadLists(selectedSpec), spec.refresh()])}
              />
            ))}
            {last < shown.length && <li aria-hidden="true" className="row-spacer" style={{ height: (shown.length - last) * pitch - ROW_GAP, flexShrink: 0 }} />}
            {cards !== null && shown.length === 0 && <li className="muted">{nPatients === 0 ? 'Aucun patient — créez-en un via la barre de recherche' : 'Aucun patient ne correspond'}</li>}
          </ul>
        </section>
        <section className="column col-b">
          <div className="col-head">
            <div className="row">
              <h2 className="grow">Spécialités</h2>
              <button type="button" className="icon" title="Ajouter une spécialité" onClick={() => setAddSpecOpen(true)}>
                <Plus size={16} />
              </button>
            </div>
            <div className="muted">
              {nSpecs} spécialité{plural(nSpecs)} · triées par nombre de patients
            </div>
          </div>
          {nSpecs === 0 && !addSpecOpen && <div className="muted">Aucune spécialité — utilisez le bouton + en haut à droite</div>}
          <SpecialtySelector
            form="managing"
            specialities={spec.specialities}
            ops={spec}
            counts={patientCounts}
            selectedId={selectedSpec}
            onSelect={(id) => setSelectedSpec(id === selectedSpec ? null : id)}
            addOpen={addSpecOpen}
            onAddClose={() => setAddSpecOpen(false)}
            hideAddButton
            onViewPhotos={(id) => {
              rememberPatient(null);
              rememberCase(null);
              nav.openGlobalLibrary(id);
            }}
            onCreated={(s) => {
              if (s && (s as { revived?: boolean }).revived) void loadLists(selectedSpec);
            }}
            onDeleted={(id) => {
              if (id === selectedSpec) setSelectedSpec(null);
              else void loadLists(selectedSpec);
            }}
          />
        </section>
        <CasFavorisColumn
          specialty={selected}
          specialties={spec.specialities}
          lists={lists}
          listsVersion={listsVersion}
          mode={mode}
          setMode={setMode}
          patientsSearch={search}
          lastCaseId={lastCase}
          onDeselect={() => setSelectedSpec(null)}
          onOpenEntry={(e, scenario) => {
            if (typeof e.patientId === 'string') rememberPatient(e.patientId);
            nav.openSessionEditor({
              id: e.id,
              patientId: (e.patientId as string) ?? null,
              ...entryPatient(e),
              title: (e.title as string) ?? '',
              date: (e.createdAt as string) ?? (e.capturedAt as string) ?? undefined,
              specialtyId: (e.specialtyId as string) ?? null,
              scenarioId: (e.scenarioId as string) ?? null,
              initialTab: scenario ? 'scenario' : 'edition',
              openKey: `${e.id}:${Date.now()}`,
            });
          }}
          onOpenCase={(id) => {
            rememberCase(id);
            storageSet(K.caseRun, '1', 'run');
            void nav.openClinicalCase(id);
          }}
          onEditCase={(id) =>
            void editClinicalCase(id, confirmCaseEdit, () => nav.openGlobalLibrary(null)).catch((e: unknown) => logger.warn('[Cases] édition du cas :', errorText(e)))
          }
          onCasesChanged={() => void loadLists(selectedSpec)}
        />
      </div>
    </div>
  );
}

