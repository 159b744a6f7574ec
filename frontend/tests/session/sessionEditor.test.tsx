// The session screen as a whole, on a fake command table: loading and order,
// the initial photo, keys, ratings written before they show, deletion with
// the profile-picture clean-up, captured photos and the practice-software
// toast rule.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { NavigationContext, type Navigation } from '../../src/app/navigationContext';
import type { EditorParams } from '../../src/app/navigation';
import { PhotoEditingProvider } from '../../src/session/history/PhotoEditingContext';
import { SessionEditor } from '../../src/session/SessionEditor';
import { mediaServedLines, mediaServedToast } from '../../src/session/useSessionData';
import { pushReportToast } from '../../src/session/usePracticeSoftwarePush';
import { currentToasts, resetToasts } from '../../src/foundation/toast';
import { WindowEvents } from '../../src/foundation/events';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { noopNavigation, sessionScreenHandlers } from './sessionHarness';

const photo = (id: string, name: string, shot: string, extra: Record<string, unknown> = {}) => ({
  id,
  sessionId: 'S1',
  filename: name,
  originalFilename: name,
  proxyPath: `/cat/proxy/${id}.jpg`,
  thumbPath: `/cat/thumb/${id}.jpg`,
  rawPath: `/cat/raw/${id}.jpg`,
  width: 640,
  height: 480,
  orientation: 1,
  rating: 0,
  colorLabel: null,
  capturedAtExif: shot,
  createdAt: '2024-03-12T11:00:00Z',
  ...extra,
});

// Names out of shooting order: the strip follows the shooting time.
const PHOTOS = [
  photo('a', 'p1.jpg', '2024-03-12T10:05:00'),
  photo('b', 'p2.jpg', '2024-03-12T10:01:00'),
  photo('c', 'p3.jpg', '2024-03-12T10:03:00'),
];

const nav = (): Navigation => noopNavigation();

let fake: FakeBridge;
let rows: ReturnType<typeof photo>[];

beforeEach(() => {
  localStorage.clear();
  resetToasts();
  rows = PHOTOS.map((p) => ({ ...p }));
  fake = installFakeBridge({
    photo_list_by_session: () => rows,
    capture_guide_status: () => ({ enabled: false }),
    scenario_missing_slots: () => [],
    session_planche_sources: () => ({}),
    patient_get: () => ({ id: 'P1', nom: 'Moreau', prenom: 'Inès' }),
    ...sessionScreenHandlers({ w: 640, h: 480 }),
    photo_set_rating: () => null,
    photo_delete: () => null,
    generate_session_thumbnails_progressive: () => null,
    patient_remove_profile_picture: () => null,
  });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

function open(params: Partial<EditorParams> = {}) {
  return render(
    <NavigationContext.Provider value={nav()}>
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <PhotoEditingProvider>
          <SessionEditor params={{ id: 'S1', patientId: 'P1', patientName: 'Moreau Inès', title: 'Bilan', openKey: 'k', ...params }} />
        </PhotoEditingProvider>
      </MessageDialogProvider>
    </NavigationContext.Provider>,
  );
}

const stripIds = () => [...document.querySelectorAll('.fs-item[data-photo-id]')].map((e) => e.getAttribute('data-photo-id'));
const currentId = () => document.querySelector('.fs-item.fs-current')?.getAttribute('data-photo-id') ?? null;
const starsOn = () => document.querySelectorAll('.fs-current .fs-star[aria-pressed="true"]').length;
const key = (k: string, init: KeyboardEventInit = {}) => act(() => void fireEvent.keyDown(window, { key: k, ...init }));

describe('session screen', () => {
  it('loads the photos in shooting order and selects the first, or the last on the capture tab', async () => {
    open();
    expect(screen.getByText('Chargement de la séance...')).toBeTruthy();
    await waitFor(() => expect(stripIds()).toEqual(['b', 'c', 'a']));
    await waitFor(() => expect(currentId()).toBe('b'));
    cleanup();
    open({ initialTab: 'capture' });
    await waitFor(() => expect(currentId()).toBe('a'));
  });

  it('opens on the asked photo, moves with the arrows and ignores keys typed in a field', async () => {
    open({ initialPhotoId: 'c' });
    await waitFor(() => expect(currentId()).toBe('c'));
    key('ArrowRight');
    await waitFor(() => expect(currentId()).toBe('a'));
    key('ArrowLeft');
    key('ArrowLeft');
    await waitFor(() => expect(currentId()).toBe('b'));
    // Digits typed into the title field never rate the photo.
    fireEvent.click(screen.getByText('Bilan'));
    const field = screen.getByPlaceholderText('Titre de la séance');
    fireEvent.keyDown(field, { key: '4' });
    expect(fake.calls.some((c) => c.cmd === 'photo_set_rating')).toBe(false);
  });

  it('shows a rating only once it is stored, and says so when it is not', async () => {
    open();
    await waitFor(() => expect(currentId()).toBe('b'));
    key('4');
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'photo_set_rating').map((c) => c.args)).toEqual([{ photoId: 'b', rating: 4 }]));
    await waitFor(() => expect(starsOn()).toBe(4));

    fake.handlers.photo_set_rating = () => {
      throw 'catalogue non ouvert';
    };
    key('1');
    await waitFor(() => expect(currentToasts().map((t) => [t.title, t.description])).toEqual([['Note non enregistrée', 'catalogue non ouvert']]));
    expect(starsOn()).toBe(4);
  });

  it('deletes the current photo after the question, selects the next one and clears a profile picture cut from it', async () => {
    localStorage.setItem('profile-crop-P1', JSON.stringify({ crop: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 }, rotationTenths: 0, originalPath: '/cat/raw/b.jpg' }));
    const updates: unknown[] = [];
    const on = (e: Event) => updates.push((e as CustomEvent).detail);
    window.addEventListener(WindowEvents.profilePictureUpdated, on);
    open();
    await waitFor(() => expect(currentId()).toBe('b'));
    key('Delete');
    await screen.findByText(/Voulez-vous vraiment supprimer p2\.jpg \?/);
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
    await waitFor(() => expect(stripIds()).toEqual(['c', 'a']));
    expect(currentId()).toBe('c');
    expect(fake.calls.filter((c) => c.cmd === 'photo_delete').map((c) => c.args)).toEqual([{ photoId: 'b' }]);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'patient_remove_profile_picture')).toBe(true));
    expect(localStorage.getItem('profile-crop-P1')).toBeNull();
    expect(updates).toEqual([expect.objectContaining({ patientId: 'P1' })]);
    window.removeEventListener(WindowEvents.profilePictureUpdated, on);
  });

  it('adds a captured photo once, only on the capture tab', async () => {
    open({ initialTab: 'capture' });
    await waitFor(() => expect(stripIds()).toHaveLength(3));
    const done = { id: 'd', sessionId: 'S1', filename: 'new.jpg', proxyPath: '/cat/proxy/d.jpg', thumbPath: '/cat/thumb/d.jpg', width: 10, height: 10, exif: {} };
    act(() => {
      fake.emit('ingest:done', done);
      fake.emit('ingest:done', done);
      fake.emit('ingest:done', { ...done, id: 'e', sessionId: 'OTHER' });
    });
    await waitFor(() => expect(stripIds()).toEqual(['b', 'c', 'a', 'd']));
    await waitFor(() => expect(currentId()).toBe('d'));
  });

  it('shows an empty session', async () => {
    rows = [];
    open();
    await screen.findByText('Aucune photo dans cette séance');
    key('ArrowRight');
    key('a', { ctrlKey: true });
    expect(currentId()).toBeNull();
  });
});

