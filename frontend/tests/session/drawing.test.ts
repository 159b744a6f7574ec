import { describe, expect, it } from 'vitest';
import type { Stroke } from '../../src/session/history/handle';
import {
  appendSpot,
  baseAfterKeep,
  clampDrawWidth,
  commitDrawState,
  defaultDrawSettings,
  limitMove,
  readCircleFrom,
  resetDrawHistory,
  scaleFactor,
  scaleShapes,
  shapesBox,
  stepDrawHistory,
  switchDrawTool,
  applySizeToSpot,
  dragSpot,
  drawingsDirty,
  eraseShapes,
  extendShape,
  finishShapePoints,
  findSourceArgs,
  healCountText,
  hitTestSpot,
  isClick,
  keepButton,
  keepEditArgs,
  keptDrawings,
  leavingDrawings,
  limitEdgeEnd,
  loadDrawings,
  pendingDialogMessage,
  pullEdgeInside,
  queuePending,
  removeSpot,
  settlePending,
  sizeFromRadius,
  spotCursor,
  stepHealSize,
  toCurrentShape,
  validSelectedSpot,
  type DrawShape,
  type HealSpot,
  type PendingDrawing,
  type Point,
} from '../../src/session/drawing/drawingRules';

const proxy = { w: 1000, h: 500 };

