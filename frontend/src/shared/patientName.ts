// A patient's name and initials, the same on every screen: the name in the
// order the home page's list is set to ("Nom, Prénom" by default, or
// "Prénom, Nom"), the initials always first name then last name ("SM" for
// Sophie Martin, "MD" for Marie De Dion), from the first frame — a screen
// opened with the patient's names shows them so before the record is read.
import { storageGet } from '../foundation/storage';

export type NameOrder = 'nomPrenom' | 'prenomNom';

/** Page storage of the home list's name order. */
export const NAME_ORDER_KEY = 'ostrel_patients_name_order';

export interface PatientNames {
  nom?: string | null;
  prenom?: string | null;
}

export function readNameOrder(): NameOrder {
  return storageGet(NAME_ORDER_KEY) === 'prenomNom' ? 'prenomNom' : 'nomPrenom';
}

function parts(p: PatientNames): { nom: string; prenom: string } {
  return { nom: (p.nom ?? '').trim(), prenom: (p.prenom ?? '').trim() };
}

/** "Martin Sophie" (or "Sophie Martin" in the "Prénom, Nom" order); "" without any name. */
export function patientDisplayName(p: PatientNames, order: NameOrder = readNameOrder()): string {
  const { nom, prenom } = parts(p);
  return (order === 'prenomNom' ? [prenom, nom] : [nom, prenom]).filter(Boolean).join(' ');
}

/** The first letter of the first name and of the last name, in upper case; "?" without any. */
export function patientInitials(p: PatientNames): string {
  const { nom, prenom } = parts(p);
  return `${prenom.charAt(0)}${nom.charAt(0)}`.toUpperCase() || '?';
}

/** The initials of a name known only as one text: its first two words' first letters in upper case, else "?". */
export function textInitials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((w) => w[0]!.toUpperCase()).join('') || '?';
}

/** A patient's name and initials as a screen shows them: from the names apart when there are any, else from a name text. */
export function shownPatient(
  names: PatientNames | null | undefined,
  text: string | null | undefined,
  order: NameOrder = readNameOrder(),
): { name: string; initials: string } {
  if (hasNames(names)) return { name: patientDisplayName(names, order), initials: patientInitials(names) };
  const name = (text ?? '').trim();
  return { name, initials: textInitials(name) };
}

/** Whether the record carries a name at all. */
export function hasNames(p: PatientNames | null | undefined): p is PatientNames {
  return !!p && !!(parts(p).nom || parts(p).prenom);
}
