// Texts of the session screen that follow simple rules.

/** The initials of the first two words of a name in upper case, else "?". */
export function headerInitials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const s = words.map((w) => w[0]!.toUpperCase()).join('');
  return s || '?';
}

/**
 * The patient's name in the session header: last name then first name, as
 * the patient page shows it, whichever screen opened the session (the home
 * page hands "first last", the patient page "last first"); the name handed in
 * until the patient's record is read, else "Patient".
 */
export function headerPatientName(record: { nom?: string | null; prenom?: string | null } | null, handedIn: string | null | undefined): string {
  const fromRecord = record ? [record.nom, record.prenom].map((x) => (x ?? '').trim()).filter(Boolean).join(' ') : '';
  return fromRecord || (handedIn ?? '').trim() || 'Patient';
}

/** The pending-transfer dialog's sentence for a count of photos still arriving. */
export function pendingTransferText(n: number): string {
  return n === 1 ? 'Une photo arrive encore du boîtier.' : `${n} photos arrivent encore du boîtier.`;
}

export const REGEN_BUSY_LOG = '[SessionEditor] Régénération thumbnails déjà en cours';

export function regenerationErrorText(errors: number): string {
  return `Régénération des thumbnails terminée avec ${errors} erreur(s).`;
}
