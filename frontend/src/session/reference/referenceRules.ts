// Rules of the reference image gallery: the protocol images grouped by their
// label group, the practice's own reference photos per patient, the
// selection and what is handed to the reference strip (chosen or dragged).
import { systemReferenceId } from '../rules/selection';
import type { PhotoRecord } from '../types';

/** A predefined label with its reference image, as `get_reference_labels` answers it. */
export interface ProtocolLabel {
  id: string;
  labelText: string;
  labelGroup?: string | null;
  thumbnailPath?: string | null;
  proxyPath?: string | null;
}

/** A protocol label once its paths are resolved in the resource folder (null: not resolvable). */
export interface ResolvedLabel extends ProtocolLabel {
  /** Absolute thumbnail path. */
  thumbnailFile: string | null;
  /** Absolute proxy path. */
  proxyFile: string | null;
  /** The thumbnail's asset URL. */
  url: string | null;
}

export interface UserReferencePhoto {
  id: string;
  originalFilename?: string | null;
  proxyPath?: string | null;
  cachedThumbnailPath?: string | null;
  thumbPath?: string | null;
  sessionId?: string | null;
  capturedAt?: string | null;
}

/** `get_user_references`: the reference photos of one patient. */
export interface UserReferenceGroup {
  patientId: string;
  patientName: string;
  photos: UserReferencePhoto[];
}

/** An image handed to the reference strip (chosen with "Valider", or dragged). */
export type ReferenceImage =
  | { labelId: string; labelText: string; proxyPath: string | null; thumbnailPath: string | null; isSystemRef: true }
  | {
      id: string;
      labelText: string;
      proxyPath: string | null;
      thumbnailPath: string | null;
      isSystemRef: false;
      patientName: string;
    };

export type GalleryTab = 'protocol' | 'user';

export const GALLERY_TEXT = {
  title: 'Images de référence',
  close: 'Fermer (Échap)',
  protocol: 'Protocole',
  user: 'Mes références',
  loading: 'Chargement...',
  protocolFailed: 'Impossible de charger les références système',
  protocolEmpty: 'Aucune image de référence système disponible',
  userFailed: 'Impossible de charger vos références: ',
  searchPlaceholder: 'Rechercher un patient...',
  noResult: 'Aucun résultat pour cette recherche',
  userEmpty: 'Aucune référence enregistrée. Sélectionnez des photos et cliquez sur "Mes réf." pour les ajouter.',
  removeTitle: 'Retirer des références',
  removeNote: 'La photo restera dans votre galerie.',
  cancel: 'Annuler',
  confirm: 'Valider',
  remove: 'Retirer',
  nothingSelected: 'Cliquez pour sélectionner',
  logResolve: '[Références] Résolution de la ressource impossible',
  logLoaded: '[Références] Galerie système chargée',
  logFailed: '[Références] Chargement des références système en échec',
  logThumb: "[Références] Vignette refusée à l'affichage",
} as const;

/** The known groups, in their order, with their titles. */
export const KNOWN_GROUPS: readonly (readonly [string, string])[] = [
  ['portrait', 'Portrait'],
  ['ecarteur', 'Écarteur'],
  ['sourire', 'Sourire'],
  ['contrasteur', 'Contrasteur'],
];

export interface LabelGroup<T> {
  key: string;
  /** The group's title followed by its count: "Portrait (3)". */
  title: string;
  items: T[];
}

/** Groups by `labelGroup` (missing: "autre"): the known groups first in their order, the others alphabetically under their key. */
export function groupLabels<T extends { labelGroup?: string | null }>(labels: readonly T[]): LabelGroup<T>[] {
  const by = new Map<string, T[]>();
  for (const l of labels) {
    const key = (typeof l.labelGroup === 'string' && l.labelGroup.trim()) || 'autre';
    const list = by.get(key);
    if (list) list.push(l);
    else by.set(key, [l]);
  }
  const known = new Map(KNOWN_GROUPS);
  const keys = [
    ...KNOWN_GROUPS.map(([k]) => k).filter((k) => by.has(k)),
    ...[...by.keys()].filter((k) => !known.has(k)).sort((a, b) => a.localeCompare(b, 'fr')),
  ];
  return keys.map((key) => {
    const items = by.get(key) ?? [];
    return { key, title: `${known.get(key) ?? key} (${items.length})`, items };
  });
}

/** The footer: "n image(s) sélectionnée(s)", or the hint with nothing selected. */
export function selectionFooter(n: number): string {
  if (n <= 0) return GALLERY_TEXT.nothingSelected;
  const s = n > 1 ? 's' : '';
  return `${n} image${s} sélectionnée${s}`;
}

/** A click on a tile toggles it. */
export function toggleSelected(selected: readonly string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id];
}

