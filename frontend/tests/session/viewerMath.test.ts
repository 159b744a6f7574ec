// Rules of the viewer: develop parameters, frame sizing and regions, zoom and
// pan, the zoom percentage, the composition grid, the loupe, the info line.
import { describe, expect, it } from 'vitest';
import { defaultDevelop, type DevelopRecord } from '../../src/session/develop';
import {
  apply,
  baseFrameSize,
  baseNeedsRefresh,
  clampPan,
  detailRequest,
  developParams,
  dragPan,
  exifSummary,
  flatAdjustments,
  formatPercent,
  gridCount,
  gridLines,
  developedCropSize,
  infoDimensions,
  orientedOriginal,
  renderRotatedCanvas,
  loupePlacement,
  loupeSourceSide,
  multiGrid,
  parsePercentInput,
  percentRange,
  percentToZoom,
  planDetail,
  queryNumber,
  regionInFrame,
  setZoom,
  stepPercent,
  viewGeometry,
  visibleRect,
  wheelFactor,
  wheelZoom,
  zoomPercent,
  type GeometryInput,
  type View,
} from '../../src/session/viewer/previewClient';

const record = (patch: Partial<DevelopRecord> = {}): DevelopRecord => ({ ...defaultDevelop(), ...patch });

describe('develop parameters', () => {
  it('sends the engine its names, gamma 1 and the defaults of an untouched record', () => {
    const p = developParams(record({ whites: 12, blacks: -7, vignetteMidpoint: 35, vignetteAmount: -20, exposure: 0.5 }));
    expect(p).toMatchObject({ gamma: 1, whitePoint: 12, blackPoint: -7, vignetteSize: 35, vignetteAmount: -20, exposure: 0.5 });
    for (const k of ['imagePath', 'displayWidth', 'displayHeight', 'whites', 'blacks', 'vignetteMidpoint', 'curves']) {
      expect(p).not.toHaveProperty(k);
    }
    expect(p.toneCurves).toBeNull();
    expect(p.wb).toBeNull();
    expect(p.tone).toBeNull();
    expect(p.healing).toEqual([]);
    expect(p.masks).toEqual([]);
    expect(Object.keys(p.hsl as object)).toEqual(['reds', 'oranges', 'yellows', 'greens', 'aquas', 'blues', 'purples', 'magentas']);
    expect(p.colorGrading).toEqual({
      shadows: { hue: 0, saturation: 0, luminance: 0 },
      midtones: { hue: 0, saturation: 0, luminance: 0 },
      highlights: { hue: 0, saturation: 0, luminance: 0 },
      blending: 50,
      balance: 0,
    });
  });

  it.each([
    ['identity', null, { rgb: false, red: false, green: false, blue: false }],
    [
      'red input black',
      { red: { inBlack: 10, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 } },
      { rgb: false, red: true, green: false, blue: false },
    ],
    [
      'rgb gamma and blue output white',
      {
        rgb: { inBlack: 0, inGamma: 1.5, inWhite: 255, outBlack: 0, outWhite: 255 },
        blue: { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 200 },
      },
      { rgb: true, red: false, green: false, blue: true },
    ],
  ])('levels: %s', (_name, levels, enabled) => {
    const p = developParams(record({ levels: levels as DevelopRecord['levels'] }));
    const l = p.levels as Record<string, { enabled: boolean }>;
    expect(Object.fromEntries(Object.entries(l).map(([k, v]) => [k, v.enabled]))).toEqual(enabled);
  });

  it('levels go on the 0..1 scale, clamped, with the gamma kept in 1/16..16', () => {
    const p = developParams(
      record({
        levels: {
          rgb: { inBlack: 51, inGamma: 40, inWhite: 204, outBlack: -5, outWhite: 300 },
          red: { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 },
          green: { inBlack: 0, inGamma: 0.01, inWhite: 255, outBlack: 0, outWhite: 255 },
          blue: { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 },
        },
      }),
    );
    const l = p.levels as Record<string, Record<string, number | boolean>>;
    expect(l.rgb).toEqual({ enabled: true, inBlack: 0.2, inGamma: 16, inWhite: 0.8, outBlack: 0, outWhite: 1 });
    expect(l.green.inGamma).toBe(0.0625);
    expect(l.red).toEqual({ enabled: false, inBlack: 0, inGamma: 1, inWhite: 1, outBlack: 0, outWhite: 1 });
  });

  it('older curves are sent with every channel, an absent one as an empty list', () => {
    const luma = [
      { x: 0, y: 0 },
      { x: 128, y: 150 },
      { x: 255, y: 255 },
    ];
    const p = developParams(record({ curves: { luma } }));
    expect(p.curves).toEqual({ rgb: [], luma, red: [], green: [], blue: [] });
  });

  it('switched-off sections are sent at their defaults, the record unchanged', () => {
    const r = record({
      tone: [1, 10, 5, 20],
      exposure: 1,
      shadows: 30,
      whites: 10,
      wb: [6000, 5, 5000],
      vibrance: 20,
      hsl: { ...defaultDevelop().hsl, reds: { hue: 10, saturation: 5, luminance: 0 } },
      toneCurves: [[], [], [], [], []],
      levels: { ...defaultDevelop(), rgb: { inBlack: 10, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 } } as never,
      sharpness: 40,
      grainAmount: 30,
    });
    const p = developParams(r, { basic: false, curves: false, levels: false, color: false, details: false, effects: false });
    expect(p).toMatchObject({ tone: null, exposure: 0, shadows: 0, whitePoint: 0, wb: null, vibrance: 0, toneCurves: null, sharpness: 0, grainAmount: 0, grainSize: 25 });
    expect((p.hsl as Record<string, { hue: number }>).reds.hue).toBe(0);
    expect((p.levels as Record<string, { enabled: boolean }>).rgb.enabled).toBe(false);
    expect(r.exposure).toBe(1);
    const on = developParams(r, { basic: true, curves: true, levels: true, color: true, details: true, effects: true });
    expect(on).toMatchObject({ tone: [1, 10, 5, 20], shadows: 30, whitePoint: 10, sharpness: 40 });
  });

  it('the thumbnail renderer gets the flat form', () => {
    const f = flatAdjustments(
      record({
        vignetteAmount: -30,
        hsl: { ...defaultDevelop().hsl, aquas: { hue: 4, saturation: 5, luminance: 6 } },
        colorGrading: { balance: 10, blending: 60, shadows: { hue: 200, saturation: 20, luminance: 0 }, midtones: { hue: 0, saturation: 0, luminance: 0 }, highlights: { hue: 0, saturation: 0, luminance: 0 } },
        whites: 5,
      }),
    );
    expect(f).toMatchObject({ vignetteIntensity: -30, denoise: 0, whites: 5 });
    expect(f.hsl).toMatchObject({ cyanHue: 4, cyanSaturation: 5, cyanLuminance: 6, redHue: 0, magentaLuminance: 0 });
    expect(Object.keys(f.hsl as object)).toHaveLength(24);
    expect(f.colorGrading).toEqual({
      shadowsHue: 200,
      shadowsSaturation: 20,
      shadowsLuminance: 0,
      midtonesHue: 0,
      midtonesSaturation: 0,
      midtonesLuminance: 0,
      highlightsHue: 0,
      highlightsSaturation: 0,
      highlightsLuminance: 0,
      balance: 10,
      blending: 60,
    });
    expect(f).not.toHaveProperty('vignetteAmount');
    expect(f).not.toHaveProperty('colorCalibration');
  });
});

