import { ageOn, fieldState, fieldToIso, formatDigits, keyAllowed, onlyDigits, parseIso, stepField } from '../src/patient/birthDate';
import { coalescedReloader, columnSubLine, enrich, filterPatients, parseDateMs, patientsToEnrich, cacheKey, relativeDays, sortPatients, splitSearchName, exportFolderOf, appendPage, sortEntries, type PatientCard } from '../src/patients/workspace';
import { compareFrench, fold, foldSpaced } from '../src/specialties/text';
import { detailsLine, kindLabel, moveSelection } from '../src/trash/trash';

const NOW = new Date(2026, 5, 15, 12, 0, 0); // 15 June 2026, local time

describe('birth-date field', () => {
  test.each([
    ['', 'empty'],
    ['3102', 'invalid'],
    ['31/02/2020', 'invalid'],
    ['29/02/2023', 'invalid'],
    ['29/02/2024', 'valid'],
    ['31/12/1999', 'valid'],
    ['16/06/2026', 'future'],
    ['15/06/2026', 'valid'],
    ['00/01/2000', 'invalid'],
    ['12/13/2000', 'invalid'],
  ])('%s is %s', (text, state) => {
    expect(fieldState(text, NOW)).toBe(state);
  });

  test('digits only, at most eight, shown with slashes', () => {
    expect(onlyDigits('1a2/3b4-5678 9')).toBe('12345678');
    expect(formatDigits('3')).toBe('3');
    expect(formatDigits('31')).toBe('31/');
    expect(formatDigits('3112')).toBe('31/12/');
    expect(formatDigits('311219')).toBe('31/12/19');
    expect(formatDigits('311219999')).toBe('31/12/1999');
    expect(fieldToIso('04/05/1975')).toBe('1975-05-04');
    expect(fieldToIso('04/05/197')).toBeNull();
  });

  test('the prefill date is taken only in the strict year-month-day form of a real date', () => {
    expect(parseIso('1975-05-04')).toEqual({ y: 1975, m: 5, d: 4 });
    for (const bad of ['1975-5-4', '04/05/1975', '2021-02-29', '1975-05-04T00:00:00', '']) expect(parseIso(bad)).toBeNull();
  });

  test('keys: digits, editing keys and Ctrl/Cmd A C V X; a ninth digit is refused', () => {
    expect(keyAllowed({ key: '5' }, 3, false)).toBe(true);
    expect(keyAllowed({ key: '5' }, 8, false)).toBe(false);
    expect(keyAllowed({ key: '5' }, 8, true)).toBe(true);
    expect(keyAllowed({ key: 'a' }, 0, false)).toBe(false);
    expect(keyAllowed({ key: '/' }, 2, false)).toBe(false);
    expect(keyAllowed({ key: 'v', ctrlKey: true }, 0, false)).toBe(true);
    expect(keyAllowed({ key: 'V', metaKey: true }, 0, false)).toBe(true);
    expect(keyAllowed({ key: 'b', ctrlKey: true }, 0, false)).toBe(false);
    for (const k of ['Backspace', 'Delete', 'Tab', 'Escape', 'Enter', 'ArrowUp', 'ArrowLeft']) expect(keyAllowed({ key: k }, 8, false)).toBe(true);
  });

  test.each([
    ['31/01/2020', 0, 1, '01/02/2020', [0, 2]],
    ['01/03/2020', 1, -1, '29/02/2020', [0, 2]],
    ['31/12/2020', 2, 1, '01/01/2021', [0, 2]],
    ['31/01/2021', 3, 1, '28/02/2021', [3, 5]],
    ['15/12/2020', 4, 1, '15/01/2021', [3, 5]],
    ['15/01/2020', 5, -1, '15/12/2019', [3, 5]],
    ['29/02/2024', 8, 1, '28/02/2025', [6, 10]],
    ['10/10/2100', 9, 1, '10/10/2100', [6, 10]],
    ['10/10/1900', 9, -1, '10/10/1900', [6, 10]],
    ['', 0, 1, '16/06/2026', [0, 2]],
    ['05', 7, -1, '05/06/2025', [6, 10]],
  ] as const)('step %s at %i by %i gives %s', (text, caret, delta, out, sel) => {
    const r = stepField(text, caret, delta, NOW);
    expect(r.text).toBe(out);
    expect([r.start, r.end]).toEqual(sel);
  });

  test('age: the birthday not reached this year counts one less', () => {
    expect(ageOn('2000-06-15', NOW)).toBe(26);
    expect(ageOn('2000-06-16', NOW)).toBe(25);
    expect(ageOn(null, NOW)).toBeNull();
  });
});

