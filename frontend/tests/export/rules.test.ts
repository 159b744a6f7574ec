import { describe, expect, it } from 'vitest';
import {
  activePastille,
  addNamingVariable,
  anonymizeList,
  awaitsDetection,
  applyPastilleTo,
  applyRemote,
  canonicalJson,
  canCopy,
  commonFolder,
  copyDialogKey,
  copyDoneToast,
  copyingText,
  DEFAULT_FILE_SETTINGS,
  DEFAULT_LOCATION,
  DEFAULT_NAMES,
  DEFAULT_WATERMARK,
  exampleFileName,
  boardOutputFolder,
  examplePath,
  patientFolderName,
  exportSettingsOf,
  exportScreenKey,
  initialExportMode,
  exportWatermark,
  findPastilleByName,
  namingTags,
  newAnonEntry,
  normalizeFileSettings,
  normalizeSubfolder,
  outputFolderFor,
  pasteShortcut,
  pastilleInput,
  pastillesOf,
  pastilleSummary,
  readCopyMode,
  removeNamingTag,
  singleFolderName,
  unblurredPhotoIds,
  maskingStep,
  watermarkBox,
  watermarkDragTo,
  watermarkResize,
  type AnonEntry,
  type Recipe,
  type SharedSource,
} from '../../src/export/rules';

describe('file settings normalisation', () => {
  it.each([
    [{}, DEFAULT_FILE_SETTINGS],
    [{ format: 'png', quality: 'x', scaleMode: 'fit', scaleValue: null }, DEFAULT_FILE_SETTINGS],
    [{ format: 'original', quality: 140.6, scaleMode: 'long_edge', scaleValue: 12.4, sharpenAmount: 3, noUpscale: false }, { format: 'original', quality: 100, scaleMode: 'long_edge', scaleValue: 100, sharpenAmount: 0, noUpscale: false }],
    [{ quality: 0, scaleValue: 99999, noUpscale: 0 }, { ...DEFAULT_FILE_SETTINGS, quality: 1, scaleValue: 20000, noUpscale: true }],
    [{ quality: 84.5, scaleMode: 'fixed_height', scaleValue: 1949.5 }, { ...DEFAULT_FILE_SETTINGS, quality: 85, scaleMode: 'fixed_height', scaleValue: 1950 }],
  ])('%j', (input, out) => {
    expect(normalizeFileSettings(input)).toEqual(out);
  });
});

