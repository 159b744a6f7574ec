import {
  addZone,
  arcHeight,
  flightPath,
  anyBlurred,
  boardWatermark,
  cellToPhoto,
  containBox,
  detectionPending,
  dragStarted,
  exportedSlot,
  foldedGroups,
  fontSizeFromPercent,
  hideEyes,
  linkTexts,
  linksAllowed,
  moveText,
  pendingBlurPx,
  photoToCell,
  resizeText,
  strengthFromPercent,
  styleText,
  withDetection,
  zoneFromDrag,
} from '../../src/boards/boardEdit';
import { emptySlot, reservedBands, type BoardSlot, type BoardText } from '../../src/boards/boardRules';
import { DEFAULT_WATERMARK, watermarkBox } from '../../src/export/rules';

const r3 = (o: Record<string, number>) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, Math.round(v * 1000) / 1000]));

describe('drag threshold', () => {
  test.each([
    [0, 0, false],
    [5, 0, false],
    [4, 4, false],
    [6, 0, true],
    [0, -6, true],
    [5, 4, true],
  ])('moved (%i, %i): %s', (dx, dy, started) => {
    expect(dragStarted(dx, dy)).toBe(started);
  });
});

describe('text moves and resizes', () => {
  const t = { x: 0.3, y: 0.44, w: 0.4, h: 0.12 };
  test.each([
    ['inside', 0.1, -0.1, { x: 0.4, y: 0.34 }],
    ['past the right edge', 0.5, 0, { x: 0.6, y: 0.44 }],
    ['past the top-left corner', -1, -1, { x: 0, y: 0 }],
    ['past the bottom', 0, 0.9, { x: 0.3, y: 0.88 }],
    ['not a number', Number.NaN, 0, { x: 0.3, y: 0.44 }],
  ])('moved %s', (_n, dx, dy, expected) => {
    expect(r3(moveText(t, dx, dy))).toEqual(expected);
  });

  test.each([
    ['larger', 0.1, 0.1, { w: 0.5, h: 0.22 }],
    ['down to the minimum', -1, -1, { w: 0.05, h: 0.04 }],
    ['up to the board edge', 2, 2, { w: 0.7, h: 0.56 }],
  ])('resized %s', (_n, dw, dh, expected) => {
    expect(r3(resizeText(t, dw, dh))).toEqual(expected);
  });

  test.each([
    [1, 0.02],
    [2, 0.02],
    [6, 0.06],
    [20, 0.2],
    [35, 0.2],
  ])('size %i %% of the height: %f', (pct, frac) => {
    expect(fontSizeFromPercent(pct)).toBeCloseTo(frac, 10);
  });
});

describe('same size and same colour', () => {
  const texts: BoardText[] = [
    { id: 'a', text: 'Avant', x: 0, y: 0, w: 0.4, h: 0.1, fontSize: 0.05, color: '#ffffff' },
    { id: 'b', text: 'Après', x: 0.5, y: 0, w: 0.4, h: 0.1, fontSize: 0.08, color: '#ff0000' },
    { id: 'c', text: 'J+30', x: 0.5, y: 0.5, w: 0.4, h: 0.1, fontSize: 0.1, color: '#00ff00' },
  ];
  const sizes = (l: BoardText[]) => l.map((t) => t.fontSize);
  const colors = (l: BoardText[]) => l.map((t) => t.color);

  test.each([
    ['no link: one text', { size: false, color: false }, { fontSize: 0.12 }, [0.05, 0.12, 0.1], ['#ffffff', '#ff0000', '#00ff00']],
    ['size linked', { size: true, color: false }, { fontSize: 0.12 }, [0.12, 0.12, 0.12], ['#ffffff', '#ff0000', '#00ff00']],
    ['size linked, colour changed: one text', { size: true, color: false }, { color: '#123456' }, [0.05, 0.08, 0.1], ['#ffffff', '#123456', '#00ff00']],
    ['colour linked', { size: false, color: true }, { color: '#123456' }, [0.05, 0.08, 0.1], ['#123456', '#123456', '#123456']],
    ['size clamped to 20 %', { size: true, color: true }, { fontSize: 0.5 }, [0.2, 0.2, 0.2], ['#ffffff', '#ff0000', '#00ff00']],
  ])('%s', (_n, links, patch, expectedSizes, expectedColors) => {
    const out = styleText(texts, 'b', patch, links);
    expect(sizes(out)).toEqual(expectedSizes);
    expect(colors(out)).toEqual(expectedColors);
  });

  test.each([
    ['size from the last changed text', 'size', 'a', [0.05, 0.05, 0.05]],
    ['size from the last text when none changed', 'size', null, [0.1, 0.1, 0.1]],
    ['colour from the last changed text', 'color', 'b', ['#ff0000', '#ff0000', '#ff0000']],
  ] as const)('link switched on: %s', (_n, kind, last, expected) => {
    const out = linkTexts(texts, kind, last);
    expect(kind === 'size' ? sizes(out) : colors(out)).toEqual(expected);
  });

  test('the links need two texts', () => {
    expect(linksAllowed(texts.slice(0, 1))).toBe(false);
    expect(linksAllowed(texts.slice(0, 2))).toBe(true);
    expect(linkTexts([], 'size', null)).toEqual([]);
  });
});

