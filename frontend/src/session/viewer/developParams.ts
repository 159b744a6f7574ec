// The develop parameters the preview engine receives, and the flat form the
// thumbnail renderer reads, both built from the develop record.
import { levelsForRenderer } from '../adjustments/levels';
import { SECTION_FIELDS, SECTION_VISIBILITY_KEY, sectionResetValues, type AdjustmentSection } from '../adjustments/rules';
import {
  defaultColorCalibration,
  defaultDevelop,
  HSL_BANDS,
  type DevelopRecord,
  type HslBand,
} from '../develop';
import { storedMasks } from '../masks/maskRules';

function finite(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

type Visibility = Partial<Record<string, boolean>>;

const off = (v: Visibility | undefined, key: string) => !!v && v[key] === false;

/**
 * The record with every switched-off section back at its defaults, so that the
 * displayed render leaves it out (the record itself is not changed).
 */
export function withSectionsOff(record: DevelopRecord, visibility?: Visibility): DevelopRecord {
  if (!visibility) return record;
  const d = defaultDevelop();
  const r: DevelopRecord = { ...record };
  // Each panel section answers to its switch (the colour mixer to the white balance's).
  for (const section of Object.keys(SECTION_FIELDS) as AdjustmentSection[]) {
    if (off(visibility, SECTION_VISIBILITY_KEY[section])) Object.assign(r, sectionResetValues(section));
  }
  if (off(visibility, 'effects')) {
    r.vignetteAmount = d.vignetteAmount;
    r.vignetteMidpoint = d.vignetteMidpoint;
    r.vignetteRoundness = d.vignetteRoundness;
    r.vignetteFeather = d.vignetteFeather;
    r.grainAmount = d.grainAmount;
    r.grainSize = d.grainSize;
    r.grainRoughness = d.grainRoughness;
  }
  return r;
}

function bandOf(v: unknown): HslBand {
  const b = (v ?? {}) as Partial<HslBand>;
  return { hue: finite(b.hue, 0), saturation: finite(b.saturation, 0), luminance: finite(b.luminance, 0) };
}

const CURVE_KEYS = ['rgb', 'luma', 'red', 'green', 'blue'] as const;

function curvesParams(curves: DevelopRecord['curves']): Record<string, { x: number; y: number }[]> | undefined {
  if (!curves || typeof curves !== 'object') return undefined;
  return Object.fromEntries(CURVE_KEYS.map((k) => [k, Array.isArray(curves[k]) ? curves[k] : []]));
}

/**
 * Parameters of `preview_pane_set_adjustments` for a develop record. The engine
 * knows the proxy from the pane's source: `imagePath`, `displayWidth` and
 * `displayHeight` never leave the page.
 */
export function developParams(record: DevelopRecord, sectionVisibility?: Visibility): Record<string, unknown> {
  const r = withSectionsOff(record, sectionVisibility);
  const d = defaultDevelop();
  const n = (k: keyof DevelopRecord) => finite(r[k], finite(d[k], 0));
  const params: Record<string, unknown> = {
    brightness: n('brightness'),
    contrast: n('contrast'),
    saturation: n('saturation'),
    highlights: n('highlights'),
    shadows: n('shadows'),
    gamma: 1,
    temperature: n('temperature'),
    tint: n('tint'),
    wb: r.wb ?? null,
    tone: r.tone ?? null,
    vibrance: n('vibrance'),
    exposure: n('exposure'),
    whitePoint: n('whites'),
    blackPoint: n('blacks'),
    vignetteAmount: n('vignetteAmount'),
    vignetteSize: n('vignetteMidpoint'),
    vignetteRoundness: n('vignetteRoundness'),
    vignetteFeather: n('vignetteFeather'),
    grainAmount: n('grainAmount'),
    grainSize: n('grainSize'),
    grainRoughness: n('grainRoughness'),
    sharpness: n('sharpness'),
    clarity: n('clarity'),
    dehaze: n('dehaze'),
    centre: n('centre'),
    structure: n('structure'),
    texture: n('texture'),
    lumaNoiseReduction: n('lumaNoiseReduction'),
    colorNoiseReduction: n('colorNoiseReduction'),
    chromaticAberrationRedCyan: n('chromaticAberrationRedCyan'),
    chromaticAberrationBlueYellow: n('chromaticAberrationBlueYellow'),
    healing: Array.isArray(r.healing) ? r.healing : [],
    // The renderer reads masks in their stored form (flat zone settings).
    masks: storedMasks(r.masks),
    toneCurves: r.toneCurves ?? null,
    levels: levelsForRenderer(r.levels),
  };
  const curves = curvesParams(r.curves);
  if (curves) params.curves = curves;
  if (r.colorGrading) {
    const g = r.colorGrading as Partial<DevelopRecord['colorGrading']>;
    params.colorGrading = {
      shadows: bandOf(g.shadows),
      midtones: bandOf(g.midtones),
      highlights: bandOf(g.highlights),
      blending: finite(g.blending, 100),
      balance: finite(g.balance, 0),
    };
  }
  if (r.hsl) {
    const h = r.hsl as unknown as Partial<Record<string, unknown>>;
    params.hsl = Object.fromEntries(HSL_BANDS.map((b) => [b, bandOf(h[b])]));
  }
  if (r.colorCalibration) {
    const c = r.colorCalibration as unknown as Partial<Record<string, unknown>>;
    params.colorCalibration = Object.fromEntries(
      Object.keys(defaultColorCalibration()).map((k) => [k, finite(c[k], 0)]),
    );
  }
  return params;
}

// ---- the thumbnail renderer's flat form ------------------------------------

const FLAT_HSL: Record<string, string> = {
  reds: 'red',
  oranges: 'orange',
  yellows: 'yellow',
  greens: 'green',
  aquas: 'cyan',
  blues: 'blue',
  purples: 'purple',
  magentas: 'magenta',
};

/** The develop record in the renderer's flat form (`generate_thumbnail_from_proxy_gpu`). */
export function flatAdjustments(record: DevelopRecord, sectionVisibility?: Visibility): Record<string, unknown> {
  const r = withSectionsOff(record, sectionVisibility);
  const d = defaultDevelop();
  const n = (k: keyof DevelopRecord) => finite(r[k], finite(d[k], 0));
  const out: Record<string, unknown> = {
    healing: Array.isArray(r.healing) ? r.healing : [],
    wb: r.wb ?? null,
    tone: r.tone ?? null,
    toneCurves: r.toneCurves ?? null,
    masks: storedMasks(r.masks),
    brightness: n('brightness'),
    contrast: n('contrast'),
    exposure: n('exposure'),
    saturation: n('saturation'),
    vibrance: n('vibrance'),
    temperature: n('temperature'),
    tint: n('tint'),
    highlights: n('highlights'),
    shadows: n('shadows'),
    whites: n('whites'),
    blacks: n('blacks'),
    sharpness: n('sharpness'),
    clarity: n('clarity'),
    dehaze: n('dehaze'),
    structure: n('structure'),
    denoise: 0,
    lumaNoiseReduction: n('lumaNoiseReduction'),
    colorNoiseReduction: n('colorNoiseReduction'),
    chromaticAberrationRedCyan: n('chromaticAberrationRedCyan'),
    chromaticAberrationBlueYellow: n('chromaticAberrationBlueYellow'),
    vignetteIntensity: n('vignetteAmount'),
    vignetteMidpoint: n('vignetteMidpoint'),
    vignetteFeather: n('vignetteFeather'),
    vignetteRoundness: n('vignetteRoundness'),
    grainAmount: n('grainAmount'),
    grainSize: n('grainSize'),
    grainRoughness: n('grainRoughness'),
    levels: levelsForRenderer(r.levels),
  };
  if (r.hsl) {
    const h = r.hsl as unknown as Partial<Record<string, unknown>>;
    const flat: Record<string, number> = {};
    for (const band of HSL_BANDS) {
      const b = bandOf(h[band]);
      const p = FLAT_HSL[band];
      flat[`${p}Hue`] = b.hue;
      flat[`${p}Saturation`] = b.saturation;
      flat[`${p}Luminance`] = b.luminance;
    }
    out.hsl = flat;
  }
  const curves = curvesParams(r.curves);
  if (curves) out.curves = curves;
  if (r.colorGrading) {
    const g = r.colorGrading as Partial<DevelopRecord['colorGrading']>;
    const flat: Record<string, number> = {};
    for (const zone of ['shadows', 'midtones', 'highlights'] as const) {
      const b = bandOf(g[zone]);
      flat[`${zone}Hue`] = b.hue;
      flat[`${zone}Saturation`] = b.saturation;
      flat[`${zone}Luminance`] = b.luminance;
    }
    flat.balance = finite(g.balance, 0);
    flat.blending = finite(g.blending, 50);
    out.colorGrading = flat;
  }
  return out;
}
