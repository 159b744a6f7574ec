import { describe, expect, it } from 'vitest';
import {
  CROP_FORMATS,
  applyCropParams,
  applyOrientation,
  autoAdjustToAngle,
  chooseFormat,
  cropDragIntent,
  cropErrorNeedsReload,
  cropUnchanged,
  customRatio,
  drawRect,
  emptyCropUndo,
  fitInsideRotated,
  initialCropRect,
  fineAngleFromDrag,
  formatLabel,
  formatNumericRatio,
  formatSignedAngle,
  hitHandle,
  imageRectToScreen,
  inscribedRatioSize,
  largestRotatedRect,
  moveRect,
  orientationSwitchEnabled,
  pushCropStep,
  rectForFormat,
  rectInsideRotated,
  redoCropStep,
  resizeRect,
  resolveRatio,
  rotatedBBox,
  ratioParts,
  ratioSides,
  screenRectToImage,
  stepFineAngle,
  straightenCrop,
  straightenLine,
  straightenWorthApplying,
  toggleOrientation,
  undoCropStep,
  type Box,
  type CropDisplay,
  type CropStep,
  type FormatState,
} from '../../src/session/crop/cropRules';
import type { Transforms } from '../../src/session/types';

const image: Box = { x: 0, y: 0, width: 1000, height: 800 };

describe('format table', () => {
  it.each([
    ['free', 'Libre', 'Libre', null, null],
    ['original', 'Original', 'Original', 'original-h', 'original-v'],
    ['1:1', '1:1', '1:1', 1, 1],
    ['1:2', '2:1', '1:2', 2, 0.5],
    ['5:4', '5:4', '4:5', 1.25, 0.8],
    ['4:3', '4:3', '3:4', 4 / 3, 3 / 4],
    ['3:2', '3:2', '2:3', 1.5, 2 / 3],
    ['16:9', '16:9', '9:16', 16 / 9, 9 / 16],
    ['21:9', '21:9', '9:21', 21 / 9, 9 / 21],
  ] as const)('%s: labels %s / %s, ratios %s / %s', (id, land, port, rLand, rPort) => {
    expect(formatLabel(id, false)).toBe(land);
    expect(formatLabel(id, true)).toBe(port);
    const a = formatNumericRatio(id, false);
    const b = formatNumericRatio(id, true);
    if (typeof rLand === 'number') expect(a).toBeCloseTo(rLand, 12);
    else expect(a).toBe(rLand);
    if (typeof rPort === 'number') expect(b).toBeCloseTo(rPort, 12);
    else expect(b).toBe(rPort);
  });

  it('lists every format once, custom as "Personnalisé"', () => {
    expect(CROP_FORMATS.map((f) => f.id)).toEqual(['free', 'original', '1:1', '1:2', '5:4', '4:3', '3:2', '16:9', '21:9', 'custom']);
    expect(formatLabel('custom', true)).toBe('Personnalisé');
  });

  it.each([
    ['16', '9', 16 / 9],
    ['3', '4', 0.75],
    ['0', '9', null],
    ['16', '', null],
    ['1.5', '1', null],
    ['-4', '3', null],
  ])('custom %s × %s gives %s', (w, h, r) => {
    if (r === null) expect(customRatio(w, h)).toBeNull();
    else expect(customRatio(w, h)).toBeCloseTo(r, 12);
  });

  it('resolves the photo\'s own ratio as landscape or portrait whatever the photo\'s shape', () => {
    for (const [w, h] of [
      [1200, 800],
      [800, 1200],
    ] as const) {
      expect(resolveRatio('original-h', w, h)).toBeCloseTo(1.5, 12);
      expect(resolveRatio('original-v', w, h)).toBeCloseTo(2 / 3, 12);
    }
    expect(resolveRatio('original', 800, 1200)).toBeCloseTo(2 / 3, 12);
    expect(resolveRatio(null, 800, 1200)).toBeNull();
    expect(resolveRatio('original-h', 0, 0)).toBeNull();
  });

  it('orientation switch: swaps custom sides, exchanges original-h/-v, inverts other ratios', () => {
    const base: FormatState = { cropAspectRatio: 'free', cropNumericRatio: null, customWidth: '16', customHeight: '9', vertical: false };
    const four = chooseFormat(base, '4:3');
    expect(four.cropNumericRatio).toBeCloseTo(4 / 3, 12);
    const v = toggleOrientation(four);
    expect(v.vertical).toBe(true);
    expect(v.cropNumericRatio).toBeCloseTo(0.75, 12);
    expect(chooseFormat(v, '16:9').cropNumericRatio).toBeCloseTo(9 / 16, 12);

    const orig = toggleOrientation(chooseFormat(base, 'original'));
    expect(orig.cropNumericRatio).toBe('original-v');
    expect(toggleOrientation(orig).cropNumericRatio).toBe('original-h');

    const custom = toggleOrientation(chooseFormat(base, 'custom'));
    expect([custom.customWidth, custom.customHeight]).toEqual(['9', '16']);
    expect(custom.cropNumericRatio).toBeCloseTo(9 / 16, 12);

    expect(toggleOrientation(chooseFormat(base, 'free')).cropNumericRatio).toBeNull();
  });

  it('orientation switch is disabled for "Libre" and "1:1" only', () => {
    expect(orientationSwitchEnabled('free')).toBe(false);
    expect(orientationSwitchEnabled('1:1')).toBe(false);
    expect(orientationSwitchEnabled('4:3')).toBe(true);
    expect(orientationSwitchEnabled('original')).toBe(true);
  });
});

