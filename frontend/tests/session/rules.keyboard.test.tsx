import { render, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { pushModal, popModal } from '../../src/app/ui/modalStack';
import {
  customShortcutAction,
  fullscreenBackground,
  fullscreenHover,
  FULLSCREEN_HINT,
  keyAction,
  MANUAL_SAVE_LOG,
  shouldIgnoreKey,
  type KeyAction,
  type KeyContext,
} from '../../src/session/rules/keyboard';
import type { KeyboardShortcut } from '../../src/shortcuts/shortcuts';
import { setPageShortcuts } from '../../src/shortcuts/shortcuts';
import { useKeyboardShortcuts } from '../../src/shortcuts/useKeyboardShortcuts';
import { flush, installFakeBridge } from '../fakeBridge';

const ctx = (over: Partial<KeyContext> = {}): KeyContext => ({
  fullscreen: false,
  drawing: false,
  cropping: false,
  healing: false,
  masking: false,
  textSelected: false,
  multiCount: 0,
  tab: 'edition',
  boardMode: false,
  libraryGrid: false,
  hasPhoto: true,
  shortcuts: [],
  ...over,
});

const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean } = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt,
  metaKey: !!mods.meta,
});

type Row = [string, ReturnType<typeof key>, Partial<KeyContext>, KeyAction | null];

