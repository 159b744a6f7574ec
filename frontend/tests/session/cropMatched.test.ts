import { describe, expect, it } from 'vitest';
import {
  analyzeCoverage,
  computePlacement,
  coverageKey,
  cropCoordsForBothPhotos,
  drawMatchedFrame,
  inscribedHalfSizes,
  manualCropRefusal,
  manualResultUsable,
  matchedFrameGrid,
  matchedFrameRatio,
  planAutoCrop,
  recadrerButton,
  reshapeFrame,
  resizeMatchedFrame,
  screenToPhoto,
  type LogLine,
  type Placement,
  type PlacementInput,
  type Quad,
} from '../../src/session/crop/matchedCropRules';

const container = { width: 1000, height: 800 };

function place(over: Partial<PlacementInput> = {}): Placement {
  const p = computePlacement({
    photo: { width: 1000, height: 800 },
    crop: null,
    quarterTurns: 0,
    flipH: false,
    flipV: false,
    rotation: 0,
    container,
    view: { zoom: 1, pan: { x: 0, y: 0 } },
    ...over,
  });
  if (!p) throw new Error('no placement');
  return p;
}

const square = (l: number, t: number, r: number, b: number): Quad => [
  { x: l, y: t },
  { x: r, y: t },
  { x: r, y: b },
  { x: l, y: b },
];

describe('placement', () => {
  it('fits the visible part in the container, turned and zoomed', () => {
    const p = place({ photo: { width: 2000, height: 1000 }, quarterTurns: 1 });
    expect([p.dw, p.dh]).toEqual([1000, 2000]);
    expect(p.scale).toBeCloseTo(0.4, 12);
    expect([p.screenLeft, p.screenTop, p.screenWidth, p.screenHeight]).toEqual([300, 0, 400, 800]);
    const z = place({ view: { zoom: 2, pan: { x: 30, y: -10 } } });
    expect(z.scale).toBe(2);
    expect([z.centerX, z.centerY]).toEqual([530, 390]);
  });

  it('falls back on the original size and refuses a photo without size', () => {
    expect(place({ photo: { width: null, height: null, originalWidth: 500, originalHeight: 400 } }).proxyW).toBe(500);
    expect(
      computePlacement({
        photo: {},
        crop: null,
        quarterTurns: 0,
        flipH: false,
        flipV: false,
        rotation: 0,
        container,
        view: { zoom: 1, pan: { x: 0, y: 0 } },
      }),
    ).toBeNull();
  });

  it('the top photo\'s fine rotation becomes its crop angle, negated with exactly one mirror', () => {
    expect(place({ rotation: 1, extraRotation: 2 }).rotationAngle).toBe(3);
    expect(place({ extraRotation: 2, flipH: true }).rotationAngle).toBe(-2);
    expect(place({ extraRotation: 2, flipH: true, flipV: true }).rotationAngle).toBe(2);
  });

  it('a stored straightened crop shown without angle keeps its own frame and angle', () => {
    const p = place({ crop: { x: 100, y: 50, width: 600, height: 400, rotationAngle: 5 } });
    expect(p.rotationAngle).toBe(5);
    expect([p.refCenterX, p.refCenterY]).toEqual([400, 250]);
    const r = (5 * Math.PI) / 180;
    expect(p.rotProxyW).toBeCloseTo(1000 * Math.cos(r) + 800 * Math.sin(r), 9);
  });

  it('a plain stored crop: reference centre is the crop centre in the proxy frame', () => {
    const p = place({ crop: { x: 100, y: 50, width: 600, height: 400, rotationAngle: 0 } });
    expect([p.refCenterX, p.refCenterY]).toEqual([400, 250]);
    expect([p.rotProxyW, p.rotProxyH]).toEqual([1000, 800]);
    // The crop fills the container: its screen corners map to its own corners.
    expect(screenToPhoto(p, p.screenLeft, p.screenTop)).toEqual({ x: 100, y: 50 });
  });
});

describe('inscribed half sizes', () => {
  it.each([
    [0.05, true],
    [89.95, true],
    [180, true],
    [45, true],
    [10, false],
  ])('at %s° the half sizes are kept: %s', (a, kept) => {
    const out = inscribedHalfSizes(400, 300, a);
    expect(out.hw === 400 && out.hh === 300).toBe(kept);
  });

  it('at 10° follows (c·hw − s·hh) ÷ l', () => {
    const r = (10 * Math.PI) / 180;
    const c = Math.cos(r);
    const s = Math.sin(r);
    const l = c * c - s * s;
    const out = inscribedHalfSizes(400, 300, -10);
    expect(out.hw).toBeCloseTo((c * 400 - s * 300) / l, 9);
    expect(out.hh).toBeCloseTo((c * 300 - s * 400) / l, 9);
  });

  it('never goes below 1', () => {
    expect(inscribedHalfSizes(400, 5, 30).hh).toBe(1);
  });
});

