// The capture token on the central service: claim, takeover (asked again
// every 2 s for at most 20 s, or forced), heartbeat and release. The service
// never blocks capture: when it cannot be reached the claim counts as
// acquired and no heartbeat runs.
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { centralApi } from '../../app/auth/centralApi';

export const REQUEST_TIMEOUT_MS = 5000;
export const DEFAULT_HEARTBEAT_MS = 8000;
export const TAKEOVER_RETRY_MS = 2000;
export const TAKEOVER_LIMIT_MS = 20000;
export const SOMEONE_ELSE = 'un autre poste';

export interface ClaimResult {
  acquired: boolean;
  holderName: string | null;
  unavailable: boolean;
}

interface Deps {
  post: (path: string, body: unknown) => Promise<unknown>;
  deviceName: () => Promise<string | null>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
}

let deviceNamePromise: Promise<string | null> | null = null;
function readDeviceName(): Promise<string | null> {
  if (!deviceNamePromise) {
    deviceNamePromise = invoke<{ name?: string | null }>('capture_token_get_device_name').then(
      (r) => (r && typeof r.name === 'string' ? r.name : null),
      () => null,
    );
  }
  return deviceNamePromise;
}

const defaultDeps = (): Deps => ({
  post: (path, body) => centralApi.post(path, body, { timeoutMs: REQUEST_TIMEOUT_MS }),
  deviceName: readDeviceName,
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
});

let override: Partial<Deps> | null = null;
let heartbeatMs = DEFAULT_HEARTBEAT_MS;

/** Tests replace the transport and the clock; null restores the page's own. */
export function setCentralTokenDeps(d: Partial<Deps> | null): void {
  override = d;
  heartbeatMs = DEFAULT_HEARTBEAT_MS;
  deviceNamePromise = null;
}
function deps(): Deps {
  return { ...defaultDeps(), ...(override ?? {}) };
}

export function heartbeatPeriod(): number {
  return heartbeatMs;
}

function describe(e: unknown): { error: string; status: number | null } {
  const o = (e ?? {}) as { message?: unknown; status?: unknown };
  return { error: typeof o.message === 'string' ? o.message : String(e), status: typeof o.status === 'number' ? o.status : null };
}

export async function centralClaim(takeover: boolean, force: boolean): Promise<ClaimResult> {
  const d = deps();
  try {
    const device_name = await d.deviceName();
    const a = ((await d.post('/api/capture-token/claim', { takeover, force, device_name })) ?? {}) as {
      acquired?: boolean;
      holderName?: string | null;
      heartbeatMs?: number;
    };
    if (typeof a.heartbeatMs === 'number' && a.heartbeatMs > 0) heartbeatMs = a.heartbeatMs;
    return { acquired: a.acquired === true, holderName: a.holderName ?? null, unavailable: false };
  } catch (e) {
    logger.warn('[CaptureToken] jeton serveur indisponible (capture autorisée)', describe(e));
    return { acquired: true, holderName: null, unavailable: true };
  }
}

export async function centralTakeover(force: boolean): Promise<ClaimResult> {
  if (force) return centralClaim(false, true);
  const d = deps();
  const start = d.now();
  let r = await centralClaim(true, false);
  while (!r.acquired && d.now() - start + TAKEOVER_RETRY_MS <= TAKEOVER_LIMIT_MS) {
    await d.sleep(TAKEOVER_RETRY_MS);
    r = await centralClaim(true, false);
  }
  return r;
}

export interface HeartbeatCallbacks {
  onLost: (name: string) => void;
  onTakeoverRequested: (name: string) => void;
}

/** Starts the heartbeat loop; returns its stop function. */
export function startCentralHeartbeat(cb: HeartbeatCallbacks): () => void {
  const d = deps();
  let stopped = false;
  let timer: unknown = null;
  const beat = async () => {
    timer = null;
    if (stopped) return;
    try {
      const device_name = await d.deviceName();
      const a = ((await d.post('/api/capture-token/heartbeat', { device_name })) ?? {}) as {
        held?: boolean;
        takenOverBy?: string | null;
        takeoverRequestedBy?: string | null;
      };
      if (stopped) return;
      if (a.held === false) {
        stopped = true;
        logger.info('[CaptureToken] capture reprise par un autre poste (serveur)');
        cb.onLost(a.takenOverBy || SOMEONE_ELSE);
        return;
      }
      if (a.takeoverRequestedBy) {
        stopped = true;
        logger.info('[CaptureToken] reprise demandée par un autre poste (serveur)');
        cb.onTakeoverRequested(a.takeoverRequestedBy);
        return;
      }
    } catch {
      /* the next beat tries again */
    }
    if (!stopped) timer = d.setTimer(() => void beat(), heartbeatMs);
  };
  timer = d.setTimer(() => void beat(), heartbeatMs);
  return () => {
    stopped = true;
    if (timer !== null) d.clearTimer(timer);
    timer = null;
  };
}

export async function centralRelease(): Promise<void> {
  const d = deps();
  try {
    const device_name = await d.deviceName();
    await d.post('/api/capture-token/release', { device_name });
  } catch {
    /* ignored */
  }
}
