import { applyLayout, autoPlacement, boardCaptionSettings, boardFileName, boardFolder, boardNameSettings, boardTexts, cellRects, DEFAULT_CAPTION, DEFAULT_NAME, gridAllowed, layoutOf, moveBetweenCells, newBoard, newFreeText, parseLayout, reservedBands, resizeGrid, safeComponent } from '../../src/boards/boardRules';
import { boardSession, boardSpecialty, fileBoard, findFiledCopy } from '../../src/boards/boardFiling';
import { DEFAULT_NAMES } from '../../src/export/rules';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const round = (r: { x: number; y: number; w: number; h: number }) => [r.x, r.y, r.w, r.h].map((v) => Math.round(v * 1000) / 1000);

describe('cell rectangles', () => {
  test.each([
    // W, H, rows, cols, border, top, bottom, expected cells [x, y, w, h] in percent
    [1000, 500, 1, 2, 0, 0, 0, [[0, 0, 50, 100], [50, 0, 50, 100]]],
    [1000, 500, 1, 2, 20, 0, 0, [[0, 0, 49, 100], [51, 0, 49, 100]]],
    [1000, 1000, 2, 2, 10, 0, 0, [[0, 0, 49.5, 49.5], [50.5, 0, 49.5, 49.5], [0, 50.5, 49.5, 49.5], [50.5, 50.5, 49.5, 49.5]]],
    [1000, 1000, 2, 1, 0, 100, 200, [[0, 10, 100, 35], [0, 45, 100, 35]]],
    [900, 300, 1, 3, 0, 0, 0, [[0, 0, 33.333, 100], [33.333, 0, 33.333, 100], [66.667, 0, 33.333, 100]]],
  ])('%i×%i, %i×%i cells, border %i, bands %i/%i', (W, H, rows, cols, s, top, bottom, expected) => {
    const rects = cellRects(W, H, rows, cols, s, top, bottom);
    expect(rects.map(round)).toEqual(expected);
  });

  test('the last column and row reach the edges with no rounding gap', () => {
    const rects = cellRects(1080, 1350, 3, 3, 7, 33, 41);
    const last = rects[8];
    expect(last.x + last.w).toBe(100);
    expect(last.y + last.h).toBeCloseTo(100 - (41 / 1350) * 100, 10);
  });
});

describe('reserved bands', () => {
  test.each([
    ['no watermark, no name', null, null, { top: 0, bottom: 0, line: 2 }],
    ['watermark at the bottom in its band', { enabled: true, band: true, anchor: 'bottom', boxHeight: 60 }, null, { top: 0, bottom: 60 + 2 * 20, line: 2 }],
    ['free watermark near the top snaps up', { enabled: true, band: true, anchor: { y: 0.2 }, boxHeight: 60 }, null, { top: 100, bottom: 0, line: 2 }],
    ['watermark on the picture reserves nothing', { enabled: true, band: false, anchor: 'top', boxHeight: 60 }, null, { top: 0, bottom: 0, line: 2 }],
    ['a huge watermark is capped at 40 %', { enabled: true, band: true, anchor: 'top', boxHeight: 900 }, null, { top: 400, bottom: 0, line: 2 }],
    ['name in the header', null, { ...DEFAULT_NAME, enabled: true, mode: 'header' }, { top: Math.round(0.05 * 1000 * 0.6 * 2.2), bottom: 0, line: 2 }],
    ['name in the footer and a smaller watermark band: the larger wins', { enabled: true, band: true, anchor: 'bottom', boxHeight: 10 }, { ...DEFAULT_NAME, enabled: true, mode: 'footer' }, { top: 0, bottom: 66, line: 2 }],
  ])('%s', (_n, wm, name, expected) => {
    expect(reservedBands(1000, 1000, wm as never, name as never)).toEqual(expected);
  });
});

