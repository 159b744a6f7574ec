import { act, renderHook } from '@testing-library/react';
import type { ShellUpdate } from '../src/foundation/bridge';
import { progressPercent, useAutoUpdate, type UpdaterPort } from '../src/app/updates/useAutoUpdate';
import { installFakeBridge } from './fakeBridge';

function updater(check: () => Promise<ShellUpdate | null>): UpdaterPort & { checks: number } {
  const u = {
    checks: 0,
    check: () => {
      u.checks += 1;
      return check();
    },
    relaunch: async () => undefined,
  };
  return u;
}

const update = (events: { event: string; data?: Record<string, number> }[]): ShellUpdate => ({
  version: '0.16.0',
  date: '2027-01-10',
  body: 'Notes',
  downloadAndInstall: async (cb) => {
    events.forEach((e) => cb?.(e));
  },
});

beforeEach(() => installFakeBridge());

test('two checks started together: the second is skipped', async () => {
  let release: (v: null) => void = () => undefined;
  const u = updater(() => new Promise((r) => (release = r)));
  const { result } = renderHook(() => useAutoUpdate({ updater: u, checkIntervalMinutes: 0 }));
  await act(async () => {
    void result.current.checkForUpdates();
    void result.current.checkForUpdates();
    release(null);
  });
  expect(u.checks).toBe(1);
  expect(result.current.state).toBe('idle');
});

test('an update is downloaded and installed at once; a check while it waits only raises the reminder', async () => {
  const u = updater(async () => update([{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { downloaded: 50, contentLength: 200 } }, { event: 'Finished' }]));
  const { result } = renderHook(() => useAutoUpdate({ updater: u, checkIntervalMinutes: 0 }));
  await act(async () => {
    await result.current.checkForUpdates();
  });
  expect(result.current.state).toBe('ready');
  expect(result.current.updateInfo).toEqual({ version: '0.16.0', date: '2027-01-10', notes: 'Notes' });
  expect(result.current.progress).toBe(100);
  await act(async () => {
    await result.current.checkForUpdates();
  });
  expect(u.checks).toBe(1);
  expect(result.current.reminderTick).toBe(1);
});

test('an update description without this platform is no error', async () => {
  const onError = vi.fn();
  const u = updater(() => Promise.reject('the platform `linux-x86_64` was not found on the response `platforms` object'));
  const { result } = renderHook(() => useAutoUpdate({ updater: u, checkIntervalMinutes: 0, onError }));
  await act(async () => {
    await result.current.checkForUpdates();
  });
  expect(result.current.state).toBe('idle');
  expect(result.current.error).toBeNull();
  expect(onError).not.toHaveBeenCalled();
});

test('another failure shows the error state, then goes back to idle after 5 s', async () => {
  vi.useFakeTimers();
  const u = updater(() => Promise.reject('Serveur de mise à jour: statut 500'));
  const { result } = renderHook(() => useAutoUpdate({ updater: u, checkIntervalMinutes: 0 }));
  await act(async () => {
    await result.current.checkForUpdates();
  });
  expect(result.current.state).toBe('error');
  expect(result.current.error).toBe('Serveur de mise à jour: statut 500');
  act(() => {
    vi.advanceTimersByTime(5000);
  });
  expect(result.current.state).toBe('idle');
  vi.useRealTimers();
});

test('progress without a content length stays at 0 until finished', () => {
  expect(progressPercent(500, undefined)).toBe(0);
  expect(progressPercent(500, 0)).toBe(0);
  expect(progressPercent(1, 3)).toBe(33);
});
