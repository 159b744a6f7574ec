// The card gallery in the page: a card of 3 shots listed newest first with
// the imported one marked, a selection, and the import of the selection
// through ingest_import_files with the body's URL; deleting from a card
// whose protection cannot be lifted remotely; emptying one of two cards by
// formatting, the gallery reporting itself busy meanwhile.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CanonCardGallery } from '../../../src/session/capture/CanonCardGallery';
import { CameraClient } from '../../../src/session/capture/ccapiClient';
import type { RequestEnv } from '../../../src/session/capture/ccapiProfiles';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';
import { currentToasts, resetToasts } from '../../../src/foundation/toast';

const ROOT = '/ccapi/ver100/contents';
const FILES = ['IMG_0001.JPG', 'IMG_0001.CR3', 'IMG_0002.JPG', 'IMG_0003.JPG'];
const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

const env: RequestEnv = {
  fetch: (u) => {
    const url = new URL(u);
    const p = url.pathname;
    if (p === '/ccapi') return Promise.resolve(json({ ver100: [{ path: ROOT, get: true }] }));
    if (p === ROOT) return Promise.resolve(json({ path: [`${ROOT}/sd`] }));
    if (p === `${ROOT}/sd`) return Promise.resolve(json({ path: [`${ROOT}/sd/100CANON`] }));
    if (p === `${ROOT}/sd/100CANON`) {
      if (url.searchParams.get('kind') === 'number') return Promise.resolve(json({ contentsnumber: FILES.length, pagenumber: 1 }));
      return Promise.resolve(json({ path: FILES.map((f) => `${ROOT}/sd/100CANON/${f}`) }));
    }
    return Promise.resolve(new Response(new Uint8Array([0xff, 0xd8]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } }));
  },
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge({
    photo_list_by_session: () => [{ originalFilename: 'IMG_0003.JPG' }],
    ingest_import_files: (a) => [{ id: `ph-${String((a.paths as string[])[0]).split('/').pop()}` }],
  });
});

