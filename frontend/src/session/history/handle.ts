// What the editing handle of one shown photo offers the screen and its tools.
import type { DevelopRecord } from '../develop';
import type { Transforms, ViewState } from '../types';

/** A drawn stroke kept on the photo (normalised proxy coordinates). */
export interface Stroke {
  tool: string;
  points: { x: number; y: number }[];
  lw?: number;
  [k: string]: unknown;
}

/** A history entry as the back end answers it. */
export interface HistoryEntry {
  sequence: number;
  editType: string;
  parameterPath: string | null;
  parameterValue: string | null;
  thumbnailData?: string | null;
}

export interface PhotoHistoryHandle {
  adjustments: DevelopRecord;
  /** Takes a record or an updater; settled changes become history entries (300 ms). */
  setAdjustments: (next: DevelopRecord | ((prev: DevelopRecord) => DevelopRecord)) => void;
  /**
   * Holds the adjustments' saving while a gesture runs (a slider pressed):
   * its changes become one entry, 300 ms after the returned release.
   */
  holdAdjustments: () => () => void;
  transforms: Transforms;
  /** Settled geometry changes become history entries (500 ms). */
  setTransforms: (next: Transforms | ((prev: Transforms) => Transforms)) => void;
  view: ViewState;
  setView: (next: ViewState | ((prev: ViewState) => ViewState)) => void;
  undo: (count?: number) => Promise<{ regenerated: boolean }>;
  redo: (count?: number) => Promise<{ regenerated: boolean }>;
  canUndo: boolean;
  canRedo: boolean;
  reload: (targetSequence?: number, options?: { keepView?: boolean }) => Promise<void>;
  /** Runs a pending save at once; resolves false when it failed (the change stays pending). */
  flushPendingSave: () => Promise<boolean>;
  /** One "preset" entry with all the values; answers its sequence, or null on failure. */
  applyPresetBatch: (values: Record<string, unknown>) => Promise<number | null>;
  resetAdjustments: () => Promise<void>;
  historySequence: number;
  loaded: boolean;
  /**
   * The photo the loaded state belongs to (null until a load ends). After a
   * change of photo the state answers for the previous one until the change
   * is seen, and the new photo's load may end before the page renders again.
   */
  loadedPhotoId: string | null;
  /** sequence → "data:image/jpeg;base64,…" */
  editThumbnails: Record<number, string>;
  currentEditType: string | null;
  nextEditType: string | null;
  annotations: Stroke[];
  saveAnnotations: (strokes: Stroke[]) => Promise<boolean>;
  /** The text of the last failed save while a change waits to be written again; else null. */
  saveError: string | null;
}
