import {
  clampNotesDrag,
  colorBadgeTitle,
  counterText,
  cutName,
  editedThumbnailApplies,
  emptyText,
  filterLabels,
  findLabelIgnoringCase,
  foldHashtags,
  isRawPhoto,
  itemInView,
  ITEM_STRIDE,
  ITEM_WIDTH,
  itemName,
  labelCommit,
  minRatingAfterClick,
  notesPlacement,
  ratingAfterStarClick,
  THUMB_START,
  thumbLayers,
  thumbStep,
  type ThumbEvent,
  readReferenceDrop,
  rectInThumbnail,
  sameDisplayedRecord,
  scrollToShow,
  sentTooltip,
  shouldLoadMore,
  slotBadge,
  newerThumbnail,
  starLabel,
  thumbnailPatch,
  trackWidth,
  visibleRange,
  zoomIndicatorBox,
  type LabelLists,
} from '../../src/session/filmstrip/filmstripRules';
import { tidyMenu, type MenuEntry } from '../../src/session/menu';

describe('names', () => {
  it.each([
    ['IMG_0001.jpg', 'IMG_0001.jpg'],
    ['123456789012345678', '123456789012345678'],
    ['1234567890123456789', '123456789012345...'],
    ['Vue occlusale maxillaire', 'Vue occlusale m...'],
    ['Éèàçù-Éèàçù-Éèàçù-É', 'Éèàçù-Éèàçù-Éèà...'],
  ])('cuts %s to %s', (name, cut) => {
    expect(cutName(name)).toBe(cut);
    expect(Array.from(cutName(name)).length).toBeLessThanOrEqual(18);
  });

  it('names an item by step, label, original name, file name, then display index', () => {
    expect(itemName({ id: 'a', scenarioStepName: 'Face', labelText: 'L', originalFilename: 'o.jpg' }, 3)).toBe('Face');
    expect(itemName({ id: 'a', labelText: 'L', originalFilename: 'o.jpg' }, 3)).toBe('L');
    expect(itemName({ id: 'a', originalFilename: 'o.jpg', filename: 'f.jpg' }, 3)).toBe('o.jpg');
    expect(itemName({ id: 'a', filename: 'f.jpg' }, 3)).toBe('f.jpg');
    expect(itemName({ id: 'a' }, 3)).toBe('Photo 3');
  });
});

describe('stars', () => {
  it.each([
    [3, 3, 2],
    [1, 1, 0],
    [0, 1, 1],
    [0, 5, 5],
    [2, 4, 4],
    [5, 2, 2],
    [null, 1, 1],
    [5, 5, 4],
  ])('rating %s, star %s → %s', (rating, star, next) => {
    expect(ratingAfterStarClick(rating, star)).toBe(next);
  });

  it('labels the star buttons with the plural from two on', () => {
    expect([1, 2, 5].map(starLabel)).toEqual(['1 étoile', '2 étoiles', '5 étoiles']);
  });

  it('clicking the current minimum of the filter sets it back to 0', () => {
    expect(minRatingAfterClick(3, 3)).toBe(0);
    expect(minRatingAfterClick(3, 4)).toBe(4);
    expect(minRatingAfterClick(0, 1)).toBe(1);
  });
});

describe('RAW detection', () => {
  it.each([
    ['/p/IMG_1.jpg', '/r/IMG_1.CR2', true],
    ['C:\\proxies\\DSC_7.jpg', 'D:\\raw\\DSC_7.nef', true],
    ['/p/IMG_1.jpg', '/r/IMG_1.dng', true],
    ['/p/IMG_1.jpg', '/r/IMG_2.cr2', false],
    ['/p/IMG_1.jpg', '/r/IMG_1.jpg', false],
    ['/p/IMG_1.jpg', '/r/IMG_1.tiff', false],
    [null, '/r/IMG_1.cr2', false],
    ['/p/IMG_1.jpg', null, false],
  ])('proxy %s raw %s → %s', (proxyPath, rawPath, raw) => {
    expect(isRawPhoto({ proxyPath, rawPath })).toBe(raw);
  });
});