describe('blur zones through the letterboxing', () => {
  test.each([
    ['wide photo in a square cell', 100, 100, 2, { x: 0, y: 0.25, w: 1, h: 0.5 }],
    ['tall photo in a wide cell', 200, 100, 0.5, { x: 0.375, y: 0, w: 0.25, h: 1 }],
    ['same shape', 400, 300, 4 / 3, { x: 0, y: 0, w: 1, h: 1 }],
    ['unknown shape fills the cell', 400, 300, 0, { x: 0, y: 0, w: 1, h: 1 }],
  ])('%s', (_n, cw, ch, aspect, expected) => {
    expect(r3(containBox(cw, ch, aspect) as never)).toEqual(expected);
  });

  const box = containBox(100, 100, 2); // photo from y 0.25 to 0.75
  test.each([
    ['a point on the photo', 0.5, 0.5, { x: 0.5, y: 0.5 }],
    ['a point in the black above', 0.2, 0.1, { x: 0.2, y: 0 }],
    ['a point in the black below', 1, 0.9, { x: 1, y: 1 }],
  ])('%s', (_n, px, py, expected) => {
    expect(r3(cellToPhoto(px, py, box))).toEqual(expected);
  });

  test('a zone drawn in either direction, shown back where it was drawn', () => {
    const z = zoneFromDrag({ x: 0.6, y: 0.6 }, { x: 0.2, y: 0.4 }, box)!;
    expect(r3(z as never)).toEqual({ x: 0.2, y: 0.3, w: 0.4, h: 0.4 });
    expect(r3(photoToCell(z, box) as never)).toEqual({ x: 0.2, y: 0.4, w: 0.4, h: 0.2 });
    expect(zoneFromDrag({ x: 0.5, y: 0.5 }, { x: 0.5, y: 0.9 }, box)).toBeNull();
  });

  test('eyes hidden on filled cells, detection, drawn zones', () => {
    const slots = [{ ...emptySlot(0), photoId: 'a' }, emptySlot(1), { ...emptySlot(2), photoId: 'c' }];
    expect(anyBlurred(slots)).toBe(false);
    const on = hideEyes(slots, true);
    expect(on.map((s) => !!s.anonymize)).toEqual([true, false, true]);
    expect(anyBlurred(on)).toBe(true);
    expect(detectionPending(on[0])).toBe(true);
    const band = { x: 0.2, y: 0.3, w: 0.6, h: 0.1 };
    expect(withDetection(slots[0], [band], true)).toMatchObject({ anonymize: true, eyeRegions: [band] });
    expect(withDetection(slots[0], [band], false)).toMatchObject({ anonymize: false, eyeRegions: [band] });
    expect(withDetection(slots[0], null, true)).toMatchObject({ anonymize: false, eyeRegions: [] });
    expect(detectionPending(withDetection(on[0], [], true))).toBe(false);
    expect(addZone(slots[0], band)).toMatchObject({ anonymize: true, manualRegions: [band] });
  });

  test('a cell exported before its detection answered has its eyes looked for by the renderer', () => {
    const band = { x: 0.2, y: 0.3, w: 0.6, h: 0.1 };
    const cell = { ...emptySlot(0), photoId: 'a' };
    // [case, cell, automatic masking, what is sent]
    const cases: [string, BoardSlot, boolean, Record<string, unknown>][] = [
      ['automatic on, detection not answered', cell, true, { anonymize: true, eyeRegions: null, manualRegions: [] }],
      ['automatic off, blur asked', { ...cell, anonymize: true }, false, { anonymize: true, eyeRegions: null }],
      ['automatic off, nothing asked', cell, false, { eyeRegions: null, manualRegions: [] }],
      ['band found', withDetection(cell, [band], true), true, { anonymize: true, eyeRegions: [band] }],
      ['no face found', withDetection(cell, [], true), true, { anonymize: false, eyeRegions: [] }],
      ['a zone drawn', addZone(cell, band), true, { anonymize: true, eyeRegions: null, manualRegions: [band] }],
      ['an empty cell', emptySlot(1), true, { eyeRegions: null, manualRegions: [] }],
    ];
    for (const [name, slot, auto, sent] of cases) expect(exportedSlot(slot, auto), name).toMatchObject(sent);
    expect(exportedSlot(cell, false).anonymize).toBeFalsy();
    expect(exportedSlot(emptySlot(1), true).anonymize).toBeFalsy();
  });

  test.each([
    [0.3, 18],
    [0.9, 42],
    [1, 46],
  ])('pending blur at strength %f: %i px', (s, px) => {
    expect(pendingBlurPx(s)).toBe(px);
  });

  test.each([
    [10, 0.3],
    [65, 0.65],
    [100, 1],
    [150, 1],
  ])('intensity %i %%: %f', (pct, s) => {
    expect(strengthFromPercent(pct)).toBeCloseTo(s, 10);
  });
});

