import { describe, expect, it } from 'vitest';
import { MAX_STROKE_POINTS, readFinishedStroke, readStroke, RevisionLog, validIndices } from '../../src/devices/strokes';

const pts = (n: number) => Array.from({ length: n }, (_, i) => ({ x: i / (n + 1), y: 0.5 }));
const base = { v: 2, tool: 'pencil', color: '#ff0000', width: 4, lw: 0.01, points: pts(3) };

describe('tablet strokes', () => {
  it.each([
    ['a valid pencil', base, true],
    ['an unknown tool', { ...base, tool: 'spray' }, false],
    ['no line width', { ...base, lw: undefined }, false],
    ['a line width of 1', { ...base, lw: 1 }, false],
    ['a line width of 0', { ...base, lw: 0 }, false],
    ['no points', { ...base, points: [] }, false],
    ['too many points', { ...base, points: pts(MAX_STROKE_POINTS + 1) }, false],
    ['the most points', { ...base, points: pts(MAX_STROKE_POINTS) }, true],
    ['a point beyond 4', { ...base, points: [{ x: 4.5, y: 0 }] }, false],
    ['a point at -4', { ...base, points: [{ x: -4, y: 4 }] }, true],
    ['an infinite point', { ...base, points: [{ x: Infinity, y: 0 }] }, false],
    ['a text coordinate', { ...base, points: [{ x: '0.1', y: 0 }] }, false],
    ['not an object', 'pencil', false],
  ])('%s', (_name, raw, ok) => {
    expect(readStroke(raw) !== null).toBe(ok);
  });

  it('falls back to the default colour and width', () => {
    const s = readStroke({ ...base, color: 'red', width: 500 })!;
    expect([s.color, s.width]).toEqual(['#808080', 3]);
    expect(readStroke({ ...base, color: '#abc', width: 200 })!.color).toBe('#abc');
    expect(readStroke({ ...base, color: '#123456789' })!.color).toBe('#808080');
    expect(readStroke({ ...base, width: 0 })!.width).toBe(3);
  });

  it('keeps an eraser radius only on an eraser', () => {
    expect(readStroke({ ...base, tool: 'eraser', ar: 0.02 })!.ar).toBe(0.02);
    expect(readStroke({ ...base, tool: 'eraser', ar: -1 })!.ar).toBeUndefined();
    expect(readStroke({ ...base, ar: 0.02 })!.ar).toBeUndefined();
  });

  it('needs two points to finish a stroke, unless an eraser', () => {
    expect(readFinishedStroke({ ...base, points: pts(1) })).toBeNull();
    expect(readFinishedStroke({ ...base, tool: 'eraser', points: pts(1) })).not.toBeNull();
    expect(readFinishedStroke({ ...base, points: pts(2) })).not.toBeNull();
  });

  it.each([
    [[0, 2], 3, true],
    [[3], 3, false],
    [[-1], 3, false],
    [[1.5], 3, false],
    [[], 3, false],
    ['0', 3, false],
  ])('indices %j of %i strokes valid: %s', (indices, count, ok) => {
    expect(validIndices(indices, count)).toBe(ok);
  });
});

describe('the revision check', () => {
  const log = (sources: string[]) => {
    const r = new RevisionLog();
    sources.forEach((s) => r.bump(s));
    return r;
  };

  it('passes the current revision and fails a later or broken one', () => {
    const r = log(['pc', 'A']);
    expect(r.check(2, 'B')).toBe(true);
    expect(r.check(3, 'A')).toBe(false);
    expect(r.check(1.5, 'A')).toBe(false);
    expect(r.check('2', 'A')).toBe(false);
  });

  it('passes an older revision only when every later change came from that device', () => {
    // Revisions 1..7: 6 and 7 from A.
    const r = log(['pc', 'pc', 'pc', 'pc', 'pc', 'A', 'A']);
    expect(r.check(5, 'A')).toBe(true);
    expect(r.check(5, 'B')).toBe(false);
    const s = log(['pc', 'pc', 'pc', 'pc', 'pc', 'pc', 'A']);
    expect(s.check(5, 'A')).toBe(false);
    expect(s.lastSource()).toBe('A');
  });

  it('keeps the sources of the last 64 changes only', () => {
    const r = log(Array.from({ length: 100 }, () => 'A'));
    expect(r.check(100 - 63, 'A')).toBe(true);
    expect(r.check(100 - 65, 'A')).toBe(false);
  });
});
