// Texts of the session screen that follow simple rules.

/** The initials of the first two words of a name in upper case, else "?". */
export function headerInitials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const s = words.map((w) => w[0]!.toUpperCase()).join('');
  return s || '?';
}

/** The pending-transfer dialog's sentence for a count of photos still arriving. */
export function pendingTransferText(n: number): string {
  return n === 1 ? 'Une photo arrive encore du boîtier.' : `${n} photos arrivent encore du boîtier.`;
}

export const REGEN_BUSY_LOG = '[SessionEditor] Régénération thumbnails déjà en cours';

export function regenerationErrorText(errors: number): string {
  return `Régénération des thumbnails terminée avec ${errors} erreur(s).`;
}
