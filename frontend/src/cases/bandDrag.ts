// Pointer drags towards and within the composition band: the press becomes a
// drag after 6 px, a ghost of the thumbnail follows the pointer, Escape or
// the window losing focus cancels, and the click that ends a drag is
// swallowed so that it does not select a photo.
import { dragStarted } from '../boards/boardEdit';

export const GHOST_OFFSET = 10;
export const SWALLOW_CLICK_MS = 250;

export interface PointerDragOptions {
  /** where the press happened */
  x: number;
  y: number;
  /** the thumbnail shown under the pointer */
  ghostSrc?: string | null;
  /** the pointer moved during the drag */
  onMove?: (x: number, y: number) => void;
  /** released after the drag started */
  onDrop: (x: number, y: number) => void;
  /** the drag ended: dropped, cancelled, or never started */
  onEnd?: (started: boolean) => void;
  win?: Window;
}

/** Follows one press; answers a function that cancels it. */
export function trackPointerDrag(o: PointerDragOptions): () => void {
  const win = o.win ?? window;
  const doc = win.document;
  let started = false;
  let ghost: HTMLElement | null = null;
  let finished = false;
  const prevSelect = doc.body.style.userSelect;

  const place = (x: number, y: number) => {
    if (!ghost) return;
    ghost.style.left = `${x + GHOST_OFFSET}px`;
    ghost.style.top = `${y + GHOST_OFFSET}px`;
  };
  const begin = () => {
    started = true;
    doc.body.style.userSelect = 'none';
    const g = doc.createElement('div');
    g.className = 'drag-ghost';
    g.setAttribute('data-testid', 'drag-ghost');
    Object.assign(g.style, { position: 'fixed', pointerEvents: 'none', zIndex: '1000', width: '56px', height: '56px', opacity: '0.85', borderRadius: '4px', overflow: 'hidden' });
    if (o.ghostSrc) {
      const img = doc.createElement('img');
      img.src = o.ghostSrc;
      Object.assign(img.style, { width: '100%', height: '100%', objectFit: 'cover' });
      g.appendChild(img);
    }
    doc.body.appendChild(g);
    ghost = g;
  };
  const finish = () => {
    if (finished) return;
    finished = true;
    win.removeEventListener('pointermove', move);
    win.removeEventListener('pointerup', up);
    win.removeEventListener('pointercancel', cancel);
    win.removeEventListener('keydown', key, true);
    win.removeEventListener('blur', cancel);
    ghost?.remove();
    ghost = null;
    doc.body.style.userSelect = prevSelect;
    o.onEnd?.(started);
  };
  const move = (e: PointerEvent) => {
    if (!started && !dragStarted(e.clientX - o.x, e.clientY - o.y)) return;
    if (!started) begin();
    place(e.clientX, e.clientY);
    o.onMove?.(e.clientX, e.clientY);
  };
  const up = (e: PointerEvent) => {
    const was = started;
    if (was) swallowNextClick(win);
    finish();
    if (was) o.onDrop(e.clientX, e.clientY);
  };
  const key = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || !started) return;
    e.stopPropagation();
    e.preventDefault();
    finish();
  };
  function cancel() {
    finish();
  }
  win.addEventListener('pointermove', move);
  win.addEventListener('pointerup', up);
  win.addEventListener('pointercancel', cancel);
  win.addEventListener('keydown', key, true);
  win.addEventListener('blur', cancel);
  return finish;
}

/** The next click within 250 ms goes nowhere. */
export function swallowNextClick(win: Window = window): void {
  const eat = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    win.removeEventListener('click', eat, true);
  };
  win.addEventListener('click', eat, true);
  win.setTimeout(() => win.removeEventListener('click', eat, true), SWALLOW_CLICK_MS);
}

/** Whether (x, y) is inside the element's box. */
export function pointIn(el: Element | null, x: number, y: number): boolean {
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

/** Where a dragged band item lands: before or after the item under the pointer (by its horizontal middle). */
export function dropSide(itemLeft: number, itemWidth: number, x: number): 'before' | 'after' {
  return x > itemLeft + itemWidth / 2 ? 'after' : 'before';
}
