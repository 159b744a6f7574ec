import { act, render, waitFor } from '@testing-library/react';
import { useLayoutEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useCopyDialog } from '../../src/export/copy';
import { COPY_MODE_KEY } from '../../src/export/rules';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
let open: (ids: string[]) => void = () => undefined;
let rerender: () => void = () => undefined;

const dialogShown = () => !!document.querySelector('[data-testid=copy-dialog]');
const copies = () => fake.calls.filter((c) => c.cmd === 'photos_copy_to_clipboard').map((c) => c.args);
const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

/** Presses a key of the dialog once it is in the page, before the effects of the render that put it there. */
function KeyOnShow({ shown, k }: { shown: boolean; k: string }) {
  useLayoutEffect(() => {
    if (shown) key(k);
  }, [shown, k]);
  return null;
}

/**
 * A screen with the copy shortcut's dialog, which renders again on demand (an
 * answer of the back end landing); with `keyOnShow`, a key comes as soon as
 * the dialog shows.
 */
function Screen({ keyOnShow }: { keyOnShow?: string }) {
  const [, setTick] = useState(0);
  const copy = useCopyDialog();
  open = (ids) => copy.open(ids.map((id) => ({ id })));
  rerender = () => setTick((t) => t + 1);
  return (
    <main>
      {copy.dialog}
      {keyOnShow ? <KeyOnShow shown={!!copy.dialog} k={keyOnShow} /> : null}
    </main>
  );
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(COPY_MODE_KEY, 'original');
  fake = installFakeBridge({ photos_copy_to_clipboard: () => ({ copied: 1, fileName: 'e1.jpg' }) });
});

afterEach(() => removeFakeBridge());

describe('the copy dialog', () => {
  it('takes the key pressed while the screen renders again between two listeners of that key', async () => {
    // A listener of the window's keys put there before the dialog opened (the
    // viewer's input tracker is one): once it returns, the page runs its
    // waiting promise jobs, and a render they start happens before the
    // dialog's own listener is called for the same key.
    let renderOnNextKey = false;
    const before = () => {
      if (!renderOnNextKey) return;
      renderOnNextKey = false;
      flushSync(rerender);
    };
    window.addEventListener('keydown', before, true);
    try {
      render(<Screen />);
      act(() => open(['e1']));
      expect(dialogShown()).toBe(true);
      renderOnNextKey = true;
      act(() => void key('2'));
      expect(dialogShown()).toBe(false);
      expect(localStorage.getItem(COPY_MODE_KEY)).toBe('processed');
      await waitFor(() => expect(copies()).toEqual([{ photoIds: ['e1'], mode: 'processed' }]));
    } finally {
      window.removeEventListener('keydown', before, true);
    }
  });

  it('takes a key pressed as soon as it shows, before the effects of the render that showed it', async () => {
    render(<Screen keyOnShow="2" />);
    act(() => open(['e1']));
    expect(dialogShown()).toBe(false);
    expect(localStorage.getItem(COPY_MODE_KEY)).toBe('processed');
    await waitFor(() => expect(copies()).toEqual([{ photoIds: ['e1'], mode: 'processed' }]));
  });
});
