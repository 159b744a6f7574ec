// The page-wide modal stack: only the topmost modal handles keys, the body
// carries data-modal-open while any is open, and global shortcuts look at
// `modalOpen()` before acting.
const stack: symbol[] = [];

function mark(): void {
  try {
    if (stack.length) document.body.dataset.modalOpen = 'true';
    else delete document.body.dataset.modalOpen;
  } catch {
    /* ignored */
  }
}

export function pushModal(): symbol {
  const id = Symbol('modal');
  stack.push(id);
  mark();
  return id;
}

export function popModal(id: symbol): void {
  const i = stack.indexOf(id);
  if (i >= 0) stack.splice(i, 1);
  mark();
}

export function isTopModal(id: symbol): boolean {
  return stack[stack.length - 1] === id;
}

export function modalOpen(): boolean {
  return stack.length > 0;
}

export function isEditableTarget(t: EventTarget | null): boolean {
  if (!t || !(t instanceof HTMLElement)) return false;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || t.isContentEditable;
}
