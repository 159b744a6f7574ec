// The capture view and the scenario views in the page, against the fake bridge.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { CaptureView } from '../../../src/session/capture/CaptureView';
import { resetPageStores } from '../../../src/session/capture/pageStores';
import { ScenarioEditor, SlotGrid, type ScenarioActions } from '../../../src/session/capture/ScenarioViews';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';

let fake: FakeBridge;
const counter = { photoCount: 0, deletedCount: 0, scenario: null };
const cmds = () => fake.calls.map((c) => c.cmd).filter((c) => c !== 'log_from_frontend');

describe('capture view', () => {
  beforeEach(() => {
    resetPageStores();
    fake = installFakeBridge({
      capture_token_get_device_name: () => ({ name: 'Salle 1', configured: true }),
      capture_token_acquire: () => ({ acquired: false, holderName: 'Accueil' }),
      capture_token_release: () => null,
      get_capture_settings: () => ({ lastAcquisitionMethod: 'mobile' }),
      update_capture_settings: () => null,
      ftp_get_status: () => ({ isRunning: false, port: 2121, connectedDevice: null }),
      ftp_pending_transfers: () => ({ receiving: 0, stalled: 0, ingesting: 0 }),
      ingest_stop_server: () => null,
      ftp_stop_server: () => null,
      hotfolder_stop: () => null,
      nikon_disconnect: () => null,
    });
  });

  it('another station holds the token: the busy panel, nothing started; import is never blocked', async () => {
    render(<CaptureView sessionId="S1" patientId="P1" initialMethod="mobile" counter={counter} onError={() => undefined} refreshPhotos={() => undefined} />);
    await screen.findByTestId('capture-busy');
    expect(screen.getByText('La prise de photos est en cours sur le poste « Accueil »')).toBeTruthy();
    expect(cmds()).not.toContain('ingest_start_server');
    fireEvent.change(screen.getByTestId('capture-method'), { target: { value: 'import' } });
    await screen.findByTestId('import-panel');
    expect(screen.queryByTestId('capture-busy')).toBeNull();
    expect(screen.queryByTestId('orientation-select')).toBeNull();
    expect(screen.getByText('Fichiers')).toBeTruthy();
  });

  it('without a method handed in, the remembered one; the name prompt when the name was never confirmed', async () => {
    fake.handlers.capture_token_get_device_name = () => ({ name: 'poste-1', configured: false });
    fake.handlers.get_capture_settings = () => ({ lastAcquisitionMethod: 'import' });
    fake.handlers.capture_token_set_device_name = () => null;
    render(<CaptureView sessionId="S1" patientId="P1" counter={counter} onError={() => undefined} refreshPhotos={() => undefined} />);
    await screen.findByTestId('import-panel');
    const input = (await screen.findByPlaceholderText('Nom du poste')) as HTMLInputElement;
    expect(input.value).toBe('poste-1');
    fireEvent.change(input, { target: { value: 'Salle de soins 1' } });
    fireEvent.click(screen.getByText('OK'));
    await waitFor(() => expect(screen.queryByTestId('device-name-prompt')).toBeNull());
    expect(fake.calls.find((c) => c.cmd === 'capture_token_set_device_name')?.args).toEqual({ name: 'Salle de soins 1' });
  });
});

describe('slot grid', () => {
  const scenario = {
    id: 'sc',
    name: 'Bilan',
    steps: [
      { id: 's1', name: 'Face', hint: null },
      { id: 's2', name: 'Profil', hint: 'f/22' },
      { id: 's3', name: 'Sourire', hint: null },
    ],
  };
  it('shows the photo created last, pins and unpins empty slots, selects filled ones', async () => {
    fake = installFakeBridge();
    const runs: [string, Record<string, unknown>][] = [];
    const actions: ScenarioActions = { run: async (c, a) => (runs.push([c, a]), true) };
    const selected: string[] = [];
    const photos = [
      { id: 'a', scenarioStepId: 's1', createdAt: '2026-01-01T10:00:00Z', thumbPath: '/t/a.jpg' },
      { id: 'b', scenarioStepId: 's1', createdAt: '2026-01-01T11:00:00Z', thumbPath: '/t/b.jpg' },
    ];
    const { rerender } = render(
      <SlotGrid sessionId="S1" scenario={scenario} photos={photos} pinnedStepId="s2" actions={actions} onSelectPhoto={(p) => selected.push(p.id)} onOpenPhoto={() => undefined} />,
    );
    expect(screen.getByText('Bilan — 1 / 3 slots')).toBeTruthy();
    const slots = screen.getByTestId('slot-grid').querySelectorAll('.cap-slot');
    expect((slots[0] as HTMLElement).dataset.photoId).toBe('b');
    expect(slots[1].getAttribute('title')).toBe(
      '2. Profil — vide. Clic : la prochaine photo ira ici. Glissez une vignette de la galerie pour la placer.',
    );
    fireEvent.click(slots[1]);
    fireEvent.click(slots[2]);
    fireEvent.click(slots[0]);
    fireEvent.keyDown(slots[0], { key: 'Delete' });
    await act(flush);
    expect(runs).toEqual([
      ['capture_guide_pin_slot', { sessionId: 'S1', stepId: null }],
      ['capture_guide_pin_slot', { sessionId: 'S1', stepId: 's3' }],
      ['photo_set_scenario_step', { photoId: 'b', stepId: null }],
    ]);
    expect(selected).toEqual(['b']);
    rerender(<SlotGrid sessionId="S1" scenario={null} photos={[]} pinnedStepId={null} actions={actions} onSelectPhoto={() => undefined} onOpenPhoto={() => undefined} />);
    expect(screen.getByText('Cette séance ne suit aucun scénario.')).toBeTruthy();
  });

  it('the editor refuses a scenario whose steps all have blank names', async () => {
    const errors: string[] = [];
    const saved: unknown[] = [];
    render(<ScenarioEditor mode="new" scenario={null} filledStepIds={new Set()} onCancel={() => undefined} onSave={async (n, s) => void saved.push([n, s])} onError={(t) => errors.push(t)} />);
    fireEvent.change(screen.getByPlaceholderText('Ex. Bilan ortho, Suivi implant…'), { target: { value: 'Suivi' } });
    fireEvent.change(screen.getByPlaceholderText('Nom de la vue'), { target: { value: '   ' } });
    fireEvent.click(screen.getByText('Enregistrer'));
    expect(errors).toEqual(['Ajoutez au moins une étape.']);
    fireEvent.keyDown(screen.getByPlaceholderText('Nom de la vue'), { key: 'Enter' });
    const names = screen.getAllByPlaceholderText('Nom de la vue');
    expect(names).toHaveLength(2);
    fireEvent.change(names[1], { target: { value: 'Face' } });
    fireEvent.click(screen.getByText('Enregistrer'));
    expect(saved).toEqual([['Suivi', [{ name: 'Face', hint: null }]]]);
  });
});