describe('healing spots', () => {
  // Spot 0 at (200, 250) px radius 25 px (r = 0.05 of 500), source at (400, 250).
  const a: HealSpot = { x: 0.2, y: 0.5, r: 0.05, sx: 0.4, sy: 0.5 };
  // Spot 1 overlaps spot 0's target.
  const b: HealSpot = { x: 0.21, y: 0.5, r: 0.05, sx: 0.8, sy: 0.2 };

  it.each([
    ['the target edge → resize', [a], null, [225, 250], { index: 0, part: 'taille' }],
    ['within the tolerance outside the edge', [a], null, [231, 250], { index: 0, part: 'taille' }],
    ['beyond the tolerance', [a], null, [233, 250], null],
    ['inside the source', [a], null, [400, 250], { index: 0, part: 'source' }],
    ['inside the target', [a], null, [200, 250], { index: 0, part: 'deplacer' }],
    ['overlap: the last spot wins', [a, b], null, [205, 250], { index: 1, part: 'deplacer' }],
    ['overlap: the selected spot first', [a, b], 0, [205, 250], { index: 0, part: 'deplacer' }],
    ['an out-of-range selection is ignored', [a, b], 5, [205, 250], { index: 1, part: 'deplacer' }],
    ['nowhere', [a, b], null, [700, 400], null],
  ] as [string, HealSpot[], number | null, [number, number], unknown][])('%s', (_, spots, sel, [px, py], expected) => {
    expect(hitTestSpot(spots, sel, px, py, proxy, 7)).toEqual(expected);
  });

  it('shows the resize cursor on the edge, move inside, crosshair elsewhere', () => {
    expect(spotCursor({ index: 0, part: 'taille' })).toBe('ew-resize');
    expect(spotCursor({ index: 0, part: 'source' })).toBe('move');
    expect(spotCursor(null)).toBe('crosshair');
  });

  it.each([
    ['source moved', 'source', { dx: 0.1, dy: -0.2 }, { sx: 0.5, sy: 0.3 }],
    ['source clamped', 'source', { dx: 0.9, dy: -0.9 }, { sx: 1, sy: 0 }],
    ['spot moved', 'deplacer', { dx: -0.1, dy: 0.1 }, { x: 0.1, y: 0.6 }],
    ['spot clamped', 'deplacer', { dx: -0.5, dy: 0.7 }, { x: 0, y: 1 }],
  ] as const)('%s', (_, part, d, changed) => {
    const out = dragSpot(a, part, { ...d, px: 0, py: 0 }, proxy);
    expect(out).toEqual({ ...a, ...changed });
    for (const v of [out.x, out.y, out.sx, out.sy]) expect(v).toBeGreaterThanOrEqual(0);
  });

  it.each([
    ['within the limits', 230, 0.06],
    ['below 0.3 %', 200.5, 0.003],
    ['to the centre', 200, 0.003],
    ['above 8 %', 900, 0.08],
  ])('resizing %s', (_, px, r) => {
    // Radius = distance from the target centre (200, 250) ÷ the shorter side 500.
    const out = dragSpot(a, 'taille', { dx: 0.3, dy: 0.3, px, py: 250 }, proxy);
    expect(out.r).toBeCloseTo(r, 12);
    expect({ ...out, r: a.r }).toEqual(a);
  });

  it.each([
    [1.5, 1, 1.7],
    [1.5, -1, 1.3],
    [8, 1, 8],
    [7.5, 1, 8],
    [0.3, -1, 0.3],
    [0.34, -1, 0.3],
  ] as [number, -1 | 1, number][])('size %s with %s → %s', (size, dir, expected) => {
    expect(stepHealSize(size, dir)).toBe(expected);
  });

  it('a spot radius shows as the panel size, and the size sets the selected radius', () => {
    expect(sizeFromRadius(0.0234)).toBe(2.3);
    expect(sizeFromRadius(0.08)).toBe(8);
    const spots = [a, b];
    expect(applySizeToSpot(spots, 1, 3)[1].r).toBe(0.03);
    expect(applySizeToSpot(spots, 1, 30)[1].r).toBe(0.08);
    expect(applySizeToSpot(spots, 1, 3)[0]).toBe(a);
    expect(applySizeToSpot(spots, null, 3)).toBe(spots);
  });

  it('a click is a press and release less than 5 px apart', () => {
    expect(isClick({ x: 10, y: 10 }, { x: 13, y: 13.9 })).toBe(true);
    expect(isClick({ x: 10, y: 10 }, { x: 13, y: 14 })).toBe(false);
  });

  it('appends the answered spot and selects it; a malformed answer changes nothing', () => {
    const args = findSourceArgs('/p.jpg', [a], { x: 0.3, y: 0.4 }, 1.5);
    expect(args).toEqual({ proxyPath: '/p.jpg', spots: [a], x: 0.3, y: 0.4, r: 0.015 });
    expect(appendSpot([a], b)).toEqual({ spots: [a, b], selected: 1 });
    expect(appendSpot([a], { x: 1 })).toEqual({ spots: [a], selected: null });
    expect(removeSpot([a, b], 0)).toEqual([b]);
    expect(removeSpot([a, b], 2)).toEqual([a, b]);
  });

  it('forgets the selected spot off the tool, on another photo or out of range', () => {
    expect(validSelectedSpot({ photoId: 1, index: 1 }, true, 1, 2)).toBe(1);
    expect(validSelectedSpot({ photoId: 1, index: 1 }, false, 1, 2)).toBeNull();
    expect(validSelectedSpot({ photoId: 1, index: 1 }, true, 2, 2)).toBeNull();
    expect(validSelectedSpot({ photoId: 1, index: 2 }, true, 1, 2)).toBeNull();
  });

  it.each([[0, 'Aucune correction'], [1, '1 correction'], [4, '4 corrections']])('count %s', (n, text) => {
    expect(healCountText(n)).toBe(text);
  });
});

