// Look matching ("Répliquer le rendu"): the look reference chosen in the
// filmstrip's menu, the run that has the back end fit the reference's white
// balance, exposure and contrast onto other photos, the question about
// doubtful results, and the writes into each photo's history.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { currentToasts, toast } from '../../foundation/toast';
import { shotKelvinOf } from '../adjustments/rules';
import type { PhotoHistoryHandle } from '../history/handle';
import type { MenuEntry } from '../menu';
import { isRealPhoto, type PhotoRecord } from '../types';
import {
  LOOK_REFERENCE_TOAST_MS,
  LOOK_TEXT,
  lookMatchAfterFlush,
  lookMatchComputeArgs,
  lookMatchJobId,
  lookMatchProgress,
  lookMatchSummary,
  lookMatchTargets,
  lookNothingUsable,
  lookPresetEdit,
  lookPresetValues,
  lookResultsToApply,
  splitLookResults,
  toggleLookReference,
  type LookMatchResult,
  type LookMatchSplit,
} from './compareRules';
import { LookDoubtDialog, type LookDoubtDialogProps } from './LookDoubtDialog';
import './duoLook.css';

export interface LookMatchingOptions {
  /** The editing handle of the displayed photo. */
  handle: PhotoHistoryHandle;
  /** The photo that handle edits, when a real photo is displayed. */
  displayedId: string | null;
  /** A photo of the session by id. */
  photoById: (id: string) => PhotoRecord | undefined;
  /** The multi-selection at the time of the run. */
  multiSelected: () => readonly string[];
  /** The session's photo ids: a reference that leaves them is forgotten. */
  photoIds: readonly string[];
}

export interface LookMatching {
  referenceId: string | null;
  running: boolean;
  toggleReference: (photoId: string) => void;
  run: (photoId: string) => Promise<void>;
  /** The filmstrip menu's look-matching entries for a (non-reference) photo. */
  menuEntries: (p: PhotoRecord) => MenuEntry[];
  /** The doubt dialog while it asks. */
  dialog: ReactNode;
  /** Filmstrip badge "Rendu" on the look reference. */
  roles: Record<string, string[]>;
}

/** Long enough for any run; the page caps toasts while an editor is open, so progress raises it again. */
const PROGRESS_TOAST_MS = 600_000;
const WRITE_REFUSED = "L'historique de la photo n'a pas été enregistré.";

