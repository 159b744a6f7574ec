// A stand-in for the editing handle of one photo: every value at its default,
// every action a spy; a test passes what it needs to differ.
import { vi } from 'vitest';
import { defaultDevelop, defaultTransforms, defaultView } from '../../src/session/develop';
import type { PhotoHistoryHandle } from '../../src/session/history/handle';

export function makeHandle(patch: Partial<PhotoHistoryHandle> = {}): PhotoHistoryHandle {
  return {
    adjustments: defaultDevelop(),
    setAdjustments: vi.fn(),
    holdAdjustments: vi.fn(() => () => undefined),
    transforms: defaultTransforms(),
    setTransforms: vi.fn(),
    view: defaultView(),
    setView: vi.fn(),
    undo: vi.fn(async () => ({ regenerated: false })),
    redo: vi.fn(async () => ({ regenerated: false })),
    canUndo: false,
    canRedo: false,
    reload: vi.fn(async () => undefined),
    flushPendingSave: vi.fn(async () => true),
    applyPresetBatch: vi.fn(async () => 1),
    resetAdjustments: vi.fn(async () => undefined),
    historySequence: 0,
    loaded: true,
    loadedPhotoId: null,
    editThumbnails: {},
    currentEditType: null,
    nextEditType: null,
    annotations: [],
    saveAnnotations: vi.fn(async () => true),
    saveError: null,
    ...patch,
  };
}
