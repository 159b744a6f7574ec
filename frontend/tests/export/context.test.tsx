import { act, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider, useExport, type ExportContextValue } from '../../src/export/ExportContext';
import { backendBands, bandOfFace, detectBands, nextDetection, setLandmarkerFactory, type Landmark } from '../../src/export/eyeDetection';
import { newAnonEntry } from '../../src/export/rules';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
let remote: Record<string, unknown>;
let ctx: ExportContextValue;

function Probe() {
  ctx = useExport();
  return null;
}

function mount(catalogReady = true) {
  return render(
    <ExportProvider catalogReady={catalogReady} catalogPath="/cat">
      <Probe />
    </ExportProvider>,
  );
}

const sets = () => fake.calls.filter((c) => c.cmd === 'export_settings_set').map((c) => c.args);

beforeEach(() => {
  localStorage.clear();
  forgetStores();
  remote = {};
  fake = installFakeBridge({
    catalog_is_open: () => true,
    export_recipe_list: () => [],
    export_queue_list: () => [],
    export_settings_get: () => remote,
    export_settings_set: (a) => {
      remote[a.key as string] = a.value;
      return null;
    },
    patient_get: (a) => ({ id: a.id, prenom: 'Manon', nom: 'Lefèvre' }),
    photo_get_edits: () => [],
  });
});

afterEach(() => {
  removeFakeBridge();
  setLandmarkerFactory(async () => null);
});

describe('shared settings', () => {
  it('an empty catalog receives only the keys that differ from the defaults, after 400 ms', async () => {
    fake.stores['export-settings.json'] = { naming_template: '{{date}}_{{tag}}', location_folder: '/home/u/Exports' };
    mount();
    await waitFor(() => expect(sets().length).toBe(1));
    expect(sets()).toEqual([{ key: 'naming_template', value: '{{date}}_{{tag}}' }]);
    expect(ctx.locationSettings.folder).toBe('/home/u/Exports');
    // One change, debounced, then written; the folder never leaves the workstation.
    act(() => ctx.updateLocationSettings({ numbering: true, folder: '/elsewhere' }));
    act(() => ctx.updateLocationSettings({ existingFiles: 'skip' }));
    await waitFor(() => expect(sets().length).toBe(2));
    expect(sets()[1]).toEqual({ key: 'location', value: { subfolder: '{{patient_name}}/{{date}}', existingFiles: 'skip', flatExport: false, flatFolderName: '', numbering: true } });
    expect(fake.stores['export-settings.json'].location_folder).toBe('/elsewhere');
  });

  it('remote values are applied, a failed write stays pending and wins over a later remote value', async () => {
    remote = { naming_template: '{{patient_name}}', watermark: { enabled: true, text: 'Cabinet', position: 'top_left' }, selected_recipe: 'r1', bogus: 3 };
    mount();
    await waitFor(() => expect(ctx.namingTemplate).toBe('{{patient_name}}'));
    expect(ctx.watermarkSettings).toMatchObject({ enabled: true, text: 'Cabinet', position: 'top_left', x: null, y: null });
    expect(fake.stores['export-settings.json'].naming_template).toBe('{{patient_name}}');
    let fail = true;
    fake.handlers.export_settings_set = (a) => {
      if (fail) throw 'réseau coupé';
      remote[a.key as string] = a.value;
      return null;
    };
    const before = sets().length;
    act(() => ctx.setNamingTemplate('{{tag}}_{{date}}'));
    await waitFor(() => expect(sets().slice(before).some((a) => a.key === 'naming_template')).toBe(true));
    // The remote changes meanwhile: the local pending value is kept.
    remote.naming_template = '{{time}}';
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await new Promise((r) => setTimeout(r, 50));
    expect(ctx.namingTemplate).toBe('{{tag}}_{{date}}');
    fail = false;
    act(() => ctx.setExportDrawings(true));
    await waitFor(() => expect(remote.naming_template).toBe('{{tag}}_{{date}}'));
    expect(remote.drawings).toBe(true);
    // Once written, a new remote value applies again.
    remote.naming_template = '{{time}}';
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await waitFor(() => expect(ctx.namingTemplate).toBe('{{time}}'));
  });
  it('the board layout and its text links are shared; a received layout waits while the board holds photos', async () => {
    mount();
    await waitFor(() => expect(ctx.settingsLoaded).toBe(true));
    await new Promise((r) => setTimeout(r, 50));
    const mine = { version: 1, rows: 1, cols: 3, texts: [] };
    act(() => {
      ctx.setPlancheLayout(mine);
      ctx.setTextSync({ size: true, color: false });
    });
    await waitFor(() => expect(remote.planche_layout).toEqual(mine));
    expect(remote.text_sync).toEqual({ size: true, color: false });
    expect(JSON.parse(localStorage.getItem('ostrel.export.boardDefault') ?? 'null')).toEqual(mine);
    expect(ctx.remoteLayout).toBeNull();
    // Another workstation's layout while a photo is on the board: not taken.
    act(() => ctx.setBoardOccupied(true));
    const theirs = { version: 1, rows: 2, cols: 2, texts: [] };
    remote.planche_layout = theirs;
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await new Promise((r) => setTimeout(r, 50));
    expect(ctx.plancheLayout).toEqual(mine);
    expect(ctx.remoteLayout).toBeNull();
    // The board emptied, the next sync brings it: saved and handed to the board.
    act(() => ctx.setBoardOccupied(false));
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await waitFor(() => expect(ctx.remoteLayout?.layout).toEqual(theirs));
    expect(ctx.plancheLayout).toEqual(theirs);
    expect(JSON.parse(localStorage.getItem('ostrel.export.boardDefault') ?? 'null')).toEqual(theirs);
  });
});

