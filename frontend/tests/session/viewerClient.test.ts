// The preview pane client against a stand-in for the `preview` scheme.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, flush } from '../fakeBridge';
import {
  DevelopScheduler,
  frameUrl,
  PaneClient,
  requestKey,
  type FrameBitmap,
  type FrameRegion,
  type PaneDeps,
  type ResponseLike,
  type SourceInfo,
} from '../../src/session/viewer/previewClient';

interface Call {
  url: string;
  resolve: (r: ResponseLike) => void;
  reject: (e: unknown) => void;
  signal: AbortSignal;
}

function response(status: number, body: Uint8Array | string = new Uint8Array(0), headers: Record<string, string> = {}): ResponseLike {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  const bytes = typeof body === 'string' ? new TextEncoder().encode(body) : body;
  return {
    status,
    statusText: status === 500 ? 'Internal Server Error' : '',
    headers: { get: (n: string) => lower[n.toLowerCase()] ?? null },
    arrayBuffer: async () => bytes.slice().buffer,
    text: async () => new TextDecoder().decode(bytes),
  };
}

const rgba = (w: number, h: number) => new Uint8Array(w * h * 4).fill(7);

const INFO: SourceInfo = { proxyWidth: 64, proxyHeight: 48, originalWidth: 6400, originalHeight: 4800, originalUseful: true };
const REGION: FrameRegion = { sx: 0, sy: 0, sw: 64, sh: 48, ow: 4, oh: 3 };

function harness() {
  const frames: Call[] = [];
  const histograms: Call[] = [];
  const bitmaps: (FrameBitmap & { closed: boolean })[] = [];
  const invoke = vi.fn(async (cmd: string, _args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === 'preview_pane_set_source') return INFO;
    return null;
  });
  const listeners: ((p: unknown) => void)[] = [];
  const deps: PaneDeps = {
    fetch: (url, init) =>
      new Promise<ResponseLike>((resolve, reject) => {
        (url.includes('/histogram') ? histograms : frames).push({ url, resolve, reject, signal: init.signal });
      }),
    invoke,
    makeBitmap: async (_d, w, h) => {
      const b = { width: w, height: h, closed: false, close: () => (b.closed = true) };
      bitmaps.push(b);
      return b;
    },
    listen: (_event, handler) => {
      listeners.push(handler);
      return () => listeners.splice(listeners.indexOf(handler), 1);
    },
    track: vi.fn(),
    untrack: vi.fn(),
    untrackOwner: vi.fn(),
  };
  const callbacks = {
    onFrame: vi.fn(),
    onPending: vi.fn(),
    onError: vi.fn(),
    onHistogram: vi.fn(),
    onProxyUnreadable: vi.fn(),
    onSourceResident: vi.fn(),
  };
  const client = new PaneClient('single-9', deps, callbacks);
  const emit = (p: unknown) => listeners.forEach((l) => l(p));
  return { client, deps, frames, histograms, bitmaps, invoke, callbacks, emit };
}

async function ready(h: ReturnType<typeof harness>, photoId = 'p1') {
  await h.client.setSource({ photoId, proxyPath: `/px/${photoId}.jpg` });
}

const seqOf = (url: string) => Number(new URL(url.replace('preview://', 'http://')).searchParams.get('seq'));

let fake: ReturnType<typeof installFakeBridge>;
beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(() => vi.useRealTimers());

