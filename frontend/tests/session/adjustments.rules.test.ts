import { defaultColorCalibration, defaultColorGrading, defaultDevelop, defaultHsl, type CurvePoint, type DevelopRecord } from '../../src/session/develop';
import { exifRow, formatShutter } from '../../src/session/adjustments/exif';
import {
  clippingFlags,
  countHistogram,
  histogramCurvePoints,
  loadHistogramHeight,
  normaliseChannel,
  saveHistogramHeight,
  zoneHistogramPlan,
} from '../../src/session/adjustments/histogram';
import {
  formatSliderValue,
  hslPresence,
  isOlderToneForm,
  packTone,
  parseTypedValue,
  sectionHasChanges,
  sectionResetValues,
  shotKelvinOf,
  swatchTitle,
  wbShown,
  wbValue,
  wheelValue,
  withToneValue,
  type AdjustmentSection,
} from '../../src/session/adjustments/rules';
import {
  deriveToneCurves,
  dragPoint,
  evalMonotoneCubic,
  evalNaturalSpline,
  insertPoint,
  isIdentityCurve,
  removePoint,
  writeToneCurve,
} from '../../src/session/adjustments/curves';
import {
  applyBlackPick,
  applyGrayPick,
  applyWhitePick,
  autoLevels,
  gammaFromTrack,
  gammaHandleValue,
  gammaToPosition,
  identityChannel,
  levelsForRenderer,
  pickValue,
  positionToGamma,
  setLevelValue,
  withLevelsChannel,
} from '../../src/session/adjustments/levels';

const zeros = () => new Array<number>(256).fill(0);
const rec = (over: Partial<DevelopRecord> = {}): DevelopRecord => ({ ...defaultDevelop(), ...over });

