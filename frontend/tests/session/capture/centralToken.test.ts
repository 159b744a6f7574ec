// The central capture token against a scripted service: claims, heartbeat
// period, takeover window, loss and release.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { last } from './last';
import {
  centralClaim,
  centralRelease,
  centralTakeover,
  DEFAULT_HEARTBEAT_MS,
  heartbeatPeriod,
  setCentralTokenDeps,
  startCentralHeartbeat,
} from '../../../src/session/capture/centralToken';

let posts: { path: string; body: unknown; at: number }[];
let answer: (path: string, body: Record<string, unknown>) => unknown;

beforeEach(() => {
  vi.useFakeTimers();
  posts = [];
  setCentralTokenDeps({
    post: async (path, body) => {
      posts.push({ path, body, at: Date.now() });
      return answer(path, body as Record<string, unknown>);
    },
    deviceName: async () => 'Salle 1',
    now: () => Date.now(),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  });
});
afterEach(() => {
  setCentralTokenDeps(null);
  vi.useRealTimers();
});

describe('claim', () => {
  it('sends the flags and the workstation name; heartbeatMs sets the period', async () => {
    answer = () => ({ acquired: true, holderName: 'Salle 1', heartbeatMs: 3000 });
    expect(heartbeatPeriod()).toBe(DEFAULT_HEARTBEAT_MS);
    expect(await centralClaim(false, false)).toEqual({ acquired: true, holderName: 'Salle 1', unavailable: false });
    expect(posts[0]).toMatchObject({ path: '/api/capture-token/claim', body: { takeover: false, force: false, device_name: 'Salle 1' } });
    expect(heartbeatPeriod()).toBe(3000);
    answer = (path) => (path.endsWith('heartbeat') ? { held: true } : null);
    const stop = startCentralHeartbeat({ onLost: () => undefined, onTakeoverRequested: () => undefined });
    await vi.advanceTimersByTimeAsync(9000);
    stop();
    expect(posts.filter((p) => p.path.endsWith('heartbeat')).map((p) => p.at - posts[0].at)).toEqual([3000, 6000, 9000]);
  });

  it('an HTTP 500 lets capture go on, flagged unavailable', async () => {
    answer = () => {
      throw Object.assign(new Error('Erreur serveur'), { status: 500 });
    };
    expect(await centralClaim(false, false)).toEqual({ acquired: true, holderName: null, unavailable: true });
  });

  it('a missing acquired means not acquired', async () => {
    answer = () => ({ holderName: 'Accueil' });
    expect(await centralClaim(false, false)).toEqual({ acquired: false, holderName: 'Accueil', unavailable: false });
  });
});

describe('takeover', () => {
  it('asks every 2 s for at most 20 s, then gives up', async () => {
    answer = () => ({ acquired: false, holderName: 'Accueil' });
    const t0 = Date.now();
    const p = centralTakeover(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await p).toMatchObject({ acquired: false, holderName: 'Accueil' });
    const at = posts.map((x) => x.at - t0);
    expect(at[0]).toBe(0);
    expect(last(at)).toBeLessThanOrEqual(20_000);
    expect(at).toHaveLength(11);
    expect(posts.every((x) => (x.body as { takeover: boolean }).takeover)).toBe(true);
  });

  it('forced: one claim with force', async () => {
    answer = () => ({ acquired: true });
    expect((await centralTakeover(true)).acquired).toBe(true);
    expect(posts.map((p) => p.body)).toEqual([{ takeover: false, force: true, device_name: 'Salle 1' }]);
  });
});

describe('heartbeat', () => {
  it.each([
    [{ held: false, takenOverBy: 'Accueil' }, 'lost', 'Accueil'],
    [{ held: false }, 'lost', 'un autre poste'],
    [{ held: true, takeoverRequestedBy: 'Salle 2' }, 'requested', 'Salle 2'],
  ])('%j', async (a, kind, name) => {
    answer = () => a;
    const seen: string[] = [];
    startCentralHeartbeat({ onLost: (n) => seen.push(`lost ${n}`), onTakeoverRequested: (n) => seen.push(`requested ${n}`) });
    await vi.advanceTimersByTimeAsync(DEFAULT_HEARTBEAT_MS * 3);
    expect(seen).toEqual([`${kind} ${name}`]);
    expect(posts).toHaveLength(1);
  });

  it('failures are ignored; stopping drops an answer in flight', async () => {
    let n = 0;
    let late!: (v: unknown) => void;
    answer = () => {
      n += 1;
      if (n === 1) throw new Error('réseau');
      return new Promise((r) => (late = r));
    };
    const seen: string[] = [];
    const stop = startCentralHeartbeat({ onLost: (x) => seen.push(x), onTakeoverRequested: (x) => seen.push(x) });
    await vi.advanceTimersByTimeAsync(DEFAULT_HEARTBEAT_MS * 2);
    expect(n).toBe(2);
    stop();
    late({ held: false, takenOverBy: 'Accueil' });
    await vi.advanceTimersByTimeAsync(DEFAULT_HEARTBEAT_MS * 2);
    expect(seen).toEqual([]);
    expect(n).toBe(2);
  });

  it('release ignores failures', async () => {
    answer = () => {
      throw new Error('réseau');
    };
    await expect(centralRelease()).resolves.toBeUndefined();
    expect(posts[0]).toMatchObject({ path: '/api/capture-token/release', body: { device_name: 'Salle 1' } });
  });
});