describe('rectangle for a format change', () => {
  const r43: Box = { x: 300, y: 250, width: 400, height: 300 };

  it('"4:3" then "Vertical" turns the rectangle to 3:4 about the same centre', () => {
    const out = rectForFormat({ current: r43, image, ratio: 3 / 4, orientationFlip: true });
    expect(out).toEqual({ x: 350, y: 200, width: 300, height: 400 });
  });

  it('a turned rectangle that would stick out is fitted inside the image', () => {
    const wide: Box = { x: 0, y: 200, width: 1000, height: 400 };
    const out = rectForFormat({ current: wide, image, ratio: 0.4, orientationFlip: true })!;
    expect(out.height).toBeLessThanOrEqual(800);
    expect(out.width / out.height).toBeCloseTo(0.4, 2);
    expect(out.y).toBeGreaterThanOrEqual(0);
    expect(out.y + out.height).toBeLessThanOrEqual(800);
  });

  it('keeps a rectangle that already has the ratio within 2 %', () => {
    const near43: Box = { x: 10, y: 10, width: 400, height: 303 };
    expect(rectForFormat({ current: near43, image, ratio: 4 / 3, orientationFlip: false })).toBe(near43);
  });

  it('otherwise centres the largest rectangle of the ratio inside the image minus 40 px', () => {
    expect(rectForFormat({ current: r43, image, ratio: 1, orientationFlip: false })).toEqual({ x: 120, y: 20, width: 760, height: 760 });
    expect(rectForFormat({ current: null, image, ratio: 16 / 9, orientationFlip: false })).toEqual({
      x: 20,
      y: 130,
      width: 960,
      height: 540,
    });
  });

  it('"Libre" clears the rectangle', () => {
    expect(rectForFormat({ current: r43, image, ratio: null, orientationFlip: false })).toBeNull();
  });
});