describe('histogram counting and display', () => {
  test('counts RGBA pixels per channel and the capped luma, alpha ignored', () => {
    const px = new Uint8ClampedArray([255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 10, 200, 30, 128]);
    const h = countHistogram(px);
    expect(h.totalPixels).toBe(4);
    expect(h.red![255]).toBe(2);
    expect(h.red![0]).toBe(1);
    expect(h.green![200]).toBe(1);
    expect(h.blue![30]).toBe(1);
    expect(h.luma![Math.round(0.2126 * 255)]).toBe(1);
    expect(h.luma![255]).toBe(1);
    expect(h.luma![0]).toBe(1);
    expect(h.luma![Math.round(0.2126 * 10 + 0.7152 * 200 + 0.0722 * 30)]).toBe(1);
    expect(h.luma!.reduce((a, b) => a + b, 0)).toBe(4);
  });

  test('only 0 and 255 counted: scaled by the overall maximum, both clipping flags', () => {
    const c = zeros();
    c[0] = 1000;
    c[255] = 250;
    const heights = normaliseChannel(c)!;
    expect(heights[0]).toBe(1);
    expect(heights[255]).toBeCloseTo(0.5, 10);
    expect(heights.slice(1, 255).every((v) => v === 0)).toBe(true);
    expect(clippingFlags({ luma: c, red: c, green: c, blue: c })).toEqual({ shadows: true, highlights: true });
  });

  test('a spike at an end is capped at 16 × the largest middle value; the middle is smoothed over ±2', () => {
    const c = zeros();
    c[0] = 1_000_000;
    for (let i = 4; i <= 251; i++) c[i] = 10;
    c[100] = 60; // smoothed: (10 + 10 + 60 + 10 + 10) / 5 = 20, neighbours (10·4 + 60) / 5 = 20 too
    const h = normaliseChannel(c)!;
    const scale = 16 * 20;
    expect(h[0]).toBe(1);
    expect(h[100]).toBeCloseTo(Math.sqrt(20 / scale), 10);
    expect(h[98]).toBeCloseTo(Math.sqrt(20 / scale), 10);
    expect(h[97]).toBeCloseTo(Math.sqrt(10 / scale), 10);
    // Smoothing is limited to 4..251: the value at 4 averages 4..6 only.
    expect(h[4]).toBeCloseTo(Math.sqrt(10 / scale), 10);
  });

  test.each([
    ['missing', undefined],
    ['too short', new Array(255).fill(3)],
  ])('a channel %s is not drawn', (_n, v) => {
    expect(normaliseChannel(v as number[] | undefined)).toBeNull();
  });

  test('an empty channel draws flat at 0', () => {
    expect(normaliseChannel(zeros())!.every((v) => v === 0)).toBe(true);
  });

  test.each([
    // [r0, g0, b0, totalPixels, expected shadows]
    [30, 40, 50, 10000, false],
    [31, 40, 50, 10000, true],
    [31, 40, 0, 10000, false],
    [31, 40, 50, undefined, true], // total = sum of red = 31 + 9969
  ])('shadow clipping %#: min of the three at 0 above 0.3 %% of the pixels', (r0, g0, b0, total, expected) => {
    const red = zeros();
    const green = zeros();
    const blue = zeros();
    red[0] = r0;
    red[128] = 10000 - r0;
    green[0] = g0;
    blue[0] = b0;
    expect(clippingFlags({ red, green, blue, totalPixels: total }).shadows).toBe(expected);
  });

  test.each([
    [{ x: 0, y: 0, w: 1.4, h: 10 }, 100, 100, null],
    [{ x: 99, y: 0, w: 10, h: 10 }, 100, 100, null],
    [{ x: 0, y: 0, w: 2, h: 2 }, 100, 100, { sx: 0, sy: 0, sw: 2, sh: 2, dw: 2, dh: 2, scale: 1 }],
    [{ x: -5, y: -5, w: 10.2, h: 10 }, 100, 100, { sx: 0, sy: 0, sw: 5, sh: 5, dw: 5, dh: 5, scale: 1 }],
    [{ x: 0, y: 0, w: 1000, h: 1000 }, 2000, 2000, { sx: 0, sy: 0, sw: 1000, sh: 1000, dw: 500, dh: 500, scale: 0.5 }],
  ])('zone plan %#', (zone, w, h, expected) => {
    expect(zoneHistogramPlan(zone, w, h)).toEqual(expected);
  });

  test('curve points span the 256 × 100 box', () => {
    const heights = zeros().map((_, i) => i / 255);
    const pts = histogramCurvePoints(heights);
    expect(pts[0]).toEqual({ x: 0, y: 100 });
    expect(pts[255]).toEqual({ x: 256, y: 0 });
    expect(pts[51].y).toBeCloseTo(80, 10);
  });

  test.each([
    ['1000', 360],
    ['10', 120],
    ['240', 240],
    ['abc', 180],
    [null, 180],
  ])('stored height %s reads back as %i', (stored, expected) => {
    if (stored === null) localStorage.removeItem('ostrel.histogramHeight');
    else localStorage.setItem('ostrel.histogramHeight', stored);
    expect(loadHistogramHeight()).toBe(expected);
  });

  test('a saved height is clamped', () => {
    saveHistogramHeight(5000);
    expect(localStorage.getItem('ostrel.histogramHeight')).toBe('360');
  });
});

describe('EXIF row', () => {
  test.each([
    [{ iso: 200, exposureTime: 0.008, fNumber: 5.6 }, { iso: 'ISO 200', shutter: '1/125 s', aperture: 'f/5.6' }],
    [{ iso: '400', exposureTime: 2, fNumber: 11 }, { iso: 'ISO 400', shutter: '2 s', aperture: 'f/11' }],
    [{ exposureTime: 1 }, { iso: '—', shutter: '1 s', aperture: '—' }],
    [{ iso: 0, exposureTime: 'x', fNumber: null }, { iso: '—', shutter: '—', aperture: '—' }],
    [{ exposureTime: '1/60' }, { iso: '—', shutter: '1/60 s', aperture: '—' }],
  ])('%j', (exif, expected) => {
    expect(exifRow(exif)).toEqual(expected);
  });

  test('no record gives no row; a long exposure keeps its decimals', () => {
    expect(exifRow(null)).toBeNull();
    expect(formatShutter(1.5)).toBe('1.5 s');
    expect(formatShutter(1 / 3)).toBe('1/3 s');
  });
});

