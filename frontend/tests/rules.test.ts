import { gateFor } from '../src/app/gates';
import { loginErrorMessage } from '../src/app/auth/loginErrors';
import { passwordProblem } from '../src/app/auth/Login';
import { editorLeaveTarget, isExportShortcut, initialNav, withPage, type NavState } from '../src/app/navigation';
import { romexisToast } from '../src/app/App';
import { formatSize } from '../src/app/pages/ProfilePage';
import { sanitizeHtml } from '../src/app/auth/sanitizeHtml';

const base = { authLoading: false, isChecking: false, hasUser: true, legalPending: 0, catalogState: 'ready' as const, isGuest: false };

describe('gate order', () => {
  test.each([
    ['account loading', { authLoading: true, hasUser: false }, 'loading'],
    ['catalog check running, even with terms pending', { isChecking: true, legalPending: 2 }, 'loading'],
    ['no user', { hasUser: false, catalogState: 'unavailable' }, 'login'],
    ['legal terms come before the catalog', { legalPending: 1, catalogState: 'unavailable' }, 'legal'],
    ['unavailable catalog', { catalogState: 'unavailable' }, 'unavailable'],
    ['guest with a catalog not ready', { isGuest: true, catalogState: 'error' }, 'guest-error'],
    ['not configured', { catalogState: 'not_configured' }, 'wizard'],
    ['foreign owner', { catalogState: 'foreign_owner' }, 'wizard'],
    ['error', { catalogState: 'error' }, 'wizard'],
    ['practitioner-less account waits with the layout', { catalogState: 'loading' }, 'layout'],
    ['ready', {}, 'layout'],
    ['the wizard stays until its last step once the catalog is created', { setupInProgress: true }, 'wizard'],
  ] as const)('%s', (_n, over, gate) => {
    expect(gateFor({ ...base, ...over })).toBe(gate);
  });
});

