import { act, renderHook, waitFor } from '@testing-library/react';
import { useDeepLink } from '../src/app/deeplink/useDeepLink';
import { resetToasts, currentToasts } from '../src/foundation/toast';
import { flush, installFakeBridge } from './fakeBridge';

const durand = { id: 'p-durand', nom: 'Durand', prenom: 'Alice', dateNaissance: '1975-05-04', externalId: 'EXT-7', externalSystem: 'logos', sameNames: true, dateRelation: 'same' };

function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const fake = installFakeBridge({
    get_startup_deeplink: () => 'ostrel://patient?id=EXT-7&system=LOGOS&nom=Durand&prenom=Alice',
    patient_find_by_external: (a) => (a.externalId === 'EXT-7' && a.externalSystem === 'logos' ? durand : null),
    patient_search_by_name: () => [],
    ...handlers,
  });
  return fake;
}

beforeEach(() => {
  resetToasts();
  localStorage.clear();
});

test('links wait for the catalog and are routed once it is ready, in arrival order; a repeat of the start-up link is dropped', async () => {
  const fake = setup({});
  const { result, rerender } = renderHook(({ ready }) => useDeepLink({ catalogReady: ready }), { initialProps: { ready: false } });
  await flush();
  await act(async () => {
    fake.emit('deep-link://new-url', ['ostrel://patient?id=EXT-7&system=LOGOS&nom=Durand&prenom=Alice']);
    fake.emit('deep-link://new-url', 'ostrel://patient?id=N-1&system=julie&nom=Neuf&prenom=Paul');
    await flush();
  });
  expect(fake.calls.filter((c) => c.cmd === 'patient_find_by_external')).toHaveLength(0);
  rerender({ ready: true });
  await waitFor(() => expect(result.current.shouldOpenCreateForm).toBe(true));
  const finds = fake.calls.filter((c) => c.cmd === 'patient_find_by_external').map((c) => c.args.externalId);
  expect(finds).toEqual(['EXT-7', 'N-1']);
  expect(result.current.prefillData).toMatchObject({ external_id: 'N-1', external_system: 'julie', nom: 'Neuf', prenom: 'Paul' });
  const logs = fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => String(c.args.message));
  expect(logs).toContain('[DeepLink] ostrel://patient reçu en double (< 2 s), ignoré');
  expect(logs).toContain('[DeepLink] catalogue ouvert, rejeu de 2 lien(s) en attente');
  expect(logs.some((l) => l.includes('Durand') || l.includes('Alice'))).toBe(false);
});

test('a linked patient whose identity changed raises the dialog once; keeping it silences the same difference', async () => {
  const renamed = { ...durand, nom: 'Durand-Petit' };
  const fake = setup({ patient_find_by_external: () => renamed });
  const first = renderHook(() => useDeepLink({ catalogReady: true }));
  await waitFor(() => expect(first.result.current.identityMismatch).not.toBeNull());
  expect(first.result.current.identityMismatch?.difference).toEqual({ names: true, date: false });
  act(() => first.result.current.keepIdentityMismatch());
  expect(first.result.current.identityMismatch).toBeNull();
  first.unmount();
  const again = renderHook(() => useDeepLink({ catalogReady: true }));
  await waitFor(() => expect(again.result.current.shouldNavigateToPatient).toBe(true));
  expect(again.result.current.identityMismatch).toBeNull();
  const logs = fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => String(c.args.message));
  expect(logs).toContain('[DeepLink] patient logos/EXT-7 : identité différente de la fiche (noms), déjà gardée telle quelle');
});

test('a photo link whose command is not available yet is an ordinary error toast; "catalogue non ouvert" queues it', async () => {
  let answer: unknown = 'Commande photo_locate pas encore disponible';
  const fake = setup({
    get_startup_deeplink: () => null,
    photo_locate: () => {
      throw answer;
    },
  });
  const { result, rerender } = renderHook(({ ready }) => useDeepLink({ catalogReady: ready }), { initialProps: { ready: true } });
  await flush();
  await act(async () => {
    fake.emit('deep-link://new-url', ['ostrel://photo?id=ph-1']);
    await flush();
  });
  expect(currentToasts()[0]).toMatchObject({ title: 'Photo non ouverte', variant: 'destructive' });
  answer = 'Catalogue non ouvert';
  await act(async () => {
    fake.emit('deep-link://new-url', ['ostrel://photo?id=ph-2']);
    await flush();
  });
  expect(fake.calls.filter((c) => c.cmd === 'photo_locate')).toHaveLength(2);
  answer = null;
  fake.handlers.photo_locate = () => ({ photoId: 'ph-2', patientId: 'p', sessionId: 's' });
  rerender({ ready: false });
  rerender({ ready: true });
  await waitFor(() => expect(result.current.photoToOpen).toMatchObject({ photoId: 'ph-2' }));
});

test('a reset-password link hands its token to the login screen', async () => {
  const fake = setup({ get_startup_deeplink: () => null });
  const seen: unknown[] = [];
  const on = (e: Event) => seen.push((e as CustomEvent).detail);
  window.addEventListener('reset-password', on);
  renderHook(() => useDeepLink({ catalogReady: false }));
  await flush();
  await act(async () => {
    fake.emit('deep-link://new-url', ['ostrel://reset-password?token=t0k']);
    await flush();
  });
  window.removeEventListener('reset-password', on);
  expect(seen).toEqual([{ token: 't0k' }]);
});

test('"Mettre à jour la fiche" renames the patient, then its export folder follows from the old names to the new ones', async () => {
  const renamed = { ...durand, nom: 'Durand-Petit' };
  const fake = setup({ patient_find_by_external: () => renamed, patient_update: () => null });
  const moved: unknown[] = [];
  const afterRename = async (id: string, old: { nom: string; prenom: string }, now: { nom: string; prenom: string }) => {
    moved.push([id, old, now, fake.calls.some((c) => c.cmd === 'patient_update')]);
  };
  const { result } = renderHook(() => useDeepLink({ catalogReady: true, afterRename }));
  await waitFor(() => expect(result.current.identityMismatch).not.toBeNull());
  await act(async () => {
    await result.current.updateFromIdentityMismatch();
  });
  expect(moved).toEqual([['p-durand', { nom: 'Durand-Petit', prenom: 'Alice' }, { nom: 'Durand', prenom: 'Alice' }, true]]);
  expect(result.current.identityMismatch).toBeNull();
});