describe('query numbers', () => {
  it.each([
    [0, '0'],
    [12, '12'],
    [12.5, '12.5'],
    [1.23456, '1.2346'],
    [0.00004, '0'],
    [-0.00001, '0'],
    [-3.10009, '-3.1001'],
    [100.1, '100.1'],
    [NaN, '0'],
    [Infinity, '0'],
  ])('%s → %s', (n, s) => expect(queryNumber(n)).toBe(s));
});

const base: GeometryInput = {
  paneW: 800,
  paneH: 600,
  proxyW: 1600,
  proxyH: 1200,
  quarterTurns: 0,
  fineRotation: 0,
  flipH: false,
  flipV: false,
  crop: null,
  zoom: 1,
  pan: { x: 0, y: 0 },
};
const at = (input: GeometryInput) => (v: View) => viewGeometry({ ...input, zoom: v.zoom, pan: v.pan });

describe('frames', () => {
  it('the base frame is the fitted proxy in device pixels, never above the proxy', () => {
    expect(baseFrameSize(800, 600, 1600, 1200, 0, 1)).toEqual({ ow: 800, oh: 600 });
    expect(baseFrameSize(800, 600, 1600, 1200, 0, 2)).toEqual({ ow: 1600, oh: 1200 });
    expect(baseFrameSize(800, 600, 1600, 1200, 0, 3)).toEqual({ ow: 1600, oh: 1200 });
    // at 90° the turned proxy (1200 × 1600) fits by height: 600 / 1600
    expect(baseFrameSize(800, 600, 1600, 1200, 1, 1)).toEqual({ ow: 600, oh: 450 });
    expect(baseNeedsRefresh(null, 800)).toBe(true);
    expect(baseNeedsRefresh(800, 802)).toBe(false);
    expect(baseNeedsRefresh(800, 803)).toBe(true);
  });

  it('a detail is needed once the base is more than 2 % too coarse, and covers the visible region', () => {
    const plan = (zoom: number, extra: Partial<Parameters<typeof planDetail>[0]> = {}) =>
      planDetail({
        geometry: viewGeometry({ ...base, zoom }),
        dpr: 1,
        baseOw: 800,
        cropping: false,
        beforeAfter: false,
        msSinceChange: 1000,
        interacting: false,
        ...extra,
      });
    expect(plan(1.02).action).toBe('drop');
    const p = plan(2);
    expect(p).toEqual({ action: 'request', region: { sx: 400, sy: 300, sw: 800, sh: 600, ow: 800, oh: 600 } });
    expect(plan(2, { interacting: true })).toMatchObject({ action: 'request', region: { tier: 'proxy' } });
    expect(plan(2, { msSinceChange: 10 })).toEqual({ action: 'wait', ms: 70 });
    // never with the before/after split, nor while cropping
    expect(plan(4, { beforeAfter: true })).toEqual({ action: 'drop' });
    expect(plan(4, { cropping: true })).toEqual({ action: 'drop' });
  });

  it('the detail region follows the pan and stays inside the proxy', () => {
    const g = viewGeometry({ ...base, zoom: 4, pan: { x: 100, y: 0 } });
    // pan 100 px right at fit 0.5 → the view centre moves 200 proxy px left
    expect(detailRequest(g, 1)).toEqual({ sx: 400, sy: 450, sw: 400, sh: 300, ow: 800, oh: 600 });
    const corner = viewGeometry({ ...base, zoom: 4, pan: clampPan(viewGeometry({ ...base, zoom: 4 }), { x: 1e6, y: 1e6 }) });
    const r = detailRequest(corner, 1)!;
    expect(r.sx).toBeCloseTo(0);
    expect(r.sy).toBeCloseTo(0);
  });

  it('a stored crop fills the pane and its detail is asked from its own region', () => {
    const crop = { x: 400, y: 300, width: 800, height: 600, rotationAngle: 0 };
    const g = viewGeometry({ ...base, crop });
    expect(g.fit).toBe(1);
    expect(apply(g.toCanvas, 400, 300)).toEqual({ x: 0, y: 0 });
    expect(apply(g.toCanvas, 1200, 900)).toEqual({ x: 800, y: 600 });
    expect(visibleRect(g)).toEqual({ x: 0, y: 0, w: 1, h: 1 });
    expect(planDetail({ geometry: g, dpr: 1, baseOw: 800, cropping: false, beforeAfter: false, msSinceChange: 999, interacting: false })).toEqual({
      action: 'request',
      region: { sx: 400, sy: 300, sw: 800, sh: 600, ow: 800, oh: 600 },
    });
  });

  it('a crop of a turned photo is cut from the unturned proxy, then turned', () => {
    // The 800 × 600 crop at the proxy's top-left is shown on its side: 600 × 800, fitted at
    // 0.75 (450 × 600, centred). Turned clockwise, its bottom-left corner comes to the top-left.
    const g = viewGeometry({ ...base, quarterTurns: 1, crop: { x: 0, y: 0, width: 800, height: 600, rotationAngle: 0 } });
    const p = apply(g.toCanvas, 0, 600);
    expect(p.x).toBeCloseTo(175);
    expect(p.y).toBeCloseTo(0);
    const q = apply(g.toCanvas, 800, 0);
    expect(q.x).toBeCloseTo(625);
    expect(q.y).toBeCloseTo(600);
    expect([g.dispW, g.dispH]).toEqual([450, 600]);
  });

  it('zone of a frame: the region mapped into the bitmap', () => {
    expect(regionInFrame({ x: 400, y: 300, w: 800, h: 600 }, { x: 0, y: 0, w: 1600, h: 1200 }, { w: 800, h: 600 })).toEqual({
      x: 200,
      y: 150,
      w: 400,
      h: 300,
    });
  });
});