describe('starting an export', () => {
  const photos = [
    { id: 'p1', patientId: 'pat', scenarioStepName: 'Face', lastEditedAt: 't1' },
    { id: 'p2', patientId: 'pat', labelText: 'Profil' },
    { id: 'p3', patientId: 'pat', patientName: 'X' },
  ];

  it('sends the whole request and counts the batch from the queue events', async () => {
    fake.handlers.export_start = () => ['q1', 'q2', 'q3'];
    mount();
    await waitFor(() => expect(ctx.settingsLoaded).toBe(true));
    act(() => {
      ctx.setPhotosToExport(photos);
      ctx.updateWatermarkSettings({ enabled: true, text: '© Dr', x: 2, y: 0.5 });
      ctx.updateNameSettings('patient', { enabled: true });
      ctx.updateNameSettings('caption', { enabled: true });
      ctx.setFileSettings({ quality: 85, scaleMode: 'long_edge', scaleValue: 1000 });
    });
    act(() => {
      ctx.addExportManualRegion('p2', { x: 0.1, y: 0.1, w: 0.2, h: 0.2 });
    });
    // The first item finishes before export_start answers.
    fake.handlers.export_start = () => {
      fake.emit('export_status', { queueItemId: 'q1', status: 'completed', outputPath: '/o/a.jpg' });
      return ['q1', 'q2', 'q3'];
    };
    let ids: string[] = [];
    await act(async () => {
      ids = await ctx.startExport(['p1', 'p2', 'p3'], ctx.currentRecipe, '/o', true, 'add_suffix', {});
    });
    expect(ids).toEqual(['q1', 'q2', 'q3']);
    const input = fake.calls.find((c) => c.cmd === 'export_start')!.args.input as Record<string, unknown>;
    expect(input).toEqual({
      photoIds: ['p1', 'p2', 'p3'],
      recipeIds: [],
      settings: { name: 'Export', format: 'jpeg', quality: 85, scaleMode: 'long_edge', scaleValue: 1000, scaleHeight: null, sharpenAmount: 0, noUpscale: true },
      outputFolder: '/o',
      watermark: { enabled: true, type: 'text', text: '© Dr', fontSize: 24, imagePath: '', position: 'bottom_right', opacity: 50, scale: 100, x: 1, y: 0.5 },
      namingTemplate: '{{tag}}',
      numbering: true,
      existingFiles: 'add_suffix',
      // Automatic masking is on and no detection answered for p1 and p3: they go without
      // regions, so that the renderer looks for their eyes.
      anonymize: [
        { photoId: 'p1', anonymize: true, eyeRegions: null, manualRegions: [] },
        { photoId: 'p2', anonymize: true, eyeRegions: null, manualRegions: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.2 }] },
        { photoId: 'p3', anonymize: true, eyeRegions: null, manualRegions: [] },
      ],
      anonymizeStrength: 0.9,
      imageTexts: {
        patient: { x: 0.03, y: 0.03, w: 0.94, h: 0.12, fontSize: 0.07, color: '#ffffff', fontFamily: null, align: 'left', band: false, background: '#000000' },
        caption: { fontSize: 0.06, color: '#ffffff', fontFamily: null, background: '#000000' },
        photos: [
          { photoId: 'p1', patientName: 'Manon Lefèvre', caption: 'Face' },
          { photoId: 'p2', patientName: 'Manon Lefèvre', caption: 'Profil' },
          { photoId: 'p3', patientName: 'Manon Lefèvre', caption: null },
        ],
      },
      drawings: null,
      sendToDevice: null,
    });
    expect(ctx.currentBatch).toMatchObject({ isExporting: true, completedCount: 1, failedCount: 0 });
    act(() => fake.emit('export_status', { queueItemId: 'q2', status: 'failed', errorMessage: 'Disque plein' }));
    act(() => fake.emit('export_status', { queueItemId: 'zz', status: 'completed' }));
    expect(ctx.currentBatch.isComplete).toBe(false);
    act(() => fake.emit('export_status', { queueItemId: 'q3', status: 'completed', outputPath: '/o/c.jpg' }));
    expect(ctx.currentBatch).toMatchObject({ isComplete: true, isExporting: false, completedCount: 2, failedCount: 1 });
    // The queue list (empty here) replaced the early item; the later events add theirs.
    expect(ctx.queueStats).toMatchObject({ completed: 2, failed: 1 });
  });

  it('a plain send carries no watermark, blur nor names', async () => {
    fake.handlers.export_start = () => ['q1'];
    mount();
    await waitFor(() => expect(ctx.settingsLoaded).toBe(true));
    act(() => {
      ctx.setPhotosToExport(photos);
      ctx.updateWatermarkSettings({ enabled: true });
      ctx.updateNameSettings('patient', { enabled: true });
      ctx.setAnonymizeAllExport(['p1'], true);
    });
    await act(async () => {
      await ctx.startExport(['p1'], { format: 'jpeg', quality: 92, scaleMode: 'fit_box', scaleValue: 1080, scaleHeight: 1350, noUpscale: true }, '', false, 'add_suffix', {
        sansHabillage: true,
        sendToDevice: { deviceId: 'd1', batchId: 'b1', deviceName: 'iPad' },
      });
    });
    const input = fake.calls.find((c) => c.cmd === 'export_start')!.args.input as Record<string, unknown>;
    expect(input).toMatchObject({ watermark: null, anonymize: null, imageTexts: null, sendToDevice: { deviceId: 'd1', batchId: 'b1' } });
    // Plain images still carry the drawings (none kept here).
    expect(fake.calls.some((c) => c.cmd === 'photo_get_edits')).toBe(true);
    expect(input.drawings).toBeNull();
    expect((input.settings as Record<string, unknown>).scaleHeight).toBe(1350);
    expect(ctx.currentBatch.sendTo).toEqual({ deviceId: 'd1', batchId: 'b1', deviceName: 'iPad' });
  });

  it('sends the kept drawings mapped into each exported image, only when asked', async () => {
    const entry = (sequence: number, editType: string, parameterPath: string | null, value: unknown) => ({
      sequence,
      editType,
      parameterPath,
      parameterValue: JSON.stringify(value),
    });
    const red = { v: 2, tool: 'line', color: '#ff0000', width: 3, lw: 0.01, points: [{ x: 0.25, y: 0.5 }, { x: 0.75, y: 0.5 }] };
    const edits: Record<string, unknown[]> = {
      p1: [entry(1, 'orientation', 'orientation', { quarterTurns: 1 }), entry(2, 'adjustment', 'annotations', { v: 1, strokes: [red] })],
      p2: [entry(1, 'adjustment', 'exposure', 0.5)],
      p3: [entry(1, 'adjustment', 'annotations', { v: 1, strokes: [red] })],
    };
    fake.handlers.photo_get_edits = (a) => edits[a.photoId as string] ?? [];
    fake.handlers.export_start = () => ['q1'];
    const sized = photos.map((p, i) => ({ ...p, width: 400, height: 300, originalFilename: `e${i + 1}.jpg` }));
    mount();
    await waitFor(() => expect(ctx.settingsLoaded).toBe(true));
    act(() => ctx.setPhotosToExport(sized));
    const last = () => fake.calls.filter((c) => c.cmd === 'export_start').pop()!.args.input as Record<string, unknown>;

    // Off: nothing read, nothing sent.
    await act(async () => void (await ctx.startExport(['p1', 'p2'], ctx.currentRecipe, '/o')));
    expect(last().drawings).toBeNull();
    expect(fake.calls.some((c) => c.cmd === 'photo_get_edits')).toBe(false);

    act(() => ctx.setExportDrawings(true));
    await act(async () => void (await ctx.startExport(['p1', 'p2'], ctx.currentRecipe, '/o')));
    const drawings = last().drawings as { photoId: string; shapes: { kind: string; points: { x: number; y: number }[]; width: number; color: string }[] }[];
    expect(drawings.map((d) => d.photoId)).toEqual(['p1']);
    const [line] = drawings[0].shapes;
    expect(line).toMatchObject({ kind: 'polyline', color: '#ff0000', erase: false, center: null });
    // Turned a quarter right: the horizontal line becomes vertical, in the middle of the 300 × 400 image.
    expect(line.points.map((p) => [p.x, p.y].map((v) => Math.round(v * 1000) / 1000))).toEqual([
      [0.5, 0.25],
      [0.5, 0.75],
    ]);
    expect(line.width).toBeCloseTo((0.01 * 400) / 300, 9);

    // Original copies never carry drawings.
    await act(async () => void (await ctx.startExport(['p1'], { ...ctx.currentRecipe, format: 'original' }, '/o')));
    expect(last().drawings).toBeNull();

    // A photo with strokes and no known size stops the export with its name.
    act(() => ctx.setPhotosToExport([{ ...sized[2], width: null }]));
    const before = fake.calls.filter((c) => c.cmd === 'export_start').length;
    await expect(ctx.startExport(['p3'], ctx.currentRecipe, '/o')).rejects.toThrow('Taille inconnue pour e3.jpg : dessins impossibles à placer');
    expect(fake.calls.filter((c) => c.cmd === 'export_start').length).toBe(before);
  });

  it('pastilles are saved by name ignoring case, and rejected without a name', async () => {
    const web = { id: 'w', name: 'Web ', description: 'site', format: 'jpeg', quality: 85, isBuiltin: false, isEnabled: true, includeMetadata: false, stripGps: true, namingTemplate: '{{date}}', sortOrder: 3 };
    fake.handlers.export_recipe_list = () => [web];
    fake.handlers.export_recipe_update = (a) => ({ ...web, ...(a.input as object) });
    mount();
    await waitFor(() => expect(ctx.pastilles.length).toBe(1));
    await expect(ctx.savePastille('   ')).rejects.toThrow('Donnez un nom à ces réglages');
    let id = '';
    await act(async () => {
      id = await ctx.savePastille('  web  ');
    });
    expect(id).toBe('w');
    const call = fake.calls.find((c) => c.cmd === 'export_recipe_update')!;
    expect(call.args.id).toBe('w');
    expect(call.args.input).toMatchObject({ name: 'web', description: 'site', includeMetadata: false, stripGps: true, namingTemplate: '{{date}}', sortOrder: 3 });
  });
});

