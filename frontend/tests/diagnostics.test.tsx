import { render, screen } from '@testing-library/react';
import {
  armSentinel,
  boundaryReport,
  checkCrash,
  installGlobalErrorReporting,
  readLedgerRing,
  rejectionText,
  resetLedger,
  snapshot,
  track,
  untrack,
  untrackOwner,
  windowErrorText,
} from '../src/foundation/diagnostics';
import { ErrorBoundary } from '../src/foundation/ErrorBoundary';
import { flush, installFakeBridge } from './fakeBridge';

const logs = (fake: ReturnType<typeof installFakeBridge>) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args);

describe('global error reporting', () => {
  test('uncaught errors and rejections reach the log, cut to 8,000 characters', async () => {
    const fake = installFakeBridge();
    installGlobalErrorReporting();
    const err = new Error('boom');
    window.dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: '/assets/App.js', lineno: 12, error: err }));
    const ev = new Event('unhandledrejection') as Event & { reason?: unknown };
    ev.reason = 'x'.repeat(9000);
    window.dispatchEvent(ev);
    await flush();
    const [first, second] = logs(fake);
    expect(first.level).toBe('error');
    expect(String(first.message)).toMatch(/^\[window\.onerror\] boom @ \/assets\/App\.js:12\nError: boom/);
    expect(String(second.message)).toHaveLength(8000);
    expect(String(second.message).startsWith('[unhandledrejection] xxx')).toBe(true);
  });

  test('texts of the reports', () => {
    expect(windowErrorText('m')).toBe('[window.onerror] m @ ?:?\n');
    expect(rejectionText({ stack: 'S' })).toBe('[unhandledrejection] S');
    const webkitLike = new Error('rejet');
    webkitLike.stack = 'run@ostrel://localhost/assets/App.js:1:2';
    expect(rejectionText(webkitLike)).toBe('[unhandledrejection] Error: rejet\nrun@ostrel://localhost/assets/App.js:1:2');
    expect(rejectionText('Commande x pas encore disponible')).toBe('[unhandledrejection] Commande x pas encore disponible');
    expect(boundaryReport({ message: 'oops' }, null)).toBe('[ErrorBoundary] oops\n(pas de stack)\nComponent stack: (inconnu)');
  });
});

describe('error boundary', () => {
  test('a render failure shows the reload screen and is logged', async () => {
    const fake = installFakeBridge();
    const Broken = () => {
      throw new Error('rendu cassé');
    };
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Une erreur inattendue s'est produite")).toBeTruthy();
    expect(screen.getByRole('button', { name: "Recharger l'application" })).toBeTruthy();
    await flush();
    const report = logs(fake).find((l) => String(l.message).startsWith('[ErrorBoundary] rendu cassé'));
    expect(report?.level).toBe('error');
    expect(String(report?.message)).toContain('Component stack:');
  });
});

describe('bitmap ledger', () => {
  beforeEach(() => {
    localStorage.clear();
    resetLedger();
  });

  test('the same bitmap twice keeps one entry; the fifth of an owner warns, the fourth does not', async () => {
    const fake = installFakeBridge();
    const bm = () => ({ width: 100, height: 50 });
    const first = bm();
    track('proxy', first, 'viewer-a');
    track('region', first, 'viewer-b');
    let snap = snapshot();
    expect(snap).toMatchObject({ count: 1, bytes: 20000, byKind: { region: 1 }, byOwner: { 'viewer-b': 1 } });
    for (let i = 0; i < 3; i++) track('region', bm(), 'viewer-b');
    await flush();
    expect(logs(fake).filter((l) => l.message === '[BitmapLedger] pression mémoire')).toHaveLength(0);
    track('region', bm(), 'viewer-b');
    await flush();
    const warn = logs(fake).find((l) => l.message === '[BitmapLedger] pression mémoire');
    expect(warn?.level).toBe('warn');
    expect(warn?.data).toMatchObject({ owner: 'viewer-b', perOwner: 5, count: 5 });
    untrack(first);
    untrackOwner('viewer-b');
    snap = snapshot();
    expect(snap.count).toBe(0);
  });

  test('the ring keeps the last 20 snapshots in page storage', () => {
    installFakeBridge();
    for (let i = 0; i < 25; i++) snapshot();
    expect(readLedgerRing()).toHaveLength(20);
    localStorage.setItem('ostrelLedgerRing', '{not json');
    expect(readLedgerRing()).toEqual([]);
  });
});

describe('crash sentinel', () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
  });

  test('a page hidden normally leaves no report', () => {
    installFakeBridge();
    armSentinel();
    window.dispatchEvent(new Event('pagehide'));
    expect(checkCrash()).toEqual({ crashed: false });
  });

  test('a key left by a dead content process gives one report and counts it', async () => {
    const fake = installFakeBridge();
    armSentinel();
    localStorage.setItem('ostrel.sentinel.crashes', '2');
    expect(checkCrash()).toEqual({ crashed: true, crashes: 3 });
    expect(localStorage.getItem('ostrel.sentinel.crashes')).toBe('3');
    expect(checkCrash()).toEqual({ crashed: false });
    await flush();
    const line = logs(fake).find((l) => String(l.message).startsWith('[Sentinel]'));
    expect(line?.level).toBe('error');
    expect(line?.data).toHaveProperty('crashes', 3);
  });

  test('disarming removes the key', () => {
    installFakeBridge();
    const disarm = armSentinel();
    expect(sessionStorage.getItem('ostrel.viewer.alive')).not.toBeNull();
    disarm();
    expect(sessionStorage.getItem('ostrel.viewer.alive')).toBeNull();
  });
});