describe('patients workspace', () => {
  const nowMs = Date.UTC(2026, 5, 15, 12);
  const card = (nom: string, prenom: string, over: Partial<PatientCard> = {}): PatientCard =>
    ({ ...enrich({ id: `${nom}-${prenom}`, nom, prenom }, [], null, nowMs), ...over }) as PatientCard;

  test('French collation: accents and case ignored, numbers in order', () => {
    const names = ['émile', 'Zoé', 'Eloïse', 'éric', 'Patient 10', 'Patient 9', 'Çava', 'caron', 'Ébène'];
    expect([...names].sort(compareFrench)).toEqual(['caron', 'Çava', 'Ébène', 'Eloïse', 'émile', 'éric', 'Patient 9', 'Patient 10', 'Zoé']);
    expect(fold('Hélène ÇA')).toBe('helene ca');
    expect(foldSpaced('  Classe   II  ')).toBe('classe ii');
  });

  test('alphabetical sorts on last then first name, or the reverse', () => {
    const list = [card('Émard', 'Zoé'), card('emard', 'Anne'), card('Durand', 'Bob'), card('Zola', 'Émile')];
    expect(sortPatients(list, 'alpha').map((c) => `${c.nom} ${c.prenom}`)).toEqual(['Durand Bob', 'emard Anne', 'Émard Zoé', 'Zola Émile']);
    expect(sortPatients(list, 'alphaPrenomNom').map((c) => c.prenom)).toEqual(['Anne', 'Bob', 'Émile', 'Zoé']);
  });

  test('date sorts put patients without a date last; counts sort descending', () => {
    const list = [card('A', 'a', { lastVisitMs: null, photosCount: 3 }), card('B', 'b', { lastVisitMs: 5, photosCount: 9 }), card('C', 'c', { lastVisitMs: 10, photosCount: 1 })];
    expect(sortPatients(list, 'lastVisit').map((c) => c.nom)).toEqual(['C', 'B', 'A']);
    expect(sortPatients(list, 'photosCount').map((c) => c.nom)).toEqual(['B', 'A', 'C']);
  });

  test('the filter matches either name order and ignores accents', () => {
    const list = [card('Lefèvre', 'Hélène'), card('Martin', 'Paul')];
    expect(filterPatients(list, ' helene lef').map((c) => c.nom)).toEqual(['Lefèvre']);
    expect(filterPatients(list, 'LEFEVRE HEL').map((c) => c.nom)).toEqual(['Lefèvre']);
    expect(filterPatients(list, 'paul martin').map((c) => c.nom)).toEqual(['Martin']);
    expect(filterPatients(list, 'zz')).toEqual([]);
    expect(filterPatients(list, '  ')).toHaveLength(2);
  });

  test('enrichment: counts, visits, last capture without boards, dominant specialty', () => {
    const c = enrich(
      { id: 'p', nom: 'N', prenom: 'P', dateNaissance: '2000-06-16' },
      [
        { id: 's1', title: 'Bilan', capturedAt: '2026-06-10 09:00:00', photosCount: 4, specialtyId: 'ortho' },
        { id: 's2', title: 'Planches patient', capturedAt: '2026-06-14 09:00:00', lastPhotoAddedAt: '2026-06-14T10:00:00Z', photosCount: 2, specialtyId: 'paro' },
        { id: 's3', title: 'Suivi', capturedAt: '2026-06-01 09:00:00', lastPhotoAddedAt: '2026-06-12 08:00:00', photosCount: 1, specialtyId: 'ortho' },
      ],
      { lastOpenedAt: null, openCount: 3 },
      nowMs,
    );
    expect(c.age).toBe(25);
    expect(c.photosCount).toBe(7);
    expect(c.sessionsCount).toBe(3);
    expect(c.lastVisitMs).toBe(Date.UTC(2026, 5, 14, 9));
    expect(c.lastVisitDays).toBe(1);
    expect(c.lastCaptureMs).toBe(Date.UTC(2026, 5, 12, 8));
    expect(c.dominantSpecialtyId).toBe('ortho');
    expect(c.openCount).toBe(3);
    expect(parseDateMs('2026-06-10')).toBe(Date.UTC(2026, 5, 10));
  });

  test('only patients whose signature or record changed are enriched again', () => {
    const a = { id: 'a', nom: 'A', prenom: 'a' };
    const b = { id: 'b', nom: 'B', prenom: 'b' };
    const cache = new Map([['a', { key: cacheKey('s1', a) }], ['b', { key: cacheKey('s1', b) }]]);
    expect(patientsToEnrich([a, b], { a: 's1', b: 's2' }, cache)).toEqual([b]);
    expect(patientsToEnrich([a, { ...b, nom: 'BB' }], { a: 's1', b: 's1' }, cache).map((p) => p.id)).toEqual(['b']);
    expect(patientsToEnrich([a, b], null, cache)).toHaveLength(2);
  });

  test.each([
    [null, 'Jamais'], [0, "Aujourd'hui"], [1, 'Hier'], [6, 'Il y a 6j'], [7, 'Il y a 1sem'], [29, 'Il y a 4sem'],
    [30, 'Il y a 1mois'], [364, 'Il y a 12mois'], [365, 'Il y a 1an'], [900, 'Il y a 2an'],
  ] as const)('relative date of %s days: %s', (days, text) => {
    expect(relativeDays(days)).toBe(text);
  });

  test('creation names from the search, export folder, sub lines, paging', () => {
    expect(splitSearchName('  Dupont  Jean Pierre ')).toEqual({ nom: 'Dupont', prenom: 'Jean Pierre' });
    expect(splitSearchName('Dupont')).toEqual({ nom: 'Dupont', prenom: '' });
    expect(exportFolderOf('/exports/', { nom: 'Dupont', prenom: 'Jean' })).toBe('/exports/Jean Dupont');
    expect(exportFolderOf('/exports', { nom: ' ', prenom: '' })).toBe('/exports/inconnu');
    expect(columnSubLine(1, 'other', 'Date de séance')).toBe('1 séance · triée par date de séance');
    expect(columnSubLine(3, 'cases', 'Date de création')).toBe('3 cas cliniques · triées par date de création');
    let r = { sessions: { total: 45, items: Array.from({ length: 20 }, (_, i) => ({ i })) } };
    r = appendPage(r, 'sessions', { total: 45, items: Array.from({ length: 20 }, (_, i) => ({ i: i + 20 })) }) as typeof r;
    r = appendPage(r, 'sessions', { total: 45, items: Array.from({ length: 5 }, (_, i) => ({ i: i + 40 })) }) as typeof r;
    expect(r.sessions.items.map((x) => x.i)).toEqual(Array.from({ length: 45 }, (_, i) => i));
    const sorted = sortEntries([{ id: 'a', capturedAt: null, createdAt: '2026-01-01' }, { id: 'b', capturedAt: '2026-02-01' }, { id: 'c', capturedAt: '2026-03-01' }], 'capturedAt');
    expect(sorted.map((s) => s.id)).toEqual(['c', 'b', 'a']);
  });

  test('a burst of outside changes reloads once, plus once more if events came during the run', async () => {
    vi.useFakeTimers();
    try {
      let runs = 0;
      let release: () => void = () => undefined;
      const r = coalescedReloader(() => {
        runs++;
        return new Promise<void>((res) => (release = res));
      });
      for (let i = 0; i < 5; i++) {
        r.trigger();
        await vi.advanceTimersByTimeAsync(100);
      }
      expect(runs).toBe(0);
      await vi.advanceTimersByTimeAsync(400);
      expect(runs).toBe(1);
      r.trigger();
      r.trigger();
      await vi.advanceTimersByTimeAsync(400); // fires during the run: only marks
      expect(runs).toBe(1);
      release();
      await vi.advanceTimersByTimeAsync(0);
      expect(runs).toBe(1);
      await vi.advanceTimersByTimeAsync(400);
      expect(runs).toBe(2);
      release();
      await vi.advanceTimersByTimeAsync(2000);
      expect(runs).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('trash rows', () => {
  test('details lines by kind', () => {
    expect(detailsLine({ id: '1', kind: 'patient', label: 'Durand Alice', patientLabel: 'Durand Alice', sessionCount: 2, photoCount: 5, deletedAt: '2026-06-01T10:20:30Z' })).toBe(
      'Durand Alice — 2 séance(s), 5 photo(s) · supprimé le 2026-06-01 10:20',
    );
    expect(detailsLine({ id: '2', kind: 'photo', label: 'IMG_1.jpg', patientLabel: 'Durand Alice', sessionLabel: 'Bilan', deletedAt: '2026-06-01T10:20:30Z' })).toBe(
      'Durand Alice — Bilan · supprimé le 2026-06-01 10:20',
    );
    expect(detailsLine({ id: '3', kind: 'session', label: 'Bilan', photoCount: 0, deletedAt: '2026-06-01 10:20:30' })).toBe('0 photo(s) · supprimé le 2026-06-01 10:20');
    expect(kindLabel('mystère')).toBe('Photo');
  });
  test('arrow selection is bounded and starts at the first item', () => {
    const items = [{ id: 'a' }, { id: 'b' }];
    expect(moveSelection([], null, 1)).toBeNull();
    expect(moveSelection(items, null, -1)).toBe('a');
    expect(moveSelection(items, 'a', -1)).toBe('a');
    expect(moveSelection(items, 'a', 1)).toBe('b');
    expect(moveSelection(items, 'b', 1)).toBe('b');
  });
});
