// Canon profiles and the connection test: the form's checks, the version
// choice, the request time-outs and the texts of each failure, against a
// CCAPI body played by a table of answers and the fake bridge.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageDialogProvider, MessageDialogRenderer } from '../../../src/app/ui/MessageDialogs';
import { CanonPanel } from '../../../src/session/capture/CanonPanel';
import { CanonLink } from '../../../src/session/capture/ccapiLink';
import { CanonProfileForm, NO_CANON_FOUND } from '../../../src/session/capture/CanonProfileForm';
import {
  cameraGet,
  cameraLabel,
  chooseVersion,
  createProfile,
  formError,
  meaningfulSerial,
  nameTaken,
  testConnection,
  versionLabel,
  type RequestEnv,
} from '../../../src/session/capture/ccapiProfiles';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';

type Answer = { status: number; body?: unknown } | 'unreachable' | 'hang';
let answers: Record<string, Answer[]>;
let asked: string[];
let fake: FakeBridge;

function env(): RequestEnv {
  return {
    fetch: (url, init) => {
      asked.push(url);
      const a = answers[url]?.length ? answers[url].length > 1 ? answers[url].shift()! : answers[url][0] : 'unreachable';
      if (a === 'unreachable') return Promise.reject(new TypeError('Connection refused'));
      if (a === 'hang')
        return new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
      const text = a.body === undefined ? '' : JSON.stringify(a.body);
      return Promise.resolve(new Response(a.status === 204 ? null : text, { status: a.status }));
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
}

const BASE = 'http://192.168.1.50:8080/ccapi';
const INFO = { productname: 'Canon EOS R6', serialnumber: '123456789012', firmwareversion: '1.8.1' };

beforeEach(() => {
  answers = {};
  asked = [];
  fake = installFakeBridge({ log_from_frontend: () => null });
});
afterEach(() => vi.useRealTimers());

describe('form checks', () => {
  const ok = { name: 'Caméra Studio', description: '', ip: '192.168.1.100', port: '8080', apiVersion: 'ver100' };
  it('gives the first fault of each field', () => {
    const table: [Partial<typeof ok>, string | null][] = [
      [{}, null],
      [{ name: 'x'.repeat(50) }, null],
      [{ name: '  ' }, 'Le nom du profil est obligatoire'],
      [{ name: 'x'.repeat(51) }, 'Le nom doit faire moins de 50 caractères'],
      [{ ip: '' }, "L'adresse IP est obligatoire"],
      [{ ip: '192.168.1.256' }, "Format d'adresse IP invalide"],
      [{ ip: '192.168.01.1' }, "Format d'adresse IP invalide"],
      [{ ip: '192.168.1' }, "Format d'adresse IP invalide"],
      [{ ip: '0.0.0.0' }, null],
      [{ port: '' }, 'Le port est obligatoire'],
      [{ port: '0' }, 'Le port doit être entre 1 et 65535'],
      [{ port: '65536' }, 'Le port doit être entre 1 et 65535'],
      [{ port: '80a' }, 'Le port doit être entre 1 et 65535'],
      [{ apiVersion: '' }, 'La version API est obligatoire'],
      [{ apiVersion: 'ver999' }, 'Version API invalide'],
    ];
    for (const [patch, want] of table) expect([patch, formError({ ...ok, ...patch })]).toEqual([patch, want]);
  });

  it('serials, labels and version names', () => {
    for (const s of ['', '  ', 'Inconnu', 'CONNEXION ÉTABLIE', 'n/a', null, undefined]) expect(meaningfulSerial(s)).toBe(false);
    expect(meaningfulSerial(' 0123 ')).toBe(true);
    expect(['ver100', 'ver110', 'ver120', 'ver130'].map(versionLabel)).toEqual(['API v1.0', 'API v1.1', 'API v1.2', 'API v1.3']);
    expect(cameraLabel({ ip: '10.0.0.5', port: 8080, model: 'EOS R5', serial: '42' })).toBe('EOS R5 10.0.0.5:8080 · n° 42');
    expect(cameraLabel({ ip: '10.0.0.5', port: 8080, nickname: 'Studio' })).toBe('Studio 10.0.0.5:8080');
    expect(cameraLabel({ ip: '10.0.0.5', port: 8081 })).toBe('Canon 10.0.0.5:8081');
  });

  it('chooses the wanted version, else ver100, else the lowest', () => {
    const table: [string[], string, string | null][] = [
      [['ver110', 'ver130'], 'auto', 'ver110'],
      [['ver100', 'ver110'], 'auto', 'ver100'],
      [['ver130', 'ver100', 'ver120'], 'ver120', 'ver120'],
      [['ver110'], 'ver130', 'ver110'],
      [['version', 'topics'], 'auto', null],
    ];
    for (const [keys, wanted, got] of table) expect(chooseVersion(Object.fromEntries(keys.map((k) => [k, []])), wanted)).toBe(got);
  });
});

describe('profile commands', () => {
  it('prefixes failures and counts a failing list as no duplicate', async () => {
    fake.handlers.list_ccapi_profiles = () => [{ id: 'a', name: 'Studio' }];
    expect(await nameTaken('Studio', null)).toBe(true);
    expect(await nameTaken('Studio', 'a')).toBe(false);
    fake.handlers.list_ccapi_profiles = () => {
      throw 'fichier illisible';
    };
    expect(await nameTaken('Studio', null)).toBe(false);
    fake.handlers.create_ccapi_profile = () => {
      throw 'Nom déjà utilisé';
    };
    await expect(createProfile({ name: 'x', description: null, ip: '1.2.3.4', port: 8080, apiVersion: 'ver100' })).rejects.toThrow(
      'Impossible de créer le profil: Nom déjà utilisé',
    );
  });
});

describe('camera requests and the connection test', () => {
  it('retries a first 503 once after 750 ms, reads an empty body as {}, and fails other statuses', async () => {
    vi.useFakeTimers();
    answers[BASE] = [{ status: 503 }, { status: 204 }];
    const p = cameraGet(env(), BASE);
    await vi.advanceTimersByTimeAsync(749);
    expect(asked).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).resolves.toEqual({});
    expect(asked).toHaveLength(2);
    answers[BASE] = [{ status: 404 }];
    await expect(cameraGet(env(), BASE)).rejects.toMatchObject({ message: 'HTTP 404', status: 404 });
  });

  it('gives up after the total time-out with the URL', async () => {
    vi.useFakeTimers();
    answers[BASE] = ['hang'];
    const p = cameraGet(env(), BASE).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await p).toMatchObject({ message: `Délai dépassé (5 s) : ${BASE}`, timedOut: true });
  });

  it('connects with the chosen version and reads the identity', async () => {
    answers[BASE] = [{ status: 200, body: { ver110: [{ path: '/ccapi/ver110/deviceinformation' }], ver130: [] } }];
    answers[`${BASE}/ver110/deviceinformation`] = [{ status: 200, body: INFO }];
    const r = await testConnection(env(), { ip: '192.168.1.50', port: 8080, version: 'auto', kind: 'test' });
    expect(r.detectedVersion).toBe('ver110');
    expect(r.deviceInfo).toEqual(INFO);
    expect(fake.calls.some((c) => JSON.stringify(c.args).includes('[CCAPI] Test de connexion'))).toBe(true);
  });

  it('a body busy once then ready connects; one without device information connects as of unknown model', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    answers[BASE] = [{ status: 503 }, { status: 200, body: { ver100: [] } }];
    answers[`${BASE}/ver100/deviceinformation`] = [{ status: 404 }];
    answers[`${BASE}/ver100/devicestatus/storage`] = [{ status: 200, body: { storagelist: [{ name: 'card1' }] } }];
    const p = testConnection(env(), { ip: '192.168.1.50', port: 8080, version: 'auto', kind: 'test' });
    await vi.advanceTimersByTimeAsync(800);
    const r = await p;
    expect(r.deviceInfo).toMatchObject({ productname: 'Canon (modèle inconnu)', serialnumber: 'Inconnu', firmwareversion: 'Inconnu' });
    expect(r.deviceInfo.storagelist).toBeTruthy();
    answers[`${BASE}/ver100/devicestatus/storage`] = [{ status: 500 }];
    answers[BASE] = [{ status: 200, body: { ver100: [] } }];
    const r2 = await testConnection(env(), { ip: '192.168.1.50', port: 8080, version: 'auto', kind: 'test' });
    expect(r2.deviceInfo).toEqual({ productname: 'Caméra Canon', serialnumber: 'Connexion établie', firmwareversion: 'N/A' });
  });

  it('says why a body cannot be used', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const table: [Answer[], string, boolean][] = [
      [['unreachable'], "Boîtier injoignable à 192.168.1.50:8080 : vérifiez qu'il est allumé et sur le même réseau.", true],
      [[{ status: 503 }], 'Le boîtier à 192.168.1.50:8080 est occupé (HTTP 503) : réessayez dans un instant.', false],
      [[{ status: 401 }], 'Le boîtier à 192.168.1.50:8080 refuse la connexion CCAPI (HTTP 401).', false],
      [[{ status: 200, body: { topics: [] } }], "Le boîtier à 192.168.1.50:8080 n'annonce aucune version CCAPI.", false],
    ];
    for (const [a, text, unreachable] of table) {
      answers[BASE] = a;
      const p = testConnection(env(), { ip: '192.168.1.50', port: 8080, version: 'auto', kind: 'test' }).catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(800);
      expect(await p).toMatchObject({ message: text, unreachable });
    }
  });
});

