// Rules of the case-sending screens: the typed code, the validity in days,
// sizes and dates in French, the warning lines, the texts of the code and
// of the message for the colleague, the reception's refusals and progress.

export const CODE_SYMBOLS = 25;
export const CODE_PLACEHOLDER = 'XXXXX-XXXXX-XXXXX-XXXXX-XXXXX';
export const MIN_DAYS = 1;
export const MAX_DAYS = 30;
export const DEFAULT_DAYS = 7;
export const TITLE_MAX = 120;
export const FALLBACK_TITLE = "Envoi d'un confrère";
export const RELAY_LOOKUP_TIMEOUT_MS = 10_000;
export const CANCELLED_RECEPTION = 'Réception annulée.';
export const CANCELLED_WRITE = 'Envoi annulé.';
/** The pending slot's marker for "the user chose to type a code". */
export const CODE_MARKER = 'ostrel:code';
/** Window event that opens "Mes envois". */
export const MY_SENDINGS_EVENT = 'envoi:mes-envois';
export const COPIED_LABEL_MS = 2_000;

/** Where the colleague downloads the application (deployment settings). */
export const DOWNLOADS = {
  windows: 'https://ostrel.io/telecharger/windows',
  mac: 'https://ostrel.io/telecharger/mac',
};

export const plural = (n: number) => (n > 1 ? 's' : '');
export const photos = (n: number) => `${n} photo${plural(n)}`;

export interface Avertissement {
  type: string;
  [k: string]: unknown;
}

export interface Apercu {
  titre: string;
  photos: number;
  poids: number;
  identiteGardee?: boolean;
  avertissements: Avertissement[];
  fichiersIntrouvables?: number;
}

export interface CodeCree {
  id: string;
  code: string;
  photos: number;
  poids: number;
  expireLe: string;
  avertissements: Avertissement[];
}

export type EtatEnvoi = 'attente' | 'retire' | 'expire' | 'annule';

export interface EnvoiResume {
  id: string;
  titre: string;
  etat: EtatEnvoi | string;
  photos: number;
  poids: number;
  identiteGardee: boolean;
  creeLe: string;
  expireLe: string;
  retireLe?: string | null;
  octetsServis: number;
}

export interface Reception {
  titre: string;
  photos: number;
  emetteur?: string | null;
  casId: string;
  dejaPresent: boolean;
  /** Said when the catalog already held some of the package's rows as its
   *  own and kept them as they were. */
  avis?: string | null;
}

export interface Retrait {
  etape: 'connexion' | 'ouverture' | 'photos' | string;
  fait: number;
  total: number;
}

/** A typed or pasted code: capitals, no blanks nor dashes, 25 symbols at
 *  most, in groups of five joined by "-". */
export function normaliseCode(typed: string): string {
  const bare = typed.toUpperCase().replace(/[\s\-‐-―−]/g, '');
  const symbols = Array.from(bare).slice(0, CODE_SYMBOLS);
  const groups: string[] = [];
  for (let i = 0; i < symbols.length; i += 5) groups.push(symbols.slice(i, i + 5).join(''));
  return groups.join('-');
}

/** Whether a shown code holds its 25 symbols. */
export function codeComplete(shown: string): boolean {
  return Array.from(shown.replace(/-/g, '')).length === CODE_SYMBOLS;
}

/** The validity field as typed: a whole number of days kept within 1..30;
 *  an empty field stays empty (null) until something is typed. */
export function clampDays(typed: string | number): number | null {
  const text = String(typed).trim();
  if (text === '') return null;
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n)) return null;
  return Math.min(MAX_DAYS, Math.max(MIN_DAYS, n));
}

export function daysValid(days: number | null): days is number {
  return days !== null && Number.isInteger(days) && days >= MIN_DAYS && days <= MAX_DAYS;
}

const UNITS = ['Ko', 'Mo', 'Go', 'To'];

/** A size in French units: "N o" under 1024, then Ko, Mo, Go, To, one
 *  decimal under 10 and none above. */
export function formatSize(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b < 1024) return `${Math.round(b).toLocaleString('fr-FR')} o`;
  let v = b / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const digits = v < 10 ? 1 : 0;
  return `${v.toLocaleString('fr-FR', { minimumFractionDigits: digits, maximumFractionDigits: digits })} ${UNITS[unit]}`;
}

/** A date of the office server (UTC, "YYYY-MM-DD HH:MM:SS" or RFC 3339). */
export function parseServerDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const t = text.trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/.exec(t);
  if (!m) return null;
  if (m[7]) {
    const d = new Date(t.replace(' ', 'T'));
    return Number.isNaN(d.getTime()) ? null : d;
  }
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0)));
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "jeudi 17 décembre à 15:49", in this computer's time; an unreadable date as it came. */
export function formatServerDate(text: string | null | undefined): string {
  const d = parseServerDate(text);
  if (!d) return text ?? '';
  const day = d.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
  const time = d.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
  return `${day} à ${time}`;
}

