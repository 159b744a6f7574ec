import { useCallback, useRef, useState } from 'react';

/**
 * A counter for a tool's overlay and the function that bumps it on the next animation
 * frame (pointer moves come faster): several calls within one frame give one bump.
 */
export function useFrameRedraw(): [number, () => void] {
  const [tick, setTick] = useState(0);
  const pending = useRef(false);
  const redraw = useCallback(() => {
    if (pending.current) return;
    pending.current = true;
    const run = () => {
      pending.current = false;
      setTick((t) => t + 1);
    };
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }, []);
  return [tick, redraw];
}
