import { describe, expect, it } from 'vitest';
import {
  captureScroll,
  drillBack,
  drillDown,
  excludeDemoFrom,
  gallerySearchParams,
  initialLibraryFilters,
  lastPageOffsetAfterLoad,
  libraryLoadTarget,
  loadMorePage,
  loadPagePlan,
  loadedCountWithoutPulled,
  mergeMorePage,
  nextLoadPage,
  restoredScrollTop,
  sameFilters,
  selectionScrollTop,
  shouldLoadMore,
  threadSearchParams,
  TOP_SCROLL,
  type GalleryPhoto,
  type LibraryFilters,
} from '../../src/session/library/libraryRules';

const filters = (over: Partial<LibraryFilters> = {}): LibraryFilters => ({ ...initialLibraryFilters(), ...over });

describe('load targets and pages', () => {
  it.each([
    [{}, 100],
    [{ sameFilters: true, loadedCount: 40 }, 100],
    [{ sameFilters: true, loadedCount: 101 }, 200],
    [{ sameFilters: false, loadedCount: 900 }, 100],
    [{ drillBackCount: 2345 }, 2400],
    [{ drillBackCount: 5000 }, 3000],
    [{ sameFilters: true, loadedCount: 3001 }, 3000],
  ])('target for %j is %i', (opts, target) => {
    expect(libraryLoadTarget(opts)).toBe(target);
  });

  it('a restored count of 2,345 loads 2,400 in pages of 500, 500, 500, 500, 400', () => {
    const pages = loadPagePlan(libraryLoadTarget({ drillBackCount: 2345 }));
    expect(pages).toEqual([
      { offset: 0, limit: 500 },
      { offset: 500, limit: 500 },
      { offset: 1000, limit: 500 },
      { offset: 1500, limit: 500 },
      { offset: 2000, limit: 400 },
    ]);
  });

  it('a restored count of 5,000 loads 3,000, no page above 500', () => {
    const pages = loadPagePlan(libraryLoadTarget({ drillBackCount: 5000 }));
    expect(pages.reduce((n, p) => n + p.limit, 0)).toBe(3000);
    expect(Math.max(...pages.map((p) => p.limit))).toBe(500);
  });

  it('stops when hasMore is false or a page comes back empty', () => {
    expect(nextLoadPage(1000, 0)).toEqual({ offset: 0, limit: 500 });
    expect(nextLoadPage(1000, 320, { hasMore: false, count: 320 })).toBeNull();
    expect(nextLoadPage(1000, 500, { hasMore: true, count: 0 })).toBeNull();
    expect(nextLoadPage(1000, 1000, { hasMore: true, count: 500 })).toBeNull();
    // a short page that says more exist: read on from what came
    expect(nextLoadPage(1000, 480, { hasMore: true, count: 480 })).toEqual({ offset: 480, limit: 500 });
  });

  it('"more" reads 100 after the last page offset, near the bottom only, when more exist and nothing loads', () => {
    expect(lastPageOffsetAfterLoad(2400)).toBe(2300);
    expect(lastPageOffsetAfterLoad(30)).toBe(0);
    expect(loadMorePage(2300)).toEqual({ offset: 2400, limit: 100 });
    expect(shouldLoadMore(800, true, false)).toBe(true);
    expect(shouldLoadMore(801, true, false)).toBe(false);
    expect(shouldLoadMore(10, false, false)).toBe(false);
    expect(shouldLoadMore(10, true, true)).toBe(false);
  });

  it('a "more" page skips present records and un-pulls the ones it contains', () => {
    const list: GalleryPhoto[] = [{ id: 'a' }, { id: 'p', _pulled: true }, { id: 'q', _pulled: true }];
    const merged = mergeMorePage(list, [{ id: 'a', rating: 5 }, { id: 'p' }, { id: 'b' }]);
    expect(merged.map((p) => [p.id, !!p._pulled])).toEqual([['a', false], ['p', false], ['q', true], ['b', false]]);
    expect(merged[0]!.rating).toBeUndefined();
    expect(loadedCountWithoutPulled(merged)).toBe(3);
  });
});

