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

/** Whether the record carries a name at all. */
export function hasNames(p: PatientNames | null | undefined): p is PatientNames {
  return !!p && !!(parts(p).nom || parts(p).prenom);
}
