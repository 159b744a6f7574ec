// Emptying a Canon card: formatted when the body offers it, else folder by
// folder with what stays deleted file by file (protected files again with
// their protection lifted when allowed), the card read again to count what
// is left; refusals before any request; the steps, warning and toast texts.
import { describe, expect, it } from 'vitest';
import { cardCapabilities, newCounters, wipeCard, wipeStepText, type CardRoot, type WipeStep } from '../../../src/session/capture/ccapiCard';
import { wipeToast, wipeWarning } from '../../../src/session/capture/ccapiGallery';
import type { RequestEnv } from '../../../src/session/capture/ccapiProfiles';

const ROOT = '/ccapi/ver100/contents';
type Card = Record<string, Record<string, { protected?: boolean }>>;

/** A body with its cards (storage → folder → file), answering like the camera. */
function body(cards: Record<string, Card>, o: { format?: boolean; unprotect?: boolean; locked?: string[] } = {}) {
  const requests: string[] = [];
  const unprotect = o.unprotect ?? true;
  const versions = {
    ver100: [
      { path: ROOT, get: true, delete: true, put: unprotect },
      ...(o.format ? [{ path: '/ccapi/ver100/functions/cardformat', post: true }] : []),
    ],
  };
  const answer = (status: number, b: unknown = {}) => Promise.resolve(new Response(JSON.stringify(b), { status, headers: { 'Content-Type': 'application/json' } }));
  const env: RequestEnv = {
    fetch: (u, init) => {
      const url = new URL(u);
      const method = init?.method ?? 'GET';
      if (method !== 'GET') requests.push(`${method} ${url.pathname}${init?.body ? ' ' + String(init.body) : ''}`);
      if (url.pathname === '/ccapi/ver100/functions/cardformat' && method === 'POST') {
        const name = JSON.parse(String(init?.body)).name as string;
        if (o.locked?.includes(name)) return answer(503, { message: 'Card protected' });
        if (!cards[name]) return answer(400, { message: 'Invalid parameter' });
        cards[name] = {};
        return answer(200);
      }
      if (!url.pathname.startsWith(ROOT)) return answer(404, { message: 'Not found' });
      const segs = url.pathname.slice(ROOT.length).split('/').filter(Boolean);
      if (!segs.length) return answer(200, { path: Object.keys(cards).map((s) => `${ROOT}/${s}`) });
      const storage = cards[segs[0]];
      if (!storage) return answer(404, { message: 'Not found' });
      if (segs.length === 1) return answer(200, { path: Object.keys(storage).map((f) => `${ROOT}/${segs[0]}/${f}`) });
      const folder = storage[segs[1]];
      if (!folder) return answer(404, { message: 'Not found' });
      const locked = o.locked?.includes(segs[0]);
      if (segs.length === 2) {
        if (method === 'DELETE') {
          if (locked) return answer(503, { message: 'Card protected' });
          for (const [n, f] of Object.entries(folder)) if (!f.protected) delete folder[n];
          if (!Object.keys(folder).length) delete storage[segs[1]];
          return answer(200);
        }
        const names = Object.keys(folder);
        if (url.searchParams.get('kind') === 'number') return answer(200, { contentsnumber: names.length, pagenumber: 1 });
        return answer(200, { path: names.map((n) => `${ROOT}/${segs[0]}/${segs[1]}/${n}`) });
      }
      const file = folder[segs[2]];
      if (!file) return answer(404, { message: 'Not found' });
      if (locked) return answer(503, { message: 'Card protected' });
      if (method === 'PUT') {
        file.protected = false;
        return answer(200);
      }
      if (method === 'DELETE') {
        if (file.protected) return answer(503, { message: 'File protected' });
        delete folder[segs[2]];
        return answer(200);
      }
      return answer(200, {});
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  };
  const found: CardRoot = { root: ROOT, version: 'ver100', versions };
  const caps = cardCapabilities(found, Object.keys(cards))!;
  return { a: { env, origin: 'http://192.0.2.5:8080', counters: newCounters() }, requests, found, caps, cards };
}

const twoFolders = (): Card => ({
  '100CANON': { 'IMG_0001.JPG': {}, 'IMG_0002.JPG': { protected: true }, 'MVI_0003.MP4': {} },
  '101CANON': { 'IMG_0101.CR3': {} },
});

describe('emptying a card', () => {
  it('folder by folder: the protected file left by the folder deletion goes with its protection lifted', async () => {
    const b = body({ sd: twoFolders() });
    const steps: WipeStep[] = [];
    const r = await wipeCard(b.a, b.found, 'sd', b.caps, (s) => steps.push(s));
    expect(r).toEqual({ left: 0, errors: [], locked: false });
    expect(steps.map(wipeStepText)).toEqual(['Effacement de la carte sd : dossier 1 / 2…', 'Effacement de la carte sd : dossier 2 / 2…', 'Vérification de la carte sd…']);
    expect(b.requests).toEqual([
      `DELETE ${ROOT}/sd/101CANON`,
      `DELETE ${ROOT}/sd/100CANON`,
      `DELETE ${ROOT}/sd/100CANON/IMG_0002.JPG`,
      `PUT ${ROOT}/sd/100CANON/IMG_0002.JPG {"action":"protect","value":"disable"}`,
      `DELETE ${ROOT}/sd/100CANON/IMG_0002.JPG`,
    ]);
    expect(b.cards.sd).toEqual({ '100CANON': {} });
    expect(wipeToast(r)).toEqual({ title: 'Carte vidée', description: '', destructive: false });
  });

  it('without remote unprotection the protected file stays and is reported', async () => {
    const b = body({ sd: twoFolders() }, { unprotect: false });
    const r = await wipeCard(b.a, b.found, 'sd', b.caps, () => undefined);
    expect(r).toEqual({ left: 1, errors: [{ name: 'IMG_0002.JPG', error: 'fichier protégé' }], locked: false });
    expect(b.requests.some((q) => q.startsWith('PUT'))).toBe(false);
    expect(wipeToast(r)).toEqual({
      title: 'Carte vidée en partie',
      description: '1 fichier est resté sur la carte.\nIMG_0002.JPG : fichier protégé',
      destructive: true,
    });
  });

  it('formatting: one request with the card name, protected files included', async () => {
    const b = body({ sd: twoFolders(), cf: { '100CANON': { 'IMG_0500.JPG': {} } } }, { format: true });
    const steps: WipeStep[] = [];
    const r = await wipeCard(b.a, b.found, 'sd', b.caps, (s) => steps.push(s));
    expect(r).toEqual({ left: 0, errors: [], locked: false });
    expect(b.requests).toEqual(['POST /ccapi/ver100/functions/cardformat {"name":"sd"}']);
    expect(steps.map(wipeStepText)).toEqual(['Formatage de la carte sd…', 'Vérification de la carte sd…']);
    // The other card is untouched.
    expect(Object.keys(b.cards.cf['100CANON'])).toEqual(['IMG_0500.JPG']);
  });

  it.each([
    ['formatting', true],
    ['folder by folder', false],
  ])('a locked card (%s) is not emptied and says so', async (_n, format) => {
    const b = body({ sd: twoFolders() }, { format, locked: ['sd'] });
    const r = await wipeCard(b.a, b.found, 'sd', b.caps, () => undefined);
    expect(r.locked).toBe(true);
    expect(r.left).toBe(4);
    const t = wipeToast(r);
    expect(t.title).toBe("Carte verrouillée : elle n'a pas été vidée");
    expect(t.description).toBe('4 fichiers sont restés sur la carte.\nPoussez la languette de la carte vers le haut, puis réessayez.');
    expect(t.destructive).toBe(true);
  });

  it.each([
    ['a card the body did not list', 'cf', 'Carte inconnue : cf'],
    ['a card name that climbs out', '..', 'Carte inconnue : ..'],
  ])('%s is refused before any request', async (_n, card, text) => {
    const b = body({ sd: twoFolders() });
    await expect(wipeCard(b.a, b.found, card, b.caps, () => undefined)).rejects.toThrow(text);
    expect(b.requests).toEqual([]);
  });

  it('a body that can erase nothing is refused', async () => {
    const b = body({ sd: twoFolders() });
    await expect(wipeCard(b.a, b.found, 'sd', { ...b.caps, fichiers: false, vider: null }, () => undefined)).rejects.toThrow(
      "Ce boîtier ne permet pas d'effacer sa carte à distance.",
    );
    expect(b.requests).toEqual([]);
  });
});

describe('the warning', () => {
  it.each([
    [{ fichiers: true, deprotection: false, vider: 'dossiers', cartes: ['sd'] }, 'et les vidéos (les photos protégées resteront)'],
    [{ fichiers: true, deprotection: true, vider: 'dossiers', cartes: ['sd'] }, 'les vidéos et les photos protégées.'],
    [{ fichiers: false, deprotection: false, vider: 'formatage', cartes: ['sd'] }, 'les vidéos et les photos protégées.'],
  ] as const)('%o', (caps, part) => {
    const w = wipeWarning({ ...caps, cartes: [...caps.cartes] });
    expect(w.startsWith('Tout le contenu de la carte sera effacé, y compris les photos qui ne sont pas dans Ostrel')).toBe(true);
    expect(w).toContain(part);
    expect(w.endsWith('Rien ne pourra être récupéré.')).toBe(true);
  });
});