describe('destination', () => {
  it.each([
    ['', '{{patient_name}}/{{date}}'],
    ['{{date}}/X', '{{patient_name}}/{{date}}/X'],
    [' X / {{patient_name}} //{{session}} ', '{{patient_name}}/{{date}}/X/{{session}}'],
  ])('sub-folder %j', (input, out) => expect(normalizeSubfolder(input)).toBe(out));

  it.each([
    ['Cas / janvier: 2024', 'Cas _ janvier_ 2024'],
    ['..', '_'],
    ['.', '_'],
    [' .. ', '_'],
    ['a\\b*c?"d<e>f|g', 'a_b_c_d_e_f_g'],
    ['...', '...'],
  ])('single folder %j', (input, out) => expect(singleFolderName(input)).toBe(out));

  it('the output folder never climbs above the root', () => {
    const loc = { ...DEFAULT_LOCATION, folder: '/exports/', flatExport: true, flatFolderName: '..' };
    expect(outputFolderFor(loc)).toBe('/exports/_');
    expect(outputFolderFor({ ...loc, flatExport: false })).toBe('/exports/{{patient_name}}/{{date}}');
  });

  it('example path', () => {
    const now = new Date(2024, 0, 5, 9, 8, 7);
    const photo = { originalFilename: 'IMG_1.JPG', patientFirstName: 'Manon', patientLastName: 'Lefèvre', sessionTitle: 'Contrôle' };
    const loc = { ...DEFAULT_LOCATION, folder: 'C:/Export', subfolder: '{{patient_name}}/{{date}}/{{session}}', numbering: true };
    // A Windows root keeps Windows' separators; a root of this system, its own.
    expect(examplePath(loc, photo, 'x.jpg', 'Export', now, 120)).toBe('C:\\Export\\Manon Lefèvre\\05-01-2024\\Contrôle\\001 - x.jpg');
    const here = { ...loc, folder: '/tmp/Exports/' };
    expect(examplePath(here, photo, 'IMG_1001.jpg', 'Export', now, 3)).toBe('/tmp/Exports/Manon Lefèvre/05-01-2024/Contrôle/01 - IMG_1001.jpg');
    expect(examplePath({ ...here, folder: '/' }, photo, 'x.jpg', 'Export', now, 3)).toBe('/Manon Lefèvre/05-01-2024/Contrôle/01 - x.jpg');
    expect(examplePath({ ...here, flatExport: true, flatFolderName: 'Cas / janvier' }, photo, 'x.jpg', 'Export', now, 3)).toBe('/tmp/Exports/Cas _ janvier/01 - x.jpg');
    expect(examplePath({ ...loc, folder: '' }, photo, 'x.jpg', 'Export', now, 1)).toBe('Sélectionnez un dossier...');
  });

  it("a board's folder follows the ordinary export's rule, its session being \"Planches patient\"", () => {
    const now = new Date(2024, 0, 5, 9, 8, 7);
    const loc = { ...DEFAULT_LOCATION, folder: '/srv/exports/', subfolder: '{{patient_name}}/{{date}}/{{session}}' };
    const v = { patientName: patientFolderName({ prenom: 'Sophie', nom: 'Martin' }), recipe: 'Export', now };
    expect(boardOutputFolder(loc, v)).toBe('/srv/exports/Sophie Martin/05-01-2024/Planches patient');
    expect(boardOutputFolder({ ...loc, flatExport: true, flatFolderName: 'Cas: janvier' }, v)).toBe('/srv/exports/Cas_ janvier');
    expect(boardOutputFolder(loc, { ...v, patientName: patientFolderName({ prenom: 'A/B', nom: '' }) })).toBe('/srv/exports/A_B/05-01-2024/Planches patient');
    expect(boardOutputFolder(loc, { ...v, patientName: patientFolderName(null) })).toBe('/srv/exports/inconnu/05-01-2024/Planches patient');
  });
});

describe('naming tags', () => {
  it('splits at tokens and finds separators', () => {
    expect(namingTags('{{patient_name}}_{{date}} - x{{tag}}')).toEqual([
      { text: '{{patient_name}}', kind: 'variable' },
      { text: '_', kind: 'separator' },
      { text: '{{date}}', kind: 'variable' },
      { text: ' - x', kind: 'text' },
      { text: '{{tag}}', kind: 'variable' },
    ]);
  });
  it.each([
    ['', '{{date}}', '{{date}}'],
    ['{{tag}}', '{{date}}', '{{tag}}_{{date}}'],
    ['{{tag}}-', '{{date}}', '{{tag}}-{{date}}'],
  ])('add to %j', (t, v, out) => expect(addNamingVariable(t, v)).toBe(out));
  it.each([
    ['{{tag}}_{{date}}_{{time}}', 2, '{{tag}}_{{time}}'],
    ['{{tag}}_{{date}}', 0, '{{date}}'],
    ['{{tag}}_{{date}}', 2, '{{tag}}'],
  ])('remove tag %i of %j', (t, i, out) => expect(removeNamingTag(t, i)).toBe(out));
  it('example file name', () => {
    const now = new Date(2024, 2, 4, 13, 5, 9);
    const p = { originalFilename: 'DSC_0001.NEF', scenarioStepName: 'Face / sourire', patientFirstName: 'Jean', patientLastName: 'De La Tour' };
    expect(exampleFileName('{{patient_name}}_{{tag}}_{{date}}_{{time}}_{{counter}}', p, 'jpeg', 'Web', now)).toBe('De_La_Tour_Jean_Face_sourire_2024-03-04_13-05-09_001.jpg');
    expect(exampleFileName('{{tag}}', { originalFilename: 'DSC_0001.NEF' }, 'original', 'Web', now)).toBe('DSC_0001.NEF');
    expect(exampleFileName('{{patient_name}}', {}, 'jpeg', 'Web', now)).toBe('inconnu.jpg');
  });
});

