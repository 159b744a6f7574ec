import { describe, expect, it } from 'vitest';
import {
  captureBadgeLabel,
  captureIsLive,
  captureStatusSummary,
  ftpDisplayName,
  ftpProgress,
  importErrorLines,
  importSummaryToast,
  megabytes,
  pendingCount,
  pendingWaitLine,
  photoCounterLines,
  reportGate,
  stageLabel,
  stageProgress,
} from '../../../src/session/capture/captureRules';
import {
  bufferCountText,
  identityLine,
  importSummaryLine,
  orientationRule,
  orientationValue,
  shortenPath,
  splitPin,
  withOrientation,
} from '../../../src/session/capture/panelRules';
import { choiceList, editorSave, gridShape, moveFocus, readSlotDrop, slotDropCommand, stepPhotos } from '../../../src/session/capture/scenarioRules';
import { scopeDigest, sha256Hex } from '../../../src/session/capture/sha256';

describe('FTP progress', () => {
  it.each([
    [0, 10],
    [6_000_000, 32],
    [60_000_000, 45],
    [-5, 10],
  ])('%d bytes → %d', (bytes, progress) => expect(ftpProgress(bytes)).toBe(progress));
  it('names the file with its size in megabytes, decimal comma', () => {
    expect(megabytes(6_000_000)).toBe('6,0 Mo');
    expect(ftpDisplayName('DSC_0001.JPG', 6_000_000)).toBe('DSC_0001.JPG · 6,0 Mo');
    expect(ftpDisplayName('DSC_0001.JPG', 0)).toBe('DSC_0001.JPG');
  });
});

describe('pipeline stages', () => {
  it('labels and default progress', () => {
    expect(stageLabel('generating_thumb')).toBe('Génération miniature...');
    expect(stageLabel('mystery')).toBe('mystery');
    expect(stageProgress('hashing')).toBe(80);
    expect(stageProgress('hashing', 83)).toBe(83);
    expect(stageProgress('processing')).toBe(0);
  });
});

describe('pending count', () => {
  const mobile = (stage: string) => ({ taskId: 'mobile-reception', filename: 'Photo du mobile', stage, progress: 10 });
  it.each([
    [{ receiving: 1, stalled: 3, ingesting: 0 }, null, null, 1],
    [{ receiving: 0, stalled: 0, ingesting: 2 }, 'processing', null, 3],
    [null, 'receiving', mobile('receiving'), 2],
    [null, 'done', mobile('done'), 0],
    [{ receiving: 0, ingesting: 0 }, null, mobile('error'), 0],
  ] as const)('%j %s %j → %d', (ftp, canon, pipe, n) => expect(pendingCount(ftp, canon, pipe)).toBe(n));
  it.each([
    [1, 'Une photo arrive encore du boîtier.'],
    [2, '2 photos arrivent encore du boîtier.'],
    [14, '14 photos arrivent encore du boîtier.'],
  ])('wait line for %d', (n, line) => expect(pendingWaitLine(n)).toBe(line));
});

