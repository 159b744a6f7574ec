// Connecting a stored Canon profile: the busy first answer, the serial
// check, the body found at a new address, and the texts when nothing
// answers — against bodies played by a table of answers and the fake
// bridge (ccapi_discover, the profile commands).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { connectionMessage, connectProfile, ProfileConnectionError } from '../../../src/session/capture/ccapiLink';
import type { CCAPIProfile, RequestEnv } from '../../../src/session/capture/ccapiProfiles';
import { installFakeBridge, type FakeBridge } from '../../fakeBridge';

type Answer = { status: number; body?: unknown };
let answers: Record<string, Answer[]>;
let fake: FakeBridge;

const env: RequestEnv = {
  fetch: (url) => {
    const list = answers[url];
    const a = list?.length ? (list.length > 1 ? list.shift()! : list[0]) : null;
    if (!a) return Promise.reject(new TypeError('Connection refused'));
    return Promise.resolve(new Response(JSON.stringify(a.body ?? {}), { status: a.status }));
  },
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

const PROFILE: CCAPIProfile = { id: 'p1', name: 'Fauteuil 2', description: null, ip: '192.168.1.50', port: 8080, api_version: 'ver100', device_serial: '111' };
const body = (ip: string, serial: string, first?: Answer) => {
  answers[`http://${ip}:8080/ccapi`] = [...(first ? [first] : []), { status: 200, body: { ver100: [] } }];
  answers[`http://${ip}:8080/ccapi/ver100/deviceinformation`] = [{ status: 200, body: { productname: 'Canon EOS R6', serialnumber: serial } }];
};

beforeEach(() => {
  vi.useFakeTimers();
  answers = {};
  fake = installFakeBridge({
    ccapi_discover: () => [],
    update_ccapi_profile: (a) => ({ ...PROFILE, ip: a.ip, port: a.port }),
    update_ccapi_profile_device_info: () => null,
  });
});
afterEach(() => vi.useRealTimers());

async function settle<T>(p: Promise<T>): Promise<T> {
  const r = p.then(
    (v) => ({ v }),
    (e: unknown) => ({ e }),
  );
  await vi.advanceTimersByTimeAsync(60_000);
  const out = (await r) as { v?: T; e?: unknown };
  if ('e' in out) throw out.e;
  return out.v as T;
}

describe('connecting a profile', () => {
  it('connects after one busy answer', async () => {
    body(PROFILE.ip, '111', { status: 503 });
    const r = await settle(connectProfile(env, PROFILE, 'manuelle'));
    expect(r.relocation).toBeNull();
    expect(r.client.baseUrl).toBe('http://192.168.1.50:8080/ccapi/ver100');
  });

  it('refuses another body at the profile address', async () => {
    body(PROFILE.ip, '222');
    await expect(settle(connectProfile(env, PROFILE, 'manuelle'))).rejects.toThrow('Un autre boîtier Canon répond à 192.168.1.50 (n° 222, attendu 111).');
  });

  it('follows the body to its new address and stores it', async () => {
    body('192.168.1.77', '111');
    fake.handlers.ccapi_discover = () => [{ ip: '192.168.1.77', port: 8080, serial: '111', model: 'Canon EOS R6' }];
    const r = await settle(connectProfile(env, PROFILE, 'manuelle'));
    expect(r.relocation).toEqual({ from: '192.168.1.50:8080', to: '192.168.1.77:8080' });
    expect(r.profile.ip).toBe('192.168.1.77');
    expect(fake.calls.find((c) => c.cmd === 'update_ccapi_profile')?.args).toMatchObject({ id: 'p1', ip: '192.168.1.77', port: 8080 });
  });

  it('says the body left the network, or names the bodies seen', async () => {
    const off = await settle(connectProfile(env, PROFILE, 'premiere')).catch((e: unknown) => e);
    expect(off).toBeInstanceOf(ProfileConnectionError);
    expect(connectionMessage(off, 'x')).toBe("Le boîtier n'est plus sur le réseau : éteignez-le puis rallumez-le, et cliquez à nouveau sur Connecter.");
    fake.handlers.ccapi_discover = () => [{ ip: '192.168.1.90', port: 8081, serial: '999', model: 'Canon EOS R5' }];
    answers['http://192.168.1.90:8081/ccapi/ver100/deviceinformation'] = [{ status: 200, body: { serialnumber: '999' } }];
    const seen = await settle(connectProfile(env, PROFILE, 'manuelle')).catch((e: unknown) => e);
    expect(connectionMessage(seen, 'x')).toBe(
      "Boîtier injoignable : vérifiez qu'il est allumé et sur le même réseau, puis cliquez sur Connecter. Boîtier Canon détecté sur le réseau : Canon EOS R5 à 192.168.1.90:8081. S'il s'agit du vôtre, modifiez le profil et cliquez sur « Détecter » pour reprendre son adresse.",
    );
  });

  it('stops at once when cancelled', async () => {
    const ac = new AbortController();
    const p = connectProfile(env, PROFILE, 'manuelle', ac.signal);
    ac.abort();
    await expect(settle(p)).rejects.toThrow('Connexion annulée');
  });
});
