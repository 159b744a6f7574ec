// Rules of the patients workspace: patient cards, their cache, filter, sort,
// relative dates, the coalesced reload and the third column's lists.
import { compareFrench, fold, plural } from '../specialties/text';

export interface PatientRecord {
  id: string;
  nom: string;
  prenom: string;
  dateNaissance?: string | null;
  externalId?: string | null;
  externalSystem?: string | null;
  [k: string]: unknown;
}

export interface SessionSummary {
  id: string;
  title?: string | null;
  capturedAt?: string | null;
  createdAt?: string | null;
  lastPhotoAddedAt?: string | null;
  photosCount?: number | null;
  specialtyId?: string | null;
}

export interface PatientDetails {
  lastOpenedAt?: string | null;
  openCount?: number | null;
  lastSpecialtyId?: string | null;
  profilPicturePath?: string | null;
  profilVersion?: number | null;
}

export interface PatientCard extends PatientRecord {
  age: number | null;
  photosCount: number;
  sessionsCount: number;
  lastVisitMs: number | null;
  lastVisitDays: number | null;
  lastCaptureMs: number | null;
  dominantSpecialtyId: string | null;
  openCount: number;
  lastSpecialtyId: string | null;
  lastOpenedAt: string | null;
  profilPicturePath: string | null;
  profilVersion: number | null;
  /** Drawn from the patient record alone, its enrichment still to come. */
  pending?: boolean;
}

const DAY = 86_400_000;
const BOARD_TITLES = new Set(['Planches patient', 'Planches exportées']);

/** Date-time text to milliseconds; a text without "T" is read as UTC. */
export function parseDateMs(text: string | null | undefined): number | null {
  if (!text) return null;
  let t = String(text).trim();
  if (!t.includes('T')) {
    t = t.replace(' ', 'T');
    if (!/(Z|[+-]\d{2}:?\d{2})$/.test(t)) t += t.length <= 10 ? 'T00:00:00Z' : 'Z';
  }
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? null : ms;
}

/** Whole years since the birth date, years of 365.25 days. */
export function ageYears(birth: string | null | undefined, nowMs: number): number | null {
  const ms = parseDateMs(birth ? String(birth).slice(0, 10) : null);
  if (ms === null) return null;
  return Math.floor((nowMs - ms) / (365.25 * DAY));
}

export function enrich(p: PatientRecord, sessions: SessionSummary[], details: PatientDetails | null, nowMs: number): PatientCard {
  const photos = sessions.reduce((n, s) => n + (Number(s.photosCount) || 0), 0);
  let newestCapture: number | null = null;
  let lastCapture: number | null = null;
  const specCounts = new Map<string, number>();
  for (const s of sessions) {
    const c = parseDateMs(s.capturedAt);
    if (c !== null && (newestCapture === null || c > newestCapture)) newestCapture = c;
    if (!BOARD_TITLES.has(s.title ?? '')) {
      const l = parseDateMs(s.lastPhotoAddedAt) ?? c;
      if (l !== null && (lastCapture === null || l > lastCapture)) lastCapture = l;
    }
    if (s.specialtyId) specCounts.set(s.specialtyId, (specCounts.get(s.specialtyId) ?? 0) + 1);
  }
  let dominant: string | null = null;
  let best = 0;
  for (const [id, n] of specCounts) {
    if (n > best) {
      best = n;
      dominant = id;
    }
  }
  const lastVisitMs = parseDateMs(details?.lastOpenedAt) ?? newestCapture;
  return {
    ...p,
    age: ageYears(p.dateNaissance, nowMs),
    photosCount: photos,
    sessionsCount: sessions.length,
    lastVisitMs,
    lastVisitDays: lastVisitMs === null ? null : Math.max(0, Math.floor((nowMs - lastVisitMs) / DAY)),
    lastCaptureMs: lastCapture,
    dominantSpecialtyId: dominant,
    openCount: Number(details?.openCount) || 0,
    lastSpecialtyId: details?.lastSpecialtyId ?? null,
    lastOpenedAt: details?.lastOpenedAt ?? null,
    profilPicturePath: details?.profilPicturePath ?? null,
    profilVersion: details?.profilVersion ?? null,
  };
}

/** The card of a patient whose enrichment failed: zero counts, no dates. */
export function bareCard(p: PatientRecord, nowMs: number): PatientCard {
  return enrich(p, [], null, nowMs);
}

