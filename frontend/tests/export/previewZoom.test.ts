import { describe, expect, it } from 'vitest';
import {
  MAX_FRAME_SIDE,
  baseFrameScale,
  baseFrameSize,
  buttonZoom,
  clampPan,
  developedSize,
  dragPan,
  overlayFrame,
  wheelZoom,
  zoomLabelPercent,
  zoomLabelText,
} from '../../src/export/previewZoom';

describe('zoom of the export preview', () => {
  it.each([
    // zoom, in?, expected
    [1, true, 1.25],
    [1.25, true, 1.5625],
    [4.5, true, 5],
    [5, true, 5],
    [1, false, 1],
    [1.1, false, 1],
    [2.5, false, 2],
    [Number.NaN, true, 1],
  ])('buttons from %s (zoom in %s) give %s', (z, zoomIn, want) => {
    expect(buttonZoom(z, zoomIn)).toBeCloseTo(want, 9);
  });

  it.each([
    [1, -100, 1.1],
    [2, -1, 2.2],
    [2, 100, 1.8],
    [1.05, 100, 1],
    [4.8, -100, 5],
    [3, 0, 3],
  ])('the wheel from %s with delta %s gives %s', (z, delta, want) => {
    expect(wheelZoom(z, delta)).toBeCloseTo(want, 9);
  });

  it('seven clicks of "Zoom +" then seven of "Zoom -" come back to the whole picture', () => {
    let z = 1;
    for (let i = 0; i < 7; i++) z = buttonZoom(z, true);
    expect(z).toBeCloseTo(1.25 ** 7, 9);
    z = buttonZoom(z, true);
    expect(z).toBe(5);
    for (let i = 0; i < 8; i++) z = buttonZoom(z, false);
    expect(z).toBe(1);
  });
});

describe('pan of the export preview', () => {
  const view = { w: 800, h: 600 };
  it.each([
    // pan, content, zoom, expected
    [{ x: 50, y: 50 }, { w: 800, h: 600 }, 1, { x: 0, y: 0 }], // zoom 1: always centred
    [{ x: 50, y: -20 }, { w: 1600, h: 1200 }, 2, { x: 50, y: -20 }],
    [{ x: 900, y: -900 }, { w: 1600, h: 1200 }, 2, { x: 400, y: -300 }], // kept within the excess
    [{ x: 100, y: 100 }, { w: 1000, h: 500 }, 1.25, { x: 100, y: 0 }], // no vertical excess: no vertical pan
    [{ x: Number.NaN, y: 10 }, { w: 1000, h: 700 }, 1.25, { x: 0, y: 10 }],
  ])('%o over %o at zoom %s is %o', (pan, content, zoom, want) => {
    expect(clampPan(pan, content, view, zoom)).toEqual(want);
  });

  it('a drag moves the picture by the pointer movement until an edge, and not at all at zoom 1', () => {
    const content = { w: 1600, h: 1200 };
    expect(dragPan({ x: 0, y: 0 }, 120, -80, content, view, 2)).toEqual({ x: 120, y: -80 });
    expect(dragPan({ x: 350, y: 0 }, 120, 0, content, view, 2)).toEqual({ x: 400, y: 0 });
    expect(dragPan({ x: 0, y: 0 }, 120, -80, { w: 800, h: 600 }, view, 1)).toEqual({ x: 0, y: 0 });
  });
});

