import { afterEach, beforeEach, expect, test } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AuthProvider } from '../../src/app/auth/AuthContext';
import { resetCentralApi, setCentralApiDeps } from '../../src/app/auth/centralApi';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { ServerPane } from '../../src/settings/server/ServerPane';
import { installFakeBridge, signInPractitioner } from '../fakeBridge';

const FP = 'AB12 CD34 EF56 0000';
const wrap = () => (
  <AuthProvider>
    <MessageDialogProvider>
      <MessageDialogRenderer />
      <ServerPane />
    </MessageDialogProvider>
  </AuthProvider>
);

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
  return signInPractitioner();
});
afterEach(() => {
  cleanup();
  setCentralApiDeps(null);
});

test('pairs on the practice network after the fingerprint step, shows the link, then unpairs', async () => {
  let paired = false;
  const fake = installFakeBridge({
    get_credentials: () => null,
    receiver_status: () =>
      paired ? { paired: true, online: true, via: 'lan', address: '10.0.0.2:8787', label: 'Poste Zoé', receiverVersion: '0.7.1', certFingerprintHuman: FP, error: null } : { paired: false, online: false, error: null },
    receiver_discover: () => [{ label: 'Serveur Ostrel', address: '10.0.0.2:8787' }],
    receiver_inspect: (a) => ({ address: a.address, certFingerprint: 'ab12cd34', certFingerprintHuman: FP }),
    receiver_pair: (a) => {
      if (a.code !== 'K7Q2M9XA') throw 'Code d\'appairage refusé par le serveur.';
      paired = true;
      return { paired: true, online: true, via: 'lan', address: a.address, label: 'Poste Zoé', certFingerprintHuman: FP };
    },
    receiver_unpair: () => {
      paired = false;
      return null;
    },
  });
  render(wrap());
  fireEvent.click(await screen.findByText('Rechercher sur le réseau'));
  await waitFor(() => expect((screen.getByLabelText('Adresse du serveur') as HTMLInputElement).value).toBe('10.0.0.2:8787'));
  fireEvent.change(screen.getByLabelText('Adresse du serveur'), { target: { value: '  ' } });
  fireEvent.click(screen.getByText('Continuer'));
  expect(await screen.findByText("Indiquez l'adresse du serveur.")).toBeTruthy();
  fireEvent.click(screen.getByText('Sélectionner'));
  expect(await screen.findByText("Vérifiez l'identité du serveur")).toBeTruthy();
  expect(screen.getByLabelText('Empreinte du serveur').textContent).toBe(FP);
  fireEvent.click(screen.getByText('Les empreintes correspondent — appairer'));
  expect(await screen.findByText('Saisissez le code affiché sur le serveur.')).toBeTruthy();
  const code = screen.getByLabelText('Code d\'appairage affiché sur le serveur') as HTMLInputElement;
  fireEvent.change(code, { target: { value: 'wrongcode9' } });
  expect(code.value).toBe('WRONGCOD');
  fireEvent.click(screen.getByText('Les empreintes correspondent — appairer'));
  expect(await screen.findByText("Code d'appairage refusé par le serveur.")).toBeTruthy();
  fireEvent.change(code, { target: { value: 'k7q2m9xa' } });
  fireEvent.click(screen.getByText('Les empreintes correspondent — appairer'));
  expect(await screen.findByText('Connecté au serveur du cabinet')).toBeTruthy();
  const pairCall = fake.calls.filter((c) => c.cmd === 'receiver_pair').pop()!;
  expect(pairCall.args).toEqual({
    address: '10.0.0.2:8787',
    expectedFingerprint: 'ab12cd34',
    code: 'K7Q2M9XA',
    practitionerId: 'P1',
    practitionerLabel: 'Zoé Martin',
    label: null,
    remote: null,
  });
  expect(screen.getByText('Réseau du cabinet')).toBeTruthy();
  expect(screen.getByText(FP)).toBeTruthy();
  fireEvent.click(screen.getByText('Dissocier ce poste'));
  expect(await screen.findByText('Dissocier ce poste du serveur du cabinet ?')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Dissocier' }));
  expect(await screen.findByText('Rechercher sur le réseau')).toBeTruthy();
  expect(fake.calls.filter((c) => c.cmd === 'receiver_unpair').map((c) => c.args)).toEqual([{ practitionerId: 'P1' }]);
});

test('an empty search offers the address field and the deep search; an outside pairing without relay says so', async () => {
  const fake = installFakeBridge({
    get_credentials: () => null,
    receiver_status: () => ({ paired: false, online: false, error: null }),
    receiver_discover: () => [],
  });
  render(wrap());
  fireEvent.click(await screen.findByText('Rechercher sur le réseau'));
  expect(await screen.findByText('saisissez son adresse directement')).toBeTruthy();
  fireEvent.click(screen.getByText('Recherche approfondie — peut alerter votre antivirus'));
  await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'receiver_discover').map((c) => c.args)).toEqual([{ deep: false }, { deep: true }]));
  setCentralApiDeps({ baseUrl: () => 'https://central.test', hardwareId: async () => null, sleep: async () => undefined, pageFetch: null, shellFetch: async () => new Response('{}', { status: 503 }) });
  fireEvent.click(screen.getByText('Je ne suis pas au cabinet'));
  expect(await screen.findByText('Impossible de joindre Ostrel : vérifiez la connexion Internet de ce poste.')).toBeTruthy();
});
