// One toast store for the whole page: at most one toast is listed, a new one
// replaces it. Dismissed toasts close at once and leave the store later.
import { useEffect, useState, type ReactNode } from 'react';

export type ToastVariant = 'default' | 'destructive';

export interface ToastAction {
  label: string;
  altText?: string;
  onClick: () => void;
}

export interface ToastInput {
  title?: ReactNode;
  description?: ReactNode;
  variant?: ToastVariant;
  action?: ToastAction;
  duration?: number;
  /** Stays until its caller dismisses it (a job under way): the session editor's cap does not shorten it;
   * the guard timer still closes it after its duration. */
  lasting?: boolean;
  /** Called when the user closes the toast with its close button (not when it times out). */
  onClose?: () => void;
}

export interface ToastItem extends ToastInput {
  id: string;
  open: boolean;
}

export const TOAST_LIMIT = 1;
export const TOAST_REMOVE_DELAY = 1_000_000;
export const DEFAULT_DURATION = 5_000;
export const MAX_GUARD = 12_000;
export const EDITOR_CAP = 5_000;

let count = 0;
function genId(): string {
  count = (count + 1) % Number.MAX_SAFE_INTEGER;
  return String(count);
}

let toasts: ToastItem[] = [];
const listeners = new Set<(t: ToastItem[]) => void>();
const removeTimers = new Map<string, ReturnType<typeof setTimeout>>();

function emit(): void {
  const snapshot = toasts;
  listeners.forEach((l) => l(snapshot));
}

function scheduleRemove(id: string): void {
  if (removeTimers.has(id)) return;
  removeTimers.set(
    id,
    setTimeout(() => {
      removeTimers.delete(id);
      toasts = toasts.filter((t) => t.id !== id);
      emit();
    }, TOAST_REMOVE_DELAY),
  );
}

export function dismiss(id?: string): void {
  toasts = toasts.map((t) => {
    if (id === undefined || t.id === id) {
      scheduleRemove(t.id);
      return { ...t, open: false };
    }
    return t;
  });
  emit();
}

export function toast(input: ToastInput): { id: string; dismiss: () => void; update: (p: ToastInput) => void } {
  const id = genId();
  toasts = [{ ...input, id, open: true }, ...toasts].slice(0, TOAST_LIMIT);
  emit();
  return {
    id,
    dismiss: () => dismiss(id),
    update: (p: ToastInput) => {
      toasts = toasts.map((t) => (t.id === id ? { ...t, ...p } : t));
      emit();
    },
  };
}

export function currentToasts(): ToastItem[] {
  return toasts;
}

export function subscribeToasts(l: (t: ToastItem[]) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Test helper: forgets every toast and timer. */
export function resetToasts(): void {
  removeTimers.forEach((t) => clearTimeout(t));
  removeTimers.clear();
  toasts = [];
  emit();
}

export function useToast(): { toasts: ToastItem[]; toast: typeof toast; dismiss: typeof dismiss } {
  const [state, setState] = useState<ToastItem[]>(toasts);
  useEffect(() => subscribeToasts(setState), []);
  return { toasts: state, toast, dismiss };
}

// While a session editor is open every duration is capped.
let editorOpen = 0;
const editorListeners = new Set<() => void>();
export function raiseEditorOpen(): () => void {
  editorOpen += 1;
  editorListeners.forEach((l) => l());
  let done = false;
  return () => {
    if (done) return;
    done = true;
    editorOpen -= 1;
    editorListeners.forEach((l) => l());
  };
}
export function isEditorOpen(): boolean {
  return editorOpen > 0;
}

/** How long a toast stays: its duration, capped while an editor is open unless it is lasting. */
export function effectiveDuration(duration: number | undefined, lasting = false): number {
  const d = duration ?? DEFAULT_DURATION;
  return isEditorOpen() && !lasting ? Math.min(d, EDITOR_CAP) : d;
}

/** The guard timer that closes a toast whatever happens. */
export function guardDuration(duration: number | undefined, lasting = false): number {
  return Math.max(effectiveDuration(duration, lasting), MAX_GUARD);
}

/** Error toast: the title says what failed, the description is the text. */
export function toastError(title: string, description: string): void {
  toast({ title, description, variant: 'destructive' });
}
