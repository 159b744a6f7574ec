// Rules of what the library shows: the grid's tiles, groups, bar and texts,
// the tile menu, the filter panel's chips and sections, the header texts,
// the patient thread of the preview pane, the splitter and the move dialog's
// texts. Plain functions; the components only lay them out.
import type { MenuEntry } from '../menu';
import { patientDisplayName, shownPatient } from '../../shared/patientName';
import type { GalleryPhoto, LibraryFilters } from './libraryRules';
import { isRealPhoto, type PhotoRecord } from '../types';

/* ------------------------------------------------------------------ */
/* Settings kept in local storage                                      */
/* ------------------------------------------------------------------ */

export const LIBRARY_KEYS = {
  pane: 'ostrel_library_pane',
  tile: 'ostrel_library_tile',
  group: 'ostrel_library_group',
  split: 'ostrel_library_split',
  sectionsPrefix: 'ostrel_library_filter_sections_',
} as const;

export type TileSize = 'S' | 'M' | 'L';

export const LIBRARY_TILE_SIZES: Record<TileSize, { title: string; column: number; height: number }> = {
  S: { title: 'Petites vignettes', column: 104, height: 80 },
  M: { title: 'Vignettes moyennes', column: 128, height: 100 },
  L: { title: 'Grandes vignettes', column: 200, height: 150 },
};

/** "closed" hides the preview pane; anything else shows it. */
export const paneOpenFrom = (v: string | null): boolean => v !== 'closed';
export const tileSizeFrom = (v: string | null): TileSize => (v === 'S' || v === 'L' ? v : 'M');
/** "none" turns grouping off; anything else groups by patient. */
export const groupingFrom = (v: string | null): boolean => v !== 'none';

/** The grid's stored share of the width: strictly between 0 and 1, else automatic (null). */
export function splitFrom(v: string | null): number | null {
  if (v === null || v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) && n > 0 && n < 1 ? n : null;
}

/** The per-user key of the filter sections ("poste" without a user). */
export function sectionsKey(userId: string | null | undefined): string {
  return LIBRARY_KEYS.sectionsPrefix + (userId || 'poste');
}

/* ------------------------------------------------------------------ */
/* Texts                                                               */
/* ------------------------------------------------------------------ */

const plural = (n: number) => (n > 1 ? 's' : '');

/** A number with French digit grouping. */
export function frenchCount(n: number): string {
  return new Intl.NumberFormat('fr-FR').format(n);
}

/** An ISO date or date-time as day/month/year (read from the text, no time-zone shift); '' when unreadable. */
export function frenchDay(iso: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec((iso ?? '').trim());
  if (m) return `${m[3]}/${m[2]}/${m[1]}`;
  const exif = /^(\d{4}):(\d{2}):(\d{2})/.exec((iso ?? '').trim());
  return exif ? `${exif[3]}/${exif[2]}/${exif[1]}` : '';
}

/** Today as day/month/year. */
export function todayFrench(now = new Date()): string {
  const dd = String(now.getDate()).padStart(2, '0');
  const mm = String(now.getMonth() + 1).padStart(2, '0');
  return `${dd}/${mm}/${now.getFullYear()}`;
}

/** The capture day of a photo (its shooting time, else its creation), as an ISO date. */
export function captureDayOf(p: Pick<GalleryPhoto, 'capturedAt' | 'capturedAtExif' | 'createdAt'>): string | null {
  const raw = (p.capturedAt || p.capturedAtExif || p.createdAt || '').trim();
  const m = /^(\d{4})[-:](\d{2})[-:](\d{2})/.exec(raw);
  return m ? `${m[1]}-${m[2]}-${m[3]}` : null;
}

/** What the session screen is opened with for a library photo's patient: the name and the names apart. */
export function photoNames(p: Pick<GalleryPhoto, 'patientName' | 'patientNom' | 'patientPrenom'>): { patientName: string; patientNom: string | null; patientPrenom: string | null } {
  return { patientName: photoPatient(p).name, patientNom: p.patientNom ?? null, patientPrenom: p.patientPrenom ?? null };
}

/** A library photo's patient as every screen shows it: from the names apart, else from the name text. */
export function photoPatient(p: Pick<GalleryPhoto, 'patientName' | 'patientNom' | 'patientPrenom'>): { name: string; initials: string } {
  return shownPatient({ nom: p.patientNom, prenom: p.patientPrenom }, p.patientName);
}