describe('zoom and pan', () => {
  it.each([
    [0, 1.12],
    [150, 1.0625],
    [300, 1.005],
    [2000, 1.005],
  ])('wheel factor after %i ms is %f', (ms, f) => expect(wheelFactor(ms)).toBeCloseTo(f, 6));

  it('wheel up multiplies, down divides, clamped to 1..20; zooming out to 1 resets the pan', () => {
    const g = at(base);
    const up = wheelZoom(g, { zoom: 2, pan: { x: 50, y: 20 } }, -100, 1000, null);
    expect(up.zoom).toBeCloseTo(2 * 1.005);
    const out = wheelZoom(g, { zoom: 1.003, pan: { x: 50, y: 20 } }, 100, 1000, { x: 10, y: 10 });
    expect(out).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
    expect(wheelZoom(g, { zoom: 19.9, pan: { x: 0, y: 0 } }, -100, 0, null).zoom).toBe(20);
    expect(setZoom(g, { zoom: 3, pan: { x: 40, y: 40 } }, 0.5)).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
    expect(setZoom(g, { zoom: 3, pan: { x: 40, y: 40 } }, 50).zoom).toBe(20);
  });

  it('keeps the point under the cursor in place, also turned and mirrored', () => {
    for (const extra of [{}, { quarterTurns: 1 }, { flipH: true, quarterTurns: 3 }] as Partial<GeometryInput>[]) {
      const input = { ...base, ...extra };
      const view = { zoom: 2, pan: { x: 10, y: -5 } };
      const cursor = { x: 500, y: 350 };
      const before = apply(viewGeometry({ ...input, ...view }).toProxy, cursor.x, cursor.y);
      const next = wheelZoom(at(input), view, -1, 0, cursor);
      const after = apply(viewGeometry({ ...input, ...next }).toProxy, cursor.x, cursor.y);
      expect(after.x).toBeCloseTo(before.x, 6);
      expect(after.y).toBeCloseTo(before.y, 6);
    }
  });

  it('the pan is clamped so that the image cannot leave the pane, axes swapped at 90°', () => {
    expect(viewGeometry({ ...base, zoom: 2 }).panLimit).toEqual({ x: 200, y: 150 });
    expect(viewGeometry({ ...base, zoom: 2, quarterTurns: 1 }).panLimit).toEqual({ x: 150, y: 25 });
    expect(viewGeometry({ ...base, zoom: 1 }).panLimit).toEqual({ x: 0, y: 0 });
    expect(dragPan(at(base), { zoom: 2, pan: { x: 0, y: 0 } }, 10000, -10000)).toEqual({ zoom: 2, pan: { x: 200, y: -150 } });
  });

  it('a drag moves the image with the pointer whatever the rotation and mirrors', () => {
    for (const extra of [{}, { quarterTurns: 1 }, { quarterTurns: 2, flipV: true }] as Partial<GeometryInput>[]) {
      const input = { ...base, ...extra };
      const view = { zoom: 3, pan: { x: 0, y: 0 } };
      const p0 = apply(viewGeometry({ ...input, ...view }).toCanvas, 800, 600);
      const next = dragPan(at(input), view, 30, -20);
      const p1 = apply(viewGeometry({ ...input, ...next }).toCanvas, 800, 600);
      expect(p1.x - p0.x).toBeCloseTo(30);
      expect(p1.y - p0.y).toBeCloseTo(-20);
    }
  });
});

