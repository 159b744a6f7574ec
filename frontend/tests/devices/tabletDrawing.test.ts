// Strokes between the drawing tool and the tablets: the tool's shapes as the
// tablets get them (one for one, the older stored form once the proxy size
// is known, defaults where a stored value breaks the tablets' rules) and a
// tablet's strokes as shapes of the tool.
import { describe, expect, it } from 'vitest';
import type { Stroke } from '../../src/session/history/handle';
import { fromTabletStroke, toTabletStrokes } from '../../src/devices/tabletDrawing';
import { readFinishedStroke, readStroke } from '../../src/devices/strokes';
import { eraseShapes, type DrawShape } from '../../src/session/drawing/drawingRules';

const proxy = { w: 1000, h: 750 };
const line: DrawShape = { v: 2, tool: 'line', color: '#ef4444', width: 4, lw: 0.004, points: [{ x: 0.1, y: 0.2 }, { x: 0.6, y: 0.7 }] };

describe('the tool’s shapes as the tablets get them', () => {
  const cases: { name: string; in: Stroke; proxy: typeof proxy | null; out: unknown }[] = [
    { name: 'a current shape is unchanged', in: line, proxy: null, out: line },
    {
      name: 'the older form (proxy pixels) is made fractions of the proxy',
      in: { tool: 'pencil', color: '#22c55e', width: 5, points: [{ x: 100, y: 75 }, { x: 500, y: 375 }] },
      proxy,
      out: { v: 2, tool: 'pencil', color: '#22c55e', width: 5, lw: 0.005, points: [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }] },
    },
    {
      name: 'a wrong colour and width take the defaults, a missing line width one from the width',
      in: { v: 2, tool: 'rectangle', color: 'rouge', width: 0, points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] },
      proxy,
      out: { v: 2, tool: 'rectangle', color: '#808080', width: 3, lw: 0.003, points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] },
    },
    {
      name: 'points beyond the tablets’ range are brought back, unknown tools drawn as pencils',
      in: { v: 2, tool: 'fleche', color: '#fff', width: 2, lw: 0.01, points: [{ x: -9, y: 0.5 }, { x: Number.NaN, y: 12 }] },
      proxy: null,
      out: { v: 2, tool: 'pencil', color: '#fff', width: 2, lw: 0.01, points: [{ x: -4, y: 0.5 }, { x: 0, y: 4 }] },
    },
    {
      name: 'an eraser keeps its aspect ratio',
      in: { v: 2, tool: 'eraser', color: '#000', width: 10, lw: 0.02, ar: 0.75, points: [{ x: 0.5, y: 0.5 }] },
      proxy: null,
      out: { v: 2, tool: 'eraser', color: '#000', width: 10, lw: 0.02, ar: 0.75, points: [{ x: 0.5, y: 0.5 }] },
    },
  ];
  it.each(cases)('$name', (c) => {
    expect(toTabletStrokes([c.in], c.proxy)).toEqual([c.out]);
  });

  it('waits for the proxy size while a stroke is in the older form, and keeps one stroke per shape', () => {
    const old: Stroke = { tool: 'line', width: 3, points: [{ x: 10, y: 10 }, { x: 20, y: 20 }] };
    expect(toTabletStrokes([line, old], null)).toBeNull();
    const list = toTabletStrokes([line, old, line], proxy)!;
    expect(list).toHaveLength(3);
    // Every published stroke passes the tablets' own check.
    for (const s of list) expect(readStroke(s)).toEqual(s);
  });
});

describe('a tablet’s strokes as shapes of the tool', () => {
  const raw = (over: Record<string, unknown>) => ({ v: 2, tool: 'pencil', color: '#3b82f6', width: 6, lw: 0.01, points: [{ x: 0.2, y: 0.3 }, { x: 0.4, y: 0.5 }], ...over });
  const cases: { name: string; in: Record<string, unknown>; out: Partial<DrawShape> | null }[] = [
    { name: 'a pencil stroke', in: raw({}), out: raw({}) as Partial<DrawShape> },
    { name: 'a width beyond the tool’s range is brought within 1..20', in: raw({ width: 150 }), out: { width: 20, lw: 0.01 } },
    { name: 'a fractional width is made whole', in: raw({ width: 0.4 }), out: { width: 1 } },
    { name: 'an eraser of one point takes the proxy’s aspect ratio', in: raw({ tool: 'eraser', points: [{ x: 0.5, y: 0.5 }] }), out: { tool: 'eraser', ar: 0.75 } },
    { name: 'an eraser keeps its own ratio', in: raw({ tool: 'eraser', ar: 1.5 }), out: { ar: 1.5 } },
    { name: 'one point of pencil is refused', in: raw({ points: [{ x: 0.1, y: 0.1 }] }), out: null },
    { name: 'a line width of 1 is refused', in: raw({ lw: 1 }), out: null },
    { name: 'a point beyond 4 is refused', in: raw({ points: [{ x: 0, y: 0 }, { x: 4.5, y: 0 }] }), out: null },
    { name: 'an unknown tool is refused', in: raw({ tool: 'laser' }), out: null },
  ];
  it.each(cases)('$name', (c) => {
    const s = readFinishedStroke(c.in);
    if (c.out === null) {
      expect(s).toBeNull();
      return;
    }
    expect(s).not.toBeNull();
    const shape = fromTabletStroke(s!, proxy);
    expect(shape).toMatchObject(c.out);
    expect(shape.v).toBe(2);
  });

  it('goes there and back unchanged for a shape of the tool', () => {
    const [out] = toTabletStrokes([line], proxy)!;
    expect(fromTabletStroke(readFinishedStroke(out)!, proxy)).toEqual(line);
  });

  it('a tablet’s eraser cuts the tool’s shapes as the tool’s own eraser does', () => {
    const across = readFinishedStroke({ v: 2, tool: 'eraser', color: '#000', width: 10, lw: 0.05, points: [{ x: 0.35, y: 0 }, { x: 0.35, y: 1 }] })!;
    const cut = eraseShapes([{ ...line, tool: 'pencil' }], fromTabletStroke(across, proxy));
    expect(cut).toHaveLength(2);
  });
});

describe('strokes of any shape from a tablet', () => {
  it('never throw, and what the tablets get back always passes their own check', () => {
    let seed = 11;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const values = [null, undefined, 0, -1, 0.5, 1, 3, 250, NaN, Infinity, -4.5, '', '#abc', '#12345678', 'x', true, [], {}];
    const pick = <T,>(list: readonly T[]) => list[Math.floor(rnd() * list.length)];
    const tools = ['pencil', 'line', 'circle', 'rectangle', 'eraser', 'laser', 7];
    for (let i = 0; i < 3000; i++) {
      const n = Math.floor(rnd() * 5);
      const raw: Record<string, unknown> = {
        v: pick([2, 1, undefined]),
        tool: pick(tools),
        color: pick(values),
        width: pick(values),
        lw: rnd() < 0.6 ? rnd() : pick(values),
        points: Array.from({ length: n }, () => ({ x: rnd() < 0.9 ? rnd() * 2 - 0.5 : pick(values), y: rnd() * 2 - 0.5 })),
      };
      if (rnd() < 0.3) raw.ar = pick(values);
      const s = readStroke(raw);
      if (!s) continue;
      const shape = fromTabletStroke(s, rnd() < 0.5 ? proxy : null);
      expect(shape.width).toBeGreaterThanOrEqual(1);
      expect(shape.width).toBeLessThanOrEqual(20);
      const [back] = toTabletStrokes([shape], null)!;
      expect(readStroke(back)).toEqual(back);
    }
  });
});
