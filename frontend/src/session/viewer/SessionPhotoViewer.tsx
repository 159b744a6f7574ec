// The single viewer of the session screen: the shown photo developed live by
// the preview engine, with its information line and zoom control.
import { useEffect, useState } from 'react';
import { newSingleId } from './previewClient';
import { startPointerTracking } from './pointerTracker';
import { ViewerStage, type ViewerStageProps } from './ViewerStage';

export type { MenuEntry } from '../menu';
export { GridPanel, LoupePanel, DEFAULT_GRID, readLoupeSettings, writeLoupeSettings } from './ViewerPanels';
export type { GridSettings, GridType, GridPanelProps, LoupePanelProps } from './ViewerPanels';
export { ZoomLevelControl } from './ZoomLevelControl';

/** The stage's props, but those the single viewer sets itself and those of multi-view panes. */
export type SessionPhotoViewerProps = Omit<
  ViewerStageProps,
  | 'testId'
  | 'paneId'
  | 'view'
  | 'setView'
  | 'active'
  | 'onSourceRefused'
  | 'alwaysShowRefusal'
  | 'paneMenuEntries'
  | 'showInfo'
  | 'showControls'
  | 'zoomMode'
  | 'onActivate'
  | 'className'
>;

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
