// The "Orientation" button of the header and its menu of quarter turns and
// mirrors. The menu is laid on the page (the header clips its content).
import { useCallback, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { FlipHorizontal2, FlipVertical2, RefreshCw, RotateCcw, RotateCw } from 'lucide-react';
import { useDismiss } from '../../shared/useDismiss';
import { CROP_TITLES, ORIENTATION_LABELS, type OrientationAction } from './cropRules';
import './crop.css';

const ENTRIES: { action: OrientationAction; icon: JSX.Element }[] = [
  { action: 'rotate_left', icon: <RotateCcw size={15} /> },
  { action: 'rotate_right', icon: <RotateCw size={15} /> },
  { action: 'rotate_180', icon: <RefreshCw size={15} /> },
  { action: 'flip_horizontal', icon: <FlipHorizontal2 size={15} /> },
  { action: 'flip_vertical', icon: <FlipVertical2 size={15} /> },
];

export function OrientationMenu({ disabled, onAction }: { disabled: boolean; onAction: (a: OrientationAction) => void }) {
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const close = useCallback(() => setAt(null), []);
  useDismiss(box, close, !!at);
  const toggle = () => {
    if (at) {
      setAt(null);
      return;
    }
    const r = button.current?.getBoundingClientRect();
    setAt({ left: Math.max(4, (r?.right ?? 200) - 190), top: (r?.bottom ?? 40) + 4 });
  };
  return (
    <>
      <button
        ref={button}
        type="button"
        className={`icon-btn${at ? ' selected' : ''}`}
        title={CROP_TITLES.orientation}
        aria-label={CROP_TITLES.orientation}
        aria-haspopup="menu"
        aria-expanded={!!at}
        disabled={disabled}
        onMouseDown={(e) => at && e.stopPropagation()}
        onClick={toggle}
      >
        <RotateCw size={17} />
      </button>
      {at &&
        createPortal(
          <div ref={box} className="crop-menu" role="menu" data-testid="orientation-menu" style={{ left: at.left, top: at.top }}>
            {ENTRIES.map((e) => (
              <button
                key={e.action}
                type="button"
                role="menuitem"
                onClick={() => {
                  setAt(null);
                  onAction(e.action);
                }}
              >
                {e.icon}
                {ORIENTATION_LABELS[e.action]}
              </button>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
