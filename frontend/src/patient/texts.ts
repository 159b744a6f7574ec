// Texts of the patient screens that change with a count (French agreement:
// 0 and 1 take the singular).
import { plural } from '../specialties/text';

/** What goes to the trash with the patient: "" without sessions, "sa séance", "ses 3 séances". */
export function trashedWithPatient(sessions: number): string {
  if (sessions <= 0) return '';
  return sessions === 1 ? 'sa séance' : `ses ${sessions} séances`;
}

/** "1 actif", "12 actifs". */
export function activeLine(n: number): string {
  return `${n} actif${plural(n)}`;
}

/** The toast shown when the session's folder cannot be opened. */
export function folderToast(error: string): { title: string; description: string; variant: 'destructive' } {
  return { title: "Impossible d'ouvrir le dossier de la séance", description: error, variant: 'destructive' };
}

/**
 * A scenario in the new-session list: its name and "({n} vues)", the count
 * shown once — a name that already ends with it ("Ortho — Série ABO (8 vues)",
 * "LOGOSw — 9 vues") is shown as it is.
 */
export function scenarioOption(s: { name: string; stepCount?: number | null }): string {
  const n = s.stepCount ?? 0;
  const name = s.name.trim();
  const endsWithCount = new RegExp(`(^|[\\s(])${n}\\s+vues?\\s*\\)?$`, 'i').test(name);
  return endsWithCount ? name : `${name} (${n} vues)`;
}