describe('watermark geometry', () => {
  const wm = { ...DEFAULT_WATERMARK, enabled: true, text: 'ABCDE', fontSize: 50 };
  it('anchors in the free area inside the margins', () => {
    const b = watermarkBox(wm, 1000, 500);
    expect(b.margin).toBe(20);
    expect(b.h).toBe(50);
    expect(b.w).toBeCloseTo(150);
    expect(b.x).toBeCloseTo(1000 - 20 - 150);
    expect(b.y).toBeCloseTo(500 - 20 - 50);
    const tl = watermarkBox({ ...wm, position: 'top_left' }, 1000, 500);
    expect([tl.x, tl.y]).toEqual([20, 20]);
    const c = watermarkBox({ ...wm, position: 'center' }, 1000, 500);
    expect([c.x, c.y]).toEqual([20 + (1000 - 190) / 2, 20 + (500 - 90) / 2]);
  });
  it('centres a box larger than the image, uses the minimums', () => {
    const big = watermarkBox({ ...wm, fontSize: 400, text: 'x'.repeat(40) }, 100, 80);
    expect(big.margin).toBe(2);
    expect(big.h).toBe(40);
    expect(big.x).toBeCloseTo((100 - big.w) / 2);
    const img = watermarkBox({ ...wm, type: 'image', scale: 100 }, 1000, 1000, 2);
    expect([img.w, img.h]).toEqual([150, 75]);
    expect(watermarkBox({ ...wm, fontSize: 1 }, 1000, 1000).h).toBe(6);
  });
  it('drag and resize round-trip', () => {
    const pos = watermarkDragTo(wm, 1000, 500, 20, 20);
    expect(pos).toEqual({ x: 0, y: 0 });
    const moved = watermarkBox({ ...wm, ...watermarkDragTo(wm, 1000, 500, 300, 100) }, 1000, 500);
    expect(moved.x).toBeCloseTo(300);
    expect(moved.y).toBeCloseTo(100);
    expect(watermarkResize(wm, 1000, 300)).toEqual({ fontSize: 100 });
    expect(watermarkResize(wm, 1000, 1)).toEqual({ fontSize: 8 });
    expect(watermarkResize({ ...wm, type: 'image' }, 1000, 300)).toEqual({ scale: 200 });
    expect(watermarkResize({ ...wm, type: 'image' }, 1000, 99999)).toEqual({ scale: 660 });
  });
  it('the export watermark', () => {
    expect(exportWatermark(wm, true)).toBeNull();
    expect(exportWatermark({ ...wm, enabled: false }, false)).toBeNull();
    expect(exportWatermark({ ...wm, x: 1.4, y: -1 }, false)).toMatchObject({ x: 1, y: 0, text: 'ABCDE', type: 'text' });
    expect(exportWatermark({ ...wm, x: 0.5, y: NaN }, false)).toMatchObject({ x: null, y: null });
    expect(exportWatermark({ enabled: true }, false)).toEqual({ enabled: true, type: 'text', text: ' ', fontSize: 24, imagePath: '', position: 'bottom_right', opacity: 50, scale: 100, x: null, y: null });
  });
});

