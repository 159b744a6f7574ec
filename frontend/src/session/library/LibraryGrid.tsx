// The library grid: the photos of every patient as tiles (the filmstrip's
// items), newest first, grouped by patient, under a bar of drill-back, count,
// size, grouping and preview buttons. Only the rows in sight are mounted:
// rows have fixed heights, so every tile's place is known without measuring,
// which also lets the scroll position be kept by an anchor tile.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ImageOff, Loader2 } from 'lucide-react';
import { ContextMenu } from '../ContextMenu';
import type { MenuEntry } from '../menu';
import type { ColorKey, PhotoRecord } from '../types';
import { FilmstripItem, type ItemActions, type Mods } from '../filmstrip/FilmstripItem';
import type { LabelChange } from '../filmstrip/LabelEditor';
import { captureScroll, restoredScrollTop, SCROLL_HOLD_MS, SCROLL_REAPPLY_MS, selectionScrollTop, shouldLoadMore, type GalleryPhoto, type ScrollMemory } from './libraryRules';
import {
  allPhotosOfTitle,
  barCountText,
  groupTiles,
  isBoardPhoto,
  gridColumns,
  gridLayout,
  LIBRARY_TEXT,
  LIBRARY_TILE_SIZES,
  libraryTiles,
  photoCountText,
  TILE_INFO_H,
  visibleRows,
  type TileSize,
} from './libraryView';
import type { GridPosition } from './useLibrary';
import './library.css';

export interface LibraryGridProps {
  /** The screen's visible list of the library source (sorted oldest first, filtered). */
  visible: GalleryPhoto[];
  currentId: string | null;
  multiSelectedIds: ReadonlySet<string>;
  multiViewIds: readonly string[];
  patientFilter: string | null;
  dayFilter: string | null;
  totalCount: number;
  loading: boolean;
  /** The list holds the current filters' photos. */
  loaded: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  onLoadMore: () => void;
  tileSize: TileSize;
  onTileSize: (s: TileSize) => void;
  grouping: boolean;
  onGrouping: (on: boolean) => void;
  paneOpen: boolean;
  onTogglePane: () => void;
  onBackPatient: () => void;
  onBackDay: () => void;
  onDrillPatient: (patientId: string) => void;
  onSelect: (p: PhotoRecord, mods: Mods) => void;
  onDoubleClick: (p: PhotoRecord) => void;
  onRate: (p: PhotoRecord, rating: number) => void;
  onColor: (p: PhotoRecord, c: ColorKey) => void;
  onLabelChanged: (photoId: string, l: LabelChange) => void;
  notesPhotoId: string | null;
  onToggleNotes: (photoId: string) => void;
  contextMenu: (p: PhotoRecord) => MenuEntry[];
  sentTooltips?: Readonly<Record<string, string>>;
  /** A position the grid applies once its list is loaded. */
  pendingScroll: { mem: ScrollMemory; seq: number } | null;
  onScrollApplied: (seq: number) => void;
  registerPosition: (fn: GridPosition | null) => void;
  /** The tiles in display order and the column count (arrow keys). */
  onLayout?: (l: { order: GalleryPhoto[]; columns: number }) => void;
  /** The photo a drill-back remembered: selected once the list is loaded. */
  rememberedId?: string | null;
  onRemembered?: (id: string | null) => void;
  /** With nothing selected, select the first tile that is not a composite board (the pane is open). */
  autoSelect?: boolean;
}

/** False for the first frame after mounting, then true. */
export function useAfterFirstFrame(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const id = requestAnimationFrame(() => setReady(true));
    return () => cancelAnimationFrame(id);
  }, []);
  return ready;
}

interface Restoring {
  mem: ScrollMemory;
  /** Held exactly until then … */
  holdUntil: number;
  /** … and re-applied on changes until then. */
  until: number;
}

