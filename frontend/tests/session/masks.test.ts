import { describe, expect, it } from 'vitest';
import {
  MASK_LIMIT_TITLE,
  MAX_MASKS,
  addMask,
  appendMaskStroke,
  applyColorPick,
  clearMask,
  createMask,
  defaultLocalAdjustments,
  defaultMaskToolState,
  deleteMask,
  effectiveMode,
  extendStroke,
  finishStroke,
  isMaskEmpty,
  maskAdjustments,
  maskGeometryKey,
  maskHasAdjustments,
  maskHasZone,
  maskRowTitle,
  maskToolHint,
  mergeZoneChange,
  newMaskId,
  nextMaskName,
  readMasks,
  renameMask,
  resetZoneSection,
  resolveSelectedMask,
  shownZoneAdjustments,
  startStroke,
  stepBrushSize,
  strokeTouchesImage,
  toggleMaskVisible,
  type LocalMask,
  type MaskKind,
} from '../../src/session/masks/maskRules';

let seq = 0;
const mk = (kind: MaskKind, name: string, extra: Partial<LocalMask> = {}): LocalMask => ({
  ...createMask([], kind, 'id' + ++seq),
  name,
  ...extra,
});

describe('layer names', () => {
  it.each([
    [[], 'brush', 'Pinceau 1'],
    [['Pinceau 1', 'Pinceau 3'], 'brush', 'Pinceau 2'],
    [['Pinceau 1', 'Pinceau 2'], 'brush', 'Pinceau 3'],
    [['Pinceau 1', 'Pinceau 2'], 'color', 'Couleur 1'],
    [['Couleur 2', 'Pinceau 1'], 'color', 'Couleur 1'],
    // A renamed mask no longer holds its number; a name that only looks alike does not count.
    [['Gencive', 'Pinceau 2', 'Pinceau 10x', 'Pinceau1'], 'brush', 'Pinceau 1'],
  ] as [string[], MaskKind, string][])('%j + %s → %s', (names, kind, expected) => {
    expect(nextMaskName(names.map((name) => ({ name })), kind)).toBe(expected);
  });

  it('numbers each added mask with the first free number of its kind', () => {
    let masks: LocalMask[] = [];
    for (const kind of ['brush', 'color', 'brush'] as MaskKind[]) masks = addMask(masks, kind)!.masks;
    expect(masks.map((m) => m.name)).toEqual(['Pinceau 1', 'Couleur 1', 'Pinceau 2']);
    const after = deleteMask(masks, masks[0].id, null).masks;
    expect(addMask(after, 'brush')!.masks[2].name).toBe('Pinceau 1');
  });

  it.each([
    ['  Gencive  ', 'Gencive'],
    ['x'.repeat(50), 'x'.repeat(40)],
    ['   ', 'Pinceau 1'],
    ['Pinceau 1', 'Pinceau 1'],
  ])('rename %j → %j', (text, expected) => {
    const masks = [mk('brush', 'Pinceau 1')];
    const out = renameMask(masks, masks[0].id, text);
    expect(out[0].name).toBe(expected);
    if (expected === 'Pinceau 1') expect(out).toBe(masks);
  });
});

describe('the limit of eleven', () => {
  it('refuses the twelfth mask and accepts one again after a delete', () => {
    let masks: LocalMask[] = [];
    for (let i = 0; i < MAX_MASKS; i++) {
      const r = addMask(masks, i % 2 ? 'color' : 'brush');
      expect(r).not.toBeNull();
      masks = r!.masks;
    }
    expect(masks).toHaveLength(11);
    expect(addMask(masks, 'brush')).toBeNull();
    expect(addMask(masks, 'color')).toBeNull();
    expect(MASK_LIMIT_TITLE).toBe('11 zones au plus');
    const fewer = deleteMask(masks, masks[4].id, null).masks;
    expect(addMask(fewer, 'color')?.masks).toHaveLength(11);
  });

  it('selects the added mask and starts the tool in the mode of its kind', () => {
    const brush = addMask([], 'brush', 'b')!;
    expect(brush).toMatchObject({ selectedId: 'b', mode: 'paint' });
    const color = addMask(brush.masks, 'color', 'c')!;
    expect(color).toMatchObject({ selectedId: 'c', mode: 'pick' });
    expect(color.masks[1]).toEqual({
      id: 'c',
      name: 'Couleur 1',
      kind: 'color',
      visible: true,
      invert: false,
      strokes: [],
      color: null,
      opacity: 100,
      adjustments: defaultLocalAdjustments(),
    });
  });
});

