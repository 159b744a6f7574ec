// The capture mode controller driven through its deps: a table of command
// answers, a hand-fired event bus and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { last } from './last';
import {
  CaptureModeController,
  HOTFOLDER_NEEDS_PATH,
  NO_PHOTO_IMPORTED,
  NO_SESSION_FOR_PHONE,
  registerMethodDriver,
  type ControllerDeps,
} from '../../../src/session/capture/controller';
import { CanonLink } from '../../../src/session/capture/ccapiLink';
import type { ClaimResult } from '../../../src/session/capture/centralToken';
import type { MethodId } from '../../../src/session/capture/captureRules';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function harness(answers: Record<string, Answer> = {}, central: Partial<ClaimResult> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const table: Record<string, Answer> = {
    capture_token_acquire: { acquired: true, holderName: null },
    capture_token_release: null,
    capture_token_takeover: { acquired: true, holderName: null },
    get_capture_settings: { lastAcquisitionMethod: 'mobile', hotfolderWatchPath: '/srv/drop' },
    update_capture_settings: null,
    ingest_stop_server: null,
    ftp_stop_server: null,
    hotfolder_stop: null,
    nikon_disconnect: null,
    ftp_start_server: { ipAddress: '192.0.2.10', port: 2121, uploadPath: '/up' },
    ingest_start_server: { address: '192.0.2.10', port: 9001, method: 'mobile' },
    hotfolder_start: { watchPath: '/srv/drop' },
    notify_mobile_photo_status: null,
    ftp_pending_transfers: { receiving: 0, stalled: 0, ingesting: 0 },
    ...answers,
  };
  const heartbeats: { stopped: boolean; cb: { onLost: (n: string) => void } }[] = [];
  const centralCalls: string[] = [];
  const toasts: unknown[] = [];
  let folder: string | null = null;
  const ftpInfo: unknown[] = [];
  const deps: ControllerDeps = {
    invoke: <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (!(cmd in table)) return Promise.reject(`Commande ${cmd} pas encore disponible`);
      const a = table[cmd];
      try {
        return Promise.resolve((typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event, h) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => handlers.get(event)!.delete(h);
    },
    central: {
      claim: async (takeover, force) => {
        centralCalls.push(`claim ${takeover} ${force}`);
        return { acquired: true, holderName: null, unavailable: false, ...central };
      },
      takeover: async (force) => {
        centralCalls.push(`takeover ${force}`);
        return { acquired: true, holderName: null, unavailable: false, ...central };
      },
      startHeartbeat: (cb) => {
        const hb = { stopped: false, cb };
        heartbeats.push(hb);
        return () => {
          hb.stopped = true;
        };
      },
      release: async () => {
        centralCalls.push('release');
      },
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    now: () => 1000,
    toast: (t) => toasts.push(t),
    hotFolderPath: () => folder,
    onFtpServerInfo: (i) => ftpInfo.push(i),
    log: { info: () => undefined, warn: () => undefined },
  };
  const ctl = new CaptureModeController(deps);
  const errors: string[] = [];
  const done: unknown[] = [];
  const summaries: unknown[] = [];
  let refreshes = 0;
  ctl.setCallbacks({
    onError: (t) => errors.push(t),
    onPhotoReceived: (r) => done.push(r),
    refreshPhotos: () => refreshes++,
    onImportComplete: (s) => summaries.push(s),
  });
  return {
    ctl,
    calls,
    table,
    heartbeats,
    centralCalls,
    toasts,
    errors,
    done,
    summaries,
    ftpInfo,
    refreshes: () => refreshes,
    setFolder: (f: string | null) => (folder = f),
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    listening: (event: string) => handlers.get(event)?.size ?? 0,
    cmds: () => calls.map((c) => c.cmd),
    open: (method: MethodId | null, enabled = true, sessionId = 'S1', patientId = 'P1') => ctl.setInputs({ sessionId, patientId, method, enabled }),
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('starting', () => {
  it('import needs no token and starts nothing', async () => {
    const h = harness({ capture_token_acquire: { acquired: false, holderName: 'Accueil' } });
    h.open('import');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    expect(h.cmds()).not.toContain('capture_token_acquire');
    expect(h.calls.find((c) => c.cmd === 'update_capture_settings')?.args).toEqual({
      settings: { lastAcquisitionMethod: 'import', hotfolderWatchPath: '/srv/drop' },
    });
  });

  it('FTP: token, server, connection, heartbeat; the method remembered only when it changed', async () => {
    const h = harness({ get_capture_settings: { lastAcquisitionMethod: 'ftp' } });
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(99);
    expect(h.cmds()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(h.ctl.state.state).toBe('active');
    expect(h.ctl.state.connection).toEqual({ status: 'connected', address: '192.0.2.10', port: 2121, lastActivity: 1000 });
    expect(h.cmds()).toEqual(['capture_token_acquire', 'ftp_start_server', 'get_capture_settings']);
    expect(h.ftpInfo).toEqual([{ ipAddress: '192.0.2.10', port: 2121, uploadPath: '/up' }]);
    expect(h.heartbeats).toHaveLength(1);
  });

  it('another station holds the local token: busy, nothing started, no automatic retry', async () => {
    const h = harness({ capture_token_acquire: { acquired: false, holderName: null } });
    h.open('mobile');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state).toMatchObject({ state: 'idle', blockedBy: 'un autre poste' });
    expect(h.cmds()).toEqual(['capture_token_acquire']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.cmds()).toEqual(['capture_token_acquire']);
  });

  it('the central service refuses: the local token is given back', async () => {
    const h = harness({}, { acquired: false, holderName: 'Salle 2' });
    h.open('nikon');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state).toMatchObject({ state: 'idle', blockedBy: 'Salle 2' });
    expect(h.cmds()).toEqual(['capture_token_acquire', 'capture_token_release']);
  });

  it('a failing local token command and an unreachable central service do not block; no heartbeat then', async () => {
    const h = harness({ capture_token_acquire: () => { throw 'socket fermé'; } }, { unavailable: true });
    h.open('nikon');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    expect(h.heartbeats).toHaveLength(0);
  });

  it('hot folder: the automatic start only claims; a manual start without folder fails', async () => {
    const h = harness();
    h.open('hotfolder');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    expect(h.cmds()).not.toContain('hotfolder_start');
    await h.ctl.stopAllServers();
    h.open('hotfolder', false);
    expect(await h.ctl.startSession()).toBe(false);
    expect(h.ctl.state).toMatchObject({ state: 'error', error: HOTFOLDER_NEEDS_PATH });
    expect(h.errors).toEqual([HOTFOLDER_NEEDS_PATH]);
    h.setFolder('/srv/drop');
    expect(await h.ctl.startSession()).toBe(true);
    expect(h.calls.find((c) => c.cmd === 'hotfolder_start')?.args).toEqual({ watchPath: '/srv/drop', sessionId: 'S1', patientId: 'P1' });
  });

  it('missing session parameters', async () => {
    const h = harness();
    h.open('ftp', false, 'S1', '');
    expect(await h.ctl.startSession()).toBe(false);
    expect(h.ctl.state).toMatchObject({ state: 'error', error: 'Paramètres de session manquants' });
  });

  it('the session changes while the FTP server starts: everything stops again, idle', async () => {
    let release!: (v: unknown) => void;
    const h = harness({ ftp_start_server: () => new Promise((r) => (release = r)) });
    h.open('ftp', false);
    const started = h.ctl.startSession();
    await flush();
    expect(h.ctl.state.state).toBe('starting');
    h.ctl.setInputs({ sessionId: 'S2', patientId: 'P1', method: 'ftp', enabled: false });
    await flush();
    release({ ipAddress: '192.0.2.10', port: 2121 });
    expect(await started).toBe(false);
    await flush();
    expect(h.ctl.state.state).toBe('idle');
    expect(h.cmds().filter((c) => c === 'ftp_stop_server').length).toBeGreaterThanOrEqual(1);
  });
});

describe('switching method', () => {
  it('the page slow to hand the new method: the method left is not started again, the new one is', async () => {
    const h = harness();
    h.open('mobile');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    await h.ctl.changeMethod('ftp');
    // The screen's own update comes 150 ms later, after the automatic start's delay.
    await vi.advanceTimersByTimeAsync(150);
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(200);
    expect(h.ctl.state).toMatchObject({ state: 'active', connection: { port: 2121 } });
    expect(h.cmds().filter((c) => c === 'ingest_start_server')).toHaveLength(1);
    expect(h.cmds().filter((c) => c === 'ftp_start_server')).toHaveLength(1);
    expect(last(h.calls.filter((c) => c.cmd === 'update_capture_settings'))?.args).toMatchObject({ settings: { lastAcquisitionMethod: 'ftp' } });
  });

  it.each(['mobile', 'nikon', 'hotfolder', 'ccapi'] as MethodId[])('FTP chosen while %s is still starting: it starts once that start is over', async (from) => {
    let release!: (v: unknown) => void;
    const slow = () => new Promise((r) => (release = r));
    const h = harness({ capture_token_acquire: slow });
    h.open(from);
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('starting');
    const switched = h.ctl.changeMethod('ftp');
    await flush();
    release({ acquired: true, holderName: null });
    await switched;
    h.open('ftp');
    h.table.capture_token_acquire = { acquired: true, holderName: null };
    await vi.advanceTimersByTimeAsync(100);
    await flush();
    expect(h.ctl.state).toMatchObject({ state: 'active', connection: { status: 'connected', port: 2121 } });
    // What the method left started was stopped after it had started.
    const cmds = h.cmds();
    expect(cmds.lastIndexOf('ingest_stop_server')).toBeLessThan(cmds.indexOf('ftp_start_server'));
    expect(last(h.calls.filter((c) => c.cmd === 'update_capture_settings'))?.args).toMatchObject({ settings: { lastAcquisitionMethod: 'ftp' } });
  });

  it('a stop asked while a start is on its way waits for it, then stops what it started', async () => {
    let release!: (v: unknown) => void;
    const h = harness({ ftp_start_server: () => new Promise((r) => (release = r)) });
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    const stopped = h.ctl.stopAllServers('utilisateur');
    await flush();
    expect(h.cmds()).not.toContain('ftp_stop_server');
    release({ ipAddress: '192.0.2.10', port: 2121 });
    await stopped;
    const cmds = h.cmds();
    expect(cmds.indexOf('ftp_stop_server')).toBeGreaterThan(cmds.indexOf('ftp_start_server'));
    expect(h.ctl.state.state).toBe('idle');
  });
});

describe('stopping', () => {
  it('stops every receiver, releases both tokens, and goes idle', async () => {
    const h = harness({ nikon_disconnect: () => { throw 'aucun boîtier'; } });
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    const before = h.calls.length;
    expect(await h.ctl.stopSession()).toBe(true);
    expect(h.cmds().slice(before).sort()).toEqual(['capture_token_release', 'ftp_stop_server', 'hotfolder_stop', 'ingest_stop_server', 'nikon_disconnect']);
    expect(h.centralCalls).toContain('release');
    expect(h.heartbeats[0].stopped).toBe(true);
    expect(h.ctl.state).toMatchObject({ state: 'idle', pipeline: null, connection: { status: 'disconnected', address: null } });
  });

  it('switching capture off stops; a new session starts again', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.open('ftp', false);
    await flush();
    expect(h.ctl.state.state).toBe('idle');
    expect(h.listening('ftp:upload-start')).toBe(0);
    h.open('ftp', true, 'S2');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    expect(h.calls.filter((c) => c.cmd === 'ftp_start_server').map((c) => c.args.sessionId)).toEqual(['S1', 'S2']);
  });
});

describe('events', () => {
  it('FTP upload: progress from the bytes, then processing, then done', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.emit('ftp:upload-start', { filename: 'DSC_0001.JPG', bytes: 0 });
    expect(h.ctl.state.pipeline).toEqual({ taskId: 'ftp-DSC_0001.JPG', filename: 'DSC_0001.JPG', stage: 'receiving', progress: 10 });
    h.emit('ftp:upload-progress', { filename: 'DSC_0001.JPG', bytes: 6_000_000 });
    expect(h.ctl.state.pipeline).toMatchObject({ filename: 'DSC_0001.JPG · 6,0 Mo', progress: 32 });
    h.table.ftp_pending_transfers = { receiving: 1, stalled: 0, ingesting: 0 };
    expect((await h.ctl.getPendingTransfers()).count).toBe(1);
    h.emit('ingest:progress', { taskId: 't', filename: 'DSC_0001.JPG', stage: 'hashing' });
    expect(h.ctl.state.pipeline?.stage).toBe('receiving');
    h.emit('ftp:processing', { filename: 'DSC_0001.JPG' });
    expect(h.ctl.state.pipeline).toMatchObject({ stage: 'generating_proxy', progress: 50 });
    h.emit('ingest:done', { id: 'p1', sessionId: 'S1' });
    expect(h.ctl.state.pipeline).toBeNull();
    expect(h.done).toEqual([{ id: 'p1', sessionId: 'S1' }]);
    h.emit('ingest:done', { id: 'p2', sessionId: 'S1' });
    await vi.advanceTimersByTimeAsync(499);
    expect(h.refreshes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.refreshes()).toBe(1);
    h.table.ftp_pending_transfers = { receiving: 0, stalled: 0, ingesting: 0 };
    expect((await h.ctl.getPendingTransfers()).count).toBe(0);
  });

  it('a second file processing while one is received keeps the received one', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.emit('ftp:upload-start', { filename: 'B.JPG', bytes: 100 });
    h.emit('ftp:processing', { filename: 'A.JPG' });
    expect(h.ctl.state.pipeline?.taskId).toBe('ftp-B.JPG');
    h.emit('ftp:upload-failed', { filename: 'B.JPG' });
    expect(h.ctl.state.pipeline).toBeNull();
  });

  it('an incomplete upload is a destructive toast of 10 s', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.emit('ftp:incomplete', { filename: 'X.JPG' });
    h.emit('ftp:incomplete', {});
    expect(h.toasts).toEqual([
      { title: 'Photo incomplète, non importée', description: 'X.JPG : le transfert a été coupé. Renvoyez-la depuis le boîtier.', destructive: true, durationMs: 10000 },
      { title: 'Photo incomplète, non importée', description: 'Une photo : le transfert a été coupé. Renvoyez-la depuis le boîtier.', destructive: true, durationMs: 10000 },
    ]);
  });

  it('errors are collected and handed with the summary, the error bar clears after 5 s', async () => {
    const h = harness();
    h.open('nikon');
    await vi.advanceTimersByTimeAsync(100);
    h.emit('ingest:error', { taskId: 't1', filename: 'a.NEF', error: 'illisible' });
    expect(h.ctl.state.pipeline).toMatchObject({ stage: 'error', error: 'illisible' });
    h.emit('ingest:import_complete', { total: 2, imported: 1, errors: 1 });
    expect(h.ctl.state.pipeline?.stage).toBe('error');
    expect(h.summaries).toEqual([{ total: 2, imported: 1, errors: 1, errorDetails: [{ filename: 'a.NEF', error: 'illisible' }] }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.ctl.state.pipeline).toBeNull();
    h.emit('ingest:import_complete', { total: 1, imported: 1 });
    expect(h.summaries[1]).toMatchObject({ errorDetails: [] });
  });

  it('ingest:done is left to the Canon path in method ccapi', async () => {
    const h = harness();
    h.open('ccapi');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    h.emit('ingest:done', { id: 'p1' });
    expect(h.done).toEqual([]);
  });

  it('the token handed over to another station stops capture and shows who', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.emit('capture-token:released', { byDeviceName: 'Salle 2' });
    await flush();
    expect(h.ctl.state).toMatchObject({ state: 'idle', takenOverBy: 'Salle 2', blockedBy: 'Salle 2' });
    expect(h.cmds()).toContain('ftp_stop_server');
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls.filter((c) => c.cmd === 'ftp_start_server')).toHaveLength(1);
  });

  it('the central heartbeat reports the token lost', async () => {
    const h = harness();
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    h.heartbeats[0].cb.onLost('Accueil');
    await flush();
    expect(h.ctl.state).toMatchObject({ state: 'idle', takenOverBy: 'Accueil' });
  });
});

