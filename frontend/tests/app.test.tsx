import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import App from '../src/app/App';
import { resetCentralApi } from '../src/app/auth/centralApi';
import { forgetStores } from '../src/foundation/stores';
import { resetToasts, subscribeToasts } from '../src/foundation/toast';
import { installFakeBridge, signInPractitioner } from './fakeBridge';

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
  resetToasts();
  forgetStores();
});

function catalogBackend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const owners: Record<string, string> = {};
  return installFakeBridge({
    get_credentials: () => null,
    disk_space_status: () => ({ low: false, free: 5e10 }),
    get_startup_deeplink: () => null,
    catalog_owner: (a) => owners[String(a.path)] ?? null,
    catalog_get_default_path: (a) => `/home/u/Pictures/Ostrel${a.label ? ` ${String(a.label)}` : ''}`,
    catalog_create: (a) => {
      const p = a.params as { path: string; practitioner_id: string };
      owners[p.path] = p.practitioner_id;
      return { path: p.path };
    },
    catalog_open: (a) => String(a.path) in owners,
    catalog_get_stats: () => ({ patientsCount: 0, photosCount: 0, sessionsCount: 0 }),
    patient_list: () => [],
    ...extra,
  });
}

test('the guest entry on a fresh workstation prepares the received-cases catalog and asks for the code', async () => {
  const fake = catalogBackend();
  const asked: Event[] = [];
  const onReceive = (e: Event) => asked.push(e);
  window.addEventListener('envoi:recevoir', onReceive);
  render(<App />);
  fireEvent.click(await screen.findByRole('button', { name: "J'ai reçu un code de partage" }));
  await screen.findByText('Invité');
  window.removeEventListener('envoi:recevoir', onReceive);
  expect(localStorage.getItem('ostrel_guest')).toBe('1');
  expect(fake.stores['catalog-config.json']).toEqual({ 'catalogPath:__invite__': '/home/u/Pictures/Ostrel Envois reçus' });
  const create = fake.calls.find((c) => c.cmd === 'catalog_create');
  expect(create?.args).toEqual({ params: { path: '/home/u/Pictures/Ostrel Envois reçus', practitioner_id: 'invite-ostrel' } });
  await waitFor(() => expect(asked).toHaveLength(1));
});

test('a guest whose catalog cannot be prepared gets the guest error and can go back to the login', async () => {
  localStorage.setItem('ostrel_guest', '1');
  catalogBackend({
    catalog_create: () => {
      throw 'Disque plein';
    },
  });
  render(<App />);
  expect(await screen.findByText('Impossible de préparer le dossier des envois reçus sur cet ordinateur.')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Retour à la connexion' }));
  await screen.findByText('Connexion Praticien');
  expect(localStorage.getItem('ostrel_guest')).toBeNull();
});

const NEWS = 'Quoi de neuf dans Ostrel 0.15.1';
const quiet = () => new Promise((r) => setTimeout(r, 80));
const closeToast = (title: string) =>
  fireEvent.click(within(screen.getByText(title).closest('li') as HTMLElement).getByRole('button', { name: 'Fermer' }));
/** The titles of every toast shown from now on, in order. */
function toastTitles(): string[] {
  const titles: string[] = [];
  const off = subscribeToasts((list) => {
    const t = list[0];
    if (t?.open && typeof t.title === 'string' && titles[titles.length - 1] !== t.title) titles.push(t.title);
  });
  afterEachOff.push(off);
  return titles;
}
const afterEachOff: (() => void)[] = [];
afterEach(() => afterEachOff.splice(0).forEach((off) => off()));

const packageAtStart = {
  envoi_fichier_demarrage: () => '/recus/Bilan.ostrel',
  envoi_lire_manifeste: () => ({ titre: 'Bilan', photos: 2 }),
  envoi_importer: () => ({ casId: 'case-1', titre: 'Bilan', photos: 2, dejaPresent: false }),
};

test("a guest opening a package at start sees its toast, and never the what's-new one", async () => {
  catalogBackend(packageAtStart);
  const shown = toastTitles();
  render(<App />);
  await screen.findByText('Envoi ouvert');
  expect(screen.getByText('« Bilan » : 2 photos.')).toBeTruthy();
  closeToast('Envoi ouvert');
  await quiet();
  expect(shown).toEqual(['Envoi ouvert']);
  expect(localStorage.getItem('ostrel_last_seen_version')).toBeNull();
});

describe('signed in', () => {
  beforeEach(signInPractitioner);
  afterEach(async () => {
    const { setCentralApiDeps } = await import('../src/app/auth/centralApi');
    setCentralApiDeps(null);
  });

  test("the what's-new toast leads to the news tab, which stores the version; it does not come back after", async () => {
    const fake = catalogBackend({ catalog_owner: () => 'P1', catalog_open: () => true });
    fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
    const first = render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Voir les nouveautés' }));
    expect(await screen.findByText('Les mises à jour s\'installent automatiquement. Cette page récapitule ce qui change pour vous à chaque version.')).toBeTruthy();
    expect(screen.getByText('votre version')).toBeTruthy();
    await waitFor(() => expect(localStorage.getItem('ostrel_last_seen_version')).toBe('0.15.1'));
    first.unmount();
    resetToasts();
    render(<App />);
    await screen.findByText('Patients');
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText('Quoi de neuf dans Ostrel 0.15.1')).toBeNull();
  });

  test("the what's-new toast waits for the wizard to end, and closing it counts as seen", async () => {
    const fake = catalogBackend({ catalog_owner: () => 'P1', catalog_open: () => true });
    const wizard = render(<App />);
    await screen.findByText('Configuration du catalogue');
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText('Quoi de neuf dans Ostrel 0.15.1')).toBeNull();
    wizard.unmount();
    forgetStores();
    fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
    const first = render(<App />);
    await screen.findByText('Quoi de neuf dans Ostrel 0.15.1');
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(localStorage.getItem('ostrel_last_seen_version')).toBe('0.15.1');
    first.unmount();
    resetToasts();
    render(<App />);
    await screen.findByText('Patients');
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText('Quoi de neuf dans Ostrel 0.15.1')).toBeNull();
  });

  test("a package opened at start: its toast first, the what's-new toast once it has been seen", async () => {
    const fake = catalogBackend({ catalog_owner: () => 'P1', catalog_open: () => true, ...packageAtStart });
    fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
    const shown = toastTitles();
    render(<App />);
    await screen.findByText('Envoi ouvert');
    await quiet();
    expect(screen.getByText('Envoi ouvert')).toBeTruthy();
    expect(screen.queryByText(NEWS)).toBeNull();
    closeToast('Envoi ouvert');
    await screen.findByText(NEWS);
    expect(shown).toEqual(['Envoi ouvert', NEWS]);
    expect(fake.calls.filter((c) => c.cmd === 'envoi_importer')).toHaveLength(1);
  });

  test('Ctrl+E opens the export page, except from a text field', async () => {
    const fake = catalogBackend({ catalog_owner: () => 'P1', catalog_open: () => true });
    fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
    localStorage.setItem('ostrel_last_seen_version', '0.15.1');
    render(<App />);
    const search = await screen.findByPlaceholderText('Rechercher ou créer un patient…');
    fireEvent.keyDown(search, { key: 'e', ctrlKey: true });
    expect(screen.queryByRole('heading', { name: 'Export' })).toBeNull();
    fireEvent.keyDown(window, { key: 'e', ctrlKey: true });
    expect(await screen.findByRole('heading', { name: 'Export' })).toBeTruthy();
  });
});