describe('list updates', () => {
  const list = () => [mk('brush', 'A'), mk('color', 'B'), mk('brush', 'C')];

  it.each([
    ['the selected middle one', 1, 1, 2],
    ['the selected last one', 2, 2, 1],
    ['another than the selected', 0, 2, 2],
    ['with nothing selected', 0, null, null],
  ] as [string, number, number | null, number | null][])('delete %s', (_, del, sel, expectedSel) => {
    const masks = list();
    const r = deleteMask(masks, masks[del].id, sel === null ? null : masks[sel].id);
    expect(r.masks.map((m) => m.name)).toEqual(masks.filter((_, i) => i !== del).map((m) => m.name));
    // The last remaining mask becomes selected when the selected one goes.
    expect(r.selectedId).toBe(expectedSel === null ? null : masks[expectedSel].id);
  });

  it('deleting the only mask selects none', () => {
    const masks = [mk('brush', 'A')];
    expect(deleteMask(masks, masks[0].id, masks[0].id)).toEqual({ masks: [], selectedId: null });
  });

  it('hides and shows one mask only', () => {
    const masks = list();
    const out = toggleMaskVisible(masks, masks[1].id);
    expect(out.map((m) => m.visible)).toEqual([true, false, true]);
    expect(toggleMaskVisible(out, masks[1].id)[1].visible).toBe(true);
    expect(masks[1].visible).toBe(true);
  });

  it('clear resets the zone, opacity and adjustments, keeping id, name, kind and visibility', () => {
    const m = mk('color', 'Gencive', {
      visible: false,
      invert: true,
      opacity: 40,
      strokes: [{ erase: false, r: 0.06, hardness: 0.4, pts: [0.5, 0.5] }],
      color: { x: 0.1, y: 0.2, l: 50, a: 10, b: 5, tolerance: 20, feather: 8 },
      adjustments: mergeZoneChange(defaultLocalAdjustments(), 'basic', { brightness: 12 }),
    });
    expect(isMaskEmpty(m)).toBe(false);
    const c = clearMask(m);
    expect(c).toEqual({ ...createMask([], 'color', m.id), name: 'Gencive', visible: false });
    expect(isMaskEmpty(c)).toBe(true);
  });

  it('resolves the selected id against the photo masks', () => {
    const masks = list();
    expect(resolveSelectedMask(masks, masks[0].id)).toBe(masks[0].id);
    expect(resolveSelectedMask(masks, 'gone')).toBe(masks[2].id);
    expect(resolveSelectedMask(masks, null)).toBe(masks[2].id);
    expect(resolveSelectedMask([], 'gone')).toBeNull();
  });

  it('makes ids from a UUID, else from the time and six base-36 characters', () => {
    expect(newMaskId(() => 'abc-uuid')).toBe('abc-uuid');
    expect(newMaskId(null, 36 ** 3, () => 0.5)).toBe('m-1000-iiiiii');
    expect(newMaskId(() => {
      throw new Error('no');
    }, 35, () => 0)).toBe('m-z-000000');
  });
});

