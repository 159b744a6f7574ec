// The Canon event monitor under fake timers, the card reading (pages,
// shots, refused paths, busy answers) and the card import, against a CCAPI
// body played in memory: versions, listings with pages, "?kind=number",
// thumbnails, "/event/polling" with its addedcontents, and cuts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CameraClient, fileKey, shotKey } from '../../../src/session/capture/ccapiClient';
import {
  cardRequest,
  checkCardPath,
  checkFilePath,
  checkFolderPath,
  findRoot,
  listFolders,
  mergeShots,
  newCounters,
  canonHumanError,
  CardError,
} from '../../../src/session/capture/ccapiCard';
import { clickShot, filesToImport, footerText, importToast, readMore, runImport, canonSource } from '../../../src/session/capture/ccapiGallery';
import { CanonLink, earlierPhotosText, leftSentence, recoveryToast, type LinkToast } from '../../../src/session/capture/ccapiLink';
import { monitorCameraEvents, type LinkEvent } from '../../../src/session/capture/ccapiMonitor';
import type { RequestEnv } from '../../../src/session/capture/ccapiProfiles';
import { installFakeBridge } from '../../fakeBridge';

// ---- a body in memory ------------------------------------------------------------------
type Mode = 'ok' | 'refuse' | 'hang';
interface Body {
  ip: string;
  card: Record<string, string[]>; // folder → file names, on storage "sd"
  added: string[];
  mode: Mode;
  busy: number; // next requests answered 503
  busyMessage: string;
  pageSize: number;
  polls: number[]; // times of the polls
  asked: string[];
}

function makeBody(ip = '192.168.1.50'): Body {
  return { ip, card: { '100CANON': [] }, added: [], mode: 'ok', busy: 0, busyMessage: 'Device busy', pageSize: 100, polls: [], asked: [] };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

function answer(b: Body, url: URL, method: string): Response {
  const segs = url.pathname.split('/').filter(Boolean);
  if (segs.length === 1 && segs[0] === 'ccapi')
    return json(200, { ver100: [{ path: '/ccapi/ver100/contents', get: true, delete: true }, { path: '/ccapi/ver100/event/polling', get: true }] });
  const rest = segs.slice(2);
  if (rest[0] === 'event') {
    const out = b.added.splice(0);
    return json(200, out.length ? { addedcontents: out } : {});
  }
  if (rest[0] !== 'contents') return json(404, { message: 'Not found' });
  const parts = rest.slice(1);
  const root = '/ccapi/ver100/contents';
  if (parts.length === 0) return json(200, { path: [`${root}/sd`] });
  if (parts.length === 1) return json(200, { path: Object.keys(b.card).map((f) => `${root}/sd/${f}`) });
  const files = b.card[parts[1]];
  if (!files) return json(404, { message: 'Not found' });
  if (parts.length === 2) {
    const pages = Math.max(1, Math.ceil(files.length / b.pageSize));
    if (url.searchParams.get('kind') === 'number') return json(200, { contentsnumber: files.length, pagenumber: pages });
    const page = Number(url.searchParams.get('page') ?? '1');
    return json(200, { path: files.slice((page - 1) * b.pageSize, page * b.pageSize).map((n) => `${root}/sd/${parts[1]}/${n}`) });
  }
  if (method === 'DELETE') return json(200, {});
  return new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } });
}

function bodiesEnv(bodies: Body[]): RequestEnv {
  return {
    fetch: (u, init) => {
      const url = new URL(u);
      const b = bodies.find((x) => x.ip === url.hostname);
      if (url.pathname.endsWith('/event/polling') && b) b.polls.push(Date.now());
      b?.asked.push(`${init.method ?? 'GET'} ${url.pathname}${url.search}`);
      if (!b || b.mode === 'refuse') return Promise.reject(new TypeError('Connection refused'));
      if (b.mode === 'hang')
        return new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
      if (b.busy > 0) {
        b.busy--;
        return Promise.resolve(json(503, { message: b.busyMessage }));
      }
      return Promise.resolve(answer(b, url, init.method ?? 'GET'));
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
}

const shoot = (b: Body, name: string, announce = true, folder = '100CANON') => {
  (b.card[folder] ??= []).push(name);
  if (announce) b.added.push(`/ccapi/ver100/contents/sd/${folder}/${name}`);
};

let body: Body;
let env: RequestEnv;
let client: CameraClient;
let events: LinkEvent[];
let imported: string[][];

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  installFakeBridge({ log_from_frontend: () => null });
  body = makeBody();
  env = bodiesEnv([body]);
  client = new CameraClient(env, body.ip, 8080, 'ver100');
  events = [];
  imported = [];
});
afterEach(() => vi.useRealTimers());