describe('practice-software listing toast', () => {
  it.each([
    [{ sessionId: 'OTHER', count: 2 }, null],
    [{ sessionId: null, count: 1 }, { title: '1 image transmise au logiciel de gestion' }],
    [{ sessionId: 'S1', count: 3 }, { title: '3 images transmises au logiciel de gestion' }],
    [
      { sessionId: 'S1', count: 2, missingSlots: ['Face', 'Profil'] },
      {
        title: '2 images transmises au logiciel de gestion',
        description: '2 slots vides remplacés par une image grise : Face, Profil',
        variant: 'destructive',
      },
    ],
  ])('%j', (payload, expected) => {
    expect(mediaServedToast(payload, 'S1')).toEqual(expected);
  });

  it('gives the scenario panel its line: the time, the count, the grey slots', () => {
    const at = new Date(2024, 2, 12, 9, 5);
    expect(mediaServedLines({ at, count: 1, missingSlots: [] })).toEqual(['Importé par le logiciel de gestion à 09:05', '1 image transmise']);
    expect(mediaServedLines({ at, count: 6, missingSlots: ['Face', 'Profil'] })).toEqual([
      'Importé par le logiciel de gestion à 09:05',
      '6 images transmises dont 2 grises « vue manquante » : Face, Profil',
    ]);
  });
});

describe('practice-software send report', () => {
  it.each([
    [{ results: [] }, { title: 'Aucune photo envoyée', description: "Ces photos n'ont pas de logiciel de gestion destinataire sur ce poste.", variant: 'destructive' }],
    [{ results: [{ ok: true, message: '2 photos envoyées' }] }, { title: '2 photos envoyées' }],
    [
      { results: [{ ok: true, message: 'A' }, { ok: false, message: 'B' }, { ok: true, message: 'C' }] },
      { title: 'A', description: 'B · C', variant: 'destructive' },
    ],
  ])('%j', (report, expected) => {
    expect(pushReportToast(report)).toEqual(expected);
  });
});
