// The viewer's mouse and keyboard replayed in the source's page while it
// holds the control: synthetic events at fractions of the window, with the
// default actions a page would not get from them (focus, range inputs,
// scrolling, typing in text fields).

export interface InputMsg {
  t: 'in';
  k: 'move' | 'down' | 'up' | 'dbl' | 'wheel' | 'key';
  x?: number;
  y?: number;
  b?: number;
  dx?: number;
  dy?: number;
  key?: string;
  code?: string;
  m?: { alt?: boolean; ctrl?: boolean; shift?: boolean; meta?: boolean };
}

const FOCUSABLE = 'input, textarea, select, button, a[href], [tabindex]';
const TEXT_TYPES = new Set(['text', 'search', 'email', 'tel', 'url', 'password', 'number', '']);
const BUTTONS = [1, 4, 2];

export class InputReplayer {
  private over: Element | null = null;
  private pressed: Element | null = null;
  private pressedButton = -1;
  private dragging: HTMLInputElement | null = null;

  constructor(private win: Window = window) {}

  private point(m: InputMsg): { x: number; y: number } {
    return { x: (m.x ?? 0) * this.win.innerWidth, y: (m.y ?? 0) * this.win.innerHeight };
  }

  private target(x: number, y: number): Element {
    const d = this.win.document;
    return (typeof d.elementFromPoint === 'function' ? d.elementFromPoint(x, y) : null) ?? d.body;
  }

  private mods(m: InputMsg) {
    return { altKey: !!m.m?.alt, ctrlKey: !!m.m?.ctrl, shiftKey: !!m.m?.shift, metaKey: !!m.m?.meta };
  }