describe('counter and empty state', () => {
  it.each([
    [12, 12, false, null, '12 photos'],
    [3, 12, true, null, '3 / 12 photos'],
    [12, 12, false, { isRunning: true, total: 12, completed: 4, errors: 0 }, '12 photos • Régénération thumbnails: 4/12'],
    [12, 12, false, { isRunning: false, total: 12, completed: 12, errors: 0, finished: true }, '12 photos • Régénération terminée'],
    [3, 12, true, { isRunning: false, total: 12, completed: 12, errors: 1, finished: true }, '3 / 12 photos • Régénération terminée (1 erreur)'],
    [12, 12, false, { isRunning: false, total: 12, completed: 12, errors: 3, finished: true }, '12 photos • Régénération terminée (3 erreurs)'],
    [12, 12, false, { isRunning: false, total: 0, completed: 0, errors: 0 }, '12 photos'],
  ])('%s of %s (filtered %s, %j) → %s', (visible, total, filtered, regen, text) => {
    expect(counterText(visible, total, filtered, regen)).toBe(text);
  });

  it('tells an empty session from a filter that hides everything', () => {
    expect(emptyText(false, 0)).toBe('Aucune photo dans cette séance');
    expect(emptyText(true, 4)).toBe('Aucune photo ne correspond aux filtres');
    expect(emptyText(true, 0)).toBe('Aucune photo dans cette séance');
  });

  it('titles the colour badge with the label, unknown colours as none', () => {
    expect(colorBadgeTitle('red')).toBe('Couleur: Rouge');
    expect(colorBadgeTitle(null)).toBe('Couleur: Aucune');
    expect(colorBadgeTitle('magenta')).toBe('Couleur: Aucune');
  });
});

describe('labels', () => {
  const lists: LabelLists = {
    predefined: [
      { id: 'p1', labelText: 'Face' },
      { id: 'p2', labelText: 'Occlusal maxillaire' },
      { id: 'p3', labelText: 'Réplique sourire' },
    ],
    custom: [
      { id: 'c1', labelText: 'Détartrage' },
      { id: 'c2', labelText: 'Contrôle' },
    ],
  };

  it.each([
    ['', ['p1', 'p2', 'p3'], ['c1', 'c2']],
    ['REPL', ['p3'], []],
    ['détart', [], ['c1']],
    ['DETART', [], ['c1']],
    ['ro', [], ['c2']],
    ['a', ['p1', 'p2'], ['c1']],
    ['zz', [], []],
  ])('filter %j keeps %j and %j', (q, pre, cus) => {
    const f = filterLabels(lists, q);
    expect(f.predefined.map((l) => l.id)).toEqual(pre);
    expect(f.custom.map((l) => l.id)).toEqual(cus);
  });

  it('finds a label on Enter by its exact text regardless of case only', () => {
    expect(findLabelIgnoringCase(lists, 'face')?.id).toBe('p1');
    expect(findLabelIgnoringCase(lists, '  DÉTARTRAGE ')?.id).toBe('c1');
    expect(findLabelIgnoringCase(lists, 'detartrage')).toBeNull();
    expect(findLabelIgnoringCase(lists, 'Fac')).toBeNull();
  });

  it.each([
    ['', 'Face', true, { kind: 'clear' }],
    ['   ', null, false, { kind: 'none' }],
    ['Face', 'Face', true, { kind: 'none' }],
    ['  Nouvelle vue ', 'Face', true, { kind: 'assign', text: 'Nouvelle vue' }],
    ['face', 'Face', true, { kind: 'assign', text: 'face' }],
  ])('Enter with %j on label %j → %j', (typed, current, has, result) => {
    expect(labelCommit(typed, current, has)).toEqual(result);
  });
});