describe('slider values', () => {
  test.each([
    [0, 0.05, undefined, '0'],
    [-0.0001, 0.05, undefined, '0'],
    [0.5, 0.05, undefined, '0.50'],
    [-1.25, 0.05, undefined, '-1.25'],
    [12, 1, undefined, '12'],
    [0.3, 0.01, undefined, '0.30'],
    [5000, 50, 'K', '5000 K'],
  ])('%d with step %d and unit %s shows %j', (v, step, unit, expected) => {
    expect(formatSliderValue(v, step, unit)).toBe(expected);
  });

  test.each([
    ['abc', 7],
    ['', 7],
    ['12,5', 12.5],
    [' -3.25 ', -3.25],
    ['1e9', 100],
    ['-1e9', -100],
    ['Infinity', 7],
  ])('typed %j gives %d (old 7, range −100..100)', (text, expected) => {
    expect(parseTypedValue(text, 7, -100, 100)).toBe(expected);
  });

  test.each([
    [0, -1, 0.05, 0.1],
    [0, 1, 0.05, -0.1],
    [3.95, -1, 0.05, 4],
    [10, -120, 1, 12],
    [-99, 100, 1, -100],
  ])('Shift+wheel from %d (delta %d, step %d) gives %d', (v, delta, step, expected) => {
    const min = step === 0.05 ? -4 : -100;
    const max = step === 0.05 ? 4 : 100;
    expect(wheelValue(v, delta, step, min, max)).toBe(expected);
  });
});

describe('tone', () => {
  test('the four values go to tone together; all back to 0 stores null', () => {
    let r = rec();
    r = withToneValue(r, 'exposure', 0.5);
    expect(r.tone).toEqual([0.5, 0, 0, 0]);
    r = withToneValue(r, 'saturation', -20);
    r = withToneValue(r, 'brightness', 10);
    r = withToneValue(r, 'contrast', 5);
    expect(r.tone).toEqual([0.5, 5, 10, -20]);
    for (const k of ['exposure', 'contrast', 'brightness', 'saturation'] as const) r = withToneValue(r, k, 0);
    expect(r.tone).toBeNull();
    expect(packTone([0, 0, 0, 0])).toBeNull();
  });

  test.each([
    [{}, false],
    [{ highlights: 20 }, false],
    [{ brightness: 1.2 }, true],
    [{ saturation: -3 }, true],
    [{ exposure: 1, tone: [0, 0, 0, 0] }, false],
  ])('older form of %j: %s', (over, expected) => {
    expect(isOlderToneForm(rec(over as Partial<DevelopRecord>))).toBe(expected);
  });
});