/** n + " photo" or " photos". */
export function photoCountText(n: number): string {
  return `${n} photo${plural(n)}`;
}

/** The bar's count: the larger of the total and the loaded count, and for a day its date. */
export function barCountText(total: number, loaded: number, day: string | null): string {
  const n = Math.max(total, loaded);
  let t = `${frenchCount(n)} photo${plural(n)}`;
  if (day) t += ` ${n > 1 ? 'prises' : 'prise'} le ${frenchDay(day)}`;
  return t;
}

export const LIBRARY_TEXT = {
  allPatients: 'Tous les patients',
  allPatientsTitle: "Revenir à la liste de tous les patients, là où vous l'avez quittée",
  allDates: 'Toutes les dates',
  allDatesTitle: 'Revenir aux photos de toutes les dates, là où vous les avez quittées',
  groupOn: 'Par patient',
  groupTitleOff: 'Ranger les photos patient par patient',
  groupTitleOn: 'Revenir à une seule grille, les photos les plus récentes d\'abord',
  preview: 'Aperçu',
  previewShow: "Afficher l'aperçu : la photo choisie en grand et les autres photos de son patient",
  previewHide: "Masquer l'aperçu : la grille prend toute la largeur",
  loading: 'Chargement des photos…',
  empty: 'Aucune photo ne correspond à ces filtres.',
  loadingMore: 'Chargement de la suite…',
  noName: 'Patient sans nom',
  allHisPhotos: 'Toutes ses photos',
  splitterTitle: "Tirer pour régler la largeur de la grille et de l'aperçu. Double clic : largeur d'origine",
} as const;

/** The title of a group head's link. */
export const allPhotosOfTitle = (name: string) => `Afficher toutes les photos de ${name}`;

/* ------------------------------------------------------------------ */
/* Tiles and groups                                                    */
/* ------------------------------------------------------------------ */

/** The tiles: the visible list without pulled records, newest first. */
export function libraryTiles<T extends GalleryPhoto>(visible: readonly T[]): T[] {
  const out: T[] = [];
  for (let i = visible.length - 1; i >= 0; i--) if (!visible[i]!._pulled) out.push(visible[i]!);
  return out;
}

export interface TileGroup<T extends GalleryPhoto = GalleryPhoto> {
  /** The patient id ('' for photos without one). */
  key: string;
  patientId: string | null;
  name: string;
  initials: string;
  photos: T[];
}

/**
 * Grouping by patient in order of first appearance, when grouping is on and
 * no patient filter is set; else one group without head (key null name '').
 */
export function groupTiles<T extends GalleryPhoto>(tiles: readonly T[], grouping: boolean, patientFilter: string | null): TileGroup<T>[] | null {
  if (!grouping || patientFilter) return null;
  const groups = new Map<string, TileGroup<T>>();
  for (const p of tiles) {
    const key = p.patientId ?? '';
    let g = groups.get(key);
    if (!g) {
      const who = photoPatient(p);
      g = { key, patientId: p.patientId ?? null, name: who.name || LIBRARY_TEXT.noName, initials: who.initials, photos: [] };
      groups.set(key, g);
    }
    g.photos.push(p);
  }
  return [...groups.values()];
}

/** A composite board (its session holds the boards); the pane never opens on one by itself. */
export const BOARD_SESSION_TITLES = ['Planches patient', 'Planches exportées'];
export function isBoardPhoto(p: Pick<GalleryPhoto, 'sessionTitle'> | null | undefined): boolean {
  return !!p && BOARD_SESSION_TITLES.includes((p.sessionTitle ?? '').trim());
}

/* ------------------------------------------------------------------ */
/* Grid layout (fixed heights: every position is known without measuring) */
/* ------------------------------------------------------------------ */

export const GRID_GAP = 8;
export const GRID_PAD = 12;
export const GROUP_HEAD_H = 44;
/** Below the picture: the stars and badges row and the name. */
export const TILE_INFO_H = 42;

export function gridColumns(width: number, size: TileSize): number {
  const col = LIBRARY_TILE_SIZES[size].column;
  return Math.max(1, Math.floor((Math.max(0, width - 2 * GRID_PAD) + GRID_GAP) / (col + GRID_GAP)));
}

export type GridRow<T extends GalleryPhoto> =
  | { kind: 'head'; top: number; height: number; group: TileGroup<T> }
  | { kind: 'tiles'; top: number; height: number; photos: T[]; firstIndex: number };

