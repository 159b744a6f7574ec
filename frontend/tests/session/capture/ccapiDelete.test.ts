// Deleting shots from a Canon card: what the body allows, the requests sent
// per file (protection lifted first when asked), the outcome of each answer,
// and the texts of the question, the toast and the protected-files step.
import { describe, expect, it } from 'vitest';
import { cardCapabilities, deleteCardFiles, newCounters, type CardRoot } from '../../../src/session/capture/ccapiCard';
import { cardDeleteQuestion, cardDeleteToast, protectedQuestion, selectedFiles } from '../../../src/session/capture/ccapiGallery';
import { mergeShots } from '../../../src/session/capture/ccapiCard';
import type { RequestEnv } from '../../../src/session/capture/ccapiProfiles';

const ROOT = '/ccapi/ver100/contents';
const DIR = `${ROOT}/sd/100CANON`;

/** A card answering like the body: per file "ok", "protected", "gone" or "error"; a locked card refuses everything. */
function card(files: Record<string, 'ok' | 'protected' | 'gone' | 'error'>, locked = false) {
  const requests: string[] = [];
  const state = { ...files };
  const answer = (status: number, message?: string) =>
    Promise.resolve(new Response(message ? JSON.stringify({ message }) : '{}', { status, headers: { 'Content-Type': 'application/json' } }));
  const env: RequestEnv = {
    fetch: (u, init) => {
      const path = new URL(u).pathname;
      const method = init?.method ?? 'GET';
      requests.push(`${method} ${path}${init?.body ? ' ' + String(init.body) : ''}`);
      const name = path.split('/').pop()!;
      if (locked) return answer(503, 'Card protected');
      const f = state[name];
      if (f === undefined || f === 'gone') return answer(404, 'Not found');
      if (method === 'PUT') {
        if (f === 'protected') state[name] = 'ok';
        return answer(200);
      }
      if (f === 'protected') return answer(503, 'File protected');
      if (f === 'error') return answer(400, 'Invalid parameter');
      return answer(200);
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
  return { a: { env, origin: 'http://192.0.2.5:8080', counters: newCounters() }, requests };
}

describe('capabilities', () => {
  const root = (eps: Record<string, unknown[]>): CardRoot => ({ root: ROOT, version: 'ver100', versions: eps });
  it.each([
    ['delete only', { ver100: [{ path: ROOT, get: true, delete: true }] }, { fichiers: true, deprotection: false, vider: 'dossiers', cartes: ['sd'] }],
    ['delete and protection', { ver100: [{ path: ROOT, get: true, delete: true, put: true }] }, { fichiers: true, deprotection: true, vider: 'dossiers', cartes: ['sd'] }],
    [
      'formatting in a newer version',
      { ver100: [{ path: ROOT, get: true }], ver110: [{ path: '/ccapi/ver110/functions/cardformat', post: true }] },
      { fichiers: false, deprotection: false, vider: 'formatage', cartes: ['sd'] },
    ],
    ['read only', { ver100: [{ path: ROOT, get: true }] }, null],
  ])('%s', (_n, eps, caps) => expect(cardCapabilities(root(eps), ['sd'])).toEqual(caps));
  it('nothing before the card is read', () => expect(cardCapabilities(null, [])).toBeNull());
});

describe('deleting files', () => {
  it('deletes, counts a vanished file as deleted, keeps a protected one, reports the others', async () => {
    const c = card({ 'IMG_1.JPG': 'ok', 'IMG_2.JPG': 'protected', 'IMG_3.JPG': 'gone', 'IMG_4.JPG': 'error' });
    const r = await deleteCardFiles(c.a, ROOT, ['IMG_1.JPG', 'IMG_2.JPG', 'IMG_3.JPG', 'IMG_4.JPG'].map((n) => `${DIR}/${n}`), false);
    expect(r).toEqual({
      deleted: [`${DIR}/IMG_1.JPG`, `${DIR}/IMG_3.JPG`],
      protected: [`${DIR}/IMG_2.JPG`],
      errors: [{ name: 'IMG_4.JPG', error: `HTTP 400 (Invalid parameter) : ${DIR}/IMG_4.JPG` }],
      locked: false,
    });
    expect(c.requests.every((q) => q.startsWith('DELETE '))).toBe(true);
  });

  it('lifts the protection first when asked', async () => {
    const c = card({ 'IMG_2.JPG': 'protected' });
    const r = await deleteCardFiles(c.a, ROOT, [`${DIR}/IMG_2.JPG`], true);
    expect(r.deleted).toEqual([`${DIR}/IMG_2.JPG`]);
    expect(c.requests).toEqual([`PUT ${DIR}/IMG_2.JPG {"action":"protect","value":"disable"}`, `DELETE ${DIR}/IMG_2.JPG`]);
  });

  it('a locked card stops at the first file, without retrying', async () => {
    const c = card({ 'IMG_1.JPG': 'ok', 'IMG_2.JPG': 'ok' }, true);
    const r = await deleteCardFiles(c.a, ROOT, [`${DIR}/IMG_1.JPG`, `${DIR}/IMG_2.JPG`], false);
    expect(r).toEqual({ deleted: [], protected: [], errors: [], locked: true });
    expect(c.requests).toEqual([`DELETE ${DIR}/IMG_1.JPG`]);
  });

  it.each([`${ROOT}/sd/../../ver100/IMG_1.JPG`, `${ROOT}/sd`, `${ROOT}/sd/100CANON`, '/ccapi/ver100/deviceinformation/x.JPG', `${ROOT}/sd//IMG_1.JPG`])(
    'a path outside the card is refused before any request: %s',
    async (path) => {
      const c = card({ 'IMG_1.JPG': 'ok' });
      const r = await deleteCardFiles(c.a, ROOT, [path], false);
      expect(r.errors).toEqual([{ name: path.split('/').pop(), error: `Chemin refusé (hors de la carte) : ${path}` }]);
      expect(c.requests).toEqual([]);
    },
  );
});

describe('texts', () => {
  const shots = mergeShots([], [`${DIR}/IMG_1.JPG`, `${DIR}/IMG_1.CR3`, `${DIR}/IMG_2.JPG`]);
  const all = new Set(shots.map((s) => s.key));
  it('the question names shots and files, and warns about shots not in the session', () => {
    expect(cardDeleteQuestion(shots, all, new Set(['img_1.jpg']))).toBe(
      'Supprimer 2 prises (3 fichiers) de la carte du boîtier ? Elles ne pourront pas être récupérées. Certaines ne sont pas dans cette séance.',
    );
    const one = new Set([shots.find((s) => s.stem === 'IMG_2')!.key]);
    expect(cardDeleteQuestion(shots, one, new Set(['img_2.jpg']))).toBe('Supprimer 1 prise (1 fichier) de la carte du boîtier ? Elles ne pourront pas être récupérées.');
    expect(selectedFiles(shots, one)).toEqual([`${DIR}/IMG_2.JPG`]);
  });

  it.each([
    [{ deleted: ['a', 'b'], protected: [], errors: [], locked: false }, 'Suppression sur la carte terminée', '2 fichiers supprimés', false],
    [{ deleted: ['a'], protected: ['b'], errors: [], locked: false }, 'Suppression sur la carte terminée', '1 fichier supprimé · 1 protégé gardé', false],
    [
      { deleted: [], protected: [], errors: [{ name: 'X.JPG', error: 'HTTP 400' }], locked: true },
      'Carte verrouillée : suppression arrêtée',
      '0 fichier supprimé · 1 erreur\nPoussez la languette de la carte vers le haut, puis réessayez.\nX.JPG : HTTP 400',
      true,
    ],
  ])('toast %#', (r, title, description, destructive) => expect(cardDeleteToast(r)).toEqual({ title, description, destructive }));

  it.each([
    [1, true, "1 fichier protégé n'a pas été supprimé. Les supprimer quand même ?"],
    [3, true, "3 fichiers protégés n'ont pas été supprimés. Les supprimer quand même ?"],
    [1, false, "1 fichier protégé n'a pas été supprimé (la protection se retire sur le boîtier)."],
  ])('protected step %d %s', (n, can, text) => expect(protectedQuestion(n, can)).toBe(text));
});