describe('white balance', () => {
  const raw = (exif: unknown, path = '/p/IMG_1.CR3') => ({ rawPath: path, exifJson: JSON.stringify(exif) });
  test.each([
    [raw({ colorTemperatureKelvin: 5600 }), 5600],
    [raw({ colorTemperatureKelvin: 999 }), 5000],
    [raw({ colorTemperatureKelvin: 50000 }), 50000],
    [raw({ colorTemperatureKelvin: '5600' }), 5000],
    [raw({ colorTemperatureKelvin: 5600 }, '/p/IMG_1.jpg'), 5000],
    [{ rawPath: '/p/a.nef', exifJson: '{broken' }, 5000],
    [null, 5000],
  ])('shot kelvin %#', (photo, expected) => {
    expect(shotKelvinOf(photo)).toBe(expected);
  });

  test('back at the shot kelvin with tint 0 stores null, otherwise [kelvin, tint, shot]', () => {
    const r = rec();
    expect(wbValue(5600, 0, 5600, r)).toBeNull();
    expect(wbValue(5612, 0.4, 5600, r)).toEqual([5612, 0, 5600]);
    expect(wbValue(6000, 0, 5600, r)).toEqual([6000, 0, 5600]);
    expect(wbValue(5600, 3, 5600, r)).toEqual([5600, 3, 5600]);
    expect(wbValue(100, -80, 5600, r)).toEqual([800, -50, 5600]);
    expect(wbValue(99999, 80, 5600, r)).toEqual([14000, 50, 5600]);
    // With older temperature/tint values the neutral point must stay explicit.
    expect(wbValue(5600, 0, 5600, rec({ temperature: 12 }))).toEqual([5600, 0, 5600]);
  });

  test('shown values: wb, else the older values readout, else the shot kelvin', () => {
    const readout = { kelvin: 6100, tint: 4, shotKelvin: 5000 };
    expect(wbShown(rec({ wb: [7000, -3, 5000] }), 5000, readout)).toEqual({ kelvin: 7000, tint: -3 });
    expect(wbShown(rec({ temperature: 10 }), 5000, readout)).toEqual({ kelvin: 6100, tint: 4 });
    expect(wbShown(rec({ temperature: 10 }), 5000, null)).toEqual({ kelvin: 5000, tint: 0 });
    expect(wbShown(rec(), 5400, readout)).toEqual({ kelvin: 5400, tint: 0 });
  });
});

describe('sections', () => {
  test('reset values', () => {
    expect(sectionResetValues('basic')).toEqual({
      tone: null, exposure: 0, brightness: 0, contrast: 0, highlights: 0, shadows: 0, whites: 0, blacks: 0, saturation: 0, toneMapper: 'basic',
    });
    expect(sectionResetValues('color')).toEqual({
      temperature: 0, tint: 0, wb: null, vibrance: 0, colorGrading: defaultColorGrading(), colorCalibration: defaultColorCalibration(),
    });
    expect(sectionResetValues('mixer')).toEqual({ hsl: defaultHsl() });
    expect(sectionResetValues('curves')).toEqual({ curves: null, toneCurves: null });
    expect(sectionResetValues('levels')).toEqual({ levels: null });
    expect(sectionResetValues('details')).toEqual({
      sharpness: 0, clarity: 0, dehaze: 0, structure: 0, lumaNoiseReduction: 0, colorNoiseReduction: 0,
    });
  });

  test('a fresh record has no changes in any section', () => {
    for (const s of ['basic', 'color', 'mixer', 'curves', 'levels', 'details'] as AdjustmentSection[]) {
      expect(sectionHasChanges(defaultDevelop(), s)).toBe(false);
    }
  });

  const cg = defaultColorGrading();
  test.each([
    ['basic', { tone: [0.5, 0, 0, 0] }, true],
    ['basic', { toneMapper: 'agx' }, true],
    ['basic', { whites: 3 }, true],
    ['color', { wb: [6000, 0, 5000] }, true],
    ['color', { colorGrading: { ...cg, blending: 60 } }, true],
    // Same object, other key order: not a change.
    ['color', { colorGrading: { shadows: cg.shadows, midtones: cg.midtones, highlights: cg.highlights, blending: 50, balance: 0 } }, false],
    ['mixer', { hsl: { ...defaultHsl(), blues: { hue: 0, saturation: 5, luminance: 0 } } }, true],
    ['curves', { toneCurves: [] }, true],
    ['levels', { levels: { rgb: identityChannel() } }, true],
    ['details', { dehaze: -1 }, true],
    ['details', { highlights: 40 }, false],
  ])('%s with %j: %s', (section, over, expected) => {
    expect(sectionHasChanges(rec(over as Partial<DevelopRecord>), section as AdjustmentSection)).toBe(expected);
  });

  test('a missing value is a change only for a non-zero scalar default other than "basic"', () => {
    const partial: Record<string, unknown> = { ...defaultDevelop() };
    delete partial.exposure;
    delete partial.toneMapper;
    delete partial.colorGrading;
    delete partial.levels;
    for (const s of ['basic', 'color', 'levels'] as AdjustmentSection[]) expect(sectionHasChanges(partial, s)).toBe(false);
  });
});

