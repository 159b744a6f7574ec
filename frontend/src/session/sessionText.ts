// Texts of the session screen that follow simple rules.
import { hasNames, readNameOrder, shownPatient, type NameOrder, type PatientNames } from '../shared/patientName';

/**
 * The patient's name and initials in the session header, in the one order
 * of every screen (shared/patientName): from the patient's record once read,
 * from the names the opening screen handed in until then — so the first
 * frame already reads as the last one — else from the name text handed in,
 * else "Patient".
 */
export function headerPatient(
  record: PatientNames | null,
  handed: PatientNames | null,
  handedIn: string | null | undefined,
  order: NameOrder = readNameOrder(),
): { name: string; initials: string } {
  return shownPatient(hasNames(record) ? record : handed, (handedIn ?? '').trim() || 'Patient', order);
}

/** The pending-transfer dialog's sentence for a count of photos still arriving. */
export function pendingTransferText(n: number): string {
  return n === 1 ? 'Une photo arrive encore du boîtier.' : `${n} photos arrivent encore du boîtier.`;
}

export const REGEN_BUSY_LOG = '[SessionEditor] Régénération thumbnails déjà en cours';

export function regenerationErrorText(errors: number): string {
  return `Régénération des thumbnails terminée avec ${errors} erreur(s).`;
}

/**
 * The count in the multi-view's bar: the photos shown side by side, out of
 * the photos they are chosen from (the visible list, plus the references
 * shown beside them) — "2 / 8 images" in a session of 8, never the 16 slots
 * the multi-view can hold.
 */
export function multiViewCountText(slots: readonly { id: string }[], visible: readonly { id: string }[]): string {
  const listed = new Set(visible.map((p) => p.id));
  const of = visible.length + slots.filter((p) => !listed.has(p.id)).length;
  return `${slots.length} / ${of} image${of > 1 ? 's' : ''}`;
}