describe('predicates and zone adjustments', () => {
  it('reads adjustments as defaults overlaid with what the mask holds', () => {
    const adj = maskAdjustments({ adjustments: { basic: { contrast: 5 }, details: null } });
    expect(adj.basic).toEqual({ ...defaultLocalAdjustments().basic, contrast: 5 });
    expect(adj.details).toEqual(defaultLocalAdjustments().details);
    expect(maskAdjustments(null)).toEqual(defaultLocalAdjustments());
  });

  it.each([
    ['defaults', {}, false],
    ['a value within 1e-6', { basic: { brightness: 1e-7 } }, false],
    ['a non-zero value', { details: { dehaze: -3 } }, true],
    ['an exposure', { basic: { exposure: 0.5 } }, true],
    ['an identity curve', { curves: { curves: [{ x: 0, y: 0 }, { x: 255, y: 255 }] } }, false],
    ['a bent curve', { curves: { curves: [{ x: 0, y: 0 }, { x: 128, y: 140 }, { x: 255, y: 255 }] } }, true],
    ['a zero HSL band', { mixer: { hsl: { reds: { hue: 0, saturation: 0, luminance: 0 } } } }, false],
    ['a non-zero HSL band', { mixer: { hsl: { reds: { hue: 0, saturation: -20, luminance: 0 } } } }, true],
  ])('has adjustments: %s → %s', (_, adjustments, expected) => {
    expect(maskHasAdjustments({ adjustments: adjustments as never })).toBe(expected);
  });

  it.each([
    ['brush without strokes', mk('brush', 'a'), false],
    ['brush with only erasing strokes', mk('brush', 'a', { strokes: [{ erase: true, r: 0.1, hardness: 0, pts: [0, 0] }] }), false],
    ['brush inverted', mk('brush', 'a', { invert: true }), true],
    ['brush with a painted stroke', mk('brush', 'a', { strokes: [{ erase: false, r: 0.1, hardness: 0, pts: [0, 0] }] }), true],
    ['colour without colour', mk('color', 'a', { strokes: [{ erase: false, r: 0.1, hardness: 0, pts: [0, 0] }] }), false],
    ['colour with a colour', mk('color', 'a', { color: { x: 0, y: 0, l: 1, a: 1, b: 1, tolerance: 14, feather: 8 } }), true],
  ])('has a zone: %s → %s', (_, mask, expected) => {
    expect(maskHasZone(mask)).toBe(expected);
  });

  it('titles a row inactive until it has both a zone and an adjustment', () => {
    const zone = mk('brush', 'Dents', { invert: true });
    expect(maskRowTitle(zone)).toBe('Sans zone ou sans réglage : ne change rien encore');
    const set = { ...zone, adjustments: mergeZoneChange(zone.adjustments, 'color', { tint: 4 }) };
    expect(maskRowTitle(set)).toBe('Dents — double-clic pour renommer');
  });

  it('an opacity below 100 alone makes a mask not empty', () => {
    expect(isMaskEmpty(mk('brush', 'a', { opacity: 99 }))).toBe(false);
  });

  it('section reset and switches leave the other sections and the stored values alone', () => {
    let adj = mergeZoneChange(defaultLocalAdjustments(), 'basic', { brightness: 10 });
    adj = mergeZoneChange(adj, 'color', { temperature: -8 });
    expect(resetZoneSection(adj, 'basic')).toEqual({ ...adj, basic: defaultLocalAdjustments().basic });
    const shown = shownZoneAdjustments(adj, { basic: true, color: false, mixer: true, curves: true, details: true });
    expect(shown.color.temperature).toBe(0);
    expect(shown.basic.brightness).toBe(10);
    expect(adj.color.temperature).toBe(-8);
  });

  it('colour picks keep the earlier tolerance, else 14', () => {
    const masks = [mk('color', 'C')];
    const first = applyColorPick(masks, masks[0].id, 0.2, 0.3, [60, 12, 8]);
    expect(first[0].color).toEqual({ x: 0.2, y: 0.3, l: 60, a: 12, b: 8, tolerance: 14, feather: 8 });
    const tuned = [{ ...first[0], color: { ...first[0].color!, tolerance: 27 } }];
    expect(applyColorPick(tuned, masks[0].id, 0.7, 0.1, [40, 1, 2])[0].color).toEqual({
      x: 0.7, y: 0.1, l: 40, a: 1, b: 2, tolerance: 27, feather: 8,
    });
    expect(applyColorPick(masks, masks[0].id, 0, 0, [1, 2])).toBe(masks);
  });

  it.each([
    ['color', null, 'pick', false, 'Cliquez sur la photo sur la couleur à retoucher (gencive, lèvre…).'],
    ['color', 'set', 'paint', false, 'Peignez pour limiter la couleur à une zone. Alt ou Gomme pour retirer.'],
    ['color', 'set', 'pick', false, 'Couleur choisie. Cliquez ailleurs sur la photo pour en choisir une autre.'],
    ['brush', null, 'paint', true, 'Peignez pour retirer de la zone.'],
    ['brush', null, 'pick', false, 'Peignez la zone à retoucher. Alt maintenu pour gommer, [ et ] pour la taille.'],
  ] as const)('hint for %s mask (%s, %s, erase %s)', (kind, color, mode, erase, text) => {
    const mask = mk(kind, 'x', { color: color ? { x: 0, y: 0, l: 0, a: 0, b: 0, tolerance: 14, feather: 8 } : null });
    expect(maskToolHint(mask, { ...defaultMaskToolState(), mode, erase })).toBe(text);
  });

  it('a brush mask reads the pick mode as paint', () => {
    const tool = { ...defaultMaskToolState(), mode: 'pick' as const };
    expect(effectiveMode(tool, mk('brush', 'a'))).toBe('paint');
    expect(effectiveMode(tool, mk('color', 'a'))).toBe('pick');
  });

  it('keys the overlay on the geometry only', () => {
    const m = mk('brush', 'a', { strokes: [{ erase: false, r: 0.06, hardness: 0.4, pts: [0.1, 0.1] }] });
    const key = maskGeometryKey('/p.jpg', m);
    expect(maskGeometryKey('/p.jpg', { ...m, name: 'b', opacity: 10, visible: false, adjustments: mergeZoneChange(m.adjustments, 'basic', { contrast: 9 }) })).toBe(key);
    expect(maskGeometryKey('/p.jpg', { ...m, invert: true })).not.toBe(key);
    expect(maskGeometryKey('/p.jpg', appendMaskStroke([m], m.id, m.strokes[0])[0])).not.toBe(key);
    expect(maskGeometryKey('/q.jpg', m)).not.toBe(key);
    expect(maskGeometryKey('/p.jpg', null)).not.toBe(key);
  });
});

