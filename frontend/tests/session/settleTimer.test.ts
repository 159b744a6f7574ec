// A run of adjustment changes becomes one history entry once it settles.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SettleTimer } from '../../src/session/history/settleTimer';

describe('SettleTimer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fires once, the delay after the last change', () => {
    const fire = vi.fn();
    const run = new SettleTimer(300, fire);
    run.touch();
    vi.advanceTimersByTime(250);
    run.touch();
    vi.advanceTimersByTime(299);
    expect(fire).not.toHaveBeenCalled();
    expect(run.pending).toBe(true);
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    expect(run.pending).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(fire).toHaveBeenCalledTimes(1);
  });

  it('a held drag is one run however long the page stalls between two of its moves', () => {
    const fire = vi.fn();
    const run = new SettleTimer(300, fire);
    const release = run.hold();
    run.touch();
    vi.advanceTimersByTime(2000); // the page held up between the first move and the next
    run.touch();
    vi.advanceTimersByTime(1000); // the user rests on the way
    expect(fire).not.toHaveBeenCalled();
    expect(run.pending).toBe(true);
    release();
    vi.advanceTimersByTime(299);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    release(); // a second release of the same hold (pointer up after the change event)
    vi.advanceTimersByTime(1000);
    expect(fire).toHaveBeenCalledTimes(1);
  });

  it('a hold taken while the delay runs stops it: key steps close together are one run', () => {
    const fire = vi.fn();
    const run = new SettleTimer(300, fire);
    for (let i = 0; i < 5; i += 1) {
      const release = run.hold();
      run.touch();
      release();
      vi.advanceTimersByTime(200);
    }
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(fire).toHaveBeenCalledTimes(1);
  });

  it('a release with nothing changed, or after the run was written, fires nothing', () => {
    const fire = vi.fn();
    const run = new SettleTimer(300, fire);
    run.hold()();
    vi.advanceTimersByTime(1000);
    const release = run.hold();
    run.touch();
    run.cancel(); // written at once (an undo, the photo left)
    expect(run.pending).toBe(false);
    release();
    vi.advanceTimersByTime(1000);
    expect(fire).not.toHaveBeenCalled();
  });

  it('two holds: the run waits for both releases', () => {
    const fire = vi.fn();
    const run = new SettleTimer(300, fire);
    const a = run.hold();
    const b = run.hold();
    run.touch();
    a();
    a();
    vi.advanceTimersByTime(1000);
    expect(fire).not.toHaveBeenCalled();
    b();
    vi.advanceTimersByTime(300);
    expect(fire).toHaveBeenCalledTimes(1);
  });
});
