// Timing lines "[perf] <label>" with the caller's counts and the elapsed
// whole milliseconds; the full form adds the back end's counters.
import { invoke } from './bridge';
import { logger } from './logger';

export async function timed<T>(label: string, work: () => Promise<T>, counts: (r: T) => Record<string, unknown> = () => ({}), full = false): Promise<T> {
  const t0 = performance.now();
  const r = await work();
  try {
    const data: Record<string, unknown> = { ...counts(r), ms: Math.round(performance.now() - t0) };
    if (full) data.backend = await invoke('perf_take').catch(() => null);
    logger.info(`[perf] ${label}`, data);
  } catch {
    /* ignored */
  }
  return r;
}
