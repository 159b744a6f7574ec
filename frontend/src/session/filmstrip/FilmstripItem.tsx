// One photo of the strip: thumbnail with its zoom indicator, badges, stars,
// colour badge, notes button and name (double-click edits the label).
import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { Briefcase, Image as ImageIcon, ImageOff, Send, Star, StickyNote, Tag } from 'lucide-react';
import { assetUrl } from '../../foundation/assets';
import { useDismiss } from '../../shared/useDismiss';
import { COLOR_LABELS } from '../colorLabels';
import { clampMenu } from '../menu';
import type { ColorKey, PhotoRecord, VisibleRect } from '../types';
import {
  ROLE_TITLES,
  STAR_COLOR,
  cachedThumbnail,
  colorBadgeTitle,
  colorInfo,
  cutName,
  isRawPhoto,
  isUrl,
  itemName,
  notesButtonTitle,
  ratingAfterStarClick,
  sameDisplayedRecord,
  sameList,
  sameRect,
  slotBadge,
  starLabel,
  THUMB_START,
  THUMB_WAITING,
  thumbLayers,
  thumbRetrySrc,
  thumbStep,
  type ThumbEvent,
  type ThumbState,
  zoomIndicatorBox,
} from './filmstripRules';
import { LabelEditor, type LabelChange } from './LabelEditor';
import './filmstrip.css';

export const THUMB_W = 120;
export const THUMB_H = 80;

export interface Mods {
  ctrl: boolean;
  shift: boolean;
}

/** Stable callbacks of the strip, shared by every item. */
export interface ItemActions {
  select: (p: PhotoRecord, mods: Mods) => void;
  rate: (p: PhotoRecord, rating: number) => void;
  color: (p: PhotoRecord, color: ColorKey) => void;
  labelChanged: (photoId: string, label: LabelChange) => void;
  toggleNotes: (photoId: string) => void;
  openMenu: (p: PhotoRecord, x: number, y: number) => void;
  doubleClick: (p: PhotoRecord) => void;
  /**
   * The photo's thumbnail did not load: its record is read again; true when
   * it names another thumbnail now (the strip then loads that one), false
   * when the one that failed is still the photo's.
   */
  thumbFailed?: (p: PhotoRecord) => Promise<boolean>;
}

export interface ItemProps {
  p: PhotoRecord;
  index: number;
  current: boolean;
  inMulti: boolean;
  selected: boolean;
  roles?: readonly string[];
  sentTooltip?: string;
  inCaseTray: boolean;
  scenarioMode: boolean;
  visibleRect?: VisibleRect;
  /** The current photo's edited thumbnail (URL), when it applies. */
  editedThumb: string | null;
  notesOpen: boolean;
  actions: ItemActions;
}

function modsOf(e: ReactMouseEvent | ReactKeyboardEvent): Mods {
  return { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey };
}

function thumbSrc(p: PhotoRecord, edited: string | null): string | null {
  if (edited) return isUrl(edited) ? edited : assetUrl(edited);
  const c = cachedThumbnail(p);
  if (!c) return null;
  return (isUrl(c.path) ? c.path : assetUrl(c.path)) + c.query;
}

/**
 * A thumbnail shown letterboxed, with the frame of the part the viewer shows.
 * A thumbnail that does not load is marked unreadable only when it is: once
 * `onFailed` (the photo's record read again) says it is still the photo's,
 * and it failed again when asked afresh — a list read before the thumbnail
 * was made anew names a file that is gone, and the record then names the new one.
 */
