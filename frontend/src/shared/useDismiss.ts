// Closes a pop-up on a click outside its box or on Escape.
import { useEffect, type RefObject } from 'react';

export function useDismiss(box: RefObject<HTMLElement>, onClose: () => void, active = true): void {
  useEffect(() => {
    if (!active) return;
    const out = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && onClose();
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('mousedown', out);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('mousedown', out);
      document.removeEventListener('keydown', esc);
    };
  }, [box, onClose, active]);
}