describe('watermark band', () => {
  const W = 2000;
  const H = 1000;
  const wm = { ...DEFAULT_WATERMARK, enabled: true, band: true };
  const boxH = watermarkBox(wm, W, H).h;
  const margin = Math.round(0.02 * W);
  test.each([
    ['bottom right in its band', { position: 'bottom_right' }, { top: 0, bottom: Math.round(boxH) + 2 * margin }, { position: 'bottom_right', y: null }],
    ['top left in its band', { position: 'top_left' }, { top: Math.round(boxH) + 2 * margin, bottom: 0 }, { position: 'top_left', y: null }],
    ['centre snaps to the bottom band', { position: 'center' }, { top: 0, bottom: Math.round(boxH) + 2 * margin }, { position: 'bottom_center', y: null }],
    ['free near the top snaps up', { x: 0.4, y: 0.3 }, { top: Math.round(boxH) + 2 * margin, bottom: 0 }, { x: 0.4, y: 0 }],
    ['free near the bottom snaps down', { x: 0.4, y: 0.8 }, { top: 0, bottom: Math.round(boxH) + 2 * margin }, { x: 0.4, y: 1 }],
    ['on the picture: no band, position kept', { position: 'center', band: false }, { top: 0, bottom: 0 }, { position: 'center', y: null }],
    ['disabled: nothing', { enabled: false }, { top: 0, bottom: 0 }, null],
  ])('%s', (_n, patch, bands, override) => {
    const r = boardWatermark({ ...wm, ...patch } as never, W, H);
    const got = reservedBands(W, H, r.band, null);
    expect({ top: got.top, bottom: got.bottom }).toEqual(bands);
    if (override === null) expect(r.override).toBeNull();
    else expect(r.override).toMatchObject(override);
  });
});

describe('toolbar folding', () => {
  const widths = { format: 200, grid: 180, look: 220, text: 260, privacy: 300 };
  test.each([
    [2000, []],
    [1200, []],
    [1100, ['look']],
    [900, ['look', 'text']],
    [500, ['look', 'text', 'format', 'privacy']],
    [10, ['look', 'text', 'format', 'privacy', 'grid']],
  ])('%i px: %j folded', (available, expected) => {
    expect([...foldedGroups(available, widths, 40, 60)]).toEqual(expected);
  });
});

describe('automatic placement flights', () => {
  test.each([
    [0, 30],
    [100, 52],
    [500, 140],
    [1000, 170],
  ])('arc over %i px: %f px high', (d, h) => {
    expect(arcHeight(d)).toBeCloseTo(h, 10);
  });

  test('the flight starts and lands on its ends, highest half way', () => {
    const path = flightPath(0, 100, 400, 100, 4);
    expect(path[0]).toEqual({ x: 0, y: 100 });
    expect(path[4]).toEqual({ x: 400, y: 100 });
    expect(path[2]).toEqual({ x: 200, y: 100 - arcHeight(400) });
  });
});
