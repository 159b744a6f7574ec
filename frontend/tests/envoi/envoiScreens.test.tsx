import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AuthProvider } from '../../src/app/auth/AuthContext';
import { resetCentralApi, setCentralApiDeps, setTokens } from '../../src/app/auth/centralApi';
import { CatalogProvider } from '../../src/app/catalog/CatalogContext';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { forgetStores } from '../../src/foundation/stores';
import { SyncProvider } from '../../src/sync/SyncProvider';
import { SendCaseButton } from '../../src/envoi/SendDialog';
import { ReceiveDialog } from '../../src/envoi/ReceiveDialog';
import { MySendingsDialog } from '../../src/envoi/MySendingsDialog';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';

const ME = { id: 'u', email: 'zoe@cabinet.test', role: 'practitioner', practitioner: { id: 'P1', first_name: 'Zoé', last_name: '  Martin ' } };
const RELAY = 'wss://relais.test';
let central: { path: string; body: unknown }[] = [];
let relayAnswer: () => Response = () => new Response(JSON.stringify({ relay_url: RELAY }), { status: 200 });

function centralService() {
  central = [];
  setTokens('T', 'R');
  setCentralApiDeps({
    baseUrl: () => 'https://central.test',
    hardwareId: async () => 'HW-1',
    sleep: async () => undefined,
    pageFetch: null,
    shellFetch: async (url, init) => {
      const path = url.replace('https://central.test', '');
      central.push({ path, body: init.body ? JSON.parse(String(init.body)) : null });
      if (path === '/auth/me') return new Response(JSON.stringify(ME), { status: 200 });
      if (path === '/api/remote/receivers') return new Response(JSON.stringify({ relay_url: RELAY, receivers: [{ id: 'r1', online: true, tunnel: 'connected', envoi_alias: 'K7Q2M' }] }), { status: 200 });
      if (path === '/api/envoi/relais') return relayAnswer();
      return new Response(JSON.stringify({ pending: [] }), { status: 200 });
    },
  });
}

function catalogReady(extra: Record<string, (a: Record<string, unknown>) => unknown>): FakeBridge {
  const fake = installFakeBridge({
    get_credentials: () => null,
    catalog_owner: () => 'P1',
    catalog_open: () => true,
    catalog_get_stats: () => ({ patientsCount: 0, photosCount: 0, sessionsCount: 0 }),
    receiver_sync_now: () => ({ via: 'lan' }),
    ...extra,
  });
  fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
  return fake;
}

const wrap = (child: JSX.Element) => (
  <AuthProvider>
    <MessageDialogProvider>
      <MessageDialogRenderer />
      <CatalogProvider>
        <SyncProvider>{child}</SyncProvider>
      </CatalogProvider>
    </MessageDialogProvider>
  </AuthProvider>
);

const calls = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const PREVIEW = { titre: 'Bilan proposé', photos: 5, poids: 5 * 1024 * 1024, identiteGardee: false, avertissements: [{ type: 'recadrage_ancien' }], fichiersIntrouvables: 0 };

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
  forgetStores();
  centralService();
  relayAnswer = () => new Response(JSON.stringify({ relay_url: RELAY }), { status: 200 });
});
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  setCentralApiDeps(null);
});

