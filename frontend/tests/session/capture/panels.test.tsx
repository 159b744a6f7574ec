// The capture panels against the fake bridge: hot folder, Nikon pairing,
// busy panel and name prompt, orientation and file import.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { last } from './last';
import { CaptureBusy, DeviceNamePrompt } from '../../../src/session/capture/CaptureToken';
import { HotFolderPanel } from '../../../src/session/capture/FtpHotFolderPanels';
import { ImportPanel, OrientationSetting } from '../../../src/session/capture/ImportPanel';
import { NikonPanel } from '../../../src/session/capture/NikonPanel';
import { resetPageStores } from '../../../src/session/capture/pageStores';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';

let fake: FakeBridge;
let dialogAnswers: unknown[];
function withDialog(f: FakeBridge) {
  const b = window.__OSTREL__ as unknown as Record<string, unknown>;
  b.dialog = {
    open: async (o: unknown) => {
      f.calls.push({ cmd: 'dialog.open', args: o as Record<string, unknown> });
      return dialogAnswers.shift() ?? null;
    },
  };
}
const cmds = () => fake.calls.map((c) => c.cmd).filter((c) => c !== 'log_from_frontend');

beforeEach(() => {
  resetPageStores();
  dialogAnswers = [];
});

describe('hot-folder panel', () => {
  beforeEach(() => {
    fake = installFakeBridge({
      hotfolder_get_status: () => ({ isRunning: false, watchPath: null, savedWatchPath: '/srv/nikon/drop' }),
      hotfolder_start: (a) => {
        queueMicrotask(() => fake.emit('hotfolder:started', { watchPath: a.watchPath }));
        return { watchPath: a.watchPath };
      },
      hotfolder_stop: () => {
        queueMicrotask(() => fake.emit('hotfolder:stopped', null));
        return null;
      },
    });
    withDialog(fake);
  });

  it('starts the saved folder once, follows its files, and restarts on a new folder', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { rerender } = render(<HotFolderPanel sessionId="S1" patientId="P1" ready />);
    await waitFor(() => expect(screen.getByText('Surveillance active')).toBeTruthy());
    rerender(<HotFolderPanel sessionId="S1" patientId="P1" ready />);
    await act(flush);
    expect(fake.calls.filter((c) => c.cmd === 'hotfolder_start').map((c) => c.args)).toEqual([{ watchPath: '/srv/nikon/drop', sessionId: 'S1', patientId: 'P1' }]);

    act(() => {
      fake.emit('hotfolder:file_detected', { filename: 'old.jpg' });
      fake.emit('hotfolder:file_ignored', { filename: 'old.jpg', reason: 'ancien' });
    });
    expect(screen.getByText('Ignoré')).toBeTruthy();
    expect(screen.getByText('Fichier daté d’avant l’ouverture de la séance : non importé')).toBeTruthy();
    expect(screen.getByTestId('hotfolder-count').textContent).toBe('1 fichier ingéré');
    act(() => {
      fake.emit('hotfolder:file_detected', { filename: 'new.jpg' });
      fake.emit('hotfolder:file_waiting', { filename: 'new.jpg', stage: 'x' });
    });
    expect(screen.getByText('Attente écriture…')).toBeTruthy();
    act(() => fake.emit('hotfolder:file_complete', { filename: 'new.jpg' }));
    expect(screen.getByTestId('hotfolder-count').textContent).toBe('2 fichiers ingérés');
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.queryByText('new.jpg')).toBeNull();
    expect(screen.getByText('old.jpg')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.queryByText('old.jpg')).toBeNull();

    dialogAnswers.push('/srv/other/a/very/long/folder/name/for/the/drop/of/photos');
    fireEvent.click(screen.getByText('Changer de dossier'));
    await waitFor(() => expect(last(fake.calls.filter((c) => c.cmd === 'hotfolder_start'))?.args.watchPath).toContain('/srv/other'));
    const order = cmds();
    expect(order.indexOf('hotfolder_stop')).toBeLessThan(order.indexOf('dialog.open'));
    expect(last(fake.calls.filter((c) => c.cmd === 'hotfolder_start'))?.args.watchPath).toBe('/srv/other/a/very/long/folder/name/for/the/drop/of/photos');
    await waitFor(() => expect(screen.getByTestId('hotfolder-path').textContent).toBe('...' + '/srv/other/a/very/long/folder/name/for/the/drop/of/photos'.slice(-42)));
    expect(screen.queryByTestId('hotfolder-count')).toBeNull();
    vi.useRealTimers();
  });

  it('a failing start shows the text; not ready starts nothing', async () => {
    fake.handlers.hotfolder_start = () => {
      throw 'Dossier introuvable : /srv/nikon/drop';
    };
    const { rerender } = render(<HotFolderPanel sessionId="S1" patientId="P1" ready={false} />);
    await act(flush);
    expect(cmds()).not.toContain('hotfolder_start');
    rerender(<HotFolderPanel sessionId="S1" patientId="P1" ready />);
    await waitFor(() => expect(screen.getByText('Dossier introuvable : /srv/nikon/drop')).toBeTruthy());
    expect(screen.getByText('En attente...')).toBeTruthy();
  });
});

