// Rules of the deep-link layer that do not touch the screen: reading a
// link, the repeat filter, how candidates are ranked and what is decided,
// identity comparison and its fingerprint, and the redacted form for logs.

export const SCHEME = 'ostrel://';
export const REPEAT_WINDOW_MS = 2000;
export const KEPT_FINGERPRINTS = 200;

export interface LinkData {
  external_id: string;
  external_system: string;
  nom: string;
  prenom: string;
  date_naissance: string;
  prxnr: string | null;
  info: boolean;
}

export interface Candidate {
  id: string;
  nom: string;
  prenom: string;
  dateNaissance: string | null;
  externalId: string | null;
  externalSystem: string | null;
  sameNames: boolean;
  dateRelation: 'same' | 'missing' | 'different';
  sessionCount?: number;
  photoCount?: number;
}

export type Resolution =
  | { kind: 'navigate'; patient: Candidate; attach: { external_id: string; external_system: string; replaced: string | null } | null; candidates: number }
  | { kind: 'choose'; candidates: Candidate[]; total: number; reason: 'lien-autre-fiche' | 'plusieurs-exacts' | 'incertain' }
  | { kind: 'create'; candidates: number };

function query(url: string): URLSearchParams {
  const q = url.indexOf('?');
  const h = url.indexOf('#');
  const text = q < 0 ? '' : url.slice(q + 1, h > q ? h : undefined);
  return new URLSearchParams(text);
}

/** Query value of a link, or null (an unreadable link gives null). */
export function queryValue(url: string, key: string): string | null {
  try {
    return query(url).get(key);
  } catch {
    return null;
  }
}

export type ParseResult = { ok: true; data: LinkData } | { ok: false; reason: 'illisible' | 'incomplet' };

export function parsePatientLink(url: string): ParseResult {
  let params: URLSearchParams;
  try {
    if (!url.startsWith(SCHEME)) return { ok: false, reason: 'illisible' };
    params = query(url);
  } catch {
    return { ok: false, reason: 'illisible' };
  }
  const id = (params.get('id') ?? '').trim();
  const system = (params.get('system') ?? '').trim().toLowerCase();
  if (!id || !system) return { ok: false, reason: 'incomplet' };
  return {
    ok: true,
    data: {
      external_id: id,
      external_system: system,
      nom: params.get('nom') ?? '',
      prenom: params.get('prenom') ?? '',
      date_naissance: params.get('naissance') ?? '',
      prxnr: params.get('prxnr'),
      info: params.get('info') === '1',
    },
  };
}

/** Links accepted less than 2 s ago are repeats; older entries are dropped at each test. */
export class RepeatFilter {
  private seen = new Map<string, number>();
  constructor(private now: () => number = () => Date.now()) {}

  /** True when `url` is a repeat; otherwise records it as accepted now. */
  isRepeat(url: string): boolean {
    const t = this.now();
    this.seen.forEach((at, k) => {
      if (t - at >= REPEAT_WINDOW_MS) this.seen.delete(k);
    });
    if (this.seen.has(url)) return true;
    this.seen.set(url, t);
    return false;
  }

  remember(url: string): void {
    this.seen.set(url, this.now());
  }
}

/** A patient's linked practice software, or null when unlinked. */
export function linkedSystem(p: { externalId?: string | null; externalSystem?: string | null }): string | null {
  const id = (p.externalId ?? '').trim();
  const sys = (p.externalSystem ?? '').trim().toLowerCase();
  if (!id || !sys || sys === 'manual' || sys === 'internal' || sys === 'external') return null;
  return sys;
}

function rank(c: Candidate): number {
  if (c.sameNames && c.dateRelation === 'same') return 0;
  if (c.sameNames) return 1;
  return 2;
}

export function decide(link: LinkData, candidates: Candidate[]): Resolution {
  const exact = candidates.filter((c) => c.sameNames && c.dateRelation === 'same');
  const shown = candidates
    .filter((c) => !(c.sameNames && c.dateRelation === 'different'))
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i)
    .map((x) => x.c);
  if (exact.length === 1) {
    const only = exact[0];
    const sys = linkedSystem(only);
    if (sys === link.external_system && (only.externalId ?? '').trim() !== link.external_id) {
      return { kind: 'choose', candidates: shown, total: candidates.length, reason: 'lien-autre-fiche' };
    }
    return {
      kind: 'navigate',
      patient: only,
      attach: { external_id: link.external_id, external_system: link.external_system, replaced: sys && sys !== link.external_system ? sys : null },
      candidates: candidates.length,
    };
  }
  if (exact.length > 1) return { kind: 'choose', candidates: shown, total: candidates.length, reason: 'plusieurs-exacts' };
  if (shown.length > 0) return { kind: 'choose', candidates: shown, total: candidates.length, reason: 'incertain' };
  return { kind: 'create', candidates: candidates.length };
}