describe('shapes as strokes', () => {
  const inside = (c: Point, e: Point) => {
    const r = Math.hypot((e.x - c.x) * proxy.w, (e.y - c.y) * proxy.h);
    return c.x * proxy.w - r >= -1e-6 && c.x * proxy.w + r <= proxy.w + 1e-6 && c.y * proxy.h - r >= -1e-6 && c.y * proxy.h + r <= proxy.h + 1e-6;
  };

  it('clamps every point into the image and keeps [start, current] for two-point tools', () => {
    let pts = extendShape('pencil', [], { x: -0.2, y: 0.5 }, 'edge', proxy);
    pts = extendShape('pencil', pts, { x: 0.5, y: 1.3 }, 'edge', proxy);
    expect(pts).toEqual([{ x: 0, y: 0.5 }, { x: 0.5, y: 1 }]);
    let line = extendShape('line', [{ x: 0.1, y: 0.1 }], { x: 0.3, y: 0.3 }, 'edge', proxy);
    line = extendShape('line', line, { x: 1.5, y: 0.4 }, 'edge', proxy);
    expect(line).toEqual([{ x: 0.1, y: 0.1 }, { x: 1, y: 0.4 }]);
  });

  it('a circle from the centre pulls its edge point in', () => {
    const c = { x: 0.2, y: 0.5 };
    const e = pullEdgeInside(c, { x: 0.9, y: 0.5 }, proxy);
    expect(inside(c, e)).toBe(true);
    // Room around (200, 250) is 200 px → edge at x = 0.4.
    expect(e.x).toBeCloseTo(0.4, 9);
    expect(pullEdgeInside(c, { x: 0.3, y: 0.5 }, proxy)).toEqual({ x: 0.3, y: 0.5 });
  });

  it.each([
    [{ x: 0.05, y: 0.1 }, { x: 0.95, y: 0.9 }],
    [{ x: 0.98, y: 0.02 }, { x: 0.6, y: 0.99 }],
    [{ x: 0.5, y: 0.0 }, { x: 0.5, y: 1.0 }],
    [{ x: 0.01, y: 0.5 }, { x: -0.5, y: 0.5 }],
  ])('a circle from the edge near the border never leaves the image (%j → %j)', (s, e) => {
    const end = limitEdgeEnd(s, e, proxy);
    const finished = finishShapePoints('circle', [s, end], 'edge')!;
    expect(inside(finished[0], finished[1])).toBe(true);
    // The end stays on the drag's line.
    const cross = (end.x - s.x) * (Math.max(0, Math.min(1, e.y)) - s.y) - (end.y - s.y) * (Math.max(0, Math.min(1, e.x)) - s.x);
    expect(Math.abs(cross)).toBeLessThan(1e-9);
  });

  it('finishes shapes: fewer than two points are dropped, an edge circle becomes [midpoint, end]', () => {
    expect(finishShapePoints('pencil', [{ x: 0, y: 0 }], 'edge')).toBeNull();
    expect(finishShapePoints('circle', [{ x: 0.2, y: 0.4 }, { x: 0.4, y: 0.4 }], 'edge')).toEqual([{ x: 0.30000000000000004, y: 0.4 }, { x: 0.4, y: 0.4 }]);
    expect(finishShapePoints('circle', [{ x: 0.2, y: 0.4 }, { x: 0.4, y: 0.4 }], 'center')).toEqual([{ x: 0.2, y: 0.4 }, { x: 0.4, y: 0.4 }]);
    expect(finishShapePoints('line', [{ x: 0, y: 0 }, { x: 0.5, y: 0.5 }, { x: 1, y: 1 }], 'edge')).toEqual([{ x: 0, y: 0 }, { x: 1, y: 1 }]);
  });

  it('converts an older stroke in proxy pixels', () => {
    const old: Stroke = { tool: 'line', color: '#ef4444', width: 10, points: [{ x: 100, y: 50 }, { x: 500, y: 250 }] };
    expect(toCurrentShape(old, proxy)).toMatchObject({ v: 2, lw: 0.01, points: [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }] });
  });
});

