// What the library shows: the grid (tiles, grouping, bar, empty texts), the
// filter panel's sections and chips, the header texts, the tile menu and the
// patient thread of the preview pane.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../fakeBridge';
import { MessageDialogProvider } from '../../src/app/ui/MessageDialogs';
import { initialLibraryFilters, type GalleryPhoto, type LibraryFilters } from '../../src/session/library/libraryRules';
import {
  barCountText,
  buildLibraryMenuItems,
  buildThread,
  filterChips,
  groupTiles,
  libraryHeaderTexts,
  libraryTiles,
  normalizeSectionOrder,
  paneCompositionPhotos,
  paneFooterText,
  sectionsKey,
  splitAfterDrag,
  threadStep,
  threadSummary,
} from '../../src/session/library/libraryView';
import { LibraryGrid, type LibraryGridProps } from '../../src/session/library/LibraryGrid';
import { LibraryFilterPanel } from '../../src/session/library/LibraryFilterPanel';

const photo = (id: string, patientId: string, extra: Partial<GalleryPhoto> = {}): GalleryPhoto => ({
  id,
  patientId,
  patientName: patientId === 'A' ? 'Moreau Inès' : 'Martin Léa',
  sessionId: `s-${patientId}`,
  originalFilename: `${id}.jpg`,
  capturedAt: '2024-03-12T10:00:00',
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  installFakeBridge({
    gallery_get_filter_stats: () => ({ totalPhotos: 1234, byRating: { '0': 1000, '5': 234 }, byColorLabel: { none: 1200, red: 34 }, byLabel: {}, bySpecialty: {}, byClass: {} }),
    custom_label_list: () => ({ predefined: [], custom: [] }),
    patient_list: () => [],
    specialty_list: () => [],
    class_list: () => [],
    classes_get_enabled: () => false,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('tiles and groups', () => {
  // The visible list is oldest first; the grid shows the newest first.
  const visible = [photo('a1', 'A'), photo('b1', 'B'), photo('a2', 'A'), photo('pulled', 'A', { _pulled: true })];

  it('tiles: newest first, pulled records left out', () => {
    expect(libraryTiles(visible).map((p) => p.id)).toEqual(['a2', 'b1', 'a1']);
  });

  it('two photos of one patient separated by another patient are in the first patient’s group', () => {
    const groups = groupTiles(libraryTiles(visible), true, null)!;
    expect(groups.map((g) => [g.name, g.initials, g.photos.map((p) => p.id)])).toEqual([
      ['Moreau Inès', 'MI', ['a2', 'a1']],
      ['Martin Léa', 'ML', ['b1']],
    ]);
    // no grouping when it is off or a patient filter is set
    expect(groupTiles(libraryTiles(visible), false, null)).toBeNull();
    expect(groupTiles(libraryTiles(visible), true, 'A')).toBeNull();
  });

  it.each([
    [1, 1, null, '1 photo'],
    [2345, 300, null, '2\u202f345 photos'],
    [0, 1, '2024-03-12', '1 photo prise le 12/03/2024'],
    [12, 3, '2024-03-12', '12 photos prises le 12/03/2024'],
  ])('bar count for total %i, loaded %i, day %s', (total, loaded, day, text) => {
    expect(barCountText(total, loaded, day)).toBe(text);
  });
});

function grid(over: Partial<LibraryGridProps> = {}) {
  const noop = () => undefined;
  const props: LibraryGridProps = {
    visible: [photo('a1', 'A'), photo('b1', 'B'), photo('a2', 'A')],
    currentId: null,
    multiSelectedIds: new Set(),
    multiViewIds: [],
    patientFilter: null,
    dayFilter: null,
    totalCount: 3,
    loading: false,
    loaded: true,
    hasMore: false,
    loadingMore: false,
    onLoadMore: noop,
    tileSize: 'M',
    onTileSize: noop,
    grouping: true,
    onGrouping: noop,
    paneOpen: false,
    onTogglePane: noop,
    onBackPatient: noop,
    onBackDay: noop,
    onDrillPatient: noop,
    onSelect: noop,
    onDoubleClick: noop,
    onRate: noop,
    onColor: noop,
    onLabelChanged: noop,
    notesPhotoId: null,
    onToggleNotes: noop,
    contextMenu: () => [],
    pendingScroll: null,
    onScrollApplied: noop,
    registerPosition: noop,
    ...over,
  };
  return render(<LibraryGrid {...props} />);
}

const tileIds = () => [...document.querySelectorAll('.lib-tile .fs-item[data-photo-id]')].map((e) => e.getAttribute('data-photo-id'));

describe('the grid', () => {
  it('groups by patient with heads, counts and the drill link', () => {
    const onDrillPatient = vi.fn();
    grid({ onDrillPatient });
    expect(tileIds()).toEqual(['a2', 'a1', 'b1']);
    const heads = [...document.querySelectorAll('.lib-group-head')];
    expect(heads.map((h) => h.textContent)).toEqual(['MIMoreau InèsToutes ses photos2 photos', 'MLMartin LéaToutes ses photos1 photo']);
    fireEvent.click(within(heads[1] as HTMLElement).getByTitle('Afficher toutes les photos de Martin Léa'));
    expect(onDrillPatient).toHaveBeenCalledWith('B');
    expect(screen.getByRole('button', { name: 'Par patient' }).getAttribute('title')).toBe('Revenir à une seule grille, les photos les plus récentes d\'abord');
  });

  it('"Aperçu" is disabled while the pane is closed and nothing is selected', () => {
    const { rerender } = grid();
    const button = () => screen.getByRole('button', { name: 'Aperçu' }) as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    cleanup();
    grid({ currentId: 'a1' });
    expect(button().disabled).toBe(false);
    cleanup();
    grid({ paneOpen: true });
    expect(button().disabled).toBe(false);
    expect(button().title).toBe("Masquer l'aperçu : la grille prend toute la largeur");
    void rerender;
  });

  it.each([
    [{ visible: [], loading: true, loaded: false }, 'Chargement des photos…'],
    [{ visible: [] }, 'Aucune photo ne correspond à ces filtres.'],
    [{ hasMore: true }, 'Chargement de la suite…'],
  ])('empty and more texts for %j', (over, text) => {
    grid(over as Partial<LibraryGridProps>);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('a patient drill-down shows "Tous les patients", no grouping button and no group heads', () => {
    const onBackPatient = vi.fn();
    grid({ patientFilter: 'A', dayFilter: '2024-03-12', onBackPatient });
    expect(document.querySelectorAll('.lib-group-head')).toHaveLength(0);
    expect(screen.queryByRole('button', { name: 'Par patient' })).toBeNull();
    expect(screen.getByText(/Toutes les dates/).getAttribute('title')).toBe('Revenir aux photos de toutes les dates, là où vous les avez quittées');
    fireEvent.click(screen.getByText(/Tous les patients/));
    expect(onBackPatient).toHaveBeenCalled();
    expect(screen.getByTestId('library-count').textContent).toBe('3 photos prises le 12/03/2024');
  });

  it('with the pane open and nothing selected, the first tile that is not a board is selected once loaded', () => {
    const onSelect = vi.fn();
    grid({ autoSelect: true, onSelect, visible: [photo('a1', 'A'), photo('board', 'A', { sessionTitle: 'Planches patient' })] });
    expect(onSelect).toHaveBeenCalledTimes(1);
    expect(onSelect.mock.calls[0]![0].id).toBe('a1');
  });
});

describe('filter panel', () => {
  /** The panel, once its sections are drawn (a frame after the panel). */
  const panel = async (f: Partial<LibraryFilters> = {}, onChange = vi.fn()) => {
    render(
      <MessageDialogProvider>
        <LibraryFilterPanel filters={{ ...initialLibraryFilters(), ...f }} onChange={onChange} userId="u1" />
      </MessageDialogProvider>,
    );
    await waitFor(() => expect(document.querySelector('.lib-sections')).toBeTruthy());
  };
  const sectionTitles = () => [...document.querySelectorAll('.lib-section-head')].map((e) => e.textContent);

  it('a stored section order missing "date" shows "Date" last; unknown ids are dropped', async () => {
    localStorage.setItem(sectionsKey('u1'), JSON.stringify({ order: ['labels', 'bogus', 'color', 'rating', 'specialties'], open: {} }));
    await panel();
    expect(sectionTitles()).toEqual(['Libellés', 'Balise Couleur', 'Étoiles', 'Spécialités', 'Date']);
    expect(normalizeSectionOrder(['date', 'date', 1])).toEqual(['date', 'rating', 'color', 'labels', 'specialties', 'classes']);
  });

  it('Alt + arrow moves a section, keeps it stored per user, and folding is stored too', async () => {
    await panel();
    const head = screen.getByRole('button', { name: /Balise Couleur/ });
    fireEvent.keyDown(head, { key: 'ArrowUp', altKey: true });
    await waitFor(() => expect(sectionTitles()[0]).toBe('Balise Couleur'));
    fireEvent.click(screen.getByRole('button', { name: /Étoiles/ }));
    const stored = JSON.parse(localStorage.getItem('ostrel_library_filter_sections_u1')!);
    expect(stored.order.slice(0, 2)).toEqual(['color', 'rating']);
    expect(stored.open.rating).toBe(false);
  });

  it('counts come from the statistics; a row toggles its filter; chips remove theirs; reset keeps the patient', async () => {
    const onChange = vi.fn();
    await panel({ patientId: 'P', ratings: [5, 0], colorLabels: ['none'], capturedDay: '2024-03-12' }, onChange);
    await waitFor(() => expect(screen.getByTestId('library-total').textContent).toBe('1\u202f234 photos au total'));
    expect(document.querySelector('[data-filter="rating:5"] .lib-filter-count')!.textContent).toBe('234');
    expect([...document.querySelectorAll('.lib-chip')].map((c) => c.textContent!.trim())).toEqual(['Sans étoile', '5 étoiles', 'Sans balise', 'Prises le 12/03/2024']);
    fireEvent.click(screen.getByTitle('Retirer le filtre « 5 étoiles »'));
    expect(onChange.mock.calls[0]![0].ratings).toEqual([0]);
    fireEvent.click(document.querySelector('[data-filter="color:red"]')!);
    expect(onChange.mock.calls[1]![0].colorLabels).toEqual(['none', 'red']);
    fireEvent.click(screen.getByTitle('Réinitialiser les filtres'));
    expect(onChange.mock.calls[2]![0]).toMatchObject({ patientId: 'P', ratings: [], colorLabels: [], capturedDay: null });
  });
});

describe('texts and the thread', () => {
  it.each([
    [{ patientFilter: null, patientName: null, specialtyNames: [] }, { name: 'Bibliothèque', title: 'Toutes les images' }],
    [{ patientFilter: null, patientName: null, specialtyNames: ['Ortho', 'Paro'] }, { name: 'Bibliothèque', title: 'Ortho, Paro, tous les patients' }],
    [{ patientFilter: 'A', patientName: ' ', specialtyNames: [] }, { name: 'Patient choisi', title: 'Toutes ses photos' }],
  ])('header texts for %j', (o, texts) => {
    expect(libraryHeaderTexts(o)).toEqual(texts);
  });

  it('the tile menu leaves out the drill entries that are already active', () => {
    const noop = () => undefined;
    const ctx = { onOpenPatient: noop, onOpenSession: noop, onDrillPatient: noop, onDrillDay: noop };
    const p = photo('a1', 'A', { sessionDate: '2024-02-01T09:00:00', capturedAt: '2024-03-12T10:00:00' });
    const labels = (m: ReturnType<typeof buildLibraryMenuItems>) => m.map((e) => (e === 'separator' ? '—' : e.label));
    expect(labels(buildLibraryMenuItems(p, { ...ctx, patientFilter: null, dayFilter: null }))).toEqual([
      'Aller au dossier du patient',
      'Ouvrir la séance du 01/02/2024',
      'Toutes les photos de ce patient',
      'Toutes les photos prises le 12/03/2024',
      '—',
    ]);
    expect(labels(buildLibraryMenuItems(p, { ...ctx, patientFilter: 'A', dayFilter: '2024-03-12' }))).toEqual(['Aller au dossier du patient', 'Ouvrir la séance du 01/02/2024', '—']);
  });

  it('chips fall back to generic names when a label, class or specialty is unknown', () => {
    const f = { ...initialLibraryFilters(), specialtyIds: ['s'], classIds: ['c'], labelIds: ['l'], colorLabels: ['red', 'weird'], dateFrom: '2024-01-02' };
    expect(filterChips(f, { specialtyName: () => null, className: () => undefined, labelName: () => '' }).map((c) => c.label)).toEqual([
      'Spécialité',
      'Classe',
      'Libellé',
      'Rouge',
      'Balise',
      'Depuis le 02/01/2024',
    ]);
  });

  it('the thread: sessions newest first, photos by shooting time, library records preferred; steps wrap', () => {
    const found: GalleryPhoto[] = [
      photo('x2', 'A', { sessionId: 'old', sessionTitle: '', sessionDate: '2023-01-01', capturedAt: '2023-01-01T10:02:00' }),
      photo('y1', 'A', { sessionId: 'new', sessionTitle: 'Contrôle', sessionDate: '2024-05-01', capturedAt: '2024-05-01T10:00:00' }),
      photo('x1', 'A', { sessionId: 'old', sessionTitle: '', sessionDate: '2023-01-01', capturedAt: '2023-01-01T10:01:00' }),
    ];
    const lib = new Map([['x1', { ...found[2]!, rating: 4 }]]);
    const t = buildThread(found, lib, true);
    expect(t.sessions.map((s) => [s.title, s.photos.map((p) => p.id)])).toEqual([
      ['Contrôle', ['y1']],
      ['Séance', ['x1', 'x2']],
    ]);
    expect(t.photos[1]!.rating).toBe(4);
    expect(threadSummary(t, false)).toBe('2 séances · plus de 3 photos');
    expect(threadSummary(t, true)).toBe('Chargement du fil…');
    expect(threadStep(t.photos, 'x2', 1)!.id).toBe('y1');
    expect(threadStep(t.photos, 'y1', -1)!.id).toBe('x2');
    expect(threadStep([t.photos[0]!], 'y1', 1)).toBeNull();
    expect(paneFooterText(t.photos[1]!, t)).toBe('x1.jpg · Séance du 01/01/2023 · photo 2 sur 3');
  });

  it('the pane adds the multi-view to the composition (references left out), else the selected photo', () => {
    const [a, b, c] = [photo('a', 'A'), photo('b', 'A'), photo('c', 'B')];
    const ref = { ...photo('ref-x', 'A'), isSystemRef: true };
    expect(paneCompositionPhotos('multi', [ref, a, b], [ref], c).map((p) => p.id)).toEqual(['a', 'b']);
    expect(paneCompositionPhotos('multi', [b, a], [b], c).map((p) => p.id)).toEqual(['a']);
    expect(paneCompositionPhotos('single', [a, b], [], c).map((p) => p.id)).toEqual(['c']);
    expect(paneCompositionPhotos('multi', [ref], [ref], null)).toEqual([]);
  });

  it.each([
    [500, 1000, 0.5],
    [100, 1000, 0.3],
    [900, 1000, 0.62],
    [400, 600, null],
  ])('splitter: grid at %i px of %i gives share %s', (px, total, share) => {
    expect(splitAfterDrag(px, total)).toBe(share);
  });
});