describe('eye detection', () => {
  function face(): Landmark[] {
    const pts: Landmark[] = Array.from({ length: 478 }, () => ({ x: 0.5, y: 0.5 }));
    pts[0] = { x: 0.3, y: 0.2 };
    pts[1] = { x: 0.7, y: 0.8 };
    for (const i of [46, 53, 336]) pts[i] = { x: 0.4, y: 0.35 };
    for (const i of [33, 263]) pts[i] = { x: 0.45, y: 0.45 };
    return pts;
  }

  it('a band spans the face from the eyebrows to just under the eyes', () => {
    const b = bandOfFace(face())!;
    expect(b.x).toBeCloseTo(0.3);
    expect(b.w).toBeCloseTo(0.4);
    expect(b.y).toBeCloseTo(0.35 - 0.02 * 0.6);
    expect(b.y + b.h).toBeCloseTo(0.5 + 0.03 * 0.6);
  });

  it('the page landmarker first, the back end at 0.9 confidence second', async () => {
    const img = async () => ({}) as HTMLImageElement;
    setLandmarkerFactory(async () => ({ detect: () => ({ faceLandmarks: [face()] }) }));
    expect((await detectBands('/p.jpg', img))!.length).toBe(1);
    expect(fake.calls.some((c) => c.cmd === 'anonymize_detect_eyes')).toBe(false);

    setLandmarkerFactory(async () => ({ detect: () => ({ faceLandmarks: [] }) }));
    fake.handlers.anonymize_detect_eyes = () => ({ imageWidth: 200, imageHeight: 100, regions: [{ x: 20, y: 10, w: 100, h: 20, confidence: 0.95 }] });
    expect(await detectBands('/p.jpg', img)).toEqual([{ x: 0.1, y: 0.1, w: 0.5, h: 0.2 }]);
    fake.handlers.anonymize_detect_eyes = () => ({ imageWidth: 200, imageHeight: 100, regions: [{ x: 20, y: 10, w: 100, h: 20, confidence: 0.85 }] });
    expect(await detectBands('/p.jpg', img)).toEqual([]);

    // No landmarker in this build (the default) and an empty back-end answer: an empty list.
    setLandmarkerFactory(async () => null);
    fake.handlers.anonymize_detect_eyes = () => ({ imageWidth: 200, imageHeight: 100, regions: [] });
    expect(await detectBands('/p.jpg', img)).toEqual([]);
    // Both failing: no result.
    setLandmarkerFactory(async () => ({
      detect: () => {
        throw new Error('wasm');
      },
    }));
    fake.handlers.anonymize_detect_eyes = () => {
      throw 'pas de modèle';
    };
    expect(await detectBands('/p.jpg', img)).toBeNull();
    expect(backendBands({ imageWidth: 0, imageHeight: 0, regions: [{ x: 1, y: 1, w: 1, h: 1 }] })).toEqual([]);
  });

  it('chooses the selected photo first and recomputes an edited one', () => {
    const photos = [{ id: 'a', lastEditedAt: '1' }, { id: 'b', lastEditedAt: '1' }, { id: 'ph', isPlaceholder: true }];
    expect(nextDetection(photos, {}, 'b')).toEqual({ kind: 'detect', id: 'b', stamp: '1' });
    const done = { ...newAnonEntry('1'), eyeRegions: [] };
    expect(nextDetection(photos, { a: done, b: done }, 'b')).toBeNull();
    expect(nextDetection([{ id: 'a', lastEditedAt: '2' }, photos[1]], { a: done, b: done }, 'b')).toEqual({ kind: 'stale', id: 'a', stamp: '2' });
  });
});

