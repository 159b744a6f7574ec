// @vitest-environment node
// The shell's page bridge (src/shell/js/bridge.js) against a stand-in of the
// WebKit message channel that speaks the shell's reply form: calls made in
// one turn travel in one message (at most 1,000 a message; a lone call too,
// as a batch of one), the reply answers them in order, an error comes back
// as "!" and its text, and a call the back end answers later settles alone
// through _late, which the page that asked alone can settle.
import source from '../../src/shell/js/bridge.js?raw';

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
}
type Posted = { batch: Call[]; id: string };

const posted: Posted[] = [];
let later = new Set<string>();
const g = globalThis as unknown as Record<string, unknown>;
g.window = globalThis;

function answerOf(c: Call): { ok?: unknown; err?: string } | null {
  if (later.has(c.cmd)) return null;
  if (c.cmd === 'fails') return { err: 'Catalogue non ouvert' };
  return { ok: { echo: c.args ?? null } };
}

g.webkit = {
  messageHandlers: {
    ostrel: {
      postMessage: (message: string) => {
        const m = JSON.parse(message) as Posted;
        if (!Array.isArray(m.batch) || typeof m.id !== 'string') return Promise.resolve('!requête illisible');
        posted.push({ batch: m.batch, id: m.id });
        return Promise.resolve(JSON.stringify(m.batch.map(answerOf)));
      },
    },
  },
};
new Function(source)();
const api = (globalThis as unknown as { __OSTREL__: { invoke(c: string, a?: unknown): Promise<unknown>; _late(id: string, i: number, a: unknown): void } }).__OSTREL__;

beforeEach(() => {
  posted.length = 0;
  later = new Set();
});

test('calls of one turn travel in one message and settle in order', async () => {
  const calls = Array.from({ length: 2500 }, (_, i) => api.invoke('patient_get', { id: `p${i}` }));
  const answers = await Promise.all(calls);
  expect(posted.map((p) => p.batch.length)).toEqual([1000, 1000, 500]);
  expect(answers[0]).toEqual({ echo: { id: 'p0' } });
  expect(answers[2499]).toEqual({ echo: { id: 'p2499' } });
});

test('a lone call travels as a batch of one; errors reject with the back end text', async () => {
  await expect(api.invoke('fails')).rejects.toBe('Catalogue non ouvert');
  expect(posted[0].batch.map((c) => c.cmd)).toEqual(['fails']);
  const [a, b] = await Promise.allSettled([api.invoke('fails'), api.invoke('x', { n: 1 })]);
  expect(a).toEqual({ status: 'rejected', reason: 'Catalogue non ouvert' });
  expect(b).toEqual({ status: 'fulfilled', value: { echo: { n: 1 } } });
  expect(posted[1].batch?.length).toBe(2);
});

test('a call answered later settles through _late without holding the others back', async () => {
  later.add('dialog_open');
  let lateDone = false;
  const slow = api.invoke('dialog_open').then((v) => {
    lateDone = true;
    return v;
  });
  const fast = api.invoke('patient_get', { id: 'p' });
  await expect(fast).resolves.toEqual({ echo: { id: 'p' } });
  expect(lateDone).toBe(false);
  const id = posted[0].id;
  api._late(id, 0, { ok: '/home/cabinet' });
  await expect(slow).resolves.toBe('/home/cabinet');
  // An answer for a call already settled, or of an unknown batch, changes nothing.
  api._late(id, 0, { ok: 'again' });
  api._late('999', 0, { err: 'x' });
});

test('a late answer meant for the page loaded before this one is not taken for one of its calls', async () => {
  later.add('export_start');
  let settled = 0;
  const count = () => settled++;
  const first = api.invoke('export_start');
  first.then(count, count);
  await new Promise((r) => setTimeout(r, 0));
  const second = api.invoke('export_start');
  second.then(count, count);
  await new Promise((r) => setTimeout(r, 0));
  const [a, b] = posted.map((p) => p.id);
  expect(a).not.toBe(b);
  // The same batch number as one of this page's, under another page's key.
  const number = a.slice(a.lastIndexOf('.'));
  api._late(`autrepage${number}`, 0, { ok: 'de la page précédente' });
  await new Promise((r) => setTimeout(r, 0));
  expect(settled).toBe(0);
  api._late(b, 0, { ok: 2 });
  api._late(a, 0, { err: 'Export refusé' });
  await expect(second).resolves.toBe(2);
  await expect(first).rejects.toBe('Export refusé');
});

test('null, texts beginning with "!" inside a result, and large answers come back intact', async () => {
  later.clear();
  const big = 'é'.repeat(200_000);
  const r = await api.invoke('x', { big, bang: '!not an error' });
  expect(r).toEqual({ echo: { big, bang: '!not an error' } });
});

test('a large result named by a token is fetched from the application scheme, once', async () => {
  const parked = new Map<string, string>([['t0k', JSON.stringify([{ ok: { rows: [1, 2, 3] } }])]]);
  const fetched: string[] = [];
  const realPost = (g.webkit as { messageHandlers: { ostrel: { postMessage: (m: string) => Promise<string> } } }).messageHandlers.ostrel;
  const post = realPost.postMessage;
  realPost.postMessage = () => Promise.resolve('@t0k');
  g.fetch = (url: string) => {
    fetched.push(url);
    const token = url.replace('/__answer/', '');
    const text = parked.get(token);
    parked.delete(token);
    return Promise.resolve({ ok: text !== undefined, text: () => Promise.resolve(text ?? '') });
  };
  try {
    await expect(api.invoke('patient_list', { limit: 5000 })).resolves.toEqual({ rows: [1, 2, 3] });
    expect(fetched).toEqual(['/__answer/t0k']);
    // A token already fetched (or unknown) fails the call instead of hanging.
    await expect(api.invoke('patient_list', { limit: 5000 })).rejects.toBe('réponse illisible du back end');
    // A large result answered later is named the same way in its late answer.
    realPost.postMessage = post;
    later.add('session_list');
    parked.set('l8r', JSON.stringify([{ id: 's1' }]));
    const slow = api.invoke('session_list');
    await new Promise((r) => setTimeout(r, 0));
    api._late(posted[posted.length - 1].id, 0, '@l8r');
    await expect(slow).resolves.toEqual([{ id: 's1' }]);
    expect(fetched).toEqual(['/__answer/t0k', '/__answer/t0k', '/__answer/l8r']);
  } finally {
    realPost.postMessage = post;
  }
});

test('an answer reaches the page in a task of its own, never among the promise jobs its reply set off', async () => {
  // WebKit runs the promise jobs of a reply at the next point a script callback
  // returns to it, which may be between two listeners of an event the user is
  // making: the page's handling of the answer must not run there.
  const seen: string[] = [];
  const alone = api.invoke('x', { n: 1 }).then(() => seen.push('alone'));
  await Promise.resolve();
  const batch = Promise.all([api.invoke('a'), api.invoke('b')]).then(() => seen.push('batch'));
  for (let i = 0; i < 50; i++) await Promise.resolve();
  expect(posted.map((p) => p.batch.length)).toEqual([1, 2]);
  expect(seen).toEqual([]);
  await new Promise((r) => setTimeout(r, 0));
  await Promise.all([alone, batch]);
  // In the order their replies came.
  expect(seen).toEqual(['alone', 'batch']);
});
