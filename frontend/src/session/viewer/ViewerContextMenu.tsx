// The viewer's context menu: a list of entries at the pointer, closed by a
// click outside, Escape or a choice.
import { useLayoutEffect, useRef, useState } from 'react';
import { useDismiss } from '../../shared/useDismiss';
import './viewer.css';

export type MenuEntry = { label: string; danger?: boolean; onClick: () => void } | 'separator';

export type MenuItem = MenuEntry | { heading: string } | { label: string; onClick: () => void; checked: boolean; swatch: string };

export function ViewerContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  useDismiss(box, onClose);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const left = Math.max(4, Math.min(x, window.innerWidth - r.width - 4));
    const top = Math.max(4, Math.min(y, window.innerHeight - r.height - 4));
    setPos({ left, top });
  }, [x, y]);
  return (
    <div
      className="vw-menu"
      role="menu"
      ref={box}
      style={{ left: pos.left, top: pos.top }}
      onPointerDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {items.map((item, i) => {
        if (item === 'separator') return <div key={`s${i}`} className="vw-menu-sep" role="separator" />;
        if ('heading' in item) {
          return (
            <div key={`h${i}`} className="vw-menu-heading">
              {item.heading}
            </div>
          );
        }
        const swatch = 'swatch' in item ? item.swatch : null;
        return (
          <button
            key={`${item.label}${i}`}
            type="button"
            role={swatch ? 'menuitemradio' : 'menuitem'}
            aria-checked={swatch && 'checked' in item ? item.checked : undefined}
            className={`vw-menu-item${'danger' in item && item.danger ? ' vw-menu-danger' : ''}${swatch ? ' vw-menu-sub' : ''}`}
            onClick={() => {
              onClose();
              item.onClick();
            }}
          >
            {swatch && <span className="vw-swatch" style={{ background: swatch }} />}
            {item.label}
            {swatch && 'checked' in item && item.checked && <span className="vw-menu-check">✓</span>}
          </button>
        );
      })}
    </div>
  );
}
