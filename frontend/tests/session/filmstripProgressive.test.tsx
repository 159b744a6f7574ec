import { act, renderHook, waitFor } from '@testing-library/react';
import { useProgressiveThumbnails } from '../../src/session/filmstrip/useProgressiveThumbnails';
import { flush, installFakeBridge, type FakeBridge } from '../fakeBridge';

const EVENTS = ['thumbnail-generated', 'thumbnail-progress', 'thumbnail-generation-complete'];
const logs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args);
const generations = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'generate_session_thumbnails_progressive').map((c) => c.args);

describe('progressive thumbnails', () => {
  it('subscribes to the three events before asking for the generation, even when subscribing is slow', async () => {
    const seen: number[][] = [];
    const fake: FakeBridge = installFakeBridge({
      generate_session_thumbnails_progressive: () => {
        seen.push(EVENTS.map((e) => fake.listenerCount(e)));
        return null;
      },
    });
    fake.listenDelay = 15;
    const { result } = renderHook(() => useProgressiveThumbnails('s1'));
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(seen).toEqual([[1, 1, 1]]));
    expect(generations(fake)).toEqual([{ sessionId: 's1' }]);
    expect(logs(fake)).toContainEqual(expect.objectContaining({ level: 'info', message: '[Progressive Thumbnails] Démarrage pour session:', data: 's1' }));
  });

  it('merges each generated thumbnail and ends when the count reaches the total', async () => {
    const fake = installFakeBridge({ generate_session_thumbnails_progressive: () => null });
    const { result } = renderHook(() => useProgressiveThumbnails('s1'));
    await act(flush);
    act(() => fake.emit('thumbnail-progress', { sessionId: 's1', completed: 0, total: 2 }));
    act(() => fake.emit('thumbnail-generated', { photoId: 'p1', cachedThumbnailPath: '/c/p1.jpg' }));
    expect(result.current).toEqual({ paths: { p1: '/c/p1.jpg' }, loading: true, completed: 1, total: 2 });
    act(() => fake.emit('thumbnail-progress', { sessionId: 'other', completed: 0, total: 40 }));
    expect(result.current.total).toBe(2);
    act(() => fake.emit('thumbnail-generated', { photoId: 'p2', cachedThumbnailPath: '/c/p2.jpg' }));
    expect(result.current).toEqual({ paths: { p1: '/c/p1.jpg', p2: '/c/p2.jpg' }, loading: false, completed: 2, total: 2 });
    expect(logs(fake).filter((l) => l.message === '[Progressive Thumbnails] Génération terminée')).toHaveLength(1);
  });

  it.each([
    ['a total of 0', 'thumbnail-progress', { sessionId: 's1', completed: 0, total: 0 }],
    ['the completion event', 'thumbnail-generation-complete', { sessionId: 's1', count: 3 }],
  ])('%s ends loading', async (_n, event, payload) => {
    const fake = installFakeBridge({ generate_session_thumbnails_progressive: () => null });
    const { result } = renderHook(() => useProgressiveThumbnails('s1'));
    await act(flush);
    expect(result.current.loading).toBe(true);
    act(() => fake.emit(event, payload));
    expect(result.current.loading).toBe(false);
  });

  it('keeps a thumbnail arriving before any total without counting it', async () => {
    const fake = installFakeBridge({ generate_session_thumbnails_progressive: () => null });
    const { result } = renderHook(() => useProgressiveThumbnails('s1'));
    await act(flush);
    act(() => fake.emit('thumbnail-generated', { photoId: 'p1', cachedThumbnailPath: 'p1.jpg' }));
    expect(result.current).toEqual({ paths: { p1: 'p1.jpg' }, loading: true, completed: 0, total: 0 });
  });

  it('logs a failed subscription, ends loading and asks for nothing', async () => {
    const fake = installFakeBridge({ generate_session_thumbnails_progressive: () => null });
    const bridge = window.__OSTREL__!;
    const listen = bridge.event.listen;
    bridge.event.listen = (event, handler) => (event === 'thumbnail-progress' ? Promise.reject('refusé') : listen(event, handler));
    const { result } = renderHook(() => useProgressiveThumbnails('s1'));
    await act(async () => {
      await flush();
      await flush();
    });
    expect(result.current.loading).toBe(false);
    expect(logs(fake)).toContainEqual(expect.objectContaining({ level: 'error', message: '[Progressive Thumbnails] Erreur setup listeners:', data: 'refusé' }));
    expect(generations(fake)).toEqual([]);
  });

  it('runs once per session id, restarts with a new one and leaves no listener behind', async () => {
    const fake = installFakeBridge({ generate_session_thumbnails_progressive: () => null });
    const { result, rerender, unmount } = renderHook(({ id }: { id: string | null }) => useProgressiveThumbnails(id), { initialProps: { id: 's1' as string | null } });
    await act(flush);
    act(() => fake.emit('thumbnail-generated', { photoId: 'p1', cachedThumbnailPath: 'p1.jpg' }));
    rerender({ id: 's1' });
    await act(flush);
    expect(generations(fake)).toEqual([{ sessionId: 's1' }]);

    rerender({ id: 's2' });
    expect(result.current.paths).toEqual({});
    await act(flush);
    expect(generations(fake)).toEqual([{ sessionId: 's1' }, { sessionId: 's2' }]);
    expect(EVENTS.map((e) => fake.listenerCount(e))).toEqual([1, 1, 1]);

    rerender({ id: null });
    expect(result.current).toEqual({ paths: {}, loading: false, completed: 0, total: 0 });
    expect(EVENTS.map((e) => fake.listenerCount(e))).toEqual([0, 0, 0]);
    unmount();
  });
});
