// Clinical cases: the composition band kept for the page's life, its texts,
// and the specialty proposed for a new case.

export interface TrayPhoto {
  id: string;
  patientId?: string | null;
  patientName?: string | null;
  sessionId?: string | null;
  sessionSpecialtyId?: string | null;
  thumbPath?: string | null;
  cachedThumbnailPath?: string | null;
  reloadStamp?: number;
  [k: string]: unknown;
}
export interface EditingCase {
  id: string;
  title: string;
  specialtyId: string | null;
}
export interface CaseTray {
  photos: TrayPhoto[];
  editing: EditingCase | null;
}

export const TRAY_HEIGHT_KEY = 'ostrel_library_tray_h';
export const MIN_TRAY_HEIGHT = 66;

type Listener = (t: CaseTray) => void;
let memory: CaseTray = { photos: [], editing: null };
const listeners = new Set<Listener>();

/** The band's content, kept while the page lives. */
export const caseTrayMemory = {
  get: (): CaseTray => memory,
  set(next: CaseTray): void {
    memory = next;
    listeners.forEach((l) => l(memory));
  },
  subscribe(l: Listener): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
  reset(): void {
    caseTrayMemory.set({ photos: [], editing: null });
  },
};

export function addPhotos(t: CaseTray, photos: TrayPhoto[]): CaseTray {
  const have = new Set(t.photos.map((p) => p.id));
  const added: TrayPhoto[] = [];
  for (const p of photos) {
    if (have.has(p.id)) continue;
    have.add(p.id);
    added.push(p);
  }
  return added.length ? { ...t, photos: [...t.photos, ...added] } : t;
}

export function removePhoto(t: CaseTray, id: string): CaseTray {
  return { ...t, photos: t.photos.filter((p) => p.id !== id) };
}

/** The context menu's toggle: appended when absent, removed when present. */
export function togglePhoto(t: CaseTray, p: TrayPhoto): CaseTray {
  return t.photos.some((x) => x.id === p.id) ? removePhoto(t, p.id) : addPhotos(t, [p]);
}

/** Moves an item before or after another one. */
export function reorder(t: CaseTray, id: string, targetId: string, after: boolean): CaseTray {
  if (id === targetId) return t;
  const moving = t.photos.find((p) => p.id === id);
  if (!moving) return t;
  const rest = t.photos.filter((p) => p.id !== id);
  const at = rest.findIndex((p) => p.id === targetId);
  if (at < 0) return t;
  rest.splice(after ? at + 1 : at, 0, moving);
  return { ...t, photos: rest };
}

/** The specialty proposed for a new case: the band's one specialty, else the shown session's. */
export function proposedSpecialty(photoSpecialties: (string | null | undefined)[], sessionSpecialty: string | null): string | null {
  const distinct = new Set(photoSpecialties.filter((s): s is string => !!s));
  if (distinct.size === 1) return [...distinct][0];
  return sessionSpecialty ?? null;
}

export const plural = (n: number) => (n > 1 ? 's' : '');

export function photoCountText(n: number): string {
  return `${n} photo${plural(n)}`;
}

export function bandTitle(editing: EditingCase | null): string {
  return editing ? 'Modification du cas' : 'Espace de composition';
}

export function bandSubtitle(editing: EditingCase | null, count: number, canReorder: boolean): string {
  const head = editing ? `« ${editing.title} » · ` : '';
  if (count === 0) return `${head}Glissez ici des photos depuis la grille, d'un ou de plusieurs patients`;
  return `${head}${photoCountText(count)}${count > 1 && canReorder ? ', glissez-les pour changer l\'ordre' : ''}`;
}

export function dialogCountText(n: number, editing: boolean): string {
  return `${n} photo${plural(n)}${editing ? ' dans le cas' : ` sélectionnée${plural(n)}`}`;
}

/** "Cas clinique du " + today's French short date. */
export function defaultCaseTitle(now: Date): string {
  return `Cas clinique du ${now.toLocaleDateString('fr-FR')}`;
}

export function caseToast(title: string, n: number, edited: boolean): { title: string; description: string } {
  return {
    title: `Cas clinique « ${title} » ${edited ? 'modifié' : 'créé'}`,
    description: `${n} photo${plural(n)}. À retrouver dans Gestion des patients, colonne de droite, « Cas cliniques ».`,
  };
}

/** A stored band height, kept only from 66 px. */
export function readTrayHeight(raw: string | null): number | null {
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) && n >= MIN_TRAY_HEIGHT ? n : null;
}

/** A dragged height, between 66 px and max(132, 60 % of the area). */
export function clampTrayHeight(h: number, areaHeight: number): number {
  return Math.min(Math.max(h, MIN_TRAY_HEIGHT), Math.max(132, areaHeight * 0.6));
}

/** "Dr " + first and last name, spaces collapsed. */
export function senderName(first: string | null | undefined, last: string | null | undefined): string {
  return `Dr ${first ?? ''} ${last ?? ''}`.replace(/\s+/g, ' ').trim();
}