describe('shared settings', () => {
  it('canonical JSON sorts keys at every level and writes undefined as null', () => {
    expect(canonicalJson({ b: 1, a: { d: [1, { z: 1, y: undefined }], c: 'x' } })).toBe('{"a":{"c":"x","d":[1,{"y":null,"z":1}]},"b":1}');
    expect(canonicalJson({ a: 1, b: 2 })).toBe(canonicalJson({ b: 2, a: 1 }));
  });
  const cur: SharedSource = {
    location: { ...DEFAULT_LOCATION, folder: '/mine' },
    namingTemplate: '{{tag}}',
    watermark: { ...DEFAULT_WATERMARK, x: 0.3, y: 0.4, imagePath: '/w.png' },
    names: DEFAULT_NAMES,
    autoBlur: true,
    drawings: false,
    textSync: { size: false, color: false },
    plancheLayout: null,
  };
  it('applies remote values and refuses wrong ones', () => {
    expect(applyRemote('location', { subfolder: '{{date}}/X', folder: '/theirs', numbering: true }, cur)).toEqual({
      location: { ...cur.location, subfolder: '{{patient_name}}/{{date}}/X', numbering: true },
    });
    expect(applyRemote('naming_template', 5, cur)).toBeNull();
    expect(applyRemote('watermark', { enabled: true, text: 'Z' }, cur)).toEqual({ watermark: { ...cur.watermark, enabled: true, text: 'Z', x: null, y: null } });
    expect(applyRemote('names', { patient: { enabled: true } }, cur)).toEqual({ names: { ...DEFAULT_NAMES, patient: { ...DEFAULT_NAMES.patient, enabled: true } } });
    expect(applyRemote('auto_blur', 'yes', cur)).toBeNull();
    expect(applyRemote('selected_recipe', 'r1', cur)).toBe('ignored');
    expect(applyRemote('something', 1, cur)).toBeNull();
  });
  it('a received board layout needs rows and waits while the board holds photos', () => {
    const layout = { version: 1, rows: 2, cols: 2 };
    expect(applyRemote('planche_layout', layout, cur)).toEqual({ plancheLayout: layout });
    expect(applyRemote('planche_layout', layout, cur, { boardOccupied: false })).toEqual({ plancheLayout: layout });
    expect(applyRemote('planche_layout', layout, cur, { boardOccupied: true })).toBeNull();
    expect(applyRemote('planche_layout', { cols: 2 }, cur)).toBeNull();
    expect(applyRemote('planche_layout', [layout], cur)).toBeNull();
    expect(applyRemote('text_sync', { size: true, color: 'yes' }, cur)).toEqual({ textSync: { size: true, color: false } });
  });
});

describe('pastilles', () => {
  const r = (o: Partial<Recipe>): Recipe => ({ id: o.name ?? 'x', name: 'x', format: 'jpeg', isBuiltin: false, isEnabled: true, ...o });
  const recipes = [
    r({ name: 'Écran', quality: 85, scaleMode: 'long_edge', scaleValue: 2000 }),
    r({ name: 'brut', format: 'original' }),
    r({ name: 'Impression' }),
    r({ name: 'Système', isBuiltin: true }),
    r({ name: 'Arrêtée', isEnabled: false }),
  ];
  it('lists enabled user recipes by French collation', () => {
    expect(pastillesOf(recipes).map((p) => p.name)).toEqual(['brut', 'Écran', 'Impression']);
  });
  it('matches the current settings', () => {
    const p = pastillesOf(recipes);
    expect(activePastille(p, { ...DEFAULT_FILE_SETTINGS, quality: 85, scaleMode: 'long_edge', scaleValue: 2000 })?.name).toBe('Écran');
    expect(activePastille(p, { ...DEFAULT_FILE_SETTINGS, quality: 85, scaleMode: 'long_edge', scaleValue: 1000 })).toBeNull();
    expect(activePastille(p, { ...DEFAULT_FILE_SETTINGS, quality: 92, scaleValue: 555 })?.name).toBe('Impression');
    expect(activePastille(p, { ...DEFAULT_FILE_SETTINGS, format: 'original', quality: 7 })?.name).toBe('brut');
  });
  it('applies and summarises', () => {
    expect(applyPastilleTo(r({ quality: 90, scaleMode: null }), { ...DEFAULT_FILE_SETTINGS, scaleMode: 'fixed_width', scaleValue: 800 })).toMatchObject({ quality: 90, scaleMode: 'none', scaleValue: 800 });
    expect(pastilleSummary(recipes[0])).toBe('JPEG 85 % · côté long 2000 px');
    expect(pastilleSummary(recipes[1])).toBe("Fichier d'origine");
    expect(pastilleSummary(r({}))).toBe('JPEG 92 % · taille réelle');
  });
  it('a save replaces by name ignoring case and keeps what the old one had', () => {
    const old = r({ id: 'w1', name: 'Web ', description: 'pour le site', includeMetadata: false, stripGps: true, namingTemplate: '{{date}}', sortOrder: 4 });
    expect(findPastilleByName([old], 'web')?.id).toBe('w1');
    const input = pastilleInput('web', { ...DEFAULT_FILE_SETTINGS, quality: 85, scaleMode: 'long_edge', scaleValue: 1600 }, old);
    expect(input).toMatchObject({ name: 'web', description: 'pour le site', includeMetadata: false, stripGps: true, namingTemplate: '{{date}}', sortOrder: 4, scaleValue: 1600, watermarkType: 'none', isEnabled: true });
    expect(pastilleInput('o', { ...DEFAULT_FILE_SETTINGS, format: 'original', scaleMode: 'long_edge' }, null)).toMatchObject({ scaleMode: 'none', scaleValue: null, includeMetadata: true, stripGps: false, namingTemplate: '{{original_name}}', sortOrder: 0, description: null });
  });
});