describe('texts sent to the renderer', () => {
  const board = { ...newBoard(2000, 1000, 1, 2), slots: [{ ...newBoard().slots[0], photoId: 'a' }, { ...newBoard().slots[1], index: 1, photoId: 'b' }] };
  const rects = cellRects(2000, 1000, 1, 2, 0);

  test('a free text keeps its box on the board or in its cell', () => {
    const b = { ...board, texts: [{ id: '1', text: 'Avant', x: 0.1, y: 0.2, w: 0.5, h: 0.1 }, { id: '2', text: 'Après', x: 0.5, y: 0.5, w: 0.5, h: 0.5, slot: 1, color: '#ff0000', align: 'left' as const }] };
    const r = boardTexts({ board: b, rects, bands: { top: 0, bottom: 0 }, names: [], captions: [], name: DEFAULT_NAME, caption: DEFAULT_CAPTION });
    expect(r.texts).toEqual([
      { text: 'Avant', x: 0.1, y: 0.2, w: 0.5, h: 0.1, fontSize: 0.06, color: '#ffffff', fontFamily: null, align: 'center' },
      { text: 'Après', x: 0.75, y: 0.5, w: 0.25, h: 0.5, fontSize: 0.06, color: '#ff0000', fontFamily: null, align: 'left' },
    ]);
  });

  test('names on each cell, in the header joined with " / ", and captions at the foot of cells', () => {
    const cell = boardTexts({ board, rects, bands: { top: 0, bottom: 0 }, names: ['Jean Dupont', 'Jean Dupont'], captions: [], name: { ...DEFAULT_NAME, enabled: true }, caption: DEFAULT_CAPTION });
    expect(cell.texts).toHaveLength(2);
    expect(cell.texts[1].x).toBeCloseTo(0.5 + 0.03 * 0.5);
    expect(cell.texts[1].fontSize).toBeCloseTo((0.05 * 1000) / 1000);
    const header = boardTexts({ board, rects, bands: { top: 66, bottom: 0 }, names: ['Jean Dupont', 'Léa Martin'], captions: [], name: { ...DEFAULT_NAME, enabled: true, mode: 'header', align: 'center' }, caption: DEFAULT_CAPTION });
    expect(header.texts).toEqual([{ text: 'Jean Dupont / Léa Martin', x: 0.02, y: 0, w: 0.96, h: 0.066, fontSize: (0.05 * 1000 * 0.6) / 1000, color: '#ffffff', fontFamily: null, align: 'center' }]);
    const cap = boardTexts({ board, rects, bands: { top: 0, bottom: 0 }, names: [], captions: ['Face', null], name: DEFAULT_NAME, caption: { ...DEFAULT_CAPTION, enabled: true } });
    expect(cap.captionSlots).toEqual([0]);
    expect(cap.captionBand).toBeCloseTo(0.088);
    const band = (0.04 * 2.2 * 1000) / 1000; // min(size × 2.2 × min(cell w, h), h / 2) ÷ cell height
    expect(cap.texts[0]).toMatchObject({ text: 'Face', x: 0.015, w: 0.47, align: 'center' });
    expect(cap.texts[0].y).toBeCloseTo(1 - band);
  });
});

describe('grid, placement and cells', () => {
  test.each([
    [1, 2, true],
    [1, 1, false],
    [4, 4, true],
    [5, 1, false],
    [2, 0, false],
  ])('%i × %i allowed: %s', (r, c, ok) => expect(gridAllowed(r, c)).toBe(ok));

  test('a 1 × 2 board cannot lose its second column; a 4 × 4 cannot grow', () => {
    const b = newBoard(1000, 500, 1, 2);
    expect(resizeGrid(b, 1, 1)).toBe(b);
    const big = resizeGrid(resizeGrid(b, 4, 2), 4, 4);
    expect(resizeGrid(big, 4, 5)).toBe(big);
    expect(big.slots).toHaveLength(16);
  });

  test('automatic placement fills free cells in list order with unplaced photos', () => {
    const slots = newBoard(1000, 1000, 2, 2).slots.map((s) => (s.index === 1 ? { ...s, photoId: 'b' } : s));
    expect(autoPlacement(slots, ['a', 'b', 'c', 'd', 'e'])).toEqual([
      { index: 0, photoId: 'a' },
      { index: 2, photoId: 'c' },
      { index: 3, photoId: 'd' },
    ]);
  });

  test('a filled cell dropped on another swaps both photos with their blur zones; on an empty one it moves', () => {
    const slots = newBoard(1000, 500, 1, 2).slots;
    slots[0] = { ...slots[0], photoId: 'a', anonymize: true, manualRegions: [{ x: 1 }] };
    slots[1] = { ...slots[1], photoId: 'b', anonymize: false, manualRegions: [] };
    const swapped = moveBetweenCells(slots, 0, 1);
    expect(swapped.map((s) => [s.index, s.photoId, s.anonymize, s.manualRegions])).toEqual([
      [0, 'b', false, []],
      [1, 'a', true, [{ x: 1 }]],
    ]);
    const moved = moveBetweenCells([slots[0], { ...slots[1], photoId: null }], 0, 1);
    expect(moved.map((s) => s.photoId)).toEqual([null, 'a']);
  });

  test('a new text takes the last free text size and the last style', () => {
    expect(newFreeText([], 'x')).toMatchObject({ text: 'Texte', x: 0.3, y: 0.44, w: 0.4, h: 0.12, fontSize: 0.06, color: '#ffffff' });
    const t = newFreeText([{ id: '1', text: 'A', x: 0, y: 0, w: 0.2, h: 0.3, fontSize: 0.1, color: '#123456' }], 'y');
    expect(t).toMatchObject({ w: 0.2, h: 0.3, fontSize: 0.1, color: '#123456' });
  });
});

