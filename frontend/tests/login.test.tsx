import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { AuthProvider, DEMO_EMAIL, useAuth } from '../src/app/auth/AuthContext';
import { Login } from '../src/app/auth/Login';
import { resetCentralApi, setCentralApiDeps } from '../src/app/auth/centralApi';
import { MessageDialogProvider, MessageDialogRenderer } from '../src/app/ui/MessageDialogs';
import { installFakeBridge } from './fakeBridge';

function central(routes: Record<string, (body: Record<string, unknown>) => [number, unknown]>) {
  const seen: { path: string; body: Record<string, unknown> }[] = [];
  setCentralApiDeps({
    baseUrl: () => 'https://central.test',
    hardwareId: async () => 'HW',
    sleep: async () => undefined,
    pageFetch: null,
    shellFetch: async (url, init) => {
      const path = url.replace('https://central.test', '');
      const body = init.body ? (JSON.parse(String(init.body)) as Record<string, unknown>) : {};
      seen.push({ path, body });
      const r = routes[path];
      if (!r) return new Response('{}', { status: 404 });
      const [status, answer] = r(body);
      return new Response(JSON.stringify(answer), { status });
    },
  });
  return seen;
}

function Who() {
  const { user } = useAuth();
  return <div data-testid="who">{user ? user.email : 'personne'}</div>;
}

function mount() {
  return render(
    <AuthProvider>
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <Who />
        <Login />
      </MessageDialogProvider>
    </AuthProvider>,
  );
}

const me = { id: 'u', email: DEMO_EMAIL, role: 'practitioner', practitioner: { id: 'P' } };

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
});
afterEach(() => setCentralApiDeps(null));

test('the demo account sets the demo flag; the saving prompt saves the pair; the user becomes current', async () => {
  const fake = installFakeBridge({
    disk_space_status: () => ({ low: false, free: 10e9 }),
    get_credentials: () => null,
    get_hardware_id: () => 'HW',
    save_credentials: () => null,
  });
  const seen = central({ '/auth/login': () => [200, { token: 'T', refreshToken: 'R' }], '/auth/me': () => [200, me], '/api/legal/status': () => [200, { pending: [] }] });
  mount();
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: DEMO_EMAIL.toUpperCase() } });
  fireEvent.change(screen.getByLabelText('Mot de passe'), { target: { value: 'demo1234' } });
  fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
  await screen.findByText('Voulez-vous sauvegarder ces identifiants ?');
  expect(localStorage.getItem('ostrel_demo_mode')).toBe('true');
  fireEvent.click(screen.getByRole('button', { name: 'Oui, sauvegarder' }));
  await waitFor(() => expect(screen.getByTestId('who').textContent).toBe(DEMO_EMAIL));
  const login = seen.find((s) => s.path === '/auth/login')!;
  expect(login.body).toMatchObject({ email: DEMO_EMAIL.toUpperCase(), password: 'demo1234', hardware_id: 'HW', device_info: { platform: 'linux' } });
  expect(login.body).not.toHaveProperty('client_metrics');
  const saves = fake.calls.filter((c) => c.cmd === 'save_credentials').map((c) => c.args.domain);
  expect(saves).toContain('localhost');
  expect(localStorage.getItem('ostrel:poste-compte')).toBe('1');
  expect(JSON.stringify(localStorage)).not.toContain('"T"');
});

test('another account clears the demo flag; a wrong password shows the form text', async () => {
  localStorage.setItem('ostrel_demo_mode', 'true');
  installFakeBridge({ disk_space_status: () => ({ low: false, free: 1 }), get_credentials: () => null, get_hardware_id: () => 'HW' });
  central({ '/auth/login': () => [401, { error: 'Identifiants invalides' }] });
  mount();
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'zoe@cabinet.test' } });
  fireEvent.change(screen.getByLabelText('Mot de passe'), { target: { value: 'x' } });
  fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
  expect(await screen.findByText('Identifiant ou mot de passe invalide.')).toBeTruthy();
  expect(localStorage.getItem('ostrel_demo_mode')).toBeNull();
});