const WARNINGS: Record<string, [string, string]> = {
  photo_absente: ['photo supprimée ou introuvable ne partira pas.', 'photos supprimées ou introuvables ne partiront pas.'],
  photo_sans_original: ["photo sans fichier d'origine ne partira pas.", "photos sans fichier d'origine ne partiront pas."],
  geometrie_ancienne: [
    "photo tournée avec l'ancienne méthode : le rendu chez votre confrère peut différer.",
    "photos tournées avec l'ancienne méthode : le rendu chez votre confrère peut différer.",
  ],
  recadrage_ancien: ['ancien recadrage peut tomber à côté chez votre confrère.', 'anciens recadrages peuvent tomber à côté chez votre confrère.'],
};

/** One line per kind of warning present, counted, in the table's order. */
export function warningLines(list: Avertissement[] | null | undefined): string[] {
  const counts = new Map<string, number>();
  for (const w of list ?? []) if (w && typeof w.type === 'string') counts.set(w.type, (counts.get(w.type) ?? 0) + 1);
  const out: string[] = [];
  for (const [type, [one, many]] of Object.entries(WARNINGS)) {
    const n = counts.get(type) ?? 0;
    if (n > 0) out.push(`${n} ${n > 1 ? many : one}`);
  }
  return out;
}

/** "Créer le code" is offered with a photo to send, a relay and a valid duration. */
export function canCreateCode(preview: Apercu | null, relayUrl: string | null | undefined, days: number | null): boolean {
  return !!preview && preview.photos >= 1 && !!relayUrl && daysValid(days);
}

/** The title sent: typed (trimmed), else the preview's, else the fallback. */
export function titleToSend(typed: string, previewTitle: string | null | undefined): string {
  return typed.trim() || (previewTitle ?? '').trim() || FALLBACK_TITLE;
}

/** Photos the server did not have yet, when the code carries fewer than the preview. */
export function missingOnServer(previewCount: number, created: number): number {
  return Math.max(0, previewCount - created);
}

export function missingOnServerText(k: number): string {
  return `${photos(k)} pas encore sur le serveur du cabinet. Attendez la fin de la synchronisation, puis recommencez.`;
}

export function identityText(keep: boolean): string {
  return keep
    ? 'Nom, date de naissance, coordonnées et notes partent avec les photos.'
    : 'Chaque patient devient « Patient anonyme ». Date de naissance, coordonnées, notes, position GPS et noms de fichiers sont retirés.';
}

export function validityText(days: number | null): string {
  return `jour${days !== null && days > 1 ? 's' : ''} (au plus ${MAX_DAYS})`;
}

export function previewText(p: Apercu | null): string {
  return p ? `${photos(p.photos)}, ${formatSize(p.poids)}` : 'Préparation…';
}

export function expiryText(expireLe: string): string {
  return `Le code ne sert qu'une fois, jusqu'au ${formatServerDate(expireLe)}. Il ne sera plus affiché : copiez-le maintenant. Vous suivez l'envoi et pouvez l'annuler dans « Mes envois », au menu de votre compte.`;
}

/** The message the practitioner copies for the colleague. */
export function colleagueMessage(title: string, created: Pick<CodeCree, 'code' | 'photos' | 'expireLe'>, downloads = DOWNLOADS): string {
  return [
    'Bonjour,',
    '',
    `Je vous envoie le cas « ${title} » (${photos(created.photos)}), avec les photos d'origine et mes réglages.`,
    '',
    'Pour le recevoir :',
    '1. Installez Ostrel (gratuit, sans compte) :',
    `   - Windows : ${downloads.windows}`,
    `   - Mac : ${downloads.mac}`,
    '2. Choisissez « J\'ai reçu un code de partage » et saisissez ce code :',
    '',
    `   ${created.code}`,
    '',
    `Le code ne sert qu'une fois, jusqu'au ${formatServerDate(created.expireLe)}.`,
    '',
    'À bientôt !',
  ].join('\n');
}

/** The office servers of the practice, with their sending alias, for `envoi_creer_code`. */
export function serversArg(receivers: { id: string; envoi_alias?: string | null }[] | null | undefined): { id: string; envoiAlias: string | null }[] {
  return (receivers ?? []).map((r) => ({ id: r.id, envoiAlias: r.envoi_alias ?? null }));
}

// ---- "Mes envois" ----

const STATES: Record<string, string> = { attente: 'En attente', retire: 'Reçu', expire: 'Expiré', annule: 'Annulé' };

export function stateLabel(etat: string): string {
  return STATES[etat] ?? etat;
}

/** "3 photos, 12 Mo, anonymisé · créé le …" */
export function sendingSummary(e: EnvoiResume): string {
  return `${photos(e.photos)}, ${formatSize(e.poids)}${e.identiteGardee ? ', identité gardée' : ', anonymisé'} · créé le ${formatServerDate(e.creeLe)}`;
}

