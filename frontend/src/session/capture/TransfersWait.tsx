// The "Photos en cours de réception" dialog and the hook that holds an
// action until no photo is on its way (leaving the session screen,
// switching the capture method).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { pendingWaitLine } from './captureRules';
import { waitForTransfers, type PendingSource } from './transfersWait';
import './capture.css';

const pageTimers = {
  setTimer: (f: () => void, ms: number) => setTimeout(f, ms),
  clearTimer: (t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export function TransfersWaitDialog({ count, onStay }: { count: number; onStay: () => void }) {
  return (
    <div className="cap-wait-backdrop">
      <div className="cap-wait" role="dialog" aria-label="Photos en cours de réception" data-testid="transfers-wait" data-count={count}>
        <h4>Photos en cours de réception</h4>
        <p>{pendingWaitLine(count)}</p>
        <p>La séance se fermera dès qu'elles seront rangées.</p>
        <p>Gardez le boîtier allumé et à portée du Wi-Fi.</p>
        <button type="button" onClick={onStay}>
          Rester sur la séance
        </button>
      </div>
    </div>
  );
}

export interface TransfersWait {
  /** Runs `action` once `pending` answers 0 (at once when nothing is pending). */
  run: (pending: PendingSource, action: () => unknown) => void;
  cancel: () => void;
  /** The dialog while a wait runs, else null. */
  dialog: ReactNode;
}

export function useTransfersWait(): TransfersWait {
  const [count, setCount] = useState<number | null>(null);
  const stop = useRef<(() => void) | null>(null);
  const cancel = useCallback(() => {
    stop.current?.();
    stop.current = null;
    setCount(null);
  }, []);
  useEffect(() => () => stop.current?.(), []);
  const run = useCallback(
    (pending: PendingSource, action: () => unknown) => {
      cancel();
      stop.current = waitForTransfers(pending, {
        ...pageTimers,
        onCount: setCount,
        onClear: () => {
          stop.current = null;
          setCount(null);
          void action();
        },
      });
    },
    [cancel],
  );
  const dialog = count === null ? null : <TransfersWaitDialog count={count} onStay={cancel} />;
  return useMemo(() => ({ run, cancel, dialog }), [run, cancel, dialog]);
}
