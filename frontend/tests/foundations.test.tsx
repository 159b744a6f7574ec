import { act, render, screen } from '@testing-library/react';
import { invoke } from '../src/foundation/bridge';
import { dispatchWindowEvent, listenSafe, WindowEvents } from '../src/foundation/events';
import { logger } from '../src/foundation/logger';
import { dismiss, raiseEditorOpen, resetToasts, toast, currentToasts } from '../src/foundation/toast';
import { Toaster } from '../src/app/ui/Toaster';
import { flush, installFakeBridge, removeFakeBridge } from './fakeBridge';

describe('command wrapper', () => {
  test('answers the result and rejects with the back end text', async () => {
    const fake = installFakeBridge({ catalog_is_open: () => true });
    await expect(invoke('catalog_is_open')).resolves.toBe(true);
    await expect(invoke('receiver_status', { practitionerId: 'p' })).rejects.toBe('Command receiver_status not found');
    expect(fake.calls.map((c) => c.cmd)).toEqual(['catalog_is_open', 'receiver_status']);
    expect(fake.calls[1].args).toEqual({ practitionerId: 'p' });
  });

  test('a command of an area not built yet is an ordinary rejection', async () => {
    installFakeBridge({
      photo_locate: () => {
        throw 'Commande photo_locate pas encore disponible';
      },
    });
    await expect(invoke('photo_locate', { photoId: 'x' })).rejects.toBe('Commande photo_locate pas encore disponible');
  });

  test('without the bridge every call rejects', async () => {
    removeFakeBridge();
    await expect(invoke('init_gpu')).rejects.toBe('canal de commandes indisponible');
  });
});

describe('page logger', () => {
  test('writes the console line and sends the lower-case level with the data', () => {
    const fake = installFakeBridge();
    const spy = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    logger.warn('[Test] bonjour', { n: 1 });
    logger.info('[Test] sans données');
    logger.error('[Test] circulaire', circular);
    expect(spy).toHaveBeenCalledWith('[WARN] [Test] bonjour | {"n":1}');
    expect(fake.calls.map((c) => c.args)).toEqual([
      { level: 'warn', message: '[Test] bonjour', data: { n: 1 } },
      { level: 'info', message: '[Test] sans données' },
      { level: 'error', message: '[Test] circulaire', data: '[object Object]' },
    ]);
    spy.mockRestore();
  });

  test('never throws when the back end refuses the line', async () => {
    installFakeBridge({
      log_from_frontend: () => {
        throw 'refusé';
      },
    });
    expect(() => logger.error('x')).not.toThrow();
    await flush();
  });
});

describe('listenSafe', () => {
  test('disposed in the same tick: no listener left and the handler never runs', async () => {
    const fake = installFakeBridge();
    const handler = vi.fn();
    const dispose = listenSafe('deep-link://new-url', handler);
    dispose();
    await flush();
    fake.emit('deep-link://new-url', ['ostrel://x']);
    expect(handler).not.toHaveBeenCalled();
    expect(fake.listenerCount('deep-link://new-url')).toBe(0);
  });

  test('passes events until disposed, then unlistens at once', async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    const dispose = listenSafe('romexis:imported', (e) => seen.push(e.payload));
    await flush();
    fake.emit('romexis:imported', { status: 'already' });
    dispose();
    fake.emit('romexis:imported', { status: 'imported' });
    expect(seen).toEqual([{ status: 'already' }]);
    expect(fake.listenerCount('romexis:imported')).toBe(0);
  });

  test('a failed registration is logged as a warning', async () => {
    const fake = installFakeBridge();
    (window.__OSTREL__ as unknown as { event: { listen: () => Promise<never> } }).event.listen = () => Promise.reject('refusé');
    listenSafe('sync:progress', () => undefined);
    await flush();
    expect(fake.calls.find((c) => c.cmd === 'log_from_frontend')?.args).toMatchObject({ level: 'warn', message: '[listenSafe] échec listen(sync:progress)' });
  });
});