describe('takeover', () => {
  it('refused, then acquired: the receiver starts without a second claim', async () => {
    const h = harness({ capture_token_acquire: { acquired: false, holderName: 'Accueil' }, capture_token_takeover: { acquired: false, holderName: 'Accueil' } });
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    expect(await h.ctl.takeoverCapture(false)).toBe(false);
    expect(h.ctl.state.blockedBy).toBe('Accueil');
    h.table.capture_token_takeover = { acquired: true, holderName: null };
    expect(await h.ctl.takeoverCapture(true)).toBe(true);
    expect(h.calls.filter((c) => c.cmd === 'capture_token_takeover').map((c) => c.args)).toEqual([{ force: false }, { force: true }]);
    expect(h.centralCalls).toEqual(['takeover true']);
    expect(h.ctl.state).toMatchObject({ state: 'active', blockedBy: null, takenOverBy: null });
    expect(h.cmds().filter((c) => c === 'capture_token_acquire')).toHaveLength(1);
  });
});

describe('phone photos', () => {
  it('no session open: failure acknowledged with the text', async () => {
    const h = harness();
    h.ctl.setInputs({ sessionId: 'S1', patientId: '', method: 'mobile', enabled: true });
    h.emit('mobile:photo', { path: '/in/IMG_1.HEIC', filename: 'IMG_1.HEIC', size: 10 });
    await flush();
    expect(h.errors).toEqual([NO_SESSION_FOR_PHONE]);
    expect(last(h.calls)).toEqual({ cmd: 'notify_mobile_photo_status', args: { filename: 'IMG_1.HEIC', success: false, error: NO_SESSION_FOR_PHONE } });
  });

  it.each([
    ['imported', [{ id: 'p1' }], false, { success: true, error: null }],
    ['already filed (re-sent after a lost answer)', [], true, { success: true, error: null }],
    ['nothing imported', [], false, { success: false, error: NO_PHOTO_IMPORTED }],
  ])('%s', async (_name, rows, duplicate, ack) => {
    const h = harness();
    h.open('mobile');
    await vi.advanceTimersByTimeAsync(100);
    h.table.ingest_import_files = (a: Record<string, unknown>) => {
      if (duplicate) h.emit('ingest:duplicate', { filename: 'IMG_1.HEIC', duplicate_of: 'p0' });
      expect(a).toEqual({ paths: ['/in/IMG_1.HEIC'], patientId: 'P1', sessionId: 'S1', acquisitionMethod: 'mobile' });
      return rows;
    };
    h.emit('mobile:upload-start', {});
    expect((await h.ctl.getPendingTransfers()).count).toBe(1);
    h.emit('mobile:photo', { path: '/in/IMG_1.HEIC', filename: 'IMG_1.HEIC', size: 10 });
    await flush();
    expect(last(h.calls)).toEqual({ cmd: 'notify_mobile_photo_status', args: { filename: 'IMG_1.HEIC', ...ack } });
    expect(h.ctl.state.pipeline).toBeNull();
  });
});