describe('zoom percentage', () => {
  // fit 0.5, dpr 2, proxy long side 1600 of an original of 6400: 25 % at zoom 1
  const input = { density: 0.5, dpr: 2, proxyLong: 1600, originalLong: 6400 };

  it('is the share of original pixels on screen, over the zoom range', () => {
    expect(zoomPercent(input, 1)).toBeCloseTo(25);
    expect(zoomPercent(input, 4)).toBeCloseTo(100);
    expect(percentRange(input)).toEqual({ min: 25, max: 500 });
    expect(percentToZoom(100, input)).toBeCloseTo(4);
    expect(percentToZoom(1000, input)).toBe(20);
    expect(formatPercent(150)).toBe('150');
    expect(formatPercent(150.46)).toBe('150,5');
  });

  it.each([
    ['150,5', 150.5],
    ['150.5', 150.5],
    ['abc', 100],
    ['', 100],
    ['12', 25],
    ['9999', 500],
    ['33,333', 33.3],
  ])('typed %j gives %f', (text, value) => expect(parsePercentInput(text, 100, { min: 25, max: 500 })).toBe(value));

  it('steps by 0.1 within the range', () => {
    expect(stepPercent(100, 0.1, { min: 25, max: 500 })).toBe(100.1);
    expect(stepPercent(25.04, -0.1, { min: 25, max: 500 })).toBe(25);
  });
});