describe('screen point to photo point under turns and mirrors', () => {
  // A 400 × 200 proxy; each screen corner of the displayed image must land on the proxy
  // corner that the turn and the mirrors put there (turns are clockwise on screen).
  const cases: [number, boolean, boolean, [number, number][]][] = [
    [0, false, false, [[0, 0], [400, 0], [400, 200], [0, 200]]],
    [1, false, false, [[0, 200], [0, 0], [400, 0], [400, 200]]],
    [2, false, false, [[400, 200], [0, 200], [0, 0], [400, 0]]],
    [3, false, false, [[400, 0], [400, 200], [0, 200], [0, 0]]],
    [0, true, false, [[400, 0], [0, 0], [0, 200], [400, 200]]],
    [0, false, true, [[0, 200], [400, 200], [400, 0], [0, 0]]],
    [1, true, false, [[400, 200], [400, 0], [0, 0], [0, 200]]],
  ];
  it.each(cases)('q=%s flipH=%s flipV=%s', (q, flipH, flipV, expected) => {
    const p = place({ photo: { width: 400, height: 200 }, quarterTurns: q, flipH, flipV });
    const screen = [
      [p.screenLeft, p.screenTop],
      [p.screenLeft + p.screenWidth, p.screenTop],
      [p.screenLeft + p.screenWidth, p.screenTop + p.screenHeight],
      [p.screenLeft, p.screenTop + p.screenHeight],
    ];
    const got = screen.map(([x, y]) => {
      const pt = screenToPhoto(p, x!, y!)!;
      return [Math.round(pt.x), Math.round(pt.y)];
    });
    expect(got).toEqual(expected);
  });

  it('quarter turns undo the screen offset', () => {
    const p = place({ view: { zoom: 1, pan: { x: 0, y: 0 } } });
    const at = (q: number) => {
      const pl = { ...p, q, scale: 2, centerX: 100, centerY: 100, refCenterX: 50, refCenterY: 40 };
      return screenToPhoto(pl, 120, 140);
    };
    // Offset (10, 20) in photo units; reference centre (50, 40).
    expect(at(0)).toEqual({ x: 60, y: 60 });
    expect(at(1)).toEqual({ x: 70, y: 30 });
    expect(at(2)).toEqual({ x: 40, y: 20 });
    expect(at(3)).toEqual({ x: 30, y: 50 });
    expect(screenToPhoto({ ...p, scale: 0 }, 1, 1)).toBeNull();
  });
});

