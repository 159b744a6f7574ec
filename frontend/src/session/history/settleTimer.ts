// When a run of changes has settled and becomes one history entry: `delay`
// ms after the last change, never while a gesture holds the run (a slider
// pressed from its first move to its release). A drag is one entry however
// long the page stalls between two of its moves, or the user rests on the
// way; its release (or the last key step) starts the delay.

type Timer = ReturnType<typeof setTimeout>;

export class SettleTimer {
  private timer: Timer | null = null;
  private holds = 0;
  private touched = false;

  constructor(
    private readonly delay: number,
    private readonly fire: () => void,
  ) {}

  /** A change of the run: it settles `delay` ms from now, or from the release of the holds. */
  touch(): void {
    this.touched = true;
    this.arm();
  }

  /** Holds the run until the returned release is called (once; later calls do nothing). */
  hold(): () => void {
    this.holds += 1;
    this.stop();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds -= 1;
      this.arm();
    };
  }

  /** Drops the waiting run (its changes are being written now); holds stay. */
  cancel(): void {
    this.touched = false;
    this.stop();
  }

  /** Changes wait to settle (the delay runs, or a hold keeps them). */
  get pending(): boolean {
    return this.touched;
  }

  private arm(): void {
    this.stop();
    if (!this.touched || this.holds > 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.touched = false;
      this.fire();
    }, this.delay);
  }

  private stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
