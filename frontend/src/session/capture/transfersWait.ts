// The wait for photos still arriving before the session screen is left or
// the capture method changes: the count is asked at once, then every second
// (never two questions at a time), and the held action runs as soon as it
// falls to zero. Cancelling ("Rester sur la séance") drops the action.

export type PendingSource = () => Promise<{ count: number }>;

export interface WaitTimers {
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
}

export const WAIT_POLL_MS = 1000;

/** No capture running on the screen: nothing can be on its way. */
export const NOTHING_PENDING: PendingSource = () => Promise.resolve({ count: 0 });

/**
 * Asks `pending` until it answers 0, reporting every count above 0 through
 * `onCount`, then calls `onClear` once. Returns the cancel function. A count
 * that cannot be read counts as 0, as the controller counts a failing
 * question: the wait never holds the practitioner on an error.
 */
export function waitForTransfers(
  pending: PendingSource,
  o: WaitTimers & { onCount: (n: number) => void; onClear: () => void },
): () => void {
  let stopped = false;
  let timer: unknown = null;
  const check = async () => {
    timer = null;
    let n = 0;
    try {
      n = Number((await pending()).count) || 0;
    } catch {
      n = 0;
    }
    if (stopped) return;
    if (n <= 0) {
      stopped = true;
      o.onClear();
      return;
    }
    o.onCount(n);
    timer = o.setTimer(() => void check(), WAIT_POLL_MS);
  };
  void check();
  return () => {
    stopped = true;
    if (timer !== null) o.clearTimer(timer);
    timer = null;
  };
}

/**
 * The same navigation with every route held by `hold`: each action leaves
 * the screen, so each waits for the photos on their way. Values other than
 * functions pass through.
 */
export function holdNavigation<N extends object>(nav: N, hold: (action: () => unknown) => void): N {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(nav)) {
    out[k] = typeof v === 'function' ? (...args: unknown[]) => hold(() => (v as (...a: unknown[]) => unknown)(...args)) : v;
  }
  return out as N;
}
