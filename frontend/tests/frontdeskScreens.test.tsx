import { act, fireEvent, render, screen } from '@testing-library/react';
import { CasFavorisColumn, type Lists } from '../src/patients/CasFavorisColumn';
import { MessageDialogProvider, MessageDialogRenderer } from '../src/app/ui/MessageDialogs';
import { Corbeille } from '../src/trash/Corbeille';
import { installFakeBridge } from './fakeBridge';

const observers: { cb: IntersectionObserverCallback; targets: Element[] }[] = [];
class FakeObserver {
  targets: Element[] = [];
  constructor(public cb: IntersectionObserverCallback) {
    observers.push(this);
  }
  observe(el: Element) {
    this.targets.push(el);
  }
  disconnect() {
    const i = observers.indexOf(this);
    if (i >= 0) observers.splice(i, 1);
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
}
(globalThis as unknown as { IntersectionObserver: unknown }).IntersectionObserver = FakeObserver;

function showMarkers() {
  for (const o of [...observers]) o.cb(o.targets.map((target) => ({ target, isIntersecting: true }) as unknown as IntersectionObserverEntry), o as unknown as IntersectionObserver);
}

const empty: Lists = { sessions: [], cases: [], scenarios: [] };
const props = {
  specialty: null,
  specialties: [],
  lists: empty,
  listsVersion: 0,
  mode: 'other' as const,
  setMode: () => undefined,
  patientsSearch: '',
  lastCaseId: null,
  onDeselect: () => undefined,
  onOpenEntry: () => undefined,
  onOpenCase: () => undefined,
  onEditCase: () => undefined,
  onCasesChanged: () => undefined,
};
const item = (i: number) => ({ id: `s${i}`, title: `Bilan ${i}`, patientNom: 'Lefèvre', patientPrenom: 'Hélène', photosCount: 1, capturedAt: '2026-12-01 10:00:00' });

describe('home search column', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('runs 180 ms after the last keystroke, drops late answers, and pages 21-40 then 41-45', async () => {
    const pending: { args: Record<string, unknown>; resolve: (v: unknown) => void }[] = [];
    const fake = installFakeBridge({ home_search: (args) => new Promise((resolve) => pending.push({ args, resolve })) });
    render(<CasFavorisColumn {...props} />);
    const field = screen.getByPlaceholderText('Rechercher…');
    fireEvent.change(field, { target: { value: 'bi' } });
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.change(field, { target: { value: 'bil' } });
    await act(() => vi.advanceTimersByTimeAsync(179));
    expect(fake.calls.filter((c) => c.cmd === 'home_search')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(pending.map((p) => p.args.query)).toEqual(['bil']);
    expect(screen.getByTestId('column-subline').textContent).toBe('Recherche…');
    fireEvent.change(field, { target: { value: 'bilan' } });
    await act(() => vi.advanceTimersByTimeAsync(180));
    expect(pending.map((p) => p.args)).toEqual([
      { query: 'bil', specialtyId: null, limit: 20 },
      { query: 'bilan', specialtyId: null, limit: 20 },
    ]);
    // The newer answer first, then the late one for "bil": dropped.
    await act(async () => pending[1].resolve({ sessions: { total: 45, items: Array.from({ length: 20 }, (_, i) => item(i)) }, cases: { total: 0, items: [] } }));
    await act(async () => pending[0].resolve({ sessions: { total: 1, items: [item(99)] } }));
    expect(screen.getByTestId('column-subline').textContent).toBe('45 résultats pour « bilan »');
    expect(screen.getAllByRole('button', { name: /Bilan \d+/ })).toHaveLength(20);
    showMarkers();
    showMarkers(); // one request per group at a time
    expect(pending.slice(2).map((p) => p.args)).toEqual([{ query: 'bilan', specialtyId: null, kind: 'sessions', offset: 20, limit: 20 }]);
    await act(async () => pending[2].resolve({ sessions: { total: 45, items: Array.from({ length: 20 }, (_, i) => item(20 + i)) } }));
    showMarkers();
    expect(pending[3].args).toEqual({ query: 'bilan', specialtyId: null, kind: 'sessions', offset: 40, limit: 20 });
    await act(async () => pending[3].resolve({ sessions: { total: 45, items: Array.from({ length: 5 }, (_, i) => item(40 + i)) } }));
    expect(screen.getAllByRole('button', { name: /Bilan \d+/ })).toHaveLength(45);
    showMarkers();
    expect(pending).toHaveLength(4);
  });

  test('a specialty without anything shows "Rien dans cette spécialité" at once', async () => {
    installFakeBridge({ home_search: () => ({ sessions: { total: 0, items: [] }, cases: { total: 0, items: [] }, scenarios: { total: 0, items: [] } }) });
    render(<CasFavorisColumn {...props} specialty={{ id: 'paro', label: 'Parodontie', color: '#5EEAD4' }} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Rien dans cette spécialité')).toBeTruthy();
    expect(screen.getByTestId('column-subline').textContent).toBe('0 résultat');
  });
});

describe('trash screen', () => {
  test('lists, restores and refuses a preview without files', async () => {
    let items = [
      { id: 'p1', kind: 'patient', label: 'Durand Alice', patientLabel: 'Durand Alice', sessionCount: 1, photoCount: 2, deletedAt: '2026-12-16 10:20:30' },
      { id: 'ph1', kind: 'photo', label: 'IMG_1.jpg', patientLabel: 'Durand Alice', sessionLabel: 'Bilan', deletedAt: '2026-12-16 10:21:00' },
    ];
    const fake = installFakeBridge({
      trash_list: () => items,
      trash_restore: ({ rootId }) => {
        items = items.filter((i) => i.id !== rootId);
        return null;
      },
      photo_get_by_ids: () => [{ id: 'ph1', proxyPath: null, thumbPath: null }],
    });
    render(
      <MessageDialogProvider>
        <MessageDialogRenderer />
        <Corbeille />
      </MessageDialogProvider>,
    );
    expect(await screen.findByText('Durand Alice — 1 séance(s), 2 photo(s) · supprimé le 2026-12-16 10:20')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'ArrowDown' });
    fireEvent.keyDown(window, { key: 'Enter' }); // a patient: nothing
    expect(fake.calls.some((c) => c.cmd === 'photo_get_by_ids')).toBe(false);
    fireEvent.keyDown(window, { key: 'ArrowDown' });
    fireEvent.keyDown(window, { key: 'Enter' });
    await act(async () => undefined);
    expect(fake.calls.filter((c) => c.cmd === 'photo_get_by_ids')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: 'Restaurer' })[0]);
    await act(async () => undefined);
    expect(fake.calls.find((c) => c.cmd === 'trash_restore')?.args).toEqual({ rootId: 'p1' });
    expect(await screen.findByText('Durand Alice — Bilan · supprimé le 2026-12-16 10:21')).toBeTruthy();
    expect(screen.queryByText(/1 séance\(s\)/)).toBeNull();
  });
});