describe('handles, moves and drawing', () => {
  const r: Box = { x: 100, y: 100, width: 400, height: 300 };

  it.each([
    [100, 100, 'nw'],
    [86, 86, 'nw'],
    [500, 100, 'ne'],
    [512, 398, 'se'],
    [103, 400, 'sw'],
    [300, 90, 'n'],
    [300, 403, 's'],
    [95, 250, 'w'],
    [515, 250, 'e'],
    [300, 250, null],
    [83, 250, null],
    [300, 106, null],
  ] as const)('point (%s, %s) → %s', (x, y, h) => {
    expect(hitHandle(r, x, y)).toBe(h);
  });

  it.each([
    ['right button, 4:3', 300, 250, 2, '4:3', r, 'rotate'],
    ['right button, Libre', 300, 250, 2, 'free', r, 'none'],
    ['handle', 500, 400, 0, '4:3', r, 'resize'],
    ['inside', 300, 250, 0, 'free', r, 'move'],
    ['outside the image', -30, 250, 0, '4:3', r, 'rotate'],
    ['outside the image, tiny rectangle', -30, 250, 0, '4:3', { x: 0, y: 0, width: 8, height: 8 }, 'none'],
    ['image, outside the rectangle, Libre', 800, 700, 0, 'free', r, 'draw'],
    ['image, outside the rectangle, 4:3', 800, 700, 0, '4:3', r, 'none'],
    ['image, no rectangle, Libre', 800, 700, 0, 'free', null, 'draw'],
  ] as const)('press %s → %s', (_n, x, y, button, format, rect, kind) => {
    expect(cropDragIntent({ x, y, button, format, rect, image }).kind).toBe(kind);
  });

  it('a move is shifted back inside the image', () => {
    expect(moveRect(r, 800, -500, image)).toEqual({ x: 600, y: 0, width: 400, height: 300 });
  });

  it('drawing waits for 5 px, and with a ratio the larger movement decides', () => {
    expect(drawRect({ x: 100, y: 100 }, { x: 103, y: 103 }, null, image)).toBeNull();
    expect(drawRect({ x: 100, y: 100 }, { x: 500, y: 150 }, 2, image)).toEqual({ x: 100, y: 100, width: 400, height: 200 });
    expect(drawRect({ x: 500, y: 500 }, { x: 450, y: 100 }, 0.5, image)).toEqual({ x: 300, y: 100, width: 200, height: 400 });
  });

  it('a corner drag turning a 4:3 rectangle taller than wide flips it to 3:4 and reports portrait', () => {
    const out = resizeRect(r, 'se', -250, 200, 4 / 3, image);
    expect(out.ratio).toBeCloseTo(0.75, 12);
    expect(out.vertical).toBe(true);
    expect(out.rect).toEqual({ x: 100, y: 100, width: 150, height: 200 });
  });

  it('a corner drag that keeps the shape trims to the ratio from the fixed corner', () => {
    const out = resizeRect(r, 'nw', -50, -10, 4 / 3, image);
    expect(out.vertical).toBeUndefined();
    expect(out.rect.x + out.rect.width).toBe(500);
    expect(out.rect.y + out.rect.height).toBe(400);
    expect(out.rect.width / out.rect.height).toBeCloseTo(4 / 3, 2);
  });

  it('an edge drag keeps the ratio by adjusting the other side about the centre', () => {
    const out = resizeRect(r, 'e', 80, 0, 4 / 3, image);
    expect(out.rect).toEqual({ x: 100, y: 70, width: 480, height: 360 });
  });

  it('an edge drag with a ratio stops where the other side meets the image', () => {
    const out = resizeRect(r, 'e', 900, 0, 4 / 3, image);
    // Centre y = 250: the height is limited to 500, hence the width to 667.
    expect(out.rect.height).toBe(500);
    expect(out.rect.y).toBe(0);
    expect(out.rect.width).toBe(667);
  });

  it('without a ratio a resize is trimmed to the image and to 20 px', () => {
    expect(resizeRect(r, 'w', -500, 0, null, image).rect).toEqual({ x: 0, y: 100, width: 500, height: 300 });
    expect(resizeRect(r, 's', 0, -900, null, image).rect).toEqual({ x: 100, y: 100, width: 400, height: 20 });
  });
});

describe('fine angle', () => {
  it.each([
    [0, 10, 5, 1.5],
    [1.5, -30, 0, -1.5],
    [0, 2000, 0, 180],
    [0, -2000, -100, -180],
    // Passing within 0.08° of 90 snaps to 90 even though rounding would give 90.1.
    [45.05, 450, 0, 90],
    [-0.05, 0, 0, 0],
    [89.85, 0, 0, 89.9],
  ])('start %s, drag (%s, %s) → %s', (start, dx, dy, out) => {
    expect(fineAngleFromDrag(start, dx, dy)).toBe(out);
  });

  it('steps by 0.1° without drifting', () => {
    let a = 0;
    for (let i = 0; i < 30; i++) a = stepFineAngle(a, 1);
    expect(a).toBe(3);
    expect(stepFineAngle(-0.1, 1)).toBe(0);
  });

  it.each([
    [2.54, '+2.5°'],
    [-0.3, '-0.3°'],
    [0, '0.0°'],
    [-0.04, '0.0°'],
  ])('label of %s is %s', (a, text) => {
    expect(formatSignedAngle(a)).toBe(text);
  });
});