/** Unicode decomposition, marks removed, lower case, letters and digits only. */
export function fold(text: string | null | undefined): string {
  return (text ?? '')
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]/gu, '');
}

export function dateKey(d: string | null | undefined): string {
  return (d ?? '').trim().slice(0, 10);
}

export interface IdentityDifference {
  names: boolean;
  date: boolean;
}

/** How the link's identity differs from the linked patient's, or null. */
export function identityDifference(link: LinkData, patient: { nom?: string | null; prenom?: string | null; dateNaissance?: string | null }): IdentityDifference | null {
  const ln = fold(link.nom);
  const lp = fold(link.prenom);
  const pn = fold(patient.nom);
  const pp = fold(patient.prenom);
  if (ln === '' && lp === '') return null;
  const names = !((ln === pn && lp === pp) || (ln === pp && lp === pn));
  const a = dateKey(link.date_naissance);
  const b = dateKey(patient.dateNaissance);
  const date = a !== '' && b !== '' && a !== b;
  return names || date ? { names, date } : null;
}

export function fnv1a(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16);
}

export function identityFingerprint(link: LinkData, patient: { nom?: string | null; prenom?: string | null; dateNaissance?: string | null }): string {
  const parts = [fold(link.nom), fold(link.prenom), dateKey(link.date_naissance), fold(patient.nom), fold(patient.prenom), dateKey(patient.dateNaissance)];
  return `${link.external_system || '?'}/${link.external_id || '?'}|${fnv1a(parts.join('|'))}`;
}

/** Adds a fingerprint to the kept list (moved to the end, newest 200 kept). */
export function keepFingerprint(list: string[], fp: string): string[] {
  const out = list.filter((x) => x !== fp);
  out.push(fp);
  return out.slice(Math.max(0, out.length - KEPT_FINGERPRINTS));
}

const KEPT_KEYS = new Set(['id', 'info', 'prxnr', 'system']);

/** The link as it may appear in logs: identity values masked. */
export function redactLink(url: string): string {
  if (!url.startsWith(SCHEME)) return url;
  const q = url.indexOf('?');
  if (q < 0) return url;
  const kept: string[] = [];
  let removed = 0;
  url
    .slice(q + 1)
    .split('&')
    .filter((p) => p !== '')
    .forEach((pair) => {
      const key = pair.split('=')[0];
      if (KEPT_KEYS.has(key)) kept.push(pair);
      else removed += 1;
    });
  let out = url.slice(0, q);
  if (kept.length) out += `?${kept.join('&')}`;
  if (removed > 0) out += ` (${removed} paramètre(s) masqué(s))`;
  return out;
}

/** The link without its query, for the repeat log line. */
export function withoutQuery(url: string): string {
  const q = url.indexOf('?');
  return q < 0 ? url : url.slice(0, q);
}

const CHOICE_LABELS: Record<string, string> = { logos: 'Logos', julie: 'Julie', matisse: 'Matisse', weclever: 'Weclever', manual: 'Manuel' };
const MISMATCH_LABELS: Record<string, string> = { logos: 'LOGOSw', julie: 'Julie', weclever: 'Weclever', 'vdds-ortholeader': 'Ortholeader' };

export function choiceSoftwareLabel(system: string | null | undefined): string {
  if (!system) return 'logiciel de gestion';
  return CHOICE_LABELS[system] ?? system;
}

export function mismatchSoftwareLabel(system: string | null | undefined): string {
  if (!system) return 'logiciel de gestion';
  return MISMATCH_LABELS[system] ?? system;
}

/** Day/month/year when the text begins year-month-day, else as received. */
export function displayDate(d: string | null | undefined): string {
  const t = (d ?? '').trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t);
  return m ? `${m[3]}/${m[2]}/${m[1]}` : t;
}

/** "né(e) le 29 févr. 1980", "date de naissance inconnue", or the raw text. */
export function mismatchDate(d: string | null | undefined): string {
  const t = (d ?? '').trim();
  if (!t) return 'date de naissance inconnue';
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t);
  if (!m) return t;
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  if (Number.isNaN(date.getTime())) return t;
  return `né(e) le ${date.toLocaleDateString('fr-FR', { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })}`;
}

export function plural(n: number): string {
  return n > 1 ? 's' : '';
}
