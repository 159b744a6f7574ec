// The one behaviour of the menus that open on hover (the user menu, the
// session's "Partager", the board toolbar's folded groups): the rule of
// hoverMenu.ts with its timer and its dismissal. Spread `anchor` on the
// button and `panel` on the menu; where one box holds both, give it the
// anchor's hover handlers and keep the click on the button alone.
import { useCallback, useEffect, useRef, useState, type MouseEvent, type RefObject } from 'react';
import { closedMenu, menuStep, type MenuEvent, type MenuState } from './hoverMenu';
import { useDismiss } from './useDismiss';

export interface HoverMenu {
  open: boolean;
  /** Hover opens; a click opens and keeps open, a second click closes. */
  anchor: { onMouseEnter: () => void; onMouseLeave: () => void; onClick: () => void };
  /**
   * The pointer in the menu keeps it open; a press in it keeps it open for
   * good; a click on one of its entries (role "menuitem…") closes it once
   * the entry has acted.
   */
  panel: { onMouseEnter: () => void; onMouseLeave: () => void; onPointerDown: () => void; onClick: (e: MouseEvent) => void };
  close: () => void;
}

/**
 * `boxes`: the button and the menu (a click outside them closes it);
 * `closeMs`: how long after the pointer leaves an unpinned menu it closes.
 */
export function useHoverMenu(boxes: readonly RefObject<HTMLElement>[], closeMs: number): HoverMenu {
  const [menu, setMenu] = useState<MenuState>(closedMenu);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const step = useCallback((e: MenuEvent) => {
    cancel();
    setMenu((m) => menuStep(m, e));
  }, []);
  const leave = useCallback(() => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      setMenu((m) => menuStep(m, 'leave'));
    }, closeMs);
  }, [closeMs]);
  useEffect(() => cancel, []);
  const close = useCallback(() => step('outside'), [step]);
  useDismiss(boxes, close, menu.open);
  const enter = useCallback(() => step('enter'), [step]);
  return {
    open: menu.open,
    anchor: { onMouseEnter: enter, onMouseLeave: leave, onClick: () => step('click') },
    panel: {
      onMouseEnter: enter,
      onMouseLeave: leave,
      onPointerDown: () => step('press'),
      onClick: (e) => {
        const entry = e.target instanceof Element ? e.target.closest('[role^="menuitem"]') : null;
        if (entry && !(entry as HTMLButtonElement).disabled) step('choose');
      },
    },
    close,
  };
}