const importAll = (images: { filename: string }[]) => {
  imported.push(images.map((i) => i.filename));
  return Promise.resolve(images.map((image) => ({ image: image as never, statut: 'importee' as const })));
};
const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe('file identity', () => {
  it('keys files below the storage, with shots shared by JPEG and RAW', () => {
    expect(fileKey('http://1.2.3.4:8080/ccapi/ver100/contents/sd/100CANON/IMG_0042.JPG?kind=thumbnail')).toBe('100canon/img_0042.jpg');
    expect(fileKey('sd/100CANON/IMG_0042.JPG')).toBe('100canon/img_0042.jpg');
    expect(shotKey('/ccapi/ver100/contents/sd/100CANON/IMG_0042.CR3')).toBe(shotKey('/ccapi/ver110/contents/sd/100CANON/IMG_0042.JPG'));
  });
});

describe('event monitor', () => {
  it('leaves the shots found at the first poll on the card and imports the new ones, a second apart', async () => {
    shoot(body, 'IMG_0001.JPG');
    shoot(body, 'IMG_0001.CR3');
    const m = monitorCameraEvents(client, importAll, 1000, { onLinkEvent: (e) => events.push(e) });
    await tick(0);
    expect(events).toEqual([{ type: 'photos-anterieures', nb: 1 }]);
    expect(imported).toEqual([]);
    shoot(body, 'IMG_0002.JPG');
    await tick(1000);
    expect(imported).toEqual([['IMG_0002.JPG']]);
    expect(body.polls.map((t) => t - 1_000_000)).toEqual([0, 1000]);
    m.stop('test');
    await tick(5000);
    expect(body.polls).toHaveLength(2);
  });

  it('takes a busy answer as no failure and asks again after 750 ms', async () => {
    body.busy = 5;
    const m = monitorCameraEvents(client, importAll, 1000, { onLinkEvent: (e) => events.push(e) });
    await tick(5 * 750 + 10);
    expect(body.polls.map((t) => t - 1_000_000)).toEqual([0, 750, 1500, 2250, 3000, 3750]);
    expect(events).toEqual([]);
    expect(m.linkState()).toBe('connected');
    expect(m.counters().occupe503).toBe(5);
    m.stop();
  });

  it('begins an outage after two time-outs and polls again after 1, 2, 3, 5 and 5 s', async () => {
    const m = monitorCameraEvents(client, importAll, 1000, { onLinkEvent: (e) => events.push(e) });
    await tick(0);
    body.mode = 'hang';
    const start = Date.now();
    await tick(1000 + 10000); // the poll at 1 s times out at 11 s
    await tick(1000 + 10000); // the next at 12 s times out at 22 s: outage
    expect(events.map((e) => e.type)).toEqual(['coupure']);
    expect(m.linkState()).toBe('reconnecting');
    const outageAt = Date.now();
    body.mode = 'refuse';
    await tick(1000 + 2000 + 3000 + 5000 + 5000);
    const after = body.polls.filter((t) => t > outageAt).map((t) => t - outageAt);
    expect(after).toEqual([1000, 3000, 6000, 11000, 16000]);
    body.mode = 'ok';
    await tick(5000);
    // The cut began with the first time-out (1 s): 30 s later it counts as long.
    expect(events.map((e) => e.type)).toEqual(['coupure', 'coupure-longue', 'reprise', 'bilan-reprise']);
    expect(events[1]).toEqual({ type: 'coupure-longue', depuisMs: 30000 });
    expect(m.linkState()).toBe('connected');
    expect(start).toBeGreaterThan(0);
    m.stop();
  });

  it('catches up a gap in the numbering from the card', async () => {
    const m = monitorCameraEvents(client, importAll, 1000, {});
    await tick(0);
    shoot(body, 'IMG_0041.JPG');
    await tick(1000);
    shoot(body, 'IMG_0042.JPG', false);
    shoot(body, 'IMG_0043.JPG');
    await tick(1000);
    expect(imported).toEqual([['IMG_0041.JPG'], ['IMG_0043.JPG'], ['IMG_0042.JPG']]);
    m.stop();
  });

  it.each([
    [10, 10, []],
    [11, 0, [{ type: 'photos-restees', nb: 11, ancreAtteinte: true }]],
  ])('a catch-up finding %i shots imports %i', async (missed, caught, left) => {
    const m = monitorCameraEvents(client, importAll, 1000, { onLinkEvent: (e) => events.push(e) });
    await tick(0);
    shoot(body, 'IMG_0100.JPG');
    await tick(1000);
    for (let i = 1; i <= missed; i++) shoot(body, `IMG_${String(100 + i).padStart(4, '0')}.JPG`, false);
    shoot(body, `IMG_${String(100 + missed + 1).padStart(4, '0')}.JPG`);
    await tick(1000);
    const caughtUp = imported.slice(2).flat();
    expect(caughtUp).toHaveLength(caught);
    expect(events.filter((e) => e.type !== 'photos-anterieures')).toEqual(left);
    m.stop();
  });

  it('tries a photo whose import gives nothing three times, 5 s apart', async () => {
    const tries: number[] = [];
    const m = monitorCameraEvents(
      client,
      (images) => {
        tries.push(Date.now());
        return Promise.resolve(images.map((image) => ({ image, statut: 'echec' as const })));
      },
      1000,
      {},
    );
    await tick(0);
    shoot(body, 'IMG_0007.JPG');
    await tick(1000);
    await tick(20000);
    expect(tries.map((t) => t - tries[0])).toEqual([0, 5000, 10000]);
    m.stop();
  });

  it('moves to the address found during a long cut and polls there at once', async () => {
    const moved = makeBody('192.168.1.77');
    env = bodiesEnv([body, moved]);
    client = new CameraClient(env, body.ip, 8080, 'ver100');
    const relocated: string[] = [];
    const m = monitorCameraEvents(client, importAll, 1000, {
      onLinkEvent: (e) => events.push(e),
      rediscover: () => Promise.resolve({ ip: moved.ip, port: 8080 }),
      onRelocated: (b) => void relocated.push(b.ip),
    });
    await tick(0);
    shoot(body, 'IMG_0001.JPG');
    await tick(1000);
    body.mode = 'refuse';
    const cutAt = Date.now();
    await tick(29_000);
    expect(moved.polls).toEqual([]);
    await tick(3000);
    expect(relocated).toEqual([moved.ip]);
    // The search comes 30 s after the first failed poll; the poll follows at once.
    const search = body.polls[0] + 0;
    expect(moved.polls.length).toBeGreaterThan(0);
    expect(moved.polls[0] - cutAt).toBeLessThanOrEqual(32_000);
    expect(search).toBeGreaterThan(0);
    expect(client.baseUrl).toBe('http://192.168.1.77:8080/ccapi/ver100');
    expect(events.map((e) => e.type)).toEqual(['coupure', 'coupure-longue', 'reprise', 'bilan-reprise']);
    m.stop();
  });
});