export interface GridLayout<T extends GalleryPhoto> {
  rows: GridRow<T>[];
  height: number;
  columns: number;
  /** Tile id → its row's top and the tile's index in display order. */
  place: Map<string, { top: number; index: number }>;
  /** The tiles in display order (group by group). */
  order: T[];
}

export function gridLayout<T extends GalleryPhoto>(tiles: readonly T[], groups: TileGroup<T>[] | null, columns: number, size: TileSize): GridLayout<T> {
  const rowH = LIBRARY_TILE_SIZES[size].height + TILE_INFO_H;
  const rows: GridRow<T>[] = [];
  const place = new Map<string, { top: number; index: number }>();
  const order: T[] = [];
  let top = GRID_PAD;
  const addTiles = (list: readonly T[]) => {
    for (let i = 0; i < list.length; i += columns) {
      const photos = list.slice(i, i + columns);
      const firstIndex = order.length;
      photos.forEach((p, k) => {
        place.set(p.id, { top, index: firstIndex + k });
        order.push(p);
      });
      rows.push({ kind: 'tiles', top, height: rowH, photos, firstIndex });
      top += rowH + GRID_GAP;
    }
  };
  if (groups) {
    for (const g of groups) {
      rows.push({ kind: 'head', top, height: GROUP_HEAD_H, group: g });
      top += GROUP_HEAD_H;
      addTiles(g.photos);
    }
  } else addTiles(tiles);
  return { rows, height: top + GRID_PAD, columns, place, order };
}

/** The rows that meet the viewport (with a margin), by binary search on their tops. */
export function visibleRows<T extends GalleryPhoto>(rows: readonly GridRow<T>[], scrollTop: number, viewport: number, margin = 600): [number, number] {
  const from = scrollTop - margin;
  const to = scrollTop + viewport + margin;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid]!.top + rows[mid]!.height < from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < rows.length && rows[end]!.top <= to) end++;
  return [lo, end];
}

/* ------------------------------------------------------------------ */
/* Tile menu                                                           */
/* ------------------------------------------------------------------ */

export interface LibraryMenuContext {
  patientFilter: string | null;
  dayFilter: string | null;
  inComposition?: boolean | null;
  onOpenPatient: () => void;
  onOpenSession: () => void;
  onDrillPatient: () => void;
  onDrillDay: (day: string) => void;
  /** Absent when the composition band is not offered. */
  onToggleComposition?: () => void;
}

/** The library's own entries of a tile's menu, placed before the filmstrip's. */
export function buildLibraryMenuItems(p: GalleryPhoto, c: LibraryMenuContext): MenuEntry[] {
  const out: MenuEntry[] = [];
  out.push({ label: 'Aller au dossier du patient', onClick: c.onOpenPatient });
  const date = frenchDay(p.sessionDate) || frenchDay(p.capturedAt ?? p.capturedAtExif ?? p.createdAt);
  out.push({ label: `Ouvrir la séance du ${date}`, onClick: c.onOpenSession });
  if (!c.patientFilter) out.push({ label: 'Toutes les photos de ce patient', onClick: c.onDrillPatient });
  const day = captureDayOf(p);
  if (day && day !== c.dayFilter) out.push({ label: `Toutes les photos prises le ${frenchDay(day)}`, onClick: () => c.onDrillDay(day) });
  if (c.onToggleComposition) {
    out.push('separator');
    out.push({ label: c.inComposition ? 'Retirer de la composition' : 'Ajouter à la composition', onClick: c.onToggleComposition });
  }
  out.push('separator');
  return out;
}

/* ------------------------------------------------------------------ */
/* Header texts                                                        */
/* ------------------------------------------------------------------ */

/** The session header's name and title while the library is shown. */
export function libraryHeaderTexts(o: { patientFilter: string | null; patientName: string | null; specialtyNames: string[] }): { name: string; title: string } {
  if (o.patientFilter) return { name: o.patientName?.trim() || 'Patient choisi', title: LIBRARY_TEXT.allHisPhotos };
  return {
    name: 'Bibliothèque',
    title: o.specialtyNames.length ? `${o.specialtyNames.join(', ')}, tous les patients` : 'Toutes les images',
  };
}

/* ------------------------------------------------------------------ */
/* Filter panel                                                        */
/* ------------------------------------------------------------------ */

