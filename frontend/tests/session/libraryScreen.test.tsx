// The library inside the session screen, on a fake command table: the grid
// in the viewer area with the library's header texts, the preview pane on a
// chosen tile, opening the photo's session with the library snapshot, the
// move entry of a tile's menu, and the return button of a screen opened from
// the library.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { NavigationContext, type Navigation } from '../../src/app/navigationContext';
import type { EditorParams } from '../../src/app/navigation';
import { PhotoEditingProvider } from '../../src/session/history/PhotoEditingContext';
import { SessionEditor } from '../../src/session/SessionEditor';
import { starsLabel } from '../../src/session/library/libraryView';
import { currentToasts, resetToasts } from '../../src/foundation/toast';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { noopNavigation, sessionScreenHandlers } from './sessionHarness';

const gp = (id: string, patientId: string, name: string, shot: string) => ({
  id,
  sessionId: `S-${patientId}`,
  patientId,
  patientName: name,
  patientType: 'internal',
  originalFilename: `${id}.jpg`,
  proxyPath: `/cat/proxy/${id}.jpg`,
  thumbPath: `/cat/thumb/${id}.jpg`,
  rating: 0,
  colorLabel: 'none',
  capturedAt: shot,
  capturedAtExif: shot,
  createdAt: shot,
  sessionTitle: `Séance ${name}`,
  sessionDate: '2024-03-12T09:00:00',
  width: 640,
  height: 480,
});

// Newest first, as the back end sorts them.
const LIBRARY = [gp('n3', 'A', 'Moreau Inès', '2024-03-12T10:03:00'), gp('n2', 'B', 'Martin Léa', '2024-03-12T10:02:00'), gp('n1', 'A', 'Moreau Inès', '2024-03-12T10:01:00')];

let navigation: Navigation;
let fake: FakeBridge;

const nav = (): Navigation => noopNavigation({ openSessionFromEditor: vi.fn(), openPatientFromEditor: vi.fn(), returnToLibrary: vi.fn() });