describe('coverage', () => {
  const bottom = square(100, 100, 300, 300);

  it('top already on the bottom frame (within 3 px): nothing to crop', () => {
    const c = analyzeCoverage(square(98, 99, 302, 301), bottom, true)!;
    expect(c.nothingToCrop).toBe(true);
    expect(c.uncoveredEdges).toEqual([false, false, false, false]);
    expect(recadrerButton({ lockOn: true, nothingToCrop: c.nothingToCrop, anyUncovered: false, padTooLarge: false, busy: false }).label).toBe(
      'Rien à recadrer',
    );
  });

  it('top inside a larger bottom frame: every edge uncovered, so something to crop', () => {
    const c = analyzeCoverage(square(120, 120, 280, 280), bottom, true)!;
    expect(c.uncoveredEdges).toEqual([true, true, true, true]);
    expect(c.nothingToCrop).toBe(false);
  });

  it('top covering the bottom frame with room to spare: no uncovered edge', () => {
    const c = analyzeCoverage(square(50, 50, 350, 350), bottom, true)!;
    expect(c.uncoveredEdges).toEqual([false, false, false, false]);
    expect(c.nothingToCrop).toBe(false);
  });

  it('top shifted right by 8 px: only the left edge (corner 3 → 0) is uncovered', () => {
    const c = analyzeCoverage(square(108, 90, 320, 310), bottom, true)!;
    expect(c.uncoveredEdges).toEqual([false, false, false, true]);
    expect(c.nothingToCrop).toBe(false);
    expect(c.padTooLarge).toBe(false);
  });

  it('a corner left bare marks both edges that meet at it', () => {
    // The top covers every inner sample of the edges but cuts the top-left corner off.
    const cut: Quad = [
      { x: 80, y: 125 },
      { x: 125, y: 80 },
      { x: 600, y: 80 },
      { x: 80, y: 600 },
    ];
    const c = analyzeCoverage(cut, bottom, true)!;
    expect(c.uncoveredEdges).toEqual([true, false, false, true]);
    expect(c.nothingToCrop).toBe(false);
  });

  it('bottom frame more than three times the top: pad too large', () => {
    const c = analyzeCoverage(square(150, 150, 200, 300), square(0, 0, 1000, 400), true)!;
    expect(c.padTooLarge).toBe(true);
    expect(c.uncoveredEdges.some(Boolean)).toBe(true);
  });

  it('bounds, initial rectangle and crop bounds, lock on and off', () => {
    const top = square(200, 50, 500, 250);
    const on = analyzeCoverage(top, bottom, true)!;
    expect(on.bounds).toEqual({ left: 200, top: 50, right: 500, bottom: 250 });
    expect(on.initialRect).toEqual({ left: 200, top: 100, right: 300, bottom: 250 });
    expect(on.cropBounds).toEqual(on.bounds);
    const off = analyzeCoverage(top, bottom, false)!;
    expect(off.cropBounds).toEqual(off.initialRect);
    expect(off.nothingToCrop).toBe(false);
    // Disjoint boxes still give a 1 × 1 initial rectangle.
    const apart = analyzeCoverage(square(500, 500, 600, 600), bottom, false)!;
    expect(apart.initialRect.right - apart.initialRect.left).toBeGreaterThanOrEqual(1);
    expect(apart.initialRect.bottom - apart.initialRect.top).toBeGreaterThanOrEqual(1);
  });

  it('without a top quad nothing is published; the key changes only with rounded values', () => {
    expect(analyzeCoverage(null, bottom, true)).toBeNull();
    const a = coverageKey(analyzeCoverage(square(108, 90, 320, 310), bottom, true)!);
    const b = coverageKey(analyzeCoverage(square(108.2, 90.1, 320, 310), bottom, true)!);
    const c = coverageKey(analyzeCoverage(square(120, 90, 320, 310), bottom, true)!);
    expect(a).toBe(b);
    expect(a).not.toBe(c);
  });
});

describe('the "Recadrer" button', () => {
  const base = { lockOn: true, nothingToCrop: false, anyUncovered: false, padTooLarge: false, busy: false };
  it.each([
    [
      { anyUncovered: true, padTooLarge: true },
      'Recadrer',
      "L'image du dessus est trop petite dans le cadre : zoomez-la pour la rapprocher du cadre",
      false,
    ],
    [
      { anyUncovered: true },
      'Recadrer',
      "Recadre l'image du dessus au cadre de celle du dessous. Les zones hachurées, qu'elle ne couvre pas, sortiront en noir",
      true,
    ],
    [{ nothingToCrop: true }, 'Rien à recadrer', "L'image du dessus a déjà le cadre de celle du dessous", false],
    [{ lockOn: false }, 'Recadrer', 'Recadre les deux images à leur région commune', true],
    [{ lockOn: false, busy: true }, 'Recadrer', 'Recadre les deux images à leur région commune', false],
  ])('%o → %s', (over, label, title, enabled) => {
    expect(recadrerButton({ ...base, ...over })).toEqual({ label, title, enabled });
  });
});

