// The multi-view: up to 16 photos side by side or stacked, one pane each;
// the active slot is framed and its pane is driven by the screen's handle.
import { useState } from 'react';
import { Columns2, Rows2 } from 'lucide-react';
import { storageGet, storageSet } from '../../foundation/storage';
import type { PhotoHistoryHandle } from '../history/handle';
import { multiViewCountText } from '../sessionText';
import { photoDisplayName, type PhotoRecord, type VisibleRect } from '../types';
import { ImageViewerPane } from './ImageViewerPane';
import type { ViewerTool } from './ViewerStage';
import type { PaneDeps } from './previewClient';
import type { BgColor } from './viewerAssets';
import { multiGrid, type MultiOrientation } from './viewerMath';
import type { MenuEntry } from '../menu';
import './viewer.css';

export const MULTI_ORIENTATION_KEY = 'ostrel.multiViewOrientation';

export function readMultiOrientation(): MultiOrientation {
  return storageGet(MULTI_ORIENTATION_KEY) === 'vertical' ? 'vertical' : 'horizontal';
}

export interface MultiViewProps {
  slots: PhotoRecord[];
  /** The photos the slots are chosen from (the visible list), for the bar's count. */
  visible: readonly PhotoRecord[];
  activeIndex: number;
  onActivate: (i: number) => void;
  onRemove: (i: number) => void;
  activeHandle: PhotoHistoryHandle;
  onVisibleRect?: (photoId: string, r: VisibleRect | null) => void;
  onEditedThumbnail?: (photoId: string, dataUrl: string) => void;
  onProxyMissing?: (p: PhotoRecord) => void;
  bgColor?: BgColor;
  fullscreen?: boolean;
  platformMac?: boolean;
  /** Entries put first in a pane's context menu (the clipboard copy of that photo). */
  menuEntriesFor?: (p: PhotoRecord) => MenuEntry[];
  /** Grows when every pane's view is to be reset. */
  viewResetSeq?: number;
  /** The tool working on the active pane (crop, brush, healing, drawing). */
  activeTool?: ViewerTool | null;
  /** The crop tool is on in the active pane. */
  activeCropping?: boolean;
  /** Test seam: the page's fetch, commands and bitmaps. */
  previewDeps?: PaneDeps;
}

export function MultiView(props: MultiViewProps) {
  const { slots, activeIndex } = props;
  const [orientation, setOrientation] = useState<MultiOrientation>(readMultiOrientation);
  const choose = (o: MultiOrientation) => {
    setOrientation(o);
    storageSet(MULTI_ORIENTATION_KEY, o);
  };

  if (slots.length === 0) {
    return (
      <div className="vw-multi">
        <div className="vw-multi-empty">
          <b>{props.platformMac ? 'Cmd+clic' : 'Ctrl+clic'}</b>
          <span>sur les vignettes</span>
          <span>pour afficher plusieurs photos ensemble</span>
        </div>
      </div>
    );
  }

  const active = slots[activeIndex] ?? null;
  const { cols, rows } = multiGrid(slots.length, orientation);
  return (
    <div className={`vw-multi${props.fullscreen ? ' vw-multi-full' : ''}`} data-testid="multi-view">
      {!props.fullscreen && (
        <div className="vw-multi-head">
          <b>Vue {activeIndex + 1}</b>
          <span className="vw-multi-name">{active ? photoDisplayName(active) : ''}</span>
          <span className="vw-multi-count">{multiViewCountText(slots, props.visible)}</span>
          <button
            type="button"
            className="vw-icon-button"
            title="Disposition horizontale"
            aria-label="Disposition horizontale"
            aria-pressed={orientation === 'horizontal'}
            style={orientation === 'horizontal' ? { borderColor: '#ffd100', color: '#ffd100' } : undefined}
            onClick={() => choose('horizontal')}
          >
            <Columns2 size={16} />
          </button>
          <button
            type="button"
            className="vw-icon-button"
            title="Disposition verticale"
            aria-label="Disposition verticale"
            aria-pressed={orientation === 'vertical'}
            style={orientation === 'vertical' ? { borderColor: '#ffd100', color: '#ffd100' } : undefined}
            onClick={() => choose('vertical')}
          >
            <Rows2 size={16} />
          </button>
        </div>
      )}
      <div
        className="vw-multi-grid"
        style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${rows}, minmax(0, 1fr))` }}
      >
        {slots.map((photo, i) => {
          const isActive = i === activeIndex;
          return (
            <div
              key={photo.id}
              className={`vw-slot${isActive ? ' vw-slot-active' : ''}`}
              data-slot={i}
              onPointerDownCapture={() => {
                if (!isActive) props.onActivate(i);
              }}
            >
              {!props.fullscreen && (
                <div className="vw-slot-tag">
                  {i + 1} · {photoDisplayName(photo)}
                </div>
              )}
              <ImageViewerPane
                photo={photo}
                active={isActive}
                activeHandle={isActive ? props.activeHandle : undefined}
                onActivate={() => {
                  if (!isActive) props.onActivate(i);
                }}
                onRemoveFromView={() => props.onRemove(i)}
                onVisibleRect={(r) => props.onVisibleRect?.(photo.id, r)}
                onEditedThumbnail={props.onEditedThumbnail}
                onProxyMissing={props.onProxyMissing}
                bgColor={props.bgColor}
                extraMenuEntries={props.menuEntriesFor?.(photo)}
                showControls={!props.fullscreen}
                tool={isActive ? props.activeTool : null}
                cropping={isActive && !!props.activeCropping}
                previewDeps={props.previewDeps}
                viewResetSeq={props.viewResetSeq}
              />
            </div>
          );
        })}
      </div>
    </div>
  );
}
