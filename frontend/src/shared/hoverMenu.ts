// When a menu that opens on hover is open. Hovering its button opens it and
// leaving the button and the menu closes it, unless the user took it in
// hand: a click on the button, or a press inside the menu (on a list it
// holds, say), keeps it open until it is closed. So a click never closes a
// menu the same pointer has just opened by passing over the button; a
// second click on the button, a chosen entry, Escape or a click outside
// close it.
export interface MenuState {
  open: boolean;
  pinned: boolean;
}

export type MenuEvent = 'enter' | 'leave' | 'click' | 'press' | 'choose' | 'escape' | 'outside';

export const closedMenu: MenuState = { open: false, pinned: false };

export function menuStep(s: MenuState, e: MenuEvent): MenuState {
  switch (e) {
    case 'enter':
      return s.open ? s : { open: true, pinned: false };
    case 'leave':
      return s.pinned ? s : closedMenu;
    case 'click':
      return s.open && s.pinned ? closedMenu : { open: true, pinned: true };
    case 'press':
      return s.open ? { open: true, pinned: true } : s;
    default:
      return closedMenu;
  }
}