describe('colour presence', () => {
  test('bands of at least 3 %, the most present selected', () => {
    const p = hslPresence([0.02, 0.03, 0.5, 0, 0.1, 0.6, 0.029, 0.2])!;
    expect(p.present).toEqual([false, true, true, false, true, true, false, true]);
    expect(p.mostPresent).toBe(5);
    expect(hslPresence(null)).toBeNull();
    expect(hslPresence([0.5, 0.5])).toBeNull();
  });

  test('swatch titles', () => {
    expect(swatchTitle('Rouges', false, false)).toBe('Rouges');
    expect(swatchTitle('Rouges', true, false)).toBe('Rouges (réglés)');
    expect(swatchTitle('Cyans', true, true)).toBe('Cyans (réglés) : presque absents de la photo');
  });
});

describe('curves', () => {
  const P = (...xy: number[]): CurvePoint[] => {
    const out: CurvePoint[] = [];
    for (let i = 0; i < xy.length; i += 2) out.push({ x: xy[i], y: xy[i + 1] });
    return out;
  };

  test('two points: a straight line, the end values outside', () => {
    const v = evalNaturalSpline(P(50, 100, 200, 150));
    expect(v).toHaveLength(256);
    expect(v[0]).toBe(100);
    expect(v[50]).toBe(100);
    expect(v[125]).toBeCloseTo(125, 10);
    expect(v[200]).toBe(150);
    expect(v[255]).toBe(150);
    expect(evalNaturalSpline(P(0, 0, 255, 255)).every((y, x) => Math.abs(y - x) < 1e-9)).toBe(true);
  });

  test('three points: the quadratic through them', () => {
    const v = evalNaturalSpline(P(0, 0, 128, 192, 255, 255));
    const q = (x: number) =>
      (0 * (x - 128) * (x - 255)) / ((0 - 128) * (0 - 255)) +
      (192 * (x - 0) * (x - 255)) / ((128 - 0) * (128 - 255)) +
      (255 * (x - 0) * (x - 128)) / ((255 - 0) * (255 - 128));
    for (const x of [0, 30, 64, 128, 200, 255]) expect(v[x]).toBeCloseTo(q(x), 9);
  });

  test('four or more points: passes through them, straight data stays straight, outputs clamped', () => {
    const pts = P(0, 10, 60, 90, 150, 140, 255, 230);
    const v = evalNaturalSpline(pts);
    for (const p of pts) expect(v[p.x]).toBeCloseTo(p.y, 9);
    expect(evalNaturalSpline(P(0, 0, 40, 40, 100, 100, 255, 255)).every((y, x) => Math.abs(y - x) < 1e-9)).toBe(true);
    const steep = evalNaturalSpline(P(0, 0, 40, 250, 80, 255, 255, 255));
    expect(Math.max(...steep)).toBe(255);
    expect(Math.min(...steep)).toBe(0);
    expect(steep.slice(41, 80).some((y) => y === 255)).toBe(true); // would overshoot without the clamp
  });

  test('older curves: monotone cubic stays monotone and passes through the points', () => {
    const pts = P(0, 0, 60, 200, 120, 210, 255, 255);
    const v = evalMonotoneCubic(pts);
    for (const p of pts) expect(v[p.x]).toBeCloseTo(p.y, 9);
    for (let i = 1; i < 256; i++) expect(v[i]).toBeGreaterThanOrEqual(v[i - 1] - 1e-9);
  });

  test('deriving the five curves from the older ones', () => {
    const luma = P(0, 0, 128, 160, 255, 255);
    const red = P(0, 20, 255, 255);
    const lumaOnly = deriveToneCurves(rec({ curves: { luma } }));
    expect(lumaOnly[0]).toEqual(luma);
    expect(isIdentityCurve(lumaOnly[1])).toBe(true);
    const withRed = deriveToneCurves(rec({ curves: { luma, red } }));
    expect(isIdentityCurve(withRed[0])).toBe(true);
    expect(withRed[1]).toEqual(luma);
    expect(withRed[2]).toEqual(red);
    // Stored curves win; a curve with fewer than 2 points is the identity.
    const stored = deriveToneCurves(rec({ toneCurves: [[], luma, [], [{ x: 3, y: 3 }], red], curves: { luma: red } }));
    expect(stored.map((c) => isIdentityCurve(c))).toEqual([true, false, true, true, false]);
  });

  test('writing a curve stores all five; identity everywhere stores null unless an older curve is set', () => {
    const bump = P(0, 0, 100, 140, 255, 255);
    const written = writeToneCurve(rec(), 1, bump)!;
    expect(written).toHaveLength(5);
    expect(written[1]).toEqual(bump);
    expect(writeToneCurve(rec({ toneCurves: written }), 1, P(0, 0, 255, 255))).toBeNull();
    const older = rec({ curves: { luma: bump } });
    const kept = writeToneCurve(older, 0, P(0, 0, 255, 255));
    expect(kept).not.toBeNull();
    expect(kept!.every((c) => isIdentityCurve(c))).toBe(true);
  });

  test('a middle point cannot be dragged past its neighbours; end points stay within their range', () => {
    const pts = P(0, 0, 100, 100, 150, 150, 255, 255);
    expect(dragPoint(pts, 1, 200, 120)[1]).toEqual({ x: 149.99, y: 120 });
    expect(dragPoint(pts, 1, -50, -5)[1]).toEqual({ x: 0.01, y: 0 });
    expect(dragPoint(pts, 2, 120, 300)[2]).toEqual({ x: 120, y: 255 });
    expect(dragPoint(pts, 0, 130, 10)[0]).toEqual({ x: 99.99, y: 10 });
    expect(dragPoint(pts, 0, -10, 10)[0]).toEqual({ x: 0, y: 10 });
    expect(dragPoint(pts, 3, 999, 200)[3]).toEqual({ x: 255, y: 200 });
    expect(dragPoint(pts, 3, 10, 200)[3]).toEqual({ x: 150.01, y: 200 });
  });

  test('adding and removing points', () => {
    const pts = P(0, 0, 255, 255);
    const added = insertPoint(pts, 300, -4);
    expect(added.points[added.index]).toEqual({ x: 255, y: 255 }); // same x: picks the end point
    const mid = insertPoint(pts, 90, 120);
    expect(mid).toEqual({ points: P(0, 0, 90, 120, 255, 255), index: 1 });
    expect(removePoint(mid.points, 1)).toEqual(pts);
    expect(removePoint(mid.points, 0)).toBe(mid.points);
    expect(removePoint(mid.points, 2)).toBe(mid.points);
  });
});