describe('Nikon panel', () => {
  const profile = { id: 'n1', cameraName: 'Z 8', cameraGuidHex: 'ab', lastAddr: '10.0.0.5', bonjourFullname: 'Z 8._nikon._tcp.local.', createdAt: '', lastUsedAt: null };
  beforeEach(() => {
    let profiles = [profile];
    fake = installFakeBridge({
      nikon_buffer_status: () => null,
      nikon_get_client_identity: () => ({ guidHex: 'x', hostname: 'poste-1', origin: 'existingLocal', platform: 'linux' }),
      nikon_status: () => ({ connected: false, eventLoopRunning: false, cameraName: null, pending: false }),
      nikon_list_profiles: () => profiles,
      nikon_scan: () => [{ name: 'Z 8', fullname: 'z 8._NIKON._tcp.local.', addr: '10.0.0.9' }],
      nikon_start_pairing: () => ({ pin: '123456', cameraName: 'Z 8' }),
      nikon_abort_pairing: () => null,
      nikon_delete_profile: (a) => {
        profiles = profiles.filter((p) => p.id !== a.profileId);
        return null;
      },
      nikon_confirm_pairing: () => {
        profiles = [...profiles, { ...profile, id: 'n2', lastAddr: '10.0.0.9' }];
        return null;
      },
    });
  });

  it('re-pairing keeps the old profile when the code is refused', async () => {
    fake.handlers.nikon_confirm_pairing = () => {
      throw 'Le boîtier a refusé le code';
    };
    render(<NikonPanel sessionId="S1" patientId="P1" />);
    await waitFor(() => expect(screen.getByText('Caméras déjà appairées')).toBeTruthy());
    fireEvent.click(screen.getByText('Re-appairer'));
    await waitFor(() => expect(screen.getByTestId('nikon-pin')).toBeTruthy());
    expect(screen.getByText('123')).toBeTruthy();
    expect(screen.getByText('456')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'nikon_start_pairing')?.args).toEqual({
      addr: '10.0.0.9',
      sessionId: 'S1',
      patientId: 'P1',
      bonjourFullname: 'Z 8._nikon._tcp.local.',
    });
    expect(fake.calls.find((c) => c.cmd === 'nikon_scan')?.args).toEqual({ windowMs: 4000 });
    fireEvent.click(screen.getByText('Le code correspond'));
    await waitFor(() => expect(screen.getByTestId('nikon-error').textContent).toBe('Validation refusée: Le boîtier a refusé le code'));
    expect(cmds()).not.toContain('nikon_delete_profile');
    expect(screen.getByText('Z 8')).toBeTruthy();
  });

  it('re-pairing removes the old profile once the new pairing is confirmed', async () => {
    const seen: unknown[] = [];
    render(<NikonPanel sessionId="S1" patientId="P1" onConnectionChange={(c) => seen.push(c)} />);
    await waitFor(() => expect(screen.getByText('Re-appairer')).toBeTruthy());
    fireEvent.click(screen.getByText('Re-appairer'));
    await waitFor(() => expect(screen.getByText('Le code correspond')).toBeTruthy());
    fireEvent.click(screen.getByText('Le code correspond'));
    await waitFor(() => expect(screen.getByTestId('nikon-connected')).toBeTruthy());
    const order = cmds();
    expect(order.indexOf('nikon_confirm_pairing')).toBeLessThan(order.indexOf('nikon_delete_profile'));
    expect(fake.calls.find((c) => c.cmd === 'nikon_delete_profile')?.args).toEqual({ profileId: 'n1' });
    expect(seen).toEqual([{ cameraName: 'Z 8' }]);
    expect(screen.getByTestId('nikon-identity').textContent).toBe('Appairé');
  });

  it('pairing without a session sends nothing; closing during the PIN aborts', async () => {
    const { unmount, rerender } = render(<NikonPanel sessionId={null} patientId="P1" />);
    await waitFor(() => expect(screen.getByText('Scanner pour ajouter une nouvelle caméra')).toBeTruthy());
    fireEvent.click(screen.getByText('Re-appairer'));
    await waitFor(() => expect(screen.getByTestId('nikon-error').textContent).toBe('Aucune séance active : ouvre la séance depuis le patient avant de re-appairer la caméra.'));
    expect(cmds()).not.toContain('nikon_start_pairing');
    rerender(<NikonPanel sessionId="S1" patientId="P1" />);
    fireEvent.click(screen.getByText('Re-appairer'));
    await waitFor(() => expect(screen.getByTestId('nikon-pin')).toBeTruthy());
    unmount();
    expect(last(cmds())).toBe('nikon_abort_pairing');
  });

  it('a lost camera shows the fixed text', async () => {
    fake.handlers.nikon_status = () => ({ connected: true, cameraName: null });
    render(<NikonPanel sessionId="S1" patientId="P1" />);
    await waitFor(() => expect(screen.getByText('Caméra Nikon')).toBeTruthy());
    act(() => fake.emit('nikon-event-loop-error', 'timeout'));
    expect(screen.getByTestId('nikon-error').textContent).toContain('Connexion perdue avec la caméra');
  });
});