test('a low disk shows its message under the form; the guest entry disappears once an account signed in here', async () => {
  installFakeBridge({ disk_space_status: () => ({ low: true, free: 200 * 1024 * 1024 }), get_credentials: () => null });
  central({});
  const first = mount();
  expect(await screen.findByText(/presque plein \(200 Mo libres\)/)).toBeTruthy();
  expect(screen.getByRole('button', { name: "J'ai reçu un code de partage" })).toBeTruthy();
  first.unmount();
  localStorage.setItem('ostrel:poste-compte', '1');
  mount();
  await act(async () => undefined);
  expect(screen.queryByRole('button', { name: "J'ai reçu un code de partage" })).toBeNull();
});

test('a first password must be changed: 5 characters keep the button disabled', async () => {
  installFakeBridge({ disk_space_status: () => ({ low: false, free: 1 }), get_credentials: () => null, get_hardware_id: () => 'HW' });
  central({ '/auth/login': () => [200, { must_change_password: true, change_token: 'C' }] });
  mount();
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'new@cabinet.test' } });
  fireEvent.change(screen.getByLabelText('Mot de passe'), { target: { value: 'initial' } });
  fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
  expect(await screen.findByText('Le mot de passe initial doit être changé avant de continuer.')).toBeTruthy();
  const button = screen.getByRole('button', { name: 'Changer le mot de passe' }) as HTMLButtonElement;
  fireEvent.change(screen.getByLabelText('Nouveau mot de passe'), { target: { value: '12345' } });
  fireEvent.change(screen.getByLabelText('Confirmer le mot de passe'), { target: { value: '12345' } });
  expect(button.disabled).toBe(true);
  expect(screen.getByText('Le mot de passe doit contenir au moins 6 caractères')).toBeTruthy();
  fireEvent.change(screen.getByLabelText('Nouveau mot de passe'), { target: { value: '123456' } });
  fireEvent.change(screen.getByLabelText('Confirmer le mot de passe'), { target: { value: '123456' } });
  expect(button.disabled).toBe(false);
});

test('a reset link: an used token is refused; a valid one changes the password and signs in with it', async () => {
  const fake = installFakeBridge({ disk_space_status: () => ({ low: false, free: 1 }), get_credentials: () => null, get_hardware_id: () => 'HW', save_credentials: () => null });
  const seen = central({
    '/auth/verify-reset-token/used': () => [200, { valid: false, reason: 'already_used' }],
    '/auth/verify-reset-token/good': () => [200, { valid: true, email: 'zoe@cabinet.test' }],
    '/auth/reset-password/good': () => [200, { email: 'zoe@cabinet.test' }],
    '/auth/login': () => [200, { token: 'T2', refreshToken: 'R2' }],
    '/auth/me': () => [200, { ...me, email: 'zoe@cabinet.test' }],
    '/api/legal/status': () => [200, { pending: [] }],
  });
  mount();
  await act(async () => {
    window.dispatchEvent(new CustomEvent('reset-password', { detail: { token: 'used' } }));
  });
  expect(await screen.findByText('Ce lien a déjà été utilisé')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Retour à la connexion' }));
  await act(async () => {
    window.dispatchEvent(new CustomEvent('reset-password', { detail: { token: 'good' } }));
  });
  await screen.findByText('Choisissez un nouveau mot de passe pour votre compte.');
  fireEvent.change(screen.getByLabelText('Nouveau mot de passe'), { target: { value: 'nouveau1' } });
  fireEvent.change(screen.getByLabelText('Confirmer le mot de passe'), { target: { value: 'nouveau1' } });
  expect(screen.getByText('Les mots de passe correspondent')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser' }));
  expect(await screen.findByText('Votre mot de passe a été réinitialisé avec succès.')).toBeTruthy();
  expect(seen.find((s) => s.path === '/auth/reset-password/good')?.body).toEqual({ new_password: 'nouveau1' });
  expect(seen.find((s) => s.path === '/auth/login')?.body).toEqual({ email: 'zoe@cabinet.test', password: 'nouveau1' });
  expect(fake.calls.filter((c) => c.cmd === 'save_credentials').map((c) => c.args)).toContainEqual({ domain: 'localhost', email: 'zoe@cabinet.test', password: 'nouveau1' });
  await waitFor(() => expect(screen.getByTestId('who').textContent).toBe('zoe@cabinet.test'), { timeout: 3000 });
});