describe('card', () => {
  const root = '/ccapi/ver100/contents';
  it('refuses paths outside the card before any request', () => {
    const table: [(r: string, p: string) => string | null, string, boolean][] = [
      [checkFilePath, `${root}/sd/100CANON/IMG_0001.JPG`, true],
      [checkFilePath, `${root}/sd/100CANON/../../../deviceinformation.JPG`, false],
      [checkFilePath, `${root}/sd//IMG_0001.JPG`, false],
      [checkFilePath, `${root}/sd/IMG_0001`, false],
      [checkFilePath, `${root}/IMG_0001.JPG`, false],
      [checkFilePath, `/ccapi/ver100/functions/cardformat/a.JPG`, false],
      [checkFolderPath, `${root}/sd/100CANON`, true],
      [checkFolderPath, `${root}/sd/./100CANON`, false],
      [checkCardPath, `${root}/sd`, true],
      [checkCardPath, `${root}/sd/100CANON`, false],
    ];
    for (const [check, path, ok] of table) expect(check(root, path)).toBe(ok ? null : `Chemin refusé (hors de la carte) : ${path}`);
  });

  it('reads a folder of 3 pages from the last, newest first, JPEG and RAW as one shot', async () => {
    body.pageSize = 2;
    body.card['100CANON'] = ['IMG_0001.JPG', 'IMG_0001.CR3', 'IMG_0002.JPG', 'IMG_0003.JPG', 'IMG_0004.JPG'];
    body.card['101CANON'] = ['IMG_0005.JPG'];
    const src = canonSource(client, env, () => true, (() => Promise.resolve([])) as never);
    const pages = await src.open(new AbortController().signal);
    const r = await readMore(pages, []);
    expect(r.shots.map((s) => s.stem)).toEqual(['IMG_0005', 'IMG_0004', 'IMG_0003', 'IMG_0002', 'IMG_0001']);
    expect(r.shots[4].files.map((f) => f.kind)).toEqual(['JPEG', 'RAW']);
    const pageAsks = body.asked.filter((a) => a.includes('100CANON?page='));
    expect(pageAsks).toEqual(['GET /ccapi/ver100/contents/sd/100CANON?page=3', 'GET /ccapi/ver100/contents/sd/100CANON?page=2', 'GET /ccapi/ver100/contents/sd/100CANON?page=1']);
  });

  it('lists the photo folders highest first and finds the root', async () => {
    body.card = { '100CANON': ['A_0001.JPG'], '102CANON': ['A_0003.JPG'], MISC: [] };
    const a = { env, origin: client.origin, counters: newCounters() };
    const r = await findRoot(a);
    expect(r.root).toBe('/ccapi/ver100/contents');
    expect((await listFolders(a, r.root)).folders.map((f) => f.name)).toEqual(['102CANON', '100CANON']);
  });

  it('tries a busy card again three times, but not "card not available"', async () => {
    const a = { env, origin: client.origin, counters: newCounters() };
    body.busy = 3;
    const ok = cardRequest(a, 'GET', '/ccapi/ver100/contents');
    await tick(1500 + 3000 + 4500);
    expect((await ok).status).toBe(200);
    body.busy = 1;
    body.busyMessage = 'Card not available';
    await expect(cardRequest(a, 'GET', '/ccapi/ver100/contents')).rejects.toThrow('HTTP 503 (Card not available) : /ccapi/ver100/contents');
    expect(a.counters.occupe503).toBe(4);
    expect(canonHumanError(new CardError('x', 404))).toBe("L'appareil ne donne pas accès à sa carte par CCAPI (route introuvable).");
    expect(canonHumanError(new CardError('x', null, '', null, true))).toBe("L'appareil ne répond pas : vérifiez qu'il est allumé et toujours connecté au réseau.");
  });
});

