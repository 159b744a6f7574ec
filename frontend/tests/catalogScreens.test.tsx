import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { AuthProvider } from '../src/app/auth/AuthContext';
import { resetCentralApi, setCentralApiDeps } from '../src/app/auth/centralApi';
import { CatalogProvider, useCatalog } from '../src/app/catalog/CatalogContext';
import { CatalogWizard } from '../src/app/catalog/CatalogWizard';
import { ProfilePage } from '../src/app/pages/ProfilePage';
import { forgetStores } from '../src/foundation/stores';
import { flush, installFakeBridge, signInPractitioner } from './fakeBridge';

function State() {
  const { state, catalogPath } = useCatalog();
  return <div data-testid="state">{`${state}|${catalogPath ?? ''}`}</div>;
}

function wrap(children: ReactNode) {
  return (
    <AuthProvider>
      <CatalogProvider>
        <State />
        {children}
      </CatalogProvider>
    </AuthProvider>
  );
}

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
  forgetStores();
  return signInPractitioner();
});
afterEach(() => setCentralApiDeps(null));

test("the wizard for a colleague's catalog: personal welcome, a free sibling proposed, creation errors return to the location step", async () => {
  let createFails = true;
  const fake = installFakeBridge({
    get_credentials: () => null,
    catalog_owner: (a) => (a.path === '/cab/Ostrel' ? 'colleague' : null),
    catalog_get_default_path: (a) => `/home/u/Pictures/Ostrel ${String(a.label)}`,
    catalog_create: () => {
      if (createFails) throw 'Permission refusée';
      return null;
    },
    catalog_get_stats: () => ({}),
  });
  fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
  render(wrap(<CatalogWizard />));
  await waitFor(() => expect(screen.getByTestId('state').textContent).toBe('foreign_owner|/home/u/Pictures/Ostrel Zoé Martin'));
  expect(screen.getByText('Votre catalogue personnel')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Commencer' }));
  const field = (await screen.findByLabelText('Dossier du catalogue')) as HTMLInputElement;
  expect(field.value).toBe('/home/u/Pictures/Ostrel Zoé Martin');
  fireEvent.change(field, { target: { value: '  ' } });
  expect((screen.getByRole('button', { name: 'Créer le catalogue' }) as HTMLButtonElement).disabled).toBe(true);
  fireEvent.change(field, { target: { value: '/home/u/Mon catalogue' } });
  fireEvent.click(screen.getByRole('button', { name: 'Créer le catalogue' }));
  expect(await screen.findByText('Permission refusée')).toBeTruthy();
  expect(screen.getByText('Emplacement du catalogue')).toBeTruthy();
  createFails = false;
  fireEvent.click(screen.getByRole('button', { name: 'Créer le catalogue' }));
  expect(await screen.findByText('Catalogue créé avec succès !')).toBeTruthy();
  expect(fake.stores['catalog-config.json']['catalogPath:P1']).toBe('/home/u/Mon catalogue');
  expect(fake.calls.filter((c) => c.cmd === 'catalog_open').map((c) => c.args.path)).not.toContain('/cab/Ostrel');
});

test('catalog management: a copy without switching reports its progress and leaves the active catalog', async () => {
  const fake = installFakeBridge({
    get_credentials: () => null,
    catalog_owner: () => 'P1',
    catalog_open: () => true,
    catalog_get_stats: () => ({}),
    catalog_copy_to: async () => {
      await new Promise((r) => setTimeout(r, 0));
      fake.emit('catalog_copy_progress', { copiedBytes: 1536, totalBytes: 3 * 1024 * 1024, currentFile: 'media/a.jpg', percentage: 50 });
      await new Promise((r) => setTimeout(r, 20));
      return null;
    },
  });
  fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
  render(wrap(<ProfilePage initialTab={null} />));
  await waitFor(() => expect(screen.getByTestId('state').textContent).toBe('ready|/cab/Ostrel'));
  fireEvent.change(screen.getByPlaceholderText('Dossier de destination…'), { target: { value: ' /sauvegarde ' } });
  fireEvent.click(screen.getByLabelText('Utiliser cette copie comme catalogue actif après la copie'));
  expect(screen.getByText('Mode sauvegarde : la copie est créée mais le catalogue actif reste inchangé.')).toBeTruthy();
  await flush();
  fireEvent.click(screen.getByRole('button', { name: 'Sauvegarder (sans basculer)' }));
  expect(await screen.findByText('50 % — 1,5 Ko / 3,0 Mo — media/a.jpg')).toBeTruthy();
  expect(await screen.findByText('Sauvegarde terminée. Le catalogue actif reste inchangé.')).toBeTruthy();
  expect(fake.calls.find((c) => c.cmd === 'catalog_copy_to')?.args).toEqual({ destPath: '/sauvegarde', switchToDestination: false });
  expect(screen.queryByRole('button', { name: 'Redémarrer Ostrel' })).toBeNull();
  expect(screen.getByTestId('state').textContent).toBe('ready|/cab/Ostrel');
  expect(fake.listenerCount('catalog_copy_progress')).toBe(0);
});
