// The library's list: filters, the pages read through `gallery_search`, the
// "more" pages, pulled records, the drill-down and scroll memories and the
// snapshot that brings them back. Loads only while the library tab is open;
// a change of filters cancels the load that runs.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storageGet } from '../../foundation/storage';
import type { PhotoRecord } from '../types';
import {
  DEMO_MODE_KEY,
  drillBack,
  drillDown,
  excludeDemoFrom,
  filtersKey,
  gallerySearchParams,
  initialLibraryFilters,
  lastPageOffsetAfterLoad,
  LIBRARY_LOG,
  libraryLoadTarget,
  loadedCountWithoutPulled,
  loadMorePage,
  mergeMorePage,
  nextLoadPage,
  TOP_SCROLL,
  type DrillKey,
  type DrillMemory,
  type GalleryPhoto,
  type GallerySearchResult,
  type LibraryFilters,
  type ScrollMemory,
} from './libraryRules';

/** What the session screen's snapshot keeps of the library. */
export interface LibrarySnapshot {
  /** Without the id filter. */
  filters: LibraryFilters;
  scroll: { top: number; anchorId: string | null; anchorOffset: number };
  loadedCount: number;
  drill?: DrillMemory;
}

/** Where the grid is, as the grid reports it (for drill-downs and snapshots). */
export type GridPosition = () => { scroll: ScrollMemory; selectedPhotoId: string | null };

export interface UseLibraryOptions {
  /** The library tab is open: only then does the list load. */
  active: boolean;
  initialFilters: LibraryFilters;
  restore?: LibrarySnapshot | null;
  /** The photo the restored screen had selected: selected again once loaded. */
  restoreSelectedId?: string | null;
  /** A restored board view: the list starts on its photos alone. */
  initialPhotoIds?: string[] | null;
}

const DRILL_KEYS: DrillKey[] = ['patientId', 'capturedDay'];

function readSnapshotFilters(base: LibraryFilters, r: LibrarySnapshot | null | undefined): LibraryFilters {
  if (!r?.filters || typeof r.filters !== 'object') return base;
  return { ...initialLibraryFilters(), ...r.filters, photoIds: [] };
}

