// Edit preview for a zone: while the pointer is over or pressed in a group of
// controls, or keyboard focus is visible there, the zone's overlay hides so
// that the effect of the controls can be judged on the photo.
import { useEffect, useMemo, useRef, type FocusEvent } from 'react';

export type EditPreviewReport = (source: string, on: boolean) => void;

export interface EditPreviewProps {
  onPointerEnter: () => void;
  onPointerLeave: () => void;
  onPointerDown: () => void;
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  onBlur: () => void;
}

function focusVisible(el: EventTarget | null): boolean {
  const e = el as HTMLElement | null;
  if (!e || typeof e.matches !== 'function') return false;
  try {
    return e.matches(':focus-visible');
  } catch {
    // An engine without :focus-visible: every focus counts.
    return true;
  }
}

/** Handlers to spread on the controls' container; `report` is told whenever the state flips. */
export function useEditPreview(source: string, report: EditPreviewReport | null | undefined): EditPreviewProps {
  const state = useRef({ hover: false, pressed: false, focus: false, on: false });
  const latest = useRef(report);
  latest.current = report;

  const push = useRef(() => {
    const s = state.current;
    const on = s.hover || s.pressed || s.focus;
    if (on === s.on) return;
    s.on = on;
    latest.current?.(source, on);
  }).current;

  // Nothing stays hidden once the controls are gone.
  useEffect(
    () => () => {
      const s = state.current;
      if (s.on) latest.current?.(source, false);
      s.hover = s.pressed = s.focus = s.on = false;
    },
    [source],
  );

  return useMemo<EditPreviewProps>(
    () => ({
      onPointerEnter: () => {
        state.current.hover = true;
        push();
      },
      onPointerLeave: () => {
        state.current.hover = false;
        push();
      },
      onPointerDown: () => {
        state.current.pressed = true;
        push();
        const up = () => {
          window.removeEventListener('pointerup', up);
          window.removeEventListener('pointercancel', up);
          state.current.pressed = false;
          push();
        };
        window.addEventListener('pointerup', up);
        window.addEventListener('pointercancel', up);
      },
      onFocus: (e) => {
        state.current.focus = focusVisible(e.target);
        push();
      },
      onBlur: () => {
        state.current.focus = false;
        push();
      },
    }),
    [push],
  );
}
