// @vitest-environment node
// The shell's page bridge (src/shell/js/bridge.js) run against a stand-in of
// the WebKit message channel: bytes inside command arguments travel as
// base64 text, and a form holding a file is sent as a multipart body written
// in the page (this web view cannot read such a form through a Request).
import source from '../../src/shell/js/bridge.js?raw';
import { request, resetCentralApi, setCentralApiDeps } from '../src/app/auth/centralApi';

interface Sent {
  cmd: string;
  args?: Record<string, unknown>;
}

const sent: Sent[] = [];
const answers: Record<string, unknown> = {};
const g = globalThis as unknown as Record<string, unknown>;
g.window = globalThis;
g.webkit = {
  messageHandlers: {
    ostrel: {
      postMessage: (message: string) => {
        // Every message is a batch; its reply, the array of the answers.
        const { batch } = JSON.parse(message) as { batch: Sent[] };
        sent.push(...batch);
        return Promise.resolve(JSON.stringify(batch.map((c) => ({ ok: c.cmd in answers ? answers[c.cmd] : null }))));
      },
    },
  },
};
new Function(source)();
const api = (globalThis as unknown as { __OSTREL__: { invoke(c: string, a?: unknown): Promise<unknown>; http: { fetch(u: string, o?: RequestInit): Promise<Response> } } }).__OSTREL__;

function fromBase64(t: string): Uint8Array {
  return Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
}

beforeEach(() => {
  sent.length = 0;
});

test('bytes inside the arguments travel as base64 text; lists stay lists', async () => {
  await api.invoke('patient_save_profile_picture', { patientId: 'P', imageData: new Uint8Array([255, 216, 255, 224]), extension: 'jpg' });
  await api.invoke('x', { buf: new Uint8Array([1, 2, 3]).buffer, view: new Uint16Array([1]), list: [1, 2], nested: { b: new Uint8Array([0]) } });
  expect(sent[0].args).toEqual({ patientId: 'P', imageData: '/9j/4A==', extension: 'jpg' });
  expect(sent[1].args).toEqual({ buf: 'AQID', view: 'AQA=', list: [1, 2], nested: { b: 'AA==' } });
});

test('a form holding a file is sent as a multipart body written in the page', async () => {
  answers['plugin:http|fetch'] = 7;
  answers['plugin:http|fetch_send'] = { status: 201, statusText: 'Created', headers: [['content-type', 'application/json']], url: 'http://127.0.0.1:1/support/logs' };
  answers['plugin:http|fetch_read_body'] = { done: true };
  const gz = new Uint8Array([0x1f, 0x8b, 8, 0, 0xff, 0x00, 0x0d, 0x0a]);
  const form = new FormData();
  form.append('logs', new File([gz], 'ostrel-logs-7j_poste_2026-12-16.log.gz', { type: 'application/gzip' }));
  form.append('meta', JSON.stringify({ hostname: 'poste "accueil"' }));
  form.append('message', "L'écran\nreste blanc");
  const res = await api.http.fetch('http://127.0.0.1:1/support/logs', { method: 'POST', body: form, headers: { Authorization: 'Bearer t' } });
  expect(res.status).toBe(201);
  const cfg = (sent.find((m) => m.cmd === 'plugin:http|fetch')!.args as { clientConfig: { method: string; headers: [string, string][]; data: string } }).clientConfig;
  expect(cfg.method).toBe('POST');
  const headers = new Map(cfg.headers);
  expect(headers.get('authorization')).toBe('Bearer t');
  const type = headers.get('content-type') ?? '';
  const boundary = /^multipart\/form-data; boundary=(\S+)$/.exec(type)?.[1];
  expect(boundary).toBeTruthy();
  // Read the body back with the platform's own multipart parser.
  const parsed = await new Response(fromBase64(cfg.data), { headers: { 'content-type': type } }).formData();
  const logs = parsed.get('logs') as File;
  expect(logs.name).toBe('ostrel-logs-7j_poste_2026-12-16.log.gz');
  expect(logs.type).toBe('application/gzip');
  expect(new Uint8Array(await logs.arrayBuffer())).toEqual(gz);
  expect(JSON.parse(parsed.get('meta') as string)).toEqual({ hostname: 'poste "accueil"' });
  expect(parsed.get('message')).toBe("L'écran\nreste blanc");
});

test('when the shell fetch fails, the page fetch gets the same form', async () => {
  resetCentralApi();
  const pageBodies: unknown[] = [];
  setCentralApiDeps({
    shellFetch: () => Promise.reject(new TypeError('Unable to read form data blob')),
    pageFetch: (_url, init) => {
      pageBodies.push(init.body);
      return Promise.resolve(new Response(JSON.stringify({ id: 'abc', createdAt: '2026-12-16T10:00:00Z' }), { status: 201 }));
    },
    sleep: () => Promise.resolve(),
    hardwareId: () => Promise.resolve(null),
    baseUrl: () => 'http://127.0.0.1:1',
  });
  const form = new FormData();
  form.append('logs', new File([new Uint8Array([1])], 'a.gz'));
  await expect(request('POST', '/support/logs', { body: form })).resolves.toEqual({ id: 'abc', createdAt: '2026-12-16T10:00:00Z' });
  expect(pageBodies).toEqual([form]);
  setCentralApiDeps(null);
});