describe('inscribed fit', () => {
  it.each([
    [1.5, 1000, 800, 0],
    [1.5, 1000, 800, 5],
    [0.75, 1000, 800, -12.3],
    [16 / 9, 4000, 3000, 30],
    [1, 600, 900, 45],
  ])('ratio %s in %s × %s at %s°: largest, touching the turned image', (a, W, H, ang) => {
    const s = inscribedRatioSize(a, W, H, ang);
    expect(s.width / s.height).toBeCloseTo(a, 9);
    const rect = { x: (W - s.width) / 2, y: (H - s.height) / 2, width: s.width, height: s.height };
    expect(rectInsideRotated(rect, { x: 0, y: 0, width: W, height: H }, ang, 1e-6)).toBe(true);
    const bigger = { x: rect.x - 1, y: rect.y - 1, width: rect.width + 2, height: rect.height + 2 };
    expect(rectInsideRotated(bigger, { x: 0, y: 0, width: W, height: H }, ang, 1e-6)).toBe(false);
  });

  it('shrinks the rectangle to the inscribed maximum around its centre', () => {
    const full: Box = { x: 0, y: 0, width: 1000, height: 800 };
    const out = autoAdjustToAngle(full, image, 5);
    const max = inscribedRatioSize(1.25, 1000, 800, 5);
    expect(out.width).toBeCloseTo(max.width, 6);
    expect(out.height).toBeCloseTo(max.height, 6);
    expect(out.x + out.width / 2).toBeCloseTo(500, 6);
  });

  it('while dragging with a fine angle the rectangle is scaled down about its centre to stay inside', () => {
    const r: Box = { x: 100, y: 100, width: 800, height: 600 };
    const out = fitInsideRotated(r, image, 20);
    expect(rectInsideRotated(out, image, 20, 0)).toBe(true);
    expect(out.width / out.height).toBeCloseTo(4 / 3, 1);
    expect(out.x + out.width / 2).toBeCloseTo(500, 0);
    expect(out.width).toBeLessThan(800);
    // Nearly the largest: 2 % more would stick out.
    const grown = { x: out.x - out.width * 0.01, y: out.y - out.height * 0.01, width: out.width * 1.02, height: out.height * 1.02 };
    expect(rectInsideRotated(grown, image, 20, 0)).toBe(false);
    const small: Box = { x: 400, y: 300, width: 100, height: 100 };
    expect(fitInsideRotated(small, image, 20)).toBe(small);
  });

  it('keeps a small rectangle unchanged when it still fits, and recentres one that would stick out', () => {
    const small: Box = { x: 450, y: 350, width: 100, height: 100 };
    expect(autoAdjustToAngle(small, image, 10)).toEqual(small);
    const corner: Box = { x: 0, y: 0, width: 200, height: 160 };
    const out = autoAdjustToAngle(corner, image, 10);
    expect(out.width).toBe(200);
    expect(out.x + out.width / 2).toBe(500);
    expect(out.y + out.height / 2).toBe(400);
  });
});