describe('composition grid', () => {
  const r = { x: 0, y: 0, w: 600, h: 300 };
  const xs = (ls: ReturnType<typeof gridLines>) => ls.filter((l) => l.x1 === l.x2).map((l) => Math.round(l.x1));
  const ys = (ls: ReturnType<typeof gridLines>) => ls.filter((l) => l.y1 === l.y2).map((l) => Math.round(l.y1));

  it.each([
    ['rule-of-thirds', [200, 400], [100, 200]],
    ['golden-ratio', [229, 371], [115, 185]],
    ['grid-4x4', [150, 300, 450], [75, 150, 225]],
    ['grid-5x5', [120, 240, 360, 480], [60, 120, 180, 240]],
    ['grid-6x4', [100, 200, 300, 400, 500], [75, 150, 225]],
    ['grid-6x6', [100, 200, 300, 400, 500], [50, 100, 150, 200, 250]],
  ] as const)('%s', (type, vx, hy) => {
    const ls = gridLines(type, r);
    expect(xs(ls)).toEqual(vx);
    expect(ys(ls)).toEqual(hy);
  });

  it('diagonals, and the larger count along the longer side (custom too)', () => {
    expect(gridLines('diagonal', r)).toEqual([
      { x1: 0, y1: 0, x2: 600, y2: 300 },
      { x1: 600, y1: 0, x2: 0, y2: 300 },
    ]);
    const tall = { x: 0, y: 0, w: 300, h: 600 };
    expect(xs(gridLines('grid-6x4', tall))).toEqual([75, 150, 225]);
    expect(ys(gridLines('grid-6x4', tall))).toHaveLength(5);
    expect(xs(gridLines('custom', r, 5, 2))).toHaveLength(4);
    expect(ys(gridLines('custom', r, 5, 2))).toHaveLength(1);
  });

  it.each([
    ['7', 7],
    ['', 3],
    ['a1b2', 12],
    ['1', 2],
    ['99', 20],
  ])('custom count %j → %i', (t, n) => expect(gridCount(t)).toBe(n));
});

describe('loupe', () => {
  it('sits to the upper right, flips at the edges and stays inside', () => {
    expect(loupePlacement({ x: 100, y: 300 }, 90, 800, 600)).toEqual({ x: 214, y: 186 });
    expect(loupePlacement({ x: 750, y: 300 }, 90, 800, 600)).toEqual({ x: 636, y: 186 });
    expect(loupePlacement({ x: 100, y: 50 }, 90, 800, 600)).toEqual({ x: 214, y: 164 });
    expect(loupePlacement({ x: 100, y: 550 }, 90, 800, 200)).toEqual({ x: 214, y: 110 });
    expect(loupeSourceSide(90, 2, 100)).toBe(360);
    expect(loupeSourceSide(90, 2, 400)).toBe(90);
  });
});