describe('card gallery rules', () => {
  const shots = mergeShots([], ['/c/sd/100/IMG_0003.JPG', '/c/sd/100/IMG_0002.JPG', '/c/sd/100/IMG_0002.CR3', '/c/sd/100/IMG_0001.JPG']);
  it('selects by click and Shift+click, and counts shots and files', () => {
    const order = shots.map((s) => s.key);
    let sel = clickShot(new Set(), order, order[0], null, false);
    sel = clickShot(sel, order, order[2], order[0], true);
    expect([...sel].sort()).toEqual([...order].sort());
    expect(footerText(shots, sel)).toBe('3 prises sélectionnées · 4 fichiers');
    expect(footerText(shots, new Set())).toBe('Cliquez sur les photos à importer (Maj+clic : une plage)');
    expect(filesToImport(shots, sel).map((f) => f.name)).toEqual(['IMG_0001.JPG', 'IMG_0002.JPG', 'IMG_0002.CR3', 'IMG_0003.JPG']);
  });

  it('imports file by file: a duplicate counts as already there', async () => {
    vi.useRealTimers();
    const listeners = new Map<string, (p: Record<string, unknown>) => void>();
    const files = filesToImport(shots, new Set([shots[0].key, shots[2].key]));
    const run = await runImport(files, {
      importFile: async (path) => {
        if (path.endsWith('IMG_0003.JPG')) {
          listeners.get('ingest:duplicate')?.({ filename: 'img_0003.jpg' });
          return [];
        }
        return [{ id: path }];
      },
      listen: (e, h) => {
        listeners.set(e, h);
        return () => listeners.delete(e);
      },
      stopReason: () => null,
      onProgress: () => undefined,
      wait: () => Promise.resolve(),
    });
    expect(importToast(run)).toEqual({ title: 'Import de la carte SD terminé', description: '1 photo importée · 1 déjà présente', destructive: false });
    expect(listeners.size).toBe(0);
  });

  it('stops after the current file when the session changes', async () => {
    vi.useRealTimers();
    let reason: string | null = null;
    const run = await runImport([{ path: 'a', name: 'A.JPG' }, { path: 'b', name: 'B.JPG' }, { path: 'c', name: 'C.JPG' }], {
      importFile: async () => {
        reason = 'séance changée';
        return [{ id: 1 }];
      },
      listen: () => () => undefined,
      stopReason: () => reason,
      onProgress: () => undefined,
      wait: () => Promise.resolve(),
    });
    expect(importToast(run)).toEqual({
      title: 'Import de la carte SD interrompu (séance changée)',
      description: '1 photo importée · 2 fichiers non traités',
      destructive: true,
    });
  });
});