describe('export request parts', () => {
  it('settings', () => {
    expect(exportSettingsOf({ name: 'W', format: 'jpeg', quality: 85, scaleMode: 'long_edge', scaleValue: 1000, scaleHeight: 3, noUpscale: true })).toEqual({ name: 'W', format: 'jpeg', quality: 85, scaleMode: 'long_edge', scaleValue: 1000, scaleHeight: null, sharpenAmount: 0, noUpscale: true });
    expect(exportSettingsOf({ quality: 90, scaleValue: 1000 })).toMatchObject({ name: null, format: 'jpeg', scaleMode: 'none', scaleValue: null });
    expect(exportSettingsOf({ scaleMode: 'fit_box', scaleValue: 1080, scaleHeight: 1350 })).toMatchObject({ scaleValue: 1080, scaleHeight: 1350 });
  });
  it('anonymisation list and the photos nothing would blur', () => {
    const e = (o: Partial<AnonEntry>): AnonEntry => ({ ...newAnonEntry('s'), ...o });
    const entries = {
      a: e({ anonymize: true, eyeRegions: [{ x: 0.1, y: 0.2, w: 0.5, h: 0.1 }] }),
      b: e({ anonymize: true, eyeRegions: [], manualRegions: [{ id: 'm', x: 0, y: 0, w: 0.1, h: 0.1 }] }),
      c: e({ anonymize: true, eyeRegions: null }),
      d: e({ anonymize: false, eyeRegions: [] }),
      f: e({ anonymize: true, eyeRegions: [] }),
    };
    const photos = ['a', 'b', 'c', 'd', 'f'].map((id) => ({ id, lastEditedAt: 's' }));
    expect(anonymizeList(['a', 'b', 'd'], entries, false, photos)).toEqual([
      { photoId: 'a', anonymize: true, eyeRegions: [{ x: 0.1, y: 0.2, w: 0.5, h: 0.1 }], manualRegions: [] },
      { photoId: 'b', anonymize: true, eyeRegions: [], manualRegions: [{ x: 0, y: 0, w: 0.1, h: 0.1 }] },
    ]);
    expect(anonymizeList(['d'], entries, false, photos)).toBeNull();
    expect(unblurredPhotoIds(['a', 'b', 'c', 'd', 'f', 'g'], entries)).toEqual(['c', 'f']);
  });
  it('an export waits for the eyes of every photo it takes before it writes them', () => {
    const e = (o: Partial<AnonEntry>): AnonEntry => ({ ...newAnonEntry('s1'), ...o });
    const band = [{ x: 0.3, y: 0.2, w: 0.4, h: 0.1 }];
    const manual = [{ id: 'm', x: 0, y: 0, w: 0.1, h: 0.1 }];
    const photo = { id: 'p', lastEditedAt: 's1' };
    // [case, entry, automatic masking, waits]
    const cases: [string, AnonEntry | undefined, boolean, boolean][] = [
      ['screen just opened, automatic on', undefined, true, true],
      ['detection started, not answered', e({}), true, true],
      ['no face found', e({ eyeRegions: [] }), true, false],
      ['detection failed', e({ eyeRegions: null }), true, false],
      ['band found', e({ eyeRegions: band, anonymize: true }), true, false],
      ['band found on older edits', e({ eyeRegions: band, anonymize: true, stamp: 's0' }), true, true],
      ['a zone drawn before any answer', e({ manualRegions: manual, anonymize: true }), true, false],
      ['automatic off, nothing asked', undefined, false, false],
      ['automatic off, "Masquer les yeux" before any answer', e({ anonymize: true }), false, true],
      ['automatic off, blur off', e({}), false, false],
    ];
    for (const [name, entry, auto, waits] of cases) expect(awaitsDetection(photo, entry, auto), name).toBe(waits);
    expect(awaitsDetection({ id: 'slot', isPlaceholder: true }, undefined, true)).toBe(false);
  });
  it('the steps of an export clicked at once on two portraits, then the photos nothing would blur', () => {
    const photos = [
      { id: 'a', lastEditedAt: 's' },
      { id: 'b', lastEditedAt: 's' },
    ];
    const band = [{ x: 0.3, y: 0.2, w: 0.4, h: 0.1 }];
    const found: AnonEntry = { ...newAnonEntry('s'), eyeRegions: band, anonymize: true };
    expect(maskingStep(photos, {}, true, 'jpeg')).toEqual({ step: 'wait', photoIds: ['a', 'b'] });
    // The first portrait's band is known, the second one's detection runs.
    expect(maskingStep(photos, { a: found, b: newAnonEntry('s') }, true, 'jpeg')).toEqual({ step: 'wait', photoIds: ['b'] });
    expect(maskingStep(photos, { a: found, b: found }, true, 'jpeg')).toEqual({ step: 'go' });
    // Blur asked on a photo where no face was found: the question.
    const none: AnonEntry = { ...newAnonEntry('s'), eyeRegions: [], anonymize: true };
    expect(maskingStep(photos, { a: found, b: none }, true, 'jpeg')).toEqual({ step: 'ask', photoIds: ['b'] });
    expect(maskingStep(photos, { a: found, b: none }, true, 'original')).toEqual({ step: 'go' });
    // Automatic masking on, no face found and no blur asked (an intra-oral photo): nothing to ask.
    expect(maskingStep(photos, { a: found, b: { ...none, anonymize: false } }, true, 'jpeg')).toEqual({ step: 'go' });
    // Whatever starts an export before the answers, those photos go without regions: the renderer looks for the eyes.
    expect(anonymizeList(['a', 'b'], { a: found }, true, photos)).toEqual([
      { photoId: 'a', anonymize: true, eyeRegions: band, manualRegions: [] },
      { photoId: 'b', anonymize: true, eyeRegions: null, manualRegions: [] },
    ]);
    expect(anonymizeList(['a', 'b'], { a: { ...found, stamp: 'older' } }, true, photos)?.map((x) => x.eyeRegions)).toEqual([null, null]);
    expect(anonymizeList(['a', 'b'], {}, false, photos)).toBeNull();
  });
  it('common folder of the produced files', () => {
    expect(commonFolder(['/e/A/1.jpg', '/e/A/2.jpg'], '/x')).toBe('/e/A');
    expect(commonFolder(['/e/A/d/1.jpg', '/e/B/d/2.jpg'], '/x')).toBe('/e');
    expect(commonFolder(['C:\\e\\A\\1.jpg', 'C:\\e\\B\\2.jpg'], '/x')).toBe('C:\\e');
    expect(commonFolder([], '/x')).toBe('/x');
  });
});

