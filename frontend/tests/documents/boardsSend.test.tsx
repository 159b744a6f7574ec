import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetStores } from '../../src/foundation/stores';
import { ExportProvider } from '../../src/export/ExportContext';
import { CompositionView, type BoardPhoto } from '../../src/boards/CompositionView';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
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
    output_preset_list: () => [
      { id: 'ig', name: 'Instagram carré', group: 'instagram', width: 1080, height: 1080 },
      { id: 'a4', name: 'A4', group: 'print', width: 3508, height: 2480 },
    ],
    composition_preview: (a) => `/cache/${a.photoId}.jpg`,
    anonymize_detect_eyes: () => [],
    patient_get: () => ({ nom: 'Durand', prenom: 'Léa' }),
    remote_devices_list: () => [{ id: 'dev-1', label: 'iPhone du cabinet', status: 'active', canReceive: true, connected: true }],
    planche_temp_dir: () => '/tmp/planches-temp',
    composite_board_export: () => {
      const id = `q${++n}`;
      setTimeout(() => fake.emit('export_status', { queueItemId: id, status: 'completed', outputPath: `/tmp/planches-temp/board-${id}.jpg` }), 0);
      return id;
    },
    remote_send_files: () => null,
    specialty_list: () => [{ id: 'spec-b', label: 'Planches patient' }],
    session_list_by_patient: () => [{ id: 'sess-b', title: 'Planches patient' }],
    ingest_import_files: () => [{ id: 'board-photo' }],
    photo_set_composition_sources: () => null,
    planche_temp_discard: () => null,
  });
});

afterEach(() => removeFakeBridge());

const button = (c: HTMLElement, text: string) => [...c.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement;
const cmds = () => fake.calls.map((c) => c.cmd).filter((c) => !['log_from_frontend', 'export_settings_get', 'catalog_is_open', 'export_recipe_list', 'export_queue_list', 'output_preset_list', 'composition_preview', 'anonymize_detect_eyes', 'remote_devices_list', 'patient_get'].includes(c));

describe('a board sent to a device', () => {
  it('renders in the temporary folder at the menu size, sends, files, then discards the file', async () => {
    const { container } = render(
      <ExportProvider catalogReady catalogPath="/cat">
        <CompositionView photos={photos} onClose={() => undefined} />
      </ExportProvider>,
    );
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'output_preset_list')).toBe(true));
    fireEvent.click(button(container, 'Placer automatiquement'));
    await waitFor(() => expect([...container.querySelectorAll('.board-cell')].map((c) => (c as HTMLElement).dataset.photoId)).toEqual(['a', 'b']));
    fireEvent.click(button(container, 'Envoyer au téléphone'));
    // The menu's size is the board's format.
    const size = await waitFor(() => {
      const el = container.querySelector('select[aria-label=Taille]') as HTMLSelectElement;
      expect(el.querySelectorAll('option').length).toBeGreaterThan(1);
      return el;
    });
    fireEvent.change(size, { target: { value: 'ig' } });
    const device = await waitFor(() => {
      const b = button(container, 'iPhone du cabinet');
      expect(b).toBeTruthy();
      return b;
    });
    await act(async () => {
      fireEvent.click(device);
    });
    await waitFor(() => expect(container.textContent).toContain('Planche envoyée à iPhone du cabinet'));
    // The filing's look-ups are asked while the board renders, once each.
    expect(cmds()).toEqual(['specialty_list', 'session_list_by_patient', 'planche_temp_dir', 'composite_board_export', 'remote_send_files', 'ingest_import_files', 'photo_set_composition_sources', 'planche_temp_discard']);
    const render_ = fake.calls.find((c) => c.cmd === 'composite_board_export')!.args.input as { board: { outputWidth: number; outputHeight: number }; outputFolder: string };
    expect([render_.board.outputWidth, render_.board.outputHeight]).toEqual([1080, 1080]);
    expect(render_.outputFolder).toBe('/tmp/planches-temp');
    const send = fake.calls.find((c) => c.cmd === 'remote_send_files')!.args;
    expect(send).toMatchObject({ deviceId: 'dev-1', paths: ['/tmp/planches-temp/board-q1.jpg'] });
    expect(typeof send.batchId).toBe('string');
    expect(fake.calls.find((c) => c.cmd === 'planche_temp_discard')!.args).toEqual({ path: '/tmp/planches-temp/board-q1.jpg' });
    expect(container.querySelector('[data-testid=export-send-state]')).not.toBeNull();
  });

  it('a refused send is reported, nothing filed, the temporary file discarded', async () => {
    fake.handlers.remote_send_files = () => {
      throw 'appareil hors ligne';
    };
    const { container } = render(
      <ExportProvider catalogReady catalogPath="/cat">
        <CompositionView photos={photos} onClose={() => undefined} />
      </ExportProvider>,
    );
    fireEvent.click(button(container, 'Placer automatiquement'));
    fireEvent.click(button(container, 'Envoyer au téléphone'));
    const device = await waitFor(() => {
      const b = button(container, 'iPhone du cabinet');
      expect(b).toBeTruthy();
      return b;
    });
    await act(async () => {
      fireEvent.click(device);
    });
    await waitFor(() => expect(container.querySelector('[role=alert]')?.textContent).toBe('Envoi de la planche impossible : appareil hors ligne'));
    expect(cmds()).toEqual(['specialty_list', 'session_list_by_patient', 'planche_temp_dir', 'composite_board_export', 'remote_send_files', 'planche_temp_discard']);
  });
});
