import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeBridge } from '../fakeBridge';
import { PairingDialog, PAIRING_FAILED } from '../../src/devices/PairingDialog';
import { deviceSeenText, resetDeviceStore, type RemoteDeviceInfo } from '../../src/devices/remoteDevices';
import { InputReplayer } from '../../src/devices/inputReplay';

const last = <T,>(list: T[]): T => list[list.length - 1];

const device = (over: Partial<RemoteDeviceInfo>): RemoteDeviceInfo => ({
  id: 'd1',
  label: null,
  deviceName: 'iPad du cabinet',
  model: 'iPad13,1',
  status: 'pending',
  createdAt: '2026-12-17T10:00:00Z',
  lastSeen: null,
  canReceive: false,
  connected: false,
  viewing: false,
  ...over,
});

afterEach(() => {
  cleanup();
  resetDeviceStore();
});

describe('the pairing dialog', () => {
  it('shows the QR code, then "Appareil appairé." when the scanned device becomes active', async () => {
    const fake = installFakeBridge({
      remote_pairing_create: () => ({ qr: '{"ostrel":"remote","t":"abc"}', deviceId: 'd1', expiresAt: '2026-12-17T10:10:00Z' }),
      remote_devices_list: () => [device({})],
      remote_device_forget: () => null,
    });
    render(<PairingDialog onClose={() => {}} />);
    expect(screen.getByText(/Dans l'appli Ostrel, touchez « Visionneuse » puis scannez ce QR code\./)).toBeTruthy();
    const img = await screen.findByAltText("QR code d'appairage");
    expect(img.getAttribute('width')).toBe('208');
    expect(img.getAttribute('data-qr')).toBe('{"ostrel":"remote","t":"abc"}');
    expect(screen.getByText('Valable 10 minutes, pour un seul appareil.')).toBeTruthy();
    expect(screen.getByText("Aucun appareil pour l'instant.")).toBeTruthy();
    await act(async () => fake.emit('remote:devices', [device({ status: 'active', connected: true, label: 'Salle 2' })]));
    expect(await screen.findByText('Appareil appairé.')).toBeTruthy();
    expect(screen.getByText('Salle 2')).toBeTruthy();
    expect(screen.getByText('Connecté')).toBeTruthy();
    fireEvent.click(screen.getByText('Oublier'));
    expect(last(fake.calls)).toEqual({ cmd: 'remote_device_forget', args: { id: 'd1' } });
    fireEvent.click(screen.getByText('Appairer un autre appareil'));
    expect(fake.calls.filter((c) => c.cmd === 'remote_pairing_create')).toHaveLength(2);
  });

  it('offers to try again when the pairing cannot be made, and names devices that cannot receive', async () => {
    installFakeBridge({
      remote_pairing_create: () => {
        throw 'Adresse introuvable';
      },
      remote_devices_list: () => [device({ status: 'active', lastSeen: null })],
    });
    render(<PairingDialog purpose="receive" onClose={() => {}} />);
    expect(await screen.findByText(PAIRING_FAILED)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Réessayer' })).toBeTruthy();
    expect(screen.getByText('Associer un appareil', { selector: 'h2' })).toBeTruthy();
    expect(await screen.findByText('Hors ligne · appli à mettre à jour pour recevoir')).toBeTruthy();
  });

  it('tells when a device was last seen', () => {
    expect(deviceSeenText(device({ lastSeen: '2026-03-05T14:07:00Z' }))).toMatch(/^Vu le 5 mars (à )?\d\d:07$/);
  });
});

describe('input replay', () => {
  it('types into a text field, moves a range with the arrows and clicks', () => {
    document.body.innerHTML = '<input id="t" type="text" value="ab"><input id="r" type="range" min="0" max="10" step="1" value="5"><button id="b">Ok</button>';
    const r = new InputReplayer(window);
    const text = document.getElementById('t') as HTMLInputElement;
    text.focus();
    text.setSelectionRange(2, 2);
    r.replay({ t: 'in', k: 'key', key: 'c', code: 'KeyC' });
    r.replay({ t: 'in', k: 'key', key: 'Backspace', code: 'Backspace' });
    r.replay({ t: 'in', k: 'key', key: 'x', code: 'KeyX', m: { ctrl: true } });
    r.replay({ t: 'in', k: 'key', key: 'd', code: 'KeyD' });
    expect(text.value).toBe('abd');
    const range = document.getElementById('r') as HTMLInputElement;
    range.focus();
    r.replay({ t: 'in', k: 'key', key: 'ArrowUp', code: 'ArrowUp' });
    r.replay({ t: 'in', k: 'key', key: 'PageDown', code: 'PageDown' });
    expect(range.value).toBe('0');
    r.replay({ t: 'in', k: 'key', key: 'End', code: 'End' });
    expect(range.value).toBe('10');
    const button = document.getElementById('b')!;
    let clicks = 0;
    button.addEventListener('click', () => clicks++);
    document.elementFromPoint = () => button;
    r.replay({ t: 'in', k: 'down', x: 0.1, y: 0.1, b: 0 });
    r.replay({ t: 'in', k: 'up', x: 0.1, y: 0.1, b: 0 });
    expect(clicks).toBe(1);
    expect(document.activeElement).toBe(button);
  });
});