describe('clipboard copy', () => {
  it.each([
    [{ key: '1' }, 'original'],
    [{ key: 'o' }, 'original'],
    [{ key: 'O' }, 'original'],
    [{ key: '2' }, 'processed'],
    [{ key: 't' }, 'processed'],
    [{ key: 'ArrowDown' }, 'next'],
    [{ key: 'ArrowUp' }, 'previous'],
    [{ key: '1', ctrlKey: true }, null],
    [{ key: 't', metaKey: true }, null],
    [{ key: 'o', altKey: true }, null],
    [{ key: 'x' }, null],
  ])('key %j', (k, out) => expect(copyDialogKey({ ctrlKey: false, metaKey: false, altKey: false, ...k })).toBe(out));
  it('modes, rules and texts', () => {
    expect([readCopyMode('original'), readCopyMode('processed'), readCopyMode('x'), readCopyMode(null)]).toEqual(['original', 'processed', 'processed', 'processed']);
    expect(canCopy({ id: 'missing:1' }, false)).toBe(false);
    expect(canCopy({ id: 'p', isReference: true }, false)).toBe(true);
    expect(canCopy({ id: 'p', isReference: true }, true)).toBe(false);
    expect(canCopy({ id: 'p', isPlaceholder: true }, false)).toBe(false);
    expect([pasteShortcut('MacIntel'), pasteShortcut('iPad'), pasteShortcut('linux')]).toEqual(['Cmd+V', 'Cmd+V', 'Ctrl+V']);
    expect(copyingText(3, 'original')).toBe('Copie de 3 images (originale)…');
    expect(copyingText(1, 'processed')).toBe("Copie de l'image traitée…");
    expect(copyDoneToast({ copied: 2, fileName: 'a.jpg', skipped: ['c.jpg'] }, 'Ctrl+V')).toEqual({ title: '2 images copiées', description: 'Collez-les avec Ctrl+V. 1 non copiée : c.jpg.', error: true, duration: 8000 });
    expect(copyDoneToast({ copied: 1, fileName: 'a.jpg', skipped: [] }, 'Cmd+V')).toEqual({ title: 'Image copiée', description: 'a.jpg : collez-la avec Cmd+V.', error: false, duration: 3000 });
  });
});

