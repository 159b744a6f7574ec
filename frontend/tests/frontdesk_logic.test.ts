import { gunzipSync } from 'node:zlib';
import { buildReport, collectLogs, crc32, gzip, gzipStored, redactLine, reportFileName, selectLines, APP_STAMP, type Collected } from '../src/profile/logReport';
import { defaultConflict, findShortcut, formatKeys, matchesShortcut, recordedKey, type KeyboardShortcut } from '../src/shortcuts/shortcuts';
import { backfillHints, clampCrop, dragCrop, editorSource, imageToCanvas, insideCircle, outputTransform, readStoredCrop, resizeCrop, rotationLabel, sameCatalog, wheelRotation, INITIAL_CROP } from '../src/profilePicture/geometry';

const ev = (key: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
const sc = (id: string, key: string, mods: Partial<{ ctrl: boolean; shift: boolean; alt: boolean; meta: boolean }> = {}): KeyboardShortcut => ({
  id,
  action: 'undo',
  keys: { ctrl: false, shift: false, alt: false, meta: false, key, ...mods },
});

describe('keyboard shortcuts', () => {
  test('a custom shortcut matches its key (any case) and exactly its modifiers', () => {
    expect(matchesShortcut(sc('1', 'F'), ev('f'))).toBe(true);
    expect(matchesShortcut(sc('1', 'F'), ev('F', { shiftKey: true }))).toBe(false);
    expect(matchesShortcut(sc('1', 'C', { ctrl: true }), ev('c', { ctrlKey: true }))).toBe(true);
    expect(matchesShortcut(sc('1', 'C', { ctrl: true }), ev('c', { metaKey: true }))).toBe(false);
    expect(matchesShortcut(sc('1', 'C', { ctrl: true }), ev('c', { ctrlKey: true, altKey: true }))).toBe(false);
    expect(findShortcut([sc('1', 'G'), sc('2', 'F'), sc('3', 'F')], ev('f'))?.id).toBe('2');
    expect(findShortcut([], ev('f'))).toBeNull();
  });

  test.each([
    [{ key: 'C', ctrl: true }, 'Copier les photos sélectionnées (originale ou traitée)', 'Éditeur photo'],
    [{ key: 'C', meta: true }, 'Copier les photos sélectionnées (originale ou traitée)', 'Éditeur photo'],
    [{ key: 'C' }, 'Recadrage', 'Éditeur photo'],
    [{ key: '3' }, 'Note de la photo (étoiles)', 'Éditeur photo'],
    [{ key: 'ArrowLeft' }, 'Photo précédente / suivante', 'Éditeur photo'],
    [{ key: 'Backspace' }, 'Supprimer la ou les photos', 'Éditeur photo'],
    [{ key: 'Escape' }, 'Annuler / quitter (recadrage, dessin, sélection, plein écran)', 'Éditeur photo'],
    [{ key: 'E', ctrl: true }, "Ouvrir la page d'export", 'Export'],
    [{ key: 'A', ctrl: true }, 'Tout sélectionner (multi-vue)', 'Sélection'],
  ])('%o hides %s', (keys, label, context) => {
    expect(defaultConflict({ ctrl: false, shift: false, alt: false, meta: false, ...keys })).toEqual({ label, context });
  });

  test('combinations that hide nothing', () => {
    for (const k of [{ key: 'C', ctrl: true, shift: true }, { key: 'F', alt: true }, { key: 'Q' }, { key: '6' }, { key: '' }])
      expect(defaultConflict({ ctrl: false, shift: false, alt: false, meta: false, ...k })).toBeNull();
  });

  test('display and recorded keys', () => {
    expect(formatKeys({ meta: true, ctrl: true, shift: true, alt: true, key: 'K' })).toBe('⌘ + Ctrl + Maj + Alt + K');
    expect(recordedKey({ key: 'k', code: 'KeyK' })).toBe('K');
    expect(recordedKey({ key: 'ArrowUp', code: 'ArrowUp' })).toBe('ArrowUp');
    expect(recordedKey({ key: ' ', code: 'Space' })).toBe('Space');
  });
});

describe('log report', () => {
  const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
  const line = (daysAgo: number, msg: string) => {
    const d = new Date(NOW - daysAgo * 86_400_000);
    return `[${d.toISOString().slice(0, 10)}][${d.toISOString().slice(11, 19)}][INFO][ostrel_lib] ${msg}`;
  };

  test('window: stamped lines of 7 days and their continuation lines; older files stop the reading', async () => {
    const app = ['préambule sans date', line(8, 'trop vieux'), 'suite du vieux', line(6, 'gardé 1'), '  suite gardée', '', line(1, 'gardé 2')].join('\n');
    const sel = selectLines(app, APP_STAMP, NOW - 7 * 86_400_000);
    expect(sel.lines.map((l) => l.replace(/^\[[^\]]*\]\[[^\]]*\]\[INFO\]\[ostrel_lib\] /, ''))).toEqual(['gardé 1', '  suite gardée', 'gardé 2']);
    const files: Record<string, string> = {
      'app.log': [line(2, 'récent')].join('\n'),
      'app_2026-12-13_10-00-00.log': [line(5, 'archive récente')].join('\n'),
      'app_2026-12-02_10-00-00.log': [line(14, 'archive de deux semaines')].join('\n'),
      'app_2026-11-20_10-00-00.log': [line(3, 'jamais lu : au-delà d\'une archive trop vieille')].join('\n'),
      'vdds.log': `${new Date(NOW - 86_400_000).toISOString().slice(0, 19).replace('T', ' ')} PVS=1`,
      'notes.txt': line(1, 'autre fichier'),
    };
    const c = await collectLogs({ list: async () => Object.keys(files), read: async (n) => files[n] }, NOW, '/logs');
    expect(c.sources).toEqual(['app_2026-12-13_10-00-00.log', 'app.log', 'vdds.log']);
    expect(c.lines.join('\n')).toContain('archive récente');
    expect(c.lines.join('\n')).not.toContain('deux semaines');
    expect(c.lines.join('\n')).not.toContain('jamais lu');
    expect(c.lines.indexOf('===== vdds.log — passerelle VDDS (logiciel de gestion), horodatages UTC =====')).toBe(3);
    await expect(collectLogs({ list: async () => ['app.log'], read: async () => line(9, 'vieux') }, NOW, '/logs')).rejects.toThrow(
      'Aucune ligne de journal datée de moins de 7 jours dans /logs',
    );
  });

  test.each([
    ['ouverture ostrel://patient?id=E7&nom=Durand&system=logos fin', 'ouverture ostrel://patient?id=E7&system=logos (1 paramètre(s) masqué(s)) fin'],
    ['"ostrel://patient?nom=A&prenom=B"', '"ostrel://patient (2 paramètre(s) masqué(s))"'],
    ['lien ostrel://photo?id=ph-1', 'lien ostrel://photo?id=ph-1'],
    ['url: Url { query: Some("id=1&nom=Durand&prxnr=4") }', 'url: Url { query: Some("id=1&prxnr=4") }'],
    ['[VDDS] PVS=LOGOS | LASTNAME=Durand | PATID=42 | EMPTY= | MMOID3=x | Birthday=1975', '[VDDS] PVS=LOGOS | LASTNAME=*** | PATID=42 | EMPTY= | MMOID3=x | Birthday=***'],
    ['[2026-12-16][10:00:00][INFO][ostrel_lib] [Bridge VDDS] type=2 | name=Paul', '[2026-12-16][10:00:00][INFO][ostrel_lib] [Bridge VDDS] type=2 | name=***'],
    ['[2026-12-16][10:00:00][INFO][ostrel_lib] [JS] [VDDS] PATID=7 | NAME=Paul', '[2026-12-16][10:00:00][INFO][ostrel_lib] [JS] [VDDS] PATID=7 | NAME=***'],
    ['2026-12-16 10:00:00 [VDDS] FIRSTNAME=Alice | COUNT=3', '2026-12-16 10:00:00 [VDDS] FIRSTNAME=*** | COUNT=3'],
    ['identité LASTNAME « Durand » / FIRSTNAME « Alice » reçue', 'identité LASTNAME / FIRSTNAME (masqués) reçue'],
    ['BIRTHDAY « 31.02.1975 » illisible', 'BIRTHDAY illisible (masquée)'],
    ['[gallery_search] Patient: p-42 Durand Alice is_demo=false', '[gallery_search] Patient: p-42 (nom masqué) is_demo=false'],
    ['[Consolidate] Déplacement (patient p1): /exp/Alice Durand -> /exp/Alice Martin', '[Consolidate] Déplacement (patient p1) (dossiers masqués)'],
    ['[Consolidate] Dossier déplacé (patient p1)', '[Consolidate] Dossier déplacé (patient p1)'],
    ['texte = libre sans étiquette', 'texte = libre sans étiquette'],
  ])('cleans %s', (input, output) => {
    expect(redactLine(input)).toBe(output);
  });

  const meta = { appVersion: '0.15.1', hardwareId: 'hw', hostname: 'Poste 1/Accueil', platform: 'linux', osVersion: null, arch: 'x86_64', systemInfo: null };

  test('header, truncation to the last whole lines, file name', () => {
    const lines = Array.from({ length: 2000 }, (_, i) => `[2026-12-16][10:00:00][INFO][t] ligne ${i} é`);
    const c: Collected = { lines, first: Date.UTC(2026, 11, 10, 8), last: Date.UTC(2026, 11, 16, 10), sources: ['app.log'] };
    const full = buildReport(meta, c);
    expect(full.truncated).toBe(false);
    expect(full.text.split('\n').slice(0, 4)).toEqual([
      '# Ostrel Desktop v0.15.1 — journal des 7 derniers jours (horodatages UTC)',
      '# Poste : Poste 1/Accueil · linux  (x86_64)',
      '# Fenêtre : 2026-12-10T08:00:00Z → 2026-12-16T10:00:00Z · 2000 lignes · sources : app.log',
      '',
    ]);
    const cut = buildReport(meta, c, 20_000);
    expect(cut.truncated).toBe(true);
    const out = cut.text.split('\n');
    expect(out[3]).toBe('# (début tronqué : limite 30 Mo)');
    expect(out[5]).toMatch(/^\[2026-12-16\]\[10:00:00\]\[INFO\]\[t\] ligne \d+ é$/);
    expect(out[out.length - 2]).toBe(lines[lines.length - 1]);
    expect(new TextEncoder().encode(out.slice(5).join('\n')).length).toBeLessThanOrEqual(20_000);
    expect(reportFileName('Poste 1/Accueil', new Date(Date.UTC(2026, 11, 16)))).toBe('ostrel-logs-7j_Poste_1_Accueil_2026-12-16.log.gz');
    expect(reportFileName(null, new Date(Date.UTC(2026, 11, 16)))).toBe('ostrel-logs-7j_poste_2026-12-16.log.gz');
  });

  test('gzip output (stream and stored fallback) reads back', async () => {
    const data = new TextEncoder().encode('é'.repeat(70_000) + 'fin');
    expect(gunzipSync(await gzip(data)).toString('utf8')).toBe('é'.repeat(70_000) + 'fin');
    expect(gunzipSync(gzipStored(data)).toString('utf8')).toBe('é'.repeat(70_000) + 'fin');
    expect(gunzipSync(gzipStored(new Uint8Array())).length).toBe(0);
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
  });
});

