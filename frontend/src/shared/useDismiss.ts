// Closes a pop-up on a click outside its box (or boxes: a pop-up laid on the
// page and the button that opens it) or on Escape.
import { useEffect, type RefObject } from 'react';

export function useDismiss(box: RefObject<HTMLElement> | readonly RefObject<HTMLElement>[], onClose: () => void, active = true): void {
  useEffect(() => {
    if (!active) return;
    const boxes = Array.isArray(box) ? box : [box as RefObject<HTMLElement>];
    const out = (e: MouseEvent) => {
      const present = boxes.filter((b) => b.current);
      if (present.length && !present.some((b) => b.current!.contains(e.target as Node))) onClose();
    };
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('mousedown', out);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('mousedown', out);
      document.removeEventListener('keydown', esc);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...(Array.isArray(box) ? box : [box]), onClose, active]);
}
