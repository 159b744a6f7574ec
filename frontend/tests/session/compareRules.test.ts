import { describe, expect, it } from 'vitest';
import {
  chooseMatchMode,
  comparisonAvailable,
  comparisonEntryTitle,
  comparisonPair,
  comparisonRoles,
  curtainPercent,
  duoWheelZoom,
  flipSideFlags,
  formatSignedValue,
  frameEdges,
  hatchSegments,
  keepLock,
  parseMatchDefaultMode,
  parseTypedValue,
  rotateSideTurns,
  showHatching,
  startComparison,
  stepAlignZoom,
  stepFineRotation,
  stepTopPhoto,
  swapComparison,
  typedAlignZoom,
  wheelMagnification,
  zoomOffsetPercent,
} from '../../src/session/compare/compareRules';

describe('comparison mode: lock, pair and swap', () => {
  it.each([
    [null, 'locked'],
    ['locked', 'locked'],
    ['unlocked', 'unlocked'],
    ['garbage', 'locked'],
  ] as const)('stored default %s reads as %s', (raw, mode) => {
    expect(parseMatchDefaultMode(raw)).toBe(mode);
  });

  it('is available only in multi mode with exactly two photos', () => {
    expect(comparisonAvailable('multi', 2)).toBe(true);
    expect(comparisonAvailable('multi', 3)).toBe(false);
    expect(comparisonAvailable('single', 2)).toBe(false);
    expect(comparisonEntryTitle(true)).toBe('Mode Match — superposer les 2 images (M)');
    expect(comparisonEntryTitle(false)).toBe('Mode Match (disponible en multi-vue avec 2 images)');
  });

  it('locked default locks the first photo; unlocked gives no lock and follows the multi-view order', () => {
    const locked = startComparison('locked', ['a', 'b']);
    expect(locked).toEqual({ lockedId: 'a', swapped: false });
    expect(comparisonPair(['a', 'b'], locked)).toEqual(['a', 'b']);
    const free = startComparison('unlocked', ['a', 'b']);
    expect(free.lockedId).toBeNull();
    expect(comparisonPair(['a', 'b'], { lockedId: null, swapped: true })).toEqual(['b', 'a']);
    expect(comparisonPair(['a', 'b', 'c'], free)).toBeNull();
  });

  it('the locked photo is the bottom one whatever its place in the multi-view', () => {
    expect(comparisonPair(['a', 'b'], { lockedId: 'b', swapped: true })).toEqual(['b', 'a']);
  });

  it('swapping with a lock makes the former top photo the new bottom one and moves the lock to it', () => {
    const s = swapComparison(['a', 'b'], { lockedId: 'a', swapped: false });
    expect(s.lockedId).toBe('b');
    expect(s.swapped).toBe(false);
    expect(comparisonPair(['a', 'b'], s)).toEqual(['b', 'a']);
    // The filmstrip badges follow the pair.
    expect(comparisonRoles(comparisonPair(['a', 'b'], s))).toEqual({ b: ['Dessous'], a: ['Dessus'] });
    expect(comparisonRoles(null)).toEqual({});
  });

  it('swapping without a lock toggles the flag', () => {
    const once = swapComparison(['a', 'b'], { lockedId: null, swapped: false });
    expect(once.swapped).toBe(true);
    expect(swapComparison(['a', 'b'], once).swapped).toBe(false);
  });

  it('choosing a mode locks the current bottom photo or removes the lock', () => {
    expect(chooseMatchMode('locked', ['a', 'b'], { lockedId: null, swapped: true }).lockedId).toBe('b');
    expect(chooseMatchMode('unlocked', ['a', 'b'], { lockedId: 'a', swapped: false }).lockedId).toBeNull();
  });

  it('a locked photo that leaves the multi-view loses its lock', () => {
    expect(keepLock('a', ['a', 'c'])).toBe('a');
    expect(keepLock('a', ['b', 'c'])).toBeNull();
  });

  it('arrow keys step the top photo through the order without the bottom one, stopping at the ends', () => {
    const order = ['p1', 'p2', 'p3', 'p4'];
    expect(stepTopPhoto(order, ['p2', 'p1'], 1)).toBe('p3');
    expect(stepTopPhoto(order, ['p2', 'p3'], -1)).toBe('p1');
    expect(stepTopPhoto(order, ['p2', 'p1'], -1)).toBeNull();
    expect(stepTopPhoto(order, ['p2', 'p4'], 1)).toBeNull();
  });

  it.each([
    [0, 'left', 3],
    [3, 'right', 0],
    [1, '180', 3],
    [2, '180', 0],
  ] as const)('rotateSide from %i turns %s gives %i', (from, side, to) => {
    expect(rotateSideTurns(from, side)).toBe(to);
  });

  it('flipSide exchanges H and V with an odd number of quarter turns', () => {
    expect(flipSideFlags({ orientationQuarterTurns: 0, flipH: false, flipV: false }, 'H')).toEqual({ flipH: true, flipV: false });
    expect(flipSideFlags({ orientationQuarterTurns: 1, flipH: false, flipV: false }, 'H')).toEqual({ flipH: false, flipV: true });
    expect(flipSideFlags({ orientationQuarterTurns: 3, flipH: false, flipV: true }, 'V')).toEqual({ flipH: true, flipV: true });
  });
});

