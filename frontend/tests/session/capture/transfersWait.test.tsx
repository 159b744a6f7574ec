// The wait for photos still arriving: the plain poller under fake timers,
// the dialog and its hook, and the session screen's leave chained after it.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useEffect } from 'react';
import { holdNavigation, waitForTransfers, WAIT_POLL_MS, type PendingSource } from '../../../src/session/capture/transfersWait';
import { useTransfersWait } from '../../../src/session/capture/TransfersWait';
import { MessageDialogProvider, MessageDialogRenderer } from '../../../src/app/ui/MessageDialogs';
import { LeaveHoldContext, NavigationContext, leaveThrough, type LeaveHold } from '../../../src/app/navigationContext';
import { PhotoEditingProvider } from '../../../src/session/history/PhotoEditingContext';
import { SessionEditor } from '../../../src/session/SessionEditor';
import { installFakeBridge, removeFakeBridge } from '../../fakeBridge';
import { noopNavigation, sessionScreenHandlers } from '../sessionHarness';

const timers = {
  setTimer: (f: () => void, ms: number) => setTimeout(f, ms),
  clearTimer: (t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

/** Answers the counts in turn (the last one repeats), counting questions and overlaps. */
function counts(seq: (number | Error)[], delayMs = 0) {
  let i = 0;
  let inFlight = 0;
  const stats = { asked: 0, overlap: 0 };
  const source: PendingSource = async () => {
    stats.asked++;
    if (++inFlight > 1) stats.overlap++;
    if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
    inFlight--;
    const v = seq[Math.min(i++, seq.length - 1)];
    if (v instanceof Error) throw v;
    return { count: v };
  };
  return { source, stats };
}

describe('waiting for transfers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('nothing pending: the action runs at once, nothing is shown', async () => {
    const { source, stats } = counts([0]);
    const shown: number[] = [];
    const clear = vi.fn();
    waitForTransfers(source, { ...timers, onCount: (n) => shown.push(n), onClear: clear });
    await vi.advanceTimersByTimeAsync(0);
    expect(clear).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(5 * WAIT_POLL_MS);
    expect(stats.asked).toBe(1);
  });

  it('asks every second until zero, then runs the action once and stops asking', async () => {
    const { source, stats } = counts([2, 2, 1, 0]);
    const shown: number[] = [];
    const clear = vi.fn();
    waitForTransfers(source, { ...timers, onCount: (n) => shown.push(n), onClear: clear });
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([2]);
    await vi.advanceTimersByTimeAsync(2 * WAIT_POLL_MS);
    expect(shown).toEqual([2, 2, 1]);
    expect(clear).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(WAIT_POLL_MS);
    expect(clear).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10 * WAIT_POLL_MS);
    expect(stats.asked).toBe(4);
  });

  it('a slow answer is never asked twice at a time', async () => {
    const { source, stats } = counts([3, 3, 3, 0], 2500);
    const clear = vi.fn();
    waitForTransfers(source, { ...timers, onCount: () => undefined, onClear: clear });
    await vi.advanceTimersByTimeAsync(20 * WAIT_POLL_MS);
    expect(clear).toHaveBeenCalledTimes(1);
    expect(stats).toEqual({ asked: 4, overlap: 0 });
  });

  it('cancelling drops the action, also while an answer is on its way', async () => {
    const a = counts([1], 300);
    const clearA = vi.fn();
    const stopA = waitForTransfers(a.source, { ...timers, onCount: () => undefined, onClear: clearA });
    stopA();
    await vi.advanceTimersByTimeAsync(5 * WAIT_POLL_MS);
    expect(clearA).not.toHaveBeenCalled();
    expect(a.stats.asked).toBe(1);

    const b = counts([1, 0]);
    const clearB = vi.fn();
    const stopB = waitForTransfers(b.source, { ...timers, onCount: () => undefined, onClear: clearB });
    await vi.advanceTimersByTimeAsync(0);
    stopB();
    await vi.advanceTimersByTimeAsync(5 * WAIT_POLL_MS);
    expect(clearB).not.toHaveBeenCalled();
    expect(b.stats.asked).toBe(1);
  });

  it('a count that cannot be read holds nothing', async () => {
    const { source } = counts([new Error('bridge down')]);
    const clear = vi.fn();
    waitForTransfers(source, { ...timers, onCount: () => undefined, onClear: clear });
    await vi.advanceTimersByTimeAsync(0);
    expect(clear).toHaveBeenCalledTimes(1);
  });
});

