import { describe, expect, it } from 'vitest';
import { exportShapes, outputMapping, photoDrawings, renderedCrop, unknownSizeText } from '../../src/export/drawings';
import { renderedQuarterTurns } from '../../src/session/viewer/viewerMath';
import type { Crop, Transforms } from '../../src/session/types';

const PW = 400;
const PH = 300;

function t(p: Partial<Transforms> = {}): Transforms {
  return { orientationQuarterTurns: 0, rotation: 0, flipH: false, flipV: false, crop: null, ...p };
}

function crop(x: number, y: number, width: number, height: number, rotationAngle = 0, extra: Partial<Crop> = {}): Crop {
  return { x, y, width, height, rotationAngle, editType: 'crop', ...extra };
}

/** Where the renderer's fine rotation sends a proxy pixel: about the centres of the proxy and of its bounding frame. */
function straightened(px: number, py: number, deg: number) {
  const r = (deg * Math.PI) / 180;
  const c = Math.cos(r);
  const s = Math.sin(r);
  const fw = Math.ceil(Math.abs(c) * PW + Math.abs(s) * PH);
  const fh = Math.ceil(Math.abs(s) * PW + Math.abs(c) * PH);
  const dx = px - PW / 2;
  const dy = py - PH / 2;
  return { x: fw / 2 + c * dx - s * dy, y: fh / 2 + s * dx + c * dy, fw, fh };
}

describe('a point of the proxy in the developed image', () => {
  const s30 = straightened(300, 75, 30);
  const cases: { name: string; tr: Transforms; p: [number, number]; want: [number, number]; widthScale: number }[] = [
    { name: 'no crop', tr: t(), p: [0.25, 0.5], want: [0.25, 0.5], widthScale: 1 },
    { name: 'crop', tr: t({ crop: crop(100, 50, 200, 100) }), p: [0.375, 0.25], want: [0.25, 0.25], widthScale: 2 },
    { name: 'crop, point outside it', tr: t({ crop: crop(100, 50, 200, 100) }), p: [0, 0], want: [-0.5, -0.5], widthScale: 2 },
    { name: 'a quarter turn right', tr: t({ orientationQuarterTurns: 1 }), p: [0.25, 0.5], want: [0.5, 0.25], widthScale: 400 / 300 },
    { name: 'a half turn', tr: t({ orientationQuarterTurns: 2 }), p: [0.25, 0.5], want: [0.75, 0.5], widthScale: 1 },
    { name: 'a quarter turn left', tr: t({ orientationQuarterTurns: 3 }), p: [0.25, 0.5], want: [0.5, 0.75], widthScale: 400 / 300 },
    { name: 'top-left corner, quarter turn right', tr: t({ orientationQuarterTurns: 1 }), p: [0, 0], want: [1, 0], widthScale: 400 / 300 },
    { name: 'fine rotation of 90° counts as a turn', tr: t({ rotation: 90 }), p: [0.25, 0.5], want: [0.5, 0.25], widthScale: 400 / 300 },
    { name: 'mirror', tr: t({ flipH: true }), p: [0.25, 0.5], want: [0.75, 0.5], widthScale: 1 },
    { name: 'vertical mirror', tr: t({ flipV: true }), p: [0.25, 0.25], want: [0.25, 0.75], widthScale: 1 },
    // The mirror comes first, in the unturned frame, then the turn.
    { name: 'mirror then a quarter turn', tr: t({ flipH: true, orientationQuarterTurns: 1 }), p: [0.25, 0.5], want: [0.5, 0.75], widthScale: 400 / 300 },
    {
      name: 'crop then a quarter turn',
      tr: t({ crop: crop(100, 50, 200, 100), orientationQuarterTurns: 1 }),
      p: [0.375, 0.25],
      // (150, 75) is (50, 25) in the 200 × 100 crop; turned right: (100 − 25, 50) in 100 × 200.
      want: [0.75, 0.25],
      widthScale: 4,
    },
    {
      name: 'straightened by 30°, whole frame',
      tr: t({ crop: crop(0, 0, s30.fw, s30.fh, 30, { editType: 'straighten' }) }),
      p: [0.75, 0.25],
      want: [s30.x / s30.fw, s30.y / s30.fh],
      widthScale: PW / s30.fw,
    },
    {
      name: 'straightened by −30°, cut inside',
      tr: t({ crop: crop(60, 40, 300, 200, -30) }),
      p: [0.5, 0.5],
      want: [(straightened(200, 150, -30).x - 60) / 300, (straightened(200, 150, -30).y - 40) / 200],
      widthScale: PW / 300,
    },
    {
      name: 'a tiny angle cuts straight',
      tr: t({ crop: crop(100, 50, 200, 100, 0.05) }),
      p: [0.375, 0.25],
      want: [0.25, 0.25],
      widthScale: 2,
    },
  ];
  it.each(cases)('$name', ({ tr, p, want, widthScale }) => {
    const m = outputMapping(tr, PW, PH);
    const got = m.point({ x: p[0], y: p[1] });
    expect(got.x).toBeCloseTo(want[0], 6);
    expect(got.y).toBeCloseTo(want[1], 6);
    expect(m.perProxyPixel * PW).toBeCloseTo(widthScale, 6);
  });
});

