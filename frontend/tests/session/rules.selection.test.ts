import {
  INITIAL_SELECTION,
  MULTI_VIEW_FULL_WARNING,
  reduceSelection,
  referenceFromPhoto,
  systemReferenceId,
  type SelectionAction,
  type SelectionState,
} from '../../src/session/rules/selection';
import type { PhotoRecord } from '../../src/session/types';

const ph = (id: string, over: Partial<PhotoRecord> = {}): PhotoRecord => ({ id, ...over });
const list = (n: number) => Array.from({ length: n }, (_, i) => ph(`p${i + 1}`));
const ids = (l: PhotoRecord[]) => l.map((p) => p.id);
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `p${from + i}`);
const ref = { id: 'ref-L1-1-abc', isReference: true, isSystemRef: true, labelText: 'Face' } as PhotoRecord;

const single = (currentId: string | null, over: Partial<SelectionState> = {}): SelectionState => ({ ...INITIAL_SELECTION, currentId, ...over });
const multi = (slots: PhotoRecord[], activeSlot: number, currentId: string, over: Partial<SelectionState> = {}): SelectionState => ({
  ...INITIAL_SELECTION,
  viewMode: 'multi',
  slots,
  activeSlot,
  currentId,
  ...over,
});

describe('shift ranges', () => {
  const visible = list(20);
  test.each<[string, string, string, string[], number]>([
    ['forwards over 20 photos keeps the last 16', 'p1', 'p20', range(5, 20), 15],
    ['backwards over 20 photos keeps the first 16', 'p20', 'p1', range(1, 16), 0],
    ['a short range is kept whole, active slot on the clicked photo', 'p3', 'p6', range(3, 6), 3],
    ['a short range backwards', 'p6', 'p3', range(3, 6), 0],
  ])('%s', (_n, current, clicked, expected, active) => {
    const r = reduceSelection(single(current), { type: 'click', photo: ph(clicked), shift: true, visible });
    expect(r.state.viewMode).toBe('multi');
    expect(ids(r.state.slots)).toEqual(expected);
    expect(r.state.activeSlot).toBe(active);
    expect(r.state.currentId).toBe(clicked);
  });

  test('without a current photo, or on the current photo itself, shift-click just selects', () => {
    for (const s of [single(null), single('p4')]) {
      const r = reduceSelection(s, { type: 'click', photo: ph('p4'), shift: true, visible });
      expect(r.state.viewMode).toBe('single');
      expect(r.state.currentId).toBe('p4');
    }
  });
});

describe('ctrl toggles', () => {
  const visible = list(20);

  test('from single mode the multi-view starts as [current, clicked] (or [clicked] on the current photo)', () => {
    const r = reduceSelection(single('p1'), { type: 'click', photo: ph('p2'), ctrl: true, visible });
    expect([r.state.viewMode, ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual(['multi', ['p1', 'p2'], 1, 'p2']);
    const same = reduceSelection(single('p1'), { type: 'click', photo: ph('p1'), ctrl: true, visible });
    expect(ids(same.state.slots)).toEqual(['p1']);
  });

  test('the current photo is found even when the filter hides it', () => {
    const r = reduceSelection(single('hidden'), { type: 'click', photo: ph('p2'), ctrl: true, visible, photos: [ph('hidden'), ...visible] });
    expect(ids(r.state.slots)).toEqual(['hidden', 'p2']);
  });

  test('the 17th ctrl-click leaves the multi-view unchanged', () => {
    const s = multi(list(16), 3, 'p4');
    const r = reduceSelection(s, { type: 'click', photo: ph('p17'), ctrl: true, visible });
    expect(r.changed).toBe(false);
    expect(r.state).toBe(s);
  });

  test('adding puts the photo in the last slot, active and selected; the slot count change resets the panes', () => {
    const r = reduceSelection(multi(list(3), 0, 'p1'), { type: 'click', photo: ph('p9'), ctrl: true, visible });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId, r.resetPaneViews]).toEqual([['p1', 'p2', 'p3', 'p9'], 3, 'p9', true]);
  });

  test('removing the second-to-last photo returns to single mode on the remaining one, history reloaded 200 ms later', () => {
    const r = reduceSelection(multi([ph('p1'), ph('p2')], 1, 'p2'), { type: 'click', photo: ph('p2'), ctrl: true, visible });
    expect([r.state.viewMode, r.state.slots, r.state.currentId, r.reloadHistoryAfterMs]).toEqual(['single', [], 'p1', 200]);
  });

  test.each<[string, number, number, number, string]>([
    // slots p1..p5; remove index, active before → active after, selected
    ['removing before the active slot moves it back', 1, 3, 2, 'p4'],
    ['removing the active slot selects the one before', 2, 2, 1, 'p2'],
    ['removing after the active slot keeps it', 4, 1, 1, 'p2'],
    ['removing the last slot while active clamps to the new last', 4, 4, 3, 'p4'],
    ['removing slot 0 while active stays at 0', 0, 0, 0, 'p2'],
  ])('%s', (_n, removeIdx, activeBefore, activeAfter, selected) => {
    const slots = list(5);
    const r = reduceSelection(multi(slots, activeBefore, slots[activeBefore].id), {
      type: 'click',
      photo: slots[removeIdx],
      ctrl: true,
      visible,
    });
    expect(r.state.slots).toHaveLength(4);
    expect(r.state.activeSlot).toBe(activeAfter);
    expect(r.state.currentId).toBe(selected);
  });

  test('with a reference in slot 0: the reference cannot be toggled and the active slot never falls onto it', () => {
    const refs = [ref];
    const s = multi([ref, ph('p1'), ph('p2')], 1, 'p1', { references: refs });
    expect(reduceSelection(s, { type: 'click', photo: ref, ctrl: true, visible }).changed).toBe(false);
    const r = reduceSelection(s, { type: 'click', photo: ph('p1'), ctrl: true, visible });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual([[ref.id, 'p2'], 1, 'p2']);
  });
});