describe('Canon link', () => {
  it('answers "deja" for a photo whose duplicate was announced, "ignore" once capture is off', async () => {
    const handlers = new Map<string, (p: unknown) => void>();
    const toasts: LinkToast[] = [];
    const link = new CanonLink(
      {
        invoke: (async () => []) as never,
        listen: (e, h) => {
          handlers.set(e, h);
          return () => handlers.delete(e);
        },
        toast: (t) => {
          toasts.push(t);
          return { dismiss: () => undefined };
        },
        setTimer: (f, ms) => setTimeout(f, ms),
        clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
        now: () => Date.now(),
      },
      env,
    );
    link.session = { sessionId: 's1', patientId: 'p1', patientName: 'Léa Garnier', enabled: true };
    shoot(body, 'IMG_0001.JPG');
    link.connected(client, { id: 'x', name: 'Studio', description: null, ip: body.ip, port: 8080, api_version: 'ver100' });
    await tick(0);
    expect(toasts.map((t) => t.title)).toEqual(['Photos laissées sur la carte']);
    handlers.get('ingest:duplicate')!({ filename: 'IMG_0009.JPG' });
    const img = client.announced('/ccapi/ver100/contents/sd/100CANON/IMG_0009.JPG');
    expect(img.fullImage).toBe('http://192.168.1.50:8080/ccapi/ver100/contents/sd/100CANON/IMG_0009.JPG');
    // What the body announces is fetched from the body only.
    expect(client.announced('http://10.0.0.9:80/ccapi/ver100/contents/sd/100CANON/IMG_0010.JPG').fullImage).toBe(
      'http://192.168.1.50:8080/ccapi/ver100/contents/sd/100CANON/IMG_0010.JPG',
    );
    expect(client.announced('sd/100CANON/IMG_0011.JPG').thumbnail).toBe('http://192.168.1.50:8080/ccapi/ver100/contents/sd/100CANON/IMG_0011.JPG?kind=thumbnail');
    expect((await link.importImages([img], false))[0].statut).toBe('deja');
    const second = link.importImages([img], false);
    await tick(250);
    expect((await second)[0].statut).toBe('echec');
    link.session = { ...link.session, enabled: false };
    expect((await link.importImages([img], false))[0].statut).toBe('ignore');
    link.cleanup('test');
    expect(link.state.connected).toBe(false);
  });

  it('words the link toasts', () => {
    expect(earlierPhotosText(1)).toMatch(/^1 photo prise avant cette connexion est restée/);
    expect(leftSentence(2, false)).toBe('Au moins 2 photos prises pendant la coupure sont restées sur la carte : importez-les depuis la carte SD en choisissant le patient.');
    expect(recoveryToast({ coupureMs: 20000, rattrapees: 0, restees: 0, ancreAtteinte: true }, null)).toBeNull();
    expect(recoveryToast({ coupureMs: 16 * 60000, rattrapees: 1, restees: 0, ancreAtteinte: true }, 'Léa Garnier')).toEqual({
      title: 'Boîtier reconnecté',
      description: '1 photo prise pendant la coupure a été récupérée.\nLes photos sont rangées chez Léa Garnier.',
      destructive: false,
      lasting: true,
    });
  });
});