describe('straightening', () => {
  const t3 = Math.tan((3 * Math.PI) / 180);

  it.each([
    // Right point lower (image y down): the line goes down by 3°, correction −3°.
    [{ x: 0, y: 0 }, { x: 100, y: 100 * t3 }, 'H', -3],
    // The same line clicked right to left gives the same answer.
    [{ x: 100, y: 100 * t3 }, { x: 0, y: 0 }, 'H', -3],
    [{ x: 0, y: 0 }, { x: 100, y: -100 * t3 }, 'H', 3],
    // Nearly vertical lines are made plumb.
    [{ x: 0, y: 0 }, { x: 100 * t3, y: 100 }, 'V', 3],
    [{ x: 0, y: 100 }, { x: 100 * t3, y: 0 }, 'V', -3],
  ])('%o → %o: axis %s, correction %s', (a, b, axis, corr) => {
    const out = straightenLine(a, b);
    expect(out.axis).toBe(axis);
    expect(out.correction).toBeCloseTo(corr, 9);
  });

  it('applies only corrections above 0.05°', () => {
    expect(straightenWorthApplying(0.05)).toBe(false);
    expect(straightenWorthApplying(-0.06)).toBe(true);
  });

  it.each([
    [1000, 500, 0],
    [1000, 500, 10],
    [1000, 100, 10],
    [500, 1000, -7],
    [100, 100, 45],
    [4000, 3000, 92],
  ])('largest rectangle inside %s × %s turned by %s° fits and touches', (w, h, ang) => {
    const s = largestRotatedRect(w, h, ang);
    const r = ((Math.abs(ang) % 90) * Math.PI) / 180;
    // Turned by r the inner rectangle's bounding box stays inside the outer one...
    const bw = s.width * Math.cos(r) + s.height * Math.sin(r);
    const bh = s.width * Math.sin(r) + s.height * Math.cos(r);
    expect(bw).toBeLessThanOrEqual(w + 1e-6);
    expect(bh).toBeLessThanOrEqual(h + 1e-6);
    // ...and touches it on at least one axis.
    expect(Math.min(w - bw, h - bh)).toBeLessThan(1e-6);
  });

  it('known values', () => {
    const sq = largestRotatedRect(100, 100, 45);
    expect(sq.width).toBeCloseTo(70.7107, 3);
    expect(sq.height).toBeCloseTo(70.7107, 3);
    const thin = largestRotatedRect(1000, 100, 10);
    expect(thin.width).toBeCloseTo(50 / Math.sin(Math.PI / 18), 6);
    expect(thin.height).toBeCloseTo(50 / Math.cos(Math.PI / 18), 6);
  });

  it('without a stored crop: full angle, centred in the turned bounding box in whole pixels', () => {
    const out = straightenCrop({ photoW: 1000, photoH: 500, stored: null, correction: 10, flipH: false, flipV: false });
    const box = rotatedBBox(1000, 500, 10);
    const size = largestRotatedRect(1000, 500, 10);
    expect(out.rotationAngle).toBe(10);
    expect(out.width).toBeCloseTo(size.width, 9);
    // The renderer's frame: the bounding box rounded up, the turned photo centred in it.
    expect(out.x + out.width / 2).toBeCloseTo(Math.ceil(box.width) / 2, 9);
    expect(out.y + out.height / 2).toBeCloseTo(Math.ceil(box.height) / 2, 9);
  });

  it('with exactly one mirror the correction is subtracted', () => {
    const stored = { x: 100, y: 100, width: 600, height: 300, rotationAngle: 2 };
    expect(straightenCrop({ photoW: 1000, photoH: 500, stored, correction: 3, flipH: true, flipV: false }).rotationAngle).toBe(-1);
    expect(straightenCrop({ photoW: 1000, photoH: 500, stored, correction: 3, flipH: true, flipV: true }).rotationAngle).toBe(5);
  });

  it('with a stored crop the size comes from the crop turned by the correction only', () => {
    const stored = { x: 200, y: 100, width: 600, height: 300, rotationAngle: 0 };
    const out = straightenCrop({ photoW: 1000, photoH: 500, stored, correction: 4, flipH: false, flipV: false });
    const size = largestRotatedRect(600, 300, 4);
    expect(out.width).toBeCloseTo(size.width, 9);
    expect(out.height).toBeCloseTo(size.height, 9);
    // A centred crop stays centred in the new box (whole pixels, as the renderer makes it).
    const box = rotatedBBox(1000, 500, 4);
    expect(out.x + out.width / 2).toBeCloseTo(Math.ceil(box.width) / 2, 9);
  });
});