describe('base frame of the export preview', () => {
  const area = { w: 1000, h: 500 };
  it.each([
    // Without a crop: the fit of the shown picture × dpr × zoom × 1.5, never above the proxy.
    ['whole proxy, small view', { crop: null, region: { w: 4000, h: 3000 }, shown: { w: 4000, h: 3000 }, dpr: 1, zoom: 1 }, (500 / 3000) * 1.5],
    ['whole proxy, zoomed and dpr 2', { crop: null, region: { w: 4000, h: 3000 }, shown: { w: 4000, h: 3000 }, dpr: 2, zoom: 1.5 }, (500 / 3000) * 2 * 1.5 * 1.5],
    ['whole proxy, zoom 5: capped at the proxy', { crop: null, region: { w: 4000, h: 3000 }, shown: { w: 4000, h: 3000 }, dpr: 2, zoom: 5 }, 1],
    ['whole proxy turned', { crop: null, region: { w: 4000, h: 3000 }, shown: { w: 3000, h: 4000 }, dpr: 1, zoom: 1 }, (500 / 4000) * 1.5],
    ['zoom under 1 counts as 1', { crop: null, region: { w: 4000, h: 3000 }, shown: { w: 4000, h: 3000 }, dpr: 1, zoom: 0.5 }, (500 / 3000) * 1.5],
    // With a crop: the smaller fit of the crop either way round × dpr × zoom × 1.25.
    ['crop, wide', { crop: { w: 2000, h: 1000 }, region: { w: 2000, h: 1000 }, shown: { w: 2000, h: 1000 }, dpr: 1, zoom: 1 }, Math.min(0.5, 500 / 2000) * 1.25],
    ['crop, zoomed, dpr 2', { crop: { w: 2000, h: 1000 }, region: { w: 2000, h: 1000 }, shown: { w: 2000, h: 1000 }, dpr: 2, zoom: 2 }, 0.25 * 2 * 2 * 1.25],
    ['crop may pass the proxy scale', { crop: { w: 400, h: 200 }, region: { w: 400, h: 200 }, shown: { w: 400, h: 200 }, dpr: 2, zoom: 5 }, Math.min(MAX_FRAME_SIDE / 400, 1.25 * 2 * 5 * 1.25)],
    ['crop capped at 6144 on its longer side', { crop: { w: 1000, h: 800 }, region: { w: 1010, h: 810 }, shown: { w: 1000, h: 800 }, dpr: 2, zoom: 5 }, MAX_FRAME_SIDE / 1010],
  ])('%s', (_name, p, want) => {
    expect(baseFrameScale({ area, ...p })).toBeCloseTo(want, 9);
  });

  it('never asks a frame whose longer side passes 6144 pixels with a crop', () => {
    const region = { w: 3000, h: 2000 };
    const s = baseFrameScale({ area: { w: 3000, h: 2000 }, crop: region, region, shown: region, dpr: 3, zoom: 5 });
    const out = baseFrameSize(region, s);
    expect(Math.max(out.w, out.h)).toBe(6144);
    expect(baseFrameSize({ w: 10, h: 10 }, 0)).toEqual({ w: 1, h: 1 });
  });
});

describe('zoom label', () => {
  // A 6000-pixel-wide original, its 2000-pixel proxy, shown 500 CSS pixels wide.
  const base = { displayWidth: 500, shownWidth: 2000, proxyLong: 2000, originalLong: 6000, dpr: 1 };
  it.each([
    ['fit, dpr 1', base, 1, (500 / 6000) * 100],
    ['fit, dpr 2', { ...base, dpr: 2 }, 1, (1000 / 6000) * 100],
    ['zoomed ×4', base, 4, (2000 / 6000) * 100],
    ['a crop of half the proxy width shows twice the detail', { ...base, shownWidth: 1000 }, 1, (500 / 3000) * 100],
    ['no original size: the proxy stands for it', { ...base, originalLong: 0 }, 1, (500 / 2000) * 100],
    ['one original pixel per screen pixel', { displayWidth: 1600, shownWidth: 800, proxyLong: 800, originalLong: 1600, dpr: 1 }, 1, 100],
  ])('%s', (_name, input, zoom, want) => {
    expect(zoomLabelPercent(input, zoom)).toBeCloseTo(want, 6);
  });

  it('says nothing before the sizes are known', () => {
    expect(zoomLabelPercent({ ...base, displayWidth: 0 }, 1)).toBeNull();
    expect(zoomLabelPercent({ ...base, shownWidth: 0 }, 1)).toBeNull();
    expect(zoomLabelText(null)).toBe('— %');
    expect(zoomLabelText(33.33)).toBe('33 %');
  });
});

describe('blur overlay frame', () => {
  it.each([
    ['same aspect', 400, 300, 4 / 3, { x: 0, y: 0, w: 400, h: 300, letterboxed: false }],
    ['within 5 %', 400, 300, 1.38, { x: 0, y: 0, w: 400, h: 300, letterboxed: false }],
    ['picture wider: bands above and under', 400, 300, 2, { x: 0, y: 50, w: 400, h: 200, letterboxed: true }],
    ['picture taller: bands at the sides', 400, 300, 1, { x: 50, y: 0, w: 300, h: 300, letterboxed: true }],
    ['picture not known yet', 400, 300, null, { x: 0, y: 0, w: 400, h: 300, letterboxed: false }],
  ])('%s', (_name, w, h, aspect, want) => {
    expect(overlayFrame(w as number, h as number, aspect as number | null)).toEqual(want);
  });
});

describe('developed size', () => {
  it.each([
    ['proxy of the original size', 1280, 1200, 1600, 1600, { w: 1280, h: 1200 }],
    ['a third-size proxy', 1000, 750, 2000, 6000, { w: 3000, h: 2250 }],
    ['original size unknown: the proxy stands for it', 1000, 750, 2000, 0, { w: 1000, h: 750 }],
  ])('%s', (_name, w, h, proxyLong, originalLong, want) => {
    expect(developedSize(w as number, h as number, proxyLong as number, originalLong as number)).toEqual(want);
  });
  it('is unknown without a shown size', () => {
    expect(developedSize(0, 10, 100, 100)).toBeNull();
  });
});