describe('hashtag folding', () => {
  it.each([
    ['Gencive OK', [{ id: 'h1', label: 'suivi' }], 'Gencive OK\n#suivi'],
    ['  Gencive OK  \n', [{ id: 'h1', label: 'suivi' }, { id: 'h2', label: 'implant' }], 'Gencive OK\n#suivi #implant'],
    ['', [{ id: 'h1', label: 'suivi' }], '#suivi'],
    ['Voir #Implant demain', [{ id: 'h1', label: 'implant' }], 'Voir #Implant demain'],
    ['Voir #IMPLANT', [{ id: 'h1', label: 'implant' }, { id: 'h2', label: 'Suivi' }], 'Voir #IMPLANT\n#Suivi'],
    ['Texte', [], 'Texte'],
    ['Texte', [{ id: 'h1', label: 'a' }, { id: 'h2', label: 'A' }], 'Texte\n#a'],
  ])('%j with %j → %j', (notes, tags, folded) => {
    expect(foldHashtags(notes, tags)).toBe(folded);
  });
});

describe('note panel placement', () => {
  const win = { width: 1440, height: 900 };
  it.each([
    ['single', { left: 100, top: 80, width: 900, height: 600, multi: false }, win, { left: 120, top: 100, width: 520, height: 320 }],
    ['multi, large slot', { left: 0, top: 60, width: 700, height: 500, multi: true }, win, { left: 20, top: 80, width: 520, height: 320 }],
    ['multi, small slot', { left: 300, top: 60, width: 300, height: 200, multi: true }, win, { left: 320, top: 80, width: 360, height: 220 }],
    ['multi, medium slot', { left: 300, top: 60, width: 440, height: 300, multi: true }, win, { left: 320, top: 80, width: 400, height: 260 }],
    ['right edge', { left: 1200, top: 80, width: 400, height: 600, multi: false }, win, { left: 1440 - 520 - 8, top: 100, width: 520, height: 320 }],
    ['bottom edge', { left: 100, top: 880, width: 400, height: 600, multi: false }, win, { left: 120, top: 840, width: 520, height: 320 }],
    ['left/top edge', { left: -50, top: -40, width: 400, height: 600, multi: false }, win, { left: 8, top: 8, width: 520, height: 320 }],
    ['tiny window', { left: 100, top: 80, width: 400, height: 300, multi: false }, { width: 400, height: 300 }, { left: 8, top: 100, width: 520, height: 320 }],
  ])('%s', (_n, anchor, w, box) => {
    expect(notesPlacement(anchor, w)).toEqual(box);
  });

  it('keeps 60 px of a dragged panel inside the window', () => {
    expect(clampNotesDrag(-1000, -50, 520, win)).toEqual({ left: -460, top: 0 });
    expect(clampNotesDrag(5000, 5000, 520, win)).toEqual({ left: 1380, top: 860 });
    expect(clampNotesDrag(300, 200, 520, win)).toEqual({ left: 300, top: 200 });
  });
});

describe('thumbnail frame', () => {
  const a = 'asset://t/a.jpg';
  const b = 'asset://t/a.jpg?t=2';
  const size = { width: 300, height: 200 };
  const run = (events: [ThumbEvent, string | null][]) => events.reduce((st, [e, src]) => thumbStep(st, e, src), THUMB_START);
  const decodedA: [ThumbEvent, string] = [{ type: 'decoded', src: a, ...size }, a];
  it.each([
    ['no thumbnail made yet', [], null, { placeholder: true, under: null, shown: null, loading: null, missing: false }],
    ['loading (or loaded, not decoded yet): the placeholder, the image unseen over it', [], a,
      { placeholder: true, under: null, shown: null, loading: a, missing: false }],
    ['decoded: the picture over the placeholder until it is painted', [decodedA], a,
      { placeholder: true, under: null, shown: { src: a, ...size }, loading: null, missing: false }],
    ['painted: the picture alone', [decodedA, [{ type: 'painted', src: a }, a]], a,
      { placeholder: false, under: null, shown: { src: a, ...size }, loading: null, missing: false }],
    ['a newer thumbnail on its way: the picture stays, the new one loads unseen', [decodedA, [{ type: 'painted', src: a }, a]], b,
      { placeholder: false, under: null, shown: { src: a, ...size }, loading: b, missing: false }],
    ['the newer one decoded: over the older picture until painted',
      [decodedA, [{ type: 'painted', src: a }, a], [{ type: 'decoded', src: b, ...size }, b]], b,
      { placeholder: false, under: a, shown: { src: b, ...size }, loading: null, missing: false }],
    ['an older thumbnail decoding late changes nothing', [[{ type: 'decoded', src: a, ...size }, b]], b,
      { placeholder: true, under: null, shown: null, loading: b, missing: false }],
    ['the thumbnail unreadable: the mark only', [[{ type: 'failed', src: a }, a]], a,
      { placeholder: false, under: null, shown: null, loading: null, missing: true }],
    ['a newer thumbnail after an unreadable one', [[{ type: 'failed', src: a }, a]], b,
      { placeholder: true, under: null, shown: null, loading: b, missing: false }],
  ] as [string, [ThumbEvent, string | null][], string | null, unknown][])('%s', (_, events, src, layers) => {
    expect(thumbLayers(run(events), src)).toEqual(layers);
  });
});

