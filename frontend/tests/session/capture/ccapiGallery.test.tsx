// The card gallery in the page: a card of 3 shots listed newest first with
// the imported one marked, a selection, and the import of the selection
// through ingest_import_files with the body's URL.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CanonCardGallery } from '../../../src/session/capture/CanonCardGallery';
import { CameraClient } from '../../../src/session/capture/ccapiClient';
import type { RequestEnv } from '../../../src/session/capture/ccapiProfiles';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';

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