export function Thumb({ src: given, rect, alt, onFailed }: { src: string | null; rect?: VisibleRect; alt: string; onFailed?: () => Promise<boolean> }) {
  const [retry, setRetry] = useState<{ of: string; src: string } | null>(null);
  const src = given && retry?.of === given ? retry.src : given;
  const [state, dispatch] = useReducer((st: ThumbState, e: ThumbEvent & { asked: string | null }) => thumbStep(st, e, e.asked), THUMB_START);
  const asked = useRef(src);
  asked.current = src;
  const onFailedRef = useRef(onFailed);
  onFailedRef.current = onFailed;
  const layers = thumbLayers(state, src);
  const failed = (from: string) => {
    const mark = () => dispatch({ type: 'failed', src: from, asked: asked.current });
    const check = onFailedRef.current;
    if (!given || retry?.of === given || !check) return mark();
    const of = given;
    check().then(
      (changed) => {
        if (!changed && asked.current === from) setRetry({ of, src: thumbRetrySrc(of) });
      },
      mark,
    );
  };
  // Decoded off the load event: the picture replaces what is under it only once it can be painted.
  const decoded = (img: HTMLImageElement, from: string) => {
    const done = () => {
      if (img.naturalWidth > 0) dispatch({ type: 'decoded', src: from, width: img.naturalWidth, height: img.naturalHeight, asked: asked.current });
      else failed(from);
    };
    if (typeof img.decode === 'function') img.decode().then(done, done);
    else done();
  };
  // What stays under the picture goes once a frame has been painted with it (two animation frames later).
  const shownSrc = state.shown?.src ?? null;
  const covering = state.under !== null;
  useEffect(() => {
    if (!shownSrc || !covering) return undefined;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => dispatch({ type: 'painted', src: shownSrc, asked: asked.current }));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [shownSrc, covering]);
  const natural = layers.shown;
  const frame = natural && rect ? zoomIndicatorBox(rect, { width: THUMB_W, height: THUMB_H }, natural) : null;
  return (
    <div className="fs-thumb">
      {layers.placeholder && (
        <span className="fs-thumb-placeholder" data-testid="thumb-placeholder" title={THUMB_WAITING}>
          <ImageIcon size={22} aria-hidden />
        </span>
      )}
      {layers.under && <img key={layers.under} src={layers.under} alt="" className="fs-thumb-layer" draggable={false} />}
      {layers.shown && <img key={layers.shown.src} src={layers.shown.src} alt={alt} className="fs-thumb-layer" draggable={false} />}
      {layers.loading && (
        <img
          key={layers.loading}
          src={layers.loading}
          alt={alt}
          className="fs-thumb-layer fs-thumb-loading"
          loading="lazy"
          draggable={false}
          onLoad={(e) => decoded(e.currentTarget, layers.loading!)}
          onError={() => failed(layers.loading!)}
        />
      )}
      {layers.missing && <ImageOff className="fs-thumb-missing" size={22} aria-hidden />}
      {frame && <div className="fs-zoom-frame" style={{ left: frame.left, top: frame.top, width: frame.width, height: frame.height }} />}
    </div>
  );
}

