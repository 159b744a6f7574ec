// The viewer's layout as the tablets get it, and a tablet's view applied to
// the viewer: in every orientation the proxy point a tablet asks for ends at
// the centre of the viewer, and the view read back names that point.
import { describe, expect, it } from 'vitest';
import { tabletGeom, tabletView, viewForCentre, viewMoves } from '../../src/devices/tabletView';
import { apply, viewGeometry, type GeometryInput } from '../../src/session/viewer/viewerMath';
import type { Crop } from '../../src/session/types';

const base: GeometryInput = {
  paneW: 900,
  paneH: 600,
  proxyW: 1200,
  proxyH: 900,
  quarterTurns: 0,
  fineRotation: 0,
  flipH: false,
  flipV: false,
  crop: null,
  zoom: 1,
  pan: { x: 0, y: 0 },
};
const crop = (over: Partial<Crop> = {}): Crop => ({ x: 300, y: 225, width: 600, height: 450, rotationAngle: 0, ...over }) as Crop;

const layouts: { name: string; input: Partial<GeometryInput> }[] = [
  { name: 'upright', input: {} },
  { name: 'a quarter turn', input: { quarterTurns: 1 } },
  { name: 'a half turn mirrored', input: { quarterTurns: 2, flipH: true } },
  { name: 'three quarter turns mirrored upside down', input: { quarterTurns: 3, flipV: true } },
  { name: 'a fine rotation', input: { fineRotation: 4 } },
  { name: 'a crop', input: { crop: crop() } },
  { name: 'a straightened crop turned a quarter', input: { crop: crop({ rotationAngle: 7 }), quarterTurns: 1 } },
];

describe('the layout the tablets get', () => {
  it('upright: the whole proxy, no angle, the identity', () => {
    expect(tabletGeom('p1', viewGeometry(base))).toEqual({
      photoId: 'p1',
      proxyW: 1200,
      proxyH: 900,
      region: { x: 0, y: 0, w: 1, h: 1 },
      cropAngleDeg: 0,
      o: { a: 1, b: 0, c: 0, d: 1 },
    });
  });

  it.each([
    { name: 'a quarter turn', input: { quarterTurns: 1 }, o: { a: 0, b: 1, c: -1, d: 0 } },
    { name: 'a mirror', input: { flipH: true }, o: { a: -1, b: 0, c: 0, d: 1 } },
    { name: 'a half turn', input: { quarterTurns: 2 }, o: { a: -1, b: 0, c: 0, d: -1 } },
  ])('$name: the orientation without the scale', (c) => {
    expect(tabletGeom('p1', viewGeometry({ ...base, ...c.input, zoom: 3 })).o).toEqual(c.o);
  });

  it('a crop: its region as fractions of the frame it is cut from, its angle when it turns the photo', () => {
    expect(tabletGeom('p1', viewGeometry({ ...base, crop: crop() }))).toMatchObject({
      region: { x: 0.25, y: 0.25, w: 0.5, h: 0.5 },
      cropAngleDeg: 0,
      o: { a: 1, b: 0, c: 0, d: 1 },
    });
    const g = tabletGeom('p1', viewGeometry({ ...base, crop: crop({ rotationAngle: 0.05 }) }));
    expect(g.cropAngleDeg).toBe(0);
    const turned = tabletGeom('p1', viewGeometry({ ...base, crop: crop({ rotationAngle: 10 }) }));
    expect(turned.cropAngleDeg).toBe(10);
    // The frame of a turned crop is the turned proxy's bounding box: the same crop is a smaller part of it.
    expect(turned.region.w).toBeLessThan(0.5);
    expect(turned.o).toEqual({ a: 1, b: 0, c: 0, d: 1 });
  });

  it('numbers are kept to 6 decimals', () => {
    const g = tabletGeom('p1', viewGeometry({ ...base, fineRotation: 1 / 3 }));
    for (const v of Object.values(g.o)) expect(Math.round(v * 1e6) / 1e6).toBe(v);
  });
});

describe('a tablet’s view on the viewer', () => {
  it.each(layouts)('$name: the asked point comes to the centre and is read back', (l) => {
    const g = viewGeometry({ ...base, ...l.input });
    // A point near the middle of what is shown, so that the pan limits do not hold it back.
    const mid = apply(g.toProxy, 450 + 20, 300 - 15);
    const cx = mid.x / base.proxyW;
    const cy = mid.y / base.proxyH;
    const v = viewForCentre(g, 3, cx, cy);
    expect(v.zoom).toBe(3);
    const after = viewGeometry({ ...base, ...l.input, zoom: v.zoom, pan: v.pan });
    const c = apply(after.toCanvas, cx * base.proxyW, cy * base.proxyH);
    expect(c.x).toBeCloseTo(450, 6);
    expect(c.y).toBeCloseTo(300, 6);
    const back = tabletView(after)!;
    expect(back.zoom).toBe(3);
    expect(back.cx).toBeCloseTo(cx, 5);
    expect(back.cy).toBeCloseTo(cy, 5);
  });

  it('clamps the zoom to 1..20, without pan at 1, and keeps the pan within the viewer’s limits', () => {
    const g = viewGeometry(base);
    expect(viewForCentre(g, 50, 0.5, 0.5).zoom).toBe(20);
    expect(viewForCentre(g, 0.5, 0.1, 0.1)).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
    // The corner cannot come to the centre: the pan stops at the edge.
    const v = viewForCentre(g, 2, 0, 0);
    const after = viewGeometry({ ...base, zoom: 2, pan: v.pan });
    expect(Math.abs(v.pan.x)).toBeCloseTo(after.panLimit.x, 6);
    expect(Math.abs(v.pan.y)).toBeCloseTo(after.panLimit.y, 6);
  });

  it('tells whether the tablets will see another view: not for the view shown, nor for a pan at zoom 1', () => {
    const g = viewGeometry(base);
    expect(viewMoves(g, viewForCentre(g, 3, 0.4, 0.45))).toBe(true);
    expect(viewMoves(g, viewForCentre(g, 1, 0.2, 0.8))).toBe(false);
    const zoomed = viewGeometry({ ...base, ...viewForCentre(g, 3, 0.4, 0.45) });
    expect(viewMoves(zoomed, viewForCentre(zoomed, 3, 0.4, 0.45))).toBe(false);
    expect(viewMoves(zoomed, viewForCentre(zoomed, 3, 0.4 + 0.00001, 0.45))).toBe(false);
    expect(viewMoves(zoomed, viewForCentre(zoomed, 3, 0.42, 0.45))).toBe(true);
  });

  it('at zoom 1 the centre of the photo is the centre of the viewer', () => {
    expect(tabletView(viewGeometry(base))).toEqual({ zoom: 1, cx: 0.5, cy: 0.5 });
    expect(tabletView(viewGeometry({ ...base, paneW: 0 }))).toBeNull();
  });
});