/** A photo removed from the references leaves the selection. */
export function dropSelected(selected: readonly string[], id: string): string[] {
  return selected.filter((x) => x !== id);
}

/** The thumbnail of an own reference: the cached one, else the plain one. */
export function userThumbnail(p: UserReferencePhoto): string | null {
  return p.cachedThumbnailPath || p.thumbPath || null;
}

/** The shown name of an own reference photo. */
export function userPhotoName(p: UserReferencePhoto): string {
  return p.originalFilename || p.id;
}

export function protocolImage(l: ResolvedLabel): ReferenceImage {
  return {
    labelId: l.id,
    labelText: l.labelText,
    proxyPath: l.proxyFile ?? l.proxyPath ?? null,
    thumbnailPath: l.thumbnailFile ?? l.thumbnailPath ?? null,
    isSystemRef: true,
  };
}

export function userImage(g: UserReferenceGroup, p: UserReferencePhoto): ReferenceImage {
  return {
    id: p.id,
    labelText: `${g.patientName} - ${userPhotoName(p)}`,
    proxyPath: p.proxyPath ?? null,
    thumbnailPath: userThumbnail(p),
    isSystemRef: false,
    patientName: g.patientName,
  };
}

/** The chosen images of a tab, in display order (protocol: group order; own photos: patient order). */
export function chosenImages(
  tab: GalleryTab,
  selected: readonly string[],
  labels: readonly ResolvedLabel[],
  groups: readonly UserReferenceGroup[],
): ReferenceImage[] {
  const set = new Set(selected);
  if (tab === 'protocol') return groupLabels(labels).flatMap((g) => g.items.filter((l) => set.has(l.id)).map(protocolImage));
  return groups.flatMap((g) => g.photos.filter((p) => set.has(p.id)).map((p) => userImage(g, p)));
}

/** What a dragged tile carries: the tab's selection when the tile is part of it, else the tile alone. */
export function draggedImages(
  tab: GalleryTab,
  tileId: string,
  selected: readonly string[],
  labels: readonly ResolvedLabel[],
  groups: readonly UserReferenceGroup[],
): ReferenceImage[] {
  if (selected.length && selected.includes(tileId)) return chosenImages(tab, selected, labels, groups);
  return chosenImages(tab, [tileId], labels, groups);
}

/** The "application/json" text of a drag. */
export function dragPayload(images: readonly ReferenceImage[]): string {
  return JSON.stringify({ type: 'reference-images', images });
}

/** The empty text of "Mes références". */
export function userEmptyText(searching: boolean): string {
  return searching ? GALLERY_TEXT.noResult : GALLERY_TEXT.userEmpty;
}

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/**
 * Reference strip entries for handed-over images (chosen, or dropped on the
 * filmstrip: the shape is checked). Images already in the strip (same label,
 * same photo) and malformed ones are left out.
 */
export function referencesFromImages(
  images: readonly unknown[],
  existing: readonly PhotoRecord[],
  now = Date.now(),
  random = Math.random,
): PhotoRecord[] {
  const labels = new Set(existing.filter((r) => r.isSystemRef && typeof r.labelId === 'string').map((r) => r.labelId as string));
  const photos = new Set(existing.filter((r) => !r.isSystemRef).map((r) => (typeof r.photoId === 'string' ? r.photoId : r.id)));
  const out: PhotoRecord[] = [];
  for (const raw of images) {
    if (!raw || typeof raw !== 'object') continue;
    const img = raw as Record<string, unknown>;
    const labelText = str(img.labelText) ?? '';
    const proxyPath = str(img.proxyPath);
    const thumb = str(img.thumbnailPath);
    if (img.isSystemRef === true) {
      const labelId = str(img.labelId);
      if (!labelId || labels.has(labelId)) continue;
      labels.add(labelId);
      out.push({
        id: systemReferenceId(labelId, now, random),
        labelId,
        labelText,
        proxyPath,
        thumbnailPath: thumb,
        thumbPath: thumb,
        isReference: true,
        isSystemRef: true,
      });
    } else if (img.isSystemRef === false) {
      const id = str(img.id);
      if (!id || photos.has(id)) continue;
      photos.add(id);
      out.push({
        id: `ref-photo-${id}`,
        photoId: id,
        labelText: labelText || `Photo ${id}`,
        proxyPath,
        thumbnailPath: thumb,
        thumbPath: thumb,
        patientName: str(img.patientName),
        isReference: true,
        isSystemRef: false,
      });
    }
  }
  return out;
}

/** The removal question: "Retirer " + the name (bold) + " de vos références ?". */
export function removalText(name: string): { before: string; name: string; after: string } {
  return { before: 'Retirer ', name, after: ' de vos références ?' };
}
