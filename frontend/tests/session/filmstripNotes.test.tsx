import { act, fireEvent, render, screen } from '@testing-library/react';
import { PhotoNotesDialog } from '../../src/session/filmstrip/PhotoNotesDialog';
import { installFakeBridge, type FakeBridge } from '../fakeBridge';

const anchor = { left: 100, top: 80, width: 900, height: 600, multi: false };
const photo = { id: 'a', originalFilename: 'IMG_0042.CR2', filename: 'a.jpg' };

const commands = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd !== 'log_from_frontend').map((c) => [c.cmd, c.args] as const);
const named = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const logs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args.message);

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>, notes = '', hashtags: { id: string; label: string }[] = []) {
  const fake = installFakeBridge({
    photo_get_metadata: () => ({ notes, hashtags }),
    photo_set_notes: () => null,
    hashtag_detach: () => null,
    ...handlers,
  });
  const onClose = vi.fn();
  const onHasMetadataChange = vi.fn();
  const onHashtagsChanged = vi.fn();
  const view = render(
    <PhotoNotesDialog photo={photo} anchor={anchor} onClose={onClose} onHasMetadataChange={onHasMetadataChange} onHashtagsChanged={onHashtagsChanged} />,
  );
  const field = () => screen.getByPlaceholderText('Observations cliniques, contexte, remarques...') as HTMLTextAreaElement;
  return { fake, onClose, onHasMetadataChange, onHashtagsChanged, view, field };
}