export type SectionId = 'rating' | 'color' | 'labels' | 'specialties' | 'classes' | 'date';
export const SECTION_ORDER: readonly SectionId[] = ['rating', 'color', 'labels', 'specialties', 'classes', 'date'];
export const SECTION_TITLES: Record<SectionId, string> = {
  rating: 'Étoiles',
  color: 'Balise Couleur',
  labels: 'Libellés',
  specialties: 'Spécialités',
  classes: 'Classes',
  date: 'Date',
};

export interface SectionSettings {
  order: SectionId[];
  open: Partial<Record<SectionId, boolean>>;
}

/** A stored order: unknown or repeated ids dropped, missing ones appended in the default order. */
export function normalizeSectionOrder(stored: unknown): SectionId[] {
  const out: SectionId[] = [];
  if (Array.isArray(stored)) {
    for (const id of stored) if (SECTION_ORDER.includes(id as SectionId) && !out.includes(id as SectionId)) out.push(id as SectionId);
  }
  for (const id of SECTION_ORDER) if (!out.includes(id)) out.push(id);
  return out;
}

export function readSectionSettings(raw: string | null): SectionSettings {
  let v: unknown = null;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    v = null;
  }
  const o = v && typeof v === 'object' ? (v as { order?: unknown; open?: unknown }) : {};
  const open: Partial<Record<SectionId, boolean>> = {};
  if (o.open && typeof o.open === 'object') {
    for (const [k, b] of Object.entries(o.open as Record<string, unknown>)) if (SECTION_ORDER.includes(k as SectionId) && typeof b === 'boolean') open[k as SectionId] = b;
  }
  return { order: normalizeSectionOrder(o.order), open };
}

/** Whether a section is open: the user's choice, else the default (a set filter opens its section). */
export function sectionOpen(id: SectionId, s: SectionSettings, f: LibraryFilters): boolean {
  const stored = s.open[id];
  if (typeof stored === 'boolean') return stored;
  if (id === 'rating' || id === 'color' || id === 'labels') return true;
  if (id === 'specialties') return f.specialtyIds.length > 0;
  if (id === 'classes') return f.classIds.length > 0;
  return false;
}

/** Moves a section to a new index (clamped). */
export function moveSectionTo(order: readonly SectionId[], id: SectionId, index: number): SectionId[] {
  const rest = order.filter((x) => x !== id);
  const at = Math.max(0, Math.min(rest.length, index));
  return [...rest.slice(0, at), id, ...rest.slice(at)];
}

/** Alt + arrow: one place up (−1) or down (+1). */
export function moveSection(order: readonly SectionId[], id: SectionId, delta: -1 | 1): SectionId[] {
  const i = order.indexOf(id);
  if (i < 0) return [...order];
  return moveSectionTo(order, id, i + delta);
}

/** A header dragged by more than this many pixels moves its section. */
export const SECTION_DRAG_PX = 6;

export const LIBRARY_COLOR_ROWS: readonly { key: string; label: string; color: string }[] = [
  { key: 'none', label: 'Aucun', color: 'transparent' },
  { key: 'red', label: 'Rouge', color: '#e74c3c' },
  { key: 'orange', label: 'Orange', color: '#f39c12' },
  { key: 'yellow', label: 'Jaune', color: '#f1c40f' },
  { key: 'green', label: 'Vert', color: '#2ecc71' },
  { key: 'blue', label: 'Bleu', color: '#3498db' },
  { key: 'purple', label: 'Violet', color: '#9b59b6' },
];

export const ratingText = (n: number) => (n === 0 ? 'Sans étoile' : `${n} étoile${plural(n)}`);

export interface FilterChip {
  id: string;
  label: string;
  /** The filters without this one. */
  without: (f: LibraryFilters) => LibraryFilters;
}

export interface ChipLookups {
  specialtyName: (id: string) => string | null | undefined;
  className: (id: string) => string | null | undefined;
  labelName: (id: string) => string | null | undefined;
}