describe('frame requests', () => {
  it('builds the scheme URL with trimmed numbers and the optional keys', () => {
    expect(frameUrl('pane 1', 7, { sx: 1.23456, sy: 0, sw: 10.5, sh: NaN, ow: 3.6, oh: 0.2, hist: true, tier: 'proxy' })).toBe(
      'preview://localhost/frame?pane=pane%201&seq=7&sx=1.2346&sy=0&sw=10.5&sh=0&ow=4&oh=1&hist=1&tier=proxy',
    );
    expect(frameUrl('p', 1, REGION)).toBe('preview://localhost/frame?pane=p&seq=1&sx=0&sy=0&sw=64&sh=48&ow=4&oh=3');
    expect(frameUrl('p', 1, REGION, true, 12)).toBe(
      'preview://localhost/frame?pane=p&seq=1&sx=0&sy=0&sw=64&sh=48&ow=4&oh=3&body=page&v=12',
    );
    expect(frameUrl('p', 1, REGION, false, 0, 'base')).toBe(frameUrl('p', 1, REGION));
    expect(frameUrl('p', 1, REGION, true, 12, 'detail')).toBe(
      'preview://localhost/frame?pane=p&seq=1&sx=0&sy=0&sw=64&sh=48&ow=4&oh=3&body=page&v=12&kind=detail',
    );
    expect(requestKey(2, 5, { ...REGION, sx: 1.005 })).toBe('2|5|1.00|0.00|64.00|48.00|4|3|0|auto');
  });

  it('asks nothing until the source is ready, and never the same key twice', async () => {
    const h = harness();
    expect(h.client.request('base', REGION)).toBe(false);
    await ready(h);
    expect(h.invoke).toHaveBeenCalledWith('preview_pane_set_source', {
      pane: 'single-9',
      photoId: 'p1',
      proxyPath: '/px/p1.jpg',
      originalPath: null,
      orientation: 1,
    });
    expect(h.client.request('base', REGION)).toBe(true);
    expect(h.client.request('base', REGION)).toBe(false);
    expect(h.frames).toHaveLength(1);
    expect(h.frames[0].url).toContain('pane=single-9&seq=');
  });

  it('reads a 200 answer with its headers, keeps the frame and registers its bitmap', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', { ...REGION, hist: true });
    h.frames[0].resolve(
      response(200, rgba(4, 3), {
        'X-Out': '4,3',
        'X-Src-Rect': '0,0,64,48',
        'X-Proxy-Dims': '64,48',
        'X-Source-Kind': 'original',
        'X-Source-Scale': '16.00000',
        'X-Upgrade-Pending': '0',
        'X-Version': '3',
        'X-Render-Ms': '12',
        'X-Frame-Seq': String(seqOf(h.frames[0].url)),
      }),
    );
    await flush();
    const f = h.client.frame('base')!;
    expect(f).toMatchObject({
      status: 'ok',
      out: { w: 4, h: 3 },
      srcRect: { x: 0, y: 0, w: 64, h: 48 },
      proxyDims: { w: 64, h: 48 },
      sourceKind: 'original',
      sourceScale: 16,
      upgradePending: false,
      version: 3,
      renderMs: 12,
      hist: true,
      kind: 'base',
      photoId: 'p1',
    });
    expect(h.callbacks.onFrame).toHaveBeenCalledWith(f);
    expect(h.deps.track).toHaveBeenCalledWith('base', f.bitmap, 'single-9');
    // hist=1: the pane's histogram is fetched (in the next task) and handed on
    await flush();
    expect(h.histograms[0].url).toBe('preview://localhost/histogram?pane=single-9');
    h.histograms[0].resolve(response(200, JSON.stringify({ luma: [1], red: [], green: [], blue: [] })));
    await flush();
    expect(h.callbacks.onHistogram).toHaveBeenCalledWith({ luma: [1], red: [], green: [], blue: [] });
  });

  it('falls back to the request for missing headers', async () => {
    const h = harness();
    await ready(h);
    h.client.request('detail', { sx: 8, sy: 4, sw: 16, sh: 12, ow: 4, oh: 3 });
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    expect(h.client.frame('detail')).toMatchObject({
      srcRect: { x: 8, y: 4, w: 16, h: 12 },
      out: { w: 4, h: 3 },
      sourceKind: 'proxy',
      sourceScale: 4,
      proxyDims: null,
      version: null,
      seq: seqOf(h.frames[0].url),
    });
  });

  it('refuses a body of the wrong length with the exact text, and logs the failure', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(200, new Uint8Array(10), { 'X-Out': '2,2' }));
    await flush();
    expect(h.callbacks.onError).toHaveBeenCalledWith('base', 'preview: corps 10 octets pour 2x2');
    expect(h.client.frame('base')).toBeNull();
    const log = fake.calls.find((c) => c.cmd === 'log_from_frontend');
    expect(log?.args).toMatchObject({ level: 'warn', message: '[preview] frame échouée' });
    expect(log?.args.data).toMatchObject({ pane: 'single-9', kind: 'base', err: 'preview: corps 10 octets pour 2x2' });
    // the key is forgotten: the same request may be sent again
    expect(h.client.request('base', REGION)).toBe(true);
  });

  it('with the page body channel, asks body=page and takes the pixels the answer names', async () => {
    const h = harness();
    const sent: Record<string, ArrayBuffer> = { t1: rgba(4, 3).buffer, t2: new Uint8Array(5).buffer };
    h.deps.bodies = {
      take: async (token) => {
        if (!(token in sent)) throw 'corps non reçu';
        return sent[token];
      },
    };
    await ready(h);
    const made = vi.spyOn(h.deps, 'makeBitmap');
    h.client.request('base', REGION);
    expect(h.frames[0].url).toMatch(/&body=page$/);
    h.frames[0].resolve(response(200, new Uint8Array(0), { 'X-Out': '4,3', 'X-Body-Token': 't1' }));
    await flush();
    expect(h.client.frame('base')?.bitmap).toMatchObject({ width: 4, height: 3 });
    expect(made.mock.calls[0][0].buffer).toBe(sent.t1);
    // a body of the wrong length, and one that never came, are frame errors
    for (const [token, text] of [
      ['t2', 'preview: corps 5 octets pour 4x3'],
      ['lost', 'preview: corps non reçu'],
    ]) {
      h.client.forgetKey('base');
      h.client.request('base', REGION);
      h.frames[h.frames.length - 1].resolve(response(200, new Uint8Array(0), { 'X-Out': '4,3', 'X-Body-Token': token }));
      await flush();
      expect(h.callbacks.onError).toHaveBeenLastCalledWith('base', text);
    }
  });

  it('gives back each body once its bitmap is made (a shown frame, a detail, a late answer, a failed bitmap); a request given up is named to the channel', async () => {
    const h = harness();
    const taken: ArrayBuffer[] = [];
    const recycled: ArrayBuffer[] = [];
    const abandoned: string[] = [];
    h.deps.bodies = {
      take: async () => {
        taken.push(rgba(4, 3).buffer);
        return taken[taken.length - 1];
      },
      recycle: (b) => recycled.push(b),
      abandon: (url) => abandoned.push(url),
    };
    await ready(h);
    const answer = () => response(200, new Uint8Array(0), { 'X-Out': '4,3', 'X-Body-Token': 't' });
    h.client.request('base', REGION);
    h.frames[0].resolve(answer());
    await flush();
    expect(h.client.frame('base')).not.toBeNull();
    expect(recycled).toEqual([taken[0]]); // shown, yet its bitmap holds the pixels
    h.client.request('detail', { ...REGION, sw: 32 });
    h.frames[1].resolve(answer());
    await flush();
    expect(recycled).toEqual(taken.slice(0, 2));
    // the answer of a request dropped on its way
    h.client.forgetKey('base');
    h.client.request('base', REGION);
    const late = h.frames[2];
    h.client.dropFrame('base');
    expect(abandoned).toEqual([late.url]);
    late.resolve(answer());
    await flush();
    expect(recycled).toEqual(taken.slice(0, 3));
    h.deps.makeBitmap = async () => {
      throw new Error('no bitmap');
    };
    h.client.forgetKey('base');
    h.client.request('base', REGION);
    h.frames[3].resolve(answer());
    await flush();
    expect(h.callbacks.onError).toHaveBeenCalled();
    expect(recycled).toEqual(taken);
    expect(taken).toHaveLength(4);
    // every request in flight when the pane resets
    h.client.request('base', REGION);
    h.client.request('detail', { ...REGION, sw: 16 });
    h.client.reset();
    expect(abandoned).toEqual([late.url, h.frames[4].url, h.frames[5].url]);
    expect(h.frames[4].signal.aborted && h.frames[5].signal.aborted).toBe(true);
  });

  it.each([
    [500, 'panne GPU', 'preview 500: panne GPU'],
    [507, '', 'preview 507: '],
    [404, 'panneau inconnu single-9', 'preview 404: panneau inconnu single-9'],
  ])('turns status %i into an error text', async (status, body, text) => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(status, body));
    await flush();
    expect(h.callbacks.onError).toHaveBeenCalledWith('base', text);
  });

  it('names the kind of each frame: the engine lets a detail supersede only details', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.client.request('detail', { ...REGION, sw: 32, sh: 24 });
    expect(h.frames).toHaveLength(2);
    expect(h.frames[0].url).not.toContain('kind=');
    expect(h.frames[1].url).toMatch(/&kind=detail$/);
  });

  it('retries a 204 once and only once', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(204));
    await flush();
    expect(h.frames).toHaveLength(2);
    expect(seqOf(h.frames[1].url)).toBeGreaterThan(seqOf(h.frames[0].url));
    expect(h.frames[1].url.replace(/seq=\d+/, '')).toBe(h.frames[0].url.replace(/seq=\d+/, ''));
    h.frames[1].resolve(response(204));
    await flush();
    expect(h.frames).toHaveLength(2);
    // after the second stale answer the key is forgotten
    expect(h.client.request('base', REGION)).toBe(true);
    expect(h.frames).toHaveLength(3);
  });

  it('does not retry a 204 when a newer request is queued: the queued one goes', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.client.request('base', { ...REGION, ow: 8, oh: 6 });
    h.frames[0].resolve(response(204));
    await flush();
    expect(h.frames).toHaveLength(2);
    expect(h.frames[1].url).toContain('ow=8&oh=6');
  });

  it('tells the requests on its way, and whenever they change', async () => {
    const h = harness();
    h.deps.now = () => 1234.4;
    const told: string[] = [];
    h.client.callbacks.onRequests = (c) => told.push(c.describe());
    await ready(h);
    await h.client.setAdjustments({});
    h.client.request('base', REGION);
    h.client.request('base', { ...REGION, ow: 6, oh: 4 });
    const seq = seqOf(h.frames[0].url);
    expect(h.client.describe()).toBe(`base: frame ${seq} v1 depuis 1234, suivante v1; detail: rien; réglages v1 envoyés, v1 pris`);
    expect(told.slice(-2)).toEqual([
      `base: frame ${seq} v1 depuis 1234; detail: rien; réglages v1 envoyés, v1 pris`,
      `base: frame ${seq} v1 depuis 1234, suivante v1; detail: rien; réglages v1 envoyés, v1 pris`,
    ]);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    h.frames[1].resolve(response(200, rgba(6, 4)));
    await flush();
    expect(told.slice(-1)[0]).toBe('base: rien; detail: rien; réglages v1 envoyés, v1 pris');
  });

  it('keeps one request in flight and one queued: the latest wins', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.client.request('base', { ...REGION, ow: 6, oh: 4 });
    h.client.request('base', { ...REGION, ow: 8, oh: 6 });
    expect(h.frames).toHaveLength(1);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    expect(h.frames).toHaveLength(2);
    expect(h.frames[1].url).toContain('ow=8&oh=6');
    h.frames[1].resolve(response(200, rgba(8, 6)));
    await flush();
    expect(h.frames).toHaveLength(2);
    // the first frame was released when the second replaced it
    expect(h.bitmaps[0].closed).toBe(true);
    expect(h.deps.untrack).toHaveBeenCalledWith(h.bitmaps[0]);
    expect(h.client.frame('base')?.out).toEqual({ w: 8, h: 6 });
  });

  it('kinds are independent: a detail does not wait for the base', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.client.request('detail', { ...REGION, sw: 10 });
    expect(h.frames).toHaveLength(2);
  });

  it('drops a late answer of an older sequence and releases its bitmap', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    const late = h.frames[0];
    await h.client.setSource({ photoId: 'p2', proxyPath: '/px/p2.jpg' });
    expect(late.signal.aborted).toBe(true);
    expect(h.deps.untrackOwner).toHaveBeenCalledWith('single-9');
    late.resolve(response(200, rgba(4, 3)));
    await flush();
    expect(h.bitmaps).toHaveLength(1);
    expect(h.bitmaps[0].closed).toBe(true);
    expect(h.client.frame('base')).toBeNull();
    expect(h.callbacks.onFrame).not.toHaveBeenCalled();
    expect(h.deps.track).not.toHaveBeenCalled();
  });

  it('the same photo again only aborts: the frame stays and the next request goes out', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    h.client.request('base', { ...REGION, ow: 8, oh: 6 });
    await h.client.setSource({ photoId: 'p1', proxyPath: '/px/p1.jpg' });
    expect(h.frames[1].signal.aborted).toBe(true);
    expect(h.client.frame('base')?.out).toEqual({ w: 4, h: 3 });
    // a new source generation: the same region is a new key
    expect(h.client.request('base', REGION)).toBe(true);
  });

  it('ignores a late preview_pane_set_source answer for the previous photo', async () => {
    const h = harness();
    const pending: ((v: SourceInfo) => void)[] = [];
    h.invoke.mockImplementation(
      (cmd: string) => (cmd === 'preview_pane_set_source' ? new Promise<SourceInfo>((r) => pending.push(r)) : Promise.resolve(null)) as Promise<unknown>,
    );
    const first = h.client.setSource({ photoId: 'p1', proxyPath: '/px/p1.jpg' });
    const second = h.client.setSource({ photoId: 'p2', proxyPath: '/px/p2.jpg' });
    pending[1]({ ...INFO, proxyWidth: 200 });
    expect(await second).toMatchObject({ proxyWidth: 200 });
    pending[0](INFO);
    expect(await first).toBeNull();
    expect(h.client.photoId).toBe('p2');
    expect(h.client.sourceInfo?.proxyWidth).toBe(200);
  });

  it('a refused source rejects with the back end text, unless the photo changed meanwhile', async () => {
    const h = harness();
    h.invoke.mockImplementationOnce(async () => {
      throw 'Erreur: No such file (os error 2)';
    });
    await expect(h.client.setSource({ photoId: 'p1', proxyPath: '/x' })).rejects.toBe('Erreur: No such file (os error 2)');
    let fail: (e: unknown) => void = () => undefined;
    h.invoke.mockImplementationOnce(() => new Promise((_r, rej) => (fail = rej)));
    const late = h.client.setSource({ photoId: 'p2', proxyPath: '/y' });
    await h.client.setSource({ photoId: 'p3', proxyPath: '/z' });
    fail('dimensions du proxy illisibles');
    await expect(late).resolves.toBeNull();
  });

  it('202 means pending: the key is forgotten', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(202));
    await flush();
    expect(h.callbacks.onPending).toHaveBeenCalledWith('base');
    expect(h.client.request('base', REGION)).toBe(true);
  });

  it('an upgrade pending frame is shown and asked again later', async () => {
    const h = harness();
    await ready(h);
    h.client.request('detail', REGION);
    h.frames[0].resolve(response(200, rgba(4, 3), { 'X-Upgrade-Pending': '1' }));
    await flush();
    expect(h.client.frame('detail')?.upgradePending).toBe(true);
    expect(h.client.request('detail', REGION)).toBe(true);
    expect(h.frames).toHaveLength(2);
  });

  it('develop settings carry a growing version that enters the key', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    await h.client.setAdjustments({ exposure: 1 });
    await h.client.setAdjustments({ exposure: 2 });
    expect(h.invoke).toHaveBeenLastCalledWith('preview_pane_set_adjustments', { pane: 'single-9', params: { exposure: 2 }, version: 2 });
    expect(h.client.request('base', REGION)).toBe(true);
  });
  it('a frame asked while its settings are on their way names their version', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    expect(new URL(h.frames[0].url.replace('preview://', 'http://')).searchParams.get('v')).toBeNull();
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    const sent = h.client.setAdjustments({ exposure: 1 });
    h.client.request('base', REGION);
    expect(new URL(h.frames[1].url.replace('preview://', 'http://')).searchParams.get('v')).toBe('1');
    await sent;
  });
});