describe('the eraser cut', () => {
  const shape = (tool: DrawShape['tool'], points: Point[], lw = 0.002): DrawShape => ({ v: 2, tool, color: '#ef4444', width: 3, lw, points });
  // A vertical eraser stroke at x, from y0 to y1, 0.02 wide, on a square proxy.
  const eraser = (x: number, y0 = 0, y1 = 1, ar = 1): DrawShape => ({ ...shape('eraser', [{ x, y: y0 }, { x, y: y1 }], 0.02), ar });

  it('a line crossed in its middle leaves two "line" shapes', () => {
    const out = eraseShapes([shape('line', [{ x: 0.1, y: 0.5 }, { x: 0.9, y: 0.5 }])], eraser(0.5));
    expect(out.map((s) => s.tool)).toEqual(['line', 'line']);
    // Capsule radius = 0.01 + 0.001.
    expect(out[0].points[0]).toEqual({ x: 0.1, y: 0.5 });
    expect(out[0].points[1].x).toBeCloseTo(0.489, 6);
    expect(out[1].points[0].x).toBeCloseTo(0.511, 6);
    expect(out[1].points[1]).toEqual({ x: 0.9, y: 0.5 });
    expect(out.every((s) => s.color === '#ef4444' && s.width === 3 && s.lw === 0.002)).toBe(true);
  });

  it('a pencil crossed leaves "pencil" pieces, even of two points', () => {
    const out = eraseShapes([shape('pencil', [{ x: 0.1, y: 0.5 }, { x: 0.3, y: 0.5 }, { x: 0.7, y: 0.5 }])], eraser(0.5));
    expect(out.map((s) => [s.tool, s.points.length])).toEqual([['pencil', 3], ['pencil', 2]]);
  });

  it('an eraser across one side of a rectangle leaves one open outline round the other sides', () => {
    const rect = shape('rectangle', [{ x: 0.2, y: 0.2 }, { x: 0.8, y: 0.6 }]);
    // Crosses the top side only (x = 0.5, from y 0.1 to 0.3).
    const out = eraseShapes([rect], eraser(0.5, 0.1, 0.3));
    expect(out).toHaveLength(1);
    expect(out[0].tool).toBe('pencil');
    const pts = out[0].points;
    expect(pts[0].x).toBeCloseTo(0.511, 6);
    expect(pts[0].y).toBeCloseTo(0.2, 9);
    expect(pts[pts.length - 1].x).toBeCloseTo(0.489, 6);
    expect(pts.slice(1, -1)).toEqual([{ x: 0.8, y: 0.2 }, { x: 0.8, y: 0.6 }, { x: 0.2, y: 0.6 }, { x: 0.2, y: 0.2 }]);
  });

  it('an eraser across two sides of a rectangle leaves two pieces', () => {
    const rect = shape('rectangle', [{ x: 0.2, y: 0.2 }, { x: 0.8, y: 0.6 }]);
    const out = eraseShapes([rect], eraser(0.5));
    expect(out).toHaveLength(2);
    expect(out.every((s) => s.tool === 'pencil')).toBe(true);
  });

  it('a rectangle cut at its first corner leaves its outline without joining', () => {
    const rect = shape('rectangle', [{ x: 0.2, y: 0.2 }, { x: 0.8, y: 0.6 }]);
    const out = eraseShapes([rect], { ...shape('eraser', [{ x: 0.2, y: 0.2 }], 0.02), ar: 1 });
    expect(out).toHaveLength(1);
    expect(out[0].points[0].x).toBeCloseTo(0.211, 6);
    expect(out[0].points[out[0].points.length - 1].y).toBeCloseTo(0.211, 6);
  });

  it('a circle cut once leaves one arc joined across its start', () => {
    const circle = shape('circle', [{ x: 0.5, y: 0.5 }, { x: 0.7, y: 0.5 }]);
    // Cuts the top of the circle (at angle −90°), away from its start (the edge point at 0°).
    const out = eraseShapes([circle], { ...shape('eraser', [{ x: 0.45, y: 0.3 }, { x: 0.55, y: 0.3 }], 0.02), ar: 1 });
    expect(out).toHaveLength(1);
    expect(out[0].tool).toBe('pencil');
    expect(out[0].points.some((p) => Math.abs(p.x - 0.7) < 1e-9 && Math.abs(p.y - 0.5) < 1e-9)).toBe(true);
    expect(out[0].points.every((p) => Math.hypot(p.x - 0.5, p.y - 0.3) >= 0.011 - 1e-9)).toBe(true);
  });

  it('measures in proxy-width units: y is scaled by the eraser ar', () => {
    // A 2:1 proxy (ar = 0.5): a horizontal line at y 0.5 and an eraser passing 0.03 of the height above it,
    // i.e. 0.015 of the width, beyond the 0.011 capsule.
    const line = shape('line', [{ x: 0.1, y: 0.5 }, { x: 0.9, y: 0.5 }]);
    const er = { ...shape('eraser', [{ x: 0.4, y: 0.47 }, { x: 0.6, y: 0.47 }], 0.02), ar: 0.5 };
    expect(eraseShapes([line], er)[0]).toBe(line);
    const closer = { ...er, points: er.points.map((p) => ({ ...p, y: 0.485 })) };
    expect(eraseShapes([line], closer)).toHaveLength(2);
  });

  it('keeps untouched shapes as they are, drops wholly covered ones and never stores an eraser', () => {
    const far = shape('line', [{ x: 0.1, y: 0.1 }, { x: 0.2, y: 0.1 }]);
    const nearBox = shape('pencil', [{ x: 0.48, y: 0.9 }, { x: 0.47, y: 0.99 }]);
    const covered = shape('line', [{ x: 0.5, y: 0.4 }, { x: 0.5, y: 0.45 }]);
    const oldEraser = eraser(0.1);
    const out = eraseShapes([far, nearBox, covered, oldEraser], eraser(0.5, 0.3, 0.7));
    expect(out).toHaveLength(2);
    expect(out[0]).toBe(far);
    expect(out[1]).toBe(nearBox);
  });
});

