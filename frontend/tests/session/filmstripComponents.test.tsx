import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Filmstrip, type FilmstripProps } from '../../src/session/filmstrip/Filmstrip';
import { FilterRow, type PhotoFilter } from '../../src/session/filmstrip/FilterRow';
import { sameItemProps, type ItemProps } from '../../src/session/filmstrip/FilmstripItem';
import { regeneratePhotoThumbnail, type MenuEntry } from '../../src/session/filmstrip/menu';
import type { PhotoRecord } from '../../src/session/types';
import { flush, installFakeBridge } from '../fakeBridge';

const photos: PhotoRecord[] = [
  { id: 'a', originalFilename: 'IMG_0001.jpg', rating: 3, colorLabel: 'red', cachedThumbnailPath: '/c/a.jpg', proxyPath: '/p/IMG_0001.jpg', rawPath: '/r/IMG_0001.CR2' },
  { id: 'b', originalFilename: 'Une photo au nom vraiment long.jpg', rating: 1, thumbPath: '/t/b.jpg', hasMetadata: true },
  { id: 'c', labelText: 'Face', labelId: 'p-face', rating: 0, cachedThumbnailPath: '/c/c.jpg', reloadStamp: 1234 },
];
const ref: PhotoRecord = { id: 'ref-1', isReference: true, isSystemRef: true, labelText: 'Sourire type', thumbnailPath: '/refs/sourire.jpg' };

function renderStrip(over: Partial<FilmstripProps> = {}) {
  const props: FilmstripProps = {
    items: photos,
    references: [],
    totalCount: 3,
    filtered: false,
    currentId: 'a',
    multiSelectedIds: new Set(['b']),
    multiViewIds: ['a', 'c'],
    onSelect: vi.fn(),
    onBackgroundClick: vi.fn(),
    onRate: vi.fn(),
    onColor: vi.fn(),
    onLabelChanged: vi.fn(),
    notesPhotoId: null,
    onToggleNotes: vi.fn(),
    contextMenu: vi.fn(() => []),
    onReferenceClick: vi.fn(),
    onRemoveReference: vi.fn(),
    ...over,
  };
  const view = render(<Filmstrip {...props} />);
  return { props, view, rerender: (more: Partial<FilmstripProps>) => view.rerender(<Filmstrip {...props} {...more} />) };
}

const item = (id: string) => document.querySelector(`[data-photo-id="${id}"]`) as HTMLElement;
const mountedIds = () => Array.from(document.querySelectorAll<HTMLElement>('.fs-item[data-photo-id]')).map((e) => e.dataset.photoId);
const stripEl = () => document.querySelector('.fs-strip') as HTMLElement;
/** Gives the strip a width and a scroll position jsdom does not lay out; returns a reader of the position. */
function layOut(strip: HTMLElement, width: number, scrollLeft: number): () => number {
  let left = scrollLeft;
  Object.defineProperty(strip, 'clientWidth', { value: width, configurable: true });
  Object.defineProperty(strip, 'scrollLeft', { get: () => left, set: (v: number) => (left = v), configurable: true });
  return () => left;
}
/** `n` photos without names (shown as "Photo " and their place), each with its cached thumbnail. */
const many = (n: number): PhotoRecord[] => Array.from({ length: n }, (_, i) => ({ id: `p${i}`, cachedThumbnailPath: `/c/p${i}.jpg` }));
const plain = { currentId: null, multiSelectedIds: new Set<string>(), multiViewIds: [] };
const img = (id: string) => item(id).querySelector('img') as HTMLImageElement;

