import { headerPatient, multiViewCountText } from '../../src/session/sessionText';
import { patientDisplayName, patientInitials } from '../../src/shared/patientName';
import { photoPatient } from '../../src/session/library/libraryView';
import {
  deleteAllText,
  deleteOneText,
  deleteSeveralText,
  displayedPhotos,
  filterStats,
  nextAfterDeletion,
  realPhotoCount,
  sessionTypeLabel,
  sortPhotos,
  stepOrderOf,
  visiblePhotos,
  type DisplayState,
} from '../../src/session/rules/order';
import type { PhotoRecord } from '../../src/session/types';

const ph = (id: string, over: Partial<PhotoRecord> = {}): PhotoRecord => ({ id, createdAt: '2024-01-01T10:00:00Z', ...over });
const ids = (l: PhotoRecord[]) => l.map((p) => p.id);

describe('photo order', () => {
  test.each<[string, PhotoRecord[], string[]]>([
    [
      'shooting time first (EXIF time wins over creation time)',
      [ph('a', { capturedAtExif: '2024-01-01T12:00:00Z', createdAt: '2024-01-01T08:00:00Z' }), ph('b', { createdAt: '2024-01-01T11:00:00Z' })],
      ['b', 'a'],
    ],
    ['derived photos after every original, even older ones', [ph('d', { parentId: 'o', createdAt: '2020-01-01T00:00:00Z' }), ph('o')], ['o', 'd']],
    [
      'French numeric names: IMG_2 before IMG_10',
      [ph('x', { originalFilename: 'IMG_10.jpg' }), ph('y', { originalFilename: 'IMG_2.jpg' }), ph('z', { originalFilename: 'IMG_1.jpg' })],
      ['z', 'y', 'x'],
    ],
    [
      'accents and case are compared at base level, original name before file name',
      [ph('1', { originalFilename: 'éte.jpg', filename: 'zzz.jpg' }), ph('2', { filename: 'Ete.jpg' }), ph('3', { filename: 'd.jpg' })],
      ['3', '1', '2'],
    ],
    ['same time and name: the id as text decides', [ph('b2', { filename: 'a.jpg' }), ph('b10', { filename: 'a.jpg' })], ['b10', 'b2']],
    ['a repeated id keeps its first record', [ph('a', { filename: 'first' }), ph('b', { filename: 'z' }), ph('a', { filename: 'second' })], ['a', 'b']],
  ])('%s', (_name, input, expected) => {
    const out = sortPhotos(input);
    expect(ids(out)).toEqual(expected);
    if (_name.startsWith('a repeated')) expect(out[0].filename).toBe('first');
  });

  test('scenario step positions come first, photos without a step last', () => {
    const steps = stepOrderOf([
      { id: 's1', position: 2 },
      { id: 's2', position: 1 },
    ]);
    const list = [
      ph('free', { createdAt: '2000-01-01T00:00:00Z' }),
      ph('on1', { scenarioStepId: 's1' }),
      ph('on2', { scenarioStepId: 's2', createdAt: '2030-01-01T00:00:00Z' }),
      ph('unknownStep', { scenarioStepId: 'other', createdAt: '2001-01-01T00:00:00Z' }),
    ];
    expect(ids(sortPhotos(list, steps))).toEqual(['on2', 'on1', 'free', 'unknownStep']);
    // Without a step order, time alone.
    expect(ids(sortPhotos(list))).toEqual(['free', 'unknownStep', 'on1', 'on2']);
  });

  test('ordered virtual mode keeps the given order, photos outside it last', () => {
    const list = [ph('a'), ph('b', { createdAt: '1990-01-01T00:00:00Z' }), ph('c'), ph('stray', { createdAt: '1980-01-01T00:00:00Z' })];
    const steps = stepOrderOf([{ id: 's', position: 0 }]);
    expect(ids(sortPhotos(list, steps, ['c', 'a', 'b']))).toEqual(['c', 'a', 'b', 'stray']);
  });
});

