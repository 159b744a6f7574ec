import { defaultDevelop, defaultHsl, defaultTransforms, type DevelopRecord } from '../../src/session/develop';
import type { HistoryEntry } from '../../src/session/history/handle';
import {
  applyPresetValues,
  diffPaths,
  geometryOps,
  loadedHistory,
  normalizeStrokes,
  pasteValues,
  readStrokes,
  replayEntries,
  reverseDirection,
  setAtPath,
} from '../../src/session/history/replay';
import { presetLabel, presetParams, presetValues } from '../../src/session/history/presets';
import { installFakeBridge } from '../fakeBridge';

const entry = (sequence: number, editType: string, parameterPath: string | null, value: unknown, raw = false): HistoryEntry => ({
  sequence,
  editType,
  parameterPath,
  parameterValue: raw ? (value as string) : JSON.stringify(value),
});

const rec = (patch: Partial<DevelopRecord> = {}): DevelopRecord => ({ ...defaultDevelop(), ...patch });

describe('replay of history entries', () => {
  beforeEach(() => {
    installFakeBridge();
  });

  test.each<[string, HistoryEntry[], (s: ReturnType<typeof replayEntries>) => void]>([
    ['adjustment at a dot path', [entry(0, 'adjustment', 'hsl.reds.hue', 12)], (s) => {
      expect(s.adjustments.hsl.reds).toEqual({ hue: 12, saturation: 0, luminance: 0 });
      expect(s.adjustments.hsl.greens).toEqual({ hue: 0, saturation: 0, luminance: 0 });
    }],
    ['adjustment value as JSON text of JSON text', [entry(0, 'adjustment', 'exposure', JSON.stringify(JSON.stringify(0.75)), true)], (s) => {
      expect(s.adjustments.exposure).toBe(0.75);
    }],
    ['adjustment creating objects on a null value', [entry(0, 'adjustment', 'levels.rgb.inBlack', 10)], (s) => {
      expect(s.adjustments.levels).toEqual({ rgb: { inBlack: 10 } });
    }],
    ['adjustment "annotations" gives the drawings', [entry(0, 'adjustment', 'annotations', { v: 1, strokes: [{ tool: 'pen', points: [{ x: 0.1, y: 0.2 }] }] })], (s) => {
      expect(s.annotations).toEqual([{ tool: 'pen', points: [{ x: 0.1, y: 0.2 }] }]);
      expect((s.adjustments as unknown as Record<string, unknown>).annotations).toBeUndefined();
    }],
    ['annotations entry type', [entry(0, 'annotations', null, [{ tool: 'arrow', points: [] }])], (s) => {
      expect(s.annotations).toEqual([{ tool: 'arrow', points: [] }]);
    }],
    ['preset merge', [entry(0, 'adjustment', 'tone', [1, 2, 3, 4]), entry(1, 'preset', null, { exposure: 0.5, healing: [{ x: 1 }] })], (s) => {
      expect(s.adjustments.exposure).toBe(0.5);
      expect(s.adjustments.tone).toBeNull();
      expect(s.adjustments.healing).toEqual([]);
    }],
    ['rotation as an object and as a bare number', [entry(0, 'rotation', null, { rotation: 3.5 }), entry(1, 'rotation', null, -2)], (s) => {
      expect(s.transforms.rotation).toBe(-2);
    }],
    ['flip by path, flip180 and older flipH type', [entry(0, 'flip', 'flipH', { flipH: true }), entry(1, 'flip', 'flip180', { flipH: false, flipV: true }), entry(2, 'flipH', null, { flipH: true })], (s) => {
      expect(s.transforms).toMatchObject({ flipH: true, flipV: true });
    }],
    ['zoom and pan go to the view', [entry(0, 'zoom', null, 2.5), entry(1, 'pan', null, { x: 10, y: -4 })], (s) => {
      expect(s.view).toEqual({ zoom: 2.5, pan: { x: 10, y: -4 } });
    }],
    ['straighten crop with default angle', [entry(0, 'straighten', null, { x: 1, y: 2, width: 30, height: 40, padOutside: true })], (s) => {
      expect(s.transforms.crop).toEqual({ x: 1, y: 2, width: 30, height: 40, rotationAngle: 0, editType: 'straighten', padOutside: true });
    }],
    ['crop {} removes the crop', [entry(0, 'crop', null, { x: 1, y: 2, width: 3, height: 4, rotationAngle: 5 }), entry(1, 'crop', null, {})], (s) => {
      expect(s.transforms.crop).toBeNull();
    }],
    ['orientation modulo 4, orientation90 changes nothing', [entry(0, 'orientation', null, { quarterTurns: 7 }), entry(1, 'orientation90', null, { direction: 'left' })], (s) => {
      expect(s.transforms.orientationQuarterTurns).toBe(3);
    }],
    ['reset overlays the given values on the defaults', [
      entry(0, 'adjustment', 'contrast', 40),
      entry(1, 'adjustment', 'healing', [{ x: 0.5 }]),
      entry(2, 'crop', null, { x: 1, y: 1, width: 5, height: 5 }),
      entry(3, 'orientation', null, { quarterTurns: 1 }),
      entry(4, 'reset', 'reset_all', { adjustments: { brightness: 0, grain: 0, exposure: 0.2 }, transforms: { crop: null, flipH: true, rotation: 0 } }),
    ], (s) => {
      expect(s.adjustments).toEqual({ ...defaultDevelop(), exposure: 0.2 });
      expect(s.transforms).toEqual({ ...defaultTransforms(), flipH: true });
    }],
  ])('%s', (_name, entries, check) => {
    check(replayEntries(entries));
  });

  test('an unknown type is skipped with a warning and the rest applies', () => {
    const fake = installFakeBridge();
    const s = replayEntries([entry(0, 'adjustment', 'exposure', 1), entry(1, 'sparkle', null, { a: 1 }), entry(2, 'adjustment', 'contrast', 5)]);
    expect(s.adjustments).toMatchObject({ exposure: 1, contrast: 5 });
    expect(fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args)).toEqual([
      { level: 'warn', message: "Type d'édition inconnu: sparkle" },
    ]);
  });

  test('entries apply in sequence order and stop at the target', () => {
    const entries = [entry(2, 'adjustment', 'exposure', 3), entry(0, 'adjustment', 'exposure', 1), entry(1, 'adjustment', 'exposure', 2)];
    expect(replayEntries(entries).adjustments.exposure).toBe(3);
    expect(replayEntries(entries, 1).adjustments.exposure).toBe(2);
  });

  test('loaded state: position, cursor, highest and the types around the cursor', () => {
    const all = [entry(0, 'adjustment', 'exposure', 1), entry(1, 'preset', null, { contrast: 9 }), entry(2, 'rotation', null, { rotation: 4 })];
    const h = loadedHistory(all.slice(0, 2), all);
    expect(h).toMatchObject({ position: 1, current: 1, highest: 2, currentEditType: 'preset', nextEditType: 'rotation' });
    expect(h.state.adjustments).toMatchObject({ exposure: 1, contrast: 9 });
    expect(h.state.transforms.rotation).toBe(0);
    // Nothing up to the cursor: the defaults, the cursor before the first entry.
    expect(loadedHistory([], all)).toMatchObject({ position: 0, current: -1, highest: 2, nextEditType: 'adjustment' });
    expect(loadedHistory([], all, -1)).toMatchObject({ position: -1, current: -1 });
  });
});

