import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { LabelEditor } from '../../src/session/filmstrip/LabelEditor';
import type { PhotoRecord } from '../../src/session/types';
import { flush, installFakeBridge, type FakeBridge } from '../fakeBridge';

interface Label {
  id: string;
  labelText: string;
  usageCount: number;
}

/** A catalog of labels behind the fake commands: creation refuses an existing text, like the back end. */
function labelCatalog(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const predefined: Label[] = [
    { id: 'p-face', labelText: 'Face', usageCount: 3 },
    { id: 'p-sourire', labelText: 'Sourire', usageCount: 1 },
  ];
  const custom: Label[] = [{ id: 'c-detartrage', labelText: 'Détartrage', usageCount: 2 }];
  let n = 0;
  const fake = installFakeBridge({
    custom_label_list: () => ({ predefined: predefined.map((l) => ({ ...l })), custom: custom.map((l) => ({ ...l })) }),
    custom_label_create: ({ labelText }) => {
      const text = String(labelText);
      if ([...predefined, ...custom].some((l) => l.labelText.toLowerCase() === text.toLowerCase())) throw 'Ce libellé existe déjà';
      const label = { id: `new-${++n}`, labelText: text, usageCount: 0 };
      custom.push(label);
      return label;
    },
    photo_batch_set_label: () => null,
    ...extra,
  });
  return { fake, custom };
}

const commands = (fake: FakeBridge) => fake.calls.map((c) => c.cmd).filter((c) => c !== 'log_from_frontend');
const logs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args.message);

function open(photo: PhotoRecord) {
  const onLabelChanged = vi.fn();
  const onClose = vi.fn();
  render(<LabelEditor photo={photo} onLabelChanged={onLabelChanged} onClose={onClose} />);
  const field = screen.getByRole('textbox', { name: 'Libellé' }) as HTMLInputElement;
  return { onLabelChanged, onClose, field };
}

async function typeAndEnter(field: HTMLInputElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(field, { key: 'Enter' });
    await flush();
    await flush();
  });
}

