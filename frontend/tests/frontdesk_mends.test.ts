// Rules of the front desk mended for a new user: the modifiers offered by
// platform, the live patient counts under a specialty, French agreement of
// counted texts, the folder toast, and the list comparison that lets a
// reload keep an unchanged list.
import { activeLine, folderToast, scenarioOption, trashedWithPatient } from '../src/patient/texts';
import { sameEntries } from '../src/patients/workspace';
import { formatKeys, modifierChoices } from '../src/shortcuts/shortcuts';
import { orderSpecialties, specialtyPatientCount, type Specialty } from '../src/specialties/hooks';

test('modifiers: Cmd on macOS only; Ctrl, Alt, Shift and Super elsewhere', () => {
  expect(modifierChoices('linux').map(([, l]) => l)).toEqual(['Ctrl', 'Alt', 'Maj', 'Super']);
  expect(modifierChoices(null).map(([k]) => k)).toEqual(['ctrl', 'alt', 'shift', 'meta']);
  expect(modifierChoices('macos').map(([, l]) => l)).toEqual(['⌘ Cmd', 'Ctrl', 'Maj', 'Alt']);
  expect(formatKeys({ meta: true, key: 'K' }, 'linux')).toBe('Super + K');
  expect(formatKeys({ meta: true, key: 'K' }, 'macos')).toBe('⌘ + K');
  expect(formatKeys({ ctrl: true, shift: true, key: 'S' }, 'linux')).toBe('Ctrl + Maj + S');
});

test('a specialty the page does not count has no live patient (not the count with the trash)', () => {
  const spec = (id: string, patientCount: number) => ({ id, label: id, color: '#fff', patientCount }) as unknown as Specialty;
  const ortho = spec('ortho', 1); // its one patient went to the trash
  const endo = spec('endo', 0);
  expect(specialtyPatientCount(ortho, { endo: 2 })).toBe(0);
  expect(specialtyPatientCount(endo, { endo: 2 })).toBe(2);
  expect(specialtyPatientCount(ortho, undefined)).toBe(1);
  expect(orderSpecialties([ortho, endo], 'managing', { endo: 2 }).map((s) => s.id)).toEqual(['endo', 'ortho']);
});

test.each([
  [0, ''],
  [1, 'sa séance'],
  [2, 'ses 2 séances'],
])('trash with %i session(s): "%s"', (n, text) => {
  expect(trashedWithPatient(n)).toBe(text);
});

test('counted texts agree in number; the folder toast names the folder', () => {
  expect([0, 1, 2, 12].map(activeLine)).toEqual(['0 actif', '1 actif', '2 actifs', '12 actifs']);
  const t = folderToast('Aucun gestionnaire de fichiers n\'a pu ouvrir le dossier "/cabinet/media/patients/p/sessions/s"');
  expect(t.variant).toBe('destructive');
  expect(t.description).toContain('/cabinet/media/patients/p/sessions/s');
});

test('sameEntries: equal lists, and every kind of change', () => {
  const a = [{ id: 's1', title: 'Bilan', photosCount: 2, scenarioId: null, tags: ['x'] }];
  expect(sameEntries(a, JSON.parse(JSON.stringify(a)))).toBe(true);
  expect(sameEntries(a, [{ ...a[0], photosCount: 3 }])).toBe(false);
  expect(sameEntries(a, [{ ...a[0], scenarioId: 'sc' }])).toBe(false);
  expect(sameEntries(a, [{ ...a[0], tags: ['y'] }])).toBe(false);
  expect(sameEntries(a, [{ ...a[0], extra: 1 }])).toBe(false);
  expect(sameEntries(a, [])).toBe(false);
  expect(sameEntries(a, [...a, ...a])).toBe(false);
});

test.each([
  ['Ortho — Série ABO (8 vues)', 8, 'Ortho — Série ABO (8 vues)'],
  ['Ortho — Photographies orthodontiques (12 vues)', 12, 'Ortho — Photographies orthodontiques (12 vues)'],
  ['LOGOSw — 9 vues', 9, 'LOGOSw — 9 vues'],
  ['Ortho — Bilan (Ortholeader « Début »)', 10, 'Ortho — Bilan (Ortholeader « Début ») (10 vues)'],
  // A count that is not the scenario's, or a number that only ends another one, is not its count.
  ['Série ABO (8 vues)', 9, 'Série ABO (8 vues) (9 vues)'],
  ['Contrôle 18 vues', 8, 'Contrôle 18 vues (8 vues)'],
  ['Mon scénario', 3, 'Mon scénario (3 vues)'],
])('new-session list: "%s" of %i steps reads "%s"', (name, n, text) => {
  expect(scenarioOption({ name, stepCount: n })).toBe(text);
});