describe('plain clicks', () => {
  const visible = list(6);

  test('single mode: selected, view reset, multi-selection cleared', () => {
    const r = reduceSelection(single('p1', { multiSelected: ['p1', 'p2'] }), { type: 'click', photo: ph('p3'), visible });
    expect([r.state.currentId, r.state.multiSelected, r.resetView]).toEqual(['p3', [], true]);
  });

  test('multi mode without reference: back to single on the photo, history reloaded 200 ms later', () => {
    const r = reduceSelection(multi(list(3), 0, 'p1'), { type: 'click', photo: ph('p5'), visible });
    expect([r.state.viewMode, r.state.currentId, r.reloadHistoryAfterMs]).toEqual(['single', 'p5', 200]);
  });

  test.each<[string, PhotoRecord[], number, string[], number]>([
    ['replaces the active slot', [ref, ph('p1'), ph('p2')], 2, [ref.id, 'p1', 'p5'], 2],
    ['slot 1 when the reference slot is active', [ref, ph('p1'), ph('p2')], 0, [ref.id, 'p5', 'p2'], 1],
    ['with the reference alone, the view becomes [reference, clicked]', [ref], 0, [ref.id, 'p5'], 1],
  ])('with a reference in slot 0, the clicked photo %s', (_n, slots, active, expected, activeAfter) => {
    const r = reduceSelection(multi(slots, active, 'p1', { references: [ref] }), { type: 'click', photo: ph('p5'), visible });
    expect([r.state.viewMode, ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual(['multi', expected, activeAfter, 'p5']);
  });

  test('scenario mode with steps: a photo on no step is selected and goes to the slot-placement dialog', () => {
    const s = single('p1', { viewMode: 'scenario' });
    const free = reduceSelection(s, { type: 'click', photo: ph('p2'), visible, scenarioHasSteps: true });
    expect([free.state.currentId, free.openSlotPlacement]).toEqual(['p2', 'p2']);
    const onStep = reduceSelection(s, { type: 'click', photo: ph('p3', { scenarioStepId: 's1' }), visible, scenarioHasSteps: true });
    expect(onStep.openSlotPlacement).toBeUndefined();
    expect(onStep.state.currentId).toBe('p3');
  });

  test('comparison with a locked photo: clicking it does nothing, another becomes the top photo in slot 1', () => {
    const s = multi([ph('p1'), ph('p2')], 1, 'p2');
    expect(reduceSelection(s, { type: 'click', photo: ph('p1'), visible, lockedId: 'p1' }).changed).toBe(false);
    const r = reduceSelection(s, { type: 'click', photo: ph('p4'), visible, lockedId: 'p1' });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId, r.resetView]).toEqual([['p1', 'p4'], 1, 'p4', true]);
  });
});

