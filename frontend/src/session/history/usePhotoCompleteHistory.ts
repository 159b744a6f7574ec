// The editing handle of one shown photo: rebuilds its develop record,
// geometry and drawings from the back end's history, turns settled changes
// into history entries, and performs undo, redo and reset.
//
// Writes are strictly sequential per handle (one promise chain). A write
// that fails leaves its change pending: the saved snapshot only moves past
// what the back end accepted, the next change, a flush or leaving the photo
// retries it, and the user is told once per failure streak.
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import { defaultDevelop, defaultTransforms, defaultView, type DevelopRecord } from '../develop';
import type { Transforms, ViewState } from '../types';
import type { PhotoHistoryHandle, Stroke } from './handle';
import {
  applyPresetValues,
  deepCopy,
  diffPaths,
  entryThumbnails,
  geometryOps,
  loadedHistory,
  normalizeStrokes,
  orientation90Direction,
  readEntries,
  rebaseChanges,
  rebaseTransforms,
  reverseDirection,
  sameTransforms,
  setAtPath,
  valueText,
} from './replay';
import { SettleTimer } from './settleTimer';

export const ADJUSTMENT_DEBOUNCE_MS = 300;
export const GEOMETRY_DEBOUNCE_MS = 500;

const TAG = '[usePhotoCompleteHistory]';
const SAVE_FAILED_TITLE = 'Modification non enregistrée';
const RETRY_NOTE = ' — nouvel essai à la prochaine modification.';

type Timer = ReturnType<typeof setTimeout>;

/** The working state of one photo while the handle shows it. */
interface Doc {
  photoId: string;
  gen: number;
  adjustments: DevelopRecord;
  savedAdjustments: DevelopRecord;
  transforms: Transforms;
  savedTransforms: Transforms;
  view: ViewState;
  annotations: Stroke[];
  /** Drawings waiting to be written (a write failed). */
  pendingStrokes: Stroke[] | null;
  position: number;
  current: number;
  highest: number;
  /** The adjustments' run of changes waiting to settle (made at the first change). */
  adjSettle: SettleTimer | null;
  geoTimer: Timer | null;
  dirty: { adjustments: boolean; geometry: boolean; strokes: boolean };
  /** A failure streak is running (the user was told once). */
  failing: boolean;
  error: string | null;
}

interface Ui {
  adjustments: DevelopRecord;
  transforms: Transforms;
  view: ViewState;
  position: number;
  current: number;
  highest: number;
  loaded: boolean;
  loadedPhotoId: string | null;
  currentEditType: string | null;
  nextEditType: string | null;
  editThumbnails: Record<number, string>;
  annotations: Stroke[];
  saveError: string | null;
}

function initialUi(): Ui {
  return {
    adjustments: defaultDevelop(),
    transforms: defaultTransforms(),
    view: defaultView(),
    position: 0,
    current: -1,
    highest: -1,
    loaded: false,
    loadedPhotoId: null,
    currentEditType: null,
    nextEditType: null,
    editThumbnails: {},
    annotations: [],
    saveError: null,
  };
}

function newDoc(photoId: string, gen: number): Doc {
  const adjustments = defaultDevelop();
  const transforms = defaultTransforms();
  return {
    photoId,
    gen,
    adjustments,
    savedAdjustments: adjustments,
    transforms,
    savedTransforms: transforms,
    view: defaultView(),
    annotations: [],
    pendingStrokes: null,
    position: 0,
    current: -1,
    highest: -1,
    adjSettle: null,
    geoTimer: null,
    dirty: { adjustments: false, geometry: false, strokes: false },
    failing: false,
    error: null,
  };
}

function clearTimers(doc: Doc): void {
  doc.adjSettle?.cancel();
  if (doc.geoTimer) clearTimeout(doc.geoTimer);
  doc.geoTimer = null;
}

function hasUnsaved(doc: Doc): boolean {
  return (
    diffPaths(doc.savedAdjustments, doc.adjustments).length > 0 ||
    geometryOps(doc.savedTransforms, doc.transforms).length > 0 ||
    doc.pendingStrokes !== null
  );
}

function hasPending(doc: Doc): boolean {
  return !!doc.adjSettle?.pending || doc.geoTimer !== null || hasUnsaved(doc);
}

