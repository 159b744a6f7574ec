// Context-menu entries and the rules of their pop-up: the screen and its areas
// build the entries, `ContextMenu` renders them. No React here.

export type MenuEntry = { label: string; danger?: boolean; onClick: () => void } | { label: string; submenu: MenuEntry[] } | 'separator';

/** A line of a menu: an entry, a heading, or a choice shown with its colour swatch and a check mark. */
export type MenuItem = MenuEntry | { heading: string } | { label: string; onClick: () => void; checked: boolean; swatch: string };

/** Drops leading, trailing and doubled separators (entries that do not apply are left out by the caller). */
export function tidyMenu<T extends MenuItem>(entries: readonly T[]): T[] {
  const out: T[] = [];
  for (const e of entries) {
    if (e === 'separator') {
      if (out.length && out[out.length - 1] !== 'separator') out.push(e);
    } else out.push(e);
  }
  while (out.length && out[out.length - 1] === 'separator') out.pop();
  return out;
}

/** Where a sub-menu opens: right of its entry, else left of the menu when the window has no room. */
export function submenuPlace(
  entry: { left: number; top: number; right: number },
  size: { width: number; height: number },
  win: { width: number; height: number },
): { left: number; top: number } {
  const left = entry.right + size.width + 4 <= win.width ? entry.right : Math.max(4, entry.left - size.width);
  return { left, top: Math.max(4, Math.min(entry.top, win.height - size.height - 4)) };
}

/** Keeps a pop-up menu of the given size inside the window. */
export function clampMenu(x: number, y: number, size: { width: number; height: number }, win: { width: number; height: number }): { left: number; top: number } {
  return {
    left: Math.max(4, Math.min(x, win.width - size.width - 4)),
    top: Math.max(4, Math.min(y, win.height - size.height - 4)),
  };
}