function ColorMenu({ anchor, onPick, onClose }: { anchor: DOMRect; onPick: (k: ColorKey) => void; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: anchor.left, top: anchor.bottom + 4 });
  useDismiss(box, onClose);
  useLayoutEffect(() => {
    const r = box.current?.getBoundingClientRect();
    if (!r) return;
    setPos(clampMenu(anchor.left, anchor.bottom + 4, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [anchor]);
  return createPortal(
    <div
      ref={box}
      className="fs-color-menu"
      role="menu"
      style={{ left: pos.left, top: pos.top }}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {COLOR_LABELS.map((c) => (
        <button key={c.key} type="button" role="menuitem" className="fs-color-option" title={c.label} onClick={() => onPick(c.key)}>
          <span className="fs-swatch" style={{ background: c.color, borderColor: c.swatch }} />
          {c.label}
        </button>
      ))}
    </div>,
    document.body,
  );
}

function ItemView(props: ItemProps) {
  const { p, index, current, inMulti, selected, roles, sentTooltip, inCaseTray, scenarioMode, visibleRect, editedThumb, notesOpen, actions } = props;
  const [editing, setEditing] = useState(false);
  const [colorAt, setColorAt] = useState<DOMRect | null>(null);
  const name = itemName(p, index);
  const rating = Math.max(0, Math.min(5, Math.round(p.rating ?? 0)));
  const color = colorInfo(p.colorLabel);
  const slot = scenarioMode ? slotBadge(p) : null;
  const cls = ['fs-item', current && 'fs-current', inMulti && 'fs-multi', selected && 'fs-selected', scenarioMode && 'fs-slot-draggable']
    .filter(Boolean)
    .join(' ');

  return (
    <div
      className={cls}
      data-photo-id={p.id}
      role="option"
      aria-selected={current}
      aria-label={name}
      tabIndex={0}
      draggable={false}
      onClick={(e) => actions.select(p, modsOf(e))}
      onDoubleClick={() => actions.doubleClick(p)}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          actions.select(p, modsOf(e));
        }
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        actions.openMenu(p, e.clientX, e.clientY);
      }}
    >
      <Thumb src={thumbSrc(p, editedThumb)} rect={visibleRect} alt={name} onFailed={actions.thumbFailed ? () => actions.thumbFailed!(p) : undefined} />
      <div className="fs-badges">
        {isRawPhoto(p) && (
          <span className="fs-badge fs-badge-raw" title="Fichier RAW">
            RAW
          </span>
        )}
        {p.isReference && (
          <span className="fs-badge fs-badge-icon" title="Dans mes références" aria-label="Dans mes références">
            <Star size={10} />
          </span>
        )}
        {sentTooltip && (
          <span className="fs-badge fs-badge-icon fs-badge-sent" title={sentTooltip} aria-label={sentTooltip}>
            <Send size={10} />
          </span>
        )}
        {inCaseTray && (
          <span className="fs-badge fs-badge-icon" title="Dans le cas clinique en cours" aria-label="Dans le cas clinique en cours">
            <Briefcase size={10} />
          </span>
        )}
        {(roles ?? []).map((r) => (
          <span key={r} className="fs-badge fs-badge-role" title={ROLE_TITLES[r] ?? r}>
            {r}
          </span>
        ))}
      </div>
      {slot && (
        <span className="fs-badge fs-badge-slot" title={slot.title}>
          {slot.text}
        </span>
      )}
      <div className="fs-controls">
        <div className="fs-stars">
          {[1, 2, 3, 4, 5].map((n) => (
            <button
              key={n}
              type="button"
              className="fs-star"
              aria-label={starLabel(n)}
              aria-pressed={n <= rating}
              onClick={(e) => {
                e.stopPropagation();
                const mods = modsOf(e);
                if (mods.ctrl || mods.shift) actions.select(p, mods);
                else actions.rate(p, ratingAfterStarClick(p.rating, n));
              }}
            >
              <Star size={11} fill={n <= rating ? STAR_COLOR : 'none'} color={n <= rating ? STAR_COLOR : '#666'} />
            </button>
          ))}
        </div>
        <button
          type="button"
          className="fs-color-badge"
          title={colorBadgeTitle(p.colorLabel)}
          aria-label={colorBadgeTitle(p.colorLabel)}
          onClick={(e) => {
            e.stopPropagation();
            const mods = modsOf(e);
            if (mods.ctrl || mods.shift) {
              actions.select(p, mods);
              return;
            }
            const r = e.currentTarget.getBoundingClientRect();
            setColorAt((open) => (open ? null : r));
          }}
        >
          <span className="fs-swatch" style={{ background: color.color, borderColor: color.swatch }} />
        </button>
        <button
          type="button"
          className={`fs-notes-btn${p.hasMetadata ? ' fs-notes-present' : ''}${notesOpen ? ' fs-notes-open' : ''}`}
          title={notesButtonTitle(p.hasMetadata)}
          aria-label={notesButtonTitle(p.hasMetadata)}
          aria-pressed={notesOpen}
          onClick={(e) => {
            e.stopPropagation();
            actions.toggleNotes(p.id);
          }}
        >
          <StickyNote size={11} />
        </button>
      </div>
      {editing ? (
        <LabelEditor photo={p} onLabelChanged={actions.labelChanged} onClose={() => setEditing(false)} />
      ) : (
        <div
          className="fs-name"
          title={name}
          onDoubleClick={(e) => {
            e.stopPropagation();
            setEditing(true);
          }}
        >
          {p.labelText && <Tag size={10} className="fs-name-icon" aria-hidden />}
          <span>{cutName(name)}</span>
        </div>
      )}
      {colorAt && (
        <ColorMenu
          anchor={colorAt}
          onClose={() => setColorAt(null)}
          onPick={(k) => {
            setColorAt(null);
            actions.color(p, k);
          }}
        />
      )}
    </div>
  );
}

/** Re-render only when something the item shows changed. */
export function sameItemProps(a: ItemProps, b: ItemProps): boolean {
  return (
    sameDisplayedRecord(a.p, b.p) &&
    a.index === b.index &&
    a.current === b.current &&
    a.inMulti === b.inMulti &&
    a.selected === b.selected &&
    sameList(a.roles, b.roles) &&
    a.sentTooltip === b.sentTooltip &&
    a.inCaseTray === b.inCaseTray &&
    a.scenarioMode === b.scenarioMode &&
    sameRect(a.visibleRect, b.visibleRect) &&
    a.editedThumb === b.editedThumb &&
    a.notesOpen === b.notesOpen &&
    a.actions === b.actions
  );
}

export const FilmstripItem = memo(ItemView, sameItemProps);