describe('summaries', () => {
  it('import toast: skipped when nothing but imports', () => {
    expect(importSummaryToast({ imported: 4, duplicates: 0, errors: 0, skipped: 0 })).toBeNull();
  });
  it('import toast: parts, plurals and at most three error lines', () => {
    const t = importSummaryToast({
      imported: 2,
      duplicates: 1,
      errors: 4,
      skipped: 2,
      skippedExtensions: ['psd', 'txt'],
      errorDetails: [1, 2, 3, 4].map((i) => ({ filename: `f${i}.jpg`, error: 'illisible' })),
    })!;
    expect(t.title).toBe('Import terminé');
    expect(t.description.split('\n')).toEqual([
      '2 photos importées, 1 doublon ignoré, 4 erreurs, 2 fichiers ignorés (extension non supportée: psd, txt)',
      '« f1.jpg » — illisible',
      '« f2.jpg » — illisible',
      '« f3.jpg » — illisible',
    ]);
    expect(t.destructive).toBe(true);
  });
  it('import error lines name each file once', () => {
    const full = 'Disque plein : plus de place sur le disque de « /srv/Cabinet » pour « IMG_0002.JPG »';
    expect(
      importErrorLines([
        { filename: 'IMG_0002.JPG', error: full },
        { filename: 'scan.bmp', error: 'Format invalide: Extension non supportée: bmp' },
        { filename: '', error: 'Erreur réseau: refusé' },
        { filename: 'x.jpg', error: 'illisible' },
      ]),
    ).toEqual([full, '« scan.bmp » — Format invalide: Extension non supportée: bmp', 'Erreur réseau: refusé']);
    expect(importErrorLines(undefined)).toEqual([]);
  });
  it('capture status by method', () => {
    expect(captureStatusSummary('ftp', { ftpConnected: true })).toBe('Appareil connecté');
    expect(captureStatusSummary('ftp', {})).toBe('En attente');
    expect(captureStatusSummary('ccapi', { ccapiLink: 'reconnecting', ccapiConnected: true })).toBe('Boîtier injoignable, reconnexion…');
    expect(captureStatusSummary('import', {})).toBeNull();
    expect(captureStatusSummary('hotfolder', {})).toBeNull();
  });
  it('photo counter', () => {
    expect(photoCounterLines({ photoCount: 1, deletedCount: 0, scenario: null })).toEqual(['1 photo']);
    expect(photoCounterLines({ photoCount: 3, deletedCount: 2, scenario: { filled: 2, total: 3, nextStepName: 'Profil' } })).toEqual([
      '3 photos',
      '2 / 3 slots',
      'Prochaine : Profil',
      '2 supprimées',
    ]);
    expect(photoCounterLines({ photoCount: 3, deletedCount: 0, scenario: { filled: 3, total: 3, nextStepName: null } })[2]).toBe(
      'Scénario complet — les photos suivantes vont dans le filmstrip',
    );
  });
  it('import panel summary line', () => {
    expect(importSummaryLine({ imported: 3, duplicates: 2, errors: 0, skippedExtensions: ['psd', 'txt'] })).toBe(
      '3 photos importées · 2 déjà présentes · format non pris en charge : psd, txt',
    );
    expect(importSummaryLine({ imported: 1, duplicates: 0, errors: 1 })).toBe('1 photo importée · 1 en erreur');
  });
});