/** The card drawn while the patient waits for its enrichment. */
export function pendingCard(p: PatientRecord, nowMs: number): PatientCard {
  return { ...bareCard(p, nowMs), pending: true };
}

export function cacheKey(signature: string | undefined, record: PatientRecord): string {
  return `${signature ?? ''}|${JSON.stringify(record)}`;
}

/** Which patients must be enriched again: all without signatures, else those whose key changed. */
export function patientsToEnrich(records: PatientRecord[], signatures: Record<string, string> | null, cache: Map<string, { key: string }>): PatientRecord[] {
  if (!signatures) return records;
  return records.filter((r) => cache.get(r.id)?.key !== cacheKey(signatures[r.id], r));
}

/**
 * Patients whose "first last" or "last first" name contains the search.
 * Accents are ignored too, so that "Helene" finds "Hélène".
 */
export function filterPatients<T extends PatientRecord>(cards: T[], search: string): T[] {
  const q = fold(search.trim());
  if (!q) return cards;
  return cards.filter((c) => nameKeys(c).some((k) => k.includes(q)));
}

// Folded "first last" and "last first" of each record, computed once per record object.
const keyCache = new WeakMap<object, [string, string]>();
function nameKeys(c: PatientRecord): [string, string] {
  let k = keyCache.get(c);
  if (!k) {
    k = [fold(`${c.prenom} ${c.nom}`), fold(`${c.nom} ${c.prenom}`)];
    keyCache.set(c, k);
  }
  return k;
}

export type SortMode = 'lastVisit' | 'captureDate' | 'photosCount' | 'openCount' | 'alpha' | 'alphaPrenomNom';
export const SORT_LABELS: Record<SortMode, string> = {
  lastVisit: 'Dernière ouverture',
  captureDate: 'Date de prise de vue',
  photosCount: 'Nombre de photos',
  openCount: "Nombre d'ouvertures",
  alpha: 'Nom, Prénom',
  alphaPrenomNom: 'Prénom, Nom',
};

export function sortLine(shown: number, total: number, mode: SortMode): string {
  const label = mode === 'alpha' || mode === 'alphaPrenomNom' ? `ordre alphabétique (${SORT_LABELS[mode].toLowerCase()})` : SORT_LABELS[mode].toLowerCase();
  return `${shown} sur ${total} · triés par ${label}`;
}

const byTimeDesc = (a: number | null, b: number | null) => (a === null ? (b === null ? 0 : 1) : b === null ? -1 : b - a);

export function sortPatients(cards: PatientCard[], mode: SortMode): PatientCard[] {
  const out = [...cards];
  const alpha = (a: PatientCard, b: PatientCard) =>
    mode === 'alphaPrenomNom'
      ? compareFrench(a.prenom, b.prenom) || compareFrench(a.nom, b.nom)
      : compareFrench(a.nom, b.nom) || compareFrench(a.prenom, b.prenom);
  switch (mode) {
    case 'photosCount':
      return out.sort((a, b) => b.photosCount - a.photosCount);
    case 'openCount':
      return out.sort((a, b) => b.openCount - a.openCount);
    case 'captureDate':
      return out.sort((a, b) => byTimeDesc(a.lastCaptureMs, b.lastCaptureMs));
    case 'lastVisit':
      return out.sort((a, b) => byTimeDesc(a.lastVisitMs, b.lastVisitMs));
    default:
      return out.sort(alpha);
  }
}


/** "Jamais", "Aujourd'hui", "Hier", "Il y a {n}j", "{w}sem", "{m}mois", "{y}an". */
export function relativeDays(days: number | null | undefined): string {
  if (days === null || days === undefined) return 'Jamais';
  if (days <= 0) return "Aujourd'hui";
  if (days === 1) return 'Hier';
  if (days < 7) return `Il y a ${days}j`;
  if (days < 30) return `Il y a ${Math.round(days / 7)}sem`;
  if (days < 365) return `Il y a ${Math.round(days / 30)}mois`;
  return `Il y a ${Math.round(days / 365)}an`;
}

export function daysSince(ms: number | null, nowMs: number): number | null {
  return ms === null ? null : Math.max(0, Math.floor((nowMs - ms) / DAY));
}