function ProgressBar({ percent }: { percent: number | null }) {
  return (
    <div className={`lm-progress${percent === null ? ' lm-progress-indeterminate' : ''}`} role="progressbar" aria-valuenow={percent ?? undefined}>
      <div className="lm-progress-bar" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}

/** The run's one progress toast: shown again by a progress event when the page closed it meanwhile. */
function progressToast(count: number) {
  let shown: ReturnType<typeof toast> | null = null;
  let closed = false;
  const show = (done: number | null) => {
    if (closed) return;
    const p = lookMatchProgress(done, count);
    const content = { title: p.text, description: <ProgressBar percent={p.percent} />, duration: PROGRESS_TOAST_MS };
    const open = !!shown && currentToasts().some((t) => t.id === shown?.id && t.open);
    if (shown && open) shown.update(content);
    else shown = toast(content);
  };
  show(null);
  return {
    show,
    close: () => {
      closed = true;
      shown?.dismiss();
    },
  };
}

interface Asking {
  props: Omit<LookDoubtDialogProps, 'onChoose'>;
  resolve: (c: 'ready' | 'all' | null) => void;
}

export function useLookMatching(o: LookMatchingOptions): LookMatching {
  const latest = useRef(o);
  latest.current = o;
  const [referenceId, setReferenceId] = useState<string | null>(null);
  const referenceRef = useRef(referenceId);
  referenceRef.current = referenceId;
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const [asking, setAsking] = useState<Asking | null>(null);
  const askingRef = useRef(asking);
  askingRef.current = asking;

  // A deleted (or moved) reference is forgotten.
  const idsKey = o.photoIds.join('\n');
  useEffect(() => {
    const ref = referenceRef.current;
    if (ref && !latest.current.photoIds.includes(ref)) setReferenceId(null);
  }, [idsKey]);
  // Leaving the screen while the question is open answers "Annuler".
  useEffect(() => () => askingRef.current?.resolve(null), []);

  const toggleReference = useCallback((photoId: string) => {
    const next = toggleLookReference(referenceRef.current, photoId);
    referenceRef.current = next;
    setReferenceId(next);
    if (next) toast({ title: LOOK_TEXT.referenceSet, description: LOOK_TEXT.referenceSetHint, duration: LOOK_REFERENCE_TOAST_MS });
    else toast({ title: LOOK_TEXT.referenceRemoved, duration: LOOK_REFERENCE_TOAST_MS });
  }, []);

  const ask = useCallback(
    (refId: string, split: LookMatchSplit) =>
      new Promise<'ready' | 'all' | null>((resolve) => {
        const byId = latest.current.photoById;
        setAsking({
          props: {
            referenceId: refId,
            reference: byId(refId) ?? null,
            readyCount: split.ready.length,
            doubtful: split.doubtful.map((d) => ({ photoId: d.result.photoId, photo: byId(d.result.photoId) ?? null, tags: d.tags })),
          },
          resolve,
        });
      }),
    [],
  );

  const run = useCallback(
    async (photoId: string) => {
      const refId = referenceRef.current;
      if (!refId || runningRef.current) return;
      const targets = lookMatchTargets(photoId, latest.current.multiSelected(), refId);
      if (!targets.length) return;
      runningRef.current = true;
      setRunning(true);
      try {
        // The displayed photo's pending change is written first; when it cannot
        // be, nothing is fitted over settings the history does not hold.
        if (latest.current.displayedId) {
          const flushed = await latest.current.handle.flushPendingSave();
          const saveError = latest.current.handle.saveError;
          const after = lookMatchAfterFlush(flushed, saveError);
          if (!after.go) {
            logger.warn(after.log, saveError ?? 'échec');
            toast({ title: after.toast.title, description: after.toast.description, variant: 'destructive' });
            return;
          }
        }

        const jobId = lookMatchJobId(Date.now(), Math.random());
        const byId = latest.current.photoById;
        const args = lookMatchComputeArgs(
          refId,
          targets.map((id) => ({ photoId: id, shotKelvin: shotKelvinOf(byId(id)) })),
          jobId,
        );
        const progress = progressToast(targets.length);
        const off = listenSafe<{ jobId?: string | null; done?: number }>('look-match:progress', (e) => {
          const p = e.payload;
          if (p && p.jobId === jobId && typeof p.done === 'number') progress.show(p.done);
        });
        let results: LookMatchResult[];
        try {
          const answer = await invoke<unknown>('look_match_compute', args);
          results = Array.isArray(answer) ? (answer.filter((r) => r && typeof r === 'object') as LookMatchResult[]) : [];
        } catch (e) {
          logger.error(LOOK_TEXT.logCompute, errorText(e));
          toast({ title: LOOK_TEXT.failedTitle, description: errorText(e), variant: 'destructive' });
          return;
        } finally {
          off();
          progress.close();
        }

        const nothing = lookNothingUsable(results);
        if (nothing) {
          logger.warn('[Répliquer le rendu] aucune photo ajustée :', nothing.description);
          toast({ title: nothing.title, description: nothing.description, variant: 'destructive' });
          return;
        }
        const split = splitLookResults(results, targets.length);
        let choice: 'ready' | 'all' = 'all';
        if (split.doubtful.length) {
          const c = await ask(refId, split);
          if (!c) return;
          choice = c;
        }

        const written: LookMatchSplit['ready'] = [];
        let failed = 0;
        let firstError: string | null = null;
        for (const r of lookResultsToApply(split, choice)) {
          const cur = latest.current;
          try {
            if (cur.displayedId === r.photoId) {
              const sequence = await cur.handle.applyPresetBatch(lookPresetValues(r));
              if (sequence === null) throw WRITE_REFUSED;
            } else {
              await invoke('photo_add_edit', lookPresetEdit(r));
            }
            written.push(r);
          } catch (e) {
            failed += 1;
            firstError = firstError ?? errorText(e);
            logger.error(`${LOOK_TEXT.logWrite} ${r.photoId}`, errorText(e));
          }
        }
        const summary = lookMatchSummary(written, split.notProcessed + failed, firstError);
        if (summary)
          toast({
            title: summary.title,
            description: summary.description,
            duration: summary.durationMs,
            variant: summary.destructive ? 'destructive' : 'default',
          });
      } finally {
        runningRef.current = false;
        setRunning(false);
      }
    },
    [ask],
  );

  const menuEntries = useCallback(
    (p: PhotoRecord): MenuEntry[] => {
      if (!isRealPhoto(p)) return [];
      const ref = referenceId;
      const entries: MenuEntry[] = [
        { label: ref === p.id ? 'Retirer la référence de rendu' : 'Prendre comme référence de rendu', onClick: () => toggleReference(p.id) },
      ];
      if (ref && ref !== p.id) entries.push({ label: LOOK_TEXT.entry, onClick: () => void run(p.id) });
      return entries;
    },
    [referenceId, toggleReference, run],
  );

  const dialog = asking ? (
    <LookDoubtDialog
      {...asking.props}
      onChoose={(c) => {
        setAsking(null);
        asking.resolve(c);
      }}
    />
  ) : null;
  const roles = useMemo<Record<string, string[]>>(() => (referenceId ? { [referenceId]: ['Rendu'] } : {}), [referenceId]);
  return { referenceId, running, toggleReference, run, menuEntries, dialog, roles };
}