describe('a frame refused because its settings came late', () => {
  /** A harness whose settings calls are answered by the test (the engine took them, or not). */
  async function slowSettings() {
    const h = harness();
    await ready(h);
    const calls: { resolve: () => void; reject: (e: unknown) => void }[] = [];
    h.invoke.mockImplementation(async (cmd: string) => {
      if (cmd !== 'preview_pane_set_adjustments') return null;
      return new Promise<unknown>((resolve, reject) => calls.push({ resolve: () => resolve(null), reject }));
    });
    return { h, calls };
  }
  const refusal = () => response(503, 'réglages v1 non reçus');
  const withoutSeq = (url: string) => url.replace(/seq=\d+/, '');

  it('is asked again once the settings call is answered: they reached the engine after its wait', async () => {
    const { h, calls } = await slowSettings();
    const placed = h.client.setAdjustments({ exposure: 1 });
    h.client.request('base', REGION);
    h.client.request('detail', { ...REGION, sw: 32, sh: 24 });
    h.frames[0].resolve(refusal());
    h.frames[1].resolve(refusal());
    await flush();
    expect(h.callbacks.onError).toHaveBeenCalledWith('base', 'preview 503: réglages v1 non reçus');
    expect(h.frames).toHaveLength(2);
    calls[0].resolve();
    await placed;
    await flush();
    expect(h.frames).toHaveLength(4);
    expect(h.frames.slice(2).map((f) => withoutSeq(f.url))).toEqual(h.frames.slice(0, 2).map((f) => withoutSeq(f.url)));
    h.frames[2].resolve(response(200, rgba(4, 3), { 'X-Version': '1' }));
    await flush();
    expect(h.client.frame('base')?.version).toBe(1);
  });

  it('the refusal coming after the call was answered: asked again at once, not shown as a failure', async () => {
    const { h, calls } = await slowSettings();
    const placed = h.client.setAdjustments({ exposure: 1 });
    h.client.request('base', REGION);
    calls[0].resolve();
    await placed;
    h.frames[0].resolve(refusal());
    await flush();
    expect(h.callbacks.onError).not.toHaveBeenCalled();
    expect(h.frames).toHaveLength(2);
    expect(withoutSeq(h.frames[1].url)).toBe(withoutSeq(h.frames[0].url));
    // Refused again: a failure this time, and nothing more is asked.
    h.frames[1].resolve(refusal());
    await flush();
    expect(h.callbacks.onError).toHaveBeenCalledTimes(1);
    expect(h.frames).toHaveLength(2);
  });

  it('is not asked again when the call failed, nor when another frame of its kind was asked meanwhile', async () => {
    const { h, calls } = await slowSettings();
    const failed = h.client.setAdjustments({ exposure: 1 });
    h.client.request('base', REGION);
    h.frames[0].resolve(refusal());
    await flush();
    calls[0].reject('moteur fermé');
    await expect(failed).rejects.toBe('moteur fermé');
    await flush();
    expect(h.frames).toHaveLength(1);

    const placed = h.client.setAdjustments({ exposure: 2 });
    h.client.request('base', REGION);
    h.frames[1].resolve(response(503, 'réglages v2 non reçus'));
    await flush();
    h.client.request('base', { ...REGION, ow: 8, oh: 6 });
    expect(h.frames).toHaveLength(3);
    calls[1].resolve();
    await placed;
    await flush();
    expect(h.frames).toHaveLength(3);
  });
});