beforeEach(() => {
  localStorage.clear();
  navigation = nav();
  fake = installFakeBridge({
    gallery_search: (a) => {
      const p = a.params as { patientIds: string[] | null; offset: number; limit: number };
      const all = LIBRARY.filter((x) => !p.patientIds || p.patientIds.includes(x.patientId));
      return { photos: all.slice(p.offset, p.offset + p.limit), hasMore: false, totalCount: all.length };
    },
    gallery_get_filter_stats: () => ({ totalPhotos: 3, byRating: { '0': 3 }, byColorLabel: { none: 3 } }),
    custom_label_list: () => ({ predefined: [], custom: [] }),
    patient_list: () => [],
    session_list_by_patient: () => [{ id: 'S-B', title: 'Bilan Léa', capturedAt: '2024-03-01T09:00:00', specialtyId: 'ortho', scenarioId: null }],
    photo_list_by_session: () => [],
    patient_get: () => ({ id: 'A', nom: 'Moreau', prenom: 'Inès' }),
    ...sessionScreenHandlers({ w: 640, h: 480 }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

function open(params: Partial<EditorParams> = {}, restoreState?: unknown) {
  return render(
    <NavigationContext.Provider value={navigation}>
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <PhotoEditingProvider>
          <SessionEditor params={{ initialTab: 'library', openKey: 'lib', ...params }} restoreState={restoreState} />
        </PhotoEditingProvider>
      </MessageDialogProvider>
    </NavigationContext.Provider>,
  );
}

const tiles = () => [...document.querySelectorAll('.lib-tile .fs-item[data-photo-id]')].map((e) => e.getAttribute('data-photo-id'));
const current = () => document.querySelector('.lib-tile .fs-item.fs-current')?.getAttribute('data-photo-id') ?? null;

describe('the library in the session screen', () => {
  it('shows the grid with the library header, no filmstrip, and opens the pane on the first tile', async () => {
    localStorage.setItem('ostrel_library_group', 'none');
    open();
    await waitFor(() => expect(tiles()).toEqual(['n3', 'n2', 'n1']));
    expect(document.querySelector('.se-header .se-patient')!.textContent).toBe('Bibliothèque');
    expect(screen.getByText('Toutes les images', { selector: '.se-title' })).toBeTruthy();
    expect(document.querySelector('.se-strip')).toBeNull();
    expect(screen.getByTestId('library-filters')).toBeTruthy();
    // the pane is open by default: the first tile is chosen and shown large
    await waitFor(() => expect(current()).toBe('n3'));
    await waitFor(() => expect(screen.getByTestId('library-pane')).toBeTruthy());
    expect(screen.getByTestId('library-pane-text').textContent).toContain('n3.jpg · Séance du 12/03/2024');
    // the arrow keys move through the tiles in the grid's order
    act(() => void fireEvent.keyDown(window, { key: 'ArrowRight' }));
    await waitFor(() => expect(current()).toBe('n2'));
    // the edition tab shows the library photos in the filmstrip with the photo's patient in the header
    fireEvent.click(screen.getByRole('tab', { name: 'Édition' }));
    await waitFor(() => expect(document.querySelectorAll('.se-strip .fs-item[data-photo-id]')).toHaveLength(3));
    expect(document.querySelector('.se-header .se-patient')!.textContent).toBe('Martin Léa');
  });

  it('"Ouvrir la séance" of another session opens it from the library with the snapshot', async () => {
    localStorage.setItem('ostrel_library_pane', 'closed');
    open();
    await waitFor(() => expect(tiles()).toHaveLength(3));
    fireEvent.contextMenu(document.querySelector('.lib-tile .fs-item[data-photo-id="n2"]')!);
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Ouvrir la séance du 12/03/2024' }));
    await waitFor(() => expect(navigation.openSessionFromEditor).toHaveBeenCalled());
    const payload = (navigation.openSessionFromEditor as ReturnType<typeof vi.fn>).mock.calls[0]![0];
    expect(payload).toMatchObject({ id: 'S-B', patientId: 'B', title: 'Bilan Léa', specialtyId: 'ortho', initialPhotoId: 'n2', initialTab: 'edition', fromLibrary: true });
    expect(payload.librarySnapshot.session).toMatchObject({ initialTab: 'library' });
    expect(payload.librarySnapshot.snapshot).toMatchObject({ sidebarTab: 'library', library: { loadedCount: 3 } });
  });

  it('drilling into a patient from a group head, then "Tous les patients"', async () => {
    open();
    await waitFor(() => expect(tiles()).toHaveLength(3));
    fireEvent.click(screen.getByTitle('Afficher toutes les photos de Martin Léa'));
    await waitFor(() => expect(tiles()).toEqual(['n2']));
    expect(document.querySelector('.se-header .se-patient')!.textContent).toBe('Martin Léa');
    fireEvent.click(screen.getByText(/Tous les patients/));
    await waitFor(() => expect(tiles()).toEqual(['n3', 'n1', 'n2']));
  });

  it('the move entry of a tile opens the move dialog on that photo', async () => {
    localStorage.setItem('ostrel_library_pane', 'closed');
    open();
    await waitFor(() => expect(tiles()).toHaveLength(3));
    fireEvent.contextMenu(document.querySelector('.lib-tile .fs-item[data-photo-id="n1"]')!);
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Déplacer vers un autre patient...' }));
    expect(await screen.findByText('Déplacer 1 photo(s)')).toBeTruthy();
  });

  it('coming back with a snapshot restores the filters, the tab and the chosen photo', async () => {
    const library = { filters: { patientId: 'A', ratings: [] }, scroll: { top: 0, anchorId: null, anchorOffset: 0 }, loadedCount: 2 };
    open({}, { sessionId: null, selectedPhotoId: 'n1', viewMode: 'single', sidebarTab: 'library', multiViewPhotoIds: [], multiSelectedPhotoIds: [], activeSlotIndex: 0, library });
    await waitFor(() => expect(tiles()).toEqual(['n3', 'n1']));
    await waitFor(() => expect(current()).toBe('n1'));
    expect(document.querySelector('.se-header .se-patient')!.textContent).toBe('Moreau Inès');
  });

  it("a rating the catalog refuses is told in a toast, the pane's stars unchanged", async () => {
    resetToasts();
    const full = 'Disque plein : plus de place sur le disque de « /cat »';
    fake.handlers.photo_set_rating = () => {
      throw full;
    };
    open();
    await waitFor(() => expect(screen.getByTestId('library-pane')).toBeTruthy());
    const pane = () => within(screen.getByTestId('library-pane'));
    await act(async () => fireEvent.click(pane().getByRole('button', { name: starsLabel(3) })));
    await waitFor(() => expect(currentToasts().filter((t) => t.open).map((t) => [t.title, t.description, t.variant])).toEqual([['Note non enregistrée', full, 'destructive']]));
    expect(fake.calls.filter((c) => c.cmd === 'photo_set_rating').map((c) => c.args)).toEqual([{ photoId: 'n3', rating: 3 }]);
    expect(pane().getByRole('button', { name: starsLabel(3) }).getAttribute('aria-pressed')).toBe('false');
  });

  it('a screen opened from the library has the return button', async () => {
    open({ id: 'S-B', patientId: 'B', patientName: 'Martin Léa', initialTab: 'edition', fromLibrary: true });
    const back = await screen.findByRole('button', { name: /Revenir à la bibliothèque/ });
    expect(back.getAttribute('title')).toBe('Revenir à la bibliothèque, avec les mêmes filtres et la même photo');
    await act(async () => fireEvent.click(back));
    await waitFor(() => expect(navigation.returnToLibrary).toHaveBeenCalled());
  });
});