describe('dot-path setter', () => {
  test('copies what it passes through and never touches the original', () => {
    const base = { a: { b: 1, list: [1, 2, 3] }, keep: { x: 1 } };
    const out = setAtPath(base, 'a.list.1', 9);
    expect(out).toEqual({ a: { b: 1, list: [1, 9, 3] }, keep: { x: 1 } });
    expect(base.a.list).toEqual([1, 2, 3]);
    expect(out.keep).toBe(base.keep);
    expect(setAtPath({ a: 5 } as Record<string, unknown>, 'a.b.c', true)).toEqual({ a: { b: { c: true } } });
    expect(setAtPath({}, '__proto__.polluted', 1)).toEqual({});
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('diff against the saved snapshot', () => {
  test.each<[string, Partial<DevelopRecord>, Partial<DevelopRecord>, { path: string; value: unknown }[]]>([
    ['nothing changed', {}, {}, []],
    ['scalars', { exposure: 0 }, { exposure: 1, contrast: 3 }, [{ path: 'exposure', value: 1 }, { path: 'contrast', value: 3 }]],
    ['objects descend key by key', {}, { hsl: { ...defaultHsl(), blues: { hue: 0, saturation: 4, luminance: 0 } } }, [{ path: 'hsl.blues.saturation', value: 4 }]],
    ['lists compare as JSON', { tone: [1, 2, 3, 4] }, { tone: [1, 2, 3, 5] }, [{ path: 'tone', value: [1, 2, 3, 5] }]],
    ['an object replacing null gives one path per key', {}, { levels: { rgb: { inBlack: 1, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 }, red: null } as never }, [
      { path: 'levels.rgb', value: { inBlack: 1, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 } },
      { path: 'levels.red', value: null },
    ]],
    ['back to null is one path', { curves: { luma: [{ x: 0, y: 0 }] } }, { curves: null }, [{ path: 'curves', value: null }]],
  ])('%s', (_name, saved, next, expected) => {
    const changes = diffPaths(rec(saved), rec(next));
    expect(changes).toEqual(expected);
    // Writing the changes onto the snapshot gives the new record back.
    let s = rec(saved);
    for (const c of changes) s = setAtPath(s, c.path, c.value);
    expect(s).toEqual(rec(next));
  });
});

describe('preset merge', () => {
  const base = rec({
    tone: [1, 0, 0, 0],
    wb: [5000, 0, 5200],
    curves: { rgb: [{ x: 0, y: 10 }] },
    toneCurves: [[{ x: 0, y: 0 }]],
    healing: [{ id: 'h' }],
    hsl: { ...defaultHsl(), reds: { hue: 5, saturation: 5, luminance: 5 } },
  });

  test.each<[string, Record<string, unknown>, Partial<DevelopRecord>]>([
    ['plain keys copy; unknown, undefined and per-photo keys do not', { clarity: 20, bogus: 1, grainSize: undefined, healing: [], masks: [1], rotation: 90, crop: { x: 1 }, zoom: 3, sectionVisibility: {}, showClipping: true },
      { clarity: 20, healing: [{ id: 'h' }], masks: [], rotation: 0, crop: null, zoom: 1, showClipping: false, grainSize: 25 }],
    ['hsl null resets every band', { hsl: null }, { hsl: defaultHsl() }],
    ['hsl object merges known bands, missing fields 0', { hsl: { greens: { hue: 7 }, pinks: { hue: 1 } } },
      { hsl: { ...defaultHsl(), reds: { hue: 5, saturation: 5, luminance: 5 }, greens: { hue: 7, saturation: 0, luminance: 0 } } }],
    ['lumaCurve sets curves.luma and drops toneCurves', { lumaCurve: [[0, 0], [255, 240]] },
      { curves: { rgb: [{ x: 0, y: 10 }], luma: [{ x: 0, y: 0 }, { x: 255, y: 240 }] }, toneCurves: null }],
    ['a defined curves replaces them and drops toneCurves', { curves: null }, { curves: null, toneCurves: null }],
    ['given toneCurves win', { curves: null, toneCurves: [[{ x: 1, y: 1 }]] }, { toneCurves: [[{ x: 1, y: 1 }]] }],
    ['temperature or tint clears wb', { tint: 4 }, { tint: 4, wb: null }],
    ['a defined wb replaces it', { temperature: 1, wb: [6000, 1, 5200] }, { temperature: 1, wb: [6000, 1, 5200] }],
    ['older tone values clear tone', { contrast: 12 }, { contrast: 12, tone: null }],
    ['a defined tone replaces it', { exposure: 1, tone: [0.5, 0, 0, 0] }, { exposure: 1, tone: [0.5, 0, 0, 0] }],
  ])('%s', (_name, values, expected) => {
    const out = applyPresetValues(base, values);
    expect(out).toMatchObject(expected);
    expect(base.hsl.reds.hue).toBe(5);
  });
});

describe('paste filter', () => {
  test('keeps known, defined keys except the target photo\'s own work and geometry', () => {
    const copied = { ...rec({ exposure: 1, hsl: { ...defaultHsl(), aquas: { hue: 1, saturation: 2, luminance: 3 } }, wb: [6000, 2, 5000] }), healing: [{ x: 1 }], masks: [{ m: 1 }], crop: { x: 1 }, rotation: 12, flipHorizontal: true, flipVertical: true, zoom: 4, pan: { x: 1, y: 1 }, sectionVisibility: {}, showClipping: true, junk: 1, lutName: undefined };
    const values = pasteValues(copied);
    for (const k of ['healing', 'masks', 'crop', 'rotation', 'flipHorizontal', 'flipVertical', 'zoom', 'pan', 'sectionVisibility', 'showClipping', 'junk', 'lutName'])
      expect(values).not.toHaveProperty(k);
    expect(values).toMatchObject({ exposure: 1, wb: [6000, 2, 5000], hsl: { aquas: { hue: 1, saturation: 2, luminance: 3 } }, toneCurves: null });
    // A deep copy: changing the source later does not change what is pasted.
    copied.hsl.aquas.hue = 99;
    expect((values.hsl as Record<string, { hue: number }>).aquas.hue).toBe(1);
    // Applied to a photo with healing spots and masks, they stay.
    const target = rec({ healing: [{ id: 1 }], masks: [{ id: 2 }] });
    expect(applyPresetValues(target, values)).toMatchObject({ healing: [{ id: 1 }], masks: [{ id: 2 }], exposure: 1 });
  });
});

describe('drawing strokes', () => {
  test('stored form: version, rounding, strokes without points dropped', () => {
    expect(
      normalizeStrokes([
        { tool: 'pen', lw: 0.0123456789, color: '#f00', points: [{ x: 0.1234567, y: 0.9999999 }] },
        { tool: 'pen', points: [] },
        { tool: 'arrow', points: [{ x: 1 / 3, y: 2 / 3 }] },
      ]),
    ).toEqual({
      v: 1,
      strokes: [
        { tool: 'pen', lw: 0.0123457, color: '#f00', points: [{ x: 0.12346, y: 1 }] },
        { tool: 'arrow', points: [{ x: 0.33333, y: 0.66667 }] },
      ],
    });
  });

  const strokes = [{ tool: 'pen', points: [{ x: 0.5, y: 0.5 }] }];
  test.each<[string, unknown, unknown[]]>([
    ['an object', { v: 1, strokes }, strokes],
    ['JSON text', JSON.stringify({ v: 1, strokes }), strokes],
    ['JSON text of JSON text', JSON.stringify(JSON.stringify({ strokes })), strokes],
    ['a bare list', JSON.stringify(strokes), strokes],
    ['malformed strokes dropped', [{ tool: 3, points: [] }, { tool: 'pen' }, { tool: 'pen', points: 'x' }, ...strokes], strokes],
    ['text nested three times', JSON.stringify(JSON.stringify(JSON.stringify(strokes))), []],
    ['not JSON', '{oops', []],
  ])('reading %s', (_name, raw, expected) => {
    expect(readStrokes(raw)).toEqual(expected);
  });
});

describe('geometry entries and quarter turns', () => {
  test('only what changed, both flips as flip180, crop {} for none', () => {
    const saved = { ...defaultTransforms(), crop: { x: 1, y: 2, width: 3, height: 4, rotationAngle: 0 } };
    const ops = geometryOps(saved, { orientationQuarterTurns: 1, rotation: 2.5, flipH: true, flipV: true, crop: null });
    expect(ops.map((o) => [o.editType, o.parameterPath, o.value])).toEqual([
      ['rotation', 'rotation', { rotation: 2.5 }],
      ['orientation', 'orientation', { quarterTurns: 1 }],
      ['flip', 'flip180', { flipH: true, flipV: true }],
      ['crop', 'crop', {}],
    ]);
    expect(geometryOps(defaultTransforms(), { ...defaultTransforms(), flipV: true }).map((o) => o.parameterPath)).toEqual(['flipV']);
    expect(geometryOps(saved, { ...saved })).toEqual([]);
  });

  test.each([['left', 'right'], ['right', 'left'], ['180', '180']])('%s reverses to %s', (d, r) => {
    expect(reverseDirection(d)).toBe(r);
  });
});

describe('preset records', () => {
  test('the drop-down marks the default preset for RAW imports', () => {
    expect(presetLabel({ id: 'a', name: 'Lumineux', isDefaultForRawImport: true })).toBe('Lumineux ⭐');
    expect(presetLabel({ id: 'b', name: 'Doux', isDefaultForRawImport: false })).toBe('Doux');
  });

  test('a stored record wins, else the columns are mapped', () => {
    expect(presetValues({ adjustmentsJson: { exposure: 2 }, exposure: 9 })).toEqual({ exposure: 2 });
    expect(presetValues({ adjustmentsJson: JSON.stringify({ contrast: 3 }) })).toEqual({ contrast: 3 });
    const values = presetValues({
      adjustmentsJson: null, exposure: 0.5, clarity: 10, vignette: -20, grain: 5, noiseReduction: 30,
      hueCyan: 4, saturationCyan: 5, luminanceCyan: 6, hueRed: 1, lumaCurve: [[0, 0], [255, 200]], name: 'x',
    });
    expect(values).toEqual({
      exposure: 0.5, clarity: 10, vignetteAmount: -20, grainAmount: 5, lumaNoiseReduction: 30,
      hsl: { aquas: { hue: 4, saturation: 5, luminance: 6 }, reds: { hue: 1, saturation: 0, luminance: 0 } },
      lumaCurve: [{ x: 0, y: 0 }, { x: 255, y: 200 }],
    });
  });

  test('create parameters carry the record and its stored form without per-photo keys', () => {
    const r = rec({ exposure: 1, lutPath: '/l.cube', lutData: [1, 2], healing: [{ a: 1 }], vignetteAmount: -10 });
    const params = presetParams('Mon réglage', r);
    expect(params).toMatchObject({ name: 'Mon réglage', description: null, exposure: 1, vignette: -10, hueRed: 0 });
    expect(params).not.toHaveProperty('lutData');
    const stored = JSON.parse(params.adjustmentsJson as string) as Record<string, unknown>;
    for (const k of ['rotation', 'flipHorizontal', 'flipVertical', 'crop', 'zoom', 'pan', 'sectionVisibility', 'showClipping', 'lutPath', 'lutName', 'lutData', 'lutSize', 'healing', 'masks'])
      expect(stored).not.toHaveProperty(k);
    expect(stored).toMatchObject({ exposure: 1, vignetteAmount: -10, vignetteMidpoint: 50 });
  });
});
