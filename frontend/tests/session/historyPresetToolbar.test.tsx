import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MessageDialogProvider } from '../../src/app/ui/MessageDialogs';
import { resetToasts } from '../../src/foundation/toast';
import { defaultDevelop, type DevelopRecord } from '../../src/session/develop';
import type { PhotoHistoryHandle } from '../../src/session/history/handle';
import { PresetToolbar } from '../../src/session/history/PresetToolbar';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';

/** The handle at sequence 4, whose preset batch becomes entry 5. */
const fakeHandle = (patch: Partial<PhotoHistoryHandle> = {}) =>
  makeHandle({ historySequence: 4, applyPresetBatch: vi.fn(async () => 5), ...patch });

const LIST = [
  { id: 'p1', name: 'Lumineux', description: null, isDefaultForRawImport: true },
  { id: 'p2', name: 'Doux', description: null, isDefaultForRawImport: false },
];

function backend(overrides: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let list = [...LIST];
  return installFakeBridge({
    preset_list: () => list,
    preset_get: (a) =>
      a.presetId === 'p1'
        ? { id: 'p1', name: 'Lumineux', adjustmentsJson: { exposure: 0.4, clarity: 8 }, exposure: 0 }
        : { id: 'p2', name: 'Doux', adjustmentsJson: null, exposure: 0.2, vignette: -15, hueCyan: 3, lumaCurve: [[0, 0], [255, 230]] },
    preset_create: () => {
      list = [{ id: 'p3', name: 'Nouveau', description: null, isDefaultForRawImport: false }, ...list];
      return 'p3';
    },
    preset_update: () => null,
    preset_delete: (a) => {
      list = list.filter((p) => p.id !== a.presetId);
      return null;
    },
    ...overrides,
  });
}

const logs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args as { level: string; message: string });
const presetCalls = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd.startsWith('preset_'));

function mount(handle: PhotoHistoryHandle, photoId: string | null = 'A') {
  const view = render(
    <MessageDialogProvider>
      <PresetToolbar handle={handle} photoId={photoId} />
    </MessageDialogProvider>,
  );
  const rerender = (h: PhotoHistoryHandle, id: string | null = photoId) =>
    view.rerender(
      <MessageDialogProvider>
        <PresetToolbar handle={h} photoId={id} />
      </MessageDialogProvider>,
    );
  return { ...view, rerender };
}

const select = () => screen.getByRole('combobox', { name: 'Préréglage' }) as HTMLSelectElement;

async function choose(value: string) {
  await act(async () => {
    fireEvent.change(select(), { target: { value } });
  });
}

beforeEach(() => resetToasts());

