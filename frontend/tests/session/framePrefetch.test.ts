// Frames of the neighbouring photos prepared ahead, against a stand-in for
// the preview scheme and the history commands.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeBridge } from '../fakeBridge';
import { developParams } from '../../src/session/viewer/developParams';
import { developSignature, FramePrefetcher, type PrefetchContext } from '../../src/session/viewer/framePrefetch';
import type { FrameBitmap, PaneDeps, ResponseLike } from '../../src/session/viewer/previewClient';
import { defaultDevelop } from '../../src/session/develop';
import type { PhotoRecord } from '../../src/session/types';

const INFO = { proxyWidth: 240, proxyHeight: 160, originalWidth: 0, originalHeight: 0, originalUseful: false };
const CTX: PrefetchContext = { paneW: 120, paneH: 80, dpr: 1, hist: false };

function photo(id: string, extra: Partial<PhotoRecord> = {}): PhotoRecord {
  return { id, proxyPath: `/px/${id}.jpg`, proxyGeneration: 1, ...extra } as PhotoRecord;
}

function ok(w: number, h: number, seq: string, served?: ArrayBuffer[]): ResponseLike {
  const bytes = new Uint8Array(w * h * 4);
  served?.push(bytes.buffer);
  const headers: Record<string, string> = { 'x-out': `${w},${h}`, 'x-frame-seq': seq, 'x-version': '1' };
  return {
    status: 200,
    headers: { get: (n: string) => headers[n.toLowerCase()] ?? null },
    arrayBuffer: async () => bytes.buffer,
    text: async () => '',
  };
}

function harness(history: Record<string, unknown[]> = {}) {
  const frames: { url: string; resolve: (r: ResponseLike) => void }[] = [];
  const bitmaps: (FrameBitmap & { closed: boolean })[] = [];
  const listeners: ((p: unknown) => void)[] = [];
  // The bodies' buffers in the order served, and those given back.
  const served: ArrayBuffer[] = [];
  const recycled: ArrayBuffer[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === 'preview_pane_set_source') return INFO;
    if (cmd === 'photo_get_edits' || cmd === 'photo_get_all_history') return history[args.photoId as string] ?? [];
    return null;
  });
  const deps: PaneDeps = {
    fetch: (url) => new Promise<ResponseLike>((resolve) => frames.push({ url, resolve })),
    invoke,
    makeBitmap: async (_d, w, h) => {
      const b = { width: w, height: h, closed: false, close: () => (b.closed = true) };
      bitmaps.push(b);
      return b;
    },
    listen: (_e, handler) => {
      listeners.push(handler);
      return () => undefined;
    },
    track: vi.fn(),
    untrack: vi.fn(),
    bodies: { take: () => Promise.reject('corps non reçu'), recycle: (b) => recycled.push(b) },
  };
  const ready: string[][] = [];
  const pf = new FramePrefetcher(deps, (ids) => ready.push(ids));
  /** Answers the next frame not answered yet with its own size and sequence. */
  let answered = 0;
  const answer = async () => {
    for (let i = 0; i < 20 && frames.length <= answered; i++) await flush();
    const f = frames[answered++];
    const q = new URL(f.url.replace('preview://', 'http://')).searchParams;
    f.resolve(ok(Number(q.get('ow')), Number(q.get('oh')), q.get('seq') ?? '0', served));
    await flush();
  };
  return { pf, deps, frames, bitmaps, invoke, ready, answer, served, recycled, emit: (p: unknown) => listeners.forEach((l) => l(p)) };
}

beforeEach(() => {
  installFakeBridge();
});

describe('frames of the neighbours', () => {
  it('prepares the wanted photos one at a time, as the viewer asks its base frame, and hands each out once', async () => {
    const h = harness();
    const [a, b] = [photo('a'), photo('b')];
    h.pf.want([a, b]);
    const run = h.pf.start(CTX);
    for (let i = 0; i < 10; i++) await flush();
    // only one frame asked at a time: b waits for a
    expect(h.frames).toHaveLength(1);
    expect(h.frames[0].url).toContain('sx=0&sy=0&sw=240&sh=160&ow=120&oh=80');
    await h.answer();
    expect(h.invoke).toHaveBeenCalledWith('preview_pane_set_adjustments', expect.objectContaining({ version: 1 }));
    await h.answer();
    await run;
    expect(h.frames).toHaveLength(2);
    expect(h.ready[h.ready.length - 1]).toEqual(['a', 'b']);

    const got = h.pf.take('a');
    expect(got?.sig).toBe(developSignature(a, JSON.stringify(developParams(defaultDevelop()))));
    expect(got?.frame.photoId).toBe('a');
    expect(got?.region).toMatchObject({ ow: 120, oh: 80 });
    expect(got?.frame.bitmap).toBe(h.bitmaps[0]);
    expect(h.bitmaps[0].closed).toBe(false);
    expect(h.pf.take('a')).toBeNull();

    // a ready frame is not asked again (b), a frame handed out is (a)
    const again = h.pf.start(CTX);
    await h.answer();
    await again;
    expect(h.frames).toHaveLength(3);
    expect(h.frames[2].url).toContain('seq=');
    expect(h.pf.has('a') && h.pf.has('b')).toBe(true);
  });

  it('releases the frames of photos no longer wanted, and of a photo whose history was reset; the pixels go back once drawn', async () => {
    const h = harness();
    h.pf.want([photo('a'), photo('b')]);
    const run = h.pf.start(CTX);
    await h.answer();
    await h.answer();
    await run;
    expect(h.recycled).toEqual(h.served);
    expect(h.served).toHaveLength(2);
    h.pf.want([photo('b'), photo('c')]);
    expect(h.bitmaps[0].closed).toBe(true);
    expect(h.bitmaps[1].closed).toBe(false);
    expect(h.pf.has('b')).toBe(true);
    h.emit({ photoId: 'b', action: 'reset_all' });
    expect(h.bitmaps[1].closed).toBe(true);
    expect(h.pf.has('b')).toBe(false);
  });

  it('stop abandons the photo under way; the next start prepares it', async () => {
    const h = harness();
    h.pf.want([photo('a')]);
    const run = h.pf.start(CTX);
    for (let i = 0; i < 10; i++) await flush();
    expect(h.frames).toHaveLength(1);
    h.pf.stop();
    await run;
    await h.answer();
    expect(h.pf.has('a')).toBe(false);
    const again = h.pf.start(CTX);
    await h.answer();
    await again;
    expect(h.pf.has('a')).toBe(true);
  });

  it('keeps a frame the viewer leaves; a changed history gives another signature', async () => {
    const h = harness({ b: [{ sequence: 0, editType: 'adjustment', parameterPath: 'exposure', parameterValue: '0.5' }] });
    h.pf.want([photo('b')]);
    const run = h.pf.start(CTX);
    await h.answer();
    await run;
    const b = h.pf.take('b');
    const expected = developParams({ ...defaultDevelop(), exposure: 0.5 });
    expect(b?.sig).toBe(developSignature(photo('b'), JSON.stringify(expected)));
    h.pf.keep(b!);
    expect(h.pf.has('b')).toBe(true);
    h.pf.want([photo('c')]);
    expect(h.pf.has('b')).toBe(false);
    expect(b!.frame.bitmap.close).toBeDefined();
  });
});
