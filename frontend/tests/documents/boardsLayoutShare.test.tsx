// The board's layout as a shared setting: opening the board writes nothing
// back, a change of the grid is written once, another workstation's layout
// is taken while the board is empty and waits while it holds photos.
import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider } from '../../src/export/ExportContext';
import { CompositionView, type BoardPhoto } from '../../src/boards/CompositionView';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
let remote: Record<string, unknown>;
const photos = [
  { id: 'a', patientId: 'pat', proxyPath: '/cat/a.jpg', originalFilename: 'a.jpg' },
  { id: 'b', patientId: 'pat', proxyPath: '/cat/b.jpg', originalFilename: 'b.jpg' },
] as BoardPhoto[];
const square = { id: 'sq', name: 'Carré', group: 'instagram', width: 1080, height: 1080 };
const wide = { id: 'wide', name: 'Large', group: 'print', width: 2000, height: 1000 };

beforeEach(() => {
  localStorage.clear();
  forgetStores();
  remote = {};
  fake = installFakeBridge({
    catalog_is_open: () => true,
    export_recipe_list: () => [],
    export_queue_list: () => [],
    export_settings_get: () => remote,
    export_settings_set: (a) => {
      remote[a.key as string] = a.value;
      return null;
    },
    output_preset_list: () => [square, wide],
    composition_preview: (a) => `/cache/${a.photoId}.jpg`,
    anonymize_detect_eyes: () => [],
    patient_get: () => ({ nom: 'Durand', prenom: 'Léa' }),
  });
});

afterEach(() => removeFakeBridge());

const layoutWrites = () => fake.calls.filter((c) => c.cmd === 'export_settings_set' && c.args.key === 'planche_layout');
const text = (c: HTMLElement, id: string) => c.querySelector(`[data-testid=${id}]`)?.textContent;
const click = (c: HTMLElement, label: string) => fireEvent.click(c.querySelector(`button[aria-label="${label}"]`) as HTMLElement);
const pause = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

function openBoard() {
  return render(
    <ExportProvider catalogReady catalogPath="/cat">
      <CompositionView photos={photos} onClose={() => undefined} />
    </ExportProvider>,
  ).container;
}

describe('the board layout shared with the practice', () => {
  it('opening writes nothing; a grid change is written once; a received layout applies to an empty board', async () => {
    const c = openBoard();
    await waitFor(() => expect(fake.calls.some((x) => x.cmd === 'output_preset_list')).toBe(true));
    await pause(700);
    expect(layoutWrites()).toEqual([]);

    click(c, 'Plus de lignes');
    await waitFor(() => expect(layoutWrites()).toHaveLength(1));
    expect(remote.planche_layout).toMatchObject({ version: 1, rows: 2, cols: 2, output: square });
    expect(JSON.parse(localStorage.getItem('ostrel.export.boardDefault') ?? 'null')).toMatchObject({ rows: 2, cols: 2 });

    // Another workstation's layout: taken, and not written back.
    remote.planche_layout = { version: 1, rows: 3, cols: 4, output: wide, texts: [{ text: 'Avant', x: 0.1, y: 0.1, w: 0.3, h: 0.1 }] };
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await waitFor(() => expect([text(c, 'board-rows'), text(c, 'board-cols')]).toEqual(['3', '4']));
    await pause(700);
    expect(layoutWrites()).toHaveLength(1);
  });

  it('a received layout waits while a cell holds a photo, then applies at the next sync once the board is empty', async () => {
    const c = openBoard();
    await waitFor(() => expect(fake.calls.some((x) => x.cmd === 'output_preset_list')).toBe(true));
    fireEvent.click([...c.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith('Placer automatiquement')) as HTMLElement);
    await waitFor(() => expect(c.querySelectorAll('.board-cell[data-photo-id="a"]')).toHaveLength(1));

    remote.planche_layout = { version: 1, rows: 2, cols: 2, output: wide, texts: [] };
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await pause(100);
    expect([text(c, 'board-rows'), text(c, 'board-cols')]).toEqual(['1', '2']);

    for (const id of ['a', 'b']) {
      const cell = c.querySelector(`.board-cell[data-photo-id="${id}"]`) as HTMLElement;
      click(cell, "Retirer l'image");
    }
    await waitFor(() => expect(c.querySelectorAll('.board-cell[data-photo-id="a"], .board-cell[data-photo-id="b"]')).toHaveLength(0));
    act(() => window.dispatchEvent(new CustomEvent('catalog:sync-applied')));
    await waitFor(() => expect([text(c, 'board-rows'), text(c, 'board-cols')]).toEqual(['2', '2']));
  });
});