describe('keeping drawings', () => {
  const s1: Stroke = { v: 2, tool: 'line', color: '#808080', width: 3, lw: 0.00312345678, points: [{ x: 0.1234567, y: 0.5 }, { x: 0.9, y: 0.9 }] };
  const s2: Stroke = { v: 2, tool: 'pencil', color: '#ef4444', width: 3, lw: 0.003, points: [{ x: 0.2, y: 0.2 }, { x: 0.3, y: 0.3 }] };

  it('writes {v: 1, strokes} rounded, as an "annotations" adjustment', () => {
    expect(keptDrawings([s1])).toEqual({ v: 1, strokes: [{ ...s1, lw: 0.0031235, points: [{ x: 0.12346, y: 0.5 }, { x: 0.9, y: 0.9 }] }] });
    const args = keepEditArgs(7, [s1, { ...s2, tool: 'eraser' }]);
    expect(args).toMatchObject({ photoId: 7, editType: 'adjustment', parameterPath: 'annotations' });
    expect(JSON.parse(args.parameterValue)).toEqual(keptDrawings([s1]));
  });

  it('is dirty only with the tool on and strokes other than the base of the shown photo', () => {
    const base = { photoId: 1, strokes: [s1] };
    expect(drawingsDirty(true, 1, [s1], base)).toBe(false);
    expect(drawingsDirty(true, 1, [s1, s2], base)).toBe(true);
    expect(drawingsDirty(false, 1, [s1, s2], base)).toBe(false);
    expect(drawingsDirty(true, 2, [s1], base)).toBe(true);
    expect(drawingsDirty(true, 2, [], base)).toBe(false);
  });

  it('a later load replaces the strokes only when the user has not changed them', () => {
    const first = loadDrawings({ strokes: [s2], base: null }, 1, [s1]);
    expect(first).toMatchObject({ strokes: [s1], replaced: true });
    const again = loadDrawings({ strokes: first.strokes, base: first.base }, 1, [s2]);
    expect(again).toMatchObject({ strokes: [s2], base: { photoId: 1, strokes: [s2] }, replaced: true });
    const edited = loadDrawings({ strokes: [s1, s2], base: first.base }, 1, [s2]);
    expect(edited).toMatchObject({ strokes: [s1, s2], base: { photoId: 1, strokes: [s2] }, replaced: false });
  });

  it.each([
    [true, true, 'Garder sur la photo', 'Garder ces dessins sur la photo : ils réapparaîtront en mode dessin', true],
    [false, true, 'Dessins gardés sur la photo', 'Les dessins de cette photo sont gardés', false],
    [false, false, 'Garder sur la photo', 'Aucun dessin à garder', false],
  ])('keep button (dirty %s, drawings %s)', (dirty, has, label, title, enabled) => {
    expect(keepButton(dirty, has)).toEqual({ label, title, enabled });
  });
});

