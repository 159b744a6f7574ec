import { ApiError, centralApi, getTokens, resetCentralApi, setCentralApiDeps, setTokens } from '../src/app/auth/centralApi';
import { installFakeBridge } from './fakeBridge';

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

function harness(answer: (req: Seen, n: number) => Promise<Response> | Response) {
  const seen: Seen[] = [];
  const sleeps: number[] = [];
  setCentralApiDeps({
    baseUrl: () => 'https://central.test',
    hardwareId: async () => 'HW-1',
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    pageFetch: null,
    shellFetch: async (url, init) => {
      const req: Seen = {
        url,
        method: init.method ?? 'GET',
        headers: { ...(init.headers as Record<string, string>) },
        body: init.body ? JSON.parse(String(init.body)) : undefined,
      };
      seen.push(req);
      return answer(req, seen.length);
    },
  });
  return { seen, sleeps };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, statusText: status === 401 ? 'Unauthorized' : '' });

beforeEach(() => {
  installFakeBridge();
  resetCentralApi();
});
afterEach(() => setCentralApiDeps(null));

test('sends the bearer token, the device header and JSON', async () => {
  setTokens('T1', 'R1');
  const { seen } = harness(() => json(200, { ok: true }));
  await expect(centralApi.post('/api/legal/accept', { acceptances: [] })).resolves.toEqual({ ok: true });
  expect(seen[0]).toEqual({
    url: 'https://central.test/api/legal/accept',
    method: 'POST',
    headers: { Authorization: 'Bearer T1', 'X-Ostrel-Device': 'HW-1', 'Content-Type': 'application/json' },
    body: { acceptances: [] },
  });
});

test('a network failure is retried twice (1 s, 2 s) with the same request, then NETWORK_ERROR', async () => {
  const { seen, sleeps } = harness(() => Promise.reject(new TypeError('Failed to fetch')));
  const err = (await centralApi.post('/auth/forgot-password', { email: 'a@b.c' }).catch((e: unknown) => e)) as ApiError;
  expect(err.code).toBe('NETWORK_ERROR');
  expect(seen).toHaveLength(3);
  expect(new Set(seen.map((s) => JSON.stringify(s))).size).toBe(1);
  expect(sleeps).toEqual([1000, 2000]);
});

test('a network failure then success answers normally', async () => {
  const { seen } = harness((_r, n) => (n === 1 ? Promise.reject(new TypeError('x')) : json(200, { valid: true })));
  await expect(centralApi.get('/auth/verify-reset-token/abc')).resolves.toEqual({ valid: true });
  expect(seen).toHaveLength(2);
});

test('the time-out fails with TIMEOUT and is not retried', async () => {
  const { seen } = harness(() => new Promise<Response>(() => undefined));
  const err = (await centralApi.get('/auth/me', { timeoutMs: 20 }).catch((e: unknown) => e)) as ApiError;
  expect(err.code).toBe('TIMEOUT');
  expect(err.message).toBe('request_timeout');
  expect(seen).toHaveLength(1);
});

test.each([
  [{ error: 'Compte bloqué' }, 'Compte bloqué'],
  [{ message: 'Trop de tentatives' }, 'Trop de tentatives'],
  [null, 'Request failed'],
])('a failure carries the message of the body (%j), the status and the data', async (body, message) => {
  harness(() => new Response(body === null ? '' : JSON.stringify(body), { status: 403 }));
  const err = (await centralApi.get('/api/legal/status').catch((e: unknown) => e)) as ApiError;
  expect(err).toMatchObject({ message, status: 403, data: body });
});

test('two requests meeting 401 together cause one refresh, then each is sent again with the new token', async () => {
  setTokens('OLD', 'R1');
  const { seen } = harness(async (req) => {
    if (req.url.endsWith('/auth/refresh')) {
      await new Promise((r) => setTimeout(r, 10));
      return json(200, { token: 'NEW', refreshToken: 'R2' });
    }
    return req.headers.Authorization === 'Bearer NEW' ? json(200, { path: req.url }) : json(401, { error: 'expired' });
  });
  const [a, b] = await Promise.all([centralApi.get('/auth/me'), centralApi.get('/api/legal/status')]);
  expect(a).toEqual({ path: 'https://central.test/auth/me' });
  expect(b).toEqual({ path: 'https://central.test/api/legal/status' });
  const refreshes = seen.filter((s) => s.url.endsWith('/auth/refresh'));
  expect(refreshes).toHaveLength(1);
  expect(refreshes[0].body).toEqual({ refreshToken: 'R1' });
  expect(refreshes[0].headers['X-Ostrel-Device']).toBe('HW-1');
  expect(getTokens()).toEqual({ token: 'NEW', refreshToken: 'R2' });
});

test('a refused refresh drops the tokens, signs out everywhere and fails with the first 401', async () => {
  setTokens('OLD', 'R1');
  const logout = vi.fn();
  window.addEventListener('auth:logout', logout);
  harness((req) => (req.url.endsWith('/auth/refresh') ? json(401, { error: 'refresh expired' }) : json(401, { error: 'expired' })));
  const err = (await centralApi.get('/auth/me').catch((e: unknown) => e)) as ApiError;
  window.removeEventListener('auth:logout', logout);
  expect(err).toMatchObject({ status: 401, message: 'expired' });
  expect(logout).toHaveBeenCalledTimes(1);
  expect(getTokens()).toEqual({ token: null, refreshToken: null });
});

test('401 of the login itself is not refreshed', async () => {
  setTokens(null, 'R1');
  const { seen } = harness(() => json(401, { error: 'Identifiants invalides' }));
  const err = (await centralApi.post('/auth/login', { email: 'a', password: 'b' }).catch((e: unknown) => e)) as ApiError;
  expect(err.status).toBe(401);
  expect(seen).toHaveLength(1);
});

test('the shell fetch failing falls back to the page fetch once per attempt', async () => {
  const pageSeen: string[] = [];
  setCentralApiDeps({
    baseUrl: () => 'https://central.test',
    hardwareId: async () => null,
    sleep: async () => undefined,
    shellFetch: () => Promise.reject('Opération http.fetch non autorisée'),
    pageFetch: async (url) => {
      pageSeen.push(url);
      return json(200, { pending: [] });
    },
  });
  await expect(centralApi.get('/api/legal/status')).resolves.toEqual({ pending: [] });
  expect(pageSeen).toEqual(['https://central.test/api/legal/status']);
});