describe('screen ⇄ image and the parameters sent', () => {
  const display = (over: Partial<CropDisplay> = {}): CropDisplay => ({
    centreX: 500,
    centreY: 400,
    scale: 0.5,
    proxyW: 2000,
    proxyH: 1200,
    quarterTurns: 0,
    flipH: false,
    flipV: false,
    ...over,
  });

  it('maps a screen rectangle into the turned frame of the proxy, rounded and clipped', () => {
    const d = display();
    // Frame 2000 × 1200 shown 1000 × 600 centred at (500, 400): left edge 0, top 100.
    expect(screenRectToImage(d, { x: 100, y: 150, width: 300, height: 200 }, 0)).toEqual({
      x: 200,
      y: 100,
      width: 600,
      height: 400,
      rotationAngle: 0,
      sourceWidth: 2000,
      sourceHeight: 1200,
    });
    const clipped = screenRectToImage(d, { x: -50, y: 50, width: 200, height: 100 }, 0)!;
    expect([clipped.x, clipped.y, clipped.width, clipped.height]).toEqual([0, 0, 300, 100]);
  });

  it('a rectangle of the format\'s ratio is sent with exactly that ratio, whatever the fine angle', () => {
    const d = display({ proxyW: 1920, proxyH: 1280, scale: 0.4377 });
    // A square frame whose corners fall on fractions of proxy pixels (rounded apart they give 1210 × 1211).
    for (const angle of [0, 0.5, -1.3, 7.2]) {
      const r = { x: 250.37, y: 130.61, width: 529.7, height: 529.7 };
      const sent = screenRectToImage(d, r, angle, 1)!;
      expect(sent.width).toBe(sent.height);
      expect(Math.abs(sent.width - 529.7 / 0.4377)).toBeLessThan(1.01);
      expect(sent.rotationAngle).toBe(angle);
    }
    // 4:3 in multiples of 4 and 3; shown at a quarter turn, the unturned frame holds it as 3:4.
    const four = screenRectToImage(d, { x: 100.3, y: 200.7, width: 400.2, height: 300.15 }, 0, 4 / 3)!;
    expect(four.width * 3).toBe(four.height * 4);
    const turned = screenRectToImage(display({ proxyW: 1920, proxyH: 1280, quarterTurns: 1 }), { x: 300, y: 200, width: 400, height: 300 }, 0, 4 / 3)!;
    expect(turned.height * 3).toBe(turned.width * 4);
    // A rectangle that does not have the ratio (a stored crop shown under "Original") is sent as drawn.
    const other = screenRectToImage(d, { x: 100, y: 200, width: 400, height: 400 }, 0, 1.5)!;
    expect(other.width).toBe(other.height);
  });

  it.each([
    [1, [1, 1]],
    [16 / 9, [16, 9]],
    [21 / 9, [7, 3]],
    [1920 / 1280, [3, 2]],
    [0.8, [4, 5]],
    [1921 / 1280, null],
  ])('the whole sides of the ratio %f', (r, parts) => expect(ratioParts(r)).toEqual(parts));

  it('sides of a ratio without small whole sides stay within a pixel of it', () => {
    const s = ratioSides(1000.4, 666.5, 1921 / 1280);
    expect(s.width).toBe(1000);
    expect(Math.abs(s.width / s.height - 1921 / 1280)).toBeLessThan(1 / s.height);
  });

  it('at a quarter turn the rectangle is taken back into the unturned proxy; mirrors act in its frame', () => {
    // Turned clockwise, the right of the screen is the top of the proxy: a rectangle right of
    // the centre and just above it lies above the proxy's centre, just left of it, on its side.
    const a = screenRectToImage(display({ quarterTurns: 1 }), { x: 600, y: 350, width: 100, height: 50 }, 0)!;
    expect([a.x, a.y, a.width, a.height]).toEqual([900, 200, 100, 200]);
    const m = screenRectToImage(display({ flipH: true }), { x: 100, y: 150, width: 300, height: 200 }, 0)!;
    expect([m.x, m.y, m.width, m.height]).toEqual([1200, 100, 600, 400]);
    // A horizontal mirror of the unturned proxy, turned a quarter, looks vertical on screen.
    const qm = screenRectToImage(display({ quarterTurns: 1, flipH: true }), { x: 600, y: 350, width: 100, height: 50 }, 0)!;
    expect([qm.x, qm.y, qm.width, qm.height]).toEqual([1000, 200, 100, 200]);
  });

  it.each([
    [false, false, 2.5],
    [true, false, -2.5],
    [false, true, -2.5],
    [true, true, 2.5],
  ])('flipH %s flipV %s: the fine angle 2.5 is sent as %s', (flipH, flipV, sent) => {
    expect(screenRectToImage(display({ flipH, flipV }), { x: 100, y: 150, width: 300, height: 200 }, 2.5)!.rotationAngle).toBe(sent);
  });

  it('a stored crop maps back onto the same screen rectangle', () => {
    for (const over of [{}, { quarterTurns: 1 }, { flipH: true }, { quarterTurns: 3, flipV: true }]) {
      const d = display(over);
      const screen = imageRectToScreen(d, { x: 200, y: 100, width: 600, height: 400 });
      const back = screenRectToImage(d, screen, 0)!;
      expect([back.x, back.y, back.width, back.height]).toEqual([200, 100, 600, 400]);
    }
  });

  it('the first rectangle: whole image without a crop, the stored rectangle otherwise', () => {
    const d = display({ quarterTurns: 1 });
    expect(initialCropRect(d, null)).toEqual({ rect: { x: 200, y: -100, width: 600, height: 1000 }, fineAngle: 0, fromStored: false });
    const plain = initialCropRect(d, { x: 200, y: 100, width: 600, height: 400, rotationAngle: 0.05, editType: 'crop' });
    expect(plain.fineAngle).toBe(0);
    expect(plain.fromStored).toBe(true);
    expect(screenRectToImage(d, plain.rect, 0)).toMatchObject({ x: 200, y: 100, width: 600, height: 400 });
  });

  it.each([
    [false, 4],
    [true, -4],
  ])('a rotated stored crop starts the fine angle at its rotation (flipH %s → %s) and round-trips', (flipH, shown) => {
    const d = display({ flipH });
    const stored = { x: 200, y: 100, width: 600, height: 400, rotationAngle: 4, editType: 'crop' as const };
    const init = initialCropRect(d, stored);
    expect(init.fineAngle).toBe(shown);
    expect(screenRectToImage(d, init.rect, init.fineAngle)).toMatchObject({ x: 200, y: 100, width: 600, height: 400, rotationAngle: 4 });
  });

  it('a straighten crop is brought back from the photo units, in the same turned bounding box', () => {
    for (const over of [{}, { quarterTurns: 1 }, { quarterTurns: 3, flipV: true }]) {
      const d = display(over);
      // Photo 4000 px wide: crop units are twice the proxy's.
      const stored = { x: 400, y: 200, width: 1200, height: 800, rotationAngle: 10, editType: 'straighten' as const };
      const init = initialCropRect(d, stored, 4000);
      expect(init.fineAngle).toBe('flipV' in over ? -10 : 10);
      expect(screenRectToImage(d, init.rect, init.fineAngle)).toMatchObject({ x: 200, y: 100, width: 600, height: 400, rotationAngle: 10 });
    }
  });

  it('builds `photo_apply_crop` params in whole pixels, angle 0 when none', () => {
    expect(applyCropParams('p1', { x: 10.4, y: 20.6, width: 300.5, height: 199.2, rotationAngle: null, sourceWidth: 2000, sourceHeight: 1200 })).toEqual({
      photoId: 'p1',
      x: 10,
      y: 21,
      width: 301,
      height: 199,
      rotationAngle: 0,
      sourceWidth: 2000,
      sourceHeight: 1200,
    });
    const s = applyCropParams('p1', { x: -3, y: 0, width: 10, height: 10, rotationAngle: -1.5, sourceWidth: 10, sourceHeight: 10 }, {
      straighten: true,
      padOutside: true,
    });
    expect(s).toMatchObject({ x: -3, rotationAngle: -1.5, editType: 'straighten', padOutside: true });
  });

  it.each([
    [{ x: 100.4, y: 50, width: 1200, height: 800, rotationAngle: 0 }, true],
    [{ x: 100, y: 50, width: 1200, height: 800, rotationAngle: 0.009 }, true],
    [{ x: 101, y: 50, width: 1200, height: 800, rotationAngle: 0 }, false],
    [{ x: 100, y: 50, width: 1200, height: 800, rotationAngle: 0.02 }, false],
  ])('an unchanged crop sends nothing: %o → %s', (img, same) => {
    expect(cropUnchanged(img, { x: 100, y: 50, width: 1200, height: 800, rotationAngle: 0, editType: 'crop' })).toBe(same);
  });

  it('with no stored crop any rectangle is a change', () => {
    expect(cropUnchanged({ x: 0, y: 0, width: 10, height: 10, rotationAngle: 0 }, null)).toBe(false);
  });

  it('"CROP_" errors reload anyway', () => {
    expect(cropErrorNeedsReload('CROP_OUT_OF_FRAME: rectangle hors cadre')).toBe(true);
    expect(cropErrorNeedsReload('Photo introuvable')).toBe(false);
  });
});