test('a code of fewer photos than the preview is withdrawn at once, then a full one is shown and copied', async () => {
  let created = 0;
  const fake = catalogReady({
    envoi_apercu: () => PREVIEW,
    envoi_creer_code: () => {
      created++;
      return { id: `e${created}`, code: 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2', photos: created === 1 ? 3 : 5, poids: 5 * 1024 * 1024, expireLe: '2026-12-24 10:00:00', avertissements: [] };
    },
    envoi_annuler_code: () => null,
  });
  const writes: string[] = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
  render(wrap(<SendCaseButton photoIds={['a', 'b', 'c', 'd', 'e']} title="" />));
  fireEvent.click(await screen.findByText('Envoyer à un confrère'));
  expect(await screen.findByText(/5 photos, 5,0 Mo/)).toBeTruthy();
  expect(screen.getByText('1 ancien recadrage peut tomber à côté chez votre confrère.')).toBeTruthy();
  expect(screen.getByText('Pensez au titre : il part tel quel.')).toBeTruthy();

  // The validity is kept within 1..30 as typed.
  const days = (await screen.findByLabelText('Code valable')) as HTMLInputElement;
  fireEvent.change(days, { target: { value: '45' } });
  expect(days.value).toBe('30');
  fireEvent.change(days, { target: { value: '0' } });
  expect(days.value).toBe('1');
  fireEvent.change(days, { target: { value: '7' } });

  const create = () => screen.getByText('Créer le code') as HTMLButtonElement;
  await waitFor(() => expect(create().disabled).toBe(false));
  fireEvent.click(create());
  expect(await screen.findByText('2 photos pas encore sur le serveur du cabinet. Attendez la fin de la synchronisation, puis recommencez.')).toBeTruthy();
  await waitFor(() => expect(calls(fake, 'envoi_annuler_code')).toEqual([{ practitionerId: 'P1', remote: { relayUrl: RELAY, receiverId: 'r1', token: 'T' }, id: 'e1' }]));
  expect(create()).toBeTruthy();
  expect(calls(fake, 'envoi_creer_code')[0]).toEqual({
    practitionerId: 'P1',
    remote: { relayUrl: RELAY, receiverId: 'r1', token: 'T' },
    serveurs: [{ id: 'r1', envoiAlias: 'K7Q2M' }],
    photoIds: ['a', 'b', 'c', 'd', 'e'],
    titre: 'Bilan proposé',
    garderIdentite: false,
    jours: 7,
    emetteur: 'Dr Zoé Martin',
  });

  fireEvent.click(create());
  expect(await screen.findByTestId('envoi-code')).toBeTruthy();
  expect(screen.getByTestId('envoi-code').textContent).toBe('ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2');
  expect(calls(fake, 'envoi_annuler_code')).toHaveLength(1);

  vi.useFakeTimers();
  fireEvent.click(screen.getByText('Copier le code'));
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
  expect(screen.getByText('Code copié')).toBeTruthy();
  act(() => vi.advanceTimersByTime(2000));
  expect(screen.getByText('Copier le code')).toBeTruthy();
  fireEvent.click(screen.getByText('Copier un message pour le confrère'));
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
  expect(screen.getByText('Message copié')).toBeTruthy();
  expect(writes[0]).toBe('ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2');
  expect(writes[1]).toContain('Je vous envoie le cas « Bilan proposé » (5 photos)');
});

test('without an office server sending to a colleague is not offered', async () => {
  const fake = catalogReady({
    receiver_sync_now: () => {
      throw "Ce poste n'est pas appairé au serveur du cabinet.";
    },
    envoi_apercu: () => PREVIEW,
  });
  const { container } = render(wrap(<SendCaseButton photoIds={['a', 'b']} title="Bilan ortho" />));
  await waitFor(() => expect(calls(fake, 'receiver_sync_now').length).toBeGreaterThan(0));
  await act(async () => undefined);
  expect(container.textContent).not.toContain('Envoyer à un confrère');
});

test('a package file is written with its progress', async () => {
  let finish: (v: unknown) => void = () => undefined;
  const fake = catalogReady({
    envoi_apercu: () => ({ ...PREVIEW, photos: 2, avertissements: [] }),
    envoi_ecrire: () => new Promise((r) => (finish = r)),
  });
  const saved: Record<string, unknown>[] = [];
  (window.__OSTREL__ as unknown as Record<string, unknown>).dialog = {
    save: async (o: Record<string, unknown>) => {
      saved.push(o);
      return '/home/zoe/Bilan ortho.ostrel';
    },
  };
  render(wrap(<SendCaseButton photoIds={['a', 'b']} title="Bilan ortho" />));
  fireEvent.click(await screen.findByText('Envoyer à un confrère'));
  fireEvent.click(screen.getByText('Par fichier'));
  const save = screen.getByText('Enregistrer le fichier…') as HTMLButtonElement;
  await waitFor(() => expect(save.disabled).toBe(false));
  fireEvent.click(save);
  await waitFor(() => expect(calls(fake, 'envoi_ecrire')).toHaveLength(1));
  expect(saved[0].defaultPath).toBe('Bilan ortho.ostrel');
  expect(calls(fake, 'envoi_ecrire')[0]).toEqual({ photoIds: ['a', 'b'], titre: 'Bilan ortho', garderIdentite: false, chemin: '/home/zoe/Bilan ortho.ostrel', emetteur: 'Dr Zoé Martin' });
  await waitFor(() => expect(fake.listenerCount('envoi:progression')).toBe(1));
  act(() => fake.emit('envoi:progression', { fait: 1024, total: 4096 }));
  expect(await screen.findByText('Enregistrement… 1,0 Ko sur 4,0 Ko')).toBeTruthy();
  await act(async () => finish({ chemin: '/home/zoe/Bilan ortho.ostrel', poids: 4200, photos: 2, avertissements: [] }));
  expect(await screen.findByText('Fichier enregistré : 2 photos, 4,1 Ko.')).toBeTruthy();
  expect(screen.getByTestId('envoi-written-path').textContent).toBe('/home/zoe/Bilan ortho.ostrel');
});

test('a missing original stops the file, and a cancelled write shows no error', async () => {
  const fake = catalogReady({
    envoi_apercu: () => ({ ...PREVIEW, photos: 2, fichiersIntrouvables: 1 }),
  });
  render(wrap(<SendCaseButton photoIds={['a', 'b']} title="" />));
  fireEvent.click(await screen.findByText('Envoyer à un confrère'));
  fireEvent.click(screen.getByText('Par fichier'));
  expect(await screen.findByText("1 fichier d'origine est introuvable sur ce poste : le fichier d'envoi ne peut pas être enregistré.")).toBeTruthy();
  expect((screen.getByText('Enregistrer le fichier…') as HTMLButtonElement).disabled).toBe(true);
  expect(calls(fake, 'envoi_ecrire')).toHaveLength(0);
});

test('receiving: the pasted code is tidied, refusals are worded, a cancelled pick-up is silent, then the case arrives', async () => {
  let pickUp: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
  const fake = catalogReady({
    envoi_lire_code: (a) => {
      if (a.code !== 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2') throw 'Code invalide';
      return 'K7Q2M';
    },
    envoi_retirer: () => new Promise((resolve, reject) => (pickUp = { resolve, reject })),
    envoi_retrait_annuler: () => {
      pickUp?.reject('Réception annulée.');
      return null;
    },
  });
  const opened: string[] = [];
  const applied: unknown[] = [];
  const onApplied = (e: Event) => applied.push((e as CustomEvent).detail);
  window.addEventListener('catalog:sync-applied', onApplied);
  let closed = 0;
  render(wrap(<ReceiveDialog onClose={() => closed++} openCase={(id) => opened.push(id)} />));
  const field = (await screen.findByLabelText('Code de partage')) as HTMLInputElement;
  expect(document.activeElement).toBe(field);
  const receive = screen.getByText('Recevoir') as HTMLButtonElement;
  fireEvent.change(field, { target: { value: 'abcde-fghjk lmnpq' } });
  expect(field.value).toBe('ABCDE-FGHJK-LMNPQ');
  expect(receive.disabled).toBe(true);
  fireEvent.change(field, { target: { value: ' abcde fghjk-lmnpq rstuv--wxyz2 999' } });
  expect(field.value).toBe('ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2');
  expect(receive.disabled).toBe(false);

  relayAnswer = () => new Response(JSON.stringify({ error: 'too_many_attempts' }), { status: 429 });
  fireEvent.click(receive);
  expect(await screen.findByText("Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.")).toBeTruthy();
  expect(central.filter((r) => r.path === '/api/envoi/relais').map((r) => r.body)).toEqual([{ alias: 'K7Q2M' }]);
  relayAnswer = () => new Response(JSON.stringify({}), { status: 200 });
  fireEvent.click(receive);
  expect(await screen.findByText('Le cabinet de votre confrère ne permet pas encore la réception par code.')).toBeTruthy();

  relayAnswer = () => new Response(JSON.stringify({ relay_url: RELAY }), { status: 200 });
  fireEvent.click(receive);
  await waitFor(() => expect(calls(fake, 'envoi_retirer')).toEqual([{ code: 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2', relayUrl: RELAY }]));
  await waitFor(() => expect(fake.listenerCount('envoi:retrait')).toBe(1));
  act(() => fake.emit('envoi:retrait', { etape: 'photos', fait: 1024, total: 4096 }));
  expect(await screen.findByText('1,0 Ko sur 4,0 Ko')).toBeTruthy();
  expect(screen.queryByText('Annuler')).toBeNull();
  fireEvent.click(screen.getByText('Arrêter la réception'));
  await waitFor(() => expect(screen.queryByText('Arrêter la réception')).toBeNull());
  expect(screen.queryByRole('alert')).toBeNull();
  expect(closed).toBe(0);

  fireEvent.click(screen.getByText('Recevoir'));
  await waitFor(() => expect(calls(fake, 'envoi_retirer')).toHaveLength(2));
  await act(async () => pickUp?.resolve({ casId: 'cas-1', titre: 'Bilan', photos: 3, dejaPresent: false, fichiersNonRanges: 0, photosTouchees: ['a', 'b', 'c'], emetteur: 'Dr Zoé Martin' }));
  await waitFor(() => expect(closed).toBe(1));
  window.removeEventListener('catalog:sync-applied', onApplied);
  expect(opened).toEqual(['cas-1']);
  expect(applied).toEqual([{ pulled: 3, editedPhotos: [] }]);
});

test('"Mes envois" lists the sendings and withdraws a waiting code after its confirmation', async () => {
  let list = [
    { id: 'e1', titre: 'Bilan', creeLe: '2026-12-17 09:00:00', expireLe: '2026-12-24 09:00:00', etat: 'attente', retireLe: null, photos: 3, poids: 3145728, octetsServis: 0, identiteGardee: false },
    { id: 'e2', titre: 'Implant', creeLe: '2026-12-10 09:00:00', expireLe: '2026-12-17 09:00:00', etat: 'retire', retireLe: '2026-12-11 10:00:00', photos: 1, poids: 2048, octetsServis: 2048, identiteGardee: true },
  ];
  let fail = false;
  const fake = catalogReady({
    envoi_mes_envois: () => {
      if (fail) throw 'Serveur du cabinet injoignable : connexion refusée';
      return list;
    },
    envoi_annuler_code: (a) => {
      list = list.map((e) => (e.id === a.id ? { ...e, etat: 'annule' } : e));
      return null;
    },
  });
  render(wrap(<MySendingsDialog practitionerId="P1" onClose={() => undefined} />));
  expect(await screen.findByText('Bilan')).toBeTruthy();
  expect(screen.getByText('En attente')).toBeTruthy();
  expect(screen.getByText('Reçu')).toBeTruthy();
  expect(screen.getAllByText('Annuler le code')).toHaveLength(1);
  fireEvent.click(screen.getByText('Annuler le code'));
  expect(await screen.findByText('Votre confrère ne pourra plus recevoir « Bilan ». Il faudra créer un nouveau code pour le lui envoyer.')).toBeTruthy();
  fireEvent.click(screen.getByText('Garder'));
  await waitFor(() => expect(screen.queryByText('Annuler ce code ?')).toBeNull());
  expect(calls(fake, 'envoi_annuler_code')).toHaveLength(0);
  fireEvent.click(screen.getByText('Annuler le code'));
  const confirm = await screen.findAllByText('Annuler le code');
  fail = true;
  fireEvent.click(confirm[confirm.length - 1]);
  await waitFor(() => expect(calls(fake, 'envoi_annuler_code')).toHaveLength(1));
  expect(calls(fake, 'envoi_annuler_code')[0].id).toBe('e1');
  // The reload failed: the error is shown and the list keeps its content.
  expect(await screen.findByText('Serveur du cabinet injoignable : connexion refusée')).toBeTruthy();
  expect(screen.getByText('Implant')).toBeTruthy();
});
