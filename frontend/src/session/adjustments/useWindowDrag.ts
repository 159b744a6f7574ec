// A mouse drag followed on the whole window until the button is let go. One
// drag at a time: a new one ends the one before; unmounting ends it too.
import { useCallback, useEffect, useRef } from 'react';

export type StartWindowDrag = (onMove: (e: MouseEvent) => void, onEnd?: () => void) => void;

export function useWindowDrag(): StartWindowDrag {
  const stop = useRef<(() => void) | null>(null);
  useEffect(() => () => stop.current?.(), []);
  return useCallback<StartWindowDrag>((onMove, onEnd) => {
    stop.current?.();
    const up = () => {
      cleanup();
      onEnd?.();
    };
    const cleanup = () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', up);
      stop.current = null;
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', up);
    stop.current = cleanup;
  }, []);
}
