// The develop record as the page knows it, its defaults, and the geometry and
// view defaults. The editing handle replays history entries onto these.
import type { Transforms, ViewState } from './types';

export interface HslBand {
  hue: number;
  saturation: number;
  luminance: number;
}

export const HSL_BANDS = ['reds', 'oranges', 'yellows', 'greens', 'aquas', 'blues', 'purples', 'magentas'] as const;
export type HslBandName = (typeof HSL_BANDS)[number];
export type Hsl = Record<HslBandName, HslBand>;

export interface ColorGrading {
  balance: number;
  blending: number;
  highlights: HslBand;
  midtones: HslBand;
  shadows: HslBand;
}

export interface ColorCalibration {
  shadowsTint: number;
  redHue: number;
  redSaturation: number;
  greenHue: number;
  greenSaturation: number;
  blueHue: number;
  blueSaturation: number;
}

/** A curve: points in 0..255 on both axes, sorted by x. */
export type CurvePoint = { x: number; y: number };

/** Levels of one channel, 0..255 except the gamma. */
export interface LevelsChannel {
  inBlack: number;
  inGamma: number;
  inWhite: number;
  outBlack: number;
  outWhite: number;
}
export interface Levels {
  rgb: LevelsChannel;
  red: LevelsChannel;
  green: LevelsChannel;
  blue: LevelsChannel;
}

export const SECTION_KEYS = ['basic', 'curves', 'levels', 'color', 'details', 'effects'] as const;
export type SectionKey = (typeof SECTION_KEYS)[number];
export type SectionVisibility = Record<SectionKey, boolean>;

export interface DevelopRecord {
  healing: unknown[];
  masks: unknown[];
  /** null, or [exposure, contrast, brightness, saturation]. */
  tone: number[] | null;
  exposure: number;
  brightness: number;
  contrast: number;
  highlights: number;
  shadows: number;
  whites: number;
  blacks: number;
  toneMapper: string;
  temperature: number;
  tint: number;
  /** null, or [kelvin, tint, shot kelvin]. */
  wb: number[] | null;
  vibrance: number;
  saturation: number;
  hsl: Hsl;
  colorGrading: ColorGrading;
  colorCalibration: ColorCalibration;
  /** Older per-channel curves ({rgb, luma, red, green, blue}). */
  curves: Record<string, CurvePoint[]> | null;
  /** null, or five curves in the order rgb, luma, red, green, blue. */
  toneCurves: CurvePoint[][] | null;
  levels: Levels | null;
  showClipping: boolean;
  sharpness: number;
  clarity: number;
  dehaze: number;
  centre: number;
  structure: number;
  texture: number;
  lumaNoiseReduction: number;
  colorNoiseReduction: number;
  chromaticAberrationRedCyan: number;
  chromaticAberrationBlueYellow: number;
  vignetteAmount: number;
  vignetteMidpoint: number;
  vignetteRoundness: number;
  vignetteFeather: number;
  grainAmount: number;
  grainSize: number;
  grainRoughness: number;
  lutPath: string | null;
  lutName: string | null;
  lutData: unknown;
  lutSize: number;
  lutIntensity: number;
  enableNegativeConversion: boolean;
  filmBaseColor: string;
  negativeRedBalance: number;
  negativeGreenBalance: number;
  negativeBlueBalance: number;
  rotation: number;
  flipHorizontal: boolean;
  flipVertical: boolean;
  crop: unknown;
  sectionVisibility: SectionVisibility;
  zoom: number;
  pan: { x: number; y: number };
}

const band = (): HslBand => ({ hue: 0, saturation: 0, luminance: 0 });

export function defaultHsl(): Hsl {
  return Object.fromEntries(HSL_BANDS.map((b) => [b, band()])) as Hsl;
}

export function defaultColorGrading(): ColorGrading {
  return { balance: 0, blending: 50, highlights: band(), midtones: band(), shadows: band() };
}

export function defaultColorCalibration(): ColorCalibration {
  return { shadowsTint: 0, redHue: 0, redSaturation: 0, greenHue: 0, greenSaturation: 0, blueHue: 0, blueSaturation: 0 };
}

export function defaultSectionVisibility(): SectionVisibility {
  return { basic: true, curves: true, levels: true, color: true, details: true, effects: true };
}

/** A fresh develop record with every default (new objects each call). */
export function defaultDevelop(): DevelopRecord {
  return {
    healing: [],
    masks: [],
    tone: null,
    exposure: 0,
    brightness: 0,
    contrast: 0,
    highlights: 0,
    shadows: 0,
    whites: 0,
    blacks: 0,
    toneMapper: 'basic',
    temperature: 0,
    tint: 0,
    wb: null,
    vibrance: 0,
    saturation: 0,
    hsl: defaultHsl(),
    colorGrading: defaultColorGrading(),
    colorCalibration: defaultColorCalibration(),
    curves: null,
    toneCurves: null,
    levels: null,
    showClipping: false,
    sharpness: 0,
    clarity: 0,
    dehaze: 0,
    centre: 0,
    structure: 0,
    texture: 0,
    lumaNoiseReduction: 0,
    colorNoiseReduction: 0,
    chromaticAberrationRedCyan: 0,
    chromaticAberrationBlueYellow: 0,
    vignetteAmount: 0,
    vignetteMidpoint: 50,
    vignetteRoundness: 0,
    vignetteFeather: 50,
    grainAmount: 0,
    grainSize: 25,
    grainRoughness: 50,
    lutPath: null,
    lutName: null,
    lutData: null,
    lutSize: 0,
    lutIntensity: 100,
    enableNegativeConversion: false,
    filmBaseColor: '#ff8800',
    negativeRedBalance: 0,
    negativeGreenBalance: 0,
    negativeBlueBalance: 0,
    rotation: 0,
    flipHorizontal: false,
    flipVertical: false,
    crop: null,
    sectionVisibility: defaultSectionVisibility(),
    zoom: 1,
    pan: { x: 0, y: 0 },
  };
}

/** The keys a develop record knows. */
export const DEVELOP_KEYS: ReadonlySet<string> = new Set(Object.keys(defaultDevelop()));

export function defaultTransforms(): Transforms {
  return { orientationQuarterTurns: 0, rotation: 0, flipH: false, flipV: false, crop: null };
}

export function defaultView(): ViewState {
  return { zoom: 1, pan: { x: 0, y: 0 } };
}