  private mouse(el: Element, type: string, x: number, y: number, m: InputMsg, extra: MouseEventInit = {}): boolean {
    const init: MouseEventInit = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, ...this.mods(m), ...extra };
    const Ctor = type.startsWith('pointer') && typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
    return el.dispatchEvent(new Ctor(type, init));
  }

  private setRange(input: HTMLInputElement, x: number): void {
    const r = input.getBoundingClientRect();
    const min = Number(input.min || 0);
    const max = Number(input.max || 100);
    const f = r.width > 0 ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
    const before = input.value;
    input.value = String(min + f * (max - min));
    if (input.value !== before) input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  replay(m: InputMsg): void {
    const { x, y } = this.point(m);
    switch (m.k) {
      case 'move': {
        const el = this.target(x, y);
        if (el !== this.over) {
          if (this.over) this.mouse(this.over, 'mouseout', x, y, m, { relatedTarget: el });
          this.mouse(el, 'mouseover', x, y, m, { relatedTarget: this.over });
          this.over = el;
        }
        const buttons = this.pressed ? 1 : 0;
        this.mouse(el, 'pointermove', x, y, m, { buttons });
        this.mouse(el, 'mousemove', x, y, m, { buttons });
        if (this.dragging) this.setRange(this.dragging, x);
        return;
      }
      case 'down': {
        const el = this.target(x, y);
        const button = m.b ?? 0;
        const buttons = BUTTONS[button] ?? 1;
        const ok = this.mouse(el, 'pointerdown', x, y, m, { button, buttons }) && this.mouse(el, 'mousedown', x, y, m, { button, buttons });
        this.pressed = el;
        this.pressedButton = button;
        if (!ok) return;
        const focusable = el.closest(FOCUSABLE) as HTMLElement | null;
        if (focusable) focusable.focus();
        else (this.win.document.activeElement as HTMLElement | null)?.blur?.();
        if (button === 0 && el instanceof HTMLInputElement && el.type === 'range') {
          this.dragging = el;
          this.setRange(el, x);
        }
        return;
      }
      case 'up': {
        const el = this.target(x, y);
        const button = m.b ?? 0;
        this.mouse(el, 'pointerup', x, y, m, { button });
        this.mouse(el, 'mouseup', x, y, m, { button });
        if (this.dragging) {
          this.dragging.dispatchEvent(new Event('change', { bubbles: true }));
          this.dragging = null;
        }
        const p = this.pressed;
        this.pressed = null;
        if (p && (p === el || p.contains(el) || el.contains(p)) && button === this.pressedButton) {
          if (button === 0) this.mouse(p, 'click', x, y, m, { button });
          else if (button === 2) this.mouse(p, 'contextmenu', x, y, m, { button });
        }
        return;
      }
      case 'dbl':
        this.mouse(this.target(x, y), 'dblclick', x, y, m, { button: m.b ?? 0 });
        return;
      case 'wheel': {
        const el = this.target(x, y);
        const dx = m.dx ?? 0;
        const dy = m.dy ?? 0;
        const ok = el.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: x, clientY: y, deltaX: dx, deltaY: dy }));
        if (!ok) return;
        let s: Element | null = el;
        while (s && s !== this.win.document.body) {
          const st = this.win.getComputedStyle(s);
          if ((/(auto|scroll)/.test(st.overflowY) && s.scrollHeight > s.clientHeight) || (/(auto|scroll)/.test(st.overflowX) && s.scrollWidth > s.clientWidth)) break;
          s = s.parentElement;
        }
        if (s && s !== this.win.document.body) s.scrollBy(dx, dy);
        else this.win.scrollBy(dx, dy);
        return;
      }
      case 'key':
        this.key(m);
        return;
      default:
    }
  }

  private key(m: InputMsg): void {
    const d = this.win.document;
    const el = (d.activeElement as HTMLElement | null) ?? d.body;
    const key = m.key ?? '';
    const init = { bubbles: true, cancelable: true, key, code: m.code ?? '', ...this.mods(m) };
    const ok = el.dispatchEvent(new KeyboardEvent('keydown', init));
    if (ok) {
      if (el instanceof HTMLInputElement && el.type === 'range') this.rangeKey(el, key);
      else if (!m.m?.ctrl && !m.m?.meta && !m.m?.alt && editable(el)) this.type(el as HTMLInputElement | HTMLTextAreaElement, key);
    }
    el.dispatchEvent(new KeyboardEvent('keyup', init));
  }

  private rangeKey(input: HTMLInputElement, key: string): void {
    const min = Number(input.min || 0);
    const max = Number(input.max || 100);
    const step = Number(input.step) > 0 ? Number(input.step) : (max - min) / 100;
    const v = Number(input.value);
    const next: Record<string, number> = {
      ArrowUp: v + step,
      ArrowRight: v + step,
      ArrowDown: v - step,
      ArrowLeft: v - step,
      PageUp: v + 10 * step,
      PageDown: v - 10 * step,
      Home: min,
      End: max,
    };
    if (!(key in next)) return;
    input.value = String(Math.min(max, Math.max(min, next[key])));
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  private type(el: HTMLInputElement | HTMLTextAreaElement, key: string): void {
    const v = el.value;
    let start = el.selectionStart ?? v.length;
    let end = el.selectionEnd ?? v.length;
    if (key === 'Enter') {
      if (el instanceof HTMLInputElement && el.form) el.form.requestSubmit();
      else if (el instanceof HTMLTextAreaElement) insert('\n');
      return;
    }
    if (key === 'Backspace') {
      if (start === end && start > 0) start -= 1;
      insert('');
      return;
    }
    if (key === 'Delete') {
      if (start === end && end < v.length) end += 1;
      insert('');
      return;
    }
    if ([...key].length === 1) insert(key);
    function insert(text: string) {
      el.value = v.slice(0, start) + text + v.slice(end);
      const caret = start + text.length;
      try {
        el.setSelectionRange(caret, caret);
      } catch {
        /* number inputs have no caret */
      }
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }
}

function editable(el: Element): boolean {
  if (el instanceof HTMLTextAreaElement) return !el.readOnly && !el.disabled;
  if (el instanceof HTMLInputElement) return TEXT_TYPES.has((el.getAttribute('type') ?? '').toLowerCase()) && !el.readOnly && !el.disabled;
  return false;
}
