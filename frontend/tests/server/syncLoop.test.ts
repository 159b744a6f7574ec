import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncLoop, type SyncLoopDeps } from '../../src/sync/syncLoop';
import type { RemoteInfo, SyncReport } from '../../src/sync/syncRules';

const NOT_PAIRED = "Ce poste n'est pas appairé au serveur du cabinet.";

interface Harness {
  loop: SyncLoop;
  calls: { cmd: string; args: Record<string, unknown> }[];
  infoReads: number;
  events: { name: string; detail: unknown }[];
  answer: (args: Record<string, unknown>) => SyncReport | Promise<SyncReport>;
  info: () => RemoteInfo;
}

function harness(): Harness {
  const h = {
    calls: [],
    infoReads: 0,
    events: [],
    answer: () => ({ via: 'lan' }),
    info: () => ({ relay_url: 'wss://relais.test', receivers: [{ id: 'R1', online: true, tunnel: 'connected' }] }),
  } as unknown as Harness;
  const deps: SyncLoopDeps = {
    invoke: async (cmd, args) => {
      h.calls.push({ cmd, args });
      return h.answer(args);
    },
    fetchRemoteInfo: async () => {
      h.infoReads++;
      return h.info();
    },
    token: () => 'TOKEN',
    dispatch: (name, detail) => h.events.push({ name, detail }),
    now: () => Date.now(),
    errorText: (e) => String(e),
  };
  h.loop = new SyncLoop(deps);
  return h;
}

const cycles = (h: Harness) => h.calls.filter((c) => c.cmd === 'receiver_sync_now').length;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-17T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('the sync loop', () => {
  it('calls a never-paired workstation once a minute, shows no error and stops reading the relay', async () => {
    const h = harness();
    h.answer = () => Promise.reject(NOT_PAIRED);
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(cycles(h)).toBe(1);
    expect(h.infoReads).toBe(1);
    expect(h.calls[0].args).toEqual({ practitionerId: 'P1', remote: { relayUrl: 'wss://relais.test', receiverId: 'R1', token: 'TOKEN' } });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(cycles(h)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(cycles(h)).toBe(2);
    await vi.advanceTimersByTimeAsync(31 * 60_000);
    expect(cycles(h)).toBe(33);
    expect(h.infoReads).toBe(1);
    expect(h.loop.snapshot().lastError).toBeNull();
    expect(h.loop.snapshot().receiverActif).toBe(false);
    h.loop.stop();
  });

  it('waits 15 s after a cycle through the relay and 5 s after one on the practice network', async () => {
    const h = harness();
    const route = ['relay', 'lan', 'lan'];
    h.answer = () => ({ via: route.shift() ?? 'lan' });
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.loop.snapshot()).toMatchObject({ lastVia: 'relay', receiverActif: true, lastError: null });
    await vi.advanceTimersByTimeAsync(14_999);
    expect(cycles(h)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(cycles(h)).toBe(2);
    expect(h.loop.snapshot().lastVia).toBe('lan');
    await vi.advanceTimersByTimeAsync(4_999);
    expect(cycles(h)).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(cycles(h)).toBe(3);
    h.loop.stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(cycles(h)).toBe(3);
  });

  it('keeps a failure, waits a minute, and reads the relay again only 5 minutes after the failure', async () => {
    const h = harness();
    h.answer = () => Promise.reject('Serveur injoignable : délai dépassé');
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.loop.snapshot().lastError).toBe('Serveur injoignable : délai dépassé');
    expect(h.infoReads).toBe(1);
    await vi.advanceTimersByTimeAsync(4 * 60_000);
    expect(cycles(h)).toBe(5);
    expect(h.infoReads).toBe(1);
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(h.infoReads).toBe(2);
    h.answer = () => ({ via: 'lan' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.loop.snapshot()).toMatchObject({ lastError: null, receiverActif: true });
    h.loop.stop();
  });

  it('shows the command error of a back end without the sync, and retries a minute later', async () => {
    const h = harness();
    h.answer = () => Promise.reject('Commande receiver_sync_now pas encore disponible');
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.loop.snapshot().lastError).toBe('Commande receiver_sync_now pas encore disponible');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(cycles(h)).toBe(2);
    h.loop.stop();
  });

  it.each<[string, SyncReport, { name: string; detail: unknown }[]]>([
    ['rows only', { pulled: 3, mediaDownloaded: 0 }, [{ name: 'catalog:sync-applied', detail: { pulled: 3, editedPhotos: [] } }]],
    [
      'photos without an avatar count',
      { mediaDownloaded: 2, pulled: 1, editedPhotoIds: ['ph1'] },
      [
        { name: 'catalog:sync-applied', detail: { media: 2 } },
        { name: 'patient:profile-picture-updated', detail: { patientId: '*', version: Date.parse('2026-12-17T10:00:00Z') } },
        { name: 'catalog:sync-applied', detail: { pulled: 1, editedPhotos: ['ph1'] } },
      ],
    ],
    ['photos but no avatar', { mediaDownloaded: 2, mediaAvatars: 0 }, [{ name: 'catalog:sync-applied', detail: { media: 2 } }]],
    ['nothing', { pushed: 4 }, []],
  ])('sends the window events of a report: %s', async (_, report, expected) => {
    const h = harness();
    h.answer = () => ({ via: 'lan', ...report });
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.events).toEqual(expected);
    h.loop.stop();
  });

  it('keeps the last report that carried something and the same disk warning when free space moved by 10 MB', async () => {
    const h = harness();
    const reports: SyncReport[] = [
      { via: 'lan', pulled: 2, localDiskFull: { free: 1_500_000_000, needed: 4_000_000_000 } },
      { via: 'lan', localDiskFull: { free: 1_510_000_000, needed: 4_000_000_000 } },
      { via: 'lan', localDiskFull: { free: 1_600_000_000, needed: 4_000_000_000 } },
      { via: 'lan', localDiskFull: null },
    ];
    h.answer = () => reports.shift() ?? { via: 'lan' };
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    const first = h.loop.snapshot().diskFull;
    const activity = h.loop.snapshot().lastActivity;
    expect(activity).toMatchObject({ pulled: 2 });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.loop.snapshot().diskFull).toBe(first);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.loop.snapshot().diskFull).toEqual({ free: 1_600_000_000, needed: 4_000_000_000 });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.loop.snapshot().diskFull).toBeNull();
    expect(h.loop.snapshot().lastActivity).toMatchObject({ localDiskFull: { free: 1_600_000_000 } });
    h.loop.stop();
  });

  it('runs one cycle at a time: a manual sync during a slow cycle runs nothing more, and the chain goes on after it', async () => {
    const h = harness();
    let release!: (r: SyncReport) => void;
    h.answer = () => new Promise<SyncReport>((r) => (release = r));
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    void h.loop.syncNow();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(cycles(h)).toBe(1);
    h.loop.setProgress({ stage: 'pull', done: 1, total: 2, bytes: 0 });
    release({ via: 'lan' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.loop.snapshot().progress).toBeNull();
    h.answer = () => ({ via: 'lan' });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(cycles(h)).toBe(2);
    h.loop.stop();
  });

  it('reads the relay before every manual sync and marks it as syncing meanwhile', async () => {
    const h = harness();
    h.loop.start('P1');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.infoReads).toBe(1);
    const done = h.loop.syncNow();
    expect(h.loop.snapshot().syncing).toBe(true);
    await done;
    expect(h.loop.snapshot().syncing).toBe(false);
    expect(h.infoReads).toBe(2);
    h.loop.stop();
  });
});
