import { describe, expect, it } from 'vitest';
import { deviceDisplayName, orderDevices, readPhoneFormat, sendRecipe, sendStateText } from '../../src/export/DeviceMenu';
import type { RemoteDeviceInfo } from '../../src/devices/remoteDevices';

const dev = (o: Partial<RemoteDeviceInfo>): RemoteDeviceInfo => ({
  id: 'd',
  label: null,
  deviceName: null,
  model: null,
  status: 'active',
  createdAt: null,
  lastSeen: null,
  canReceive: true,
  connected: false,
  viewing: false,
  ...o,
});

describe('sending to a device', () => {
  it('reads the stored phone format with its fallbacks', () => {
    expect(readPhoneFormat(null)).toEqual({ size: 'real', quality: 100 });
    expect(readPhoneFormat('{"size":"instagram_square","quality":85}')).toEqual({ size: 'instagram_square', quality: 85 });
    expect(readPhoneFormat('{"size":"x","quality":70}')).toEqual({ size: 'x', quality: 100 });
    expect(readPhoneFormat('nope')).toEqual({ size: 'real', quality: 100 });
  });

  it('turns the chosen size into a send recipe', () => {
    const presets = [{ id: 'ig', name: 'Instagram — Post carré', group: 'instagram', width: 1080, height: 1080 }];
    const base = { name: 'Web', format: 'original', quality: 92, scaleMode: 'long_edge', scaleValue: 2000, noUpscale: false };
    expect(sendRecipe(base, { size: 'ig', quality: 85 }, presets)).toEqual({ name: 'Web', format: 'jpeg', quality: 85, scaleMode: 'fit_box', scaleValue: 1080, scaleHeight: 1080, noUpscale: true });
    expect(sendRecipe(base, { size: 'real', quality: 100 }, presets)).toMatchObject({ format: 'jpeg', scaleMode: 'none', scaleValue: null, noUpscale: true });
  });

  it('lists the last device first, then connected ones, never pending ones', () => {
    const list = [dev({ id: 'a' }), dev({ id: 'b', connected: true }), dev({ id: 'c', status: 'pending' }), dev({ id: 'd' })];
    expect(orderDevices(list, 'd').map((d) => d.id)).toEqual(['d', 'b', 'a']);
    expect([deviceDisplayName(dev({ label: 'L', deviceName: 'N' })), deviceDisplayName(dev({ model: 'iPad' })), deviceDisplayName(dev({}))]).toEqual(['L', 'iPad', 'Appareil']);
  });

  it.each([
    [{ state: 'done', saved: 2, failed: 0, total: 2 }, 3, '2 photos enregistrées sur iPad'],
    [{ state: 'sending', saved: 1, failed: 0, total: 3 }, 3, 'Envoi à iPad : 1 / 3'],
    [{ state: 'waiting', saved: 0, failed: 0, total: 3 }, 3, 'En attente : ouvrez Ostrel sur iPad'],
    [{ state: 'partial', saved: 1, failed: 1, total: 2, reason: 'storage' }, 2, '1 photo non enregistrée sur iPad'],
    [{ state: 'expired', saved: 0, failed: 0, total: 2 }, 2, "Envoi abandonné : Ostrel n'a pas été ouvert sur iPad en 24 h"],
    [{ state: 'cancelled', saved: 0, failed: 0, total: 2 }, 2, 'Envoi annulé'],
    [null, 0, "Aucune image n'a pu être préparée pour l'envoi"],
    [null, 2, 'Envoi à iPad : 0 / 2'],
  ])('state %j', (b, rendered, text) => {
    const batch = b ? { batchId: 'b', deviceId: 'd', deviceName: null, reason: null, ...b } : null;
    expect(sendStateText(batch as never, rendered, 'iPad', 'err').text).toBe(text);
  });
});