describe('zoom indicator', () => {
  const rect = { x: 0.25, y: 0.5, w: 0.5, h: 0.25 };

  it('shows nothing when the whole photo is visible', () => {
    expect(zoomIndicatorBox({ x: 0, y: 0, w: 1, h: 1 }, { width: 120, height: 80 }, { width: 1200, height: 800 })).toBeNull();
  });

  it.each([
    // 3:2 picture fills a 120×80 box.
    ['fills', { width: 1200, height: 800 }, { left: 30, top: 40, width: 60, height: 20 }],
    // Portrait 2:3 picture: 53.33 px wide, centred with 33.33 px bars on each side.
    ['pillarboxed', { width: 800, height: 1200 }, { left: 120 / 2 - 80 * (2 / 3) / 2 + 0.25 * 80 * (2 / 3), top: 40, width: 0.5 * 80 * (2 / 3), height: 20 }],
    // 2:1 picture: 60 px high, 10 px bars above and below.
    ['letterboxed', { width: 1600, height: 800 }, { left: 30, top: 10 + 30, width: 60, height: 15 }],
  ])('%s', (_n, natural, box) => {
    const got = zoomIndicatorBox(rect, { width: 120, height: 80 }, natural)!;
    expect(got.left).toBeCloseTo(box.left, 6);
    expect(got.top).toBeCloseTo(box.top, 6);
    expect(got.width).toBeCloseTo(box.width, 6);
    expect(got.height).toBeCloseTo(box.height, 6);
  });

  it.each([
    [{}, { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }],
    [{ flipH: true }, { x: 0.6, y: 0.2, w: 0.3, h: 0.4 }],
    [{ flipV: true }, { x: 0.1, y: 0.4, w: 0.3, h: 0.4 }],
    // A quarter turn clockwise: the displayed top-left corner came from the source's bottom-left.
    [{ quarterTurns: 1 }, { x: 0.2, y: 0.6, w: 0.4, h: 0.3 }],
    [{ quarterTurns: 2 }, { x: 0.6, y: 0.4, w: 0.3, h: 0.4 }],
    [{ quarterTurns: 3 }, { x: 0.4, y: 0.1, w: 0.4, h: 0.3 }],
    [{ quarterTurns: 4 }, { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }],
  ])('maps the displayed rectangle back through %j', (t, expected) => {
    const got = rectInThumbnail({ x: 0.1, y: 0.2, w: 0.3, h: 0.4 }, t);
    for (const k of ['x', 'y', 'w', 'h'] as const) expect(got[k]).toBeCloseTo(expected[k], 9);
  });
});

describe('practice-software tooltip', () => {
  beforeAll(() => {
    vi.stubEnv('TZ', 'UTC');
  });
  afterAll(() => {
    vi.unstubAllEnvs();
  });

  it('lists one line per target, pick-ups as "Récupérée par", with a two-digit date when known', () => {
    expect(
      sentTooltip([
        { name: 'Cabinet', at: '2025-03-01T08:04:05Z', mode: 'import' },
        { name: 'Labo', at: '2024-12-09T17:30:00Z', mode: 'push' },
        { name: 'Autre', at: null, mode: 'push' },
        { name: 'Illisible', at: 'demain', mode: 'import' },
      ]),
    ).toBe(['Récupérée par Cabinet le 01/03/2025 à 08:04', 'Envoyée à Labo le 09/12/2024 à 17:30', 'Envoyée à Autre', 'Récupérée par Illisible'].join('\n'));
  });
});

