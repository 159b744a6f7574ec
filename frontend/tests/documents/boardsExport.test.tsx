import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider } from '../../src/export/ExportContext';
import { BOARD_EXPORT_NO_FOLDER, CompositionView, type BoardPhoto } from '../../src/boards/CompositionView';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

// "Exporter la planche" goes where the ordinary export goes.
let fake: FakeBridge;
let picker: ReturnType<typeof vi.fn>;
const photos: BoardPhoto[] = [
  { id: 'a', patientId: 'pat', proxyPath: '/cat/a.jpg', originalFilename: 'a.jpg' },
  { id: 'b', patientId: 'pat', proxyPath: '/cat/b.jpg', originalFilename: 'b.jpg' },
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
    output_preset_list: () => [{ id: 'ig', name: 'Instagram carré', group: 'instagram', width: 1080, height: 1080 }],
    composition_preview: (a) => `/cache/${a.photoId}.jpg`,
    anonymize_detect_eyes: () => [],
    patient_get: () => ({ nom: 'Martin', prenom: 'Sophie' }),
    composite_board_export: (a) => {
      const id = `q${++n}`;
      const input = a.input as { outputFolder: string; filename: string };
      setTimeout(() => fake.emit('export_status', { queueItemId: id, status: 'completed', outputPath: `${input.outputFolder}/${input.filename}.jpg` }), 0);
      return id;
    },
    specialty_list: () => [{ id: 'spec-b', label: 'Planches patient' }],
    session_list_by_patient: () => [{ id: 'sess-b', title: 'Planches patient' }],
    ingest_import_files: () => [{ id: 'board-photo' }],
    photo_set_composition_sources: () => null,
  });
  picker = vi.fn(async () => null);
  (window as unknown as { __OSTREL__: Record<string, unknown> }).__OSTREL__.dialog = { open: picker };
});

afterEach(() => removeFakeBridge());

const button = (c: HTMLElement, text: string) => [...c.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement;

async function boardWithTwoPhotos() {
  const view = render(
    <ExportProvider catalogReady catalogPath="/cat">
      <CompositionView photos={photos} onClose={() => undefined} />
    </ExportProvider>,
  );
  await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'output_preset_list')).toBe(true));
  fireEvent.click(button(view.container, 'Placer automatiquement'));
  await waitFor(() => expect([...view.container.querySelectorAll('.board-cell')].map((c) => (c as HTMLElement).dataset.photoId)).toEqual(['a', 'b']));
  return view.container;
}

const day = () => {
  const d = new Date();
  return `${String(d.getDate()).padStart(2, '0')}-${String(d.getMonth() + 1).padStart(2, '0')}-${d.getFullYear()}`;
};

describe('"Exporter la planche"', () => {
  it("uses the destination already chosen and the patient/date folders, without asking", async () => {
    fake.stores['export-settings.json'] = { location_folder: '/srv/Exports', location_subfolder: '{{patient_name}}/{{date}}/{{session}}' };
    const c = await boardWithTwoPhotos();
    await act(async () => {
      fireEvent.click(button(c, 'Exporter la planche'));
    });
    await waitFor(() => expect(c.textContent).toContain('Planche exportée'));
    expect(picker).not.toHaveBeenCalled();
    const input = fake.calls.find((x) => x.cmd === 'composite_board_export')!.args.input as { outputFolder: string };
    expect(input.outputFolder).toBe(`/srv/Exports/Sophie Martin/${day()}/Planches patient`);
  });

  it('without a destination asks once and keeps the folder; a cancelled picker says so and writes nothing', async () => {
    const c = await boardWithTwoPhotos();
    await act(async () => {
      fireEvent.click(button(c, 'Exporter la planche'));
    });
    await waitFor(() => expect(c.textContent).toContain(BOARD_EXPORT_NO_FOLDER));
    expect(picker).toHaveBeenCalledTimes(1);
    expect(c.querySelector('.board-banner.error')).toBeNull();
    expect(button(c, 'Exporter la planche').disabled).toBe(false);
    expect(fake.calls.some((x) => x.cmd === 'composite_board_export')).toBe(false);

    picker.mockImplementation(async () => '/home/u/Exports');
    await act(async () => {
      fireEvent.click(button(c, 'Exporter la planche'));
    });
    await waitFor(() => expect(c.textContent).toContain('Planche exportée'));
    const input = fake.calls.find((x) => x.cmd === 'composite_board_export')!.args.input as { outputFolder: string };
    expect(input.outputFolder).toBe(`/home/u/Exports/Sophie Martin/${day()}`);
    await waitFor(() => expect(fake.stores['export-settings.json']?.location_folder).toBe('/home/u/Exports'));
  });
});