describe('label editor', () => {
  it('opens on the current label, selected', async () => {
    labelCatalog();
    const { field } = open({ id: 'a', labelId: 'p-face', labelText: 'Face' });
    await act(flush);
    expect(field.value).toBe('Face');
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 4]);
  });

  it.each([
    ['face', 'p-face', 'Face'],
    ['  DÉTARTRAGE ', 'c-detartrage', 'Détartrage'],
  ])('typing %j assigns the existing label without creating one', async (typed, id, text) => {
    const { fake } = labelCatalog();
    const { field, onLabelChanged, onClose } = open({ id: 'a' });
    await typeAndEnter(field, typed);
    expect(commands(fake)).not.toContain('custom_label_create');
    expect(fake.calls.find((c) => c.cmd === 'photo_batch_set_label')?.args).toEqual({ photoIds: ['a'], labelId: id });
    expect(onLabelChanged).toHaveBeenCalledWith('a', { labelId: id, labelText: text });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('creates a new label, reads the list again and assigns the created one', async () => {
    const { fake } = labelCatalog();
    const { field, onLabelChanged } = open({ id: 'a', labelId: 'p-face', labelText: 'Face' });
    await typeAndEnter(field, ' Greffe gingivale ');
    expect(fake.calls.find((c) => c.cmd === 'custom_label_create')?.args).toEqual({ labelText: 'Greffe gingivale' });
    const create = commands(fake).indexOf('custom_label_create');
    expect(commands(fake).slice(create)).toEqual(['custom_label_create', 'custom_label_list', 'photo_batch_set_label']);
    expect(fake.calls.find((c) => c.cmd === 'photo_batch_set_label')?.args).toEqual({ photoIds: ['a'], labelId: 'new-1' });
    expect(onLabelChanged).toHaveBeenCalledWith('a', { labelId: 'new-1', labelText: 'Greffe gingivale' });
  });

  it('reuses a label created meanwhile elsewhere when the creation is refused', async () => {
    let listed = 0;
    const { fake, custom } = labelCatalog();
    const list = fake.handlers.custom_label_list;
    // The second read (at Enter) does not have it yet; another workstation adds it just before the creation.
    fake.handlers.custom_label_list = (args) => {
      listed++;
      if (listed === 2) {
        const answer = list(args);
        custom.push({ id: 'c-other', labelText: 'Greffe', usageCount: 0 });
        return answer;
      }
      return list(args);
    };
    const { field, onLabelChanged } = open({ id: 'a' });
    await typeAndEnter(field, 'greffe');
    expect(custom.filter((l) => l.labelText.toLowerCase() === 'greffe')).toHaveLength(1);
    expect(onLabelChanged).toHaveBeenCalledWith('a', { labelId: 'c-other', labelText: 'Greffe' });
  });

  it('patches nothing when the write fails, and logs it', async () => {
    const { fake } = labelCatalog({
      photo_batch_set_label: () => {
        throw 'catalogue non ouvert';
      },
    });
    const { field, onLabelChanged, onClose } = open({ id: 'a' });
    await typeAndEnter(field, 'Face');
    expect(onLabelChanged).not.toHaveBeenCalled();
    expect(onClose).toHaveBeenCalled();
    expect(logs(fake)).toContain('Erreur application libellé:');
  });

  it('patches nothing when choosing from the list fails, and logs it', async () => {
    const { fake } = labelCatalog({
      photo_batch_set_label: () => {
        throw 'catalogue non ouvert';
      },
    });
    const { onLabelChanged } = open({ id: 'a' });
    await act(flush);
    fireEvent.click(screen.getByTitle('Choisir un libellé'));
    await act(async () => {
      fireEvent.click(screen.getByRole('option', { name: /Sourire/ }));
      await flush();
    });
    expect(onLabelChanged).not.toHaveBeenCalled();
    expect(logs(fake)).toContain('Erreur sélection libellé:');
  });

  it('removes the label on Enter with an empty field, and changes nothing when the text is the current label', async () => {
    const { fake } = labelCatalog();
    const first = open({ id: 'a', labelId: 'p-face', labelText: 'Face' });
    await typeAndEnter(first.field, '');
    expect(fake.calls.find((c) => c.cmd === 'photo_batch_set_label')?.args).toEqual({ photoIds: ['a'], labelId: null });
    expect(first.onLabelChanged).toHaveBeenCalledWith('a', { labelId: null, labelText: null });

    cleanup();
    const again = labelCatalog();
    const second = open({ id: 'b', labelId: 'p-face', labelText: 'Face' });
    await typeAndEnter(second.field, 'Face ');
    expect(commands(again.fake)).not.toContain('photo_batch_set_label');
    expect(second.onClose).toHaveBeenCalled();
  });

  it('Escape closes without writing; leaving the field applies like Enter, once', async () => {
    const { fake } = labelCatalog();
    const esc = open({ id: 'a' });
    fireEvent.change(esc.field, { target: { value: 'Face' } });
    fireEvent.keyDown(esc.field, { key: 'Escape' });
    fireEvent.blur(esc.field);
    await act(flush);
    expect(commands(fake)).not.toContain('photo_batch_set_label');
    expect(esc.onClose).toHaveBeenCalledTimes(1);

    cleanup();
    const again = labelCatalog();
    const blur = open({ id: 'b' });
    fireEvent.change(blur.field, { target: { value: 'Sourire' } });
    await act(async () => {
      fireEvent.blur(blur.field);
      fireEvent.keyDown(blur.field, { key: 'Enter' });
      await flush();
      await flush();
    });
    expect(commands(again.fake).filter((c) => c === 'photo_batch_set_label')).toHaveLength(1);
    expect(blur.onLabelChanged).toHaveBeenCalledWith('b', { labelId: 'p-sourire', labelText: 'Sourire' });
  });

  it('lists the groups, offers removal only on a labelled photo, and filters without regard to case or accents', async () => {
    labelCatalog();
    const { field, onLabelChanged } = open({ id: 'a', labelId: 'p-face', labelText: 'Face' });
    await act(flush);
    fireEvent.click(screen.getByTitle('Choisir un libellé'));
    expect(screen.getByText('Système')).toBeTruthy();
    expect(screen.getByText('Personnalisés')).toBeTruthy();
    expect(screen.getByTitle('Retirer le libellé de cette photo').textContent).toBe(' Aucun libellé');
    expect(screen.getByText(/Nouveau libellé\.\.\./)).toBeTruthy();

    fireEvent.change(field, { target: { value: 'DETAR' } });
    expect(screen.queryByText('Système')).toBeNull();
    expect(screen.getAllByRole('option').map((o) => o.textContent?.trim())).toEqual(['Détartrage']);

    await act(async () => {
      fireEvent.click(screen.getByTitle('Retirer le libellé de cette photo'));
      await flush();
    });
    expect(onLabelChanged).toHaveBeenCalledWith('a', { labelId: null, labelText: null });
  });

  it('"Nouveau libellé..." clears the field and keeps the focus in it', async () => {
    labelCatalog();
    const { field } = open({ id: 'a' });
    await act(flush);
    fireEvent.click(screen.getByTitle('Choisir un libellé'));
    expect(screen.queryByTitle('Retirer le libellé de cette photo')).toBeNull();
    fireEvent.change(field, { target: { value: 'abc' } });
    fireEvent.click(screen.getByText(/Nouveau libellé/));
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
  });
});