describe('stored layouts', () => {
  const output = { id: 'print-a4', name: 'A4', group: 'print', width: 3508, height: 2480 };
  test.each([
    ['another version', { version: 2, rows: 1, cols: 2, output }],
    ['a single cell', { version: 1, rows: 1, cols: 1, output }],
    ['no output size', { version: 1, rows: 1, cols: 2, output: { id: 'x' } }],
    ['unreadable text', '{nope'],
  ])('%s is ignored', (_n, raw) => expect(parseLayout(typeof raw === 'string' ? raw : JSON.stringify(raw))).toBeNull());

  test('applying keeps the photos of cells that still exist, takes the size and gives fresh ids', () => {
    const b = newBoard(1000, 500, 2, 2);
    b.slots = b.slots.map((s, i) => ({ ...s, photoId: `p${i}` }));
    b.texts = [{ id: 'old', text: 'T', x: 0, y: 0, w: 1, h: 1 }];
    const layout = parseLayout(JSON.stringify(layoutOf({ ...b, rows: 1, cols: 3 }, output)))!;
    expect(layout.texts[0]).not.toHaveProperty('id');
    const applied = applyLayout(b, layout);
    expect(applied.slots.map((s) => s.photoId)).toEqual(['p0', 'p1', 'p2']);
    expect([applied.outputWidth, applied.outputHeight]).toEqual([3508, 2480]);
    expect(applied.texts[0].id).toBeTruthy();
    expect(applied.texts[0].id).not.toBe('old');
  });
});

