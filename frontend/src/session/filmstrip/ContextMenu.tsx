// The photo context menu: fixed at the pointer, kept inside the window,
// closed by a click outside, Escape, or choosing an entry.
import { useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useDismiss } from '../../shared/useDismiss';
import { clampMenu } from './filmstripRules';
import { tidyMenu, type MenuEntry } from './menu';
import './filmstrip.css';

interface Props {
  x: number;
  y: number;
  entries: readonly MenuEntry[];
  onClose: () => void;
}

export function ContextMenu({ x, y, entries, onClose }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  useDismiss(box, onClose);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(clampMenu(x, y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [x, y]);

  const list = tidyMenu(entries);
  if (!list.length) return null;
  return createPortal(
    <div ref={box} className="fs-menu" role="menu" style={{ left: pos.left, top: pos.top }} onContextMenu={(e) => e.preventDefault()}>
      {list.map((e, i) =>
        e === 'separator' ? (
          <div key={`sep-${i}`} className="fs-menu-sep" role="separator" />
        ) : (
          <button
            key={`${i}-${e.label}`}
            type="button"
            role="menuitem"
            className={`fs-menu-item${e.danger ? ' fs-menu-danger' : ''}`}
            onClick={() => {
              onClose();
              e.onClick();
            }}
          >
            {e.label}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}