describe('profile form', () => {
  const saved: unknown[] = [];
  const renderForm = (profile?: Record<string, unknown>) =>
    render(
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <CanonProfileForm profile={profile as never} env={env()} onSaved={(p) => saved.push(p)} onClose={() => undefined} />
      </MessageDialogProvider>,
    );
  beforeEach(() => {
    saved.length = 0;
    fake.handlers.list_ccapi_profiles = () => [{ id: 'p0', name: 'Studio' }];
    fake.handlers.create_ccapi_profile = (a) => ({ id: 'p1', name: a.name, description: a.description, ip: a.ip, port: a.port, api_version: a.apiVersion });
    fake.handlers.update_ccapi_profile_device_info = () => null;
  });

  it('detects the body, tests it, and saves it with its identity', async () => {
    fake.handlers.ccapi_discover = () => [{ ip: '192.168.1.50', port: 8080, model: 'Canon EOS R6', serial: '123456789012' }];
    answers[BASE] = [{ status: 200, body: { ver110: [], ver130: [] } }];
    answers[`${BASE}/ver110/deviceinformation`] = [{ status: 200, body: INFO }];
    renderForm();
    fireEvent.change(screen.getByTestId('ccapi-name'), { target: { value: '  Fauteuil 2  ' } });
    fireEvent.click(screen.getByText('Détecter'));
    await waitFor(() => expect((screen.getByTestId('ccapi-ip') as HTMLInputElement).value).toBe('192.168.1.50'));
    expect(fake.calls.find((c) => c.cmd === 'ccapi_discover')?.args).toEqual({ timeoutMs: 2500 });
    expect(screen.getByText('Format IP valide')).toBeTruthy();
    fireEvent.click(screen.getByText('Test de connexion'));
    await waitFor(() => expect(screen.getByTestId('ccapi-tested')).toBeTruthy());
    expect(screen.getByText('Appareil détecté: Canon EOS R6')).toBeTruthy();
    expect((screen.getByTestId('ccapi-version') as HTMLSelectElement).value).toBe('ver110');
    fireEvent.click(screen.getByText('Enregistrer le profil'));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(fake.calls.find((c) => c.cmd === 'create_ccapi_profile')?.args).toEqual({
      name: 'Fauteuil 2',
      description: null,
      ip: '192.168.1.50',
      port: 8080,
      apiVersion: 'ver110',
    });
    expect(fake.calls.find((c) => c.cmd === 'update_ccapi_profile_device_info')?.args).toEqual({ id: 'p1', deviceModel: 'Canon EOS R6', deviceSerial: '123456789012' });
  });

  it('refuses a taken name, a bad address, and lists several bodies', async () => {
    fake.handlers.ccapi_discover = () => [
      { ip: '192.168.1.50', port: 8080, model: 'EOS R6' },
      { ip: '192.168.1.51', port: 8080, nickname: 'Studio' },
    ];
    renderForm();
    fireEvent.change(screen.getByTestId('ccapi-name'), { target: { value: 'Studio' } });
    fireEvent.blur(screen.getByTestId('ccapi-name'));
    await waitFor(() => expect(screen.getByText('Un profil avec ce nom existe déjà')).toBeTruthy());
    expect((screen.getByText('Enregistrer le profil') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId('ccapi-name'), { target: { value: 'Salle 1' } });
    fireEvent.change(screen.getByTestId('ccapi-ip'), { target: { value: '192.168.1.300' } });
    fireEvent.click(screen.getByText('Enregistrer le profil'));
    await waitFor(() => expect(screen.getByTestId('ccapi-form-error').textContent).toBe("Format d'adresse IP invalide"));
    fireEvent.click(screen.getByText('Détecter'));
    await waitFor(() => expect(screen.getByTestId('ccapi-found')).toBeTruthy());
    fireEvent.click(screen.getByText('Studio 192.168.1.51:8080'));
    expect((screen.getByTestId('ccapi-ip') as HTMLInputElement).value).toBe('192.168.1.51');
    fake.handlers.ccapi_discover = () => [];
    fireEvent.click(screen.getByText('Détecter'));
    await waitFor(() => expect(screen.getByTestId('ccapi-form-error').textContent).toBe(NO_CANON_FOUND));
    await act(flush);
    expect(fake.calls.some((c) => c.cmd === 'create_ccapi_profile')).toBe(false);
  });
});

describe('Canon panel', () => {
  let stored: Record<string, unknown>[];
  const renderPanel = () =>
    render(
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <CanonPanel env={env()} />
      </MessageDialogProvider>,
    );
  beforeEach(() => {
    stored = [{ id: 'p0', name: 'Studio', description: null, ip: '192.168.1.50', port: 8080, api_version: 'ver100' }];
    fake.handlers.list_ccapi_profiles = () => stored.map((p) => ({ ...p }));
    fake.handlers.create_ccapi_profile = (a) => {
      const p = { id: `p${stored.length}`, name: a.name, description: a.description, ip: a.ip, port: a.port, api_version: a.apiVersion };
      stored.push(p);
      return p;
    };
    fake.handlers.update_ccapi_profile = (a) => {
      const p = stored.find((x) => x.id === a.id)!;
      Object.assign(p, { name: a.name, ip: a.ip, port: a.port, api_version: a.apiVersion });
      return p;
    };
    fake.handlers.ccapi_discover = () => [];
    fake.handlers.delete_ccapi_profile = (a) => {
      stored = stored.filter((x) => x.id !== a.id);
      return null;
    };
  });

  it('lists, creates, edits, tests and deletes profiles', async () => {
    renderPanel();
    await screen.findByText('Studio');
    // A new profile through the form.
    fireEvent.click(screen.getByText('Nouveau profil'));
    expect(screen.getByText('Nouveau profil CCAPI')).toBeTruthy();
    fireEvent.change(screen.getByTestId('ccapi-name'), { target: { value: 'Fauteuil 2' } });
    fireEvent.change(screen.getByTestId('ccapi-ip'), { target: { value: '192.168.1.60' } });
    fireEvent.click(screen.getByText('Enregistrer le profil'));
    await screen.findByText('Fauteuil 2');
    expect(screen.queryByTestId('ccapi-profile-form')).toBeNull();
    // Editing the first one.
    const row = (name: string) => screen.getByText(name).closest('li') as HTMLElement;
    fireEvent.click(within(row('Studio')).getByText('Éditer'));
    expect(screen.getByText('Éditer le profil CCAPI')).toBeTruthy();
    fireEvent.change(screen.getByTestId('ccapi-name'), { target: { value: 'Studio B' } });
    fireEvent.click(screen.getByText('Enregistrer le profil'));
    await screen.findByText('Studio B');
    expect(fake.calls.find((c) => c.cmd === 'update_ccapi_profile')?.args).toMatchObject({ id: 'p0', name: 'Studio B', ip: '192.168.1.50' });
    // The connection test of a stored profile.
    answers[BASE] = [{ status: 200, body: { ver100: [] } }];
    answers[`${BASE}/ver100/deviceinformation`] = [{ status: 200, body: INFO }];
    fireEvent.click(within(row('Studio B')).getByText('Tester'));
    await screen.findByText('Appareil détecté: Canon EOS R6');
    fireEvent.click(within(row('Fauteuil 2')).getByText('Tester'));
    await screen.findByText("Boîtier injoignable à 192.168.1.60:8080 : vérifiez qu'il est allumé et sur le même réseau.");
    // Deleting asks first; cancelling keeps it.
    fireEvent.click(within(row('Fauteuil 2')).getByText('Supprimer'));
    const first = (await screen.findByText('Le profil « Fauteuil 2 » sera supprimé.')).closest('.dialog-body')!.parentElement as HTMLElement;
    fireEvent.click(within(first).getByText('Annuler'));
    await act(flush);
    expect(stored).toHaveLength(2);
    fireEvent.click(within(row('Fauteuil 2')).getByText('Supprimer'));
    const ask = (await screen.findByText('Le profil « Fauteuil 2 » sera supprimé.')).closest('.dialog-body')!.parentElement as HTMLElement;
    fireEvent.click(within(ask).getByText('Supprimer'));
    await waitFor(() => expect(screen.queryByText('Fauteuil 2')).toBeNull());
    expect(stored.map((p) => p.name)).toEqual(['Studio B']);
  });
});

describe('Canon panel connection', () => {
  it('connects the remembered profile by itself, shows the body, and disconnects on demand', async () => {
    const stored = [
      { id: 'p0', name: 'Studio', description: null, ip: '192.168.1.40', port: 8080, api_version: 'ver100' },
      { id: 'p1', name: 'Fauteuil 2', description: null, ip: '192.168.1.50', port: 8080, api_version: 'ver100' },
    ];
    window.localStorage.setItem('ccapi_last_profile_id', 'p1');
    fake.handlers.list_ccapi_profiles = () => stored;
    fake.handlers.update_ccapi_profile_device_info = () => null;
    answers[BASE] = [{ status: 200, body: { ver100: [{ path: '/ccapi/ver100/event/polling', get: true }] } }];
    answers[`${BASE}/ver100/deviceinformation`] = [{ status: 200, body: INFO }];
    answers[`${BASE}/ver100/shooting/settings`] = [{ status: 200, body: { iso: { value: '400' }, av: { value: 'f5.6' }, tv: { value: '1/160' } } }];
    answers[`${BASE}/ver100/event/polling`] = [{ status: 200, body: {} }];
    const link = new CanonLink(
      {
        invoke: (() => Promise.resolve([])) as never,
        listen: () => () => undefined,
        toast: () => ({ dismiss: () => undefined }),
        setTimer: (f, ms) => setTimeout(f, ms),
        clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
        now: () => Date.now(),
      },
      env(),
    );
    const onDisconnect = vi.fn();
    render(
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <CanonPanel env={env()} link={link} sessionId="s1" patientId="p1" enabled onDisconnect={onDisconnect} />
      </MessageDialogProvider>,
    );
    await screen.findByText('Appareil connecté');
    expect(screen.getByText('Modèle : Canon EOS R6')).toBeTruthy();
    expect(screen.getByText('Numéro de série : 123456789012')).toBeTruthy();
    await screen.findByText('Ouverture : f5.6');
    expect(asked.filter((u) => u.startsWith('http://192.168.1.40'))).toEqual([]);
    expect(fake.calls.find((c) => c.cmd === 'update_ccapi_profile_device_info')?.args).toEqual({ id: 'p1', deviceModel: 'Canon EOS R6', deviceSerial: '123456789012' });
    expect(window.localStorage.getItem('ccapi_last_profile_id')).toBe('p1');
    fireEvent.click(screen.getByTitle('Déconnecter la caméra'));
    expect(onDisconnect).toHaveBeenCalledTimes(1);
    await screen.findByText('Connecter');
    expect(link.state.connected).toBe(false);
    window.localStorage.removeItem('ccapi_last_profile_id');
  });
});