describe('the crop and turns as the renderer applies them', () => {
  it.each([
    { c: crop(100.7, 50.2, 200.9, 100.6), want: [100, 50, 200, 100] },
    { c: crop(350, 0, 200, 300), want: [350, 0, 50, 300] },
    { c: crop(500, 0, 10, 10), want: [0, 0, 400, 300] },
    { c: crop(-20.5, -10, 300, 200, 0, { padOutside: true }), want: [-21, -10, 300, 200] },
  ])('$c.x,$c.y $c.width×$c.height', ({ c, want }) => {
    const r = renderedCrop(c, PW, PH)!;
    expect([r.x, r.y, r.width, r.height]).toEqual(want);
  });
  it.each([
    [0, 0, 0],
    [1, 0, 1],
    [3, 0, 3],
    [0, 0.05, 0],
    [1, 90, 2],
    [0, -90, 3],
    [2, 44, 2],
    [2, 46, 3],
  ])('turns %i with rotation %f → %i', (q, rot, want) => {
    expect(renderedQuarterTurns({ orientationQuarterTurns: q, rotation: rot })).toBe(want);
  });
});

describe('strokes to export shapes', () => {
  const red = '#ef4444';
  const stroke = (tool: string, points: [number, number][], extra: Record<string, unknown> = {}) => ({
    v: 2,
    tool,
    color: red,
    width: 3,
    lw: 0.01,
    points: points.map(([x, y]) => ({ x, y })),
    ...extra,
  });

  it('gives each tool its shape', () => {
    const shapes = exportShapes(
      [
        stroke('pencil', [[0.1, 0.1], [0.2, 0.1], [0.3, 0.2]]),
        stroke('line', [[0.1, 0.5], [0.2, 0.55], [0.4, 0.5]]),
        stroke('circle', [[0.5, 0.5], [0.5, 0.6]]),
        stroke('rectangle', [[0.1, 0.2], [0.3, 0.6]]),
        stroke('eraser', [[0.1, 0.1], [0.3, 0.2]], { lw: 0.05, ar: 0.75 }),
      ],
      t(),
      PW,
      PH,
    );
    expect(shapes.map((s) => s.kind)).toEqual(['polyline', 'polyline', 'circle', 'polygon', 'polyline']);
    expect(shapes[0].points).toHaveLength(3);
    expect(shapes[1].points).toEqual([
      { x: 0.1, y: 0.5 },
      { x: 0.4, y: 0.5 },
    ]);
    expect(shapes[2].center).toEqual({ x: 0.5, y: 0.5 });
    // 0.1 of 300 proxy pixels = 30 px, as a fraction of the 400 px width.
    expect(shapes[2].radius).toBeCloseTo(30 / 400, 9);
    expect(shapes[3].points.map((p) => [p.x, p.y])).toEqual([
      [0.1, 0.2],
      [0.3, 0.2],
      [0.3, 0.6],
      [0.1, 0.6],
    ]);
    expect(shapes[4].erase).toBe(true);
    expect(shapes[4].width).toBeCloseTo(0.05, 9);
    expect(shapes.slice(0, 4).every((s) => !s.erase && s.color === red && Math.abs(s.width - 0.01) < 1e-12)).toBe(true);
  });

  it('a rectangle turns with the photo', () => {
    const [s] = exportShapes([stroke('rectangle', [[0, 0], [0.5, 0.5]])], t({ orientationQuarterTurns: 1 }), PW, PH);
    expect(s.points.map((p) => [p.x, p.y].map((v) => Math.round(v * 1000) / 1000))).toEqual([
      [1, 0],
      [1, 0.5],
      [0.5, 0.5],
      [0.5, 0],
    ]);
  });

  it('leaves out strokes that draw nothing, and greys a stroke without colour', () => {
    const shapes = exportShapes(
      [
        { tool: 'pencil', points: [{ x: 0.1, y: 0.1 }, { x: 0.2, y: 0.2 }], lw: 0.01 },
        stroke('pencil', [[0.1, 0.1]]),
        stroke('pencil', [[0.1, 0.1], [0.2, 0.2]], { lw: 0 }),
        stroke('pencil', [[0.1, 0.1], [0.2, 0.2]], { lw: undefined }),
        stroke('arrow', [[0.1, 0.1], [0.2, 0.2]]),
        stroke('line', [[0.1, 0.1], [0.2, 0.2]], { color: undefined }),
      ],
      t(),
      PW,
      PH,
    );
    expect(shapes).toHaveLength(1);
    expect(shapes[0].color).toBe('#808080');
  });

  it('needs the photo size only when there is something to draw', () => {
    const photo = { id: 'p1', width: null, height: null, originalFilename: 'IMG_1.jpg' };
    expect(photoDrawings(photo, [], t())).toBeNull();
    expect(photoDrawings(photo, [stroke('pencil', [[0.1, 0.1]])], t())).toBeNull();
    expect(() => photoDrawings(photo, [stroke('pencil', [[0.1, 0.1], [0.2, 0.2]])], t())).toThrow(unknownSizeText('IMG_1.jpg'));
    expect(unknownSizeText('IMG_1.jpg')).toBe('Taille inconnue pour IMG_1.jpg : dessins impossibles à placer');
    expect(() => photoDrawings({ id: 'p2' }, [stroke('line', [[0.1, 0.1], [0.2, 0.2]])], t())).toThrow('Taille inconnue pour p2');
    const d = photoDrawings({ ...photo, width: PW, height: PH }, [stroke('line', [[0.1, 0.1], [0.2, 0.2]])], t());
    expect(d?.photoId).toBe('p1');
    expect(d?.shapes).toHaveLength(1);
  });
});