describe('keyboard table', () => {
  test.each<Row>([
    ['ctrl+shift+C copies the adjustments', key('C', { ctrl: true, shift: true }), {}, { type: 'copyEdits' }],
    ['cmd+shift+V pastes them', key('v', { meta: true, shift: true }), {}, { type: 'pasteEdits' }],
    ['ctrl+Z undoes', key('z', { ctrl: true }), {}, { type: 'undo', drawing: false }],
    ['ctrl+Y redoes', key('y', { ctrl: true }), {}, { type: 'redo', drawing: false }],
    ['in the drawing tool ctrl+Z acts on the drawing', key('z', { ctrl: true }), { drawing: true }, { type: 'undo', drawing: true }],
    ['in the drawing tool ctrl+shift+Z redoes', key('Z', { ctrl: true, shift: true }), { drawing: true }, { type: 'redo', drawing: true }],
    ['outside drawing ctrl+shift+Z does nothing', key('Z', { ctrl: true, shift: true }), {}, null],
    ['ctrl+C copies the photos', key('c', { ctrl: true }), {}, { type: 'copyPhotos' }],
    ['ctrl+C with text selected is left to the page', key('c', { ctrl: true }), { textSelected: true }, null],
    ['ctrl+C in the drawing tool does not copy photos', key('c', { ctrl: true }), { drawing: true }, null],
    ['ctrl+alt+C is not the copy', key('c', { ctrl: true, alt: true }), {}, null],
    ['ctrl+S only logs', key('s', { ctrl: true }), {}, { type: 'manualSave', log: MANUAL_SAVE_LOG }],
    ['ctrl+E exports', key('e', { ctrl: true }), {}, { type: 'export' }],
    ['ctrl+A selects all', key('a', { ctrl: true }), {}, { type: 'selectAll' }],
    ['ctrl+A in the drawing tool selects (the shapes, routed by the screen)', key('a', { ctrl: true }), { drawing: true }, { type: 'selectAll' }],
    ['F toggles fullscreen', key('f'), {}, { type: 'toggleFullscreen' }],
    ['F without a photo does nothing', key('f'), { hasPhoto: false }, null],
    ['left arrow', key('ArrowLeft'), {}, { type: 'navigate', dir: -1, vertical: false }],
    ['down arrow', key('ArrowDown'), {}, { type: 'navigate', dir: 1, vertical: true }],
    ['rating 4', key('4'), {}, { type: 'rating', value: 4 }],
    ['rating 0 typed with Shift (French keyboard)', key('0', { shift: true }), {}, { type: 'rating', value: 0 }],
    ['6 is no rating', key('6'), {}, null],
    ['Delete on the current photo', key('Delete'), {}, { type: 'deleteCurrent' }],
    ['Backspace on the multi-view', key('Backspace'), { multiCount: 3 }, { type: 'deletePhotos', count: 3, title: 'Supprimer 3 photos ?' }],
    ['Delete while healing deletes the spot', key('Delete'), { healing: true, multiCount: 3 }, { type: 'deleteHealingSpot' }],
    ['Delete on a board', key('Delete'), { boardMode: true }, { type: 'deleteBoard' }],
    ['Delete in the drawing tool deletes the shapes, not the photo', key('Delete'), { drawing: true }, { type: 'deleteDrawingSelection' }],
    ['Backspace in the drawing tool with a multi-view deletes no photo', key('Backspace'), { drawing: true, multiCount: 3 }, { type: 'deleteDrawingSelection' }],
    ['C opens the crop tool', key('c'), {}, { type: 'cropTool' }],
    ['D opens the drawing tool', key('d'), {}, { type: 'drawingTool' }],
    ['B toggles before/after', key('b'), {}, { type: 'beforeAfter' }],
    ['M with two photos in the multi-view', key('m'), { multiCount: 2 }, { type: 'comparison' }],
    ['M with three does nothing', key('m'), { multiCount: 3 }, null],
    ['R on the capture tab', key('r'), { tab: 'capture' }, { type: 'referenceGallery' }],
    ['R on the library tab does nothing', key('r'), { tab: 'library' }, null],
    ['G toggles the 6x4 grid', key('g'), {}, { type: 'grid', gridType: 'grid-6x4' }],
    ['[ shrinks the mask brush', key('['), { masking: true }, { type: 'brushSize', delta: -1, target: 'mask' }],
    ['] grows the healing spot', key(']'), { healing: true }, { type: 'brushSize', delta: 1, target: 'healing' }],
    ['[ without a brush tool does nothing', key('['), {}, null],
    ['O toggles the mask overlay while masking', key('o'), { masking: true }, { type: 'maskOverlay' }],
    ['O outside masking does nothing', key('o'), {}, null],
    ['Enter applies the crop', key('Enter'), { cropping: true }, { type: 'applyCrop' }],
    ['Enter outside the crop does nothing', key('Enter'), {}, null],
    ['Escape cancels the crop', key('Escape'), { cropping: true }, { type: 'cancelCrop' }],
    ['Escape clears the stroke selection first', key('Escape'), { drawing: true, drawingSelection: true }, { type: 'clearDrawingSelection' }],
    ['Escape then leaves the drawing tool', key('Escape'), { drawing: true }, { type: 'leaveDrawing' }],
    ['Escape leaves healing', key('Escape'), { healing: true }, { type: 'leaveHealing' }],
    ['Escape leaves masking', key('Escape'), { masking: true }, { type: 'leaveMasking' }],
    ['Escape otherwise clears the multi-selection', key('Escape'), {}, { type: 'clearMultiSelection' }],
  ])('%s', (_n, e, over, expected) => {
    expect(keyAction(e, ctx(over))).toEqual(expected);
  });

  describe('fullscreen whitelist', () => {
    const fs = ctx({ fullscreen: true, cropping: true, masking: true, multiCount: 2 });
    test.each<Row>([
      ['Escape leaves', key('Escape'), {}, { type: 'leaveFullscreen' }],
      ['F leaves', key('f'), {}, { type: 'leaveFullscreen' }],
      ['Escape in the drawing tool first clears the selection', key('Escape'), { drawing: true, drawingSelection: true }, { type: 'clearDrawingSelection' }],
      ['arrows still navigate', key('ArrowRight'), {}, { type: 'navigate', dir: 1, vertical: false }],
    ])('%s', (_n, e, over, expected) => {
      expect(keyAction(e, { ...fs, ...over })).toEqual(expected);
    });

    test('every other key of the table is ignored', () => {
      const others = [
        key('C', { ctrl: true, shift: true }),
        key('V', { ctrl: true, shift: true }),
        key('z', { ctrl: true }),
        key('y', { ctrl: true }),
        key('c', { ctrl: true }),
        key('s', { ctrl: true }),
        key('e', { ctrl: true }),
        key('a', { ctrl: true }),
        ...['0', '3', '5', 'Delete', 'Backspace', 'c', 'd', 'b', 'm', 'r', 'g', '[', ']', 'o', 'Enter'].map((k) => key(k)),
      ];
      for (const e of others) {
        // Each one acts outside fullscreen in the same context…
        expect(keyAction(e, { ...fs, fullscreen: false })).not.toBeNull();
        // …and not inside it.
        expect(keyAction(e, fs)).toBeNull();
      }
    });
  });

  test('a custom shortcut hides the default key', () => {
    const custom: KeyboardShortcut[] = [
      { id: '1', action: 'copy_photo_edits', keys: { ctrl: true, shift: false, alt: false, meta: false, key: 'C' } },
    ];
    expect(keyAction(key('c', { ctrl: true }), ctx({ shortcuts: custom }))).toBeNull();
    // Shift+C is another combination: still the default.
    expect(keyAction(key('C', { ctrl: true, shift: true }), ctx({ shortcuts: custom }))).toEqual({ type: 'copyEdits' });
    // Without an explicit list, the page-wide list applies.
    setPageShortcuts(custom);
    try {
      expect(keyAction(key('c', { ctrl: true }), { ...ctx(), shortcuts: undefined })).toBeNull();
    } finally {
      setPageShortcuts([]);
    }
  });

  test.each<[string, boolean, KeyAction | null]>([
    ['copy_photo_edits', false, { type: 'copyEdits' }],
    ['rotate_left', false, { type: 'rotate', direction: 'left' }],
    ['flip_vertical', false, { type: 'flip', axis: 'vertical' }],
    ['reset_edits', false, { type: 'resetEdits' }],
    ['undo', true, { type: 'undo', drawing: true }],
    ['unknown', false, null],
  ])('custom action %s', (action, drawing, expected) => {
    expect(customShortcutAction({ action }, { drawing })).toEqual(expected);
  });
});

