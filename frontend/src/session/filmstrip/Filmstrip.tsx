// The horizontal strip of thumbnails under the viewer of the session screen.
// The screen owns the selection, the list order and filter, and the menu
// entries; the strip reports clicks (with their modifiers) and shows state.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { ImageOff, Layers, Loader2, X } from 'lucide-react';
import { assetUrl } from '../../foundation/assets';
import { ContextMenu } from '../ContextMenu';
import type { MenuEntry } from '../menu';
import type { ColorKey, PhotoRecord, VisibleRect } from '../types';
import {
  counterText,
  emptyText,
  isUrl,
  itemInView,
  itemName,
  cutName,
  editedThumbnailApplies,
  ITEM_STRIDE,
  readReferenceDrop,
  sameList,
  sameRange,
  scrollToShow,
  shouldLoadMore,
  trackWidth,
  visibleRange,
  type RegenProgress,
  type StripRange,
} from './filmstripRules';
import { FilmstripItem, Thumb, type ItemActions, type Mods } from './FilmstripItem';
import type { LabelChange } from './LabelEditor';
import './filmstrip.css';

export interface PinnedBoard {
  count: number;
  title?: string;
  thumbnail?: string | null;
  onClick: () => void;
  onClose: () => void;
}

export interface FilmstripProps {
  items: PhotoRecord[];
  references: PhotoRecord[];
  totalCount: number;
  filtered: boolean;
  currentId: string | null;
  multiSelectedIds: ReadonlySet<string>;
  multiViewIds: readonly string[];
  /** The edited thumbnail of the current photo (URL or path). */
  editedThumbnail?: string | null;
  /** The photo that edited thumbnail was made for, when the screen knows it. */
  editedThumbnailPhotoId?: string | null;
  visibleRects?: Readonly<Record<string, VisibleRect>>;
  regenProgress?: RegenProgress | null;
  progressive?: { loading: boolean; completed: number; total: number };
  scenarioMode?: boolean;
  /** Capture tab: new photos arriving scroll the strip to its end when the selection is out of sight. */
  captureMode?: boolean;
  roles?: Readonly<Record<string, readonly string[]>>;
  sentTooltips?: Readonly<Record<string, string>>;
  inCaseTray?: ReadonlySet<string>;
  /** A composite board whose photos are shown, pinned first. */
  pinnedBoard?: PinnedBoard | null;
  /** Thumbnail path of a reference entry (system references resolve theirs through the reference images). */
  referenceThumbnail?: (ref: PhotoRecord) => string | null | undefined;
  onSelect: (p: PhotoRecord, mods: Mods) => void;
  onBackgroundClick: () => void;
  onRate: (p: PhotoRecord, rating: number) => void;
  onColor: (p: PhotoRecord, color: ColorKey) => void;
  onLabelChanged: (photoId: string, label: LabelChange) => void;
  notesPhotoId: string | null;
  onToggleNotes: (photoId: string) => void;
  contextMenu: (p: PhotoRecord) => MenuEntry[];
  onReferenceClick: (ref: PhotoRecord) => void;
  onRemoveReference: (ref: PhotoRecord) => void;
  onDropReferenceImages?: (images: unknown[]) => void;
  onItemDoubleClick?: (p: PhotoRecord) => void;
  /** A thumbnail did not load: read the photo's record again; true when it names another thumbnail now. */
  onThumbnailUnreadable?: (p: PhotoRecord) => Promise<boolean>;
  libraryMode?: { hasMore: boolean; loading: boolean; onLoadMore: () => void };
}

const NO_DRAG = 'button, input, textarea, select, .fs-color-menu, .fs-slot-draggable, .fs-label-editor';
const NOT_BACKGROUND = '.fs-item, .fs-ref-item, .fs-board-item, button, input, .fs-label-editor, .fs-color-menu';

function refThumbUrl(ref: PhotoRecord, resolve?: FilmstripProps['referenceThumbnail']): string | null {
  const path =
    resolve?.(ref) ||
    (typeof ref.thumbnailPath === 'string' ? ref.thumbnailPath : null) ||
    ref.cachedThumbnailPath ||
    ref.thumbPath ||
    ref.proxyPath;
  if (!path) return null;
  return isUrl(path) ? path : assetUrl(path);
}

