import { enterFullscreen, leaveFullscreen } from '../../src/session/rules/fullscreen';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';

function withWindow(fake: FakeBridge, log: string[], failFocus = false) {
  const b = window.__OSTREL__ as unknown as Record<string, unknown>;
  b.window = {
    getCurrentWindow: () => ({
      setSimpleFullscreen: async (on: boolean) => void log.push(`simple:${on}`),
      setFullscreen: async (on: boolean) => void log.push(`native:${on}`),
      setFocus: async () => {
        if (failFocus) throw 'fenêtre fermée';
        log.push('window-focus');
      },
    }),
  };
  b.webview = { getCurrentWebview: () => ({ setFocus: async () => void log.push('webview-focus') }) };
  return fake;
}

describe('fullscreen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test.each<[string, () => Promise<void>, string]>([
    ['entering uses simple fullscreen', () => enterFullscreen(), 'simple:true'],
    ['leaving undoes simple fullscreen', () => leaveFullscreen(false), 'simple:false'],
    ['leaving the native fullscreen when it is in force', () => leaveFullscreen(true), 'native:false'],
  ])('%s, then the window and the web view get the focus 50 ms later', async (_n, run, first) => {
    const log: string[] = [];
    withWindow(installFakeBridge(), log);
    const done = run();
    await vi.advanceTimersByTimeAsync(49);
    expect(log).toEqual([first]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(log).toEqual([first, 'window-focus', 'webview-focus']);
  });

  test('a focus failure is only logged', async () => {
    const log: string[] = [];
    const fake = withWindow(installFakeBridge(), log, true);
    const done = enterFullscreen();
    await vi.advanceTimersByTimeAsync(50);
    await done;
    expect(log).toEqual(['simple:true']);
    const line = fake.calls.find((c) => c.cmd === 'log_from_frontend');
    expect(line?.args).toMatchObject({ level: 'warn', message: '[fullscreen] restauration du focus impossible:' });
  });
});