describe('filter row', () => {
  const stats = { total: 10, filtered: 4, byColor: { red: 3, none: 5 } as Record<string, number>, byRating: { 3: 2 } };

  function row(filter: PhotoFilter) {
    const onChange = vi.fn();
    render(<FilterRow filter={filter} stats={stats} onChange={onChange} />);
    return onChange;
  }

  it('toggles colour keys and shows the counts above zero', () => {
    const onChange = row({ colors: ['red'], minRating: 0 });
    expect(screen.getByLabelText('Rouge').textContent).toBe('3');
    expect(screen.getByLabelText('Bleu').textContent).toBe('');
    fireEvent.click(screen.getByLabelText('Rouge'));
    fireEvent.click(screen.getByLabelText('Bleu'));
    expect(onChange.mock.calls).toEqual([[{ colors: [], minRating: 0 }], [{ colors: ['red', 'blue'], minRating: 0 }]]);
  });

  it.each([
    [0, 3, 3],
    [3, 3, 0],
    [3, 5, 5],
  ])('minimum %s, click on star %s → %s', (min, star, next) => {
    const onChange = row({ colors: [], minRating: min });
    fireEvent.click(screen.getByLabelText(`Au moins ${star} étoile${star > 1 ? 's' : ''}`));
    expect(onChange).toHaveBeenCalledWith({ colors: [], minRating: next });
  });

  it('offers the reset only while a filter is set, and resets both', () => {
    row({ colors: [], minRating: 0 });
    expect(screen.queryByTitle('Réinitialiser les filtres')).toBeNull();
    const onChange = row({ colors: ['green', 'none'], minRating: 2 });
    fireEvent.click(screen.getByTitle('Réinitialiser les filtres'));
    expect(onChange).toHaveBeenCalledWith({ colors: [], minRating: 0 });
  });
});

