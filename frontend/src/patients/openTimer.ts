// The one-shot timer from a click on the home page to the patient page.
let started: number | null = null;

export function startOpenTimer(): void {
  started = performance.now();
}

/** Milliseconds since the click, once; null when no click started it. */
export function takeOpenTimer(): number | null {
  if (started === null) return null;
  const ms = Math.round(performance.now() - started);
  started = null;
  return ms;
}
