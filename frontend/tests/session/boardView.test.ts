// A board's photos in the library: the filter, the selection once loaded, leaving, and the snapshot.
import { describe, expect, it } from 'vitest';
import { boardSelection, boardSourceIds, enterBoard, leaveBoard, readBoardView } from '../../src/session/library/boardView';
import { initialLibraryFilters } from '../../src/session/library/libraryRules';
import type { PhotoRecord } from '../../src/session/types';

const rec = (id: string): PhotoRecord => ({ id });

describe('board view', () => {
  it('finds a board by its sources, each once', () => {
    const sources = { b: [rec('x'), rec('y'), rec('x')], empty: [] };
    expect(boardSourceIds(sources, 'b')).toEqual(['x', 'y']);
    expect(boardSourceIds(sources, 'empty')).toBeNull();
    expect(boardSourceIds(sources, 'other')).toBeNull();
    expect(boardSourceIds(sources, null)).toBeNull();
  });

  it('holds only the board photos, then brings the saved filters back and selects the board', () => {
    const before = { ...initialLibraryFilters({ sessionPatientId: 'p1' }), ratings: [4], photoIds: ['stale'] };
    const { view, filters } = enterBoard('b', ['x', 'y'], before);
    expect(filters).toEqual({ ...initialLibraryFilters(), photoIds: ['x', 'y'] });
    expect(view.savedFilters).toEqual({ ...before, photoIds: [] });
    const left = leaveBoard(view);
    expect(left.filters).toEqual({ ...before, photoIds: [] });
    expect(left.selection).toMatchObject({ currentId: 'b', viewMode: 'single', slots: [], multiSelected: [] });
  });

  it('selects all the photos once every one is loaded, the first 16 side by side', () => {
    const ids = Array.from({ length: 18 }, (_, i) => `p${i}`);
    const { view } = enterBoard('b', ids, initialLibraryFilters());
    expect(boardSelection(view, ids.slice(1).map(rec))).toBeNull();
    const s = boardSelection(view, [...ids].reverse().map(rec))!;
    expect(s.multiSelected).toEqual(ids);
    expect(s.slots.map((p) => p.id)).toEqual(ids.slice(0, 16));
    expect([s.viewMode, s.activeSlot, s.currentId]).toEqual(['multi', 0, 'p0']);
    expect(boardSelection(enterBoard('b', ['solo'], initialLibraryFilters()).view, [rec('solo')])).toMatchObject({ viewMode: 'single', slots: [], currentId: 'solo' });
  });

  it('reads a board view back from a snapshot, refusing a broken one', () => {
    const { view } = enterBoard('b', ['x'], initialLibraryFilters({ sessionPatientId: 'p1' }));
    expect(readBoardView(JSON.parse(JSON.stringify(view)))).toEqual(view);
    for (const bad of [null, 'b', { boardId: 'b', sourceIds: [] }, { boardId: 1, sourceIds: ['x'] }, { boardId: 'b', sourceIds: [2] }]) expect(readBoardView(bad)).toBeNull();
  });
});