describe('pending drawings', () => {
  const s: Stroke = { v: 2, tool: 'line', color: '#808080', width: 3, lw: 0.003, points: [{ x: 0.1, y: 0.1 }, { x: 0.2, y: 0.2 }] };
  const entry = (photoId: number, strokes: Stroke[] = [s]): PendingDrawing => ({ photoId, fileName: 'IMG_' + photoId + '.jpg', strokes });

  it('hands over only strokes that differ from the base', () => {
    expect(leavingDrawings(1, 'a.jpg', [s], { photoId: 1, strokes: [s] })).toBeNull();
    expect(leavingDrawings(1, 'a.jpg', [], null)).toBeNull();
    expect(leavingDrawings(1, 'a.jpg', [s], { photoId: 2, strokes: [s] })).toEqual({ photoId: 1, fileName: 'a.jpg', strokes: [s] });
  });

  it('a newer entry for the same photo replaces the older in its place', () => {
    let q = queuePending([], entry(1));
    q = queuePending(q, entry(2));
    q = queuePending(q, entry(1, []));
    expect(q.map((p) => [p.photoId, p.strokes.length])).toEqual([[1, 0], [2, 1]]);
  });

  it('a failed keep stays pending until a keep succeeds or the user answers "Ne pas garder"', () => {
    let q = [entry(1), entry(2)];
    q = settlePending(q, 1, { kind: 'failed', error: 'Disque plein' });
    expect(q).toHaveLength(2);
    expect(q[0]).toEqual({ ...entry(1), error: 'Disque plein' });
    // Failing again keeps it still.
    q = settlePending(q, 1, { kind: 'failed', error: 'Encore' });
    expect(q[0].strokes).toEqual([s]);
    expect(q[0].error).toBe('Encore');
    // A successful keep consumes it, and only it.
    expect(settlePending(q, 1, { kind: 'kept' }).map((p) => p.photoId)).toEqual([2]);
    // "Ne pas garder" drops it.
    expect(settlePending(q, 1, { kind: 'dropped' }).map((p) => p.photoId)).toEqual([2]);
  });

  it('a failed keep from the panel leaves the strokes dirty, to be handed over when leaving the photo', () => {
    const base = { photoId: 1, strokes: [] as Stroke[] };
    const failed = baseAfterKeep(base, 1, [s], false);
    expect(drawingsDirty(true, 1, [s], failed)).toBe(true);
    expect(leavingDrawings(1, 'a.jpg', [s], failed)).not.toBeNull();
    const kept = baseAfterKeep(base, 1, [s], true);
    expect(drawingsDirty(true, 1, [s], kept)).toBe(false);
    expect(leavingDrawings(1, 'a.jpg', [s], kept)).toBeNull();
  });

  it('names the file in the dialog, else "cette photo"', () => {
    const m = pendingDialogMessage('IMG_1.jpg');
    expect(m.before + m.name + m.after).toBe(
      'Les dessins faits sur IMG_1.jpg ne sont pas gardés. Gardés, ils réapparaissent sur cette photo en mode dessin, sur ce poste comme sur les autres postes du cabinet. Ils ne sont jamais ajoutés à l\'image exportée.',
    );
    expect(pendingDialogMessage('').name).toBe('cette photo');
  });
});