describe('automatic crop', () => {
  const bottom = place();

  it('lock on, top covering: nothing to crop', () => {
    const plan = planAutoCrop({ bottom, top: bottom, lockOn: true, container, nothingToCrop: true, padTooLarge: false });
    expect(plan).toEqual({ kind: 'nothing', log: '[MatchCrop] auto : rien à recadrer (dessus contenu dans la référence)' });
  });

  it('lock on and pad too large: refused', () => {
    const plan = planAutoCrop({ bottom, top: bottom, lockOn: true, container, nothingToCrop: false, padTooLarge: true });
    expect(plan).toEqual({ kind: 'refused', log: '[MatchCrop] auto refusé : photo du dessus trop petite dans le cadre' });
  });

  it('lock on, top shifted right: only the top is cropped, padded, reaching past the proxy', () => {
    const top = place({ view: { zoom: 1, pan: { x: 100, y: 0 } } });
    const plan = planAutoCrop({ bottom, top, lockOn: true, container, nothingToCrop: false, padTooLarge: false });
    if (plan.kind !== 'crop') throw new Error(plan.kind);
    expect(plan.topPadded).toBe(true);
    expect(plan.bottom).toBeNull();
    expect(plan.screenRect).toEqual({ left: 1.5, top: 1.5, right: 998.5, bottom: 798.5 });
    expect(plan.top).toEqual({
      x: -98,
      y: 2,
      width: 997,
      height: 797,
      sourceWidth: 1000,
      sourceHeight: 800,
      rotationAngle: 0,
      padOutside: true,
    });
  });

  it('lock on, top larger than the frame: cropped without padding, inside its proxy', () => {
    const top = place({ view: { zoom: 1.5, pan: { x: 0, y: 0 } } });
    const plan = planAutoCrop({ bottom, top, lockOn: true, container, nothingToCrop: false, padTooLarge: false });
    if (plan.kind !== 'crop') throw new Error(plan.kind);
    expect(plan.topPadded).toBe(false);
    expect(plan.top.padOutside).toBe(false);
    expect(plan.top.x).toBeGreaterThanOrEqual(0);
    expect(plan.top.x + plan.top.width).toBeLessThanOrEqual(1000);
  });

  it('lock off: two crops of the same aspect, neither padded, each inside its proxy', () => {
    const top = place({ photo: { width: 2000, height: 1600 }, view: { zoom: 1, pan: { x: 100, y: 0 } }, extraRotation: 0 });
    const plan = planAutoCrop({ bottom, top, lockOn: false, container, nothingToCrop: false, padTooLarge: false });
    if (plan.kind !== 'crop') throw new Error(plan.kind);
    expect(plan.bottom).toEqual({
      x: 102,
      y: 2,
      width: 896,
      height: 796,
      sourceWidth: 1000,
      sourceHeight: 800,
      rotationAngle: 0,
      padOutside: false,
    });
    expect(plan.top).toMatchObject({ x: 3, y: 3, width: 1794, height: 1594, padOutside: false });
    const ra = plan.bottom!.width / plan.bottom!.height;
    const rb = plan.top.width / plan.top.height;
    expect(Math.abs(ra / rb - 1)).toBeLessThan(0.01);
  });

  it('lock off with a fine rotation of the top: the angle is sent with the top crop', () => {
    const top = place({ extraRotation: 3, flipH: true });
    const plan = planAutoCrop({ bottom, top, lockOn: false, container, nothingToCrop: false, padTooLarge: false });
    if (plan.kind !== 'crop') throw new Error(plan.kind);
    expect(plan.top.rotationAngle).toBe(-3);
    expect(plan.bottom!.rotationAngle).toBe(0);
  });

  it('no common region: both log lines, nothing sent', () => {
    const top = place({ view: { zoom: 0.2, pan: { x: 5000, y: 0 } } });
    const plan = planAutoCrop({ bottom, top, lockOn: false, container, nothingToCrop: false, padTooLarge: false });
    expect(plan).toEqual({
      kind: 'noIntersection',
      logs: ['[AutoCrop] No screen intersection found', '[MatchCrop] auto : pas de zone commune entre les deux images'],
    });
  });
});