describe('profile-picture editor geometry', () => {
  test('crop stays inside the canvas when dragged or resized', () => {
    expect(clampCrop({ x: -20, y: 300, width: 200, height: 200 })).toEqual({ x: 0, y: 180, width: 200, height: 200 });
    expect(dragCrop(INITIAL_CROP, 500, -500)).toEqual({ x: 180, y: 0, width: 200, height: 200 });
    expect(resizeCrop({ x: 170, y: 170, width: 200, height: 200 }, 340)).toEqual({ x: 40, y: 40, width: 340, height: 340 });
    expect(resizeCrop(INITIAL_CROP, 20).width).toBe(80);
    expect(resizeCrop(INITIAL_CROP, 400).width).toBe(340);
    expect(insideCircle(INITIAL_CROP, 190, 190)).toBe(true);
    expect(insideCircle(INITIAL_CROP, 95, 95)).toBe(false);
  });

  test('the image is fitted, centred, rotated about the centre and zoomed', () => {
    // 760×380 fits at 0.5: its corners reach the canvas edges.
    const p = imageToCanvas(0, 0, 760, 380, { zoom: 1, rotationTenths: 0 });
    expect(p.x).toBeCloseTo(0);
    expect(p.y).toBeCloseTo(95);
    const q = imageToCanvas(760, 190, 760, 380, { zoom: 1, rotationTenths: 900 });
    expect(q.x).toBeCloseTo(190);
    expect(q.y).toBeCloseTo(380);
    const z = imageToCanvas(0, 190, 760, 380, { zoom: 2, rotationTenths: 0 });
    expect(z.x).toBeCloseTo(-190);
    // The output maps the crop square onto 300×300.
    const t = outputTransform({ x: 90, y: 40, width: 200, height: 200 });
    expect(t.scale).toBeCloseTo(1.5);
    expect(90 * t.scale + t.dx).toBeCloseTo(0);
    expect(290 * t.scale + t.dx).toBeCloseTo(300);
    expect(240 * t.scale + t.dy).toBeCloseTo(300);
  });

  test('rotation controls', () => {
    expect(wheelRotation(0, -120)).toBe(1);
    expect(wheelRotation(900, -120)).toBe(900);
    expect(wheelRotation(-900, 40)).toBe(-900);
    expect(rotationLabel(-125)).toBe('Rotation (-12.5°)');
  });

  test('stored originals are used only within the same catalog', () => {
    expect(sameCatalog('/cat/A/media/originals/x.jpg', '/cat/A/media/patients/p/profil/profile.jpg')).toBe(true);
    expect(sameCatalog('C:\\cat\\A\\media\\x.jpg', 'C:\\cat\\A\\media\\p.jpg')).toBe(true);
    expect(sameCatalog('/cat/B/media/x.jpg', '/cat/A/media/p.jpg')).toBe(false);
    expect(sameCatalog('/cat/mediatheque/x.jpg', '/cat/mediatheque/p.jpg')).toBe(false);
    const stored = readStoredCrop(JSON.stringify({ crop: { x: 10, y: 20, width: 150, height: 150 }, rotationTenths: 35, originalPath: '/cat/B/media/x.jpg' }));
    expect(stored).toEqual({ crop: { x: 10, y: 20, width: 150, height: 150 }, rotationTenths: 35, originalPath: '/cat/B/media/x.jpg' });
    expect(readStoredCrop('{oops')).toBeNull();
    expect(editorSource(null, stored, '/cat/A/media/p.jpg')).toBe('/cat/A/media/p.jpg');
    expect(editorSource(null, stored, '/cat/B/media/p.jpg')).toBe('/cat/B/media/x.jpg');
    expect(editorSource('/photo.jpg', stored, null)).toBe('/photo.jpg');
    expect(editorSource(null, stored, null)).toBe('/cat/B/media/x.jpg');
    expect(backfillHints([['profile-crop-p1', JSON.stringify({ originalPath: '/o.jpg' })], ['profile-crop-p2', '{}'], ['profile-crop-p3', 'x'], ['other', '{"originalPath":"/z"}']])).toEqual([
      { patientId: 'p1', originalPath: '/o.jpg' },
    ]);
  });
});