describe('filmstrip filter', () => {
  const list = [
    ph('r3', { colorLabel: 'red', rating: 3 }),
    ph('none5', { rating: 5 }),
    ph('g0', { colorLabel: 'green' }),
    ph('other', { scenarioStepId: 'foreign', rating: 1 }),
    ph('mine', { scenarioStepId: 'mine', rating: 3 }),
  ];
  test.each<[string, Parameters<typeof visiblePhotos>[1], Parameters<typeof visiblePhotos>[2], string[]]>([
    ['empty filter shows all', { colors: [], minRating: 0 }, undefined, ['r3', 'none5', 'g0', 'other', 'mine']],
    ['"none" matches unlabelled photos', { colors: ['none'], minRating: 0 }, undefined, ['none5', 'other', 'mine']],
    ['colours and minimum rating combine', { colors: ['red', 'none'], minRating: 3 }, undefined, ['r3', 'none5', 'mine']],
    ['an exact ratings list replaces the minimum', { colors: [], minRating: 4, ratings: [1, 3] }, undefined, ['r3', 'other', 'mine']],
    ['scenario mode hides photos on another scenario\'s step', { colors: [], minRating: 0 }, { mode: true, stepIds: new Set(['mine']) }, ['r3', 'none5', 'g0', 'mine']],
    ['outside scenario mode they stay', { colors: [], minRating: 0 }, { mode: false, stepIds: new Set(['mine']) }, ['r3', 'none5', 'g0', 'other', 'mine']],
  ])('%s', (_n, filter, scenario, expected) => {
    expect(ids(visiblePhotos(list, filter, scenario))).toEqual(expected);
  });

  test('stats count colours (unlabelled as none) and ratings 1..5 over the whole list', () => {
    const visible = visiblePhotos(list, { colors: ['red'], minRating: 0 });
    const s = filterStats(list, visible);
    expect(s).toMatchObject({ total: 5, filtered: 1, byRating: { 1: 1, 2: 0, 3: 2, 4: 0, 5: 1 } });
    expect(s.byColor).toMatchObject({ none: 3, red: 1, green: 1, blue: 0 });
  });
});

describe('displayed photos', () => {
  const base: DisplayState = { viewMode: 'single', currentId: null, multiSelected: [], slots: [], photos: [], visible: [] };

  test('scenario mode: one entry per step, the newest photo on it, else a placeholder; deleted photos ignored', () => {
    const photos = [
      ph('old', { scenarioStepId: 's1', createdAt: '2024-01-01T10:00:00Z' }),
      ph('new', { scenarioStepId: 's1', createdAt: '2024-01-02T10:00:00Z' }),
      ph('gone', { scenarioStepId: 's1', createdAt: '2024-01-03T10:00:00Z', deletedAt: '2024-01-04' }),
      ph('free'),
    ];
    const out = displayedPhotos({
      ...base,
      viewMode: 'scenario',
      photos,
      visible: photos,
      scenarioSteps: [
        { id: 's1', name: 'Face', position: 0 },
        { id: 's2', name: 'Profil droit', position: 1 },
        { id: 's3', name: 'Sourire', position: 2 },
      ],
      missingSlots: [{ stepId: 's2', path: '/tmp/ph.jpg' }],
    });
    expect(ids(out)).toEqual(['new', 'missing:s2']);
    expect(out[1]).toMatchObject({
      filename: 'Vue manquante - Profil droit.jpg',
      width: 1600,
      height: 1067,
      orientation: 1,
      isPlaceholder: true,
      proxyPath: '/tmp/ph.jpg',
    });
    expect(realPhotoCount(out)).toBe(1);
  });

  test('multi mode: slots still visible, references excepted; otherwise the multi-selection, else the current photo', () => {
    const a = ph('a'), b = ph('b'), c = ph('c');
    const ref = { id: 'ref-1', isReference: true, isSystemRef: true };
    const multi = displayedPhotos({ ...base, viewMode: 'multi', slots: [ref, a, b, c], references: [ref], photos: [a, b, c], visible: [a, c] });
    expect(ids(multi)).toEqual(['a', 'c']);
    expect(ids(displayedPhotos({ ...base, currentId: 'a', multiSelected: ['c', 'b'], photos: [a, b, c], visible: [a] }))).toEqual(['c', 'b']);
    expect(ids(displayedPhotos({ ...base, currentId: 'b', photos: [a, b, c], visible: [a] }))).toEqual(['b']);
    expect(displayedPhotos({ ...base, photos: [] })).toEqual([]);
  });
});