describe('manual frame', () => {
  it('is refused with the lock on, with its dialog', () => {
    expect(manualCropRefusal(false)).toBeNull();
    const d = manualCropRefusal(true)!;
    expect(d.title).toBe('Recadrage manuel indisponible');
    expect(d.message.map((s) => s.text).join('')).toBe(
      "Le recadrage manuel n'est pas disponible en mode « Image du dessus ». Utilisez l'Auto-crop, ou basculez en mode « Les deux ».",
    );
    expect(d.message.filter((s) => s.strong).map((s) => s.text)).toEqual(['« Image du dessus »', 'Auto-crop', '« Les deux »']);
    expect([d.ok, d.switchToBoth]).toEqual(['Compris', 'Passer à « Les deux »']);
  });

  it('a frame under 4 × 4 px is not converted', () => {
    const logs: LogLine[] = [];
    expect(cropCoordsForBothPhotos({ x: 10, y: 10, width: 3, height: 50 }, place(), place(), logs)).toBeNull();
    expect(logs).toEqual([expect.objectContaining({ level: 'warn', message: '[MatchCrop] manuel : cadre trop petit' })]);
    const none: LogLine[] = [];
    expect(cropCoordsForBothPhotos({ x: 10, y: 10, width: 30, height: 50 }, null, place(), none)).toBeNull();
    expect(none[0]!.message).toBe('[MatchCrop] manuel : conversion impossible');
  });

  it('a frame overlapping the photo\'s edge is clamped and logged', () => {
    const logs: LogLine[] = [];
    const top = place({ view: { zoom: 1, pan: { x: 200, y: 0 } } });
    const out = cropCoordsForBothPhotos({ x: 100, y: 100, width: 300, height: 200 }, place(), top, logs)!;
    expect(out.bottom).toMatchObject({ x: 100, y: 100, width: 300, height: 200, padOutside: false });
    expect(out.top).toMatchObject({ x: 0, y: 100, width: 200, height: 200 });
    const clamp = logs.filter((l) => l.message === "[MatchCrop] manuel : cadre hors de l'image, rabattu");
    expect(clamp).toHaveLength(1);
    expect(clamp[0]!.data).toMatchObject({ side: 'dessus', limits: { width: 1000, height: 800 } });
    expect(logs[logs.length - 1]!.message).toBe('[MatchCrop] manuel : cadre écran → photos');
    expect(manualResultUsable(out, false)).toBe(true);
  });

  it('a side with a null scale gives no crop; the lock decides whether the result is usable', () => {
    const logs: LogLine[] = [];
    const dead = { ...place(), scale: 0 };
    const out = cropCoordsForBothPhotos({ x: 100, y: 100, width: 300, height: 200 }, dead, place(), logs)!;
    expect(out.bottom).toBeNull();
    expect(logs.some((l) => l.message === '[MatchCrop] manuel : échelle nulle')).toBe(true);
    expect(manualResultUsable(out, false)).toBe(false);
    expect(manualResultUsable(out, true)).toBe(true);
  });

  it.each([
    [undefined, null],
    ['free', null],
    [1.5, 1.5],
    ['original', 0.5],
    ['original-h', 2],
    ['original-v', 0.5],
  ] as const)('ratio %s → %s (bounds 200 × 400)', (r, out) => {
    expect(matchedFrameRatio(r, { left: 0, top: 0, right: 200, bottom: 400 })).toBe(out);
  });

  it('a ratio change keeps the centre and the width, or the height for an inverse ratio', () => {
    const bounds = { left: 0, top: 0, right: 1000, bottom: 800 };
    const f = { x: 300, y: 250, width: 400, height: 300 };
    expect(reshapeFrame(f, 2, 4 / 3, bounds)).toEqual({ x: 300, y: 300, width: 400, height: 200 });
    expect(reshapeFrame(f, 0.75, 4 / 3, bounds)).toEqual({ x: 350, y: 200, width: 300, height: 400 });
    // Too tall for the bounds: reduced and kept inside.
    const out = reshapeFrame(f, 0.25, 1.5, bounds);
    expect(out.height).toBe(800);
    expect(out.y).toBe(0);
  });

  it('draws landscape for a horizontal drag and portrait otherwise', () => {
    const bounds = { left: 0, top: 0, right: 1000, bottom: 800 };
    expect(drawMatchedFrame({ x: 100, y: 100 }, { x: 103, y: 102 }, 1.5, bounds)).toBeNull();
    expect(drawMatchedFrame({ x: 100, y: 100 }, { x: 400, y: 150 }, 2 / 3, bounds)).toEqual({ x: 100, y: 100, width: 300, height: 200 });
    expect(drawMatchedFrame({ x: 400, y: 500 }, { x: 390, y: 200 }, 1.5, bounds)).toEqual({ x: 200, y: 200, width: 200, height: 300 });
  });

  it('a corner that turns the frame over flips the ratio; the grid follows the shape', () => {
    const bounds = { left: 0, top: 0, right: 1000, bottom: 800 };
    const out = resizeMatchedFrame({ x: 100, y: 100, width: 400, height: 300 }, 'se', -250, 200, 4 / 3, bounds);
    expect(out.vertical).toBe(true);
    expect(out.rect).toEqual({ x: 100, y: 100, width: 150, height: 200 });
    expect(matchedFrameGrid(out.rect)).toEqual({ cols: 4, rows: 6 });
    expect(matchedFrameGrid({ x: 0, y: 0, width: 400, height: 300 })).toEqual({ cols: 6, rows: 4 });
  });
});