export function useLibrary(o: UseLibraryOptions) {
  const restore = o.restore ?? null;
  const [filters, setFiltersState] = useState<LibraryFilters>(() =>
    o.initialPhotoIds?.length ? { ...initialLibraryFilters(), photoIds: [...o.initialPhotoIds] } : readSnapshotFilters(o.initialFilters, restore),
  );
  const [photos, setPhotos] = useState<GalleryPhoto[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [hasMore, setHasMore] = useState(false);
  const [totalCount, setTotalCount] = useState(0);
  const [failed, setFailed] = useState(false);
  /** The filters (as their key) of the loaded list. */
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const [reloadToken, setReloadToken] = useState(0);
  /** A scroll position for the grid to apply once the list is there. */
  const [pendingScroll, setPendingScroll] = useState<{ mem: ScrollMemory; seq: number } | null>(() =>
    restore?.scroll ? { mem: { ...TOP_SCROLL, ...restore.scroll, pending: true }, seq: 1 } : null,
  );
  /** The photo a drill-back (or a restored snapshot) selects once loaded. */
  const [rememberedId, setRememberedId] = useState<string | null>(() => (restore ? (o.restoreSelectedId ?? null) : null));

  const filtersRef = useRef(filters);
  filtersRef.current = filters;
  const photosRef = useRef(photos);
  photosRef.current = photos;
  const drillRef = useRef<DrillMemory>(restore?.drill ?? {});
  const drillBackCount = useRef<number | null>(restore && restore.loadedCount > 0 ? restore.loadedCount : null);
  const loadedKey = useRef<string | null>(null);
  const lastPageOffset = useRef(0);
  const generation = useRef(0);
  const busy = useRef({ loading: false, more: false, hasMore: false, failed: false });
  busy.current.hasMore = hasMore;
  busy.current.failed = failed;
  const position = useRef<GridPosition | null>(null);
  const scrollSeq = useRef(1);

  const key = useMemo(() => filtersKey(filters), [filters]);

  // ---- (re)load -----------------------------------------------------------------
  useEffect(() => {
    if (!o.active) return;
    const gen = ++generation.current;
    const f = filtersRef.current;
    const target = libraryLoadTarget({
      sameFilters: loadedKey.current === key,
      loadedCount: loadedCountWithoutPulled(photosRef.current),
      drillBackCount: drillBackCount.current,
    });
    drillBackCount.current = null;
    const excludeDemo = excludeDemoFrom(storageGet(DEMO_MODE_KEY));
    busy.current.loading = true;
    setLoading(true);
    void (async () => {
      const got: GalleryPhoto[] = [];
      const seen = new Set<string>();
      let last: { hasMore: boolean; count: number } | undefined;
      let total = 0;
      try {
        for (let page = nextLoadPage(target, 0); page; page = nextLoadPage(target, got.length, last)) {
          const r = await invoke<GallerySearchResult>('gallery_search', { params: gallerySearchParams(f, { ...page, excludeDemo }) });
          if (gen !== generation.current) return;
          const list = Array.isArray(r?.photos) ? r.photos : [];
          for (const p of list) {
            if (seen.has(p.id)) continue;
            seen.add(p.id);
            got.push(p);
          }
          last = { hasMore: !!r?.hasMore, count: list.length };
          total = Number(r?.totalCount) || 0;
        }
      } catch (e) {
        if (gen !== generation.current) return;
        logger.error(LIBRARY_LOG.searchFailed, errorText(e));
        busy.current.loading = false;
        setLoading(false);
        setFailed(true);
        return;
      }
      // Pulled records the new list does not hold stay (the viewer may show one).
      const pulled = photosRef.current.filter((p) => p._pulled && !seen.has(p.id));
      const next = [...got, ...pulled];
      photosRef.current = next;
      setPhotos(next);
      setHasMore(!!last?.hasMore);
      setTotalCount(total);
      setFailed(false);
      lastPageOffset.current = lastPageOffsetAfterLoad(got.length);
      loadedKey.current = key;
      busy.current.loading = false;
      setLoading(false);
      setLoadedFor(key);
    })();
    return () => {
      if (gen === generation.current) {
        generation.current += 1;
        busy.current.loading = false;
        setLoading(false);
      }
    };
  }, [o.active, key, reloadToken]);

  // ---- "more" ---------------------------------------------------------------------
  const loadMore = useCallback(async () => {
    const b = busy.current;
    if (b.loading || b.more || !b.hasMore || b.failed) return;
    const gen = generation.current;
    const page = loadMorePage(lastPageOffset.current);
    b.more = true;
    setLoadingMore(true);
    try {
      const excludeDemo = excludeDemoFrom(storageGet(DEMO_MODE_KEY));
      const r = await invoke<GallerySearchResult>('gallery_search', { params: gallerySearchParams(filtersRef.current, { ...page, excludeDemo }) });
      if (gen !== generation.current) return;
      const list = Array.isArray(r?.photos) ? r.photos : [];
      const next = mergeMorePage(photosRef.current, list);
      photosRef.current = next;
      setPhotos(next);
      lastPageOffset.current = page.offset;
      setHasMore(!!r?.hasMore && list.length > 0);
      setTotalCount(Number(r?.totalCount) || 0);
    } catch (e) {
      if (gen !== generation.current) return;
      logger.error(LIBRARY_LOG.moreFailed, errorText(e));
      setFailed(true);
    } finally {
      b.more = false;
      setLoadingMore(false);
    }
  }, []);

  // ---- filters, drill-down and back ----------------------------------------------
  const setFilters = useCallback((next: LibraryFilters | ((f: LibraryFilters) => LibraryFilters)) => {
    const cur = filtersRef.current;
    const wanted = typeof next === 'function' ? next(cur) : next;
    let scrollSet = false;
    for (const k of DRILL_KEYS) {
      if (!cur[k] || wanted[k]) continue;
      // Leaving a drill-down (its filter removed): back where it was when nothing else changed.
      const back = drillBack(drillRef.current, k, { ...wanted, [k]: cur[k] });
      drillRef.current = back.memory;
      if (back.restore) {
        drillBackCount.current = back.restore.loadedCount;
        scrollSeq.current += 1;
        setPendingScroll({ mem: { ...back.restore.scroll, pending: true }, seq: scrollSeq.current });
        setRememberedId(back.restore.selectedPhotoId);
        scrollSet = true;
      }
    }
    if (!scrollSet && filtersKey(wanted) !== filtersKey(cur)) {
      // Other filters: the grid starts at the top.
      scrollSeq.current += 1;
      setPendingScroll({ mem: TOP_SCROLL, seq: scrollSeq.current });
    }
    filtersRef.current = wanted;
    setFiltersState(wanted);
  }, []);

  /** Drills into a patient or a day: remembers where the grid is, sets the filter, goes to the top. */
  const drill = useCallback((k: DrillKey, value: string) => {
    const cur = filtersRef.current;
    if (cur[k] === value) return;
    const where = position.current?.() ?? { scroll: TOP_SCROLL, selectedPhotoId: null };
    const down = drillDown(drillRef.current, k, value, cur, {
      scroll: where.scroll,
      loadedCount: loadedCountWithoutPulled(photosRef.current),
      selectedPhotoId: where.selectedPhotoId,
    });
    drillRef.current = down.memory;
    scrollSeq.current += 1;
    setPendingScroll({ mem: TOP_SCROLL, seq: scrollSeq.current });
    setRememberedId(null);
    filtersRef.current = down.filters;
    setFiltersState(down.filters);
  }, []);

  const back = useCallback((k: DrillKey) => setFilters((f) => ({ ...f, [k]: null })), [setFilters]);

  // ---- records ------------------------------------------------------------------------
  const patchPhoto = useCallback((id: string, patch: Partial<PhotoRecord>) => {
    setPhotos((list) => {
      if (!list.some((p) => p.id === id)) return list;
      const next = list.map((p) => (p.id === id ? { ...p, ...patch } : p));
      photosRef.current = next;
      return next;
    });
  }, []);
  const removePhotos = useCallback((ids: readonly string[]) => {
    const gone = new Set(ids);
    const cur = photosRef.current;
    const next = cur.filter((p) => !gone.has(p.id));
    if (next.length === cur.length) return;
    const counted = cur.filter((p) => gone.has(p.id) && !p._pulled).length;
    photosRef.current = next;
    setPhotos(next);
    if (counted) setTotalCount((n) => Math.max(0, n - counted));
  }, []);
  /** A photo opened from outside the filters (thread, composition): present but not a tile. */
  const pull = useCallback((p: GalleryPhoto) => {
    setPhotos((list) => {
      if (list.some((x) => x.id === p.id)) return list;
      const next = [...list, { ...p, _pulled: true }];
      photosRef.current = next;
      return next;
    });
  }, []);
  const reload = useCallback(() => setReloadToken((n) => n + 1), []);

  useEffect(
    () =>
      listenSafe<{ photoId: string; cachedThumbnailPath: string }>('thumbnail-generated', (e) => {
        const p = e.payload;
        if (p?.photoId) patchPhoto(p.photoId, { cachedThumbnailPath: p.cachedThumbnailPath, reloadStamp: Date.now() });
      }),
    [patchPhoto],
  );

  // ---- grid position and snapshot -----------------------------------------------------
  const registerPosition = useCallback((fn: GridPosition | null) => {
    position.current = fn;
  }, []);
  const consumeScroll = useCallback((seq: number) => setPendingScroll((p) => (p && p.seq === seq ? null : p)), []);
  const consumeRemembered = useCallback(() => setRememberedId(null), []);

  const snapshot = useCallback((): LibrarySnapshot => {
    const where = position.current?.();
    const s = where?.scroll ?? TOP_SCROLL;
    return {
      filters: { ...filtersRef.current, photoIds: [] },
      scroll: { top: s.top, anchorId: s.anchorId, anchorOffset: s.anchorOffset },
      loadedCount: loadedCountWithoutPulled(photosRef.current),
      drill: drillRef.current,
    };
  }, []);

  return {
    filters,
    setFilters,
    drill,
    back,
    photos,
    loading,
    loadingMore,
    /** More exist and loading more has not failed. */
    hasMore: hasMore && !failed,
    totalCount,
    /** The list holds the current filters' photos (not an older list while a load runs). */
    loaded: loadedFor === key && !loading,
    filtersKey: key,
    loadMore,
    reload,
    patchPhoto,
    removePhotos,
    pull,
    pendingScroll,
    consumeScroll,
    rememberedId,
    consumeRemembered,
    registerPosition,
    snapshot,
    /** The drill-down memory (read-only view, for tests and the snapshot). */
    drillMemory: () => drillRef.current,
  };
}

export type LibraryApi = ReturnType<typeof useLibrary>;
