import { describe, expect, it } from 'vitest';
import {
  HEADER_FIT_START,
  HEADER_LEVELS,
  TITLE_LEAST_WIDTH,
  headerFitStep,
  headerFoldClasses,
  headerFolds,
  headerMeasure,
  type HeaderFit,
} from '../../src/session/rules/headerFit';

/**
 * A header laid out by a fake page: what its content takes at each level
 * (`full[level]`, with the whole title of `title` px), shortened to the
 * title's least width when needed. The fit is stepped as the page would, one
 * measure per layout, until it rests.
 */
function settle(available: number, full: number[], title: number, from: HeaderFit = HEADER_FIT_START, content = 'a') {
  let fit = from;
  const levels: number[] = [];
  for (let pass = 0; pass < 16; pass++) {
    const least = full[fit.level]! - title + Math.min(title, TITLE_LEAST_WIDTH);
    const m = { available, full: full[fit.level]!, least, content };
    const next = headerFitStep(fit, m);
    levels.push(next.level);
    if (next.level === fit.level) return { fit: next, levels };
    fit = next;
  }
  throw new Error(`no rest: ${levels.join(' ')}`);
}

// The board's photos seen from a source session: 1,890 px with everything, then
// the comparison menu (−236), icon buttons (−250), the icon return button (−204),
// the patient's name and the classes shortened (−90), the badges (−150).
const FULL = [1890, 1654, 1404, 1200, 1110, 960];
const TITLE = 100;

describe('session header folds', () => {
  it.each([
    [1920, 0],
    [1890 + 4, 0],
    [1890, 1], // the whole title no longer shows: the comparison folds first
    [1600, 2],
    [1366, 3],
    [1280, 3],
    [1180, 4],
  ])('at %i px: level %i', (width, level) => {
    expect(settle(width, FULL, TITLE).fit.level).toBe(level);
  });

  it('steps up one level at a time while widths are not known, then jumps once they are', () => {
    const narrow = settle(1180, FULL, TITLE);
    expect(narrow.levels).toEqual([1, 2, 3, 4, 4]);
    expect(narrow.fit.savings.slice(1)).toEqual([236, 250, 204, 90]);
    expect(settle(1000, FULL, TITLE, narrow.fit).levels).toEqual([5, 5]);
    // Wider again: straight to the level that fits, from what was learnt.
    const wide = settle(1920, FULL, TITLE, narrow.fit);
    expect(wide.levels).toEqual([0, 0]);
    expect(settle(1660, FULL, TITLE, wide.fit).levels).toEqual([1, 1]);
  });

  it('a long title is shortened, not squeezed out: levels fold only while even its least width does not fit', () => {
    // A 260 px title: 2,050 px with everything; level 1 takes 1,814 px with it whole, 1,674 with it shortened.
    const full = FULL.map((w) => w - TITLE + 260);
    expect(settle(2060, full, 260).fit.level).toBe(0);
    expect(settle(1700, full, 260).fit.level).toBe(1);
    expect(settle(1500, full, 260).fit.level).toBe(2);
    expect(settle(1380, full, 260).fit.level).toBe(3);
    expect(settle(1200, full, 260).fit.level).toBe(4);
  });

  it('a saving that changed with the content is measured again, without swinging', () => {
    const narrow = settle(1500, FULL, TITLE);
    expect(narrow.fit.level).toBe(2);
    // Now "Mode scénario" is there: the comparison group is 120 px wider; the page is widened to 1900.
    const wider = [2010, 1654, 1404, 1200, 1110, 960];
    const r = settle(1900, wider, TITLE, narrow.fit, 'b');
    expect(r.fit.level).toBe(1);
    expect(r.fit.savings[1]).toBe(356);
    expect(r.levels).toEqual([0, 1, 1]);
  });

  it('a measure taken as the content changed teaches nothing: the header does not stay folded further than needed', () => {
    // At 1,180 px the header steps up to level 4; the pass at level 4 comes after a button went away (60 px).
    const shrunk = FULL.map((w) => w - 60);
    let fit: HeaderFit = HEADER_FIT_START;
    for (const level of [0, 1, 2, 3]) {
      expect(fit.level).toBe(level);
      fit = headerFitStep(fit, { available: 1180, full: FULL[level]!, least: FULL[level]!, content: 'a' });
    }
    expect(fit.level).toBe(4);
    // Measured at level 4 with the other content: nothing learnt across the change; level 3 is laid out
    // again to measure what level 4 saves now, and the header settles where it fits.
    fit = headerFitStep(fit, { available: 1180, full: shrunk[4]!, least: shrunk[4]!, content: 'b' });
    expect(fit.savings[4]).toBeUndefined();
    const r = settle(1180, shrunk, TITLE, fit, 'b');
    expect(r.fit.savings[4]).toBe(90);
    expect(r.fit.level).toBe(3);
  });

  it('with the same content, a level that fits is kept with no measure at the level below', () => {
    const at3 = settle(1280, FULL, TITLE);
    expect(at3.fit.level).toBe(3);
    expect(settle(1280, FULL, TITLE, at3.fit).levels).toEqual([3]);
  });

  it('nothing fits: the last level', () => {
    expect(settle(800, FULL, TITLE).fit.level).toBe(HEADER_LEVELS);
  });

  it('measures from the layout: overflowing, and fitting with room in the spacer', () => {
    // Overflowing by 200 px with the title shrunk to 30 px of its 300.
    expect(headerMeasure({ clientWidth: 1280, scrollWidth: 1480, spacerWidth: 0, titleWhole: 300, titleNow: 30, content: 'c' })).toEqual({
      available: 1280,
      full: 1480 - 30 + 300,
      least: 1480 - 30 + TITLE_LEAST_WIDTH,
      content: 'c',
    });
    // Fitting, 150 px free in the spacer, the whole (short) title shown.
    expect(headerMeasure({ clientWidth: 1600, scrollWidth: 1600, spacerWidth: 150, titleWhole: 80, titleNow: 80, content: 'c' })).toEqual({
      available: 1600,
      full: 1450,
      least: 1450,
      content: 'c',
    });
  });

  it('levels fold the comparison first, then labels, the return button, the names, then the badges', () => {
    expect([0, 1, 2, 3, 4, 5].map((l) => headerFoldClasses(headerFolds(l)))).toEqual([
      '',
      '',
      'se-icon-buttons',
      'se-icon-buttons se-icon-return',
      'se-icon-buttons se-icon-return se-short-names',
      'se-icon-buttons se-icon-return se-short-names se-short-badges',
    ]);
    expect([0, 1, 5].map((l) => headerFolds(l).comparisonMenu)).toEqual([false, true, true]);
  });
});