describe('one render per request', () => {
  it.each([
    ['a frame: it serves, nothing goes again', () => response(200, rgba(4, 3)), 1],
    ['pending: it goes once more', () => response(202), 2],
    ['a frame still to be upgraded: it goes once more', () => response(200, rgba(4, 3), { 'X-Upgrade-Pending': '1' }), 2],
  ])('the request on its way, asked again when the source becomes resident — answer %s', async (_name, answer, sent) => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.emit({ pane: 'single-9', kind: 'proxy', ok: true });
    expect(h.client.request('base', REGION)).toBe(true);
    expect(h.frames).toHaveLength(1);
    h.frames[0].resolve(answer());
    await flush();
    expect(h.frames).toHaveLength(sent);
    if (sent === 2) {
      expect(h.frames[1].url.replace(/seq=\d+/, '')).toBe(h.frames[0].url.replace(/seq=\d+/, ''));
      h.frames[1].resolve(response(202));
      await flush();
      expect(h.frames).toHaveLength(2); // once, not for ever
    }
  });

  it('asking again what is on its way drops the queued request: the latest is the one in flight', async () => {
    const h = harness();
    await ready(h);
    const other = { ...REGION, ow: 8, oh: 6 };
    h.client.request('base', REGION);
    h.client.request('base', other);
    expect(h.client.request('base', REGION)).toBe(true);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    expect(h.frames).toHaveLength(1);
    expect(h.client.request('base', REGION)).toBe(false);
  });

  it('the frame reaches the screen before the histogram is asked, in a later task', async () => {
    const h = harness();
    await ready(h);
    const askedBeforeFrame: number[] = [];
    h.callbacks.onFrame.mockImplementation(() => {
      askedBeforeFrame.push(h.histograms.length);
      queueMicrotask(() => askedBeforeFrame.push(h.histograms.length));
    });
    h.client.request('base', { ...REGION, hist: true });
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    await flush();
    expect(askedBeforeFrame).toEqual([0, 0]);
    expect(h.histograms).toHaveLength(1);
  });
});

