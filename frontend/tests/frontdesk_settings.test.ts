import { effectiveLink, linkChange } from '../src/patient/patientService';
import { orderScenarios, presetScenario, presetSpecialty } from '../src/patient/SessionDialog';
import { sessionRows } from '../src/patient/PatientView';
import { activityTime, parseInitialTab } from '../src/profile/ProfilePage';
import { failureReason } from '../src/profile/assistance';
import { ApiError } from '../src/app/auth/centralApi';
import { canReceive, folderChange, formatGo, nextSection, startSection, usedShare } from '../src/settings/settings';
import { findSameClass, classesText } from '../src/specialties/ClassPicker';
import { orderSpecialties, paletteColor, restoreQuestion } from '../src/specialties/hooks';

describe('practice-software link of the patient card', () => {
  test('the stored link counts as none without number or system, or with a technical system', () => {
    expect(effectiveLink('LOGOS', ' 42 ')).toEqual({ system: 'logos', id: '42' });
    for (const [sys, id] of [['manual', '1'], ['internal', '1'], ['External', '1'], ['logos', ''], ['', '1'], [null, null]] as const) expect(effectiveLink(sys, id)).toBeNull();
  });
  test('clearing the number removes the link; changing only the case of the system changes nothing', () => {
    expect(linkChange({ system: 'logos', id: '42' }, 'logos', '')).toEqual({ changed: true, next: null });
    expect(linkChange({ system: 'LOGOS', id: '42' }, 'logos', '42')).toEqual({ changed: false, next: { system: 'logos', id: '42' } });
    expect(linkChange({ system: 'manual', id: 'x' }, '', '')).toEqual({ changed: false, next: null });
    expect(linkChange({ system: null, id: null }, 'julie', ' 7 ')).toEqual({ changed: true, next: { system: 'julie', id: '7' } });
  });
});

describe('session dialog and session rows', () => {
  const specs = [
    { id: 'o', label: 'Orthodontie', color: '#fff' },
    { id: 'p', label: 'Prothèse', color: '#fff', isArchived: true },
  ];
  test('presets find their specialty without accents or case, active ones only', () => {
    expect(presetSpecialty(specs, 'ORTHODONTIE')?.id).toBe('o');
    expect(presetSpecialty(specs, 'Prothese')).toBeNull();
    const scenarios = [
      { id: 'scn_ortho_ol_debut', name: 'Ortho — Bilan', specialtyId: 'o' },
      { id: 'x', name: 'Scénario libre', specialtyId: null },
    ];
    expect(presetScenario(scenarios, 'scn_ortho_ol_debut')?.id).toBe('scn_ortho_ol_debut');
    expect(presetScenario(scenarios, 'scenario LIBRE')?.id).toBe('x');
    expect(presetScenario(scenarios, null)).toBeNull();
    expect(orderScenarios(scenarios, null).map((s) => s.id)).toEqual(['x', 'scn_ortho_ol_debut']);
  });
  test('a session following two scenarios gives three rows', () => {
    const rows = sessionRows([
      {
        id: 's1',
        scenarios: [
          { entryId: 'e1', scenarioId: 'a', scenarioName: 'A', scenarioStepCount: 3, scenarioPhotoCount: 1 },
          { scenarioId: 'b', scenarioName: 'B', scenarioStepCount: 2, scenarioPhotoCount: 2 },
        ],
      },
      { id: 's2', kind: 'planche' },
    ]);
    expect(rows.map((r) => [r.key, r.kind])).toEqual([
      ['s1', 'session'],
      ['e1', 'scenario'],
      ['s1:b', 'scenario'],
      ['s2', 'planche'],
    ]);
  });
});