describe('brush size keys', () => {
  it.each([
    [6, 1, 7],
    [6, -1, 5],
    [25, 1, 25],
    [24, 1, 25],
    [0.5, -1, 0.5],
    [1, -1, 1],
    [2, -1, 1.5],
    [10, 1, 11.5],
  ] as [number, -1 | 1, number][])('%s with %s → %s', (size, dir, expected) => {
    expect(stepBrushSize(size, dir)).toBe(expected);
  });
});

describe('brush strokes', () => {
  const tool = defaultMaskToolState();

  it('starts with erase from the tool or Alt, the radius, hardness and (brush only) tolerance', () => {
    expect(startStroke(tool, { kind: 'brush' }, false, 0.5, 0.5)).toEqual({ erase: false, r: 0.06, hardness: 0.4, pts: [0.5, 0.5], tolerance: 14 });
    expect(startStroke(tool, { kind: 'brush' }, true, 0, 0).erase).toBe(true);
    expect(startStroke({ ...tool, erase: true }, { kind: 'color' }, false, 0, 0)).toEqual({ erase: true, r: 0.06, hardness: 0.4, pts: [0, 0] });
    expect(startStroke({ ...tool, respectColor: false }, { kind: 'brush' }, false, 0, 0)).not.toHaveProperty('tolerance');
  });

  it('samples points a quarter radius apart in units of the shorter side', () => {
    // r = 0.04 → spacing 0.01 of the shorter side. On a 2:1 proxy, x differences count double.
    const s0 = { erase: false, r: 0.04, hardness: 0.4, pts: [0.5, 0.5] };
    expect(extendStroke(s0, 0.504, 0.5, 2)).toBe(s0); // 0.008 < 0.01
    expect(extendStroke(s0, 0.505, 0.5, 2).pts).toEqual([0.5, 0.5, 0.505, 0.5]); // 0.01
    expect(extendStroke(s0, 0.5, 0.509, 2)).toBe(s0); // y unscaled on a wide proxy
    expect(extendStroke(s0, 0.5, 0.509, 0.5).pts).toHaveLength(4); // tall proxy: y counts double
    // Measured from the last kept point, not the last pointer position.
    const s1 = extendStroke(extendStroke(s0, 0.503, 0.5, 2), 0.506, 0.5, 2);
    expect(s1.pts).toEqual([0.5, 0.5, 0.506, 0.5]);
  });

  it.each([
    ['inside', [0.5, 0.5], 1, true],
    ['entirely outside', [-0.2, 0.5, -0.15, 0.5], 1, false],
    ['grazing the left edge within the radius', [-0.2, 0.5, -0.09, 0.5], 1, true],
    ['just beyond the radius', [-0.11, 0.5], 1, false],
    // A wide proxy (2:1): x margin r/2, y margin r.
    ['wide: x beyond r/2', [-0.06, 0.5], 2, false],
    ['wide: x within r/2', [-0.04, 0.5], 2, true],
    ['wide: y within r', [0.5, 1.09], 2, true],
  ] as [string, number[], number, boolean][])('a stroke %s is kept: %s', (_, pts, aspect, kept) => {
    const s = { erase: false, r: 0.1, hardness: 0.4, pts };
    expect(strokeTouchesImage(s, aspect)).toBe(kept);
    expect(finishStroke(s, aspect) !== null).toBe(kept);
  });

  it('rounds the points to 5 decimals when the stroke ends', () => {
    const s = { erase: false, r: 0.1, hardness: 0.4, pts: [0.123456789, 0.5, 0.987654321, -0.0000004] };
    expect(finishStroke(s, 1)!.pts).toEqual([0.12346, 0.5, 0.98765, 0]);
    expect(Object.is(finishStroke(s, 1)!.pts[3], -0)).toBe(false);
  });

  it('appends a finished stroke to the selected mask only', () => {
    const masks = [mk('brush', 'a'), mk('brush', 'b')];
    const stroke = { erase: false, r: 0.06, hardness: 0.4, pts: [0.1, 0.2] };
    const out = appendMaskStroke(masks, masks[1].id, stroke);
    expect(out[0].strokes).toEqual([]);
    expect(out[1].strokes).toEqual([stroke]);
  });
});

describe('stored masks', () => {
  it('reads what the develop record holds, dropping malformed masks and strokes', () => {
    const out = readMasks([
      { id: 'a', kind: 'brush', name: 'Dents', strokes: [{ pts: [0.1, 0.2, 0.3] }, { pts: [] }, 'x'], opacity: 150 },
      { id: 'b', kind: 'zone' },
      { kind: 'brush' },
      { id: 'c', kind: 'color', color: { x: 1, y: 1, l: 1, a: 1, b: 1 }, adjustments: { basic: { contrast: 3 } } },
    ]);
    expect(out.map((m) => m.id)).toEqual(['a', 'c']);
    expect(out[0].strokes).toEqual([{ erase: false, r: 0.06, hardness: 0.4, pts: [0.1, 0.2] }]);
    expect(out[0].opacity).toBe(100);
    expect(out[1]).toMatchObject({ name: 'Couleur 1', visible: true, color: { tolerance: 14, feather: 8 } });
    expect(out[1].adjustments.basic.contrast).toBe(3);
    expect(readMasks(null)).toEqual([]);
  });
});