describe('clinical note panel', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens at the viewer corner with the file name, disabled until the note is read', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { field } = setup({ photo_get_metadata: () => new Promise((r) => (answer = r)) });
    const panel = screen.getByRole('dialog', { name: 'Note clinique' });
    expect(panel.style.left).toBe('120px');
    expect(panel.style.top).toBe('100px');
    expect(panel.style.width).toBe('520px');
    expect(screen.getByText('IMG_0042.CR2')).toBeTruthy();
    expect(screen.getByText('Texte libre')).toBeTruthy();
    expect(field().disabled).toBe(true);
    answer({ notes: 'Gencive saine', hashtags: [] });
    await tick();
    expect(field().disabled).toBe(false);
    expect(field().value).toBe('Gencive saine');
    expect(field().rows).toBe(4);
  });

  it('saves 500 ms after the last keystroke, shows "Enregistré" for 1200 ms, and reports the note appearing and going', async () => {
    const { fake, field, onHasMetadataChange } = setup({});
    await tick();
    fireEvent.change(field(), { target: { value: 'Rec' } });
    await tick(300);
    fireEvent.change(field(), { target: { value: 'Récession' } });
    await tick(499);
    expect(named(fake, 'photo_set_notes')).toEqual([]);
    await tick(1);
    expect(named(fake, 'photo_set_notes')).toEqual([{ photoId: 'a', notes: 'Récession' }]);
    expect(screen.getByText('Enregistré')).toBeTruthy();
    expect(onHasMetadataChange).toHaveBeenCalledWith('a', true);
    await tick(1199);
    expect(screen.queryByText('Enregistré')).toBeTruthy();
    await tick(1);
    expect(screen.queryByText('Enregistré')).toBeNull();

    fireEvent.change(field(), { target: { value: '' } });
    await tick(500);
    expect(onHasMetadataChange).toHaveBeenLastCalledWith('a', false);
    expect(onHasMetadataChange).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the close button', () => fireEvent.click(screen.getByText('Fermer'))],
    ['Escape', () => fireEvent.keyDown(screen.getByPlaceholderText('Observations cliniques, contexte, remarques...'), { key: 'Escape' })],
  ])('closing with %s 100 ms after typing still saves the text, then closes', async (_n, close) => {
    const { fake, field, onClose } = setup({});
    await tick();
    fireEvent.change(field(), { target: { value: 'Fracture 21' } });
    await tick(100);
    close();
    await tick();
    expect(named(fake, 'photo_set_notes')).toEqual([{ photoId: 'a', notes: 'Fracture 21' }]);
    expect(onClose).toHaveBeenCalledTimes(1);
    await tick(1000);
    expect(named(fake, 'photo_set_notes')).toHaveLength(1);
  });

  it('saves a pending change when the photo changes (the panel is remounted)', async () => {
    const { fake, field, view } = setup({});
    await tick();
    fireEvent.change(field(), { target: { value: 'Avant changement' } });
    await tick(200);
    view.unmount();
    await tick();
    expect(named(fake, 'photo_set_notes')).toEqual([{ photoId: 'a', notes: 'Avant changement' }]);
  });

  it('folds the older hashtags into the note, saves it, then detaches every hashtag', async () => {
    const { fake, field, onHashtagsChanged } = setup({}, 'Voir #IMPLANT', [
      { id: 'h1', label: 'implant' },
      { id: 'h2', label: 'suivi' },
    ]);
    await tick();
    expect(field().value).toBe('Voir #IMPLANT\n#suivi');
    expect(commands(fake).map(([c]) => c)).toEqual(['photo_get_metadata', 'photo_set_notes', 'hashtag_detach', 'hashtag_detach']);
    expect(named(fake, 'photo_set_notes')).toEqual([{ photoId: 'a', notes: 'Voir #IMPLANT\n#suivi' }]);
    expect(named(fake, 'hashtag_detach')).toEqual([
      { photoId: 'a', hashtagId: 'h1' },
      { photoId: 'a', hashtagId: 'h2' },
    ]);
    expect(onHashtagsChanged).toHaveBeenCalledTimes(1);
  });

  it('keeps a hashtag already written in another case once, and still detaches it', async () => {
    const { fake, field, onHashtagsChanged } = setup({}, 'Contrôle #Implant à 3 mois', [{ id: 'h1', label: 'implant' }]);
    await tick();
    expect(field().value).toBe('Contrôle #Implant à 3 mois');
    expect(named(fake, 'photo_set_notes')).toEqual([]);
    expect(named(fake, 'hashtag_detach')).toEqual([{ photoId: 'a', hashtagId: 'h1' }]);
    expect(onHashtagsChanged).toHaveBeenCalled();
  });

  it('does not detach the hashtags when the folded note could not be saved; they go once it is saved', async () => {
    let failing = true;
    const { fake, field, onClose, onHashtagsChanged } = setup(
      {
        photo_set_notes: () => {
          if (failing) throw 'disque plein';
          return null;
        },
      },
      'Note',
      [{ id: 'h1', label: 'suivi' }],
    );
    await tick();
    expect(named(fake, 'photo_set_notes')).toHaveLength(1);
    expect(named(fake, 'hashtag_detach')).toEqual([]);
    expect(onHashtagsChanged).not.toHaveBeenCalled();
    expect(field().value).toBe('Note\n#suivi');
    expect(screen.getByText('Note non enregistrée : disque plein')).toBeTruthy();

    failing = false;
    fireEvent.click(screen.getByText('Fermer'));
    await tick();
    expect(named(fake, 'photo_set_notes').slice(-1)[0]).toEqual({ photoId: 'a', notes: 'Note\n#suivi' });
    expect(named(fake, 'hashtag_detach')).toEqual([{ photoId: 'a', hashtagId: 'h1' }]);
    expect(onHashtagsChanged).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a closing save that fails keeps the panel and the text, and offers to retry', async () => {
    let failing = true;
    const { fake, field, onClose, view } = setup({
      photo_set_notes: () => {
        if (failing) throw 'catalogue non ouvert';
        return null;
      },
    });
    await tick();
    fireEvent.change(field(), { target: { value: 'Mobilité 31' } });
    await tick(100);
    fireEvent.click(screen.getByText('Fermer'));
    await tick();
    expect(onClose).not.toHaveBeenCalled();
    expect(field().value).toBe('Mobilité 31');
    expect(screen.getByText('Note non enregistrée : catalogue non ouvert')).toBeTruthy();
    expect(logs(fake)).toContain('[PhotoNotesDialog] photo_set_notes failed:');

    fireEvent.click(screen.getByText('Réessayer'));
    await tick();
    expect(onClose).not.toHaveBeenCalled();
    expect(named(fake, 'photo_set_notes')).toHaveLength(2);

    failing = false;
    fireEvent.click(screen.getByText('Réessayer'));
    await tick();
    expect(named(fake, 'photo_set_notes')).toEqual(Array(3).fill({ photoId: 'a', notes: 'Mobilité 31' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    await tick();
    expect(named(fake, 'photo_set_notes')).toHaveLength(3);
  });

  it('"Fermer sans enregistrer" closes without saving, also when unmounted afterwards', async () => {
    const { fake, field, onClose, view } = setup({
      photo_set_notes: () => {
        throw 'catalogue non ouvert';
      },
    });
    await tick();
    fireEvent.change(field(), { target: { value: 'Brouillon' } });
    fireEvent.keyDown(field(), { key: 'Escape' });
    await tick();
    fireEvent.click(screen.getByText('Fermer sans enregistrer'));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    await tick(1000);
    expect(named(fake, 'photo_set_notes')).toHaveLength(1);
  });

  it('a save that fails while typing shows the line and is retried at the next keystroke', async () => {
    let failing = true;
    const { fake, field } = setup({
      photo_set_notes: () => {
        if (failing) throw 'verrou occupé';
        return null;
      },
    });
    await tick();
    fireEvent.change(field(), { target: { value: 'Carie' } });
    await tick(500);
    expect(screen.getByText('Note non enregistrée : verrou occupé')).toBeTruthy();
    expect(screen.queryByText('Réessayer')).toBeNull();
    failing = false;
    fireEvent.change(field(), { target: { value: 'Carie 36' } });
    await tick(500);
    expect(named(fake, 'photo_set_notes').map((a) => a.notes)).toEqual(['Carie', 'Carie 36']);
    expect(screen.queryByText(/Note non enregistrée/)).toBeNull();
  });

  it('a note that cannot be read is logged and cannot be typed over', async () => {
    const { fake, field, onClose } = setup({
      photo_get_metadata: () => {
        throw 'Photo non trouvée: x';
      },
    });
    await tick();
    expect(logs(fake)).toContain('[PhotoNotesDialog] photo_get_metadata failed:');
    expect(field().disabled).toBe(true);
    fireEvent.click(screen.getByText('Fermer'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(named(fake, 'photo_set_notes')).toEqual([]);
  });

  it('drags by its header within the window', async () => {
    setup({});
    await tick();
    const panel = screen.getByRole('dialog', { name: 'Note clinique' });
    fireEvent.mouseDown(screen.getByText('Note clinique'), { button: 0, clientX: 200, clientY: 110 });
    fireEvent.mouseMove(window, { clientX: -5000, clientY: -5000 });
    fireEvent.mouseUp(window);
    expect(panel.style.left).toBe(`${-(520 - 60)}px`);
    expect(panel.style.top).toBe('0px');
  });
});
