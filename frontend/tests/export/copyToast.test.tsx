import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '../../src/app/ui/Toaster';
import { copyPhoto, copyPhotos } from '../../src/export/copy';
import { raiseEditorOpen, resetToasts } from '../../src/foundation/toast';
import { installFakeBridge, removeFakeBridge } from '../fakeBridge';

// A copy whose answer comes when the test says, in the session editor
// (where every other toast is capped at 5 s).
let answer: (r: unknown) => void = () => undefined;
let refuse: (e: unknown) => void = () => undefined;
let lower: () => void = () => undefined;
const slow = () =>
  new Promise((resolve, reject) => {
    answer = resolve;
    refuse = reject;
  });

beforeEach(() => {
  vi.useFakeTimers();
  installFakeBridge({ photo_copy_to_clipboard: slow, photos_copy_to_clipboard: slow });
  lower = raiseEditorOpen();
  render(<Toaster />);
});

afterEach(() => {
  lower();
  resetToasts();
  removeFakeBridge();
  vi.useRealTimers();
});

async function after(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe('the toast of a copy under way', () => {
  it.each([
    ['from the menu', () => copyPhoto('p1', 'processed'), "Copie de l'image traitée…", { fileName: 'IMG_1_traitee.jpg' }],
    ['from the dialog', () => copyPhotos(['p1', 'p2'], 'processed'), 'Copie de 2 images (traitée)…', { copied: 2, fileName: null, skipped: [] }],
  ])('lasts %s until the copy answers, past the editor cap', async (_n, start, text, result) => {
    let done = false;
    void start().then(() => (done = true));
    await after(0);
    expect(screen.getByText(text)).not.toBeNull();
    await after(60_000);
    expect(screen.getByText(text)).not.toBeNull();
    await act(async () => {
      answer(result);
    });
    await after(0);
    expect(done).toBe(true);
    expect(screen.queryByText(text)).toBeNull();
    expect(screen.getByText(/Image copiée|2 images copiées/)).not.toBeNull();
  });

  it('gives way to the error when the copy fails', async () => {
    void copyPhoto('p1', 'processed');
    await after(30_000);
    expect(screen.getByText("Copie de l'image traitée…")).not.toBeNull();
    await act(async () => {
      refuse('Rendu de l\'image impossible : Impossible d\'initialiser le GPU');
    });
    await after(0);
    expect(screen.queryByText("Copie de l'image traitée…")).toBeNull();
    expect(screen.getByText('Copie impossible')).not.toBeNull();
  });
});
