// The Nikon photo buffer as a gallery source: paths newest first (a repeated
// name in one folder kept apart), thumbnails from the stored files, shots
// already imported into this session marked by the buffer itself, the
// import through nikon_buffer_import, the deletion from this computer only,
// the list read again as the body's download brings more, and the keys
// kept from the screen behind it.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NikonBufferGallery } from '../../../src/session/capture/CanonCardGallery';
import { bufferPaths, downloadLine, nikonSource, type BufferItem } from '../../../src/session/capture/nikonGallery';
import { newCounters } from '../../../src/session/capture/ccapiCard';
import { flush, installFakeBridge, removeFakeBridge, type FakeBridge } from '../../fakeBridge';

const item = (id: string, filename: string, folder: string | null, o: Partial<BufferItem> = {}): BufferItem => ({
  id,
  filename,
  folder,
  importedSessions: [],
  thumbPath: `/buffer/${id}.thumb.jpg`,
  ...o,
});

describe('the buffer as a source', () => {
  it('lists newest first; a repeated name in one folder gets " (2)" after the folder; no folder reads "boitier"', () => {
    const paths = [
      ...bufferPaths([
        item('a', 'DSC_0001.JPG', '100NZ6_2'),
        item('b', 'DSC_0001.JPG', '100NZ6_2'),
        item('c', 'DSC_0002.NEF', null),
        item('d', 'DSC_0001.JPG', '100NZ6_2'),
      ]).entries(),
    ].map(([p, it]) => [p, it.id]);
    expect(paths).toEqual([
      ['/100NZ6_2/DSC_0001.JPG', 'd'],
      ['/boitier/DSC_0002.NEF', 'c'],
      ['/100NZ6_2 (2)/DSC_0001.JPG', 'b'],
      ['/100NZ6_2 (3)/DSC_0001.JPG', 'a'],
    ]);
  });

  it('thumbnails from the stored files; none stored, or a path not in the buffer, fail with their texts', async () => {
    const src = nikonSource(
      (async (cmd: string) => (cmd === 'nikon_buffer_list' ? [item('a', 'DSC_0001.JPG', 'F'), item('b', 'DSC_0002.JPG', 'F', { thumbPath: null })] : null)) as never,
      () => () => undefined,
      (p) => `file://${p}`,
    );
    await (await src.open(new AbortController().signal)).next();
    const q = src.createThumbnailQueue();
    await expect(q.get('/F/DSC_0001.JPG')).resolves.toBe('file:///buffer/a.thumb.jpg');
    await expect(q.get('/F/DSC_0002.JPG')).rejects.toThrow('Pas de vignette');
    await expect(q.get('/F/DSC_0009.JPG')).rejects.toThrow('Photo inconnue dans le tampon : /F/DSC_0009.JPG');
    expect(src.counters).toEqual({ ...newCounters(), requetes: 1, vignettesOk: 1, vignettesEchec: 2, premiereErreurVignette: 'Pas de vignette' });
  });

  it('the download line', () => {
    expect(downloadLine({ active: true, received: 2, expected: 5, currentFilename: 'DSC_0003.JPG', currentPct: 41.6 }, '3/5')).toBe(
      'Récupération des photos du boîtier : 3/5 — en cours : DSC_0003.JPG (42 %)',
    );
    expect(downloadLine({ active: true, received: 2, expected: 0 }, '2 reçues')).toBe('Récupération des photos du boîtier : 2 reçues…');
  });
});