/** "Valable jusqu'au …", "Reçu le …", "Expiré le …" or "Code annulé", then the bytes served. */
export function sendingStatus(e: EnvoiResume): string {
  let t: string;
  if (e.etat === 'attente') t = `Valable jusqu'au ${formatServerDate(e.expireLe)}`;
  else if (e.etat === 'retire') t = `Reçu le ${formatServerDate(e.retireLe ?? '')}`;
  else if (e.etat === 'expire') t = `Expiré le ${formatServerDate(e.expireLe)}`;
  else t = 'Code annulé';
  if (Number(e.octetsServis) > 0) t += ` · ${formatSize(Number(e.octetsServis))} transmis`;
  return t;
}

export function withdrawText(title: string): string {
  return `Votre confrère ne pourra plus recevoir « ${title} ». Il faudra créer un nouveau code pour le lui envoyer.`;
}

// ---- reception ----

export const REFUSALS: Record<string, string> = {
  code_invalide: "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.",
  relay_closed: 'Le cabinet de votre confrère ne permet pas encore la réception par code.',
  too_many_attempts: "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.",
  hors_ligne: "Impossible de joindre Ostrel. Vérifiez votre connexion à Internet.",
  indisponible: 'Le service de réception Ostrel est momentanément indisponible. Réessayez plus tard.',
};

/** The refusal code of a failed relay lookup (an error of the central-service client). */
export function relayRefusal(e: unknown): keyof typeof REFUSALS {
  const err = (e && typeof e === 'object' ? e : {}) as { status?: number; code?: string; data?: unknown; message?: string };
  if (err.status === 429) return 'too_many_attempts';
  if (err.code === 'TIMEOUT' || err.code === 'NETWORK_ERROR') return 'hors_ligne';
  const data = (err.data && typeof err.data === 'object' ? err.data : {}) as Record<string, unknown>;
  for (const v of [data.code, data.error, err.message]) {
    if (v === 'code_invalide' || v === 'relay_closed' || v === 'too_many_attempts') return v;
  }
  return 'indisponible';
}

/** The relay address of an answer, or the "relay_closed" refusal. */
export function relayOf(answer: unknown): { relayUrl: string } | { refusal: 'relay_closed' } {
  const url = answer && typeof answer === 'object' ? (answer as { relay_url?: unknown }).relay_url : null;
  return typeof url === 'string' && url.trim() ? { relayUrl: url } : { refusal: 'relay_closed' };
}

export function retraitPercent(p: Retrait): number {
  const total = Number(p.total) || 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.round(((Number(p.fait) || 0) * 100) / total));
}

export function retraitText(p: Retrait): string {
  if (p.etape === 'photos') return `${formatSize(Number(p.fait) || 0)} sur ${formatSize(Number(p.total) || 0)}`;
  if (p.etape === 'ouverture') return 'Ouverture du cas…';
  return 'Connexion au cabinet de votre confrère…';
}

/** The toast after a case arrived by code or by file. */
export function receivedToast(
  r: Pick<Reception, 'titre' | 'photos' | 'dejaPresent' | 'emetteur' | 'avis'>,
  byFile: boolean,
): { title: string; description: string } {
  const from = !byFile && r.emetteur ? `, de la part de ${r.emetteur}` : '';
  const kept = r.avis ? ` ${r.avis}` : '';
  return {
    title: r.dejaPresent ? 'Cas déjà reçu, mis à jour' : byFile ? 'Envoi ouvert' : 'Envoi reçu',
    description: `« ${r.titre} » : ${photos(Number(r.photos) || 0)}${from}.${kept}`,
  };
}

// ---- package files ----

/** A file name for the package from the case title (a safe file name, no folder). */
export function packageFileName(title: string): string {
  const safe = title
    .replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_')
    .replace(/^[.\s]+|[.\s]+$/g, '')
    .slice(0, TITLE_MAX);
  return `${safe || 'Envoi'}.ostrel`;
}

export interface Ecrit {
  chemin: string;
  poids: number;
  photos: number;
  avertissements: Avertissement[];
}

export function writtenText(e: Ecrit): string {
  return `Fichier enregistré : ${photos(e.photos)}, ${formatSize(e.poids)}.`;
}

export function writeProgressText(fait: number, total: number): string {
  return `${formatSize(fait)} sur ${formatSize(total)}`;
}

export function missingOriginalsText(n: number): string {
  return n > 1
    ? `${n} fichiers d'origine sont introuvables sur ce poste : le fichier d'envoi ne peut pas être enregistré.`
    : "1 fichier d'origine est introuvable sur ce poste : le fichier d'envoi ne peut pas être enregistré.";
}

/** The manifest of a package file, as `envoi_lire_manifeste` answers it. */
export interface Manifeste {
  format: number;
  catalogue: number;
  appli: string;
  creeLe: string;
  casId: string;
  titre: string;
  photos: number;
  poids: number;
  identiteGardee: boolean;
  emetteur: string | null;
}

export function manifestSummary(m: Manifeste): string {
  const from = m.emetteur ? `, de la part de ${m.emetteur}` : '';
  return `${photos(Number(m.photos) || 0)}, ${formatSize(Number(m.poids) || 0)}${from}${m.identiteGardee ? ', identité gardée' : ', anonymisé'}.`;
}
