// The local zones of the edited photo: the masking tool in the viewer and
// the "Calques" block of the adjustments panel.
import type { ReactNode } from 'react';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';

export interface MaskToolApi extends SessionToolView {
  masking: boolean;
  toggle: () => void;
  leave: () => void;
  /** Keys [ and ]. */
  stepBrush: (dir: -1 | 1) => void;
  /** Key O. */
  toggleOverlay: () => void;
  /** The "Calques" block shown at the top of the adjustments panel. */
  layersPanel: ReactNode;
}

export function useMaskTool(_ctx: SessionToolContext): MaskToolApi {
  return {
    viewerTool: null,
    panel: null,
    masking: false,
    toggle: () => undefined,
    leave: () => undefined,
    stepBrush: () => undefined,
    toggleOverlay: () => undefined,
    layersPanel: null,
  };
}