describe('search arguments', () => {
  it('empty filters give nulls, the date sort and the page', () => {
    expect(gallerySearchParams(filters(), { limit: 100, offset: 0, excludeDemo: true })).toEqual({
      searchText: null,
      patientIds: null,
      dateFrom: null,
      dateTo: null,
      capturedDay: null,
      ratings: null,
      colorLabels: null,
      labelIds: null,
      hashtagIds: null,
      specialtyIds: null,
      classIds: null,
      photoIds: null,
      limit: 100,
      offset: 0,
      sortBy: 'date',
      sortOrder: 'desc',
      excludeDemo: true,
    });
  });

  it('set filters pass through, the patient as a one-element list', () => {
    const p = gallerySearchParams(
      filters({
        patientId: 'pat1',
        searchText: 'dup',
        ratings: [0, 5],
        colorLabels: ['none', 'red'],
        labelIds: ['l1'],
        hashtagIds: ['h1'],
        specialtyIds: ['s1'],
        classIds: ['c1'],
        dateFrom: '2024-01-01',
        dateTo: '2024-12-31',
        capturedDay: '2024-06-03',
        photoIds: ['x'],
      }),
      { limit: 500, offset: 1500, excludeDemo: false },
    );
    expect(p).toMatchObject({
      searchText: 'dup',
      patientIds: ['pat1'],
      ratings: [0, 5],
      colorLabels: ['none', 'red'],
      labelIds: ['l1'],
      hashtagIds: ['h1'],
      specialtyIds: ['s1'],
      classIds: ['c1'],
      dateFrom: '2024-01-01',
      dateTo: '2024-12-31',
      capturedDay: '2024-06-03',
      photoIds: ['x'],
      limit: 500,
      offset: 1500,
      excludeDemo: false,
    });
  });

  it('demonstration photos are searched only when the demo mode is "true"', () => {
    expect(excludeDemoFrom('true')).toBe(false);
    expect(excludeDemoFrom(null)).toBe(true);
    expect(excludeDemoFrom('false')).toBe(true);
    expect(threadSearchParams('pat1', true)).toEqual({
      patientIds: ['pat1'], limit: 500, offset: 0, sortBy: 'date', sortOrder: 'desc', excludeDemo: true,
    });
  });

  it('start value: library patient, else session patient; the initial specialty', () => {
    expect(initialLibraryFilters({ libraryPatientId: 'L', sessionPatientId: 'S' }).patientId).toBe('L');
    expect(initialLibraryFilters({ sessionPatientId: 'S', initialSpecialtyId: 'sp' })).toMatchObject({ patientId: 'S', specialtyIds: ['sp'] });
  });

  it('filter identity ignores list order', () => {
    expect(sameFilters(filters({ ratings: [1, 3] }), filters({ ratings: [3, 1] }))).toBe(true);
    expect(sameFilters(filters({ ratings: [1] }), filters({ ratings: [1, 2] }))).toBe(false);
  });
});

describe('scroll memory', () => {
  const tiles = [0, 1, 2, 3, 4, 5].map((i) => ({ id: `t${i}`, top: i * 100, height: 90 }));

  it('anchors on the first fully visible tile, or the selected one when visible', () => {
    expect(captureScroll(tiles, 150, 300, null)).toEqual({ top: 150, anchorId: 't2', anchorOffset: 50, pending: true });
    expect(captureScroll(tiles, 150, 300, 't3')).toMatchObject({ anchorId: 't3', anchorOffset: 150 });
    // a selected tile out of sight does not anchor
    expect(captureScroll(tiles, 150, 300, 't5').anchorId).toBe('t2');
  });

  it('restores by anchor when the tile is there, else by position', () => {
    const mem = captureScroll(tiles, 150, 300, null);
    expect(restoredScrollTop(mem, (id) => (id === 't2' ? 700 : null))).toBe(650);
    expect(restoredScrollTop(mem, () => null)).toBe(150);
  });

  it.each([
    ['a tile above the view comes in at the top edge', { tileTop: 100 }, 92],
    ['a tile below comes in at the bottom edge', { tileTop: 900 }, 438],
    ['a tile in view leaves the grid where it is', { tileTop: 700 }, null],
    ['a tile near the top never scrolls above 0', { tileTop: 4, scrollTop: 50 }, 0],
    ['nothing moves while a restored place is held', { tileTop: 100, held: true }, null],
    // The photo a drill-back remembered lands after the hold on a slow page:
    // the restored place stays (it was scrolled to the top at offset 8).
    ['a selection the grid made itself leaves it where it was restored', { tileTop: 100, madeByGrid: true }, null],
  ])('selection scroll: %s', (_, over, expected) => {
    const base = { scrollTop: 400, viewportHeight: 600, rowHeight: 130, held: false, madeByGrid: false };
    expect(selectionScrollTop({ ...base, ...over })).toBe(expected);
  });
});

describe('drill-down memory', () => {
  const where = { scroll: { top: 1200, anchorId: 'x7', anchorOffset: 30, pending: true }, loadedCount: 700, selectedPhotoId: 'x7' };

  it('drilling into a patient and back returns to the same anchor and loaded count', () => {
    const start = filters({ specialtyIds: ['s1'] });
    const down = drillDown({}, 'patientId', 'pat1', start, where);
    expect(down.filters.patientId).toBe('pat1');
    const back = drillBack(down.memory, 'patientId', down.filters);
    expect(back.filters).toEqual(start);
    expect(back.restore).toMatchObject({ loadedCount: 700, selectedPhotoId: 'x7', scroll: where.scroll });
    expect(back.memory.patientId).toBeUndefined();
  });

  it('after changing a rating filter in between, going back starts at the top', () => {
    const down = drillDown({}, 'patientId', 'pat1', filters(), where);
    const changed = { ...down.filters, ratings: [4] };
    expect(drillBack(down.memory, 'patientId', changed).restore).toBeNull();
  });

  it('a day drill-down is kept apart from the patient one', () => {
    const d1 = drillDown({}, 'capturedDay', '2024-06-03', filters(), where);
    const d2 = drillDown(d1.memory, 'patientId', 'pat1', d1.filters, { ...where, loadedCount: 100 });
    const backPatient = drillBack(d2.memory, 'patientId', d2.filters);
    expect(backPatient.restore?.loadedCount).toBe(100);
    const backDay = drillBack(backPatient.memory, 'capturedDay', backPatient.filters);
    expect(backDay.restore?.loadedCount).toBe(700);
    expect(backDay.filters).toEqual(filters());
  });

  it('going back without a memory clears the filter and starts at the top', () => {
    const back = drillBack({}, 'patientId', filters({ patientId: 'pat1' }));
    expect(back.filters.patientId).toBeNull();
    expect(back.restore).toBeNull();
    expect(TOP_SCROLL.top).toBe(0);
  });
});
