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

describe('update notice', () => {
  const info = { version: '0.16.0', date: null, notes: '' };
  test('shown while downloading or ready; the paired-office warning comes from receiver_status; dismissal lasts until the reminder', async () => {
    const { render, screen, fireEvent } = await import('@testing-library/react');
    const { UpdateNotification } = await import('../src/app/updates/UpdateNotification');
    const fake = installFakeBridge({ receiver_status: () => ({ paired: true }) });
    const onInstall = vi.fn();
    const view = render(<UpdateNotification state="ready" progress={100} updateInfo={info} reminderTick={0} practitionerId="P" onInstall={onInstall} />);
    expect(screen.getByRole('status', { name: 'Mise à jour 0.16.0' })).toBeTruthy();
    expect(await screen.findByText('mettez à jour tous les postes avant de continuer à travailler')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'receiver_status')?.args).toEqual({ practitionerId: 'P', remote: null });
    fireEvent.click(screen.getByRole('button', { name: 'Redémarrer maintenant' }));
    expect(onInstall).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Plus tard' }));
    expect(screen.queryByText('Mise à jour 0.16.0 disponible')).toBeNull();
    view.rerender(<UpdateNotification state="ready" progress={100} updateInfo={info} reminderTick={1} practitionerId="P" onInstall={onInstall} />);
    expect(screen.getByText('Mise à jour 0.16.0 disponible')).toBeTruthy();
    view.rerender(<UpdateNotification state="error" progress={0} updateInfo={info} reminderTick={1} practitionerId="P" onInstall={onInstall} />);
    expect(screen.queryByText('Mise à jour 0.16.0 disponible')).toBeNull();
  });

  test('an office-server command not built yet counts as not paired', async () => {
    const { render, screen } = await import('@testing-library/react');
    const { UpdateNotification } = await import('../src/app/updates/UpdateNotification');
    installFakeBridge({
      receiver_status: () => {
        throw 'Commande receiver_status pas encore disponible';
      },
    });
    render(<UpdateNotification state="downloading" progress={40} updateInfo={info} reminderTick={0} practitionerId="P" onInstall={() => undefined} />);
    expect(screen.getByText('Préparation en cours, vous pouvez continuer à travailler.')).toBeTruthy();
    expect(screen.getByText('40 %')).toBeTruthy();
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText(/Ce cabinet synchronise ses postes/)).toBeNull();
  });
});
