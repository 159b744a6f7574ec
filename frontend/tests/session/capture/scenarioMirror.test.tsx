// The exchange-folder line of the scenario panel: its text rules, and the
// status read once then followed through its event.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { mirrorLine, type MirrorStatus } from '../../../src/session/capture/scenarioRules';
import { ScenarioMirrorLine } from '../../../src/session/capture/ScenarioViews';
import { flush, installFakeBridge, removeFakeBridge } from '../../fakeBridge';

const st = (p: Partial<MirrorStatus>): MirrorStatus => ({
  state: 'syncing',
  sessionId: 'S1',
  done: 0,
  total: 0,
  current: null,
  dir: '/srv/partage/Ostrel miroir',
  error: null,
  ...p,
});

describe('mirror line', () => {
  it.each([
    ['syncing', st({ done: 2, total: 3, current: '02 - Profil.jpg' }), 'Dossier d’échange : 2 / 3', 67, true, null, 'Ostrel miroir\nEn cours : 02 - Profil.jpg'],
    ['syncing, nothing to write', st({ done: 0, total: 0 }), 'Dossier d’échange : 0 / 0', 100, true, null, 'Ostrel miroir'],
    ['done, one image', st({ state: 'done', done: 1, total: 1 }), 'Dossier d’échange à jour · 1 image', 100, false, null, 'Ostrel miroir'],
    ['done, eight images', st({ state: 'done', done: 8, total: 8, dir: 'C:\\Echange\\Cabinet\\' }), 'Dossier d’échange à jour · 8 images', 100, false, null, 'Cabinet'],
    [
      'error',
      st({ state: 'error', done: 1, total: 4, current: 'x.jpg', error: 'dossier introuvable' }),
      'Dossier d’échange : erreur',
      25,
      true,
      'dossier introuvable',
      'Ostrel miroir\ndossier introuvable',
    ],
  ])('%s', (_n, status, label, percent, bar, error, tooltip) => {
    expect(mirrorLine(status, 'S1')).toEqual({ label, percent, bar, error, tooltip });
  });

  it.each([
    ['no status yet', null, 'S1'],
    ['mirror off', st({ state: 'off' }), 'S1'],
    ['another session', st({ sessionId: 'S2', state: 'done' }), 'S1'],
    ['no session on screen', st({ state: 'done' }), null],
  ])('hidden: %s', (_n, status, session) => expect(mirrorLine(status, session)).toBeNull());
});

describe('mirror line in the panel', () => {
  afterEach(() => {
    cleanup();
    removeFakeBridge();
  });

  it('shows the stored status, then follows the event; another session hides it', async () => {
    const fake = installFakeBridge({ scenario_mirror_status: () => st({ done: 1, total: 2 }) });
    render(<ScenarioMirrorLine sessionId="S1" />);
    expect((await screen.findByTestId('scenario-mirror')).textContent).toBe('Dossier d’échange : 1 / 2');
    act(() => fake.emit('scenario_mirror:status', st({ state: 'done', done: 2, total: 2 })));
    expect(screen.getByTestId('scenario-mirror').textContent).toBe('Dossier d’échange à jour · 2 images');
    expect(screen.queryByRole('progressbar')).toBeNull();
    act(() => fake.emit('scenario_mirror:status', st({ sessionId: 'S9', state: 'syncing', done: 0, total: 5 })));
    expect(screen.queryByTestId('scenario-mirror')).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === 'scenario_mirror_status')).toHaveLength(1);
  });

  it('an event heard before the read answers is not overwritten by the older read', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const fake = installFakeBridge({ scenario_mirror_status: () => new Promise((r) => (answer = r)) });
    render(<ScenarioMirrorLine sessionId="S1" />);
    await act(flush);
    act(() => fake.emit('scenario_mirror:status', st({ state: 'error', error: 'écriture refusée', done: 0, total: 3 })));
    await act(async () => {
      answer(st({ done: 0, total: 3 }));
      await flush();
    });
    const line = screen.getByTestId('scenario-mirror');
    expect(line.textContent).toBe('Dossier d’échange : erreurécriture refusée');
    expect(line.getAttribute('title')).toBe('Ostrel miroir\nécriture refusée');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
  });
});
