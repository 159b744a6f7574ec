// Whether a pointer is pressed anywhere in the window (a slider being dragged,
// a pan in progress): pointer down in the capture phase starts it; up, cancel
// or the window losing focus ends it. Develop changes made meanwhile, or
// closer than 400 ms to the previous one, count as interaction.

export const INTERACTION_GAP_MS = 400;

let pressed = false;
let users = 0;
/** When the user last moved a control: an input, a key, a drag (performance.now()). */
let lastInputAt = -Infinity;

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
const input = () => {
  lastInputAt = now();
};
const down = () => {
  pressed = true;
  input();
};
const move = () => {
  if (pressed) input();
};
const up = () => {
  pressed = false;
};

/** Starts tracking for one user; returns its release. */
export function startPointerTracking(): () => void {
  if (typeof window === 'undefined') return () => undefined;
  if (users === 0) {
    window.addEventListener('pointerdown', down, true);
    window.addEventListener('pointermove', move, { capture: true, passive: true });
    window.addEventListener('input', input, true);
    window.addEventListener('keydown', input, true);
    window.addEventListener('pointerup', up, true);
    window.addEventListener('pointercancel', up, true);
    window.addEventListener('blur', up);
  }
  users += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    users -= 1;
    if (users === 0) {
      window.removeEventListener('pointerdown', down, true);
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('input', input, true);
      window.removeEventListener('keydown', input, true);
      window.removeEventListener('pointerup', up, true);
      window.removeEventListener('pointercancel', up, true);
      window.removeEventListener('blur', up);
      pressed = false;
    }
  };
}

/**
 * When a develop change seen now was made: the user's last input when it was
 * within `within` ms (the screen's render between the two is not waiting
 * time of the change), else now.
 */
export function changeMoment(at: number = now(), within = 100): number {
  return at - lastInputAt <= within ? lastInputAt : at;
}

export function isPointerPressed(): boolean {
  return pressed;
}

/** A develop change at `now` after one at `previous` (ms) is part of an interaction. */
export function isInteraction(now: number, previous: number | null, pointerPressed: boolean = pressed): boolean {
  return pointerPressed || (previous !== null && now - previous < INTERACTION_GAP_MS);
}