describe('file and folder names', () => {
  const now = new Date(2026, 2, 5, 9, 7, 3);
  test.each([
    [null, 'Planche-05-03-2026_09-07-03'],
    ['Jean Dupont', 'Planche-Jean_Dupont-05-03-2026_09-07-03'],
    ['../../etc/passwd', 'Planche-.._.._etc_passwd-05-03-2026_09-07-03'],
    ['A\\B:C*D?E"F<G>H|I', 'Planche-A_B_C_D_E_F_G_H_I-05-03-2026_09-07-03'],
  ])('%s → %s', (name, expected) => {
    expect(boardFileName(name, now)).toBe(expected);
    expect(boardFileName(name, now)).not.toMatch(/[\\/:*?"<>|]/);
  });

  test.each([
    ['{{patient_name}}/{{date}}', 'Jean Dupont', 'Jean Dupont/05-03-2026'],
    ['{{patient_name}}', '..', '__'],
    ['{{patient_name}}', 'a/../../b', 'a_.._.._b'],
    ['{{year}}/{{month}}/{{recipe}}/{{session}}', null, '2026/03/Composition/Planches patient'],
    ['{{patient_name}}-{{unknown}}', null, 'inconnu-{{unknown}}'],
  ])('folder %s for %s', (tpl, name, expected) => {
    expect(boardFolder(tpl, { recipe: null, patientName: name, now })).toBe(expected);
  });

  test('"." and ".." never stay a path component', () => {
    expect(safeComponent('.')).toBe('_');
    expect(safeComponent('..')).toBe('__');
    expect(safeComponent('Dr. Martin')).toBe('Dr. Martin');
  });
});

describe('filing steps', () => {
  function fakeCatalog(specialties: { id: string; label: string }[], sessions: { id: string; title: string }[]) {
    const calls: [string, unknown][] = [];
    const call = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      switch (cmd) {
        case 'specialty_list':
          return specialties as T;
        case 'specialty_create':
          specialties.push({ id: 'sp-new', label: 'Planches patient' });
          return { id: 'sp-new' } as T;
        case 'session_list_by_patient':
          return sessions as T;
        case 'session_create':
          return 'se-new' as T;
        case 'ingest_import_files':
          return [{ id: 'ph-board' }] as T;
        default:
          return null as T;
      }
    };
    return { call, calls };
  }

  test('older names are renamed at the first filing', async () => {
    const f = fakeCatalog([{ id: 'sp1', label: 'Planches exportées' }], [{ id: 'se1', title: 'Planches exportées' }]);
    expect(await boardSpecialty(f.call)).toBe('sp1');
    expect(await boardSession('pa', 'sp1', f.call)).toBe('se1');
    expect(f.calls.filter(([c]) => c.endsWith('rename') || c === 'session_update_title')).toEqual([
      ['specialty_rename', { params: { id: 'sp1', label: 'Planches patient' } }],
      ['session_update_title', { sessionId: 'se1', title: 'Planches patient' }],
    ]);
  });

  test('created when absent, then the board imported with its sources', async () => {
    const f = fakeCatalog([], []);
    const r = await fileBoard('/tmp/b.jpg', 'pa', ['x', 'y'], f.call);
    expect(r).toEqual({ photoId: 'ph-board', sessionId: 'se-new' });
    expect(f.calls.map(([c]) => c)).toEqual(['specialty_list', 'specialty_create', 'session_list_by_patient', 'session_create', 'ingest_import_files', 'photo_set_composition_sources']);
    expect(f.calls[1][1]).toEqual({ params: { label: 'Planches patient', color: '#8B5CF6', sortOrder: 999, onArchived: 'restore' } });
    expect(f.calls[4][1]).toEqual({ paths: ['/tmp/b.jpg'], patientId: 'pa', sessionId: 'se-new', recursive: false, acquisitionMethod: 'export' });
    expect(f.calls[5][1]).toEqual({ photoId: 'ph-board', sources: ['x', 'y'] });
  });
});

describe('names and captions from the export settings', () => {
  const W = 2000;
  const H = 1000;
  const board = { ...newBoard(W, H, 1, 2), slots: [{ ...newBoard().slots[0], photoId: 'a' }, { ...newBoard().slots[1], index: 1, photoId: 'b' }] };
  const inputs = (placement: 'slot' | 'header' | 'footer', box = { x: 0.03, y: 0.03 }) => {
    const name = boardNameSettings({ ...DEFAULT_NAMES.patient, ...box, enabled: true, placement, align: 'right', fontSize: 0.1, fontFamily: '' });
    const caption = boardCaptionSettings({ ...DEFAULT_NAMES.caption, enabled: true, fontSize: 0.05 });
    const bands = reservedBands(W, H, null, name);
    const rects = cellRects(W, H, 1, 2, 0, bands.top, bands.bottom);
    return { name, bands, rects, r: boardTexts({ board, rects, bands, names: ['Léa Durand', 'Marc Petit'], captions: [null, 'Sourire'], name, caption }) };
  };

  test.each([
    // placement, reserved top, reserved bottom, [x, y, w, h] of the name texts, alignment
    ['slot', 0, 0, [[0.03 * 0.5, 0.03, 0.94 * 0.5, 0.12], [0.5 + 0.03 * 0.5, 0.03, 0.94 * 0.5, 0.12]], 'left'],
    ['header', 132, 0, [[0.02, 0, 0.96, 0.132]], 'right'],
    ['footer', 0, 132, [[0.02, 1 - 0.132, 0.6, 0.132]], 'left'],
  ] as const)('names %s: bands %i/%i', (placement, top, bottom, boxes, align) => {
    const { bands, r } = inputs(placement);
    expect([bands.top, bands.bottom]).toEqual([top, bottom]);
    const names = r.texts.filter((_, k) => r.owners[k].kind === 'name');
    expect(names.map((t) => [t.x, t.y, t.w, t.h].map((v) => Math.round(v * 1000) / 1000))).toEqual(boxes.map((b) => b.map((v) => Math.round(v * 1000) / 1000)));
    expect(names.every((t) => t.align === align && t.fontFamily === null)).toBe(true);
    if (placement === 'slot') expect(names.map((t) => t.text)).toEqual(['Léa Durand', 'Marc Petit']);
    else expect(names[0].text).toBe('Léa Durand / Marc Petit');
  });

  test('a name dragged on one cell is at the same place in every cell', () => {
    const { r, rects } = inputs('slot', { x: 0.5, y: 0.7 });
    const names = r.texts.filter((_, k) => r.owners[k].kind === 'name');
    names.forEach((t, i) => {
      expect(t.x).toBeCloseTo(rects[i].x / 100 + 0.5 * (rects[i].w / 100));
      expect(t.y).toBeCloseTo(0.7);
    });
    expect(r.owners.filter((o) => o.kind === 'name').map((o) => (o as { slot: number }).slot)).toEqual([0, 1]);
  });

  test('a caption only on the cell whose photo has one, at its foot', () => {
    const { r } = inputs('footer');
    const k = r.owners.findIndex((o) => o.kind === 'caption');
    expect(r.owners[k]).toEqual({ kind: 'caption', slot: 1 });
    expect(r.captionSlots).toEqual([1]);
    // The cell is 1000 × 868 px: band = min(0.05 × 2.2 × 868, 434) = 95.48 px.
    const band = (0.05 * 2.2 * 868) / H;
    expect(r.texts[k].y + r.texts[k].h).toBeCloseTo(0.868);
    expect(r.texts[k].h).toBeCloseTo(band);
    expect(r.texts[k].fontSize).toBeCloseTo((0.05 * 868) / H);
  });
});

describe('a board saved twice', () => {
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'ostrel-board-'));
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));
  const read = async (p: string) => new Uint8Array(readFileSync(p));

  test('the duplicate skipped by the import is the photo already filed: sources set, event sent', async () => {
    const board = join(dir, 'Planche-2.jpg');
    const filed = join(dir, 'filed.jpg');
    const other = join(dir, 'other.jpg');
    writeFileSync(board, Buffer.from('JPEG board bytes 1'));
    writeFileSync(filed, Buffer.from('JPEG board bytes 1'));
    writeFileSync(other, Buffer.from('JPEG board bytes 2')); // same size, other bytes
    const calls: [string, unknown][] = [];
    const call = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      if (cmd === 'specialty_list') return [{ id: 'sp', label: 'Planches patient' }] as T;
      if (cmd === 'session_list_by_patient') return [{ id: 'se', title: 'Planches patient' }] as T;
      if (cmd === 'ingest_import_files') return [] as T;
      if (cmd === 'photo_list_by_session')
        return [
          { id: 'gone', rawPath: join(dir, 'missing.jpg'), byteSize: 18 },
          { id: 'small', rawPath: other, byteSize: 3 },
          { id: 'other', rawPath: other, byteSize: 18 },
          { id: 'board-1', rawPath: filed, byteSize: 18 },
        ] as T;
      return null as T;
    };
    const events: unknown[] = [];
    const on = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener('catalog:session-created', on);
    try {
      expect(await fileBoard(board, 'pa', ['x', 'y'], call, undefined, read)).toEqual({ photoId: 'board-1', sessionId: 'se' });
    } finally {
      window.removeEventListener('catalog:session-created', on);
    }
    expect(calls.find(([c]) => c === 'photo_list_by_session')![1]).toEqual({ sessionId: 'se' });
    expect(calls.find(([c]) => c === 'photo_set_composition_sources')![1]).toEqual({ photoId: 'board-1', sources: ['x', 'y'] });
    expect(events).toEqual([{ patientId: 'pa', sessionId: 'se' }]);
  });

  test('no photo of the session holds the bytes: nothing filed', async () => {
    const board = join(dir, 'b.jpg');
    writeFileSync(board, Buffer.from('abc'));
    writeFileSync(join(dir, 'c.jpg'), Buffer.from('abd'));
    const call = async <T,>(cmd: string): Promise<T> => (cmd === 'photo_list_by_session' ? ([{ id: 'c', rawPath: join(dir, 'c.jpg'), byteSize: 3 }] as T) : (null as T));
    expect(await findFiledCopy(board, 'se', call, read)).toBeNull();
    const sets: string[] = [];
    const filing = async <T,>(cmd: string): Promise<T> => {
      sets.push(cmd);
      if (cmd === 'specialty_list') return [{ id: 'sp', label: 'Planches patient' }] as T;
      if (cmd === 'session_list_by_patient') return [{ id: 'se', title: 'Planches patient' }] as T;
      return call<T>(cmd);
    };
    await expect(fileBoard(board, 'pa', ['x'], filing, undefined, read)).rejects.toThrow('planche non importée');
    expect(sets).not.toContain('photo_set_composition_sources');
  });
});