describe('specialties and classes', () => {
  test('managing order by patient count then label; choosing order by sort order', () => {
    const l = [
      { id: 'a', label: 'Zèbre', color: '', patientCount: 2, sortOrder: 0 },
      { id: 'b', label: 'Ébène', color: '', patientCount: 2, sortOrder: 2 },
      { id: 'c', label: 'Arbre', color: '', patientCount: 5, sortOrder: 1 },
    ];
    expect(orderSpecialties(l, 'managing').map((s) => s.id)).toEqual(['c', 'b', 'a']);
    expect(orderSpecialties(l, 'managing', { a: 9 }).map((s) => s.id)).toEqual(['a', 'c', 'b']);
    expect(orderSpecialties(l, 'choosing').map((s) => s.id)).toEqual(['a', 'c', 'b']);
    expect(paletteColor(0)).toBe('#7C9CFF');
    expect(paletteColor(11)).toBe('#FFB86B');
  });
  test('restore question, singular and plural', () => {
    expect(restoreQuestion('Paro', 1).message).toBe(
      "Cette spécialité a été retirée de la liste. 1 séance la porte encore.\n\n« Restaurer » la remet avec sa séance. « Recréer vide » la remet sans elle : cette séance n'aura plus de spécialité.",
    );
    expect(restoreQuestion('Paro', 3).message).toContain('3 séances la portent encore.');
    expect(restoreQuestion('Paro', 3).message).toContain("ses séances. « Recréer vide » la remet sans elles : ces séances n'auront plus");
  });
  test('an existing class typed with other case, accents or spaces is chosen instead of created', () => {
    const classes = [
      { id: '1', label: 'Classe II/1 surplomb' },
      { id: '2', label: 'Béance', isArchived: true },
    ];
    expect(findSameClass(classes, '  classe   ii/1 SURPLOMB ')?.id).toBe('1');
    expect(findSameClass(classes, 'beance')).toBeNull();
    const labels = new Map([
      ['1', 'Classe I'],
      ['2', 'Classe II'],
    ]);
    expect(classesText([], labels)).toEqual({ text: 'Classes', title: 'Choisir les classes de la séance' });
    expect(classesText(['2', '1'], labels)).toEqual({ text: 'Classe II +1', title: 'Classes : Classe II, Classe I' });
  });
});

describe('settings tab', () => {
  test('sections: the asked one, else the stored one, else general; arrows wrap', () => {
    expect(startSection('pms', 'labels')).toBe('pms');
    expect(startSection(null, 'labels')).toBe('labels');
    expect(startSection('nope', 'nope')).toBe('general');
    expect(nextSection('general', -1)).toBe('shortcuts');
    expect(nextSection('shortcuts', 1)).toBe('general');
  });
  test.each([
    [null, '…'],
    [512.4, '512 Go'],
    [100, '100 Go'],
    [24.36, '24,4 Go'],
    [7, '7 Go'],
  ])('size %s reads %s', (n, text) => {
    expect(formatGo(n).replace(/\u202f|\u00a0/g, ' ')).toBe(text);
  });
  test('disk share, receivers, exchange folder', () => {
    expect(usedShare(25, 100)).toBe(75);
    expect(usedShare(120, 100)).toBe(0);
    expect(usedShare(0, 0)).toBe(0);
    expect(canReceive({ section: 's', name: 'n', hasImport: true, modulePresent: false })).toBe(false);
    expect(canReceive({ section: 's', name: 'n', hasImport: true, modulePresent: true })).toBe(true);
    expect(folderChange('  ', '/x')).toBeNull();
    expect(folderChange(' /x ', '/x')).toBeUndefined();
    expect(folderChange('', null)).toBeUndefined();
    expect(folderChange('/y', null)).toBe('/y');
  });
});

describe('profile page', () => {
  test('initial tab and section', () => {
    expect(parseInitialTab('settings:shortcuts')).toEqual({ tab: 'settings', section: 'shortcuts' });
    expect(parseInitialTab('nouveautes')).toEqual({ tab: 'nouveautes', section: null });
    expect(parseInitialTab(null).tab).toBe('profile');
  });
  test('recent activity times', () => {
    const now = Date.UTC(2026, 11, 16, 12);
    expect(activityTime(null, now)).toBe('Récemment');
    expect(activityTime('2026-12-16 11:30:00', now)).toBe("Il y a moins d'une heure");
    expect(activityTime('2026-12-16T02:00:00Z', now)).toBe('Il y a 10h');
    expect(activityTime('2026-12-15 11:00:00', now)).toBe('Il y a 1 jour');
    expect(activityTime('2026-12-12 11:00:00', now)).toBe('Il y a 4 jours');
    expect(activityTime('2026-11-01 11:00:00', now)).toBe('01/11/2026');
  });
  test('log report failure reasons', () => {
    expect(failureReason(new ApiError('request_timeout', { code: 'TIMEOUT' }))).toBe("Le serveur n'a pas répondu à temps.");
    expect(failureReason(new Error('Aucune ligne de journal datée de moins de 7 jours dans /l'))).toBe('Aucune ligne de journal datée de moins de 7 jours dans /l');
    expect(failureReason('refusé')).toBe('refusé');
    expect(failureReason(null)).toBe('Erreur inconnue');
  });
});
