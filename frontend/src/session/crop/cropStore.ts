// What the crop frame and the straightening line show while the pointer
// moves: kept out of React state so that a drag redraws only the overlay,
// not the whole session screen.
import type { Box, CropDisplay } from './cropRules';

export interface Point {
  x: number;
  y: number;
}

export interface CropLive {
  /** The crop rectangle on the pane (CSS px), or none ("Libre" before drawing). */
  rect: Box | null;
  /** How the viewer shows the whole photo while cropping (from its last geometry). */
  display: CropDisplay | null;
  /** Where the fine-angle label follows the pointer while a rotation is dragged. */
  angleLabel: Point | null;
  /** Straightening: the first point placed, and the pointer. */
  first: Point | null;
  pointer: Point | null;
  /** Pane size (CSS px), for the straightening guide. */
  pane: { w: number; h: number } | null;
}

export const EMPTY_LIVE: CropLive = { rect: null, display: null, angleLabel: null, first: null, pointer: null, pane: null };

export interface CropStore {
  get: () => CropLive;
  set: (patch: Partial<CropLive>) => void;
  subscribe: (listener: () => void) => () => void;
}

export function createCropStore(initial: CropLive = EMPTY_LIVE): CropStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set: (patch) => {
      let changed = false;
      for (const k of Object.keys(patch) as (keyof CropLive)[]) {
        if (patch[k] !== state[k]) changed = true;
      }
      if (!changed) return;
      state = { ...state, ...patch };
      listeners.forEach((l) => l());
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
