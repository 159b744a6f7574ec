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

const STORED = 'c8510fc6-c80d-4b00-898a-c1a7c74604f0.jpg';
const IMG_2001 = { id: 'p1', originalFilename: 'IMG_2001.jpg', filename: STORED, rawPath: `/cabinet/p/s/raw/${STORED}` };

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
    ['from the menu', () => copyPhoto({ id: 'p1' }, 'processed'), "Copie de l'image traitée…", { fileName: 'IMG_1_traitee.jpg' }],
    ['from the dialog', () => copyPhotos([{ id: 'p1' }, { id: 'p2' }], 'processed'), 'Copie de 2 images (traitée)…', { copied: 2, fileName: null, skipped: [] }],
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

  // The back end names an original by its stored copy: the toast names the user's photo.
  it.each([
    ['from the menu', () => copyPhoto(IMG_2001, 'original'), { fileName: STORED, width: 800, height: 600 }],
    ['from the dialog', () => copyPhotos([IMG_2001], 'original'), { copied: 1, fileName: STORED, skipped: [] }],
    ['from the dialog, one of two copied', () => copyPhotos([{ id: 'p2', originalFilename: 'IMG_2002.jpg' }, IMG_2001], 'original'),
      { copied: 1, fileName: STORED, skipped: ['IMG_2002.jpg : original introuvable'] }],
  ])('names an original copied %s by the photo\'s own name', async (_n, start, result) => {
    void start();
    await after(0);
    await act(async () => {
      answer(result);
    });
    await after(0);
    expect(screen.getByText(/^IMG_2001\.jpg (—|:) collez-la avec Ctrl\+V\./)).not.toBeNull();
    expect(screen.queryByText(new RegExp(STORED))).toBeNull();
  });

  it('gives way to the error when the copy fails', async () => {
    void copyPhoto({ id: 'p1' }, 'processed');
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