function Holder({ source, action }: { source: PendingSource; action: () => void }) {
  const w = useTransfersWait();
  useEffect(() => w.run(source, action), []); // eslint-disable-line react-hooks/exhaustive-deps
  return <div>{w.dialog}</div>;
}

describe('the dialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('shows the count as it falls, then lets the action through and goes', async () => {
    const { source } = counts([3, 1, 0]);
    const action = vi.fn();
    render(<Holder source={source} action={action} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const dialog = screen.getByRole('dialog', { name: 'Photos en cours de réception' });
    expect(dialog.textContent).toContain('3 photos arrivent encore du boîtier.');
    expect(dialog.textContent).toContain("La séance se fermera dès qu'elles seront rangées.");
    expect(dialog.textContent).toContain('Gardez le boîtier allumé et à portée du Wi-Fi.');
    await act(() => vi.advanceTimersByTimeAsync(WAIT_POLL_MS));
    expect(screen.getByTestId('transfers-wait').textContent).toContain('Une photo arrive encore du boîtier.');
    expect(action).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(WAIT_POLL_MS));
    expect(action).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
  });

  it('"Rester sur la séance" cancels: the action never runs, even once the photos are in', async () => {
    const { source, stats } = counts([1, 0]);
    const action = vi.fn();
    render(<Holder source={source} action={action} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByText('Rester sur la séance'));
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(5 * WAIT_POLL_MS));
    expect(action).not.toHaveBeenCalled();
    expect(stats.asked).toBe(1);
  });
});