/** The active filters as chips, in the panel's order. */
export function filterChips(f: LibraryFilters, l: ChipLookups): FilterChip[] {
  const out: FilterChip[] = [];
  const drop = <K extends keyof LibraryFilters>(k: K, v: unknown) => (x: LibraryFilters) => ({ ...x, [k]: (x[k] as unknown[]).filter((y) => y !== v) });
  for (const id of f.specialtyIds) out.push({ id: `s:${id}`, label: l.specialtyName(id) || 'Spécialité', without: drop('specialtyIds', id) });
  for (const id of f.classIds) out.push({ id: `c:${id}`, label: l.className(id) || 'Classe', without: drop('classIds', id) });
  for (const id of f.labelIds) out.push({ id: `l:${id}`, label: l.labelName(id) || 'Libellé', without: drop('labelIds', id) });
  for (const r of [...f.ratings].sort((a, b) => a - b)) out.push({ id: `r:${r}`, label: ratingText(r), without: drop('ratings', r) });
  for (const c of f.colorLabels) {
    const row = LIBRARY_COLOR_ROWS.find((x) => x.key === c);
    const label = c === 'none' ? 'Sans balise' : row?.label || 'Balise';
    out.push({ id: `k:${c}`, label, without: drop('colorLabels', c) });
  }
  if (f.dateFrom) out.push({ id: 'from', label: `Depuis le ${frenchDay(f.dateFrom)}`, without: (x) => ({ ...x, dateFrom: null }) });
  if (f.dateTo) out.push({ id: 'to', label: `Jusqu'au ${frenchDay(f.dateTo)}`, without: (x) => ({ ...x, dateTo: null }) });
  if (f.capturedDay) out.push({ id: 'day', label: `Prises le ${frenchDay(f.capturedDay)}`, without: (x) => ({ ...x, capturedDay: null }) });
  return out;
}

export const chipTitle = (label: string) => `Retirer le filtre « ${label} »`;

/** The reset button: enabled when ratings, colours, labels, specialties, classes, dates or day are set. */
export function anyFilterSet(f: LibraryFilters): boolean {
  return !!(f.ratings.length || f.colorLabels.length || f.labelIds.length || f.specialtyIds.length || f.classIds.length || f.dateFrom || f.dateTo || f.capturedDay);
}

/** "Réinitialiser les filtres": everything but the patient. */
export function resetFilters(f: LibraryFilters): LibraryFilters {
  return { ...f, ratings: [], colorLabels: [], labelIds: [], hashtagIds: [], specialtyIds: [], classIds: [], dateFrom: null, dateTo: null, capturedDay: null, searchText: '', photoIds: [] };
}

export function toggleIn<T>(list: readonly T[], v: T): T[] {
  return list.includes(v) ? list.filter((x) => x !== v) : [...list, v];
}

/** The panel's footer. */
export const totalFooterText = (n: number) => `${frenchCount(n)} photo${n === 1 ? '' : 's'} au total`;

/** A patient of the selector, filtered on first and last names by substring, case-insensitive. */
export function matchesPatientSearch(p: { nom?: string | null; prenom?: string | null }, q: string): boolean {
  const t = q.trim().toLowerCase();
  if (!t) return true;
  return (p.nom ?? '').toLowerCase().includes(t) || (p.prenom ?? '').toLowerCase().includes(t);
}

/* ------------------------------------------------------------------ */
/* Patient thread of the preview pane                                  */
/* ------------------------------------------------------------------ */

export interface ThreadSession {
  sessionId: string;
  title: string;
  date: string;
  photos: GalleryPhoto[];
}

export interface PatientThread {
  sessions: ThreadSession[];
  photos: GalleryPhoto[];
  truncated: boolean;
}

const shotTime = (p: GalleryPhoto) => p.capturedAt || p.capturedAtExif || p.createdAt || '';

/**
 * The thread: the patient's photos grouped by session (title else "Séance",
 * date = session date else capture date), sessions newest first, photos of
 * a session by capture time ascending; records present in the library list
 * are taken from it.
 */
export function buildThread(found: readonly GalleryPhoto[], libraryById: ReadonlyMap<string, GalleryPhoto>, truncated: boolean): PatientThread {
  const bySession = new Map<string, ThreadSession>();
  for (const raw of found) {
    const p = libraryById.get(raw.id) ?? raw;
    const sid = p.sessionId ?? '';
    let s = bySession.get(sid);
    if (!s) {
      s = { sessionId: sid, title: (p.sessionTitle ?? '').trim() || 'Séance', date: p.sessionDate || shotTime(p), photos: [] };
      bySession.set(sid, s);
    }
    s.photos.push(p);
  }
  const sessions = [...bySession.values()];
  for (const s of sessions) s.photos.sort((a, b) => (shotTime(a) < shotTime(b) ? -1 : shotTime(a) > shotTime(b) ? 1 : a.id < b.id ? -1 : 1));
  sessions.sort((a, b) => (a.date > b.date ? -1 : a.date < b.date ? 1 : 0));
  return { sessions, photos: sessions.flatMap((s) => s.photos), truncated };
}