/** Width of the strip's visible part; the window's before the strip is laid out. */
function viewportOf(el: HTMLElement): number {
  return el.clientWidth || window.innerWidth;
}

/** The ids in display order, as the same array while they do not change. */
function useStableIds(shown: PhotoRecord[]): string[] {
  const ids = useRef<string[]>([]);
  const next = shown.map((p) => p.id);
  if (!sameList(ids.current, next)) ids.current = next;
  return ids.current;
}

export function Filmstrip(props: FilmstripProps) {
  const {
    items,
    references,
    totalCount,
    filtered,
    currentId,
    multiSelectedIds,
    multiViewIds,
    editedThumbnail,
    editedThumbnailPhotoId,
    visibleRects,
    regenProgress,
    progressive,
    scenarioMode = false,
    captureMode = false,
    roles,
    sentTooltips,
    inCaseTray,
    pinnedBoard,
    notesPhotoId,
    libraryMode,
  } = props;
  const latest = useRef(props);
  latest.current = props;
  const scroller = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const dragged = useRef(false);
  const [menu, setMenu] = useState<{ x: number; y: number; entries: MenuEntry[] } | null>(null);

  const refIds = useMemo(() => new Set(references.map((r) => r.id)), [references]);
  const shown = useMemo(() => items.filter((p) => !refIds.has(p.id)), [items, refIds]);
  const multi = useMemo(() => new Set(multiViewIds), [multiViewIds]);
  const order = useStableIds(shown);
  const orderRef = useRef(order);
  orderRef.current = order;

  // Only the items in sight (and a margin each side) are mounted, inside a
  // track as wide as the whole list: items have a fixed width, so every
  // position is known without measuring.
  const [range, setRange] = useState<StripRange>(() => visibleRange(items.length, 0, window.innerWidth, 0));
  const syncRange = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const next = visibleRange(orderRef.current.length, el.scrollLeft, viewportOf(el), track.current?.offsetLeft ?? 0);
    setRange((r) => (sameRange(r, next) ? r : next));
  }, []);
  // What stands before the track (spinner, board, references) moves it.
  const before = `${libraryMode?.loading ? 1 : 0}:${pinnedBoard ? 1 : 0}:${references.length}`;
  useLayoutEffect(syncRange, [order, before, syncRange]);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    window.addEventListener('resize', syncRange);
    const watcher = typeof ResizeObserver === 'function' ? new ResizeObserver(() => syncRange()) : null;
    watcher?.observe(el);
    return () => {
      window.removeEventListener('resize', syncRange);
      watcher?.disconnect();
    };
  }, [syncRange]);
  const first = Math.min(range.first, shown.length);
  const last = Math.min(range.last, shown.length);

  // The edited thumbnail holds until the record is reloaded (a new cached thumbnail arrived).
  const edited = useRef<{ photoId: string; thumb: string; stamp: number | undefined } | null>(null);
  const currentRecord = currentId ? shown.find((p) => p.id === currentId) : undefined;
  if (editedThumbnail && currentId && (!editedThumbnailPhotoId || editedThumbnailPhotoId === currentId)) {
    const prev = edited.current;
    if (!prev || prev.thumb !== editedThumbnail || prev.photoId !== currentId)
      edited.current = { photoId: currentId, thumb: editedThumbnail, stamp: currentRecord?.reloadStamp };
  } else {
    edited.current = null;
  }

  const actions = useMemo<ItemActions>(() => {
    const fresh = (p: PhotoRecord) => latest.current.items.find((x) => x.id === p.id) ?? p;
    return {
      select: (p, mods) => latest.current.onSelect(fresh(p), mods),
      rate: (p, rating) => latest.current.onRate(fresh(p), rating),
      color: (p, c) => latest.current.onColor(fresh(p), c),
      labelChanged: (id, label) => latest.current.onLabelChanged(id, label),
      toggleNotes: (id) => latest.current.onToggleNotes(id),
      openMenu: (p, x, y) => setMenu({ x, y, entries: latest.current.contextMenu(fresh(p)) }),
      doubleClick: (p) => latest.current.onItemDoubleClick?.(fresh(p)),
      thumbFailed: (p) => latest.current.onThumbnailUnreadable?.(fresh(p)) ?? Promise.resolve(false),
    };
  }, []);

  // A vertical wheel scrolls the strip sideways.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      el.scrollLeft += e.deltaY;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  // Drag-scroll: past 5 px the press scrolls the strip, and the click that ends it is swallowed.
  const onMouseDown = (e: ReactMouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest(NO_DRAG)) return;
    const el = scroller.current;
    if (!el) return;
    const startX = e.clientX;
    const startLeft = el.scrollLeft;
    let moving = false;
    const move = (m: MouseEvent) => {
      const dx = m.clientX - startX;
      if (!moving && Math.abs(dx) > 5) moving = true;
      if (moving) el.scrollLeft = startLeft - dx;
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      if (moving) {
        dragged.current = true;
        setTimeout(() => {
          dragged.current = false;
        }, 0);
      }
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  // Capture: photos arriving while the selection is out of sight scroll the strip to its end.
  const lastCount = useRef(order.length);
  useEffect(() => {
    const grew = order.length > lastCount.current;
    lastCount.current = order.length;
    const el = scroller.current;
    if (!captureMode || !grew || !el) return;
    const index = currentId ? order.indexOf(currentId) : -1;
    const visible = !!el.clientWidth && itemInView(index, track.current?.offsetLeft ?? 0, el.scrollLeft, el.clientWidth);
    if (!visible) el.scrollTo?.({ left: el.scrollWidth, behavior: 'smooth' });
  }, [order, captureMode, currentId]);

  // Library: photos added at the front keep the view still; near the left end more are asked for.
  // The content width is noted at each change and scroll, so that the shift
  // is the growth of the content (older photos and the spinner going away).
  const anchor = useRef<{ first: string | null; width: number }>({ first: null, width: 0 });
  const asked = useRef(false);
  const inLibrary = !!libraryMode;
  const libLoading = !!libraryMode?.loading;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const head = order[0] ?? null;
    const prev = anchor.current;
    if (inLibrary && prev.first && head !== prev.first && order.includes(prev.first)) {
      el.scrollLeft += el.scrollWidth - prev.width;
      syncRange();
    }
    if (head !== prev.first) asked.current = false;
    anchor.current = { first: head, width: el.scrollWidth };
  }, [order, inLibrary, libLoading, syncRange]);
  // The selected item is kept in sight (nearest edge), by its computed place:
  // it may not be mounted yet. After the library's shift, which it may undo.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!currentId || !el || !el.clientWidth) return;
    const index = order.indexOf(currentId);
    if (index < 0) return;
    const left = scrollToShow(index, track.current?.offsetLeft ?? 0, el.scrollLeft, el.clientWidth);
    if (left !== el.scrollLeft) {
      el.scrollLeft = left;
      syncRange();
    }
  }, [currentId, order, syncRange]);

  useEffect(() => {
    const el = scroller.current;
    const lib = latest.current.libraryMode;
    if (!el || !lib || !order.length || asked.current) return;
    if (el.scrollWidth <= el.clientWidth && lib.hasMore && !lib.loading) {
      asked.current = true;
      lib.onLoadMore();
    }
  }, [order, inLibrary, libLoading, libraryMode?.hasMore]);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    syncRange();
    const lib = latest.current.libraryMode;
    if (!lib) return;
    anchor.current.width = el.scrollWidth;
    if (asked.current || !shouldLoadMore(el.scrollLeft, lib)) return;
    asked.current = true;
    lib.onLoadMore();
  };
  useEffect(() => {
    if (!libLoading) asked.current = false;
  }, [libLoading]);

  const onBackground = (e: ReactMouseEvent) => {
    if (e.target instanceof Element && e.target.closest(NOT_BACKGROUND)) return;
    latest.current.onBackgroundClick();
  };

  const closeMenu = useCallback(() => setMenu(null), []);
  const progress = progressive?.loading && progressive.total > 0 ? Math.min(1, progressive.completed / progressive.total) : null;

  return (
    <div className="fs-root">
      {progress !== null && (
        <div className="fs-progress" title={`${progressive?.completed ?? 0}/${progressive?.total ?? 0}`}>
          <div className="fs-progress-bar" style={{ width: `${Math.round(progress * 100)}%` }} />
        </div>
      )}
      <div
        ref={scroller}
        className="fs-strip"
        role="listbox"
        aria-label="Photos"
        aria-multiselectable
        onMouseDown={onMouseDown}
        onClickCapture={(e) => {
          if (dragged.current) {
            dragged.current = false;
            e.stopPropagation();
            e.preventDefault();
          }
        }}
        onClick={onBackground}
        onScroll={onScroll}
        onDragOver={(e) => {
          if (Array.from(e.dataTransfer?.types ?? []).includes('application/json')) e.preventDefault();
        }}
        onDrop={(e) => {
          const images = readReferenceDrop(e.dataTransfer?.getData('application/json') ?? '');
          if (!images) return;
          e.preventDefault();
          latest.current.onDropReferenceImages?.(images);
        }}
      >
        {libraryMode?.loading && (
          <div className="fs-loading">
            <Loader2 size={14} className="fs-spin" aria-hidden /> Chargement…
          </div>
        )}
        {pinnedBoard && (
          <div className="fs-board-item" title="Planche : cliquer pour sélectionner de nouveau toutes ses photos" onClick={() => pinnedBoard.onClick()}>
            <div className="fs-thumb">
              {pinnedBoard.thumbnail ? (
                <img src={isUrl(pinnedBoard.thumbnail) ? pinnedBoard.thumbnail : assetUrl(pinnedBoard.thumbnail)} alt="" loading="lazy" draggable={false} />
              ) : (
                <Layers size={22} className="fs-thumb-missing" aria-hidden />
              )}
            </div>
            <span className="fs-tag">PLANCHE</span>
            <button
              type="button"
              className="fs-ref-remove"
              title="Fermer la planche et revenir à la séance"
              aria-label="Fermer la planche et revenir à la séance"
              onClick={(e) => {
                e.stopPropagation();
                pinnedBoard.onClose();
              }}
            >
              <X size={11} />
            </button>
            <div className="fs-name">{cutName(pinnedBoard.title ?? `Planche (${pinnedBoard.count})`)}</div>
          </div>
        )}
        {references.map((ref, i) => {
          const name = itemName(ref, i + 1);
          const cls = ['fs-ref-item', multi.has(ref.id) && 'fs-multi', ref.id === currentId && 'fs-current'].filter(Boolean).join(' ');
          return (
            <div key={`ref-${ref.id}`} className={cls} data-ref-id={ref.id} onClick={() => latest.current.onReferenceClick(ref)}>
              <Thumb src={refThumbUrl(ref, props.referenceThumbnail)} alt={name} rect={visibleRects?.[ref.id]} />
              <span className="fs-tag">REF</span>
              <button
                type="button"
                className="fs-ref-remove"
                title="Retirer cette image de référence"
                aria-label="Retirer cette image de référence"
                onClick={(e) => {
                  e.stopPropagation();
                  latest.current.onRemoveReference(ref);
                }}
              >
                <X size={11} />
              </button>
              <div className="fs-name" title={name}>
                {cutName(name)}
              </div>
            </div>
          );
        })}
        {(pinnedBoard || references.length > 0) && <div className="fs-ref-sep" aria-hidden />}
        {shown.length === 0 ? (
          <div className="fs-empty">
            <ImageOff size={16} aria-hidden />
            <span>{emptyText(filtered, totalCount)}</span>
          </div>
        ) : (
          <div ref={track} className="fs-track" style={{ width: trackWidth(shown.length), paddingLeft: first * ITEM_STRIDE }}>
            {shown.slice(first, last).map((p, k) => {
              const current = p.id === currentId;
              const e = current && edited.current && editedThumbnailApplies(p, edited.current) ? edited.current.thumb : null;
              return (
                <FilmstripItem
                  key={p.id}
                  p={p}
                  index={first + k + 1}
                  current={current}
                  inMulti={multi.has(p.id)}
                  selected={multiSelectedIds.has(p.id)}
                  roles={roles?.[p.id]}
                  sentTooltip={sentTooltips?.[p.id]}
                  inCaseTray={!!inCaseTray?.has(p.id)}
                  scenarioMode={scenarioMode}
                  visibleRect={visibleRects?.[p.id]}
                  editedThumb={e}
                  notesOpen={notesPhotoId === p.id}
                  actions={actions}
                />
              );
            })}
          </div>
        )}
      </div>
      <div className="fs-counter">{counterText(items.length, totalCount, filtered, regenProgress)}</div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.entries} onClose={closeMenu} classPrefix="fs" inBody />}
    </div>
  );
}
