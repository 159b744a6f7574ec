// The library list through its hook, on a fake command table: the pages a
// (re)load reads, cancelling a load when the filters change, "more" pages,
// failures, and the drill-down memory coming back on the way up.
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { initialLibraryFilters, type GalleryPhoto, type LibraryFilters } from '../../src/session/library/libraryRules';
import { useLibrary, type LibrarySnapshot } from '../../src/session/library/useLibrary';

/** A catalog of `total` photos, newest first, two patients taking turns. */
function catalog(total: number) {
  return (args: Record<string, unknown>) => {
    const p = args.params as { offset: number; limit: number; ratings: number[] | null; patientIds: string[] | null };
    let all: GalleryPhoto[] = Array.from({ length: total }, (_, i) => ({ id: `ph${i}`, patientId: i % 2 ? 'B' : 'A', rating: i % 6 }));
    if (p.ratings) all = all.filter((x) => p.ratings!.includes(x.rating ?? 0));
    if (p.patientIds) all = all.filter((x) => p.patientIds!.includes(x.patientId!));
    const page = all.slice(p.offset, p.offset + p.limit);
    return { photos: page, hasMore: p.offset + page.length < all.length, totalCount: all.length };
  };
}

const searches = (fake: FakeBridge) =>
  fake.calls.filter((c) => c.cmd === 'gallery_search').map((c) => {
    const p = c.args.params as { offset: number; limit: number };
    return [p.offset, p.limit];
  });

const snapshot = (loadedCount: number): LibrarySnapshot => ({
  filters: initialLibraryFilters(),
  scroll: { top: 0, anchorId: null, anchorOffset: 0 },
  loadedCount,
});

function mount(opts: { active?: boolean; restore?: LibrarySnapshot | null; filters?: Partial<LibraryFilters> } = {}) {
  return renderHook((p: { active: boolean }) => useLibrary({ active: p.active, initialFilters: { ...initialLibraryFilters(), ...opts.filters }, restore: opts.restore ?? null }), {
    initialProps: { active: opts.active ?? true },
  });
}

let fake: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge({ gallery_search: catalog(5200) });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('loading the library list', () => {
  it.each([
    [2345, [[0, 500], [500, 500], [1000, 500], [1500, 500], [2000, 400]], 2400],
    [5000, [[0, 500], [500, 500], [1000, 500], [1500, 500], [2000, 500], [2500, 500]], 3000],
    [0, [[0, 100]], 100],
  ])('a restored loaded count of %i reads pages %j', async (count, pages, loaded) => {
    const { result } = mount({ restore: snapshot(count) });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(searches(fake)).toEqual(pages);
    expect(result.current.photos).toHaveLength(loaded);
    expect(result.current.totalCount).toBe(5200);
    expect(result.current.hasMore).toBe(true);
  });

  it('stays idle while the tab is closed, loads when it opens, and reloads the same count', async () => {
    const { result, rerender } = mount({ active: false });
    await act(async () => undefined);
    expect(searches(fake)).toEqual([]);
    rerender({ active: true });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    await act(async () => void (await result.current.loadMore()));
    expect(searches(fake)).toEqual([[0, 100], [100, 100]]);
    expect(result.current.photos).toHaveLength(200);
    // closing and opening the tab again: same filters, the loaded count is read again in one page
    rerender({ active: false });
    rerender({ active: true });
    await waitFor(() => expect(searches(fake)).toHaveLength(3));
    expect(searches(fake)[2]).toEqual([0, 200]);
  });

  it('a change of filters cancels the running load: its late answer is dropped', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const real = catalog(5200);
    fake.handlers.gallery_search = (args) => new Promise((resolve) => answers.push(() => resolve(real(args))));
    const { result } = mount();
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => result.current.setFilters((f) => ({ ...f, ratings: [5] })));
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]!(undefined));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.photos.every((p) => p.rating === 5)).toBe(true);
    // the first (unfiltered) answer arrives last and changes nothing
    await act(async () => answers[0]!(undefined));
    expect(result.current.photos.every((p) => p.rating === 5)).toBe(true);
  });

  it('"more" adds 100 after the last page and skips records already there', async () => {
    const { result } = mount({ restore: snapshot(250) });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.photos).toHaveLength(300);
    await act(async () => void (await result.current.loadMore()));
    expect(searches(fake)[searches(fake).length - 1]).toEqual([300, 100]);
    expect(new Set(result.current.photos.map((p) => p.id)).size).toBe(400);
  });

  it('a failed search logs, keeps the grid as it was and stops loading more', async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.loaded).toBe(true));
    fake.handlers.gallery_search = () => {
      throw 'base verrouillée';
    };
    await act(async () => void (await result.current.loadMore()));
    const logs = fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => JSON.stringify(c.args));
    expect(logs.some((l) => l.includes("la suite de la grille n'a pas pu être chargée"))).toBe(true);
    expect(result.current.photos).toHaveLength(100);
    expect(result.current.hasMore).toBe(false);
    const before = fake.calls.length;
    await act(async () => void (await result.current.loadMore()));
    expect(fake.calls.slice(before).filter((c) => c.cmd === 'gallery_search')).toHaveLength(0);
  });
});

describe('drill-down and back', () => {
  const where = { scroll: { top: 1200, anchorId: 'ph37', anchorOffset: 24, pending: true }, selectedPhotoId: 'ph37' };

  it('back from a patient returns to the loaded count, the anchor and the selected photo', async () => {
    const { result } = mount({ restore: snapshot(700) });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.registerPosition(() => where));
    act(() => result.current.drill('patientId', 'A'));
    await waitFor(() => expect(result.current.loaded && result.current.filters.patientId === 'A').toBe(true));
    expect(result.current.pendingScroll?.mem.top).toBe(0);
    const n = searches(fake).length;
    act(() => result.current.back('patientId'));
    await waitFor(() => expect(result.current.loaded && result.current.filters.patientId === null).toBe(true));
    expect(searches(fake).slice(n).map(([, limit]) => limit)).toEqual([500, 200]);
    expect(result.current.pendingScroll?.mem).toMatchObject({ top: 1200, anchorId: 'ph37', anchorOffset: 24 });
    expect(result.current.rememberedId).toBe('ph37');
  });

  it('after a rating filter changed meanwhile, going back starts at the top with one page', async () => {
    const { result } = mount({ restore: snapshot(700) });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.registerPosition(() => where));
    act(() => result.current.drill('patientId', 'A'));
    act(() => result.current.setFilters((f) => ({ ...f, ratings: [2] })));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    const n = searches(fake).length;
    // removing the patient filter (its chip, or "Tous les patients") is going back
    act(() => result.current.setFilters((f) => ({ ...f, patientId: null })));
    await waitFor(() => expect(result.current.loaded && result.current.filters.patientId === null).toBe(true));
    expect(searches(fake).slice(n)).toEqual([[0, 100]]);
    expect(result.current.pendingScroll?.mem).toMatchObject({ top: 0, anchorId: null });
    expect(result.current.rememberedId).toBeNull();
  });

  it('the snapshot carries filters (without the id filter), position, count and drill memory', async () => {
    const { result } = mount({ filters: { photoIds: ['x'], ratings: [4] } });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.registerPosition(() => where));
    act(() => result.current.drill('capturedDay', '2024-03-12'));
    const s = result.current.snapshot();
    expect(s.filters).toMatchObject({ ratings: [4], photoIds: [], capturedDay: '2024-03-12' });
    expect(s.scroll).toEqual({ top: 1200, anchorId: 'ph37', anchorOffset: 24 });
    expect(s.drill?.capturedDay?.value).toBe('2024-03-12');
  });
});
