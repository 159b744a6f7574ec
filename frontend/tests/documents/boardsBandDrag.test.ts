import { dropSide, SWALLOW_CLICK_MS, trackPointerDrag } from '../../src/cases/bandDrag';

// jsdom has no PointerEvent: a MouseEvent of the same name carries the coordinates.
const pointer = (type: string, x: number, y: number) => window.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));
const ghost = () => document.querySelector('[data-testid=drag-ghost]') as HTMLElement | null;

describe('pointer drags to and within the band', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  test.each([
    ['a press that moved 5 px stays a click', [[105, 100]], false],
    ['6 px starts the drag', [[106, 100]], true],
    ['small steps that add up start it', [[103, 102], [104, 105]], true],
  ])('%s', (_n, moves, started) => {
    const onDrop = vi.fn();
    const onEnd = vi.fn();
    trackPointerDrag({ x: 100, y: 100, ghostSrc: 'thumb.jpg', onDrop, onEnd });
    for (const [x, y] of moves) pointer('pointermove', x, y);
    expect(!!ghost()).toBe(started);
    pointer('pointerup', 120, 130);
    expect(onDrop).toHaveBeenCalledTimes(started ? 1 : 0);
    if (started) expect(onDrop).toHaveBeenCalledWith(120, 130);
    expect(onEnd).toHaveBeenCalledWith(started);
    expect(ghost()).toBeNull();
  });

  test('the ghost follows 10 px from the pointer with the thumbnail', () => {
    trackPointerDrag({ x: 0, y: 0, ghostSrc: 'thumb.jpg', onDrop: () => undefined });
    pointer('pointermove', 40, 50);
    expect(ghost()!.style.left).toBe('50px');
    expect(ghost()!.style.top).toBe('60px');
    expect(ghost()!.querySelector('img')!.getAttribute('src')).toBe('thumb.jpg');
    pointer('pointerup', 40, 50);
  });

  test.each([
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the window losing focus', () => window.dispatchEvent(new Event('blur'))],
  ])('%s cancels: no drop, the ghost gone', (_n, cancel) => {
    const onDrop = vi.fn();
    const onEnd = vi.fn();
    trackPointerDrag({ x: 0, y: 0, onDrop, onEnd });
    pointer('pointermove', 30, 0);
    cancel();
    expect(ghost()).toBeNull();
    pointer('pointerup', 30, 0);
    expect(onDrop).not.toHaveBeenCalled();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  test('the click that ends a drag is swallowed, a later one is not', () => {
    const clicked = vi.fn();
    const target = document.createElement('button');
    document.body.appendChild(target);
    target.addEventListener('click', clicked);
    trackPointerDrag({ x: 0, y: 0, onDrop: () => undefined });
    pointer('pointermove', 20, 0);
    pointer('pointerup', 20, 0);
    target.click();
    expect(clicked).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SWALLOW_CLICK_MS + 1);
    target.click();
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  test('a click without a drag goes through', () => {
    const clicked = vi.fn();
    const target = document.createElement('button');
    document.body.appendChild(target);
    target.addEventListener('click', clicked);
    trackPointerDrag({ x: 0, y: 0, onDrop: () => undefined });
    pointer('pointerup', 2, 0);
    target.click();
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  test.each([
    [100, 'before'],
    [149, 'before'],
    [151, 'after'],
    [199, 'after'],
  ] as const)('an item dropped at x %i over [100, 200]: %s', (x, side) => {
    expect(dropSide(100, 100, x)).toBe(side);
  });
});
