import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { isEditableTarget, isTopModal, popModal, pushModal } from './modalStack';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface Props {
  onClose?: () => void;
  labelledBy?: string;
  label?: string;
  role?: 'dialog' | 'alertdialog';
  closeOnOutside?: boolean;
  width?: number;
  fullScreen?: boolean;
  children: ReactNode;
}

/**
 * Accessible modal: pushed on the page-wide stack, focus trapped, Escape
 * closes the topmost one, focus goes back where it was on close.
 */
export function Modal({ onClose, labelledBy, label, role = 'dialog', closeOnOutside = true, width = 480, fullScreen, children }: Props) {
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const id = pushModal();
    const previous = document.activeElement as HTMLElement | null;
    const el = panel.current;
    if (el) {
      const auto =
        el.querySelector<HTMLElement>('[data-autofocus]') ??
        Array.from(el.querySelectorAll<HTMLElement>('button:not([disabled])')).find(
          (b) => !/danger|purge|confirm/.test(b.className),
        );
      (auto ?? el).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (!isTopModal(id) || !el) return;
      const inside = e.target instanceof Node && el.contains(e.target);
      if (e.key === 'Escape') {
        if (e.target instanceof Element && e.target.closest('[data-escape-local]')) return;
        e.preventDefault();
        e.stopPropagation();
        closeRef.current?.();
      } else if (e.key === 'Tab') {
        const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((n) => n.offsetParent !== null || n === document.activeElement);
        if (!items.length) {
          e.preventDefault();
          return;
        }
        const i = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i < 0 || i === items.length - 1 ? 0 : i + 1;
        e.preventDefault();
        items[next].focus();
      } else if (e.key === ' ' && !isEditableTarget(e.target) && !(e.target instanceof HTMLButtonElement && inside)) {
        e.preventDefault();
      } else if (e.key === 'Enter' && !inside) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      popModal(id);
      try {
        previous?.focus();
      } catch {
        /* ignored */
      }
    };
  }, []);

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (closeOnOutside && e.target === e.currentTarget) onClose?.();
      }}
    >
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={label}
        tabIndex={-1}
        className={fullScreen ? 'modal-panel modal-full' : 'modal-panel'}
        style={fullScreen ? undefined : { width }}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
