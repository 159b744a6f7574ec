// The crop tool, straightening by two points, quarter turns and mirrors of
// the edited photo.
import type { ReactNode } from 'react';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';

export interface CropToolApi extends SessionToolView {
  cropping: boolean;
  straightening: boolean;
  /** Key C and the toolbar button (the comparison's own crop is routed by the screen). */
  toggleCrop: () => void;
  /** Enter and "Appliquer". */
  applyCrop: () => Promise<void>;
  /** Escape and "Annuler". */
  cancelCrop: () => void;
  toggleStraighten: () => void;
  /** Ctrl+Z / Ctrl+Y while cropping: answers true when the crop-local undo took it. */
  undoLocal: () => boolean;
  redoLocal: () => boolean;
  rotate: (dir: 'left' | 'right' | '180') => void;
  flip: (axis: 'horizontal' | 'vertical') => void;
  /** "Recadrer", "Redresser" and "Orientation" for the header's toolbar. */
  toolbar: ReactNode;
}

export function useCropTool(_ctx: SessionToolContext): CropToolApi {
  return {
    viewerTool: null,
    panel: null,
    cropping: false,
    straightening: false,
    toggleCrop: () => undefined,
    applyCrop: async () => undefined,
    cancelCrop: () => undefined,
    toggleStraighten: () => undefined,
    undoLocal: () => false,
    redoLocal: () => false,
    rotate: () => undefined,
    flip: () => undefined,
    toolbar: null,
  };
}
