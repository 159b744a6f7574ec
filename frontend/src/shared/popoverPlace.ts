// Where a pop-up laid on the page opens: under its anchor (above it when the
// window has no room below), aligned on the anchor's left or right edge, and
// kept inside the window. No React here.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const POPOVER_GAP = 6;
const MARGIN = 4;

export function placePopover(
  anchor: Box,
  size: { width: number; height: number },
  win: { width: number; height: number },
  align: 'left' | 'right' = 'left',
): { left: number; top: number } {
  const wanted = align === 'right' ? anchor.left + anchor.width - size.width : anchor.left;
  const left = Math.max(MARGIN, Math.min(wanted, win.width - size.width - MARGIN));
  const below = anchor.top + anchor.height + POPOVER_GAP;
  const above = anchor.top - POPOVER_GAP - size.height;
  const top = below + size.height <= win.height - MARGIN || above < MARGIN ? below : above;
  return { left, top: Math.max(MARGIN, top) };
}