describe('window events', () => {
  test('custom events carry their detail, plain ones none; nothing is replayed', () => {
    const got: unknown[] = [];
    const a = (e: Event) => got.push((e as CustomEvent).detail);
    const b = (e: Event) => got.push(e instanceof CustomEvent ? 'custom' : 'plain');
    dispatchWindowEvent(WindowEvents.patientUpdated, { patientId: 'lost' });
    window.addEventListener(WindowEvents.patientUpdated, a);
    window.addEventListener(WindowEvents.scenariosChanged, b);
    dispatchWindowEvent(WindowEvents.patientUpdated, { patientId: 'p1' });
    dispatchWindowEvent(WindowEvents.scenariosChanged);
    window.removeEventListener(WindowEvents.patientUpdated, a);
    window.removeEventListener(WindowEvents.scenariosChanged, b);
    expect(got).toEqual([{ patientId: 'p1' }, 'plain']);
  });
});

describe('toasts', () => {
  beforeEach(() => {
    installFakeBridge();
    resetToasts();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test('a new toast replaces the shown one, which does not come back after dismissal', () => {
    render(<Toaster />);
    act(() => {
      toast({ title: 'Premier' });
    });
    let second: ReturnType<typeof toast>;
    act(() => {
      second = toast({ title: 'Second' });
    });
    expect(screen.queryByText('Premier')).toBeNull();
    expect(screen.getByText('Second')).toBeTruthy();
    act(() => second.dismiss());
    expect(screen.queryByText('Second')).toBeNull();
    expect(screen.queryByText('Premier')).toBeNull();
    expect(currentToasts()).toHaveLength(1);
    act(() => {
      vi.advanceTimersByTime(1_000_000);
    });
    expect(currentToasts()).toHaveLength(0);
  });

  test.each([
    ['default duration', undefined, false, false, 5_000],
    ['long toast', 30_000, false, false, 30_000],
    ['long toast while an editor is open', 30_000, true, false, 5_000],
    ['short toast', 2_000, false, false, 2_000],
    ['lasting toast while an editor is open', 600_000, true, true, 600_000],
  ])('%s closes on time', (_n, duration, editor, lasting, closesAt) => {
    const lower = editor ? raiseEditorOpen() : () => undefined;
    render(<Toaster />);
    act(() => {
      toast({ title: 'Message', duration, lasting });
    });
    act(() => {
      vi.advanceTimersByTime(closesAt - 1);
    });
    expect(screen.queryByText('Message')).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByText('Message')).toBeNull();
    lower();
  });

  test.each([
    ['outside an editor', false, null],
    ['while an editor is open', true, 5_000],
  ])('a toast of endless duration %s', (_n, editor, closesAt) => {
    const lower = editor ? raiseEditorOpen() : () => undefined;
    render(<Toaster />);
    let shown: ReturnType<typeof toast>;
    act(() => {
      shown = toast({ title: 'Carte absente', variant: 'destructive', duration: Infinity });
    });
    act(() => {
      vi.advanceTimersByTime((closesAt ?? 3_600_000) - 1);
    });
    expect(screen.queryByText('Carte absente')).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    if (closesAt === null) {
      expect(screen.queryByText('Carte absente')).not.toBeNull();
      act(() => shown.dismiss());
    }
    expect(screen.queryByText('Carte absente')).toBeNull();
    lower();
  });

  test('a paused short toast still closes after 12 s', () => {
    render(<Toaster />);
    act(() => {
      toast({ title: 'Survol', duration: 2_000 });
    });
    act(() => {
      screen.getByText('Survol').closest('li')!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    });
    act(() => {
      vi.advanceTimersByTime(11_999);
    });
    expect(screen.queryByText('Survol')).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByText('Survol')).toBeNull();
  });

  test('ids are unique and dismiss(id) closes that toast only', () => {
    const a = toast({ title: 'a' });
    const b = toast({ title: 'b' });
    expect(a.id).not.toBe(b.id);
    dismiss(a.id);
    expect(currentToasts().map((t) => [t.title, t.open])).toEqual([['b', true]]);
  });
});
