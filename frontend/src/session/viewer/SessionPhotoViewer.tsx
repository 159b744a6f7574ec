// The single viewer of the session screen: the shown photo developed live by
// the preview engine, with its information line and zoom control.
import { useEffect, useState } from 'react';
import type { SectionVisibility } from '../develop';
import type { PhotoHistoryHandle } from '../history/handle';
import type { Histogram, PhotoRecord, VisibleRect } from '../types';
import { newSingleId, type PaneDeps } from './previewClient';
import type { BgColor } from './viewerAssets';
import type { ViewGeometry } from './viewerMath';
import type { MenuEntry } from './ViewerContextMenu';
import type { GridSettings } from './ViewerPanels';
import { startPointerTracking } from './pointerTracker';
import { ViewerStage } from './ViewerStage';

export type { MenuEntry } from './ViewerContextMenu';
export { GridPanel, LoupePanel, DEFAULT_GRID, readLoupeSettings, writeLoupeSettings } from './ViewerPanels';
export type { GridSettings, GridType, GridPanelProps, LoupePanelProps } from './ViewerPanels';
export { ZoomLevelControl } from './ZoomLevelControl';

export interface SessionPhotoViewerProps {
  photo: PhotoRecord | null;
  /** Develop record, geometry and view of the shown photo. */
  handle: PhotoHistoryHandle;
  sectionVisibility?: SectionVisibility;
  beforeAfter?: boolean;
  showHistogram?: boolean;
  onHistogram?: (h: Histogram | null) => void;
  onVisibleRect?: (r: VisibleRect | null) => void;
  onProxyMissing?: (photo: PhotoRecord) => void;
  onImageLoaded?: (info: { proxyWidth: number; proxyHeight: number }) => void;
  wbPicking?: boolean;
  onPixelPick?: (rgb: { r: number; g: number; b: number }) => void;
  bgColor?: BgColor;
  onBgColorChange?: (c: BgColor) => void;
  loupe?: { enabled: boolean; size: number; zoom: number };
  grid?: GridSettings;
  onDeletePhoto?: (p: PhotoRecord) => void;
  onSetProfilePicture?: (p: PhotoRecord) => void;
  /** Entries put first in the context menu (the clipboard copy). */
  extraMenuEntries?: MenuEntry[];
  fullscreen?: boolean;
  /** The crop tool is on: the whole photo is shown, no detail frame, no zoom by wheel. */
  cropping?: boolean;
  /** The drawing tool is on: no pan and no context menu. */
  drawing?: boolean;
  /** Hides the grid (while a fine rotation is dragged). */
  hideGrid?: boolean;
  /** Tool overlays, drawn over the grid and under the loupe. */
  drawOverlay?: (ctx: CanvasRenderingContext2D, g: ViewGeometry, dpr: number) => void;
  /** Test seam: the page's fetch, commands and bitmaps. */
  previewDeps?: PaneDeps;
}

export function SessionPhotoViewer(props: SessionPhotoViewerProps) {
  const [paneId] = useState(newSingleId);
  useEffect(() => startPointerTracking(), []);
  return (
    <ViewerStage
      {...props}
      paneId={paneId}
      active
      showInfo
      zoomMode="single"
      className="vw-single"
    />
  );
}