describe('preset toolbar', () => {
  test('lists the presets with the RAW-import default starred', async () => {
    const fake = backend();
    mount(fakeHandle());
    await waitFor(() => expect(screen.getByRole('option', { name: 'Lumineux ⭐' })).toBeTruthy());
    expect(screen.getByRole('option', { name: 'Sélectionner un préréglage…' })).toBeTruthy();
    expect(screen.getByRole('option', { name: 'Doux' })).toBeTruthy();
    expect(presetCalls(fake).map((c) => c.cmd)).toEqual(['preset_list']);
  });

  test.each<[string, string, Record<string, unknown>]>([
    ['its stored record', 'p1', { exposure: 0.4, clarity: 8 }],
    ['its mapped columns', 'p2', { exposure: 0.2, vignetteAmount: -15, hsl: { aquas: { hue: 3, saturation: 0, luminance: 0 } }, lumaCurve: [{ x: 0, y: 0 }, { x: 255, y: 230 }] }],
  ])('choosing a preset applies %s as one batch', async (_name, id, values) => {
    const fake = backend();
    const handle = fakeHandle();
    mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    await choose(id);
    expect(fake.calls.find((c) => c.cmd === 'preset_get')?.args).toEqual({ presetId: id });
    expect(handle.applyPresetBatch).toHaveBeenCalledTimes(1);
    expect(handle.applyPresetBatch).toHaveBeenCalledWith(values);
    expect(select().value).toBe(id);
    expect(screen.getByRole('button', { name: 'Retirer le préréglage' })).toBeTruthy();
  });

  test('save is enabled once the record changed after choosing, and updates the preset', async () => {
    const fake = backend();
    const handle = fakeHandle();
    const { rerender } = mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    const saveButton = () => screen.getByRole('button', { name: 'Enregistrer le préréglage' }) as HTMLButtonElement;
    expect(saveButton().disabled).toBe(true);
    await choose('p1');
    const applied: DevelopRecord = { ...defaultDevelop(), exposure: 0.4, clarity: 8 };
    rerender(fakeHandle({ adjustments: applied, historySequence: 5 }));
    expect(saveButton().disabled).toBe(true);
    rerender(fakeHandle({ adjustments: { ...applied, contrast: 12 }, historySequence: 6 }));
    expect(saveButton().disabled).toBe(false);
    await act(async () => {
      fireEvent.click(saveButton());
    });
    const update = fake.calls.find((c) => c.cmd === 'preset_update')!;
    expect(update.args.presetId).toBe('p1');
    const params = update.args.params as Record<string, unknown>;
    expect(params).toMatchObject({ name: 'Lumineux', description: null, contrast: 12, exposure: 0.4 });
    expect(JSON.parse(params.adjustmentsJson as string)).toMatchObject({ contrast: 12, clarity: 8 });
    await waitFor(() => expect(saveButton().disabled).toBe(true));
  });

  test('an undo past the preset clears the selection, and choosing none then does not reset', async () => {
    const fake = backend();
    const handle = fakeHandle({ applyPresetBatch: vi.fn(async () => 5) });
    const { rerender } = mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    await choose('p1');
    rerender(fakeHandle({ ...handle, historySequence: 5 }));
    expect(select().value).toBe('p1');
    const undone = fakeHandle({ ...handle, historySequence: 4 });
    rerender(undone);
    expect(select().value).toBe('');
    expect(logs(fake).map((l) => l.message)).toContain('[AdjustmentsPanel] Undo détecté (historySeq=4, presetSeq=5)');
    await choose('');
    expect(undone.resetAdjustments).not.toHaveBeenCalled();
    expect(handle.resetAdjustments).not.toHaveBeenCalled();
  });

  test('removing the chosen preset resets the photo', async () => {
    const fake = backend();
    const handle = fakeHandle();
    mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    await choose('p2');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Retirer le préréglage' }));
    });
    expect(handle.resetAdjustments).toHaveBeenCalledTimes(1);
    expect(select().value).toBe('');
    expect(logs(fake).map((l) => l.message)).toContain("[PresetToolbar] Sélection manuelle de 'Aucun' - suppression des edits adjustment/preset");
  });

  test('a new preset takes the trimmed name and the current record, then is selected', async () => {
    const fake = backend();
    const handle = fakeHandle({ adjustments: { ...defaultDevelop(), exposure: 1, healing: [{ id: 's' }], lutPath: '/x.cube' } });
    mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    fireEvent.click(screen.getByRole('button', { name: 'Créer un nouveau préréglage' }));
    const field = screen.getByPlaceholderText('Nom du nouveau préréglage…');
    fireEvent.change(field, { target: { value: '  Nouveau  ' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
    });
    await waitFor(() => expect(select().value).toBe('p3'));
    const create = fake.calls.filter((c) => c.cmd === 'preset_create');
    expect(create).toHaveLength(1);
    const params = create[0].args.params as Record<string, unknown>;
    expect(params).toMatchObject({ name: 'Nouveau', description: null, exposure: 1 });
    const stored = JSON.parse(params.adjustmentsJson as string) as Record<string, unknown>;
    expect(stored.exposure).toBe(1);
    expect(stored).not.toHaveProperty('healing');
    expect(stored).not.toHaveProperty('lutPath');
    expect(presetCalls(fake).map((c) => c.cmd)).toEqual(['preset_list', 'preset_create', 'preset_list']);
    expect(screen.queryByPlaceholderText('Nom du nouveau préréglage…')).toBeNull();
  });

  test.each([
    ['Escape', (f: HTMLElement) => fireEvent.keyDown(f, { key: 'Escape' }), 'Quelque chose'],
    ['leaving with a blank name', (f: HTMLElement) => fireEvent.blur(f), '   '],
  ])('%s cancels the new preset', async (_name, leave, typed) => {
    const fake = backend();
    mount(fakeHandle());
    await screen.findByRole('option', { name: 'Doux' });
    fireEvent.click(screen.getByRole('button', { name: 'Créer un nouveau préréglage' }));
    const field = screen.getByPlaceholderText('Nom du nouveau préréglage…');
    fireEvent.change(field, { target: { value: typed } });
    await act(async () => {
      leave(field);
    });
    expect(screen.queryByPlaceholderText('Nom du nouveau préréglage…')).toBeNull();
    expect(fake.calls.some((c) => c.cmd === 'preset_create')).toBe(false);
  });

  test('deleting removes the preset, reloads the list and clears the selection', async () => {
    const fake = backend();
    mount(fakeHandle());
    await screen.findByRole('option', { name: 'Doux' });
    await choose('p2');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Supprimer le préréglage' }));
    });
    expect(fake.calls.find((c) => c.cmd === 'preset_delete')?.args).toEqual({ presetId: 'p2' });
    await waitFor(() => expect(screen.queryByRole('option', { name: 'Doux' })).toBeNull());
    expect(select().value).toBe('');
  });

  test('changing photo clears the selection without touching the history', async () => {
    backend();
    const handle = fakeHandle();
    const { rerender } = mount(handle, 'A');
    await screen.findByRole('option', { name: 'Doux' });
    await choose('p1');
    rerender(handle, 'B');
    expect(select().value).toBe('');
    expect(handle.resetAdjustments).not.toHaveBeenCalled();
  });

  test.each<[string, string, (fake: FakeBridge) => Promise<void>]>([
    ['preset_list', '[PresetToolbar] Erreur chargement presets:', async () => undefined],
    ['preset_get', 'Erreur chargement preset:', async () => choose('p1')],
    ['preset_create', '[PresetToolbar] Erreur création preset:', async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Créer un nouveau préréglage' }));
      const field = screen.getByPlaceholderText('Nom du nouveau préréglage…');
      fireEvent.change(field, { target: { value: 'X' } });
      await act(async () => {
        fireEvent.keyDown(field, { key: 'Enter' });
      });
    }],
    ['preset_delete', 'Erreur suppression preset:', async () => {
      await choose('p1');
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Supprimer le préréglage' }));
      });
    }],
  ])('a failing %s is logged', async (cmd, line, action) => {
    const fake = backend({
      [cmd]: () => {
        throw 'Database lock error';
      },
    });
    mount(fakeHandle());
    if (cmd !== 'preset_list') await screen.findByRole('option', { name: 'Doux' });
    await action(fake);
    await waitFor(() => expect(logs(fake).find((l) => l.message === line)?.level).toBe('error'));
  });

  test('a failing preset_update is logged', async () => {
    const fake = backend({
      preset_update: () => {
        throw 'Failed to update preset: disk I/O error';
      },
    });
    const handle = fakeHandle();
    const { rerender } = mount(handle);
    await screen.findByRole('option', { name: 'Doux' });
    await choose('p1');
    rerender(fakeHandle({ adjustments: { ...defaultDevelop(), exposure: 2 }, historySequence: 6 }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Enregistrer le préréglage' }));
    });
    await waitFor(() => expect(logs(fake).find((l) => l.message === 'Erreur sauvegarde preset:')?.level).toBe('error'));
  });
});
