import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider } from '../../src/export/ExportContext';
import { CompositionView, type BoardPhoto } from '../../src/boards/CompositionView';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
const photos: BoardPhoto[] = [
  { id: 'a', patientId: 'pat', proxyPath: '/cat/a.jpg', originalFilename: 'a.jpg', labelText: 'Avant' },
  { id: 'b', patientId: 'pat', proxyPath: '/cat/b.jpg', originalFilename: 'b.jpg', scenarioStepName: 'Après' },
] as BoardPhoto[];

beforeEach(() => {
  localStorage.clear();
  forgetStores();
  let n = 0;
  fake = installFakeBridge({
    catalog_is_open: () => true,
    export_recipe_list: () => [],
    export_queue_list: () => [],
    export_settings_get: () => ({}),
    output_preset_list: () => [{ id: 'wide', name: 'Large', group: 'print', width: 2000, height: 1000 }],
    composition_preview: (a) => `/cache/${a.photoId}.jpg`,
    anonymize_detect_eyes: () => [],
    patient_get: () => ({ nom: 'Durand', prenom: 'Léa' }),
    planche_temp_dir: () => '/tmp/planches-temp',
    composite_board_export: () => {
      const id = `q${++n}`;
      setTimeout(() => fake.emit('export_status', { queueItemId: id, status: 'completed', outputPath: `/tmp/planches-temp/board-${id}.jpg` }), 0);
      return id;
    },
    specialty_list: () => [{ id: 'spec-b', label: 'Planches patient' }],
    session_list_by_patient: () => [{ id: 'sess-b', title: 'Planches patient' }],
    ingest_import_files: () => [{ id: 'board-photo' }],
    photo_set_composition_sources: () => null,
    planche_temp_discard: () => null,
  });
});

afterEach(() => removeFakeBridge());

const button = (c: HTMLElement, text: string) => [...c.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement;
const autos = (c: HTMLElement, kind: string) => [...c.querySelectorAll<HTMLElement>(`.board-auto[data-auto=${kind}]`)];
const box = (e: HTMLElement) => ['left', 'top', 'width', 'height'].map((k) => Math.round(parseFloat(e.style.getPropertyValue(k)) * 100) / 10000);
const rounded = (t: { x: number; y: number; w: number; h: number }) => [t.x, t.y, t.w, t.h].map((v) => Math.round(v * 10000) / 10000);

async function openBoard() {
  const view = render(
    <ExportProvider catalogReady catalogPath="/cat">
      <CompositionView photos={photos} onClose={() => undefined} />
    </ExportProvider>,
  );
  const { container } = view;
  await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'output_preset_list')).toBe(true));
  fireEvent.click(button(container, 'Placer automatiquement'));
  await waitFor(() => expect([...container.querySelectorAll('.board-cell')].map((c) => (c as HTMLElement).dataset.photoId)).toEqual(['a', 'b']));
  return container;
}

describe('patient names and captions on the board page', () => {
  it('are drawn where the export draws them, for each placement', async () => {
    const c = await openBoard();
    expect(autos(c, 'name')).toHaveLength(0);
    fireEvent.click(c.querySelector('input[aria-label="Nom du patient"]')!);
    fireEvent.click(c.querySelector('input[aria-label="Nom des images"]')!);
    await waitFor(() => expect(autos(c, 'name').map((e) => e.textContent)).toEqual(['Léa Durand', 'Léa Durand']));
    expect(autos(c, 'caption').map((e) => e.textContent)).toEqual(['Avant', 'Après']);
    expect(c.querySelectorAll('.board-caption-band')).toHaveLength(2);

    fireEvent.change(c.querySelector('select[aria-label="Sur la planche"]')!, { target: { value: 'footer' } });
    await waitFor(() => expect(autos(c, 'name')).toHaveLength(1));
    const footer = autos(c, 'name')[0];
    expect(footer.style.justifyContent).toBe('flex-start');
    // The footer's band is reserved: the cells end above it.
    const band = c.querySelector<HTMLElement>('.board-band')!;
    expect(band.style.bottom).toBe('0px');

    await act(async () => {
      fireEvent.click(button(c, 'Enregistrer la planche'));
    });
    await waitFor(() => expect(c.textContent).toContain('Planche enregistrée'));
    const input = fake.calls.find((x) => x.cmd === 'composite_board_export')!.args.input as { board: { texts: { text: string; x: number; y: number; w: number; h: number }[]; reserveBottom: number; captionSlots: number[] } };
    const sent = input.board.texts;
    // One source for the page and the file: the same boxes.
    expect(sent.map((t) => t.text)).toEqual(['Léa Durand', 'Avant', 'Après']);
    expect(rounded(sent[0])).toEqual(box(footer));
    expect(rounded(sent[1])).toEqual(box(autos(c, 'caption')[0]));
    expect(sent[0].w).toBeCloseTo(0.6);
    expect(input.board.reserveBottom).toBeGreaterThan(0);
    expect(input.board.captionSlots).toEqual([0, 1]);
  });

  it('a click offers the format bar; its delete button switches the feature off', async () => {
    const c = await openBoard();
    fireEvent.click(c.querySelector('input[aria-label="Nom du patient"]')!);
    fireEvent.click(c.querySelector('input[aria-label="Nom des images"]')!);
    await waitFor(() => expect(autos(c, 'name')).toHaveLength(2));
    fireEvent.pointerDown(autos(c, 'name')[1].querySelector('.board-auto-value')!, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerUp(autos(c, 'name')[1].querySelector('.board-auto-value')!, { button: 0, clientX: 10, clientY: 10 });
    const bar = await waitFor(() => {
      const b = autos(c, 'name')[1].querySelector('.board-text-bar');
      expect(b).not.toBeNull();
      return b as HTMLElement;
    });
    fireEvent.change(bar.querySelector('input[aria-label="Couleur du texte"]')!, { target: { value: '#00ff00' } });
    await waitFor(() => expect(autos(c, 'name').every((e) => e.style.color === 'rgb(0, 255, 0)')).toBe(true));
    fireEvent.click(bar.querySelector('button[title="Ne plus afficher le nom du patient"]')!);
    await waitFor(() => expect(autos(c, 'name')).toHaveLength(0));
    expect((c.querySelector('input[aria-label="Nom du patient"]') as HTMLInputElement).checked).toBe(false);

    fireEvent.pointerDown(autos(c, 'caption')[0].querySelector('.board-auto-value')!, { button: 0 });
    const capBar = await waitFor(() => {
      const b = autos(c, 'caption')[0].querySelector('.board-text-bar');
      expect(b).not.toBeNull();
      return b as HTMLElement;
    });
    fireEvent.click(capBar.querySelector('button[title="Ne plus afficher le nom des images"]')!);
    await waitFor(() => expect(autos(c, 'caption')).toHaveLength(0));
    expect(c.querySelectorAll('.board-caption-band')).toHaveLength(0);
  });
});