describe('keyboard-driven selection', () => {
  test('Ctrl+A and the arrows do nothing without photos', () => {
    const s = single(null);
    const actions: SelectionAction[] = [
      { type: 'selectAll', visible: [] },
      { type: 'arrow', dir: 1, visible: [] },
      { type: 'arrow', dir: -1, visible: [] },
    ];
    for (const a of actions) {
      const r = reduceSelection(s, a);
      expect(r.changed).toBe(false);
      expect(r.state).toBe(s);
    }
  });

  test('Ctrl+A: first 16 visible photos in the multi-view, slot 0 active, every visible photo multi-selected', () => {
    const visible = list(20);
    const r = reduceSelection(single('p7'), { type: 'selectAll', visible });
    expect([r.state.viewMode, ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual(['multi', range(1, 16), 0, 'p1']);
    expect(r.state.multiSelected).toEqual(range(1, 20));
    expect(reduceSelection(r.state, { type: 'clearMultiSelection' }).state.multiSelected).toEqual([]);
  });

  test.each<[string, SelectionState, -1 | 1, string | null, number]>([
    ['next photo of the visible list', single('p2'), 1, 'p3', 0],
    ['previous photo', single('p2'), -1, 'p1', 0],
    ['from no current photo, next gives the first', single(null), 1, 'p1', 0],
    ['from no current photo, previous gives the last', single(null), -1, 'p4', 0],
    ['multi mode without reference: next slot', multi([ph('p3'), ph('p1'), ph('p4')], 0, 'p3'), 1, 'p1', 1],
  ])('arrows: %s', (_n, s, dir, current, active) => {
    const r = reduceSelection(s, { type: 'arrow', dir, visible: list(4) });
    expect(r.state.currentId).toBe(current);
    expect(r.state.activeSlot).toBe(active);
    expect(r.resetView).toBe(true);
  });

  test('arrows stop at either end', () => {
    expect(reduceSelection(single('p4'), { type: 'arrow', dir: 1, visible: list(4) }).changed).toBe(false);
    expect(reduceSelection(multi(list(2), 0, 'p1'), { type: 'arrow', dir: -1, visible: list(4) }).changed).toBe(false);
  });

  test('arrows with a reference in slot 0 walk the visible list in the active slot', () => {
    const r = reduceSelection(multi([ref, ph('p2')], 1, 'p2', { references: [ref] }), { type: 'arrow', dir: 1, visible: list(4) });
    expect([ids(r.state.slots), r.state.currentId]).toEqual([[ref.id, 'p3'], 'p3']);
  });

  test('arrows in comparison with a lock step the top photo, skipping the bottom one', () => {
    const r = reduceSelection(multi([ph('p2'), ph('p1')], 1, 'p1'), { type: 'arrow', dir: 1, visible: list(4), lockedId: 'p2' });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual([['p2', 'p3'], 1, 'p3']);
  });

  test('library grid: up and down move by a row', () => {
    const r = reduceSelection(single('p2'), { type: 'arrow', dir: 1, vertical: true, visible: list(10), gridColumns: 4 });
    expect(r.state.currentId).toBe('p6');
    expect(reduceSelection(single('p8'), { type: 'arrow', dir: 1, vertical: true, visible: list(10), gridColumns: 4 }).changed).toBe(false);
  });
});

describe('filmstrip multi-view toggle', () => {
  test('adding to a full multi-view is refused with the warning', () => {
    const s = multi(list(16), 0, 'p1');
    const r = reduceSelection(s, { type: 'toggleMulti', photo: ph('x') });
    expect(r.state).toBe(s);
    expect(r.warning).toBe(MULTI_VIEW_FULL_WARNING);
    expect(MULTI_VIEW_FULL_WARNING).toBe('Maximum 16 images dans la multi-vue');
  });

  test('removing the current photo selects the active slot; removing the last slot returns to single', () => {
    const r = reduceSelection(multi(list(3), 2, 'p3'), { type: 'toggleMulti', photo: ph('p3') });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual([['p1', 'p2'], 1, 'p2']);
    const one = reduceSelection(multi([ph('p1')], 0, 'p1'), { type: 'toggleMulti', photo: ph('p1') });
    expect([one.state.viewMode, one.reloadHistoryAfterMs]).toEqual(['single', 200]);
  });

  test('in single mode the current and the added photo become the two slots', () => {
    const r = reduceSelection(single('p1'), { type: 'toggleMulti', photo: ph('p5'), visible: list(6) });
    expect([r.state.viewMode, ids(r.state.slots), r.state.currentId]).toEqual(['multi', ['p1', 'p5'], 'p5']);
  });
});

describe('references', () => {
  const visible = list(4);

  test('the first references chosen in single mode open [reference, current] with slot 1 active', () => {
    const r = reduceSelection(single('p2'), { type: 'addReferences', refs: [ref, { id: 'ref-2', isSystemRef: true }], visible });
    expect([r.state.viewMode, ids(r.state.slots), r.state.activeSlot]).toEqual(['multi', [ref.id, 'p2'], 1]);
    expect(ids(r.state.references)).toEqual([ref.id, 'ref-2']);
    const none = reduceSelection(single(null), { type: 'addReferences', refs: [ref], visible });
    expect([ids(none.state.slots), none.state.activeSlot]).toEqual([[ref.id], 0]);
  });

  test('clicking a reference in multi mode replaces the one in slot 0, or goes in front; slot 0 active', () => {
    const other = { id: 'ref-x', isReference: true };
    const withRef = multi([ref, ph('p1'), ph('p2')], 2, 'p2', { references: [ref, other] });
    const r = reduceSelection(withRef, { type: 'referenceClick', ref: other });
    expect([ids(r.state.slots), r.state.activeSlot]).toEqual([['ref-x', 'p1', 'p2'], 0]);
    const plain = multi([ph('p1'), ph('p2')], 1, 'p2', { references: [other] });
    const r2 = reduceSelection(plain, { type: 'referenceClick', ref: other });
    expect([ids(r2.state.slots), r2.state.activeSlot]).toEqual([['ref-x', 'p1', 'p2'], 0]);
  });

  test('"Utiliser comme référence" puts the photo first in the strip under its label and shows it', () => {
    const photo = ph('p3', { originalFilename: 'IMG_3.CR3', proxyPath: '/p/3.jpg' });
    const r = reduceSelection(single('p1', { references: [ref] }), { type: 'useAsReference', photo, visible });
    expect(r.state.references[0]).toMatchObject({ isReference: true, labelText: 'IMG_3.CR3', proxyPath: '/p/3.jpg' });
    expect(r.state.references).toHaveLength(2);
    expect([r.state.slots[0].id, r.state.slots[1].id]).toEqual([r.state.references[0].id, 'p1']);
    expect(referenceFromPhoto(ph('p9', { labelText: 'Face' })).labelText).toBe('Face');
    expect(referenceFromPhoto(ph('p9')).labelText).toBe('Photo p9');
  });

  test('removing a reference that leaves no other photo returns to single mode on the remaining photo', () => {
    const s = multi([ref, ph('p1')], 1, 'p1', { references: [ref] });
    const r = reduceSelection(s, { type: 'removeReference', id: ref.id });
    expect([r.state.viewMode, r.state.currentId, r.state.references]).toEqual(['single', 'p1', []]);
    const bigger = reduceSelection(multi([ref, ph('p1'), ph('p2')], 2, 'p2', { references: [ref] }), { type: 'removeReference', id: ref.id });
    expect([bigger.state.viewMode, ids(bigger.state.slots), bigger.state.activeSlot]).toEqual(['multi', ['p1', 'p2'], 1]);
  });

  test('system reference ids', () => {
    expect(systemReferenceId('L7', 1700000000000, () => 0.123456789)).toMatch(/^ref-L7-1700000000000-[0-9a-z]{9}$/);
  });
});

describe('captured photos and deletion', () => {
  test.each<[string, SelectionState, string[], number]>([
    ['replaces the active slot', multi(list(3), 1, 'p2'), ['p1', 'new', 'p3'], 1],
    ['or the first non-reference slot when the active one is a reference', multi([ref, ph('p1')], 0, 'p1', { references: [ref] }), [ref.id, 'new'], 1],
    ['or is appended when there is none', multi([ref], 0, 'p1', { references: [ref] }), [ref.id, 'new'], 1],
  ])('in multi mode a captured photo %s', (_n, s, expected, active) => {
    const r = reduceSelection(s, { type: 'captured', photo: ph('new') });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId]).toEqual([expected, active, 'new']);
  });

  test('deleting the current photo selects the one now at its index and leaves the multi-view', () => {
    const all = list(5);
    const r = reduceSelection(multi([all[1], all[2]], 1, 'p3', { multiSelected: ['p3'] }), { type: 'deleted', id: 'p3', list: all });
    expect([ids(r.state.slots), r.state.activeSlot, r.state.currentId, r.state.multiSelected]).toEqual([['p2'], 0, 'p4', []]);
    const last = reduceSelection(multi([all[4]], 0, 'p5'), { type: 'deleted', id: 'p5', list: all });
    expect([last.state.viewMode, last.state.currentId]).toEqual(['single', 'p4']);
  });
});