describe('export screen keys and mode', () => {
  const idle = { typing: false, dialogOpen: false, fullscreen: false, drawingZone: false };
  it.each([
    [{ key: 'f' }, idle, 'toggle-fullscreen'],
    [{ key: 'F' }, { ...idle, fullscreen: true }, 'toggle-fullscreen'],
    [{ key: 'f', ctrlKey: true }, idle, null],
    [{ key: 'f', metaKey: true }, idle, null],
    [{ key: 'f', altKey: true }, idle, null],
    [{ key: 'f' }, { ...idle, typing: true }, null],
    [{ key: 'f' }, { ...idle, dialogOpen: true }, null],
    [{ key: 'Escape' }, { ...idle, fullscreen: true }, 'leave-fullscreen'],
    [{ key: 'Escape' }, idle, null],
    [{ key: 'Escape' }, { ...idle, fullscreen: true, drawingZone: true }, 'leave-drawing'],
    [{ key: 'Escape' }, { ...idle, fullscreen: true, dialogOpen: true }, null],
    [{ key: 'g' }, idle, null],
  ])('%o with %o → %s', (k, s, want) => {
    expect(exportScreenKey({ ctrlKey: false, metaKey: false, altKey: false, ...k }, s)).toBe(want);
  });
  it('opens on the board only when asked', () => {
    expect(initialExportMode('planche')).toBe('planche');
    expect(initialExportMode(null)).toBe('standard');
    expect(initialExportMode('autre')).toBe('standard');
  });
});
