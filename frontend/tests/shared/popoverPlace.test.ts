import { describe, expect, it } from 'vitest';
import { placePopover, POPOVER_GAP } from '../../src/shared/popoverPlace';

const win = { width: 1000, height: 700 };
const size = { width: 240, height: 160 };

describe('placePopover', () => {
  it.each([
    ['left-aligned under its anchor', { left: 100, top: 10, width: 80, height: 30 }, 'left', { left: 100, top: 40 + POPOVER_GAP }],
    ['right-aligned under its anchor', { left: 800, top: 10, width: 120, height: 30 }, 'right', { left: 680, top: 40 + POPOVER_GAP }],
    ['kept inside the right edge', { left: 900, top: 10, width: 80, height: 30 }, 'left', { left: 756, top: 40 + POPOVER_GAP }],
    ['kept inside the left edge', { left: 20, top: 10, width: 80, height: 30 }, 'right', { left: 4, top: 40 + POPOVER_GAP }],
    ['above an anchor near the bottom', { left: 100, top: 600, width: 80, height: 30 }, 'left', { left: 100, top: 600 - POPOVER_GAP - 160 }],
  ] as const)('%s', (_name, anchor, align, want) => {
    expect(placePopover(anchor, size, win, align)).toEqual(want);
  });

  it('stays below when the window has room neither above nor below', () => {
    expect(placePopover({ left: 0, top: 100, width: 50, height: 20 }, { width: 100, height: 650 }, win).top).toBe(120 + POPOVER_GAP);
  });
});