describe('alignment of the top photo', () => {
  it('zoom steps multiply and clamp; typed offsets set from the stored zoom', () => {
    expect(stepAlignZoom(1, 1)).toBeCloseTo(1.01, 10);
    expect(stepAlignZoom(1, -0.1)).toBeCloseTo(0.999, 10);
    expect(stepAlignZoom(0.2, -1)).toBe(0.2);
    expect(stepAlignZoom(10, 1)).toBe(10);
    // minus one comma five typed: stored zoom − 0.015
    const v = parseTypedValue('-1,5');
    expect(v).toBe(-1.5);
    expect(typedAlignZoom(1.2, v!)).toBeCloseTo(1.185, 10);
    expect(zoomOffsetPercent(1.185, 1.2)).toBe(-1.5);
  });

  it.each(['abc', '', '1,2,3', '--1', '1e3x'])('typing %j is refused (the shown value is restored)', (t) => {
    expect(parseTypedValue(t)).toBeNull();
  });

  it('fine rotation steps round to 0.1 and values show a sign and one decimal', () => {
    expect(stepFineRotation(0.2, 0.1)).toBe(0.3);
    expect(stepFineRotation(-0.06, -1)).toBe(-1.1);
    expect(formatSignedValue(1.25)).toBe('+1.3');
    expect(formatSignedValue(-0.04)).toBe('0.0');
    expect(formatSignedValue(-2)).toBe('-2.0');
  });

  it('ctrl + wheel magnifies by 1.12 within 1..5', () => {
    expect(wheelMagnification(1, -100)).toBeCloseTo(1.12, 10);
    expect(wheelMagnification(1.12, 100)).toBeCloseTo(1, 10);
    expect(wheelMagnification(1, 100)).toBe(1);
    expect(wheelMagnification(4.9, -100)).toBe(5);
  });
});

describe('hatching and frame edges', () => {
  it('hatches only outside the crop sub-mode, with the lock on and an uncovered edge', () => {
    expect(showHatching(false, true, [false, true, false, false])).toBe(true);
    expect(showHatching(true, true, [false, true, false, false])).toBe(false);
    expect(showHatching(false, false, [true, true, true, true])).toBe(false);
    expect(showHatching(false, true, [false, false, false, false])).toBe(false);
    expect(showHatching(false, true, null)).toBe(false);
  });

  it('edge i runs from corner i to corner i + 1 and carries its flag', () => {
    const q = [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 5 }, { x: 0, y: 5 }];
    const e = frameEdges(q, [false, false, true, false]);
    expect(e[2]).toEqual({ from: { x: 10, y: 5 }, to: { x: 0, y: 5 }, uncovered: true });
    expect(e[3]!.to).toEqual({ x: 0, y: 0 });
  });

  it('hatch lines are 45° lines 12 px apart, clipped to the box', () => {
    const box = { x: 0, y: 0, w: 24, h: 12 };
    const segs = hatchSegments(box);
    for (const [a, b] of segs) {
      expect(a.x + a.y).toBeCloseTo(b.x + b.y, 10);
      for (const p of [a, b]) {
        expect(p.x).toBeGreaterThanOrEqual(0);
        expect(p.x).toBeLessThanOrEqual(24);
        expect(p.y).toBeGreaterThanOrEqual(0);
        expect(p.y).toBeLessThanOrEqual(12);
      }
    }
    expect(segs.map(([a]) => a.x + a.y)).toEqual([0, 12, 24, 36]);
  });
});

describe('before/after duo', () => {
  it('the curtain follows the pointer within 2 % to 98 %', () => {
    expect(curtainPercent(150, 100, 200)).toBe(25);
    expect(curtainPercent(100, 100, 200)).toBe(2);
    expect(curtainPercent(400, 100, 200)).toBe(98);
  });

  it('at zoom 8 it does not zoom further; zooming back to 1 centres the photos', () => {
    const at8 = duoWheelZoom({ zoom: 8, pan: { x: 30, y: -10 } }, -500, { x: 0, y: 0 });
    expect(at8.zoom).toBe(8);
    const back = duoWheelZoom({ zoom: 1.1, pan: { x: 30, y: -10 } }, 1000, { x: 50, y: 50 });
    expect(back).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
  });

  it('zooms about the pointer: the point under it stays put', () => {
    const v0 = { zoom: 2, pan: { x: 10, y: 0 } };
    const p = { x: 100, y: 40 };
    const v1 = duoWheelZoom(v0, -100, p);
    expect(v1.zoom).toBeCloseTo(2 * Math.exp(0.15), 10);
    // image point under the pointer: (p - pan) / zoom
    expect((p.x - v1.pan.x) / v1.zoom).toBeCloseTo((p.x - v0.pan.x) / v0.zoom, 10);
    expect((p.y - v1.pan.y) / v1.zoom).toBeCloseTo((p.y - v0.pan.y) / v0.zoom, 10);
  });
});
