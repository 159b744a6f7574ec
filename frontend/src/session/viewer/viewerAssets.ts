// Image URLs of a shown photo: its thumbnail (shown while the first frame is
// on its way) and its proxy, both through the asset protocol.
import { assetUrl } from '../../foundation/assets';
import type { PhotoRecord } from '../types';

function withVersion(url: string, v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return url;
  return `${url}${url.includes('?') ? '&' : '?'}v=${v}`;
}

/** The proxy's asset URL, carrying the proxy generation so that a regenerated proxy is not taken from the cache. */
export function proxyUrl(photo: PhotoRecord): string | null {
  if (!photo.proxyPath) return null;
  return withVersion(assetUrl(photo.proxyPath), photo.proxyGeneration ?? 0);
}

/** The cached thumbnail (else the import thumbnail, else the proxy) shown first. */
export function thumbnailUrl(photo: PhotoRecord): string | null {
  const path = photo.cachedThumbnailPath || photo.thumbPath;
  if (!path) return proxyUrl(photo);
  return withVersion(assetUrl(path), photo.reloadStamp);
}

export const BG_COLORS = { black: '#000000', dark: '#2a2a2a', white: '#ffffff' } as const;
export type BgColor = keyof typeof BG_COLORS;
/** In full screen the grey background is lighter. */
export const FULLSCREEN_DARK = '#3a3a3a';

export function isBgColor(v: unknown): v is BgColor {
  return v === 'black' || v === 'dark' || v === 'white';
}

export function bgCss(c: BgColor | undefined, fullscreen = false): string {
  const key = c ?? 'dark';
  return fullscreen && key === 'dark' ? FULLSCREEN_DARK : BG_COLORS[key];
}
