import { BUILTIN_CONFIG, DEMO_CONFIG, getConfig, loadConfig, setRuntimeConfig } from '../src/foundation/config';
import { installFakeBridge } from './fakeBridge';

describe('configuration getter', () => {
  beforeEach(() => {
    installFakeBridge();
    localStorage.clear();
  });

  test.each([
    ['file value wins over the built-in one', {}, { VITE_BACKEND_URL: 'https://api.cabinet.test' }, 'VITE_BACKEND_URL', 'https://api.cabinet.test'],
    ['a key the file lacks falls back', {}, { VITE_BACKEND_URL: 'https://api.cabinet.test' }, 'VITE_WEBSOCKET_URL', BUILTIN_CONFIG.VITE_WEBSOCKET_URL],
    ['an empty string counts as absent', {}, { VITE_BACKEND_URL: '' }, 'VITE_BACKEND_URL', BUILTIN_CONFIG.VITE_BACKEND_URL],
    ['demo flag "true" wins over the file', { ostrel_demo_mode: 'true' }, { VITE_BACKEND_URL: 'https://x.test' }, 'VITE_BACKEND_URL', DEMO_CONFIG.VITE_BACKEND_URL],
    ['demo websocket', { ostrel_demo_mode: 'true' }, { VITE_WEBSOCKET_URL: 'wss://x.test' }, 'VITE_WEBSOCKET_URL', 'ws://127.0.0.1:9000'],
    ['any other flag text is ignored', { ostrel_demo_mode: 'TRUE' }, { VITE_BACKEND_URL: 'https://x.test' }, 'VITE_BACKEND_URL', 'https://x.test'],
    ['nothing read at all', {}, {}, 'VITE_BACKEND_URL', BUILTIN_CONFIG.VITE_BACKEND_URL],
  ] as const)('%s', (_name, storage, file, key, expected) => {
    Object.entries(storage).forEach(([k, v]) => localStorage.setItem(k, v));
    setRuntimeConfig({ ...file });
    expect(getConfig(key)).toBe(expected);
  });

  test('demo endpoints are plain HTTP/WS on the loopback port 9000', () => {
    expect(DEMO_CONFIG).toEqual({ VITE_BACKEND_URL: 'http://127.0.0.1:9000', VITE_WEBSOCKET_URL: 'ws://127.0.0.1:9000' });
  });
});

describe('configuration loader', () => {
  let fake: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    fake = installFakeBridge();
  });
  const logged = () => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => `${c.args.level}:${c.args.message}`);

  test('reads the object and logs each step', async () => {
    const r = await loadConfig(async () => new Response('{"VITE_BACKEND_URL":"https://a.test"}', { status: 200 }));
    expect(r).toEqual({ VITE_BACKEND_URL: 'https://a.test' });
    expect(logged()).toEqual(['info:Loading config.json from /config.json', 'info:Response status', 'info:Successfully loaded config']);
  });

  test.each([
    ['HTTP error', async () => new Response('<html>not here</html>', { status: 404, statusText: 'Not Found' }), 'error:Failed to load config - HTTP error'],
    ['not JSON (the index page served in its place)', async () => new Response('<!doctype html><div id="root">', { status: 200 }), 'error:Error loading config'],
    ['network failure', async () => Promise.reject(new TypeError('Load failed')), 'error:Error loading config'],
  ])('%s gives the empty object and the fallback warning', async (_n, fetchImpl, expectedLine) => {
    const r = await loadConfig(fetchImpl as () => Promise<Response>);
    expect(r).toEqual({});
    expect(logged()).toContain(expectedLine);
    expect(logged()).toContain('warn:Returning empty config as fallback');
  });

  test('the HTTP error logs the start of the body and the status', async () => {
    await loadConfig(async () => new Response('x'.repeat(500), { status: 500, statusText: 'Oops' }));
    const line = fake.calls.find((c) => c.args.message === 'Failed to load config - HTTP error');
    expect(line?.args.data).toEqual({ status: 500, statusText: 'Oops', body: 'x'.repeat(200) });
    const err = fake.calls.find((c) => c.args.message === 'Error loading config');
    expect((err?.args.data as { message: string }).message).toBe('HTTP 500: Could not load configuration');
  });
});