describe('source events and lifecycle', () => {
  it('reacts only to its own pane: unreadable proxy, resident proxy, resident original', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.client.request('detail', { ...REGION, sw: 10 });
    h.frames.forEach((f) => f.resolve(response(200, rgba(4, 3))));
    await flush();
    h.emit({ pane: 'pane-1', kind: 'proxy', ok: false });
    expect(h.callbacks.onProxyUnreadable).not.toHaveBeenCalled();
    h.emit({ pane: 'single-9', kind: 'proxy', ok: false });
    expect(h.callbacks.onProxyUnreadable).toHaveBeenCalledTimes(1);
    h.emit({ pane: 'single-9', kind: 'proxy', ok: true });
    expect(h.callbacks.onSourceResident).toHaveBeenLastCalledWith('proxy');
    expect(h.client.request('base', REGION)).toBe(true);
    expect(h.client.request('detail', { ...REGION, sw: 10 })).toBe(false);
    h.emit({ pane: 'single-9', kind: 'original', ok: true });
    expect(h.client.request('detail', { ...REGION, sw: 10 })).toBe(true);
  });

  it('close releases everything and closes the pane in the engine', async () => {
    const h = harness();
    await ready(h);
    h.client.request('base', REGION);
    h.frames[0].resolve(response(200, rgba(4, 3)));
    await flush();
    h.client.close();
    expect(h.bitmaps[0].closed).toBe(true);
    expect(h.deps.untrackOwner).toHaveBeenCalledWith('single-9');
    expect(h.invoke).toHaveBeenLastCalledWith('preview_pane_close', { pane: 'single-9' });
    h.emit({ pane: 'single-9', kind: 'proxy', ok: false });
    expect(h.callbacks.onProxyUnreadable).not.toHaveBeenCalled();
  });

  it('a failing set_active is logged', async () => {
    const h = harness();
    h.invoke.mockImplementationOnce(async () => {
      throw 'moteur arrêté';
    });
    h.client.setActive();
    await flush();
    expect(fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === '[preview] set_active')).toBe(true);
  });
});