describe('login error texts', () => {
  const disk = { low: true, free: 300 * 1024 * 1024 };
  test.each([
    ['disk almost full and service unreachable: the disk message wins', { code: 'NETWORK_ERROR' }, disk, true, /presque plein \(300 Mo libres\)/, 'alert'],
    ['time-out', { code: 'TIMEOUT' }, null, true, /^Le serveur met trop de temps à répondre/, 'server'],
    ['unreachable, online', { code: 'NETWORK_ERROR' }, null, true, /^Le serveur ne répond pas/, 'server'],
    ['Failed to fetch, offline', { message: 'Failed to fetch' }, null, false, /^Vous n'êtes pas connecté à internet\.$/, 'network'],
    ['400', { status: 400 }, disk, true, /^Veuillez renseigner votre email et mot de passe\.$/, 'alert'],
    ['401', { status: 401 }, null, true, /^Identifiant ou mot de passe invalide\.$/, 'alert'],
    ['403', { status: 403 }, null, true, /^Accès non autorisé/, 'alert'],
    ['502', { status: 502 }, null, true, /^Erreur serveur/, 'server'],
    ['other', { status: 418 }, null, true, /^Une erreur est survenue\. Veuillez réessayer\.$/, 'alert'],
  ] as const)('%s', (_n, err, d, online, re, icon) => {
    const r = loginErrorMessage(err, d, online);
    expect(r.message).toMatch(re);
    expect(r.icon).toBe(icon);
  });

  test.each([
    ['12345', '12345', 'Le mot de passe doit contenir au moins 6 caractères.'],
    ['123456', '123457', 'Les mots de passe ne correspondent pas.'],
    ['123456', '123456', null],
  ])('new password %s / %s', (pw, confirm, problem) => {
    expect(passwordProblem(pw, confirm)).toBe(problem);
  });
});

describe('navigation', () => {
  test('the library return is dropped on pages that cannot come back to it', () => {
    const withReturn = { ...initialNav, libraryReturn: { snapshot: 1 } };
    expect(withPage(withReturn, { page: 'trash' }).libraryReturn).toEqual({ snapshot: 1 });
    expect(withPage(withReturn, { page: 'profile' }).libraryReturn).toBeNull();
  });
  test('the session screen goes back to where it was opened from, across its own round trips', () => {
    const session = { id: 'S1', patientId: 'P1', openKey: 'S1:1' };
    const walk = (from: NavState['page'], ...steps: Partial<NavState>[]) =>
      steps.reduce<NavState>((s, p) => withPage(s, p), withPage({ ...initialNav, page: from }, { page: 'session-editor', editorParams: session }));
    // Opened from the home page's list or search: home, even after an export and the trash.
    const home = walk('patients', { page: 'export' }, { page: 'session-editor' }, { page: 'trash' }, { page: 'session-editor' });
    expect(editorLeaveTarget(home)).toEqual({ page: 'patients', patientId: null });
    // Opened from the patient page, then another session from the library: that session's patient.
    const fromPatient = walk('patient-detail', { page: 'session-editor', editorParams: { id: 'S2', patientId: 'P2' } });
    expect(fromPatient.editorFrom).toBe('patient-detail');
    expect(editorLeaveTarget(fromPatient)).toEqual({ page: 'patient-detail', patientId: 'P2' });
    // No patient (the library, a clinical case): home, never an empty patient page.
    expect(editorLeaveTarget(withPage({ ...initialNav, page: 'patient-detail' }, { page: 'session-editor', editorParams: { initialTab: 'library' } }))).toEqual({ page: 'patients', patientId: null });
    // Leaving forgets the origin.
    expect(withPage(home, { page: 'patients', editorParams: null }).editorFrom).toBeNull();
  });
  test.each([
    [{ key: 'e', ctrlKey: true, metaKey: false, shiftKey: false }, true],
    [{ key: 'E', ctrlKey: false, metaKey: true, shiftKey: false }, true],
    [{ key: 'e', ctrlKey: true, metaKey: false, shiftKey: true }, false],
    [{ key: 'e', ctrlKey: false, metaKey: false, shiftKey: false }, false],
  ])('export shortcut %j', (e, yes) => {
    expect(isExportShortcut(e)).toBe(yes);
  });
});

describe('Romexis notices', () => {
  test.each([
    [{ status: 'imported', imported: 1, patientLabel: 'DUPONT Zoé' }, { title: '1 radio Romexis ajoutée', description: 'DUPONT Zoé — séance « Radios Romexis »' }],
    [{ status: 'imported', imported: 3 }, { title: '3 radios Romexis ajoutées', description: 'le patient — séance « Radios Romexis »' }],
    [{ status: 'already', patientLabel: 'X' }, { title: 'Radio déjà dans Ostrel', description: 'X' }],
    [{ status: 'error', message: 'Patient introuvable' }, { title: 'Radio Romexis non rangée', description: 'Patient introuvable', variant: 'destructive' }],
  ])('%j', (p, expected) => {
    expect(romexisToast(p)).toEqual(expected);
  });
});

test.each([
  [0, '0 o'],
  [512, '512,0 o'],
  [1536, '1,5 Ko'],
  [5 * 1024 ** 3, '5,0 Go'],
])('size %d reads %s', (n, text) => {
  expect(formatSize(n)).toBe(text);
});

test('legal documents keep their formatting and lose scripts, handlers and script URLs', () => {
  const out = sanitizeHtml('<h2 onclick="x()">Titre</h2><script>alert(1)</script><a href="javascript:alert(1)">l</a><a href="https://ostrel.io/cgu">cgu</a><iframe src="x"></iframe><p>Texte <strong>gras</strong></p>');
  expect(out).toBe('<h2>Titre</h2><a>l</a><a href="https://ostrel.io/cgu">cgu</a><p>Texte <strong>gras</strong></p>');
});

test('clinical case photos follow the order of the case and drop unknown ids', async () => {
  const { sortByCaseOrder } = await import('../src/app/navigationContext');
  expect(sortByCaseOrder([{ id: 'b' }, { id: 'x' }, { id: 'a' }], ['a', 'b', 'c']).map((p) => p.id)).toEqual(['a', 'b']);
});

test('uuids are version 4 with or without crypto.randomUUID', async () => {
  const { uuid } = await import('../src/foundation/uuid');
  const re = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  expect(uuid()).toMatch(re);
  const spy = vi.spyOn(globalThis.crypto, 'randomUUID').mockImplementation(() => {
    throw new Error('insecure');
  });
  const a = uuid();
  spy.mockRestore();
  expect(a).toMatch(re);
});