describe('import beside a holder', () => {
  it('a holder elsewhere does not stop the automatic start of import', async () => {
    const h = harness({ capture_token_acquire: { acquired: false, holderName: 'Accueil' } });
    h.open('ftp');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.blockedBy).toBe('Accueil');
    h.open('import');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
  });
});

describe('capture settings written one change at a time', () => {
  it('the remembered method and the orientation rule both land', async () => {
    vi.useRealTimers();
    const { patchCaptureSettings } = await import('../../../src/session/capture/controller');
    let stored: Record<string, unknown> = { lastAcquisitionMethod: 'mobile', orientationOverride: { mode: 'Auto' } };
    const slow = <T,>(v: T) => new Promise<T>((r) => setTimeout(() => r(v), 5));
    const invokeFn = (<T,>(cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === 'get_capture_settings') return slow({ ...stored }) as Promise<T>;
      stored = args.settings as Record<string, unknown>;
      return slow(null) as Promise<T>;
    }) as ControllerDeps['invoke'];
    await Promise.all([
      patchCaptureSettings(invokeFn, (cs) => ({ ...cs, lastAcquisitionMethod: 'ftp' })),
      patchCaptureSettings(invokeFn, (cs) => ({ ...cs, orientationOverride: { mode: 'Force', value: 6 } })),
    ]);
    expect(stored).toEqual({ lastAcquisitionMethod: 'ftp', orientationOverride: { mode: 'Force', value: 6 } });
  });
});