/** Search text -> creation names: the first word is the last name, the rest the first name. */
export function splitSearchName(text: string): { nom: string; prenom: string } {
  const words = text.trim().split(/\s+/).filter(Boolean);
  return { nom: words[0] ?? '', prenom: words.slice(1).join(' ') };
}

/** Export folder of a patient: the location joined with "first last" ("inconnu" when both are empty). */
export function exportFolderOf(location: string, p: { nom: string; prenom: string }): string {
  const name = `${(p.prenom ?? '').trim()} ${(p.nom ?? '').trim()}`.trim() || 'inconnu';
  return `${location.replace(/[\\/]+$/, '')}/${name}`;
}

/**
 * Coalesces bursts of outside-change events: one run `delay` ms after the
 * last event; an event during a run asks for one more run after it.
 */
export interface Timers {
  set: (f: () => void, ms: number) => ReturnType<typeof setTimeout>;
  clear: (t: ReturnType<typeof setTimeout>) => void;
}
// Called as plain functions: a web view refuses setTimeout called on another object.
const pageTimers: Timers = { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t) };

export function coalescedReloader(run: () => Promise<void>, delay = 400, timers: Timers = pageTimers) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  const fire = async () => {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await run();
    } catch {
      /* a failed silent reload waits for the next event */
    } finally {
      running = false;
      if (again) {
        again = false;
        schedule();
      }
    }
  };
  const schedule = () => {
    if (timer) timers.clear(timer);
    timer = timers.set(() => void fire(), delay);
  };
  return {
    trigger: schedule,
    dispose: () => {
      if (timer) timers.clear(timer);
      timer = null;
    },
  };
}

// ---- third column --------------------------------------------------------

export type ColumnMode = 'other' | 'cases' | 'scenarios';

export interface ColumnEntry {
  id: string;
  title?: string | null;
  capturedAt?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
  lastPhotoAt?: string | null;
  [k: string]: unknown;
}

/**
 * Whether two answers of a list command hold the same entries (same keys,
 * same plain values, same order): a reload that changed nothing keeps the
 * list the page holds. Values that are objects are compared as JSON text.
 */
export function sameEntries(a: readonly Record<string, unknown>[], b: readonly Record<string, unknown>[]): boolean {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    const keys = Object.keys(x);
    if (keys.length !== Object.keys(y).length) return false;
    for (const k of keys) {
      const u = x[k];
      const v = y[k];
      if (u === v) continue;
      if (u === null || v === null || typeof u !== 'object' || typeof v !== 'object' || JSON.stringify(u) !== JSON.stringify(v)) return false;
    }
  }
  return true;
}

/** Newest first on the field, then on `createdAt`; missing dates last. */
export function sortEntries<T extends ColumnEntry>(list: T[], field: string): T[] {
  // Each date is read once, not at every comparison (lists run to tens of thousands).
  const keyed = list.map((e, i) => ({ e, i, k: parseDateMs(e[field] as string | null), c: parseDateMs(e.createdAt) }));
  keyed.sort((a, b) => byTimeDesc(a.k, b.k) || byTimeDesc(a.c, b.c) || a.i - b.i);
  return keyed.map((x) => x.e);
}

export function columnSubLine(n: number, mode: ColumnMode, sortLabel: string): string {
  const noun = mode === 'cases' ? `cas clinique${plural(n)}` : mode === 'scenarios' ? `scénario${plural(n)}` : `séance${plural(n)}`;
  return `${n} ${noun} · triée${n > 1 ? 's' : ''} par ${sortLabel.toLowerCase()}`;
}

export interface SearchGroup<T = Record<string, unknown>> {
  total: number;
  items: T[];
}
export type SearchResults = Partial<Record<'sessions' | 'cases' | 'scenarios', SearchGroup>>;

export const GROUP_LABELS = { sessions: 'Séances', cases: 'Cas cliniques', scenarios: 'Scénarios' } as const;

export function resultCount(r: SearchResults | null): number {
  if (!r) return 0;
  return (['sessions', 'cases', 'scenarios'] as const).reduce((n, k) => n + (r[k]?.total ?? 0), 0);
}

/** Appends a page to a group; the next offset is the count already loaded. */
export function appendPage(r: SearchResults, kind: 'sessions' | 'cases' | 'scenarios', page: SearchGroup): SearchResults {
  const cur = r[kind] ?? { total: page.total, items: [] };
  return { ...r, [kind]: { total: page.total, items: [...cur.items, ...page.items] } };
}