describe('develop scheduling', () => {
  function timers() {
    vi.useFakeTimers();
    return {
      setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
      clearTimeout: (id: unknown) => clearTimeout(id as ReturnType<typeof setTimeout>),
      nextFrame: (fn: () => void) => setTimeout(fn, 16),
    };
  }

  it('waits 80 ms and a frame side by side, sends one at a time, then the latest 50 ms after', async () => {
    const t = timers();
    const sent: number[] = [];
    let finish: () => void = () => undefined;
    const s = new DevelopScheduler<number>(
      (v) =>
        new Promise<void>((r) => {
          sent.push(v);
          finish = r;
        }),
      t,
    );
    s.push(1);
    await vi.advanceTimersByTimeAsync(79);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([1]);
    s.push(2);
    s.push(3);
    await vi.advanceTimersByTimeAsync(200);
    expect(sent).toEqual([1]);
    expect(s.active).toBe(true);
    finish();
    await vi.advanceTimersByTimeAsync(49);
    expect(sent).toEqual([1]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([1, 3]);
    finish();
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([1, 3]);
    expect(s.active).toBe(false);
  });

  it('counts the 80 ms from the input that made the change, never less than nothing', async () => {
    const t = { ...timers(), now: () => Date.now() };
    const sent: number[] = [];
    const s = new DevelopScheduler<number>(async (v) => void sent.push(v), t);
    // the screen took 30 ms to render the change before pushing it
    s.push(1, false, Date.now() - 30);
    await vi.advanceTimersByTimeAsync(49);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([1]);
    // an input older than 80 ms: only the animation frame is waited for
    s.push(2, false, Date.now() - 500);
    await vi.advanceTimersByTimeAsync(15);
    expect(sent).toEqual([1]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([1, 2]);
  });

  it("a photo's first settings go at once: they cut short a waiting change, and follow a send under way without the 50 ms", async () => {
    const t = timers();
    const sent: number[] = [];
    let finish: () => void = () => undefined;
    const s = new DevelopScheduler<number>(
      (v) =>
        new Promise<void>((r) => {
          sent.push(v);
          finish = r;
        }),
      t,
    );
    s.push(1);
    await vi.advanceTimersByTimeAsync(30);
    s.push(2, true);
    expect(sent).toEqual([2]);
    s.push(3, true);
    expect(sent).toEqual([2]);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([2, 3]);
    finish();
    await vi.advanceTimersByTimeAsync(200);
    expect(sent).toEqual([2, 3]); // 1 was replaced by 2 (the latest values), it never goes
    s.push(4);
    await vi.advanceTimersByTimeAsync(79);
    expect(sent).toEqual([2, 3]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([2, 3, 4]);
  });

  it('a wait cut short after its animation frame does not shorten the next 50 ms', async () => {
    const t = timers();
    const sent: number[] = [];
    let finish: () => void = () => undefined;
    const s = new DevelopScheduler<number>(
      (v) =>
        new Promise<void>((r) => {
          sent.push(v);
          finish = r;
        }),
      t,
    );
    s.push(1);
    await vi.advanceTimersByTimeAsync(20); // the frame has passed, the 80 ms not yet
    s.push(2, true);
    s.push(3);
    finish();
    await vi.advanceTimersByTimeAsync(49); // the old wait's 80 ms pass meanwhile: nothing
    expect(sent).toEqual([2]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([2, 3]);
  });
});