describe('stopping state', () => {
  it('is not active while the receivers stop', async () => {
    let release!: (v: unknown) => void;
    const h = harness({ hotfolder_stop: () => new Promise((r) => (release = r)) });
    h.open('hotfolder');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.ctl.state.state).toBe('active');
    const stopping = h.ctl.stopAllServers('changement de méthode');
    await flush();
    expect(h.ctl.state.state).toBe('stopping');
    release(null);
    await stopping;
    expect(h.ctl.state.state).toBe('idle');
  });
});

describe('pending count of the Canon link', () => {
  it('a photo the Canon link is importing counts one until it is filed', async () => {
    const h = harness();
    let answer: (rows: unknown[]) => void = () => undefined;
    const link = new CanonLink(
      {
        invoke: ((cmd: string) => (cmd === 'ingest_import_files' ? new Promise((r) => (answer = r)) : Promise.resolve(null))) as never,
        listen: () => () => undefined,
        toast: () => ({ dismiss: () => undefined }),
        setTimer: (f, ms) => setTimeout(f, ms),
        clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
        now: () => 1000,
      },
      {} as never,
    );
    const restore = registerMethodDriver('ccapi', { importStage: () => link.state.canonImport?.stage });
    try {
      link.session = { sessionId: 'S1', patientId: 'P1', patientName: null, enabled: true };
      h.open('ccapi');
      await vi.advanceTimersByTimeAsync(100);
      expect((await h.ctl.getPendingTransfers()).count).toBe(0);
      const imported = link.importImages([{ filename: 'IMG_0001.JPG', fullImage: 'http://192.0.2.5:8080/ccapi/ver100/contents/sd/100CANON/IMG_0001.JPG' } as never], false);
      expect(link.state.canonImport?.stage).toBe('processing');
      expect((await h.ctl.getPendingTransfers()).count).toBe(1);
      h.table.ftp_pending_transfers = { receiving: 1, stalled: 0, ingesting: 1 };
      expect((await h.ctl.getPendingTransfers()).count).toBe(3);
      h.table.ftp_pending_transfers = { receiving: 0, stalled: 0, ingesting: 0 };
      answer([{ id: 'p1' }]);
      await imported;
      expect(link.state.canonImport?.stage).toBe('done');
      expect((await h.ctl.getPendingTransfers()).count).toBe(0);
    } finally {
      restore();
    }
  });
});