describe('scope digest', () => {
  it('is SHA-256 of the trimmed lower-case e-mail', () => {
    expect(sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    expect(sha256Hex('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(sha256Hex('a'.repeat(200))).toBe('c2a908d98f5df987ade41b5fce213067efbcc21ef2240212a41e54b5e7c28ae5');
    expect(scopeDigest('  Zoe.Martin@Cabinet.TEST ')).toBe(sha256Hex('zoe.martin@cabinet.test'));
    expect(scopeDigest('zoé@cabinet.test')).toMatch(/^[0-9a-f]{64}$/);
  });
});

describe('Nikon', () => {
  it.each([
    ['1234', ['12', '34']],
    ['123456', ['123', '456']],
    ['1234567', ['1234', '567']],
    ['12345678', ['1234', '5678']],
    ['12345', ['12345']],
  ])('PIN %s', (pin, groups) => expect(splitPin(pin)).toEqual(groups));
  it('buffer count', () => {
    expect(bufferCountText({ received: 3, expected: 7, currentFilename: 'a.NEF', currentPct: 40 })).toBe('4/7');
    expect(bufferCountText({ received: 5, expected: 0 })).toBe('5 reçues');
    expect(bufferCountText({ received: 1, expected: 0 })).toBe('1 reçue');
    expect(bufferCountText({ received: 8, expected: 7 })).toBe('8 reçues');
  });
  it('identity line', () => {
    expect(identityLine(null, false, false)).toBe('Ce PC');
    expect(identityLine({ origin: 'inheritedWtuMacOs', platform: 'macos' }, false, false)).toBe('Identité WTU (ce Mac)');
    expect(identityLine({ origin: 'freshlyGenerated', platform: 'linux' }, false, false)).toBe('Nouveau PC');
    expect(identityLine({ origin: 'existingLocal' }, false, true)).toBe('En attente du PIN');
    expect(identityLine({ origin: 'existingLocal' }, true, true)).toBe('Appairé');
  });
});

describe('hot folder path', () => {
  it('keeps 45 characters, shortens 46 to "..." and the last 42', () => {
    const p45 = '/' + 'a'.repeat(44);
    const p46 = '/b' + 'c'.repeat(44);
    expect(shortenPath(p45)).toBe(p45);
    expect(shortenPath(p46)).toBe('...' + 'c'.repeat(42));
  });
});

describe('orientation', () => {
  it.each([
    [null, 'auto'],
    [{ mode: 'Auto' }, 'auto'],
    [{ mode: 'Force', value: 6 }, 'force_6'],
    [{ mode: 'RotateFromExif', value: 180 }, 'rotate_180'],
    [{ mode: 'Force', value: 5 }, 'auto'],
    [{ mode: 'Sideways', value: 1 }, 'auto'],
  ])('%j reads as %s', (rule, value) => expect(orientationValue(rule)).toBe(value));
  it('writes the rule, applies it to FTP and Canon, keeps the rest', () => {
    expect(orientationRule('nonsense')).toEqual({ mode: 'Auto' });
    const cs = { lastAcquisitionMethod: 'ftp', hotfolderWatchPath: '/srv/drop', applyToFtp: false, applyToCcapi: false, orientationOverride: { mode: 'Auto' } };
    expect(withOrientation(cs, 'rotate_180')).toEqual({
      lastAcquisitionMethod: 'ftp',
      hotfolderWatchPath: '/srv/drop',
      applyToFtp: true,
      applyToCcapi: true,
      orientationOverride: { mode: 'RotateFromExif', value: 180 },
    });
  });
});

describe('scenario slots', () => {
  it.each([
    [1, 1, 1],
    [2, 1, 2],
    [3, 2, 2],
    [4, 2, 2],
    [6, 2, 3],
    [7, 2, 4],
    [10, 2, 5],
    [12, 3, 4],
    [15, 3, 5],
    [20, 4, 6],
  ])('%d steps → %d × %d', (n, rows, cols) => expect(gridShape(n)).toEqual({ rows, cols }));
  it('a step shows the live photo created last', () => {
    const steps = [{ id: 's1', name: 'Face' }, { id: 's2', name: 'Profil' }];
    const m = stepPhotos(steps, [
      { id: 'a', scenarioStepId: 's1', createdAt: '2026-01-01T10:00:00Z' },
      { id: 'b', scenarioStepId: 's1', createdAt: '2026-01-01T11:00:00Z' },
      { id: 'c', scenarioStepId: 's1', createdAt: '2026-01-01T12:00:00Z', deletedAt: '2026-01-02' },
      { id: 'd', scenarioStepId: 'other', createdAt: '2026-01-01T12:00:00Z' },
    ]);
    expect(m.get('s1')?.id).toBe('b');
    expect(m.has('s2')).toBe(false);
    expect(m.size).toBe(1);
  });
  it('arrow keys stay inside the grid', () => {
    expect(moveFocus(0, 'ArrowLeft', 7, 4)).toBe(0);
    expect(moveFocus(0, 'ArrowDown', 7, 4)).toBe(4);
    expect(moveFocus(4, 'ArrowDown', 7, 4)).toBe(4);
    expect(moveFocus(5, 'ArrowUp', 7, 4)).toBe(1);
  });
  it('editor save', () => {
    expect(editorSave('  ', [{ name: 'Face', hint: '' }])).toEqual({ error: 'Donnez un nom au scénario.' });
    expect(editorSave('Bilan', [{ name: '  ', hint: 'x' }])).toEqual({ error: 'Ajoutez au moins une étape.' });
    expect(editorSave(' Bilan ', [{ id: 's1', name: ' Face ', hint: ' f/11 ' }, { name: '', hint: '' }, { name: 'Profil', hint: ' ' }])).toEqual({
      name: 'Bilan',
      steps: [{ id: 's1', name: 'Face', hint: 'f/11' }, { name: 'Profil', hint: null }],
    });
  });
  it('choice list puts the specialty first', () => {
    const l = [
      { id: 'a', specialtyId: 'x' },
      { id: 'b', specialtyId: 'y' },
      { id: 'c', specialtyId: 'y', isArchived: true },
      { id: 'd', specialtyId: null },
    ];
    expect(choiceList(l, 'y').map((s) => s.id)).toEqual(['b', 'a', 'd']);
  });
});

describe('reports while a camera gallery works', () => {
  it('are held while it is busy and given in their order once it is done; at once otherwise', () => {
    const gate = reportGate();
    const out: string[] = [];
    gate.report(() => out.push('avant'));
    gate.setBusy(true);
    gate.report(() => out.push('erreur FTP'));
    gate.report(() => out.push('Import terminé'));
    expect(out).toEqual(['avant']);
    gate.setBusy(false);
    expect(out).toEqual(['avant', 'erreur FTP', 'Import terminé']);
    gate.report(() => out.push('après'));
    gate.setBusy(false);
    expect(out).toEqual(['avant', 'erreur FTP', 'Import terminé', 'après']);
  });
});

describe('capture badge', () => {
  it.each([
    [true, 'mobile', 'Mobile'],
    [true, 'ccapi', 'Canon'],
    [true, 'nikon', 'Nikon WiFi'],
    [true, 'ftp', 'FTP'],
    [true, 'hotfolder', 'Dossier surveillé'],
    [true, 'import', null],
    [false, 'ftp', null],
    [true, null, null],
  ] as const)('active %s with %s reads %s', (active, method, label) => {
    expect(captureBadgeLabel(active, method)).toBe(label);
  });
});

describe('live capture mark', () => {
  it.each([
    ['ftp', { active: true, ftpConnected: true }, true],
    ['ftp', { active: true, ftpConnected: false }, false],
    ['mobile', { active: true, mobileConnected: true }, true],
    ['ccapi', { active: true, ccapiConnected: true }, true],
    ['nikon', { active: true, nikonConnected: true }, true],
    ['hotfolder', { active: true, hotFolderWatched: true }, true],
    ['hotfolder', { active: false, hotFolderWatched: true }, false],
    ['import', { active: true }, false],
  ] as const)('%s %j is live: %s', (method, o, live) => {
    expect(captureIsLive(method, o)).toBe(live);
  });
});

describe('drops on a slot', () => {
  const data = (m: Record<string, string>) => (t: string) => m[t] ?? '';
  it.each([
    ['a strip photo (page drag type)', { 'application/x-ostrel-photo': 'p1' }, { kind: 'photo', photoId: 'p1' }],
    ['a strip photo (JSON)', { 'application/json': '{"type":"filmstrip-photo","photoId":"p2"}' }, { kind: 'photo', photoId: 'p2' }],
    ['another slot', { 'application/json': '{"type":"scenario-slot","stepId":"s1"}' }, { kind: 'slot', stepId: 's1' }],
    ['something else', { 'application/json': '{"type":"reference-images"}' }, null],
    ['broken JSON', { 'application/json': '{' }, null],
  ] as const)('%s', (_n, m, want) => {
    expect(readSlotDrop(data(m as Record<string, string>))).toEqual(want);
  });

  it('places a photo, swaps two slots, and does nothing on the same slot', () => {
    expect(slotDropCommand({ kind: 'photo', photoId: 'p1' }, 'S', 's2')).toEqual({ cmd: 'photo_set_scenario_step', args: { photoId: 'p1', stepId: 's2' } });
    expect(slotDropCommand({ kind: 'slot', stepId: 's1' }, 'S', 's2')).toEqual({ cmd: 'session_scenario_swap', args: { sessionId: 'S', stepA: 's1', stepB: 's2' } });
    expect(slotDropCommand({ kind: 'slot', stepId: 's2' }, 'S', 's2')).toBeNull();
    expect(slotDropCommand(null, 'S', 's2')).toBeNull();
  });
});
