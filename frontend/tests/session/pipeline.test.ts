import { renderHook } from '@testing-library/react';
import { PhotoPipeline, type PipelineInputs } from '../../src/session/pipeline/pipeline';
import { ProxyChecker, PROXY_CHECK_IDLE, type ProxyCheckState } from '../../src/session/pipeline/proxyCheck';
import { startHeapProbe } from '../../src/session/pipeline/heapProbe';
import { usePhotoPipeline } from '../../src/session/pipeline/usePhotoPipeline';
import type { PhotoRecord } from '../../src/session/types';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';

type Handlers = Parameters<typeof installFakeBridge>[0];

function inputs(over: Partial<PipelineInputs> = {}): PipelineInputs {
  return {
    sessionId: 'S',
    captureTabOpen: false,
    currentPhotoId: null,
    slotPhotoIds: [],
    shownPhotos: [],
    reloadPhotos: vi.fn(),
    reloadHistory: vi.fn(),
    cropUndoInFlight: () => false,
    ...over,
  };
}

const logs = (fake: FakeBridge) =>
  fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args as { level: string; message: string; data?: Record<string, unknown> });
const jobCalls = (fake: FakeBridge) =>
  fake.calls.filter((c) => c.cmd === 'photo_color_migrate' || c.cmd === 'photo_migrate_geometry').map((c) => `${c.cmd}:${c.args.photoId}`);

/** Lists answering from a table: the session's colour ids, the oversized ids, the catalog-wide colour ids. */
function lists(session: string[], oversize: string[], catalog: string[]): Handlers {
  return {
    catalog_list_color_unmanaged_proxies: (a) => (a.sessionId ? session : catalog),
    catalog_list_oversize_proxies: () => oversize,
    photo_color_migrate: () => 'converted',
    photo_migrate_geometry: () => ({ status: 'migrated' }),
  };
}

let pipe: PhotoPipeline | null = null;
async function startPipeline(inp: PipelineInputs, onOverlay?: (on: boolean) => void) {
  pipe = new PhotoPipeline(() => inp, onOverlay);
  pipe.start();
  await pipe.rebuild();
  return pipe;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  pipe?.dispose();
  pipe = null;
  vi.useRealTimers();
  localStorage.clear();
});

describe('queue building', () => {
  test('session colour jobs, then catalog-wide colour jobs not yet queued, then geometry jobs', async () => {
    const fake = installFakeBridge(lists(['c1', 'c2'], ['g1', 'g2'], ['c2', 'x1', 'c1', 'x2']));
    const p = await startPipeline(inputs());
    expect(p.queue.map((j) => `${j.cmd}:${j.id}`)).toEqual([
      'photo_color_migrate:c1',
      'photo_color_migrate:c2',
      'photo_color_migrate:x1',
      'photo_color_migrate:x2',
      'photo_migrate_geometry:g1',
      'photo_migrate_geometry:g2',
    ]);
    const listCalls = fake.calls.filter((c) => c.cmd.startsWith('catalog_list')).map((c) => [c.cmd, c.args]);
    expect(listCalls).toEqual([
      ['catalog_list_color_unmanaged_proxies', { sessionId: 'S' }],
      ['catalog_list_oversize_proxies', { sessionId: 'S', limit: 500 }],
      ['catalog_list_color_unmanaged_proxies', { sessionId: null, limit: 300 }],
    ]);
  });

  test('without a session: no session colour list, oversize asked with a null session; a failing list counts as empty', async () => {
    const fake = installFakeBridge({
      catalog_list_color_unmanaged_proxies: () => {
        throw 'catalogue non ouvert';
      },
      catalog_list_oversize_proxies: () => ['g1'],
    });
    const p = await startPipeline(inputs({ sessionId: null }));
    expect(p.queue).toEqual([{ id: 'g1', cmd: 'photo_migrate_geometry' }]);
    expect(fake.calls.filter((c) => c.cmd.startsWith('catalog_list')).map((c) => c.args)).toEqual([
      { sessionId: null, limit: 500 },
      { sessionId: null, limit: 300 },
    ]);
  });

  test('a photo that needs both gets its colour job first, each once', async () => {
    installFakeBridge(lists([], ['g1', 'g1'], ['g1']));
    const p = await startPipeline(inputs());
    expect(p.queue).toEqual([
      { id: 'g1', cmd: 'photo_color_migrate' },
      { id: 'g1', cmd: 'photo_migrate_geometry' },
    ]);
  });
});

