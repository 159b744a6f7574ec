// The session screen's scenario mode: the slot grid in the viewer's place,
// entered from the scenario tab (the session's scenario applied) or the
// header's "Mode scénario", left from the header or by another tab; the
// capture guide switched with it; the scenario mirror following the session
// while the slots show; the capture tab of a guided scenario showing them.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MessageDialogProvider, MessageDialogRenderer } from '../../../src/app/ui/MessageDialogs';
import { NavigationContext } from '../../../src/app/navigationContext';
import { PhotoEditingProvider } from '../../../src/session/history/PhotoEditingContext';
import { SessionEditor } from '../../../src/session/SessionEditor';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../../fakeBridge';
import { noopNavigation, sessionScreenHandlers } from '../sessionHarness';

const SCENARIO = {
  id: 'SC1',
  name: 'Bilan 3 vues',
  specialtyId: null,
  isPredefined: false,
  isArchived: false,
  stepCount: 3,
  sessionCount: 1,
  steps: ['Face', 'Profil', 'Sourire'].map((name, i) => ({ id: `st${i}`, name, position: i, hint: null })),
};

let fake: FakeBridge;
let guideOn: boolean;

beforeEach(() => {
  localStorage.clear();
  guideOn = true;
  fake = installFakeBridge({
    photo_list_by_session: () => [],
    scenario_get: () => SCENARIO,
    scenario_list: () => [SCENARIO],
    capture_guide_status: () => ({ enabled: guideOn, pinnedStepId: null, currentStep: guideOn ? { stepId: 'st0', stepName: 'Face' } : null }),
    capture_guide_set_enabled: (a) => {
      guideOn = !!a.enabled;
      return null;
    },
    session_set_scenario: () => null,
    scenario_missing_slots: () => [],
    session_planche_sources: () => ({}),
    scenario_mirror_status: () => ({ state: 'off', sessionId: null, done: 0, total: 0, current: null, dir: null, error: null }),
    scenario_mirror_watch: () => null,
    patient_get: () => ({ id: 'P1', nom: 'Garnier', prenom: 'Léa' }),
    generate_session_thumbnails_progressive: () => null,
    ...sessionScreenHandlers({ w: 640, h: 480 }),
    capture_token_get_device_name: () => ({ name: 'Salle 1', configured: true }),
    get_capture_settings: () => ({ lastAcquisitionMethod: 'import' }),
    update_capture_settings: () => null,
    ftp_get_status: () => ({ isRunning: false, port: 2121, connectedDevice: null }),
    ftp_pending_transfers: () => ({ receiving: 0, stalled: 0, ingesting: 0 }),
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

function open(initialTab: 'scenario' | 'capture' | 'edition') {
  return render(
    <NavigationContext.Provider value={noopNavigation()}>
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <PhotoEditingProvider>
          <SessionEditor
            params={{ id: 'S1', patientId: 'P1', patientName: 'Garnier Léa', title: 'Bilan', scenarioId: 'SC1', openKey: 'k', initialTab, acquisitionMethod: 'import' }}
          />
        </PhotoEditingProvider>
      </MessageDialogProvider>
    </NavigationContext.Provider>,
  );
}

const args = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const inViewer = () => !!document.querySelector('.se-viewer [data-testid=slot-grid]');
const modeButton = () => screen.getByText('Mode scénario').closest('button')!;

describe('scenario mode', () => {
  it('the scenario tab: the scenario applied, the slots in the viewer, the mirror following the session', async () => {
    open('scenario');
    await waitFor(() => expect(inViewer()).toBe(true));
    expect(screen.getByTestId('scenario-panel')).toBeTruthy();
    expect(args('session_set_scenario')).toEqual([{ params: { sessionId: 'S1', scenarioId: 'SC1' } }]);
    await waitFor(() => expect(args('scenario_mirror_watch')).toEqual([{ sessionId: 'S1' }]));
    expect(modeButton().title).toBe('Quitter le mode scénario');
    // Another tab: back to single mode, the mirror released.
    fireEvent.click(screen.getByRole('tab', { name: 'Édition' }));
    await waitFor(() => expect(inViewer()).toBe(false));
    await waitFor(() => expect(args('scenario_mirror_watch')).toEqual([{ sessionId: 'S1' }, { sessionId: null }]));
    expect(modeButton().title).toBe('Mode scénario : slots de prise de vue');
  });

  it('the header toggle switches the guide and the scenario tab with the mode', async () => {
    guideOn = false;
    open('edition');
    await screen.findByText('Mode scénario');
    expect(inViewer()).toBe(false);
    fireEvent.click(modeButton());
    await waitFor(() => expect(inViewer()).toBe(true));
    expect(screen.getByRole('tab', { name: 'Scénario' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(modeButton());
    await waitFor(() => expect(inViewer()).toBe(false));
    expect(screen.getByRole('tab', { name: 'Édition' }).getAttribute('aria-selected')).toBe('true');
    expect(args('capture_guide_set_enabled')).toEqual([
      { sessionId: 'S1', enabled: true },
      { sessionId: 'S1', enabled: false },
    ]);
    await waitFor(() => expect(args('scenario_mirror_watch')).toEqual([{ sessionId: 'S1' }, { sessionId: null }]));
  });

  it.each([
    [true, true],
    [false, false],
  ])('the capture tab of a scenario whose guide is %s shows the slots: %s', async (guide, shown) => {
    guideOn = guide;
    open('capture');
    await screen.findByTestId('import-panel');
    await waitFor(() => expect(args('capture_guide_status').length).toBeGreaterThan(0));
    await waitFor(() => expect(inViewer()).toBe(shown));
    expect(screen.getByRole('tab', { name: 'Capture' }).getAttribute('aria-selected')).toBe('true');
  });
});