describe('crop-local undo', () => {
  // Screen scale 0.5: one screen px is two image px.
  const step = (sx: number, sy: number, w = 300, h = 200, angle = 0): CropStep => ({
    rect: { x: sx, y: sy, width: w, height: h },
    img: { x: sx * 2, y: sy * 2, width: w * 2, height: h * 2, rotationAngle: angle, sourceWidth: 2000, sourceHeight: 1200 },
  });

  it('ignores a rectangle equal to the current step', () => {
    const u = pushCropStep(emptyCropUndo(), step(10, 10));
    const nudge = step(10, 10);
    nudge.rect.x += 0.3;
    nudge.img.x += 1;
    expect(pushCropStep(u, nudge)).toBe(u);
  });

  it('appends pure moves, drops the redo tail, and restores steps on undo/redo', () => {
    let u = pushCropStep(emptyCropUndo(), step(10, 10));
    u = pushCropStep(u, step(50, 10));
    u = pushCropStep(u, step(50, 60));
    expect(u.steps).toHaveLength(3);
    const back = undoCropStep(u)!;
    expect(back.step.rect.y).toBe(10);
    const back2 = undoCropStep(back.undo)!;
    expect(back2.step.rect.x).toBe(10);
    expect(undoCropStep(back2.undo)).toBeNull();
    const fwd = redoCropStep(back2.undo)!;
    expect(fwd.step.rect.x).toBe(50);
    const branched = pushCropStep(fwd.undo, step(90, 10));
    expect(branched.steps.map((s) => s.rect.x)).toEqual([10, 50, 90]);
    expect(branched.index).toBe(2);
    expect(redoCropStep(branched)).toBeNull();
  });

  it.each([
    ['a resize', step(10, 10, 400, 200)],
    ['an angle change', step(40, 10, 300, 200, 1)],
    ['a move whose image displacement disagrees', { ...step(40, 10), img: { ...step(40, 10).img, x: 200 } }],
  ])('%s starts a new list', (_name, next) => {
    let u = pushCropStep(emptyCropUndo(), step(10, 10));
    u = pushCropStep(u, step(20, 10));
    const out = pushCropStep(u, next as CropStep);
    expect(out.steps).toEqual([next]);
    expect(out.index).toBe(0);
  });

  it('keeps at most 100 steps', () => {
    let u = pushCropStep(emptyCropUndo(), step(0, 0));
    for (let i = 1; i <= 120; i++) u = pushCropStep(u, step(i * 5, 0));
    expect(u.steps).toHaveLength(100);
    expect(u.index).toBe(99);
    expect(u.steps[99]!.rect.x).toBe(600);
  });
});

describe('quarter turns and mirrors', () => {
  const t = (q: number, flipH = false, flipV = false): Transforms => ({ orientationQuarterTurns: q, rotation: 0, flipH, flipV, crop: null });

  it.each([
    [0, 'rotate_left', 3],
    [3, 'rotate_right', 0],
    [1, 'rotate_180', 3],
    [-1, 'rotate_right', 0],
  ] as const)('%s turns, %s → %s', (q, action, out) => {
    expect(applyOrientation(t(q), action).orientationQuarterTurns).toBe(out);
  });

  it.each([
    [0, 'flip_horizontal', true, false],
    [0, 'flip_vertical', false, true],
    [1, 'flip_horizontal', false, true],
    [3, 'flip_vertical', true, false],
    [2, 'flip_horizontal', true, false],
  ] as const)('%s turns, %s → flipH %s, flipV %s', (q, action, h, v) => {
    const out = applyOrientation(t(q), action);
    expect([out.flipH, out.flipV]).toEqual([h, v]);
  });

  it('a mirror applied twice restores the geometry', () => {
    const start = t(1, true, false);
    expect(applyOrientation(applyOrientation(start, 'flip_vertical'), 'flip_vertical')).toEqual(start);
  });
});
