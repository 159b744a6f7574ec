// The capture state starts with the signed-in layout, before any capture view.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { flush, installFakeBridge, removeFakeBridge } from '../../fakeBridge';
import { CaptureState, captureScopeEmail } from '../../../src/session/capture/CaptureState';
import { scopeDigest } from '../../../src/session/capture/sha256';
import { tokenStore } from '../../../src/session/capture/pageStores';

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('capture state from sign-in', () => {
  it('scopes the token to the account, follows the holder and reads the name, phone and FTP state', async () => {
    const fake = installFakeBridge({
      capture_token_configure: () => null,
      capture_token_status: () => ({ holderName: 'Accueil' }),
      capture_token_get_device_name: () => ({ name: 'Salle 1', configured: false }),
      ftp_get_status: () => ({ isRunning: false, port: 2121, connectedDevice: null }),
    });
    render(<CaptureState email="  Zoe@Cabinet.fr " />);
    await flush();
    await flush();
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds).toEqual(expect.arrayContaining(['capture_token_get_device_name', 'capture_token_configure', 'capture_token_status', 'ftp_get_status']));
    expect(fake.calls.find((c) => c.cmd === 'capture_token_configure')?.args).toEqual({ scopeHash: await scopeDigest('zoe@cabinet.fr') });
    expect(tokenStore.get()).toMatchObject({ remoteHolderName: 'Accueil', deviceName: 'Salle 1', needsNamePrompt: true });
    fake.emit('capture-token:state', { state: 'blocked', holderName: 'Fauteuil 2' });
    expect(tokenStore.get().remoteHolderName).toBe('Fauteuil 2');
  });

  it('never scopes a guest', () => {
    expect(captureScopeEmail({ email: 'a@b.fr', guest: true })).toBeNull();
    expect(captureScopeEmail({ email: 'a@b.fr' })).toBe('a@b.fr');
    expect(captureScopeEmail(null)).toBeNull();
  });
});