describe('levels', () => {
  test('"Auto" takes the 0.5 % and 99.5 % points; on one value, white is black + 1', () => {
    const one = zeros();
    one[100] = 5000;
    expect(autoLevels(one)).toEqual({ inBlack: 100, inGamma: 1, inWhite: 101, outBlack: 0, outWhite: 255 });
    const top = zeros();
    top[255] = 10;
    expect(autoLevels(top)).toEqual({ inBlack: 254, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });
    const spread = zeros();
    spread[2] = 4; // 0.4 %
    spread[10] = 2; // running 0.6 %
    spread[128] = 990; // running 99.6 %
    spread[250] = 4;
    expect(autoLevels(spread)).toMatchObject({ inBlack: 10, inWhite: 128 });
    expect(autoLevels(zeros())).toBeNull();
  });

  test.each([0.3, 0.5, 1, 1.7, 3.9])('gamma %d → handle position → gamma', (g) => {
    expect(positionToGamma(gammaToPosition(g))).toBeCloseTo(g, 10);
  });

  test('handle positions: 0.5 for gamma 1, clamped to 0.001..0.999 when dragged', () => {
    expect(gammaToPosition(1)).toBe(0.5);
    expect(positionToGamma(-3)).toBeCloseTo(2 ** (0.499 * 4), 10);
    expect(positionToGamma(7)).toBeCloseTo(2 ** (-0.499 * 4), 10);
    const ch = { ...identityChannel(), inBlack: 55, inWhite: 155, inGamma: 2 };
    expect(gammaHandleValue(ch)).toBeCloseTo(55 + 0.25 * 100, 10);
    expect(gammaFromTrack(ch, 80)).toBeCloseTo(2, 10);
    // Moving input black leaves the gamma: the handle keeps its relative place.
    const moved = setLevelValue(ch, 'inBlack', 105);
    expect(moved.inGamma).toBe(2);
    expect(gammaHandleValue(moved)).toBeCloseTo(105 + 0.25 * 50, 10);
  });

  test.each([
    ['inBlack', 300, { inBlack: 199 }],
    ['inBlack', -4, { inBlack: 0 }],
    ['inWhite', 10, { inWhite: 11 }],
    ['inWhite', 999, { inWhite: 255 }],
    ['outBlack', 254.6, { outBlack: 239 }],
    ['outWhite', 0, { outWhite: 6 }],
    ['inGamma', 40, { inGamma: 16 }],
    ['inGamma', 0.01, { inGamma: 0.0625 }],
  ] as const)('%s set to %d is kept within its limits', (field, v, expected) => {
    const ch = { inBlack: 10, inGamma: 1, inWhite: 200, outBlack: 5, outWhite: 240 };
    expect(setLevelValue(ch, field, v)).toEqual({ ...ch, ...expected });
  });

  test('pipettes', () => {
    const ch = { inBlack: 20, inGamma: 1, inWhite: 220, outBlack: 0, outWhite: 255 };
    expect(pickValue({ r: 10, g: 200, b: 30 }, 'rgb')).toBe(Math.round(0.2126 * 10 + 0.7152 * 200 + 0.0722 * 30));
    expect(pickValue({ r: 10, g: 200, b: 30 }, 'blue')).toBe(30);
    expect(applyBlackPick(ch, 40).inBlack).toBe(40);
    expect(applyBlackPick(ch, 250).inBlack).toBe(219);
    expect(applyWhitePick(ch, 180).inWhite).toBe(180);
    expect(applyWhitePick(ch, 5).inWhite).toBe(21);
    expect(applyGrayPick(ch, 70).inGamma).toBeCloseTo(Math.log(50 / 200) / Math.log(128 / 255), 10);
    // t_in clamped to 0.001, t_out close to 1: the gamma is capped at 16.
    expect(applyGrayPick({ ...ch, outWhite: 129 }, 0).inGamma).toBe(16);
    // t_in clamped to 0.999 with a dark output target: capped at 0.0625.
    expect(applyGrayPick({ ...ch, outBlack: 127, outWhite: 255 }, 255).inGamma).toBeCloseTo(
      Math.max(0.0625, Math.log(0.999) / Math.log(1 / 128)),
      10,
    );
  });

  test('stored levels: null when every channel is back to identity; the renderer form', () => {
    const red = { ...identityChannel(), inBlack: 51, inGamma: 20, outWhite: 204 };
    const stored = withLevelsChannel(null, 'red', red)!;
    expect(stored.red).toEqual(red);
    expect(stored.rgb).toEqual(identityChannel());
    expect(withLevelsChannel(stored, 'red', identityChannel())).toBeNull();
    const r = levelsForRenderer(stored);
    expect(r.rgb.enabled).toBe(false);
    expect(r.red).toEqual({ enabled: true, inBlack: 0.2, inGamma: 16, inWhite: 1, outBlack: 0, outWhite: 0.8 });
    expect(levelsForRenderer({ blue: { ...identityChannel(), inWhite: 400 } }).blue.inWhite).toBe(1);
  });
});