describe('texts and small rules', () => {
  test('session type labels fall back to "Séance"', () => {
    expect([sessionTypeLabel('initial'), sessionTypeLabel('retention'), sessionTypeLabel('weird'), sessionTypeLabel(null)]).toEqual([
      'Bilan initial',
      'Contention',
      'Séance',
      'Séance',
    ]);
  });

  test('deletion texts', () => {
    expect(deleteOneText({ originalFilename: 'IMG_1.CR3', filename: 'x.jpg' }).text).toBe('Voulez-vous vraiment supprimer IMG_1.CR3 ?');
    expect(deleteOneText(null).name).toBe('cette photo');
    expect(deleteOneText({ filename: 'x.jpg' }).note).toBe('Elle partira dans la corbeille (restaurable 30 jours).');
    expect(deleteSeveralText(3)).toMatchObject({ title: 'Supprimer 3 photos ?', text: 'Vous êtes sur le point de supprimer 3 photos', note: 'Elles partiront dans la corbeille (restaurables 30 jours).' });
    expect(deleteAllText(1, false)).toMatchObject({ countLine: '1 photo va être supprimée', scope: 'de cette séance' });
    const all = deleteAllText(4, true);
    expect([all.title, all.countLine, all.all, all.scope, all.gone, all.restoreLead + all.restoreDays + all.restoreTail, all.confirmLabel]).toEqual([
      'Attention !',
      '4 photos vont être supprimées',
      'TOUTES LES IMAGES',
      'de la bibliothèque',
      'partiront dans la corbeille.',
      'Restaurables pendant 30 jours (menu → Corbeille).',
      'Tout supprimer',
    ]);
  });

  test.each<[string, string, string | null, string | null]>([
    ['current deleted in the middle: the photo now at its index', 'b', 'b', 'c'],
    ['current deleted at the end: the last one', 'c', 'c', 'b'],
    ['another photo deleted: the current stays', 'a', 'c', 'c'],
  ])('after deletion: %s', (_n, deleted, current, expected) => {
    expect(nextAfterDeletion([ph('a'), ph('b'), ph('c')], deleted, current)).toBe(expected);
  });

  test('deleting the only photo leaves no current photo', () => {
    expect(nextAfterDeletion([ph('a')], 'a', 'a')).toBeNull();
  });
});

describe('the patient in the session header', () => {
  const martin = { nom: 'Martin', prenom: 'Sophie' };
  const deDion = { nom: 'De Dion', prenom: 'Marie' };
  test.each([
    ['the record, in the home list\'s order', martin, null, 'Sophie Martin', 'nomPrenom', 'Martin Sophie', 'SM'],
    ['the record, "Prénom, Nom"', martin, null, 'Martin Sophie', 'prenomNom', 'Sophie Martin', 'SM'],
    // The first frame, before the record: the names handed in, in the same order (not the text "Sophie Martin").
    ['until it is read, the names handed in', null, martin, 'Sophie Martin', 'nomPrenom', 'Martin Sophie', 'SM'],
    ['a last name of two words', deDion, null, 'De Dion Marie', 'nomPrenom', 'De Dion Marie', 'MD'],
    ['a record with one name only', { nom: 'Martin', prenom: ' ' }, null, 'x', 'nomPrenom', 'Martin', 'M'],
    ['only a name text (a clinical case)', null, null, 'Cas de Léa', 'nomPrenom', 'Cas de Léa', 'CD'],
    ['nothing known', null, { nom: null, prenom: null }, null, 'nomPrenom', 'Patient', 'P'],
  ] as const)('%s', (_, record, handed, text, order, name, initials) => {
    expect(headerPatient(record, handed, text, order)).toEqual({ name, initials });
  });

  test('one name and one set of initials for every screen', () => {
    expect(patientDisplayName(martin, 'nomPrenom')).toBe('Martin Sophie');
    expect(patientDisplayName(martin, 'prenomNom')).toBe('Sophie Martin');
    expect(patientDisplayName({ nom: ' Martin ', prenom: null }, 'prenomNom')).toBe('Martin');
    expect([martin, deDion, { nom: 'élie', prenom: '' }, {}].map(patientInitials)).toEqual(['SM', 'MD', 'É', '?']);
  });
});

test.each([
  ['two of a session of 8', 2, 8, [], '2 / 8 images'],
  ['a reference beside one photo of 8', 2, 8, ['ref-1'], '2 / 9 images'],
  ['one photo alone', 1, 1, [], '1 / 1 image'],
])('multi-view count, %s: "%s"', (_n, shown, listed, extra, text) => {
  const visible = Array.from({ length: listed }, (_, i) => ({ id: `p${i}` }));
  const slots = [...extra.map((id) => ({ id })), ...visible.slice(0, shown - extra.length)];
  expect(multiViewCountText(slots, visible)).toBe(text);
});

test.each([
  ['the names apart, in the home list\'s order', { patientName: 'De Dion Marie', patientNom: 'De Dion', patientPrenom: 'Marie' }, 'De Dion Marie', 'MD'],
  ['only the name text', { patientName: 'Martin Sophie' }, 'Martin Sophie', 'MS'],
])('a library photo\'s patient: %s', (_n, photo, name, initials) => {
  expect(photoPatient(photo)).toEqual({ name, initials });
});