/** Previous / next photo of the thread, wrapping around; null with fewer than two photos. */
/** What the preview pane's "Ajouter à la composition" adds: the multi-view's photos (references left out), else the selected photo. */
export function paneCompositionPhotos<T extends PhotoRecord>(viewMode: string, slots: readonly T[], references: readonly { id: string }[], selected: T | null): T[] {
  const refs = new Set(references.map((r) => r.id));
  const shown = viewMode === 'multi' ? slots.filter((p) => isRealPhoto(p) && !refs.has(p.id)) : [];
  if (shown.length) return [...shown];
  return selected && isRealPhoto(selected) ? [selected] : [];
}

export function threadStep(photos: readonly GalleryPhoto[], currentId: string | null, dir: -1 | 1): GalleryPhoto | null {
  if (photos.length < 2) return null;
  const i = photos.findIndex((p) => p.id === currentId);
  if (i < 0) return photos[dir > 0 ? 0 : photos.length - 1]!;
  return photos[(i + dir + photos.length) % photos.length]!;
}

/** The pane head's line under the name. */
export function threadSummary(t: PatientThread | null, loading: boolean): string {
  if (loading || !t) return 'Chargement du fil…';
  const n = t.sessions.length;
  return `${n} séance${plural(n)} · ${t.truncated ? 'plus de ' : ''}${photoCountText(t.photos.length)}`;
}

/** The pane foot's text: file name, session date and title, position in the thread. */
export function paneFooterText(p: GalleryPhoto, t: PatientThread | null): string {
  const name = p.originalFilename || p.filename || '';
  const session = t?.sessions.find((s) => s.photos.some((x) => x.id === p.id));
  const date = frenchDay(session?.date || p.sessionDate || shotTime(p));
  let text = `${name} · Séance du ${date}`;
  const title = (p.sessionTitle ?? session?.title ?? '').trim();
  if (title) text += ` · ${title}`;
  const i = t ? t.photos.findIndex((x) => x.id === p.id) : -1;
  if (t && i >= 0) text += ` · photo ${i + 1} sur ${t.photos.length}`;
  return text;
}

export const starsLabel = (n: number) => `${n} étoile${plural(n)}`;

/* ------------------------------------------------------------------ */
/* Splitter                                                            */
/* ------------------------------------------------------------------ */

export const SPLIT_MIN_GRID = 300;
export const SPLIT_MIN_PANE = 380;

/**
 * The grid's share after a drag to `gridPx` in a `total` px wide area: the
 * grid at least 300 px and the pane at least 380 px; null (no drag) when the
 * area is too narrow for both. Rounded to 0.001.
 */
export function splitAfterDrag(gridPx: number, total: number): number | null {
  if (total < SPLIT_MIN_GRID + SPLIT_MIN_PANE) return null;
  const px = Math.max(SPLIT_MIN_GRID, Math.min(total - SPLIT_MIN_PANE, gridPx));
  return Math.round((px / total) * 1000) / 1000;
}

/* ------------------------------------------------------------------ */
/* Move dialog                                                         */
/* ------------------------------------------------------------------ */

export const moveTitle = (n: number) => `Déplacer ${n} photo(s)`;

/** The target search: the text in "last first" or "first last", case-insensitive. */
export function matchesMoveSearch(p: { nom?: string | null; prenom?: string | null }, q: string): boolean {
  const t = q.trim().toLowerCase();
  if (!t) return true;
  const nom = (p.nom ?? '').trim();
  const prenom = (p.prenom ?? '').trim();
  return `${nom} ${prenom}`.toLowerCase().includes(t) || `${prenom} ${nom}`.toLowerCase().includes(t);
}

/** A session row of step 2: date and " - " + count + " photo(s)". */
export function sessionRowDetail(s: { capturedAt?: string | null; photosCount?: number | null }): string {
  return `${frenchDay(s.capturedAt)} - ${s.photosCount ?? 0} photo(s)`;
}

export const quickBadgeTitle = (label: string, specialty: string) => `Nouvelle séance « ${label} » — spécialité ${specialty}`;

/** A patient's display name: last and first name joined by a space. */
export function patientFullName(p: { nom?: string | null; prenom?: string | null } | null | undefined): string {
  return p ? patientDisplayName(p) : '';
}