export function usePhotoCompleteHistory(
  photoId: string | null,
  _exifOrientation?: number | null,
  _exifJson?: unknown,
): PhotoHistoryHandle {
  const [ui, setUi] = useState<Ui>(initialUi);
  const docRef = useRef<Doc | null>(null);
  const genRef = useRef(0);
  const mountedRef = useRef(true);
  const startedRef = useRef(false);
  const chainRef = useRef<Promise<unknown>>(Promise.resolve());
  const loadRef = useRef<{ doc: Doc; key: string; promise: Promise<void> } | null>(null);

  const publish = useCallback((doc: Doc, patch: Partial<Ui>) => {
    if (doc !== docRef.current || !mountedRef.current) return;
    setUi((prev) => ({ ...prev, ...patch }));
  }, []);

  /**
   * The history's own bookkeeping (cursor, entry thumbnails) after a write:
   * rendered as a transition, so that the screen's update yields to the
   * page's thread (the preview frame on its way, the next slider step).
   */
  const publishLater = useCallback((doc: Doc, patch: Partial<Ui>) => {
    if (doc !== docRef.current || !mountedRef.current) return;
    startTransition(() => setUi((prev) => ({ ...prev, ...patch })));
  }, []);

  /** Runs `fn` after every write queued before it. */
  const enqueue = useCallback(<T,>(fn: () => Promise<T>): Promise<T> => {
    const run = chainRef.current.then(fn, fn);
    chainRef.current = run.catch(() => undefined);
    return run;
  }, []);

  // ---- write outcomes ------------------------------------------------------

  const succeeded = useCallback(
    (doc: Doc, kind: keyof Doc['dirty']) => {
      doc.dirty[kind] = false;
      if (doc.dirty.adjustments || doc.dirty.geometry || doc.dirty.strokes) return;
      doc.failing = false;
      doc.error = null;
      publish(doc, { saveError: null });
    },
    [publish],
  );

  const failed = useCallback(
    (doc: Doc, kind: keyof Doc['dirty'], logLine: string, e: unknown) => {
      const text = errorText(e);
      logger.error(logLine, { photoId: doc.photoId, error: text });
      doc.dirty[kind] = true;
      doc.error = text;
      if (!doc.failing) {
        doc.failing = true;
        toast({ title: SAVE_FAILED_TITLE, description: text + RETRY_NOTE, variant: 'destructive' });
      }
      publish(doc, { saveError: text });
    },
    [publish],
  );

  /** A new entry was written at `sequence`: it is the cursor and the end of the history. */
  const advance = useCallback(
    (doc: Doc, sequence: number, editType: string) => {
      doc.position = sequence;
      doc.current = sequence;
      doc.highest = sequence;
      publishLater(doc, { position: sequence, current: sequence, highest: sequence, currentEditType: editType, nextEditType: null });
    },
    [publishLater],
  );

  /** Drops the redo tail before a new entry when the cursor is not at the end. */
  const dropRedoTail = useCallback(
    async (doc: Doc) => {
      if (doc.current >= doc.highest) return;
      await invoke('photo_delete_edits_after', { photoId: doc.photoId, afterSequence: doc.current });
      doc.highest = doc.current;
      publish(doc, { highest: doc.current, nextEditType: null });
    },
    [publish],
  );

  // ---- saves -----------------------------------------------------------------

  const saveAdjustments = useCallback(
    async (doc: Doc): Promise<boolean> => {
      const changes = diffPaths(doc.savedAdjustments, doc.adjustments);
      if (changes.length === 0) {
        succeeded(doc, 'adjustments');
        return true;
      }
      let last = -1;
      try {
        await dropRedoTail(doc);
        for (const change of changes) {
          const value = deepCopy(change.value);
          const sequence = await invoke<number>('photo_add_edit', {
            photoId: doc.photoId,
            editType: 'adjustment',
            parameterPath: change.path,
            parameterValue: valueText(value),
          });
          logger.info(`${TAG} Sauvegardé: ${change.path}`, { value, sequence });
          // The snapshot moves past this path only now that it is written.
          doc.savedAdjustments = setAtPath(doc.savedAdjustments, change.path, value);
          last = sequence;
          advance(doc, sequence, 'adjustment');
        }
      } catch (e) {
        failed(doc, 'adjustments', `${TAG} Erreur sauvegarde:`, e);
        return false;
      }
      succeeded(doc, 'adjustments');
      try {
        const { entries } = readEntries(await invoke('photo_get_edits', { photoId: doc.photoId }));
        const thumbs = entryThumbnails(entries, last);
        if (Object.keys(thumbs).length > 0)
          startTransition(() =>
            setUi((prev) => (doc === docRef.current ? { ...prev, editThumbnails: { ...prev.editThumbnails, ...thumbs } } : prev)),
          );
      } catch (e) {
        logger.warn(`${TAG} Relecture de l'historique impossible`, errorText(e));
      }
      return true;
    },
    [advance, dropRedoTail, failed, succeeded],
  );

  const saveGeometry = useCallback(
    async (doc: Doc): Promise<boolean> => {
      const ops = geometryOps(doc.savedTransforms, doc.transforms);
      if (ops.length === 0) {
        succeeded(doc, 'geometry');
        return true;
      }
      try {
        await dropRedoTail(doc);
        for (const op of ops) {
          const sequence = await invoke<number>('photo_add_edit', {
            photoId: doc.photoId,
            editType: op.editType,
            parameterPath: op.parameterPath,
            parameterValue: valueText(op.value),
          });
          doc.savedTransforms = op.apply(doc.savedTransforms);
          advance(doc, sequence, op.editType);
        }
      } catch (e) {
        failed(doc, 'geometry', '[updateTransforms] Erreur sauvegarde:', e);
        return false;
      }
      succeeded(doc, 'geometry');
      return true;
    },
    [advance, dropRedoTail, failed, succeeded],
  );

  const saveStrokes = useCallback(
    async (doc: Doc): Promise<boolean> => {
      const strokes = doc.pendingStrokes;
      if (strokes === null) {
        succeeded(doc, 'strokes');
        return true;
      }
      try {
        await dropRedoTail(doc);
        const sequence = await invoke<number>('photo_add_edit', {
          photoId: doc.photoId,
          editType: 'adjustment',
          parameterPath: 'annotations',
          parameterValue: valueText({ v: 1, strokes }),
        });
        if (doc.pendingStrokes === strokes) doc.pendingStrokes = null;
        advance(doc, sequence, 'adjustment');
      } catch (e) {
        failed(doc, 'strokes', `${TAG} Erreur sauvegarde:`, e);
        return false;
      }
      succeeded(doc, 'strokes');
      return true;
    },
    [advance, dropRedoTail, failed, succeeded],
  );

  /** Runs every pending write of the photo now; false when one failed (it stays pending). */
  const flushDoc = useCallback(
    (doc: Doc): Promise<boolean> => {
      clearTimers(doc);
      return enqueue(async () => {
        const a = await saveAdjustments(doc);
        const g = await saveGeometry(doc);
        const s = await saveStrokes(doc);
        return a && g && s;
      });
    },
    [enqueue, saveAdjustments, saveGeometry, saveStrokes],
  );

  /** Flush of a photo being left: retried once more, and the user told when it is lost. */
  const flushLeaving = useCallback(
    async (doc: Doc, line: string): Promise<boolean> => {
      logger.info(line, { photoId: doc.photoId });
      let ok = await flushDoc(doc);
      if (!ok) ok = await flushDoc(doc);
      if (!ok) {
        logger.error(`${TAG} Erreur sauvegarde:`, { photoId: doc.photoId, error: doc.error, abandoned: true });
        toast({ title: SAVE_FAILED_TITLE, description: doc.error ?? '', variant: 'destructive' });
      }
      return ok;
    },
    [flushDoc],
  );

  /** Puts the unsaved changes aside (an undo or a reset covers them). */
  const discardUnsaved = useCallback(
    (doc: Doc) => {
      clearTimers(doc);
      doc.adjustments = doc.savedAdjustments;
      doc.transforms = doc.savedTransforms;
      doc.pendingStrokes = null;
      doc.dirty = { adjustments: false, geometry: false, strokes: false };
      doc.failing = false;
      doc.error = null;
      publish(doc, { adjustments: doc.adjustments, transforms: doc.transforms, saveError: null });
    },
    [publish],
  );

  // ---- load ------------------------------------------------------------------

  const load = useCallback(
    async (doc: Doc, target: number | undefined, keepView: boolean): Promise<void> => {
      const stale = () => genRef.current !== doc.gen || docRef.current !== doc;
      const abandon = () => logger.info(`${TAG} loadHistory ANNULÉ`, { photoId: doc.photoId });
      try {
        const edits = readEntries(await invoke('photo_get_edits', { photoId: doc.photoId })).entries;
        if (stale()) return abandon();
        const all = readEntries(await invoke('photo_get_all_history', { photoId: doc.photoId })).entries;
        if (stale()) return abandon();
        const h = loadedHistory(edits, all, target);
        // Changes made while the answer was on its way stay on top of it.
        const adjustments = rebaseChanges(h.state.adjustments, doc.savedAdjustments, doc.adjustments);
        const transforms = rebaseTransforms(h.state.transforms, doc.savedTransforms, doc.transforms);
        const keep = keepView && sameTransforms(transforms, doc.transforms);
        doc.savedAdjustments = h.state.adjustments;
        doc.adjustments = adjustments;
        doc.savedTransforms = h.state.transforms;
        doc.transforms = transforms;
        if (!keep) doc.view = h.state.view;
        if (doc.pendingStrokes === null) doc.annotations = h.state.annotations;
        doc.position = h.position;
        doc.current = h.current;
        doc.highest = h.highest;
        publish(doc, {
          adjustments,
          transforms,
          view: doc.view,
          position: h.position,
          current: h.current,
          highest: h.highest,
          currentEditType: h.currentEditType,
          nextEditType: h.nextEditType,
          editThumbnails: h.thumbnails,
          annotations: doc.annotations,
          loaded: true,
          loadedPhotoId: doc.photoId,
        });
      } catch (e) {
        if (stale()) return abandon();
        logger.error(`${TAG} Erreur chargement:`, { photoId: doc.photoId, error: errorText(e) });
        const fresh = newDoc(doc.photoId, doc.gen);
        Object.assign(doc, { ...fresh, adjSettle: doc.adjSettle, geoTimer: doc.geoTimer });
        publish(doc, { ...initialUi(), loaded: true, loadedPhotoId: doc.photoId });
      }
    },
    [publish],
  );

  /** Loads are single-flight: an identical request joins the running one, another waits for it. */
  const requestLoad = useCallback(
    (doc: Doc, target?: number, keepView = false): Promise<void> => {
      const key = `${target ?? ''}|${keepView}`;
      const running = loadRef.current;
      if (running && running.doc === doc && running.key === key) return running.promise;
      const before = running && running.doc === doc ? running.promise : Promise.resolve();
      const promise: Promise<void> = before
        .then(() => load(doc, target, keepView))
        .finally(() => {
          if (loadRef.current?.promise === promise) loadRef.current = null;
        });
      loadRef.current = { doc, key, promise };
      return promise;
    },
    [load],
  );

  // ---- photo change and unmount ------------------------------------------------

  useEffect(() => {
    const old = docRef.current;
    if (startedRef.current && (old?.photoId ?? null) === photoId) return;
    startedRef.current = true;
    genRef.current += 1;
    const doc = photoId ? newDoc(photoId, genRef.current) : null;
    docRef.current = doc;
    setUi(initialUi());
    const leaving = old && hasPending(old) ? old : null;
    if (old) clearTimers(old);
    void (async () => {
      if (leaving) await flushLeaving(leaving, `${TAG} Flush sauvegarde pendante avant changement de photo`);
      if (doc && docRef.current === doc) await requestLoad(doc);
    })();
  }, [photoId, flushLeaving, requestLoad]);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      const doc = docRef.current;
      if (doc && hasPending(doc)) {
        clearTimers(doc);
        void flushLeaving(doc, `${TAG} Flush sauvegarde pendante avant fermeture`);
      }
    };
  }, [flushLeaving]);

  // ---- setters -------------------------------------------------------------------

  /** The photo's run of adjustment changes: written once it settles. */
  const adjustmentRun = useCallback(
    (doc: Doc): SettleTimer =>
      (doc.adjSettle ??= new SettleTimer(ADJUSTMENT_DEBOUNCE_MS, () => void enqueue(() => saveAdjustments(doc)))),
    [enqueue, saveAdjustments],
  );

  const setAdjustments = useCallback<PhotoHistoryHandle['setAdjustments']>(
    (next) => {
      const doc = docRef.current;
      if (!doc) return;
      const value = typeof next === 'function' ? next(doc.adjustments) : next;
      if (value === doc.adjustments) return;
      doc.adjustments = value;
      publish(doc, { adjustments: value });
      if (diffPaths(doc.savedAdjustments, value).length === 0) return;
      adjustmentRun(doc).touch();
    },
    [adjustmentRun, publish],
  );

  const holdAdjustments = useCallback<PhotoHistoryHandle['holdAdjustments']>(() => {
    const doc = docRef.current;
    return doc ? adjustmentRun(doc).hold() : () => undefined;
  }, [adjustmentRun]);

  const setTransforms = useCallback<PhotoHistoryHandle['setTransforms']>(
    (next) => {
      const doc = docRef.current;
      if (!doc) return;
      const value = typeof next === 'function' ? next(doc.transforms) : next;
      if (value === doc.transforms) return;
      doc.transforms = value;
      publish(doc, { transforms: value });
      if (geometryOps(doc.savedTransforms, value).length === 0) return;
      if (doc.geoTimer) clearTimeout(doc.geoTimer);
      doc.geoTimer = setTimeout(() => {
        doc.geoTimer = null;
        void enqueue(() => saveGeometry(doc));
      }, GEOMETRY_DEBOUNCE_MS);
    },
    [enqueue, publish, saveGeometry],
  );

  const setView = useCallback<PhotoHistoryHandle['setView']>(
    (next) => {
      const doc = docRef.current;
      if (!doc) return;
      doc.view = typeof next === 'function' ? next(doc.view) : next;
      publish(doc, { view: doc.view });
    },
    [publish],
  );

  // ---- operations -------------------------------------------------------------------

  const flushPendingSave = useCallback(async (): Promise<boolean> => {
    const doc = docRef.current;
    if (!doc) return true;
    return flushDoc(doc);
  }, [flushDoc]);

  const reload = useCallback<PhotoHistoryHandle['reload']>(
    async (targetSequence, options) => {
      const doc = docRef.current;
      if (!doc) return;
      await flushDoc(doc);
      await requestLoad(doc, targetSequence, !!options?.keepView);
    },
    [flushDoc, requestLoad],
  );

  /** Undo or redo through the back end, turning the proxy for quarter-turn steps. */
  const navigate = useCallback(
    async (doc: Doc, direction: 'undo' | 'redo', count: number): Promise<{ regenerated: boolean }> => {
      return enqueue(async () => {
        try {
          const { entries } = readEntries(await invoke('photo_get_all_history', { photoId: doc.photoId }));
          const from = doc.current;
          const lo = direction === 'undo' ? Math.max(from - count, -1) : from;
          const hi = direction === 'undo' ? from : Math.min(from + count, Math.max(doc.highest, ...entries.map((e) => e.sequence)));
          // Steps crossed, nearest first: each quarter turn is undone (or done again) on the proxy.
          const crossed = entries.filter((e) => e.sequence > lo && e.sequence <= hi);
          if (direction === 'undo') crossed.reverse();
          let turned = false;
          for (const e of crossed) {
            const d = orientation90Direction(e);
            if (!d) continue;
            await invoke('photo_rotate_orientation', {
              photoId: doc.photoId,
              direction: direction === 'undo' ? reverseDirection(d) : d,
              skipHistory: true,
            });
            turned = true;
          }
          const answer = await invoke<{ newSequence: number; regenerated?: boolean }>('photo_navigate_history_with_regeneration', {
            photoId: doc.photoId,
            direction,
            count,
          });
          const to = typeof answer?.newSequence === 'number' ? answer.newSequence : direction === 'undo' ? lo : hi;
          const regenerated = !!answer?.regenerated;
          const a = Math.min(from, to);
          const b = Math.max(from, to);
          const quarterTurnCrossed = entries.some((e) => e.editType === 'orientation90' && e.sequence > a && e.sequence <= b);
          await requestLoad(doc, to, !regenerated && !quarterTurnCrossed);
          // A proxy turned back changes the photo's size: the screen reads the photo again.
          return { regenerated: regenerated || turned };
        } catch (e) {
          logger.error(direction === 'undo' ? `${TAG} Erreur undo:` : `${TAG} Erreur redo:`, errorText(e));
          return { regenerated: false };
        }
      });
    },
    [enqueue, requestLoad],
  );

  const undo = useCallback<PhotoHistoryHandle['undo']>(
    async (count = 1) => {
      const doc = docRef.current;
      if (!doc) {
        logger.warn(`${TAG} Undo impossible: déjà à la position initiale`);
        return { regenerated: false };
      }
      if (hasPending(doc) && !(await flushDoc(doc))) {
        // The newest change never reached the history: undoing it is putting it aside.
        logger.info(`${TAG} Undo: modification non enregistrée retirée`, { photoId: doc.photoId });
        discardUnsaved(doc);
        return { regenerated: false };
      }
      if (doc.current < 0) {
        logger.warn(`${TAG} Undo impossible: déjà à la position initiale`);
        return { regenerated: false };
      }
      return navigate(doc, 'undo', Math.max(1, Math.trunc(count)));
    },
    [discardUnsaved, flushDoc, navigate],
  );

  const redo = useCallback<PhotoHistoryHandle['redo']>(
    async (count = 1) => {
      const doc = docRef.current;
      if (!doc) return { regenerated: false };
      if (hasPending(doc)) await flushDoc(doc);
      if (doc.current >= doc.highest) {
        logger.warn(`${TAG} Redo impossible: déjà à la dernière position`);
        return { regenerated: false };
      }
      return navigate(doc, 'redo', Math.max(1, Math.trunc(count)));
    },
    [flushDoc, navigate],
  );

  const resetAdjustments = useCallback(async () => {
    const doc = docRef.current;
    if (!doc) return;
    if (hasPending(doc) && !(await flushDoc(doc))) discardUnsaved(doc);
    await enqueue(async () => {
      try {
        const answer = await invoke<{ deletedCount?: number; newSequence: number }>('photo_reset_adjustments', { photoId: doc.photoId });
        await requestLoad(doc, typeof answer?.newSequence === 'number' ? answer.newSequence : undefined, false);
      } catch (e) {
        logger.error(`${TAG} Erreur reset:`, errorText(e));
      }
    });
  }, [discardUnsaved, enqueue, flushDoc, requestLoad]);

  const applyPresetBatch = useCallback<PhotoHistoryHandle['applyPresetBatch']>(
    async (values) => {
      const doc = docRef.current;
      if (!doc) return null;
      // A batch goes on top of stored settings only: when the pending change
      // cannot be written, nothing is added and the change stays pending.
      if (hasPending(doc) && !(await flushDoc(doc))) {
        logger.error('[applyPresetBatch] Réglages en attente non enregistrés : préréglage non appliqué');
        return null;
      }
      return enqueue(async () => {
        try {
          await dropRedoTail(doc);
          const sequence = await invoke<number>('photo_add_edit', {
            photoId: doc.photoId,
            editType: 'preset',
            parameterPath: null,
            parameterValue: valueText(values),
          });
          doc.adjustments = applyPresetValues(doc.adjustments, values);
          doc.savedAdjustments = applyPresetValues(doc.savedAdjustments, values);
          publish(doc, { adjustments: doc.adjustments });
          advance(doc, sequence, 'preset');
          return sequence;
        } catch (e) {
          logger.error('[applyPresetBatch] Erreur application preset:', errorText(e));
          return null;
        }
      });
    },
    [advance, dropRedoTail, enqueue, flushDoc, publish],
  );

  const saveAnnotations = useCallback<PhotoHistoryHandle['saveAnnotations']>(
    async (strokes) => {
      const doc = docRef.current;
      if (!doc) return false;
      const { strokes: stored } = normalizeStrokes(strokes);
      // The pending saves run first, then the drawings (a drawing still
      // waiting from a failed write is replaced by this one).
      doc.pendingStrokes = stored;
      doc.annotations = stored;
      publish(doc, { annotations: stored });
      await flushDoc(doc);
      return !doc.dirty.strokes && doc.pendingStrokes === null;
    },
    [flushDoc, publish],
  );

  return useMemo<PhotoHistoryHandle>(
    () => ({
      adjustments: ui.adjustments,
      setAdjustments,
      holdAdjustments,
      transforms: ui.transforms,
      setTransforms,
      view: ui.view,
      setView,
      undo,
      redo,
      canUndo: ui.current >= 0,
      canRedo: ui.current < ui.highest,
      reload,
      flushPendingSave,
      applyPresetBatch,
      resetAdjustments,
      historySequence: ui.position,
      loaded: ui.loaded,
      loadedPhotoId: ui.loadedPhotoId,
      editThumbnails: ui.editThumbnails,
      currentEditType: ui.currentEditType,
      nextEditType: ui.nextEditType,
      annotations: ui.annotations,
      saveAnnotations,
      saveError: ui.saveError,
    }),
    [ui, setAdjustments, holdAdjustments, setTransforms, setView, undo, redo, reload, flushPendingSave, applyPresetBatch, resetAdjustments, saveAnnotations],
  );
}