describe('pipeline tick', () => {
  test('one job per tick once the user has been idle 12 s, logged with its result', async () => {
    const fake = installFakeBridge(lists(['c1'], ['g1'], []));
    await startPipeline(inputs());
    await vi.advanceTimersByTimeAsync(10000);
    expect(jobCalls(fake)).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:c1']);
    const line = logs(fake).find((l) => l.message === '[Pipeline] kind=optimize');
    expect(line?.level).toBe('info');
    expect(line?.data).toMatchObject({ photoId: 'c1', cmd: 'photo_color_migrate', status: 'converted', restants: 1 });
    expect(typeof line?.data?.ms).toBe('number');
    await vi.advanceTimersByTimeAsync(5000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:c1', 'photo_migrate_geometry:g1']);
    expect(logs(fake).filter((l) => l.message === '[Pipeline] kind=optimize')[1].data?.status).toBe('migrated');
  });

  test('user activity (capture phase, any of the four events) postpones the work', async () => {
    const fake = installFakeBridge(lists(['c1'], [], []));
    await startPipeline(inputs());
    for (const type of ['pointermove', 'pointerdown', 'wheel', 'keydown']) {
      await vi.advanceTimersByTimeAsync(9000);
      window.dispatchEvent(new Event(type));
    }
    expect(jobCalls(fake)).toEqual([]);
    await vi.advanceTimersByTimeAsync(15000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:c1']);
  });

  test('with the capture tab open no job runs, even with a full queue', async () => {
    const fake = installFakeBridge(lists(['c1', 'c2', 'c3'], ['g1'], ['x1']));
    const inp = inputs({ captureTabOpen: true });
    await startPipeline(inp);
    await vi.advanceTimersByTimeAsync(120000);
    expect(jobCalls(fake)).toEqual([]);
    inp.captureTabOpen = false;
    await vi.advanceTimersByTimeAsync(5000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:c1']);
  });

  test('a job whose photo becomes current is skipped until another photo is shown', async () => {
    const fake = installFakeBridge(lists(['a', 'b'], [], []));
    const inp = inputs();
    const p = await startPipeline(inp);
    inp.currentPhotoId = 'a';
    await vi.advanceTimersByTimeAsync(30000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:b']);
    expect(p.queue.map((j) => j.id)).toEqual(['a']);
    inp.currentPhotoId = 'c';
    inp.slotPhotoIds = ['a', 'c'];
    await vi.advanceTimersByTimeAsync(10000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:b']);
    inp.slotPhotoIds = [];
    await vi.advanceTimersByTimeAsync(5000);
    expect(jobCalls(fake)).toEqual(['photo_color_migrate:b', 'photo_color_migrate:a']);
  });

  test('a failing job is logged; its proxy events are ignored until 3 s after it ended', async () => {
    const fake = installFakeBridge({
      ...lists(['c1'], [], []),
      photo_color_migrate: () => {
        throw 'proxy illisible';
      },
    });
    const overlay = vi.fn();
    const p = await startPipeline(inputs(), overlay);
    await vi.advanceTimersByTimeAsync(15000);
    expect(logs(fake).find((l) => l.message === '[Pipeline] kind=optimize échec')).toMatchObject({
      level: 'warn',
      data: { photoId: 'c1', cmd: 'photo_color_migrate', err: 'proxy illisible' },
    });
    fake.emit('proxy-regenerating', { photoId: 'c1' });
    expect(p.overlay).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    fake.emit('proxy-regenerating', { photoId: 'c1' });
    expect(p.overlay).toBe(true);
    expect(overlay).toHaveBeenLastCalledWith(true);
  });

  test('the overlay and a running geometry migration hold the pipeline', async () => {
    let release: (v: unknown) => void = () => undefined;
    const fake = installFakeBridge({
      ...lists(['c1'], [], []),
      photo_migrate_geometry: () => new Promise((r) => (release = r)),
    });
    const inp = inputs({ shownPhotos: [{ id: 'shown', needsGeometryMigration: true }], currentPhotoId: 'shown' });
    const p = await startPipeline(inp);
    p.shownChanged();
    expect(p.migrating).toBe(true);
    await vi.advanceTimersByTimeAsync(30000);
    expect(jobCalls(fake)).toEqual(['photo_migrate_geometry:shown']);
    release({ status: 'noop' });
    fake.emit('proxy-regenerating', { photoId: 'other' });
    await vi.advanceTimersByTimeAsync(30000);
    // Migration over, but the overlay of the other photo is up.
    expect(p.migrating).toBe(false);
    expect(jobCalls(fake)).toEqual(['photo_migrate_geometry:shown']);
    fake.emit('proxy-regenerated', { photoId: 'other', status: 'ok' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(jobCalls(fake)).toEqual(['photo_migrate_geometry:shown', 'photo_color_migrate:c1']);
  });
});

describe('proxy events', () => {
  test('the overlay of a proxy-regenerating without end is released after 120 s, with a log', async () => {
    const fake = installFakeBridge(lists([], [], []));
    const overlay = vi.fn();
    const p = await startPipeline(inputs(), overlay);
    fake.emit('proxy-regenerating', { photoId: 'p1' });
    expect(p.overlay).toBe(true);
    await vi.advanceTimersByTimeAsync(119999);
    expect(p.overlay).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.overlay).toBe(false);
    expect(overlay.mock.calls).toEqual([[true], [false]]);
    expect(logs(fake).map((l) => l.message)).toContain('[SessionEditor] proxy-regenerating sans fin depuis 120 s → overlay libéré');
  });

  test.each<[string, { status?: string }, boolean, number]>([
    ['a regenerated photo reloads the list', { status: 'ok' }, false, 1],
    ['an error status does not', { status: 'error' }, false, 0],
    ['nor a crop undo in flight', { status: 'ok' }, true, 0],
  ])('proxy-regenerated of another photo: %s; the overlay goes', async (_n, payload, undoing, reloads) => {
    const fake = installFakeBridge(lists([], [], []));
    const inp = inputs({ cropUndoInFlight: () => undoing });
    const p = await startPipeline(inp);
    fake.emit('proxy-regenerating', { photoId: 'p1' });
    fake.emit('proxy-regenerated', { photoId: 'p1', ...payload });
    expect(p.overlay).toBe(false);
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(reloads);
    expect(logs(fake).find((l) => l.message === '[SessionEditor] proxy-regenerated reçu:')?.data).toMatchObject({ photoId: 'p1' });
    await vi.advanceTimersByTimeAsync(130000);
    expect(logs(fake).map((l) => l.message)).not.toContain('[SessionEditor] proxy-regenerating sans fin depuis 120 s → overlay libéré');
  });

  test('own regenerations refresh the list debounced by 4 s, at most once per 20 s while events keep coming', async () => {
    const fake = installFakeBridge(lists([], [], []));
    const inp = inputs();
    const p = await startPipeline(inp);
    ['o1', 'o2'].forEach((id) => p.own.add(id));
    fake.emit('proxy-regenerated', { photoId: 'o1' });
    // Long since the last refresh: at once.
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(1);
    // Events every 3 s: the 4 s timer keeps being re-armed until 20 s have passed.
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(3000);
      fake.emit('proxy-regenerated', { photoId: i % 2 ? 'o1' : 'o2' });
    }
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    fake.emit('proxy-regenerated', { photoId: 'o1' }); // 21 s after the last refresh
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(2);
    fake.emit('proxy-regenerated', { photoId: 'o2' });
    await vi.advanceTimersByTimeAsync(3999);
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(3);
    expect(p.overlay).toBe(false);
  });

  test('no refresh during a crop undo; the next user activity retries 300 ms later', async () => {
    const fake = installFakeBridge(lists([], [], []));
    let undoing = true;
    const inp = inputs({ cropUndoInFlight: () => undoing });
    const p = await startPipeline(inp);
    p.own.add('o1');
    fake.emit('proxy-regenerated', { photoId: 'o1' });
    await vi.advanceTimersByTimeAsync(10000);
    expect(inp.reloadPhotos).not.toHaveBeenCalled();
    expect(p.refreshPending).toBe(true);
    undoing = false;
    window.dispatchEvent(new Event('pointermove'));
    await vi.advanceTimersByTimeAsync(299);
    expect(inp.reloadPhotos).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(inp.reloadPhotos).toHaveBeenCalledTimes(1);
    expect(p.refreshPending).toBe(false);
  });
});

describe('geometry migration of shown photos', () => {
  const shown: PhotoRecord = { id: 'm1', needsGeometryMigration: true };

  test('three failures stop the automatic retries; the manual request still runs it', async () => {
    const fake = installFakeBridge({
      ...lists([], [], []),
      photo_migrate_geometry: () => {
        throw 'géométrie illisible';
      },
    });
    const inp = inputs({ currentPhotoId: 'm1', shownPhotos: [shown] });
    const p = await startPipeline(inp);
    const show = (current: string | null, photos: PhotoRecord[]) => {
      inp.currentPhotoId = current;
      inp.shownPhotos = photos;
      p.shownChanged();
    };
    const reshow = async () => {
      show('other', [{ id: 'other' }]);
      show('m1', [shown]);
      await vi.advanceTimersByTimeAsync(0);
    };
    show('m1', [shown]);
    await vi.advanceTimersByTimeAsync(0);
    expect(jobCalls(fake)).toHaveLength(1);
    expect(p.retries.get('m1')).toMatchObject({ attempts: 1, permanent: false });
    // Shown again before the retry time: not queued.
    await vi.advanceTimersByTimeAsync(59000);
    await reshow();
    expect(jobCalls(fake)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    await reshow();
    expect(jobCalls(fake)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(120000);
    await reshow();
    expect(jobCalls(fake)).toHaveLength(3);
    expect(p.retries.get('m1')).toMatchObject({ attempts: 3, permanent: true });
    await vi.advanceTimersByTimeAsync(3600000);
    await reshow();
    expect(jobCalls(fake)).toHaveLength(3);
    const messages = logs(fake).map((l) => l.message);
    expect(messages).toContain('[SessionEditor] migration géométrie échouée (tentative 1/3):');
    expect(messages).toContain('[SessionEditor] migration géométrie échouée (tentative 3/3, abandon auto):');
    expect(logs(fake).find((l) => l.message.includes('tentative 2/3'))?.data).toEqual({ photoId: 'm1', err: 'géométrie illisible' });

    p.requestManualMigration('m1');
    await vi.advanceTimersByTimeAsync(0);
    expect(jobCalls(fake)).toHaveLength(4);
    expect(p.retries.get('m1')).toMatchObject({ attempts: 1, permanent: false });
  });

  test('a migrated photo reloads the edit history 250 ms later and is never queued again', async () => {
    const fake = installFakeBridge(lists([], [], []));
    const inp = inputs({ currentPhotoId: 'm1', slotPhotoIds: [], shownPhotos: [shown, { id: 'fine' }] });
    const p = await startPipeline(inp);
    p.shownChanged();
    await vi.advanceTimersByTimeAsync(249);
    expect(inp.reloadHistory).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(inp.reloadHistory).toHaveBeenCalledTimes(1);
    inp.currentPhotoId = null;
    p.shownChanged();
    inp.currentPhotoId = 'm1';
    p.shownChanged();
    await vi.advanceTimersByTimeAsync(1000);
    expect(jobCalls(fake)).toEqual(['photo_migrate_geometry:m1']);
  });
});

describe('proxy check and repair', () => {
  function checker(handlers: Handlers) {
    const fake = installFakeBridge(handlers);
    const states: ProxyCheckState[] = [];
    const repaired = vi.fn();
    const c = new ProxyChecker((s) => states.push(s), () => repaired);
    return { fake, states, repaired, c };
  }

  test('repaired: the new generation is reported, the thumbnail remade, the dialog closed', async () => {
    const { fake, states, repaired, c } = checker({
      photo_check_and_repair_proxy: () => ({ status: 'repaired', proxyGeneration: 7 }),
      regenerate_photo_thumbnail: () => {
        throw 'disque plein';
      },
    });
    c.start('p1');
    c.start('p2'); // ignored while the first runs
    await vi.advanceTimersByTimeAsync(0);
    expect(repaired).toHaveBeenCalledWith('p1', 7);
    expect(fake.calls.filter((x) => x.cmd === 'photo_check_and_repair_proxy').map((x) => x.args)).toEqual([{ photoId: 'p1' }]);
    expect(fake.calls.find((x) => x.cmd === 'regenerate_photo_thumbnail')?.args).toEqual({ photoId: 'p1', force: true });
    expect(states[0]).toEqual({ photoId: 'p1', status: 'checking', error: null });
    expect(c.state).toEqual(PROXY_CHECK_IDLE);
    expect(logs(fake).find((l) => l.message === '[Proxy] vignette non refaite après réparation')?.level).toBe('warn');
  });

  test('a slow check moves on to the regeneration line; it cannot be closed meanwhile', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { c } = checker({ photo_check_and_repair_proxy: () => new Promise((r) => (answer = r)) });
    c.start('p1');
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.state.status).toBe('repairing');
    c.close();
    expect(c.state.status).toBe('repairing');
    answer({ status: 'missing_both' });
    await vi.advanceTimersByTimeAsync(0);
    expect(c.state).toEqual({ photoId: 'p1', status: 'missing_both', error: null });
    c.close();
    expect(c.state).toEqual(PROXY_CHECK_IDLE);
  });

  test('a failing check shows the back end\'s text and can be retried', async () => {
    let fail = true;
    const { c, fake } = checker({
      photo_check_and_repair_proxy: () => {
        if (fail) throw 'Photo introuvable dans le catalogue';
        return { status: 'ok' };
      },
    });
    c.start('p1');
    await vi.advanceTimersByTimeAsync(0);
    expect(c.state).toEqual({ photoId: 'p1', status: 'error', error: 'Photo introuvable dans le catalogue' });
    fail = false;
    c.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.state).toEqual(PROXY_CHECK_IDLE);
    expect(fake.calls.filter((x) => x.cmd === 'photo_check_and_repair_proxy')).toHaveLength(2);
  });
});

describe('memory probe', () => {
  test('off unless asked for; then "[Heap]" at once and every 20 s until stopped', async () => {
    const fake = installFakeBridge({});
    startHeapProbe()();
    expect(logs(fake)).toEqual([]);
    localStorage.setItem('ostrelHeapProbe', '1');
    const canvas = document.createElement('canvas');
    canvas.width = 1024;
    canvas.height = 512;
    document.body.appendChild(canvas);
    const stop = startHeapProbe();
    expect(logs(fake)).toHaveLength(1);
    expect(logs(fake)[0]).toMatchObject({ level: 'info', message: '[Heap]', data: { canvases: 1, canvasMb: 2, images: 0, imagesDecodedMb: 0 } });
    expect(Object.keys(logs(fake)[0].data ?? {}).sort()).toEqual(
      ['canvasMb', 'canvases', 'images', 'imagesDecodedMb', 'jsTotalMb', 'jsUsedMb', 'ledgerCount', 'ledgerMb', 'pendingCallbacks'].sort(),
    );
    await vi.advanceTimersByTimeAsync(40000);
    expect(logs(fake)).toHaveLength(3);
    stop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(logs(fake)).toHaveLength(3);
    canvas.remove();
  });
});

describe('usePhotoPipeline', () => {
  test('rebuilds the queue when the session or the capture tab changes, and lets everything go on unmount', async () => {
    const fake = installFakeBridge(lists(['c1'], [], []));
    const base = inputs();
    const { result, rerender, unmount } = renderHook((p: PipelineInputs) => usePhotoPipeline(p), { initialProps: base });
    await vi.advanceTimersByTimeAsync(0);
    const sessionLists = () => fake.calls.filter((c) => c.cmd === 'catalog_list_oversize_proxies').map((c) => c.args.sessionId);
    expect(sessionLists()).toEqual(['S']);
    rerender({ ...base, sessionId: 'T' });
    rerender({ ...base, sessionId: 'T', captureTabOpen: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(sessionLists()).toEqual(['S', 'T', 'T']);
    expect(result.current.overlay).toBe(false);
    expect(fake.listenerCount('proxy-regenerating')).toBe(1);
    unmount();
    expect(fake.listenerCount('proxy-regenerating')).toBe(0);
    expect(fake.listenerCount('proxy-regenerated')).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(jobCalls(fake)).toEqual([]);
  });
});
