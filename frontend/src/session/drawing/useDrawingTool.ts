// The drawing tool ("Dessin"): shapes drawn over the edited photo, kept on
// it on demand, and the pending-drawings dialog.
import type { ReactNode } from 'react';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';

export interface DrawingToolApi extends SessionToolView {
  drawing: boolean;
  hasSelection: boolean;
  toggle: () => void;
  /** Escape: clears the selection, else switches to the hand, else leaves. */
  escape: () => void;
  clearSelection: () => void;
  undo: () => void;
  redo: () => void;
  selectAll: () => void;
  deleteSelection: () => void;
  /** The header's button. */
  toolbarButton: ReactNode;
}

export function useDrawingTool(_ctx: SessionToolContext & { fullscreen: boolean }): DrawingToolApi {
  return {
    viewerTool: null,
    panel: null,
    drawing: false,
    hasSelection: false,
    toggle: () => undefined,
    escape: () => undefined,
    clearSelection: () => undefined,
    undo: () => undefined,
    redo: () => undefined,
    selectAll: () => undefined,
    deleteSelection: () => undefined,
    toolbarButton: null,
  };
}
