// Levels: channel limits, the gamma handle, "Auto", the pipettes and the
// form the renderer receives. No React here.
import type { Levels, LevelsChannel } from '../develop';
import type { Histogram } from '../types';

export const LEVELS_CHANNELS = ['rgb', 'red', 'green', 'blue'] as const;
export type LevelsChannelKey = (typeof LEVELS_CHANNELS)[number];
export type LevelsField = keyof LevelsChannel;

export const GAMMA_MIN = 0.0625;
export const GAMMA_MAX = 16;

export const identityChannel = (): LevelsChannel => ({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });

export const identityLevels = (): Levels => ({
  rgb: identityChannel(),
  red: identityChannel(),
  green: identityChannel(),
  blue: identityChannel(),
});

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const finite = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** A channel with every field present and within its limits. */
export function normaliseLevelsChannel(ch: Partial<LevelsChannel> | null | undefined): LevelsChannel {
  const id = identityChannel();
  const inBlack = clamp(finite(ch?.inBlack, id.inBlack), 0, 254);
  const inWhite = clamp(finite(ch?.inWhite, id.inWhite), inBlack + 1, 255);
  const outBlack = clamp(finite(ch?.outBlack, id.outBlack), 0, 254);
  const outWhite = clamp(finite(ch?.outWhite, id.outWhite), outBlack + 1, 255);
  const inGamma = clamp(finite(ch?.inGamma, id.inGamma), GAMMA_MIN, GAMMA_MAX);
  return { inBlack, inGamma, inWhite, outBlack, outWhite };
}

/** The four channels of a stored record (identity where missing). */
export function levelsOf(levels: Partial<Levels> | null | undefined): Levels {
  return {
    rgb: normaliseLevelsChannel(levels?.rgb),
    red: normaliseLevelsChannel(levels?.red),
    green: normaliseLevelsChannel(levels?.green),
    blue: normaliseLevelsChannel(levels?.blue),
  };
}

/**
 * One field changed within its limits: input black 0..254 below input white,
 * input white 1..255 above input black, gamma 0.0625..16, output black 0..254
 * below output white, output white 1..255 above output black. Black and white
 * points are whole values. The gamma is left as it is, so its handle keeps its
 * relative place between the input points.
 */
export function setLevelValue(ch: LevelsChannel, field: LevelsField, value: number): LevelsChannel {
  if (!Number.isFinite(value)) return ch;
  const c = { ...ch };
  const v = field === 'inGamma' ? value : Math.round(value);
  switch (field) {
    case 'inBlack':
      c.inBlack = clamp(v, 0, Math.min(254, c.inWhite - 1));
      break;
    case 'inWhite':
      c.inWhite = clamp(v, Math.max(1, c.inBlack + 1), 255);
      break;
    case 'outBlack':
      c.outBlack = clamp(v, 0, Math.min(254, c.outWhite - 1));
      break;
    case 'outWhite':
      c.outWhite = clamp(v, Math.max(1, c.outBlack + 1), 255);
      break;
    case 'inGamma':
      c.inGamma = clamp(v, GAMMA_MIN, GAMMA_MAX);
      break;
  }
  return c;
}

/** Where the gamma handle sits between input black (0) and input white (1). */
export function gammaToPosition(gamma: number): number {
  return 0.5 - Math.log2(clamp(gamma, GAMMA_MIN, GAMMA_MAX)) / 4;
}

/** The gamma of a handle position (clamped to 0.001..0.999). */
export function positionToGamma(p: number): number {
  const q = clamp(Number.isFinite(p) ? p : 0.5, 0.001, 0.999);
  return clamp(2 ** ((0.5 - q) * 4), GAMMA_MIN, GAMMA_MAX);
}

/** The gamma handle's place on the 0..255 track. */
export function gammaHandleValue(ch: LevelsChannel): number {
  const p = clamp(gammaToPosition(ch.inGamma), 0, 1);
  return ch.inBlack + p * (ch.inWhite - ch.inBlack);
}

/** The gamma for the gamma handle dragged to a track value. */
export function gammaFromTrack(ch: LevelsChannel, trackValue: number): number {
  const span = ch.inWhite - ch.inBlack;
  return positionToGamma(span > 0 ? (trackValue - ch.inBlack) / span : 0.5);
}

/** The histogram counts used for a levels channel (luma for "rgb"). */
export function channelCounts(h: Histogram | null | undefined, channel: LevelsChannelKey): number[] | null {
  const v = channel === 'rgb' ? h?.luma : h?.[channel];
  return Array.isArray(v) && v.length >= 256 ? v.slice(0, 256).map((x) => (Number.isFinite(x) && x > 0 ? x : 0)) : null;
}

