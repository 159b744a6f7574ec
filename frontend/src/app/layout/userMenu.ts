// When the user menu is open. Hovering the name opens it and leaving closes
// it, unless a click opened or kept it (then it stays until closed): a click
// on the name of a menu opened by hovering keeps it open; a second click, a
// chosen entry, Escape or a click outside close it.
export interface MenuState {
  open: boolean;
  pinned: boolean;
}

export type MenuEvent = 'enter' | 'leave' | 'click' | 'choose' | 'escape' | 'outside';

export const closedMenu: MenuState = { open: false, pinned: false };

export function menuStep(s: MenuState, e: MenuEvent): MenuState {
  switch (e) {
    case 'enter':
      return s.open ? s : { open: true, pinned: false };
    case 'leave':
      return s.pinned ? s : closedMenu;
    case 'click':
      return s.open && s.pinned ? closedMenu : { open: true, pinned: true };
    default:
      return closedMenu;
  }
}
