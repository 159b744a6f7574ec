// The viewer background colour every photo viewer shares: kept in page
// storage, announced to the other viewers by a window event.
import { useCallback, useEffect, useState } from 'react';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { storageGet, storageSet } from '../../foundation/storage';
import { isBgColor, type BgColor } from './viewerAssets';

export const BG_STORAGE_KEY = 'viewer_bg_color';

export function readStoredBg(): BgColor {
  const v = storageGet(BG_STORAGE_KEY);
  return isBgColor(v) ? v : 'dark';
}

/** The stored background, followed across viewers; the setter stores and announces it. */
export function useViewerBackground(): [BgColor, (c: BgColor) => void] {
  const [bg, setBg] = useState<BgColor>(readStoredBg);
  useEffect(() => {
    const on = (e: Event) => {
      const c = (e as CustomEvent<unknown>).detail;
      if (isBgColor(c)) setBg(c);
    };
    window.addEventListener(WindowEvents.viewerBgColor, on);
    return () => window.removeEventListener(WindowEvents.viewerBgColor, on);
  }, []);
  const change = useCallback((c: BgColor) => {
    setBg(c);
    storageSet(BG_STORAGE_KEY, c);
    dispatchWindowEvent(WindowEvents.viewerBgColor, c);
  }, []);
  return [bg, change];
}