/**
 * "Auto": input black where the running count reaches 0.5 % of the pixels,
 * input white where it reaches 99.5 % (at least black + 1, at most 255),
 * gamma 1, outputs 0 and 255. Null without counts.
 */
export function autoLevels(counts: readonly number[] | null | undefined): LevelsChannel | null {
  if (!counts || counts.length < 256) return null;
  const total = counts.slice(0, 256).reduce((a, c) => a + (c > 0 ? c : 0), 0);
  if (total <= 0) return null;
  let black = -1;
  let white = -1;
  let run = 0;
  for (let i = 0; i < 256; i++) {
    run += counts[i] > 0 ? counts[i] : 0;
    if (black < 0 && run >= total * 0.005) black = i;
    if (white < 0 && run >= total * 0.995) white = i;
  }
  if (black < 0) black = 0;
  if (white < 0) white = 255;
  black = Math.min(black, 254);
  white = Math.min(255, Math.max(white, black + 1));
  return { inBlack: black, inGamma: 1, inWhite: white, outBlack: 0, outWhite: 255 };
}

/** The picked pixel's value for a channel: luma for "rgb", else the component. */
export function pickValue(px: { r: number; g: number; b: number }, channel: LevelsChannelKey): number {
  const c = (v: number) => clamp(Math.round(finite(v, 0)), 0, 255);
  if (channel === 'red') return c(px.r);
  if (channel === 'green') return c(px.g);
  if (channel === 'blue') return c(px.b);
  return Math.min(255, Math.round(0.2126 * c(px.r) + 0.7152 * c(px.g) + 0.0722 * c(px.b)));
}

/** Black pipette: input black = min(v, input white − 1). */
export function applyBlackPick(ch: LevelsChannel, v: number): LevelsChannel {
  return { ...ch, inBlack: clamp(Math.min(v, ch.inWhite - 1), 0, 254) };
}

/** White pipette: input white = max(v, input black + 1). */
export function applyWhitePick(ch: LevelsChannel, v: number): LevelsChannel {
  return { ...ch, inWhite: clamp(Math.max(v, ch.inBlack + 1), 1, 255) };
}

/**
 * Gray pipette: the gamma that brings the picked value to mid-grey,
 * ln(t_in) ÷ ln(t_out) with both ratios clamped to 0.001..0.999.
 */
export function applyGrayPick(ch: LevelsChannel, v: number): LevelsChannel {
  const tIn = clamp((v - ch.inBlack) / Math.max(1, ch.inWhite - ch.inBlack), 0.001, 0.999);
  const tOut = clamp((128 - ch.outBlack) / Math.max(1, ch.outWhite - ch.outBlack), 0.001, 0.999);
  return { ...ch, inGamma: clamp(Math.log(tIn) / Math.log(tOut), GAMMA_MIN, GAMMA_MAX) };
}

export function isIdentityChannel(ch: Partial<LevelsChannel> | null | undefined): boolean {
  if (!ch) return true;
  const id = identityChannel();
  return (Object.keys(id) as LevelsField[]).every((k) => finite(ch[k], id[k]) === id[k]);
}

export function isIdentityLevels(levels: Partial<Levels> | null | undefined): boolean {
  return !levels || LEVELS_CHANNELS.every((k) => isIdentityChannel(levels[k]));
}

/** The stored `levels` with one channel replaced: null when every channel is the identity. */
export function withLevelsChannel(levels: Partial<Levels> | null | undefined, key: LevelsChannelKey, ch: LevelsChannel): Levels | null {
  const next = { ...levelsOf(levels), [key]: ch };
  return isIdentityLevels(next) ? null : next;
}

export interface RendererLevelsChannel {
  enabled: boolean;
  inBlack: number;
  inGamma: number;
  inWhite: number;
  outBlack: number;
  outWhite: number;
}

/** What the renderer receives: fractions of 255 clamped to 0..1, gamma to 0.0625..16. */
export function levelsForRenderer(levels: Partial<Levels> | null | undefined): Record<LevelsChannelKey, RendererLevelsChannel> {
  const unit = (v: unknown, d: number) => clamp(finite(v, d) / 255, 0, 1);
  const out = {} as Record<LevelsChannelKey, RendererLevelsChannel>;
  for (const k of LEVELS_CHANNELS) {
    const ch = levels?.[k];
    out[k] = {
      enabled: !isIdentityChannel(ch),
      inBlack: unit(ch?.inBlack, 0),
      inGamma: clamp(finite(ch?.inGamma, 1), GAMMA_MIN, GAMMA_MAX),
      inWhite: unit(ch?.inWhite, 255),
      outBlack: unit(ch?.outBlack, 0),
      outWhite: unit(ch?.outWhite, 255),
    };
  }
  return out;
}