describe('card gallery', () => {
  it('lists, selects and imports the shots not yet in the session', async () => {
    const onImported = vi.fn();
    const onClose = vi.fn();
    render(
      <CanonCardGallery
        client={new CameraClient(env, '192.168.1.50', 8080, 'ver100')}
        env={env}
        sessionId="s1"
        patientId="p1"
        deviceName="Canon EOS R6"
        isConnected={() => true}
        onClose={onClose}
        onImported={onImported}
      />,
    );
    await screen.findByText('3 prises');
    const tiles = () => [...document.querySelectorAll('.cap-card-tile')] as HTMLElement[];
    expect(tiles().map((t) => t.querySelector('.cap-card-stem')!.textContent)).toEqual(['IMG_0003', 'IMG_0002', 'IMG_0001']);
    expect(tiles()[0].textContent).toContain('Déjà importée');
    expect([...tiles()[2].querySelectorAll('.cap-card-kinds small')].map((e) => e.textContent)).toEqual(['JPG', 'RAW']);
    await waitFor(() => expect(document.querySelectorAll('.cap-card-tile img')).toHaveLength(3));
    fireEvent.click(screen.getByText('Tout sélectionner'));
    expect(screen.getByTestId('card-footer').textContent).toBe('2 prises sélectionnées · 3 fichiers');
    // A body that does not allow deletion offers none.
    expect(screen.queryByTestId('card-delete')).toBeNull();
    fireEvent.click(screen.getByTestId('card-import'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    await act(flush);
    expect(fake.calls.filter((c) => c.cmd === 'ingest_import_files').map((c) => c.args)).toEqual(
      ['IMG_0001.JPG', 'IMG_0001.CR3', 'IMG_0002.JPG'].map((f) => ({
        paths: [`http://192.168.1.50:8080${ROOT}/sd/100CANON/${f}`],
        patientId: 'p1',
        sessionId: 's1',
        acquisitionMethod: 'ccapi',
      })),
    );
    expect(onImported).toHaveBeenCalledWith({ id: 'ph-IMG_0002.JPG' });
  });
});

describe('deleting from the card', () => {
  it('a protected file without remote unprotection is kept: "OK", and the card is read again', async () => {
    const card = ['IMG_0001.JPG', 'IMG_0002.JPG'];
    const requests: string[] = [];
    const denv: RequestEnv = {
      ...env,
      fetch: (u, init) => {
        const url = new URL(u);
        const p = url.pathname;
        const method = init?.method ?? 'GET';
        if (method !== 'GET') requests.push(`${method} ${p}`);
        if (p === '/ccapi') return Promise.resolve(json({ ver100: [{ path: ROOT, get: true, delete: true }] }));
        if (p === ROOT) return Promise.resolve(json({ path: [`${ROOT}/sd`] }));
        if (p === `${ROOT}/sd`) return Promise.resolve(json({ path: [`${ROOT}/sd/100CANON`] }));
        if (p === `${ROOT}/sd/100CANON`) {
          if (url.searchParams.get('kind') === 'number') return Promise.resolve(json({ contentsnumber: card.length, pagenumber: 1 }));
          return Promise.resolve(json({ path: card.map((f) => `${ROOT}/sd/100CANON/${f}`) }));
        }
        if (method === 'DELETE') {
          const name = p.split('/').pop()!;
          if (name === 'IMG_0002.JPG') return Promise.resolve(new Response(JSON.stringify({ message: 'File protected' }), { status: 503 }));
          card.splice(card.indexOf(name), 1);
          return Promise.resolve(json({}));
        }
        return Promise.resolve(new Response(new Uint8Array([0xff, 0xd8]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } }));
      },
    };
    render(
      <CanonCardGallery
        client={new CameraClient(denv, '192.168.1.50', 8080, 'ver100')}
        env={denv}
        sessionId="s1"
        patientId="p1"
        deviceName="Canon EOS R6"
        isConnected={() => true}
        onClose={() => undefined}
        onImported={() => undefined}
      />,
    );
    await screen.findByText('2 prises');
    fireEvent.click(screen.getByText('Tout sélectionner'));
    fireEvent.click(screen.getByTestId('card-delete'));
    expect(screen.getByTestId('card-delete-question').textContent).toContain(
      'Supprimer 2 prises (2 fichiers) de la carte du boîtier ? Elles ne pourront pas être récupérées. Certaines ne sont pas dans cette séance.',
    );
    fireEvent.click(screen.getByTestId('card-delete-confirm'));
    const kept = await screen.findByTestId('card-protected');
    expect(kept.textContent).toContain("1 fichier protégé n'a pas été supprimé (la protection se retire sur le boîtier).");
    expect(screen.queryByText('Retirer la protection et supprimer')).toBeNull();
    await screen.findByText('1 prise');
    expect(requests).toEqual([`DELETE ${ROOT}/sd/100CANON/IMG_0002.JPG`, `DELETE ${ROOT}/sd/100CANON/IMG_0001.JPG`]);
    fireEvent.click(screen.getByText('OK'));
    expect(screen.getByTestId('card-footer').textContent).toBe('Cliquez sur les photos à importer (Maj+clic : une plage)');
  });
});

describe('emptying the card', () => {
  it('one of two cards ticked: formatted, the toast, busy meanwhile, and the cards read again', async () => {
    const cards: Record<string, string[]> = { sd: ['IMG_0001.JPG', 'IMG_0002.JPG'], cf: ['IMG_0500.JPG'] };
    const requests: string[] = [];
    const fenv: RequestEnv = {
      ...env,
      fetch: (u, init) => {
        const url = new URL(u);
        const p = url.pathname;
        const method = init?.method ?? 'GET';
        if (method !== 'GET') requests.push(`${method} ${p} ${String(init?.body ?? '')}`);
        if (p === '/ccapi')
          return Promise.resolve(json({ ver100: [{ path: ROOT, get: true, delete: true }], ver110: [{ path: '/ccapi/ver110/functions/cardformat', post: true }] }));
        if (p === '/ccapi/ver110/functions/cardformat') {
          cards[JSON.parse(String(init?.body)).name as string] = [];
          return Promise.resolve(json({}));
        }
        if (p === ROOT) return Promise.resolve(json({ path: Object.keys(cards).map((c) => `${ROOT}/${c}`) }));
        const [, card, folder] = p.slice(ROOT.length).split('/');
        if (!folder) return Promise.resolve(json({ path: cards[card].length ? [`${ROOT}/${card}/100CANON`] : [] }));
        if (url.searchParams.get('kind') === 'number') return Promise.resolve(json({ contentsnumber: cards[card].length, pagenumber: 1 }));
        if (p === `${ROOT}/${card}/100CANON`) return Promise.resolve(json({ path: cards[card].map((f) => `${ROOT}/${card}/100CANON/${f}`) }));
        return Promise.resolve(new Response(new Uint8Array([0xff, 0xd8]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } }));
      },
    };
    resetToasts();
    const busy: boolean[] = [];
    render(
      <CanonCardGallery
        client={new CameraClient(fenv, '192.168.1.50', 8080, 'ver100')}
        env={fenv}
        sessionId="s1"
        patientId="p1"
        deviceName="Canon EOS R5"
        isConnected={() => true}
        onClose={() => undefined}
        onImported={() => undefined}
        onBusyChange={(b) => busy.push(b)}
      />,
    );
    await screen.findByText('3 prises');
    fireEvent.click(screen.getByTitle('Effacer tout le contenu de la carte du boîtier'));
    const q = screen.getByTestId('card-wipe-question');
    expect(q.textContent).toContain('Tout le contenu de la carte sera effacé, y compris les photos qui ne sont pas dans Ostrel, les vidéos et les photos protégées.');
    const boxes = [...q.querySelectorAll('label')];
    expect(boxes.map((b) => b.textContent?.trim())).toEqual(['Carte sd', 'Carte cf']);
    expect(boxes.every((b) => (b.querySelector('input') as HTMLInputElement).checked)).toBe(true);
    fireEvent.click(boxes[1].querySelector('input')!);
    fireEvent.click(screen.getByText('Tout effacer'));
    await screen.findByText('1 prise');
    expect(requests).toEqual(['POST /ccapi/ver110/functions/cardformat {"name":"sd"}']);
    expect(currentToasts().map((t) => t.title)).toEqual(['Carte vidée']);
    expect(busy).toEqual([false, true, false]);
    expect(document.querySelector('.cap-card-tile .cap-card-stem')?.textContent).toBe('IMG_0500');
  });
});