describe('token screens', () => {
  it('busy panel: the forced takeover after a refusal, the failure text after a throw', async () => {
    fake = installFakeBridge();
    const asked: boolean[] = [];
    let next: 'no' | 'throw' = 'no';
    render(
      <CaptureBusy
        holder="Accueil"
        onTakeover={async (force) => {
          asked.push(force);
          if (next === 'throw') throw new Error('x');
          return false;
        }}
      />,
    );
    expect(screen.getByText('La prise de photos est en cours sur le poste « Accueil »')).toBeTruthy();
    fireEvent.click(screen.getByText('Reprendre la prise de photos ici'));
    const force = await screen.findByText((_, el) => el?.tagName === 'BUTTON' && el.textContent === 'Le poste «\u00a0Accueil » ne répond pas — forcer la reprise');
    next = 'throw';
    fireEvent.click(force);
    await screen.findByText('La reprise a échoué. Veuillez réessayer.');
    expect(asked).toEqual([false, true]);
  });

  it('name prompt: blanks refused, 60 characters at most, saved trimmed', async () => {
    fake = installFakeBridge();
    const saved: string[] = [];
    render(<DeviceNamePrompt current="" onSave={async (n) => void saved.push(n)} />);
    const input = screen.getByPlaceholderText('Nom du poste') as HTMLInputElement;
    const ok = screen.getByText('OK') as HTMLButtonElement;
    fireEvent.change(input, { target: { value: '   ' } });
    expect(ok.disabled).toBe(true);
    fireEvent.change(input, { target: { value: ' ' + 'x'.repeat(70) } });
    expect(input.value).toHaveLength(60);
    fireEvent.change(input, { target: { value: '  Salle de soins 1 ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(saved).toEqual(['Salle de soins 1']));
  });
});

describe('orientation and import', () => {
  it('the orientation choice is written with every other setting kept', async () => {
    const settings = { orientationOverride: { mode: 'Force', value: 6 }, applyToFtp: false, applyToCcapi: false, lastAcquisitionMethod: 'ftp', hotfolderWatchPath: '/srv/drop' };
    fake = installFakeBridge({ get_capture_settings: () => settings, update_capture_settings: () => null });
    render(<OrientationSetting />);
    const sel = (await screen.findByTestId('orientation-select')) as HTMLSelectElement;
    expect(sel.value).toBe('force_6');
    fireEvent.change(sel, { target: { value: 'rotate_180' } });
    await waitFor(() => expect(cmds()).toContain('update_capture_settings'));
    expect(fake.calls.find((c) => c.cmd === 'update_capture_settings')?.args).toEqual({
      settings: { ...settings, orientationOverride: { mode: 'RotateFromExif', value: 180 }, applyToFtp: true, applyToCcapi: true },
    });
  });

  it('a cancelled picker imports nothing and keeps the summary; a folder with its subfolders', async () => {
    fake = installFakeBridge({
      ingest_import_files: async (a) => {
        await flush();
        fake.emit('ingest:import_start', { total: 5, session_id: 'S1' });
        fake.emit('ingest:import_complete', { total: 5, imported: 3, duplicates: 2, errors: 0, session_id: 'S1', skipped: 2, skippedExtensions: ['psd', 'txt'] });
        return (a.paths as string[]).map((p) => ({ id: p }));
      },
    });
    withDialog(fake);
    const done: unknown[] = [];
    render(<ImportPanel sessionId="S1" patientId="P1" onImportComplete={(r) => done.push(r)} />);
    fireEvent.click(screen.getByText('Dossier'));
    expect(screen.getByText('Inclure sous-dossiers ?')).toBeTruthy();
    dialogAnswers.push('/photos/2026');
    fireEvent.click(screen.getByText('Tout inclure'));
    await waitFor(() => expect(screen.getByTestId('import-summary').textContent).toBe('3 photos importées · 2 déjà présentes · format non pris en charge : psd, txt'));
    expect(fake.calls.find((c) => c.cmd === 'ingest_import_files')?.args).toEqual({ paths: ['/photos/2026'], patientId: 'P1', sessionId: 'S1', recursive: true });
    expect(fake.calls.find((c) => c.cmd === 'dialog.open')?.args).toMatchObject({ directory: true, title: 'Sélectionner un dossier de photos' });
    fireEvent.click(screen.getByText('Fichiers'));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'dialog.open')).toHaveLength(2));
    await act(flush);
    expect(fake.calls.filter((c) => c.cmd === 'ingest_import_files')).toHaveLength(1);
    expect(screen.getByTestId('import-summary')).toBeTruthy();
    expect(done).toEqual([[{ id: '/photos/2026' }]]);
  });
});

afterEach(() => {
  vi.useRealTimers();
});