describe('filmstrip', () => {
  beforeEach(() => {
    installFakeBridge({});
  });

  it('marks items for the end-to-end tests and shows names, badges and the counter', () => {
    renderStrip({ roles: { c: ['Dessus'] }, sentTooltips: { a: 'Envoyée à Cabinet' }, inCaseTray: new Set(['b']) });
    expect(item('a').className.split(' ')).toEqual(expect.arrayContaining(['fs-item', 'fs-current', 'fs-multi']));
    expect(item('b').className.split(' ')).toEqual(expect.arrayContaining(['fs-item', 'fs-selected']));
    expect(item('b').className).not.toMatch(/fs-current|fs-multi/);
    expect(within(item('b')).getByTitle('Une photo au nom vraiment long.jpg').textContent).toBe('Une photo au no...');
    expect(within(item('a')).getByTitle('Fichier RAW')).toBeTruthy();
    expect(within(item('b')).queryByTitle('Fichier RAW')).toBeNull();
    expect(within(item('a')).getByTitle('Envoyée à Cabinet')).toBeTruthy();
    expect(within(item('b')).getByTitle('Dans le cas clinique en cours')).toBeTruthy();
    expect(within(item('c')).getByTitle('Mode comparaison : image du dessus').textContent).toBe('Dessus');
    expect(within(item('a')).getByTitle('Couleur: Rouge')).toBeTruthy();
    expect(within(item('b')).getByTitle('Note clinique (présente)')).toBeTruthy();
    expect(within(item('a')).getByTitle('Note clinique')).toBeTruthy();
    expect(screen.getByText('3 photos')).toBeTruthy();
  });

  it('loads thumbnails lazily from the cache, reloaded ones with their stamp, a missing one as a placeholder', async () => {
    renderStrip();
    expect(img('a').getAttribute('loading')).toBe('lazy');
    expect(img('a').src).toBe(`asset://localhost/${encodeURIComponent('/c/a.jpg')}`);
    expect(img('b').src).toBe(`asset://localhost/${encodeURIComponent('/t/b.jpg')}`);
    expect(img('c').src).toBe(`asset://localhost/${encodeURIComponent('/c/c.jpg')}?t=1234`);
    fireEvent.error(img('b'));
    // Asked once more afresh before it is marked.
    const again = await waitFor(() => {
      const i = img('b');
      if (!i?.src.endsWith('?r=1')) throw new Error('not asked again yet');
      return i;
    });
    fireEvent.error(again);
    await waitFor(() => expect(img('b')).toBeNull());
  });

  // A list read just before a thumbnail was made anew names a file that is gone: the record read
  // again names the new one, which the strip loads instead of marking the photo unreadable.
  it.each([
    ['the record names a newer thumbnail', true, false],
    ['the record still names it, and it fails again', false, true],
  ])('a thumbnail that does not load: %s', async (_n, changed, marked) => {
    const asked: string[] = [];
    const onThumbnailUnreadable = vi.fn(async (p: PhotoRecord) => {
      asked.push(p.id);
      return changed;
    });
    renderStrip({ onThumbnailUnreadable });
    const first = img('a').src;
    fireEvent.error(img('a'));
    expect(item('a').querySelector('.fs-thumb-missing')).toBeNull();
    await waitFor(() => expect(asked).toEqual(['a']));
    if (changed) {
      // The screen patches the record; until then the placeholder shows, never the mark.
      await flush();
      expect(item('a').querySelector('.fs-thumb-missing')).toBeNull();
      expect(within(item('a')).getByTestId('thumb-placeholder')).toBeTruthy();
      return;
    }
    // Asked once more afresh, then marked: once only.
    const again = await waitFor(() => {
      const i = img('a');
      if (!i || i.src === first) throw new Error('not asked again yet');
      return i;
    });
    expect(again.src).toBe(`${first}?r=1`);
    fireEvent.error(again);
    await waitFor(() => expect(!!item('a').querySelector('.fs-thumb-missing')).toBe(marked));
    expect(onThumbnailUnreadable).toHaveBeenCalledTimes(1);
  });

  it("shows the current photo's edited thumbnail until its record is reloaded", () => {
    const { rerender } = renderStrip({ editedThumbnail: 'blob:edited-1' });
    expect(img('a').src).toBe('blob:edited-1');
    expect(img('c').src).toContain('c.jpg');
    rerender({ editedThumbnail: 'blob:edited-1', items: [{ ...photos[0], cachedThumbnailPath: '/c/a2.jpg', reloadStamp: 99 }, photos[1], photos[2]] });
    expect(img('a').src).toBe(`asset://localhost/${encodeURIComponent('/c/a2.jpg')}?t=99`);
    rerender({ editedThumbnail: 'blob:edited-2', items: [{ ...photos[0], cachedThumbnailPath: '/c/a2.jpg', reloadStamp: 99 }, photos[1], photos[2]] });
    expect(img('a').src).toBe('blob:edited-2');
  });

  it('frames the visible part on a letterboxed thumbnail, once the picture is decoded', async () => {
    renderStrip({ visibleRects: { a: { x: 0.5, y: 0, w: 0.5, h: 0.5 } } });
    const picture = img('a');
    Object.defineProperty(picture, 'naturalWidth', { value: 1600 });
    Object.defineProperty(picture, 'naturalHeight', { value: 800 });
    let decode: () => void = () => undefined;
    Object.defineProperty(picture, 'decode', { value: () => new Promise<void>((r) => (decode = r)) });
    fireEvent.load(picture);
    // Loaded but not decoded: still unseen, over the placeholder.
    await Promise.resolve();
    expect(picture.className).toContain('fs-thumb-loading');
    expect(within(item('a')).getByTestId('thumb-placeholder')).toBeTruthy();
    decode();
    const frame = await waitFor(() => {
      const f = item('a').querySelector('.fs-zoom-frame') as HTMLElement | null;
      if (!f) throw new Error('no zoom frame yet');
      return f;
    });
    expect([frame.style.left, frame.style.top, frame.style.width, frame.style.height]).toEqual(['60px', '10px', '60px', '30px']);
    expect(img('a').className).not.toContain('fs-thumb-loading');
    // The placeholder stays under the picture until a frame has been painted with it.
    await waitFor(() => expect(within(item('a')).queryByTestId('thumb-placeholder')).toBeNull());
    expect(item('c').querySelector('.fs-zoom-frame')).toBeNull();
  });

  it('"Aucune photo ne correspond aux filtres" keeps the reference strip', () => {
    const { props } = renderStrip({ items: [], references: [ref], totalCount: 3, filtered: true, currentId: null });
    expect(screen.getByText('Aucune photo ne correspond aux filtres')).toBeTruthy();
    expect(screen.getByText('REF')).toBeTruthy();
    expect(screen.getByText('0 / 3 photos')).toBeTruthy();
    const refItem = document.querySelector('[data-ref-id="ref-1"]') as HTMLElement;
    expect((refItem.querySelector('img') as HTMLImageElement).src).toContain(encodeURIComponent('/refs/sourire.jpg'));
    fireEvent.click(refItem);
    expect(props.onReferenceClick).toHaveBeenCalledWith(ref);
    fireEvent.click(screen.getByTitle('Retirer cette image de référence'));
    expect(props.onRemoveReference).toHaveBeenCalledWith(ref);
    expect(props.onReferenceClick).toHaveBeenCalledTimes(1);
  });

  it('says when the session has no photo at all', () => {
    renderStrip({ items: [], totalCount: 0, currentId: null });
    expect(screen.getByText('Aucune photo dans cette séance')).toBeTruthy();
  });

  it('leaves out of the items the photos shown as references', () => {
    renderStrip({ references: [{ ...photos[1], isReference: true }] });
    expect(document.querySelectorAll('.fs-item')).toHaveLength(2);
    expect(document.querySelectorAll('.fs-ref-item')).toHaveLength(1);
  });

  it.each([
    [{ ctrlKey: true }, { ctrl: true, shift: false }],
    [{ metaKey: true }, { ctrl: true, shift: false }],
    [{ shiftKey: true }, { ctrl: false, shift: true }],
  ])('a star clicked with %j selects instead of rating', (mods, expected) => {
    const { props } = renderStrip();
    fireEvent.click(within(item('b')).getByLabelText('3 étoiles'), mods);
    expect(props.onRate).not.toHaveBeenCalled();
    expect(props.onSelect).toHaveBeenCalledWith(photos[1], expected);
  });

  it('a plain star click rates with the lowering rule and does not select', () => {
    const { props } = renderStrip();
    fireEvent.click(within(item('a')).getByLabelText('3 étoiles'));
    fireEvent.click(within(item('b')).getByLabelText('1 étoile'));
    fireEvent.click(within(item('c')).getByLabelText('5 étoiles'));
    expect((props.onRate as ReturnType<typeof vi.fn>).mock.calls).toEqual([
      [photos[0], 2],
      [photos[1], 0],
      [photos[2], 5],
    ]);
    expect(props.onSelect).not.toHaveBeenCalled();
  });

  it('reports clicks with modifiers, Enter on an item, and background clicks', () => {
    const { props } = renderStrip();
    fireEvent.click(item('c'), { shiftKey: true });
    fireEvent.keyDown(item('b'), { key: 'Enter' });
    expect((props.onSelect as ReturnType<typeof vi.fn>).mock.calls).toEqual([
      [photos[2], { ctrl: false, shift: true }],
      [photos[1], { ctrl: false, shift: false }],
    ]);
    expect(props.onBackgroundClick).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.fs-strip') as HTMLElement);
    expect(props.onBackgroundClick).toHaveBeenCalledTimes(1);
  });

  it('the colour badge opens the seven colours; ctrl-click selects instead', () => {
    const { props } = renderStrip();
    fireEvent.click(within(item('b')).getByTitle('Couleur: Aucune'), { ctrlKey: true });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(props.onSelect).toHaveBeenCalledTimes(1);
    fireEvent.click(within(item('b')).getByTitle('Couleur: Aucune'));
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Aucune', 'Rouge', 'Orange', 'Jaune', 'Vert', 'Bleu', 'Violet']);
    fireEvent.click(within(menu).getByText('Vert'));
    expect(props.onColor).toHaveBeenCalledWith(photos[1], 'green');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(props.onSelect).toHaveBeenCalledTimes(1);

    fireEvent.click(within(item('b')).getByTitle('Couleur: Aucune'));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('the notes button toggles the note of that photo', () => {
    const { props } = renderStrip({ notesPhotoId: 'b' });
    fireEvent.click(within(item('b')).getByTitle('Note clinique (présente)'));
    expect(props.onToggleNotes).toHaveBeenCalledWith('b');
    expect(props.onSelect).not.toHaveBeenCalled();
  });

  it('renders the context menu of the screen and closes it on choice, outside click or Escape', () => {
    const regen = vi.fn();
    const { props } = renderStrip({
      contextMenu: vi.fn((): MenuEntry[] => ['separator', { label: 'Régénérer la vignette', onClick: regen }, 'separator', { label: 'Supprimer la sélection', danger: true, onClick: () => undefined }]),
    });
    fireEvent.contextMenu(item('c'), { clientX: 40, clientY: 50 });
    expect(props.contextMenu).toHaveBeenCalledWith(photos[2]);
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Régénérer la vignette', 'Supprimer la sélection']);
    expect(within(menu).getByText('Supprimer la sélection').className).toContain('fs-menu-danger');
    fireEvent.click(within(menu).getByText('Régénérer la vignette'));
    expect(regen).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('menu')).toBeNull();

    fireEvent.contextMenu(item('c'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.contextMenu(item('c'));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('a drag past 5 px scrolls the strip and swallows the click that ends it', () => {
    const { props } = renderStrip();
    const strip = document.querySelector('.fs-strip') as HTMLElement;
    let left = 300;
    Object.defineProperty(strip, 'scrollLeft', { get: () => left, set: (v: number) => (left = v), configurable: true });
    const thumb = item('b').querySelector('.fs-thumb') as HTMLElement;
    fireEvent.mouseDown(thumb, { button: 0, clientX: 100 });
    fireEvent.mouseMove(window, { clientX: 140 });
    fireEvent.mouseUp(window, { clientX: 140 });
    fireEvent.click(thumb);
    expect(left).toBe(260);
    expect(props.onSelect).not.toHaveBeenCalled();

    fireEvent.mouseDown(thumb, { button: 0, clientX: 100 });
    fireEvent.mouseMove(window, { clientX: 104 });
    fireEvent.mouseUp(window, { clientX: 104 });
    fireEvent.click(thumb);
    expect(left).toBe(260);
    expect(props.onSelect).toHaveBeenCalledTimes(1);
  });

  it('turns a vertical wheel into a horizontal scroll', () => {
    renderStrip();
    const strip = document.querySelector('.fs-strip') as HTMLElement;
    let left = 0;
    Object.defineProperty(strip, 'scrollLeft', { get: () => left, set: (v: number) => (left = v), configurable: true });
    fireEvent.wheel(strip, { deltaY: 120 });
    fireEvent.wheel(strip, { deltaY: -20 });
    expect(left).toBe(100);
  });

  it('adds reference images dropped from the gallery and ignores other drops', () => {
    const onDropReferenceImages = vi.fn();
    renderStrip({ onDropReferenceImages });
    const strip = document.querySelector('.fs-strip') as HTMLElement;
    const drop = (text: string) => fireEvent.drop(strip, { dataTransfer: { types: ['application/json'], getData: (t: string) => (t === 'application/json' ? text : '') } });
    drop(JSON.stringify({ type: 'reference-images', images: [{ id: 'r1' }] }));
    drop(JSON.stringify({ type: 'photos', images: [{ id: 'x' }] }));
    expect(onDropReferenceImages.mock.calls).toEqual([[[{ id: 'r1' }]]]);
  });

  it('in the library, asks for more near the left end once and shows "Chargement…" meanwhile', () => {
    const onLoadMore = vi.fn();
    // No selection: a selected item out of sight would be scrolled to instead.
    const { rerender } = renderStrip({ currentId: null, libraryMode: { hasMore: true, loading: true, onLoadMore } });
    const strip = document.querySelector('.fs-strip') as HTMLElement;
    Object.defineProperty(strip, 'scrollWidth', { value: 5000, configurable: true });
    Object.defineProperty(strip, 'clientWidth', { value: 800, configurable: true });
    let left = 2000;
    Object.defineProperty(strip, 'scrollLeft', { get: () => left, set: (v: number) => (left = v), configurable: true });
    rerender({ libraryMode: { hasMore: true, loading: false, onLoadMore } });
    fireEvent.scroll(strip);
    expect(onLoadMore).not.toHaveBeenCalled();
    left = 500;
    fireEvent.scroll(strip);
    fireEvent.scroll(strip);
    expect(onLoadMore).toHaveBeenCalledTimes(1);
    rerender({ libraryMode: { hasMore: true, loading: true, onLoadMore } });
    expect(screen.getByText('Chargement…')).toBeTruthy();
    fireEvent.scroll(strip);
    expect(onLoadMore).toHaveBeenCalledTimes(1);

    // Older photos arrive at the front: the view keeps its place.
    Object.defineProperty(strip, 'scrollWidth', { value: 5600, configurable: true });
    rerender({ items: [{ id: 'z', filename: 'z.jpg' }, ...photos], libraryMode: { hasMore: false, loading: false, onLoadMore } });
    expect(left).toBe(1100);
    expect(screen.queryByText('Chargement…')).toBeNull();
  });

  it('in the library, a strip too short to scroll asks for more at once', () => {
    const onLoadMore = vi.fn();
    renderStrip({ libraryMode: { hasMore: true, loading: false, onLoadMore } });
    expect(onLoadMore).toHaveBeenCalledTimes(1);
  });

  it('double-click on the name edits the label and patches the record after the write', async () => {
    const fake = installFakeBridge({
      custom_label_list: () => ({ predefined: [{ id: 'p-face', labelText: 'Face', usageCount: 1 }], custom: [] }),
      photo_batch_set_label: () => null,
    });
    const { props } = renderStrip();
    fireEvent.doubleClick(within(item('b')).getByTitle('Une photo au nom vraiment long.jpg'));
    expect(props.onItemDoubleClick).toBeUndefined();
    const field = within(item('b')).getByLabelText('Libellé');
    fireEvent.change(field, { target: { value: 'face' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
      await flush();
      await flush();
    });
    expect(fake.calls.filter((c) => c.cmd === 'custom_label_create')).toEqual([]);
    expect(props.onLabelChanged).toHaveBeenCalledWith('b', { labelId: 'p-face', labelText: 'Face' });
    expect(props.onSelect).not.toHaveBeenCalled();
    expect(within(item('b')).queryByLabelText('Libellé')).toBeNull();
  });

  it('shows the scenario slot badge only in scenario mode', () => {
    const withStep = [{ ...photos[0], scenarioStepPosition: 2, scenarioStepName: 'Profil droit' }];
    const { rerender } = renderStrip({ items: withStep });
    expect(screen.queryByTitle('Slot 3 : Profil droit')).toBeNull();
    rerender({ items: withStep, scenarioMode: true });
    expect(screen.getByTitle('Slot 3 : Profil droit').textContent).toBe('3 · Profil droit');
  });
});

describe('strip scrolling and thumbnail regeneration', () => {
  const proto = HTMLElement.prototype as unknown as { scrollIntoView?: unknown; scrollTo?: unknown };
  afterEach(() => {
    delete proto.scrollIntoView;
    delete proto.scrollTo;
  });

  it('keeps the selected item in sight (nearest edge) by its computed place, mounting it', () => {
    installFakeBridge({});
    const list = many(100);
    const { rerender } = renderStrip({ ...plain, items: list, totalCount: 100 });
    const left = layOut(stripEl(), 800, 0);
    rerender({ ...plain, items: list, currentId: 'p60' });
    expect(left()).toBe(60 * 128 + 120 - 800);
    expect(item('p60').className).toContain('fs-current');
    expect(item('p0')).toBeNull();
    rerender({ ...plain, items: list, currentId: 'p59' });
    expect(left()).toBe(60 * 128 + 120 - 800);
    rerender({ ...plain, items: list, currentId: 'p2' });
    expect(left()).toBe(2 * 128);
    expect(mountedIds()[0]).toBe('p0');
    // The list changing (a photo before it goes) brings it back into sight too.
    rerender({ ...plain, items: list.slice(1), currentId: 'p2' });
    expect(left()).toBe(128);
  });

  it('mounts only the items in sight and ten more each side, in a track as wide as the whole list', () => {
    installFakeBridge({});
    const list = many(500);
    renderStrip({ ...plain, items: list, totalCount: 500 });
    // Before the strip is laid out, the window's width (1024 px in the tests) stands for it.
    expect(mountedIds()).toEqual(list.slice(0, 18).map((p) => p.id));
    expect(stripEl().querySelectorAll('img')).toHaveLength(18);
    const track = document.querySelector('.fs-track') as HTMLElement;
    expect(track.style.width).toBe(`${500 * 128 - 8}px`);
    expect(track.style.paddingLeft).toBe('0px');

    layOut(stripEl(), 1000, 200 * 128);
    fireEvent.scroll(stripEl());
    expect(mountedIds()).toEqual(list.slice(190, 218).map((p) => p.id));
    expect(track.style.paddingLeft).toBe(`${190 * 128}px`);
    expect(stripEl().querySelectorAll('img')).toHaveLength(28);
    expect(img('p190').src).toBe(`asset://localhost/${encodeURIComponent('/c/p190.jpg')}`);
    // Display indexes and the counter still count the whole list.
    expect(within(item('p190')).getByTitle('Photo 191')).toBeTruthy();
    expect(screen.getByText('500 photos')).toBeTruthy();
  });

  it('a short list mounts every item, in display order', () => {
    installFakeBridge({});
    const list = many(7);
    renderStrip({ ...plain, items: list, totalCount: 7 });
    layOut(stripEl(), 1900, 0);
    fireEvent.scroll(stripEl());
    expect(mountedIds()).toEqual(['p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6']);
  });


  it('in capture, scrolls smoothly to the end when a photo arrives and the selection is out of sight', () => {
    installFakeBridge({});
    const scrolls: unknown[] = [];
    proto.scrollTo = (opts: unknown) => scrolls.push(opts);
    const { rerender } = renderStrip({ captureMode: true, currentId: null });
    rerender({ captureMode: true, currentId: null, items: [...photos, { id: 'd', filename: 'd.jpg' }] });
    expect(scrolls).toEqual([{ left: 0, behavior: 'smooth' }]);
  });

  it('"Régénérer la vignette" forces the regeneration and logs a failure', async () => {
    const ok = installFakeBridge({ regenerate_photo_thumbnail: () => null });
    expect(await regeneratePhotoThumbnail('a')).toBe(true);
    expect(ok.calls[0]).toEqual({ cmd: 'regenerate_photo_thumbnail', args: { photoId: 'a', force: true } });
    const ko = installFakeBridge({
      regenerate_photo_thumbnail: () => {
        throw 'file pleine';
      },
    });
    expect(await regeneratePhotoThumbnail('a')).toBe(false);
    expect(ko.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => c.args.message)).toEqual(['[Filmstrip] regenerate_photo_thumbnail:']);
  });
});

describe('item re-render check', () => {
  const actions = {} as ItemProps['actions'];
  const base: ItemProps = {
    p: photos[0],
    index: 1,
    current: false,
    inMulti: false,
    selected: false,
    inCaseTray: false,
    scenarioMode: false,
    editedThumb: null,
    notesOpen: false,
    actions,
    roles: ['Avant'],
    visibleRect: { x: 0, y: 0, w: 0.5, h: 0.5 },
  };

  it('ignores new but equal values and fields it does not show', () => {
    expect(sameItemProps(base, { ...base, p: { ...photos[0], exifJson: '{"iso":100}' }, roles: ['Avant'], visibleRect: { x: 0, y: 0, w: 0.5, h: 0.5 } })).toBe(true);
  });

  it.each<[string, Partial<ItemProps>]>([
    ['rating', { p: { ...photos[0], rating: 4 } }],
    ['selection', { selected: true }],
    ['multi-view', { inMulti: true }],
    ['roles', { roles: ['Après'] }],
    ['tooltip', { sentTooltip: 'Envoyée à X' }],
    ['visible rectangle', { visibleRect: { x: 0.1, y: 0, w: 0.5, h: 0.5 } }],
    ['edited thumbnail', { editedThumb: 'blob:1' }],
    ['notes panel', { notesOpen: true }],
  ])('re-renders for a change of %s', (_n, change) => {
    expect(sameItemProps(base, { ...base, ...change })).toBe(false);
  });
});