describe('drawing settings, history and selection limits', () => {
  it('the pen and the eraser keep their own widths', () => {
    let s = defaultDrawSettings();
    s = { ...s, width: 7 };
    s = switchDrawTool(s, 'eraser');
    expect(s).toMatchObject({ tool: 'eraser', width: 20, penWidth: 7 });
    s = { ...s, width: 12 };
    s = switchDrawTool(s, 'line');
    expect(s).toMatchObject({ tool: 'line', width: 7, eraserWidth: 12 });
    s = switchDrawTool(s, 'circle');
    expect(s.width).toBe(7);
    expect(switchDrawTool(s, 'eraser').width).toBe(12);
    expect(readCircleFrom('center')).toBe('center');
    expect(readCircleFrom('x')).toBe('edge');
    expect([clampDrawWidth(0), clampDrawWidth(25), clampDrawWidth(4.4)]).toEqual([1, 20, 4]);
  });

  it('commits states, ignores a repeat, drops redo states and keeps the last 100', () => {
    const st = (n: number): Stroke[] => [{ tool: 'line', points: [{ x: n, y: 0 }] }];
    let h = resetDrawHistory([]);
    h = commitDrawState(h, st(1));
    expect(commitDrawState(h, st(1))).toBe(h);
    h = commitDrawState(h, st(2));
    h = stepDrawHistory(h, -1);
    expect(h.states[h.index]).toEqual(st(1));
    h = commitDrawState(h, st(3));
    expect(h.states).toEqual([[], st(1), st(3)]);
    expect(stepDrawHistory(h, 1)).toBe(h);
    for (let i = 4; i < 200; i++) h = commitDrawState(h, st(i));
    expect(h.states).toHaveLength(100);
    expect(h.states[h.index]).toEqual(st(199));
    expect(h.states[0]).toEqual(st(100));
  });

  const box = { x0: 0.2, y0: 0.2, x1: 0.6, y1: 0.5 };

  it.each([
    [0.1, 0.1, 0.1, 0.1],
    [0.6, 0, 0.4, 0],
    [-0.5, 0.9, -0.2, 0.5],
  ])('moves by (%s, %s) limited to (%s, %s)', (dx, dy, ex, ey) => {
    const m = limitMove(box, dx, dy);
    expect(m.dx).toBeCloseTo(ex, 12);
    expect(m.dy).toBeCloseTo(ey, 12);
  });

  it.each([
    ['no displacement', { x: 0, y: 0 }, 1],
    ['towards the fixed corner stops at 5 %', { x: -1, y: -1 }, 0.05],
    ['halfway in', { x: -0.2, y: -0.15 }, 0.5],
    ['outwards stops at the image border', { x: 2, y: 2 }, 2],
  ])('scale factor: %s', (_, d, k) => {
    // Fixed corner (0.2, 0.2), moving corner (0.6, 0.5): the box stays inside up to
    // min((1 − 0.2) ÷ 0.4, (1 − 0.2) ÷ 0.3) = 2.
    expect(scaleFactor(box, { x: 0.2, y: 0.2 }, d)).toBeCloseTo(k, 9);
  });

  it('scales about the fixed corner; a factor of 1 changes nothing', () => {
    const shapes: DrawShape[] = [{ v: 2, tool: 'line', color: '#000000', width: 3, lw: 0.003, points: [{ x: 0.2, y: 0.2 }, { x: 0.6, y: 0.5 }] }];
    expect(scaleShapes(shapes, { x: 0.2, y: 0.2 }, 1)).toBe(shapes);
    const out = scaleShapes(shapes, { x: 0.2, y: 0.2 }, 0.5)[0].points;
    expect(out[0]).toEqual({ x: 0.2, y: 0.2 });
    expect(out[1].x).toBeCloseTo(0.4, 12);
    expect(out[1].y).toBeCloseTo(0.35, 12);
    const circle: DrawShape = { ...shapes[0], tool: 'circle', points: [{ x: 0.5, y: 0.5 }, { x: 0.6, y: 0.5 }] };
    // Radius 100 px on a 1000 × 500 proxy: ±0.1 across, ±0.2 down.
    const b = shapesBox([circle], proxy)!;
    expect([b.x0, b.x1, b.y0, b.y1].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0.4, 0.6, 0.3, 0.7]);
  });
});
