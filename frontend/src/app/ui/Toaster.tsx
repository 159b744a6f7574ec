import { useEffect, useRef } from 'react';
import { X } from 'lucide-react';
import { effectiveDuration, guardDuration, useToast, type ToastItem } from '../../foundation/toast';

// A timer that never fires for an endless duration: setTimeout reads Infinity
// (or anything past its 32-bit range) as 0 and would close the toast at once.
function closeAfter(ms: number, close: () => void): ReturnType<typeof setTimeout> | null {
  return Number.isFinite(ms) && ms <= 2_147_483_647 ? setTimeout(close, ms) : null;
}

function ToastView({ t, onClose }: { t: ToastItem; onClose: () => void }) {
  const main = useRef<ReturnType<typeof setTimeout> | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const duration = effectiveDuration(t.duration, t.lasting);

  const startMain = () => {
    if (main.current) clearTimeout(main.current);
    main.current = closeAfter(duration, () => close.current());
  };

  useEffect(() => {
    if (!t.open) return undefined;
    startMain();
    const guard = closeAfter(guardDuration(t.duration, t.lasting), () => close.current());
    return () => {
      if (main.current) clearTimeout(main.current);
      if (guard) clearTimeout(guard);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t.id, t.open, duration]);

  if (!t.open) return null;
  const destructive = t.variant === 'destructive';
  return (
    <li
      className={destructive ? 'toast toast-destructive' : 'toast'}
      role="status"
      onMouseEnter={() => main.current && clearTimeout(main.current)}
      onMouseLeave={startMain}
    >
      <span className="toast-dot" style={{ background: destructive ? '#ef4444' : '#ffd100' }} />
      <div className="toast-text">
        {t.title && <div className="toast-title">{t.title}</div>}
        {t.description && <div className="toast-description">{t.description}</div>}
        {t.action && (
          <button
            type="button"
            className="toast-action"
            aria-label={t.action.altText ?? t.action.label}
            onClick={() => {
              t.action?.onClick();
              close.current();
            }}
          >
            {t.action.label}
          </button>
        )}
      </div>
      <button
        type="button"
        className="icon toast-close"
        aria-label="Fermer"
        onClick={() => {
          t.onClose?.();
          onClose();
        }}
      >
        <X size={14} />
      </button>
    </li>
  );
}

export function Toaster() {
  const { toasts, dismiss } = useToast();
  return (
    <ol className="toaster" aria-live="polite">
      {toasts.map((t) => (
        <ToastView key={t.id} t={t} onClose={() => dismiss(t.id)} />
      ))}
    </ol>
  );
}