export function LibraryGrid(props: LibraryGridProps) {
  const { visible, currentId, multiSelectedIds, multiViewIds, patientFilter, dayFilter, tileSize, grouping } = props;
  const latest = useRef(props);
  latest.current = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800, width: 900 });
  const [menu, setMenu] = useState<{ x: number; y: number; entries: MenuEntry[] } | null>(null);
  // The first frame mounts only the rows in sight; the margin around them comes a frame later.
  const warm = useAfterFirstFrame();

  const tiles = useMemo(() => libraryTiles(visible), [visible]);
  const groups = useMemo(() => groupTiles(tiles, grouping, patientFilter), [tiles, grouping, patientFilter]);
  const columns = gridColumns(view.width, tileSize);
  const layout = useMemo(() => gridLayout(tiles, groups, columns, tileSize), [tiles, groups, columns, tileSize]);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const multi = useMemo(() => new Set(multiViewIds), [multiViewIds]);

  useEffect(() => {
    latest.current.onLayout?.({ order: layout.order, columns: layout.columns });
  }, [layout]);

  // Once loaded: the remembered photo, else (pane open, nothing selected) the first tile that is not a board.
  // These selections are the grid's own: they do not scroll it (see selectionScrollTop).
  const { loaded, rememberedId, autoSelect } = props;
  const ownSelection = useRef<string | null>(null);
  useEffect(() => {
    if (!loaded) return;
    const p = latest.current;
    if (rememberedId) {
      const id = layout.place.has(rememberedId) ? rememberedId : null;
      if (id && id !== currentId) ownSelection.current = id;
      p.onRemembered?.(id);
      return;
    }
    if (!autoSelect) return;
    if (currentId && p.visible.some((x) => x.id === currentId)) return;
    const first = layout.order.find((x) => !isBoardPhoto(x));
    if (!first) return;
    if (first.id !== currentId) ownSelection.current = first.id;
    p.onSelect(first, { ctrl: false, shift: false });
  }, [loaded, rememberedId, autoSelect, currentId, layout]);

  // ---- where the grid is --------------------------------------------------------
  const capture = useCallback((): ScrollMemory => {
    const el = scroller.current;
    const l = layoutRef.current;
    const top = el?.scrollTop ?? 0;
    const h = el?.clientHeight || view.height;
    const rowH = LIBRARY_TILE_SIZES[latest.current.tileSize].height + TILE_INFO_H;
    const list = l.order.map((p) => ({ id: p.id, top: l.place.get(p.id)!.top, height: rowH }));
    return captureScroll(list, top, h, latest.current.currentId);
  }, [view.height]);
  useEffect(() => {
    props.registerPosition(() => ({ scroll: capture(), selectedPhotoId: latest.current.currentId }));
    return () => props.registerPosition(null);
  }, [capture]);

  // ---- scroll keeping -------------------------------------------------------------
  const restoring = useRef<Restoring | null>(null);
  const apply = useCallback(() => {
    const r = restoring.current;
    const el = scroller.current;
    if (!r || !el) return;
    if (Date.now() > r.until) {
      restoring.current = null;
      return;
    }
    const l = layoutRef.current;
    const top = restoredScrollTop(r.mem, (id) => l.place.get(id)?.top ?? null);
    if (Math.abs(el.scrollTop - top) >= 1) el.scrollTop = top;
    setView((v) => (v.top === el.scrollTop ? v : { ...v, top: el.scrollTop }));
  }, []);
  const startRestoring = useCallback(
    (mem: ScrollMemory) => {
      const now = Date.now();
      restoring.current = { mem, holdUntil: now + SCROLL_HOLD_MS, until: now + SCROLL_REAPPLY_MS };
      apply();
    },
    [apply],
  );
  // Tile size and grouping: the tile at the top stays at the top.
  const keepPlace = (change: () => void) => {
    const mem = capture();
    restoring.current = { mem, holdUntil: Date.now() + SCROLL_HOLD_MS, until: Date.now() + SCROLL_REAPPLY_MS };
    change();
  };
  useLayoutEffect(() => {
    if (restoring.current) apply();
  }, [layout, apply]);
  // A position asked by the list (drill-down, drill-back, snapshot), once the list is loaded.
  const pending = props.pendingScroll;
  useLayoutEffect(() => {
    if (!pending || !props.loaded) return;
    startRestoring(pending.mem);
    latest.current.onScrollApplied(pending.seq);
  }, [pending, props.loaded, startRestoring]);
  // The user takes over at the first wheel, press or key.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const stop = () => {
      restoring.current = null;
    };
    el.addEventListener('wheel', stop, { passive: true });
    el.addEventListener('pointerdown', stop);
    window.addEventListener('keydown', stop);
    return () => {
      el.removeEventListener('wheel', stop);
      el.removeEventListener('pointerdown', stop);
      window.removeEventListener('keydown', stop);
    };
  }, []);

  // The selected tile is scrolled into view (nearest edge), unless a position is being restored.
  useLayoutEffect(() => {
    const madeByGrid = ownSelection.current !== null && ownSelection.current === currentId;
    ownSelection.current = null;
    const el = scroller.current;
    if (!el || !currentId) return;
    const place = layoutRef.current.place.get(currentId);
    if (!place) return;
    const r = restoring.current;
    const top = selectionScrollTop({
      scrollTop: el.scrollTop,
      viewportHeight: el.clientHeight || view.height,
      tileTop: place.top,
      rowHeight: LIBRARY_TILE_SIZES[tileSize].height + TILE_INFO_H,
      held: !!r && Date.now() <= r.holdUntil,
      madeByGrid,
    });
    if (top !== null) {
      el.scrollTop = top;
      setView((v) => ({ ...v, top: el.scrollTop }));
    }
    // only when the selection changes
  }, [currentId]);

  // ---- size of the viewport ---------------------------------------------------------
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView((v) => {
      const next = { top: el.scrollTop, height: el.clientHeight || v.height, width: el.clientWidth || v.width };
      return next.top === v.top && next.height === v.height && next.width === v.width ? v : next;
    });
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    window.addEventListener('resize', measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, []);

  // ---- more photos near the bottom ----------------------------------------------------
  const checkMore = useCallback(() => {
    const el = scroller.current;
    const p = latest.current;
    if (!el || !p.loaded) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (shouldLoadMore(distance, p.hasMore, p.loading || p.loadingMore)) p.onLoadMore();
  }, []);
  useEffect(() => {
    checkMore();
  }, [layout, props.hasMore, props.loaded, props.loadingMore, checkMore]);
  const frame = useRef(0);
  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = scroller.current;
      if (!el) return;
      setView((v) => (v.top === el.scrollTop ? v : { ...v, top: el.scrollTop }));
      checkMore();
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // ---- tiles ------------------------------------------------------------------------
  const actions = useMemo<ItemActions>(() => {
    const fresh = (p: PhotoRecord) => latest.current.visible.find((x) => x.id === p.id) ?? p;
    return {
      select: (p, mods) => latest.current.onSelect(fresh(p), mods),
      rate: (p, r) => latest.current.onRate(fresh(p), r),
      color: (p, c) => latest.current.onColor(fresh(p), c),
      labelChanged: (id, l) => latest.current.onLabelChanged(id, l),
      toggleNotes: (id) => latest.current.onToggleNotes(id),
      openMenu: (p, x, y) => setMenu({ x, y, entries: latest.current.contextMenu(fresh(p)) }),
      doubleClick: (p) => latest.current.onDoubleClick(fresh(p)),
    };
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);

  const [firstRow, endRow] = visibleRows(layout.rows, view.top, view.height, warm ? 600 : 0);
  const size = LIBRARY_TILE_SIZES[tileSize];
  const everythingLoaded = !props.hasMore && !props.loadingMore;
  const canPreview = props.paneOpen || !!currentId;

  return (
    <div className="lib-grid-root" data-testid="library-grid" data-tile-size={tileSize} data-columns={layout.columns} data-tile-count={tiles.length}>
      <div className="lib-bar">
        {patientFilter && (
          <button type="button" className="lib-back" title={LIBRARY_TEXT.allPatientsTitle} onClick={props.onBackPatient}>
            ← {LIBRARY_TEXT.allPatients}
          </button>
        )}
        {dayFilter && (
          <button type="button" className="lib-back" title={LIBRARY_TEXT.allDatesTitle} onClick={props.onBackDay}>
            ← {LIBRARY_TEXT.allDates}
          </button>
        )}
        <span className="lib-count" data-testid="library-count">
          {barCountText(props.totalCount, tiles.length, dayFilter)}
        </span>
        <span className="lib-spacer" />
        <div className="lib-sizes" role="group" aria-label="Taille des vignettes">
          {(['S', 'M', 'L'] as TileSize[]).map((s) => (
            <button
              key={s}
              type="button"
              className={s === tileSize ? 'selected' : ''}
              aria-pressed={s === tileSize}
              title={LIBRARY_TILE_SIZES[s].title}
              onClick={() => s !== tileSize && keepPlace(() => props.onTileSize(s))}
            >
              {s}
            </button>
          ))}
        </div>
        {!patientFilter && (
          <button
            type="button"
            className={grouping ? 'selected' : ''}
            aria-pressed={grouping}
            title={grouping ? LIBRARY_TEXT.groupTitleOn : LIBRARY_TEXT.groupTitleOff}
            onClick={() => keepPlace(() => props.onGrouping(!grouping))}
          >
            {LIBRARY_TEXT.groupOn}
          </button>
        )}
        <button
          type="button"
          className={props.paneOpen ? 'selected' : ''}
          aria-pressed={props.paneOpen}
          disabled={!canPreview}
          title={props.paneOpen ? LIBRARY_TEXT.previewHide : LIBRARY_TEXT.previewShow}
          onClick={props.onTogglePane}
        >
          {LIBRARY_TEXT.preview}
        </button>
      </div>
      <div ref={scroller} className="lib-scroller" onScroll={onScroll} role="listbox" aria-label="Photos de la bibliothèque" aria-multiselectable>
        {tiles.length === 0 ? (
          <div className="lib-empty">
            {props.loading ? <Loader2 size={16} className="lib-spin" aria-hidden /> : <ImageOff size={16} aria-hidden />}
            <span>{props.loading ? LIBRARY_TEXT.loading : LIBRARY_TEXT.empty}</span>
          </div>
        ) : (
          <div className="lib-canvas" style={{ height: layout.height }}>
            {layout.rows.slice(firstRow, endRow).map((row) =>
              row.kind === 'head' ? (
                <div key={`h:${row.group.key}`} className="lib-group-head" style={{ top: row.top, height: row.height }} data-patient-id={row.group.patientId ?? ''}>
                  <span className="lib-initials">{row.group.initials}</span>
                  <span className="lib-group-name">{row.group.name}</span>
                  {row.group.patientId && (
                    <button type="button" className="link lib-group-link" title={allPhotosOfTitle(row.group.name)} onClick={() => props.onDrillPatient(row.group.patientId!)}>
                      {LIBRARY_TEXT.allHisPhotos}
                    </button>
                  )}
                  {everythingLoaded && <span className="lib-group-count">{photoCountText(row.group.photos.length)}</span>}
                </div>
              ) : (
                <div
                  key={`r:${row.photos[0]!.id}`}
                  className="lib-row"
                  style={{ top: row.top, height: row.height, gridTemplateColumns: `repeat(${layout.columns}, minmax(0, 1fr))`, ['--lib-thumb-h' as string]: `${size.height}px` }}
                >
                  {row.photos.map((p, k) => (
                    <div key={p.id} className="lib-tile">
                      <FilmstripItem
                        p={p}
                        index={row.firstIndex + k + 1}
                        current={p.id === currentId}
                        inMulti={multi.has(p.id)}
                        selected={multiSelectedIds.has(p.id)}
                        sentTooltip={props.sentTooltips?.[p.id]}
                        inCaseTray={false}
                        scenarioMode={false}
                        editedThumb={null}
                        notesOpen={props.notesPhotoId === p.id}
                        actions={actions}
                      />
                    </div>
                  ))}
                </div>
              ),
            )}
          </div>
        )}
        {tiles.length > 0 && (props.hasMore || props.loadingMore) && (
          <div className="lib-more">
            <Loader2 size={14} className="lib-spin" aria-hidden /> {LIBRARY_TEXT.loadingMore}
          </div>
        )}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.entries} onClose={closeMenu} classPrefix="fs" inBody />}
    </div>
  );
}
