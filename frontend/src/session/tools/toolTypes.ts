// What the session screen shares with its editing tools (crop, straightening,
// local zones, healing, drawing): which tool is on, and the common needs.
import type { ReactNode } from 'react';
import type { PhotoHistoryHandle } from '../history/handle';
import type { PhotoRecord, ViewMode } from '../types';
import type { ViewerTool } from '../viewer/ViewerStage';

/** The tools that exclude each other (the loupe is switched off by each). */
export type ToolId = 'crop' | 'straighten' | 'mask' | 'heal' | 'draw';

export interface SessionToolContext {
  sessionId: string | null;
  /** The edited photo (single view, or the active pane of the multi-view). */
  photo: PhotoRecord | null;
  handle: PhotoHistoryHandle;
  viewMode: ViewMode;
  activeSlot: number;
  /** The tool that is on, and its switch (turning one on turns the others off). */
  activeTool: ToolId | null;
  setActiveTool: (t: ToolId | null) => void;
  /** The comparison mode is on (most tools are refused then). */
  comparison: boolean;
  onError: (text: string) => void;
  /** Reads the session's photo list again. */
  reloadPhotos: () => Promise<unknown>;
  patchPhoto: (id: string, patch: Partial<PhotoRecord>) => void;
}

/** What a tool gives the screen to show. */
export interface SessionToolView {
  /** Works on the edited viewer while the tool is on. */
  viewerTool: ViewerTool | null;
  /** The sidebar panel of the edition tab while the tool is on. */
  panel: ReactNode;
  /** Dialogs and toasts rendered at the screen's root. */
  dialogs?: ReactNode;
}