describe('small rules of the strip', () => {
  it('gives the slot badge with the 1-based position', () => {
    expect(slotBadge({ scenarioStepPosition: 0, scenarioStepName: 'Face' })).toEqual({ text: '1 · Face', title: 'Slot 1 : Face' });
    expect(slotBadge({ scenarioStepPosition: null, scenarioStepName: 'Face' })).toBeNull();
  });

  it('keeps the edited thumbnail only for its photo and until the record is reloaded', () => {
    const e = { photoId: 'a', thumb: 'blob:x', stamp: undefined };
    expect(editedThumbnailApplies({ id: 'a' }, e)).toBe(true);
    expect(editedThumbnailApplies({ id: 'a', reloadStamp: 17 }, e)).toBe(false);
    expect(editedThumbnailApplies({ id: 'b' }, e)).toBe(false);
    expect(editedThumbnailApplies({ id: 'a', reloadStamp: 17 }, { ...e, stamp: 17 })).toBe(true);
  });

  it('re-renders an item only for displayed fields', () => {
    const p = { id: 'a', rating: 2, exifJson: '{}', width: 10 };
    expect(sameDisplayedRecord(p, { ...p, exifJson: '{"a":1}', width: 20 })).toBe(true);
    for (const change of [{ rating: 3 }, { colorLabel: 'red' }, { labelText: 'x' }, { reloadStamp: 5 }, { hasMetadata: true }, { cachedThumbnailPath: '/t.jpg' }])
      expect(sameDisplayedRecord(p, { ...p, ...change })).toBe(false);
  });

  it('asks the library for more only near the left end, when more exist and none are loading', () => {
    expect(shouldLoadMore(599, { hasMore: true, loading: false })).toBe(true);
    expect(shouldLoadMore(600, { hasMore: true, loading: false })).toBe(false);
    expect(shouldLoadMore(10, { hasMore: false, loading: false })).toBe(false);
    expect(shouldLoadMore(10, { hasMore: true, loading: true })).toBe(false);
    expect(shouldLoadMore(10, undefined)).toBe(false);
  });

  it('reads only reference-image drops', () => {
    expect(readReferenceDrop(JSON.stringify({ type: 'reference-images', images: [{ id: 1 }] }))).toEqual([{ id: 1 }]);
    expect(readReferenceDrop(JSON.stringify({ type: 'other', images: [] }))).toBeNull();
    expect(readReferenceDrop('not json')).toBeNull();
  });

  it('tidies menu separators', () => {
    const a = { label: 'A', onClick: () => undefined };
    const b = { label: 'B', onClick: () => undefined };
    const list: MenuEntry[] = ['separator', a, 'separator', 'separator', b, 'separator'];
    expect(tidyMenu(list)).toEqual([a, 'separator', b]);
  });
});