describe('shared settings across a catalog change', () => {
  it('a key changed here and not yet written is not replaced by the catalog when the sync starts again', async () => {
    remote = { naming_template: '{{date}}' };
    const view = mount();
    await waitFor(() => expect(ctx.namingTemplate).toBe('{{date}}'));
    fake.handlers.export_settings_set = () => {
      throw 'hors ligne';
    };
    act(() => ctx.setNamingTemplate('{{tag}}_{{time}}'));
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'export_settings_set')).toBe(true));
    view.rerender(
      <ExportProvider catalogReady catalogPath="/autre">
        <Probe />
      </ExportProvider>,
    );
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'export_settings_get').length).toBe(2));
    await new Promise((r) => setTimeout(r, 50));
    expect(ctx.namingTemplate).toBe('{{tag}}_{{time}}');
  });
});

describe('shared settings changed while the catalog is read', () => {
  it('the change made here is kept, not replaced by the older catalog value, and is written', async () => {
    remote = { watermark: { enabled: false, text: 'Cabinet', position: 'bottom_right' } };
    let answer: (v: unknown) => void = () => undefined;
    fake.handlers.export_settings_get = () => new Promise((r) => (answer = r));
    mount();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'export_settings_get')).toBe(true));
    act(() => ctx.updateWatermarkSettings({ enabled: true }));
    await act(async () => answer(remote));
    await new Promise((r) => setTimeout(r, 50));
    expect(ctx.watermarkSettings.enabled).toBe(true);
    await waitFor(() => expect((remote.watermark as { enabled: boolean }).enabled).toBe(true));
  });
});
