// The healing tool ("Correcteur"): spots placed on the edited photo.
import type { ReactNode } from 'react';
import type { SessionToolContext, SessionToolView } from '../tools/toolTypes';

export interface HealingToolApi extends SessionToolView {
  healing: boolean;
  toggle: () => void;
  leave: () => void;
  /** Keys [ and ]. */
  stepSize: (dir: -1 | 1) => void;
  /** Delete / Backspace. */
  deleteSelected: () => void;
  /** The header's button. */
  toolbarButton: ReactNode;
}

export function useHealingTool(_ctx: SessionToolContext): HealingToolApi {
  return {
    viewerTool: null,
    panel: null,
    healing: false,
    toggle: () => undefined,
    leave: () => undefined,
    stepSize: () => undefined,
    deleteSelected: () => undefined,
    toolbarButton: null,
  };
}
