// How much of the session header folds away so that it fits its width, decided
// from widths measured in the page (so that it holds whatever the title, the
// patient's name, the labels or the buttons shown):
//   0  everything as it is;
//   1  the comparison buttons gathered in the menu "Comparaison";
//   2  the tool and right-hand buttons show their icons only;
//   3  the return button too;
//   4  the patient's name and the session's classes shortened (with an ellipsis);
//   5  the capture badge without its method, the practice-software button as its icon.
// Level 0 is kept only while the whole title shows; from level 1 on the title
// may be shortened (with an ellipsis) down to its least width, never below.

export const HEADER_LEVELS = 5;

/** The title is never shortened below this width (or its own width when shorter). */
export const TITLE_LEAST_WIDTH = 120;

/** Room kept free, against rounding and the borders of what the header measures. */
export const HEADER_SLACK = 4;

export interface HeaderMeasure {
  /** The header's width. */
  available: number;
  /** What its content takes with the whole title. */
  full: number;
  /** What its content takes with the title at its least width. */
  least: number;
  /** What the content is (its texts and buttons), the same at every level: not how they fold. */
  content: string;
}

export interface HeaderFit {
  level: number;
  /**
   * What each level saves over the one below (index 1 to HEADER_LEVELS),
   * learnt from two measures of the same content taken one after the other
   * at neighbouring levels.
   */
  savings: readonly (number | undefined)[];
  /** Whether each saving was learnt with the content shown now. */
  fresh: readonly boolean[];
  /** The measure taken last, and at which level. */
  last: { level: number; measure: HeaderMeasure } | null;
}

export const HEADER_FIT_START: HeaderFit = { level: 0, savings: [], fresh: [], last: null };

/**
 * The header's measures from what the page laid out: its width, its overflow
 * (what the content takes beyond it, with the title at its least), the free
 * room its spacer takes when it fits, and the title's whole and present widths.
 */
export function headerMeasure(o: {
  clientWidth: number;
  scrollWidth: number;
  spacerWidth: number;
  titleWhole: number;
  titleNow: number;
  content: string;
}): HeaderMeasure {
  const titleLeast = titleLeastWidth(o.titleWhole);
  // Overflowing: the title is at its least and the content runs to scrollWidth.
  const used = o.scrollWidth > o.clientWidth ? o.scrollWidth - o.titleNow + titleLeast : o.clientWidth - o.spacerWidth - o.titleNow + titleLeast;
  return { available: o.clientWidth, full: used - titleLeast + o.titleWhole, least: used, content: o.content };
}

export function titleLeastWidth(whole: number): number {
  return Math.min(whole, TITLE_LEAST_WIDTH);
}

/** Whether the header at `level` fits, given what it takes there. */
function fits(level: number, full: number, least: number, available: number): boolean {
  return (level === 0 ? full : least) <= available - HEADER_SLACK;
}

/**
 * The next step from a measure taken at `fit.level`: what it learns, and the
 * level to show. A level whose width is not known yet (a saving never
 * measured) is stepped to, one level at a time, to be measured; so is the
 * level below when what the present level saves was learnt with other
 * content (a button or a text came or went since): folded further than
 * needed, the header would otherwise stay so.
 */
export function headerFitStep(fit: HeaderFit, m: HeaderMeasure): HeaderFit {
  const cur = fit.level;
  const last = fit.last;
  const same = !!last && last.measure.content === m.content;
  const savings = [...fit.savings];
  const fresh = same ? [...fit.fresh] : [];
  if (last && same && Math.abs(last.level - cur) === 1) {
    const [low, high] = last.level < cur ? [last.measure, m] : [m, last.measure];
    const k = Math.max(last.level, cur);
    savings[k] = Math.max(0, low.full - high.full);
    fresh[k] = true;
  }
  const titleSpan = m.full - m.least;
  const predicted = (level: number): number | undefined => {
    let full = m.full;
    for (let j = level + 1; j <= cur; j++) {
      const s = savings[j];
      if (s === undefined) return undefined;
      full += s;
    }
    for (let j = cur + 1; j <= level; j++) {
      const s = savings[j];
      if (s === undefined) return undefined;
      full -= s;
    }
    return full;
  };
  let level = HEADER_LEVELS;
  for (let l = 0; l <= HEADER_LEVELS; l++) {
    const full = predicted(l);
    if (full === undefined) {
      level = l < cur ? cur - 1 : cur + 1;
      break;
    }
    if (fits(l, full, full - titleSpan, m.available)) {
      level = l;
      break;
    }
  }
  if (level === cur && cur > 0 && !fresh[cur]) level = cur - 1;
  return { level, savings, fresh, last: { level: cur, measure: m } };
}

/** What the header shows at a level. */
export interface HeaderFolds {
  comparisonMenu: boolean;
  iconButtons: boolean;
  iconReturn: boolean;
  shortNames: boolean;
  shortBadges: boolean;
}

export function headerFolds(level: number): HeaderFolds {
  return { comparisonMenu: level >= 1, iconButtons: level >= 2, iconReturn: level >= 3, shortNames: level >= 4, shortBadges: level >= 5 };
}

/** The header's classes for what folds into icons or shortens (the comparison menu is laid out apart). */
export function headerFoldClasses(f: HeaderFolds): string {
  return [f.iconButtons && 'se-icon-buttons', f.iconReturn && 'se-icon-return', f.shortNames && 'se-short-names', f.shortBadges && 'se-short-badges']
    .filter(Boolean)
    .join(' ');
}
