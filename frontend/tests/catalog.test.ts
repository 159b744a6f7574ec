import {
  checkGuestCatalog,
  checkPractitionerCatalog,
  GUEST_KEY,
  INCOMPLETE_CATALOG_ERROR,
  type CatalogBackend,
} from '../src/app/catalog/CatalogContext';
import { installFakeBridge } from './fakeBridge';

/** A back end with catalogs on a pretend disk and the store as a map. */
function backend(disk: Record<string, { owner: string | null; valid?: boolean; unplugged?: boolean }>, store: Record<string, string> = {}, defaultPath = '/home/u/Pictures/Ostrel') {
  const calls: string[] = [];
  const b: CatalogBackend = {
    call: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push(`${cmd} ${JSON.stringify(args)}`);
      const path = String(args.path ?? '');
      switch (cmd) {
        case 'catalog_owner':
          return (disk[path]?.owner ?? null) as T;
        case 'catalog_open':
          if (!disk[path] || disk[path].unplugged) throw `Dossier introuvable : ${path}`;
          return (disk[path].valid !== false) as T;
        case 'catalog_claim_owner':
          disk[path].owner = String(args.practitionerId);
          return null as T;
        case 'catalog_check':
          return { path: defaultPath, exists: !!disk[defaultPath], isValid: disk[defaultPath]?.valid !== false } as T;
        case 'catalog_get_default_path': {
          const label = args.label ? ` ${String(args.label)}` : '';
          let p = `${defaultPath}${label}`;
          for (let i = 2; disk[p]; i++) p = `${defaultPath}${label} ${i}`;
          return p as T;
        }
        case 'catalog_create': {
          const params = args.params as { path: string; practitioner_id: string };
          if (disk[params.path]) throw 'Un catalogue existe déjà dans ce dossier';
          disk[params.path] = { owner: params.practitioner_id };
          return { path: params.path } as T;
        }
        default:
          throw `Command ${cmd} not found`;
      }
    },
    storeGet: async (k) => store[k] ?? null,
    storeSet: async (k, v) => {
      store[k] = v;
    },
    storeDelete: async (k) => {
      delete store[k];
    },
  };
  return { b, calls, store, disk };
}

beforeEach(() => installFakeBridge());

test("a remembered catalog that belongs to a colleague is never opened: the wizard proposes a free sibling", async () => {
  const { b, calls } = backend({ '/cab/Ostrel': { owner: 'colleague' }, '/home/u/Pictures/Ostrel Zoé Martin': { owner: 'x' } }, { 'catalogPath:P1': '/cab/Ostrel' });
  const r = await checkPractitionerCatalog(b, 'P1', 'Zoé Martin');
  expect(r).toEqual({ state: 'foreign_owner', unavailablePath: '/cab/Ostrel', catalogPath: '/home/u/Pictures/Ostrel Zoé Martin 2', error: null });
  expect(calls.some((c) => c.startsWith('catalog_open'))).toBe(false);
});

test('the older single key owned by another practitioner is ignored and kept', async () => {
  const { b, store } = backend({ '/old': { owner: 'other' } }, { catalogPath: '/old' });
  const r = await checkPractitionerCatalog(b, 'P1', null);
  expect(r.state).toBe('not_configured');
  expect(store).toEqual({ catalogPath: '/old' });
});

test('the older key without owner is taken over, claimed and opened', async () => {
  const { b, store, disk } = backend({ '/old': { owner: null } }, { catalogPath: '/old' });
  const r = await checkPractitionerCatalog(b, 'P1', null);
  expect(r).toMatchObject({ state: 'ready', catalogPath: '/old' });
  expect(store['catalogPath:P1']).toBe('/old');
  expect(disk['/old'].owner).toBe('P1');
});

test('a default catalog folder that exists, is valid and has no owner is opened and claimed without the wizard', async () => {
  const { b, store, disk } = backend({ '/home/u/Pictures/Ostrel': { owner: null } });
  const r = await checkPractitionerCatalog(b, 'P1', 'Zoé Martin');
  expect(r).toMatchObject({ state: 'ready', catalogPath: '/home/u/Pictures/Ostrel' });
  expect(disk['/home/u/Pictures/Ostrel'].owner).toBe('P1');
  expect(store['catalogPath:P1']).toBe('/home/u/Pictures/Ostrel');
});

test('a remembered folder on an unplugged disk is unavailable with the error text', async () => {
  const { b, disk } = backend({ '/media/usb/Ostrel': { owner: 'P1', unplugged: true } }, { 'catalogPath:P1': '/media/usb/Ostrel' });
  expect(await checkPractitionerCatalog(b, 'P1', null)).toEqual({
    state: 'unavailable',
    catalogPath: null,
    unavailablePath: '/media/usb/Ostrel',
    error: 'Dossier introuvable : /media/usb/Ostrel',
  });
  disk['/media/usb/Ostrel'].unplugged = false;
  expect(await checkPractitionerCatalog(b, 'P1', null)).toMatchObject({ state: 'ready', catalogPath: '/media/usb/Ostrel' });
});

test('an invalid remembered catalog is reported as incomplete', async () => {
  const { b } = backend({ '/c': { owner: 'P1', valid: false } }, { 'catalogPath:P1': '/c' });
  expect(await checkPractitionerCatalog(b, 'P1', null)).toMatchObject({ state: 'unavailable', error: INCOMPLETE_CATALOG_ERROR });
});

test('a guest catalog folder that was deleted is re-created under a new free name', async () => {
  const { b, store, disk } = backend({ '/home/u/Pictures/Ostrel Envois reçus': { owner: 'someone' } }, { [GUEST_KEY]: '/gone' });
  const r = await checkGuestCatalog(b);
  expect(r).toMatchObject({ state: 'ready', catalogPath: '/home/u/Pictures/Ostrel Envois reçus 2' });
  expect(disk['/home/u/Pictures/Ostrel Envois reçus 2'].owner).toBe('invite-ostrel');
  expect(store[GUEST_KEY]).toBe('/home/u/Pictures/Ostrel Envois reçus 2');
});

test('the remembered guest catalog is reopened', async () => {
  const { b, calls } = backend({ '/g': { owner: 'invite-ostrel' } }, { [GUEST_KEY]: '/g' });
  expect(await checkGuestCatalog(b)).toMatchObject({ state: 'ready', catalogPath: '/g' });
  expect(calls.some((c) => c.startsWith('catalog_create'))).toBe(false);
});