describe('information line', () => {
  it('summarises the EXIF facts', () => {
    expect(exifSummary({ focalLength: 100.4, fNumber: 22, exposureTime: 0.004, iso: 200 })).toBe('100mm · f/22 · 1/250 · ISO 200');
    expect(exifSummary({ fNumber: 2.8, exposureTime: 2 })).toBe('f/2.8 · 2s');
    expect(exifSummary(null)).toBe('');
  });

  it('gives original pixels: the crop scaled up, else the original, turned like the display', () => {
    const args = { proxyW: 1600, proxyH: 1200, originalW: 6400, originalH: 4800, quarterTurns: 1, crop: null };
    expect(infoDimensions(args)).toEqual({ w: 4800, h: 6400 });
    // The crop lies in the unturned photo: on its side at a quarter turn.
    expect(infoDimensions({ ...args, crop: { x: 0, y: 0, width: 400, height: 300, rotationAngle: 0 } })).toEqual({ w: 1200, h: 1600 });
    expect(infoDimensions({ ...args, quarterTurns: 2, crop: { x: 0, y: 0, width: 400, height: 300, rotationAngle: 0 } })).toEqual({ w: 1600, h: 1200 });
  });
});

describe('the developed size, as the renderer cuts the original', () => {
  it.each([
    [100, 100, 45, [142, 142]],
    [4000, 3000, 2, [4103, 3138]],
    [4000, 3000, -2, [4103, 3138]],
    [400, 300, 90, [301, 400]],
  ])('the turned canvas of %i × %i at %f° is the renderer\'s', (w, h, a, out) => {
    const c = renderRotatedCanvas(w, h, a);
    expect([c.w, c.h]).toEqual(out);
  });

  it('a square crop stays square; the sides are truncated and kept inside the turned original', () => {
    const sq = { x: 361, y: 43, width: 1210, height: 1210, rotationAngle: 0.5 };
    expect(developedCropSize(sq, 1920, 6000, 4000)).toEqual({ w: 3781, h: 3781 });
    // Reaching past the turned original's right edge: cut at the edge, as the renderer does.
    const edge = { x: 1900, y: 0, width: 100, height: 100, rotationAngle: 0 };
    expect(developedCropSize(edge, 1920, 6000, 4000)).toEqual({ w: 6000 - Math.trunc(1900 * 3.125), h: 312 });
    // A padded crop keeps its size.
    expect(developedCropSize({ ...edge, padOutside: true }, 1920, 6000, 4000)).toEqual({ w: 312, h: 312 });
    expect(developedCropSize(null, 1920, 6000, 4000)).toEqual({ w: 6000, h: 4000 });
  });

  it('the original\'s size as displayed: the engine\'s, else the record\'s turned by its orientation', () => {
    expect(orientedOriginal({ originalW: 4000, originalH: 6000 }, { originalWidth: 6000, originalHeight: 4000, orientation: 6 })).toEqual({ w: 4000, h: 6000 });
    expect(orientedOriginal(null, { originalWidth: 6000, originalHeight: 4000, orientation: 6 })).toEqual({ w: 4000, h: 6000 });
    expect(orientedOriginal(null, { originalWidth: 6000, originalHeight: 4000, orientation: 1 })).toEqual({ w: 6000, h: 4000 });
    expect(orientedOriginal(null, {})).toBeNull();
  });
});

describe('multi-view layout', () => {
  it.each([
    [1, 'horizontal', { cols: 1, rows: 1 }],
    [3, 'horizontal', { cols: 3, rows: 1 }],
    [3, 'vertical', { cols: 1, rows: 3 }],
    [5, 'horizontal', { cols: 3, rows: 2 }],
    [16, 'vertical', { cols: 4, rows: 4 }],
  ] as const)('%i photos %s', (n, o, grid) => expect(multiGrid(n, o)).toEqual(grid));
});
