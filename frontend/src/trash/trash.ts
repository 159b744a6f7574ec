// Trash rows: labels, the details line and keyboard selection.

export interface TrashItem {
  id: string;
  kind: string;
  label: string;
  patientLabel?: string | null;
  sessionLabel?: string | null;
  sessionCount?: number | null;
  photoCount?: number | null;
  deletedAt?: string | null;
  thumbPath?: string | null;
}

export function kindLabel(kind: string): string {
  return kind === 'patient' ? 'Patient' : kind === 'session' ? 'Séance' : 'Photo';
}

export function detailsLine(item: TrashItem): string {
  const parts: string[] = [];
  if (item.patientLabel) parts.push(item.patientLabel);
  if (item.kind === 'photo' && item.sessionLabel) parts.push(item.sessionLabel);
  if (item.kind === 'patient') parts.push(`${item.sessionCount ?? 0} séance(s), ${item.photoCount ?? 0} photo(s)`);
  if (item.kind === 'session') parts.push(`${item.photoCount ?? 0} photo(s)`);
  const when = `supprimé le ${(item.deletedAt ?? '').slice(0, 16).replace('T', ' ')}`;
  return parts.length ? `${parts.join(' — ')} · ${when}` : when;
}

/** Arrow keys: bounded at both ends; with nothing selected either arrow takes the first item. */
export function moveSelection(items: { id: string }[], selected: string | null, delta: 1 | -1): string | null {
  if (!items.length) return null;
  const i = selected ? items.findIndex((x) => x.id === selected) : -1;
  if (i < 0) return items[0].id;
  return items[Math.min(items.length - 1, Math.max(0, i + delta))].id;
}