describe('virtual strip', () => {
  // Items are 120 px wide with 8 px between them (stride 128).
  it('has the geometry the style sheet uses', () => {
    expect([ITEM_WIDTH, ITEM_STRIDE]).toEqual([120, 128]);
    expect([trackWidth(0), trackWidth(1), trackWidth(500)]).toEqual([0, 120, 500 * 128 - 8]);
  });

  it.each<[string, [number, number, number, number, number], { first: number; last: number }]>([
    ['nothing to show', [0, 0, 1000, 0, 10], { first: 0, last: 0 }],
    ['at the start: 8 items in 1000 px, then the margin', [500, 0, 1000, 0, 10], { first: 0, last: 18 }],
    ['a short list renders whole', [7, 0, 1920, 0, 10], { first: 0, last: 7 }],
    ['an item whose right edge is just out of sight is not counted as seen', [500, 120, 256, 0, 0], { first: 1, last: 3 }],
    ['an item one pixel in sight is counted', [500, 119, 256, 0, 0], { first: 0, last: 3 }],
    ['in the middle, margin on both sides', [500, 200 * 128, 1000, 0, 10], { first: 190, last: 218 }],
    ['the track after the references (300 px in)', [500, 300 + 50 * 128, 512, 300, 2], { first: 48, last: 56 }],
    ['scrolled past the end of a list that shrank', [20, 100 * 128, 1000, 0, 10], { first: 20, last: 20 }],
    ['at the end', [500, 500 * 128 - 1000, 1000, 0, 10], { first: 482, last: 500 }],
    ['before the track (references in sight)', [500, 0, 400, 600, 3], { first: 0, last: 3 }],
  ])('visible range: %s', (_, [count, scrollLeft, viewport, trackLeft, overscan], want) => {
    expect(visibleRange(count, scrollLeft, viewport, trackLeft, overscan)).toEqual(want);
  });

  it.each<[string, [number, number, number, number], number]>([
    ['already in sight: unchanged', [3, 0, 0, 1000], 0],
    ['left of the view: its left edge at the left', [2, 0, 1000, 800], 256],
    ['right of the view: its right edge at the right', [20, 0, 0, 800], 20 * 128 + 120 - 800],
    ['half hidden on the right', [6, 0, 0, 800], 6 * 128 + 120 - 800],
    ['the track offset counts', [0, 250, 300, 800], 250],
    ['a strip narrower than an item shows its left edge', [5, 0, 0, 60], 640],
  ])('scroll to show: %s', (_, [index, trackLeft, scrollLeft, viewport], want) => {
    expect(scrollToShow(index, trackLeft, scrollLeft, viewport)).toBe(want);
  });

  it.each<[string, [number, number, number, number], boolean]>([
    ['wholly in sight', [1, 0, 0, 800], true],
    ['one pixel in sight on the left', [0, 0, 119, 800], true],
    ['just past the left edge', [0, 0, 120, 800], false],
    ['just past the right edge', [7, 0, 96, 800], false],
    ['no selection', [-1, 0, 0, 800], false],
  ])('item in view: %s', (_, [index, trackLeft, scrollLeft, viewport], want) => {
    expect(itemInView(index, trackLeft, scrollLeft, viewport)).toBe(want);
  });
});

describe('a thumbnail made anew while the list was read', () => {
  const listed = { id: 'a', cachedThumbnailPath: '/cache/a_cached_1.jpg' };
  const made = { path: '/cache/a_cached_2.jpg', stamp: 77, seq: 3 };
  test.each([
    ['made after the list was asked: the new one wins', made, 2, { cachedThumbnailPath: '/cache/a_cached_2.jpg', reloadStamp: 77 }],
    ['made before it was asked: the list already names it, or a later one', made, 3, { cachedThumbnailPath: '/cache/a_cached_1.jpg' }],
    ['nothing made: the list as read', undefined, 0, { cachedThumbnailPath: '/cache/a_cached_1.jpg' }],
  ])('%s', (_n, m, askedAt, want) => {
    const r = newerThumbnail(listed, undefined, m, askedAt);
    expect({ cachedThumbnailPath: r.cachedThumbnailPath, ...(r.reloadStamp ? { reloadStamp: r.reloadStamp } : {}) }).toEqual(want);
  });

  test('the page keeps its stamp for a thumbnail the list does not change', () => {
    expect(newerThumbnail(listed, { ...listed, reloadStamp: 5 }, undefined, 0).reloadStamp).toBe(5);
    expect(newerThumbnail(listed, { id: 'a', cachedThumbnailPath: '/old.jpg', reloadStamp: 5 }, undefined, 0).reloadStamp).toBeUndefined();
  });

  test.each([
    ['a newer cached thumbnail', { cachedThumbnailPath: '/c/2.jpg', thumbPath: '/t/a.jpg' }, { cachedThumbnailPath: '/c/2.jpg', thumbPath: '/t/a.jpg', reloadStamp: 9 }],
    ['the same thumbnail', { cachedThumbnailPath: '/c/1.jpg', thumbPath: '/t/a.jpg' }, null],
    ['no thumbnail at all', { cachedThumbnailPath: null, thumbPath: null }, null],
    ['no record', null, null],
  ])('the record read again after a failed load: %s', (_n, fresh, patch) => {
    expect(thumbnailPatch({ cachedThumbnailPath: '/c/1.jpg', thumbPath: '/t/a.jpg' }, fresh, 9)).toEqual(patch);
  });
});