describe('leaving the session screen', () => {
  let pending: number;
  let left: number;

  beforeEach(() => {
    localStorage.clear();
    pending = 0;
    left = 0;
    installFakeBridge({
      photo_list_by_session: () => [],
      capture_guide_status: () => ({ enabled: false }),
      scenario_missing_slots: () => [],
      session_planche_sources: () => ({}),
      patient_get: () => ({ id: 'P1', nom: 'Moreau', prenom: 'Inès' }),
      generate_session_thumbnails_progressive: () => null,
      ...sessionScreenHandlers({ w: 640, h: 480 }),
      capture_token_get_device_name: () => ({ name: 'Salle 1', configured: true }),
      get_capture_settings: () => ({ lastAcquisitionMethod: 'import' }),
      update_capture_settings: () => null,
      ftp_get_status: () => ({ isRunning: false, port: 2121, connectedDevice: null }),
      ftp_pending_transfers: () => ({ receiving: pending, stalled: 0, ingesting: 0 }),
      ingest_stop_server: () => null,
      ftp_stop_server: () => null,
      hotfolder_stop: () => null,
      nikon_disconnect: () => null,
      capture_token_release: () => null,
    });
  });

  afterEach(() => {
    cleanup();
    removeFakeBridge();
  });

  const routes: string[] = [];
  const leaveHold: { current: LeaveHold | null } = { current: null };
  function open(initialTab: 'capture' | 'edition', fromLibrary = false) {
    routes.length = 0;
    const nav = noopNavigation({
      leaveSessionEditor: () => void left++,
      returnToLibrary: () => void routes.push('library'),
      openTrashFromEditor: () => void routes.push('trash'),
    });
    return render(
      <NavigationContext.Provider value={nav}>
        <LeaveHoldContext.Provider value={leaveHold}>
        <MessageDialogProvider>
          <MessageDialogRenderer />
          <PhotoEditingProvider>
            <SessionEditor params={{ id: 'S1', patientId: 'P1', patientName: 'Moreau Inès', title: 'Bilan', openKey: 'k', initialTab, acquisitionMethod: 'import', fromLibrary }} />
          </PhotoEditingProvider>
        </MessageDialogProvider>
        </LeaveHoldContext.Provider>
      </NavigationContext.Provider>,
    );
  }

  const back = () => fireEvent.click(screen.getByTitle('Retour à la liste des séances'));

  it('a photo still arriving holds the back button until it is filed; staying cancels', async () => {
    open('capture');
    await screen.findByTestId('import-panel');
    pending = 1;
    back();
    const dialog = await screen.findByTestId('transfers-wait');
    expect(dialog.textContent).toContain('Une photo arrive encore du boîtier.');
    expect(left).toBe(0);
    fireEvent.click(screen.getByText('Rester sur la séance'));
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
    expect(left).toBe(0);
    back();
    await screen.findByTestId('transfers-wait');
    pending = 0;
    await waitFor(() => expect(left).toBe(1), { timeout: 5 * WAIT_POLL_MS });
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
  });

  it('nothing on its way, or capture never opened: the screen is left at once', async () => {
    open('edition');
    await screen.findByTestId('session-editor');
    pending = 4;
    back();
    await waitFor(() => expect(left).toBe(1));
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
  });

  it.each([
    ['the library return', () => fireEvent.click(screen.getByText('Revenir à la bibliothèque')), 'library'],
    ['the trash', () => fireEvent.click(screen.getByTitle('Ouvrir la corbeille')), 'trash'],
    // The top bar's menu is outside the screen: the root runs its routes through the screen's hold.
    ['the top bar\'s profile entry', () => leaveThrough(leaveHold, () => routes.push('profile')), 'profile'],
  ])('%s waits for the photo on its way as the back button does', async (_name, go, route) => {
    open('capture', true);
    await screen.findByTestId('import-panel');
    pending = 2;
    go();
    const dialog = await screen.findByTestId('transfers-wait');
    expect(dialog.textContent).toContain('2 photos arrivent encore du boîtier.');
    expect(routes).toEqual([]);
    pending = 0;
    await waitFor(() => expect(routes).toEqual([route]), { timeout: 5 * WAIT_POLL_MS });
    expect(screen.queryByTestId('transfers-wait')).toBeNull();
    expect(left).toBe(0);
  });

  it('once the screen is gone, the top bar\'s routes go at once', async () => {
    const view = open('capture');
    await screen.findByTestId('import-panel');
    expect(leaveHold.current).not.toBeNull();
    view.unmount();
    expect(leaveHold.current).toBeNull();
    leaveThrough(leaveHold, () => routes.push('profile'));
    expect(routes).toEqual(['profile']);
  });
});

describe('holding the navigation', () => {
  it('holds every route with its arguments, and nothing runs before the hold lets it', () => {
    const calls: unknown[][] = [];
    const nav = noopNavigation({
      openSessionFromEditor: (...a: unknown[]) => void calls.push(['session', ...a]),
      openPatientFromEditor: (...a: unknown[]) => void calls.push(['patient', ...a]),
      goHome: () => void calls.push(['home']),
    });
    const held: (() => unknown)[] = [];
    const h = holdNavigation(nav, (action) => void held.push(action));
    h.openSessionFromEditor({ id: 'S2', fromLibrary: true });
    h.openPatientFromEditor('P2', 'external', null);
    h.goHome();
    h.openProfile('nouveautes');
    expect(calls).toEqual([]);
    expect(held).toHaveLength(4);
    held.forEach((a) => a());
    expect(calls).toEqual([['session', { id: 'S2', fromLibrary: true }], ['patient', 'P2', 'external', null], ['home']]);
    expect(Object.keys(h).sort()).toEqual(Object.keys(nav).sort());
  });
});