describe('the buffer gallery', () => {
  let fake: FakeBridge;
  let buffer: BufferItem[];
  beforeEach(() => {
    buffer = [item('a', 'DSC_0001.JPG', '100NZ6_2', { importedSessions: ['s1'] }), item('b', 'DSC_0002.JPG', '100NZ6_2'), item('c', 'DSC_0003.NEF', '100NZ6_2')];
    fake = installFakeBridge({
      photo_list_by_session: () => [],
      nikon_buffer_list: () => buffer,
      nikon_buffer_status: () => null,
      nikon_buffer_import: (a) => [{ id: `ph-${String(a.id)}` }],
      nikon_buffer_delete: (a) => {
        buffer = buffer.filter((x) => !(a.ids as string[]).includes(x.id));
        return (a.ids as string[]).length;
      },
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
  });

  const tiles = () => [...document.querySelectorAll('.cap-card-tile')].map((t) => [t.querySelector('.cap-card-stem')!.textContent, !!t.querySelector('.cap-card-done')]);

  it('marks what the buffer says was imported here, imports the rest, deletes from this computer only', async () => {
    const onImported = vi.fn();
    const onClose = vi.fn();
    render(<NikonBufferGallery sessionId="s1" patientId="p1" deviceName="Nikon Z 6II" onClose={onClose} onImported={onImported} />);
    await screen.findByText('3 prises');
    expect(screen.getByText('Carte SD — Nikon Z 6II')).toBeTruthy();
    expect(tiles()).toEqual([
      ['DSC_0003', false],
      ['DSC_0002', false],
      ['DSC_0001', true],
    ]);
    // No wipe for the buffer; deletion from this computer.
    expect(screen.queryByTestId('card-wipe')).toBeNull();
    fireEvent.click(document.querySelector('.cap-card-tile[data-shot$="dsc_0003"]')!);
    fireEvent.click(screen.getByTestId('card-delete'));
    expect(screen.getByTestId('card-delete-question').textContent).toContain(
      'Supprimer 1 prise (1 fichier) de cet ordinateur ? Les photos restent sur le boîtier.',
    );
    fireEvent.click(screen.getByTestId('card-delete-confirm'));
    await screen.findByText('2 prises');
    expect(fake.calls.filter((c) => c.cmd === 'nikon_buffer_delete').map((c) => c.args)).toEqual([{ ids: ['c'] }]);
    expect(screen.getByTestId('card-footer').textContent).toBe('Cliquez sur les photos à importer (Maj+clic : une plage)');
    fireEvent.click(screen.getByText('Tout sélectionner'));
    expect(screen.getByTestId('card-footer').textContent).toBe('1 prise sélectionnée · 1 fichier');
    fireEvent.click(screen.getByTestId('card-import'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(fake.calls.filter((c) => c.cmd === 'nikon_buffer_import').map((c) => c.args)).toEqual([{ id: 'b', sessionId: 's1', patientId: 'p1' }]);
    expect(onImported).toHaveBeenCalledWith({ id: 'ph-b' });
  });

  it('follows the download: the line, then the list read again as photos arrive and when it ends', async () => {
    buffer = [];
    const onClose = vi.fn();
    render(<NikonBufferGallery sessionId="s1" patientId="p1" deviceName="Nikon Z 8" onClose={onClose} onImported={() => undefined} />);
    await screen.findByText(/Aucune photo en attente\. Les photos prises entre deux séances arrivent ici/);
    act(() => fake.emit('nikon-buffer-progress', { received: 0, expected: 2, currentFilename: 'DSC_0010.JPG', currentPct: 50 }));
    expect(screen.getByTestId('card-download').textContent).toContain('Récupération des photos du boîtier : 1/2 — en cours : DSC_0010.JPG (50 %)');
    expect(screen.getByText('Les photos arrivent…')).toBeTruthy();
    buffer = [item('x', 'DSC_0010.JPG', '100NZ8')];
    act(() => fake.emit('nikon-buffer-progress', { received: 1, expected: 2, currentFilename: 'DSC_0011.JPG', currentPct: 0 }));
    await screen.findByText('1 prise');
    buffer = [...buffer, item('y', 'DSC_0011.JPG', '100NZ8')];
    act(() => fake.emit('nikon-buffer-idle', 2));
    await screen.findByText('2 prises');
    expect(screen.queryByTestId('card-download')).toBeNull();
    await act(flush);
    // The screen's shortcuts stay off the photos behind it; Escape closes it.
    expect(document.body.dataset.modalOpen).toBe('true');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