describe('one key press, one action', () => {
  function Screen({ onRun }: { onRun: (a: KeyAction) => void }) {
    useKeyboardShortcuts((s) => {
      const a = customShortcutAction(s, { drawing: false });
      if (a) onRun(a);
    });
    useEffect(() => {
      const onKey = (e: KeyboardEvent) => {
        if (shouldIgnoreKey(e)) return;
        const a = keyAction(e, { ...ctx(), shortcuts: undefined });
        if (a) onRun(a);
      };
      window.addEventListener('keydown', onKey);
      return () => window.removeEventListener('keydown', onKey);
    }, [onRun]);
    return <input aria-label="titre" />;
  }

  test('a custom ctrl+C runs its action once and never the default copy of photos', async () => {
    installFakeBridge({
      get_keyboard_shortcuts: () => [{ id: '1', action: 'copy_photo_edits', keys: { ctrl: true, shift: false, alt: false, meta: false, key: 'C' } }],
    });
    const runs: KeyAction[] = [];
    const view = render(<Screen onRun={(a) => runs.push(a)} />);
    await waitFor(() => expect(keyAction(key('c', { ctrl: true }), { ...ctx(), shortcuts: undefined })).toBeNull());
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'c', ctrlKey: true }));
    expect(runs).toEqual([{ type: 'copyEdits' }]);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'g' }));
    expect(runs).toEqual([{ type: 'copyEdits' }, { type: 'grid', gridType: 'grid-6x4' }]);
    view.unmount();
    setPageShortcuts([]);
    await flush();
  });

  test('keys in a text field or under a modal are not the screen\'s', () => {
    const input = document.createElement('input');
    const div = document.createElement('div');
    expect(shouldIgnoreKey({ target: input }, false)).toBe(true);
    expect(shouldIgnoreKey({ target: div }, false)).toBe(false);
    expect(shouldIgnoreKey({ target: div }, true)).toBe(true);
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    editable.appendChild(inner);
    expect(shouldIgnoreKey({ target: inner }, false)).toBe(true);
    const id = pushModal();
    try {
      expect(shouldIgnoreKey({ target: div })).toBe(true);
    } finally {
      popModal(id);
    }
    expect(shouldIgnoreKey({ target: div })).toBe(false);
  });
});

describe('fullscreen reveal', () => {
  const size = { width: 1600, height: 1000 };
  test.each<[string, { x: number; y: number }, { showHeader: boolean; showSidebar: boolean }, { showHeader: boolean; showSidebar: boolean }]>([
    ['near the top shows the header', { x: 500, y: 40 }, { showHeader: false, showSidebar: false }, { showHeader: true, showSidebar: false }],
    ['between 60 and 200 px the header stays shown', { x: 500, y: 150 }, { showHeader: true, showSidebar: false }, { showHeader: true, showSidebar: false }],
    ['between 60 and 200 px a hidden header stays hidden', { x: 500, y: 150 }, { showHeader: false, showSidebar: false }, { showHeader: false, showSidebar: false }],
    ['below 200 px the header hides', { x: 500, y: 250 }, { showHeader: true, showSidebar: false }, { showHeader: false, showSidebar: false }],
    ['within 60 px of the right edge shows the sidebar', { x: 1560, y: 500 }, { showHeader: false, showSidebar: false }, { showHeader: false, showSidebar: true }],
    ['300 px from the right edge the sidebar stays', { x: 1300, y: 500 }, { showHeader: false, showSidebar: true }, { showHeader: false, showSidebar: true }],
    ['past 320 px the sidebar hides', { x: 1200, y: 500 }, { showHeader: false, showSidebar: true }, { showHeader: false, showSidebar: false }],
  ])('%s', (_n, pointer, prev, expected) => {
    expect(fullscreenHover(pointer, size, prev)).toEqual(expected);
  });

  test('hint and backgrounds', () => {
    expect(FULLSCREEN_HINT).toBe('Appuyez sur F ou Échap pour quitter • Clic droit pour changer la couleur');
    expect([fullscreenBackground('dark'), fullscreenBackground('#ffffff')]).toEqual(['#3a3a3a', '#ffffff']);
  });
});
