// A context menu at the pointer, kept inside the window, closed by a click
// outside, Escape or a choice. Each area keeps its own look: the classes are
// its prefix + "-menu", "-menu-item", "-menu-sep", … from its own style sheet.
import { useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useDismiss } from '../shared/useDismiss';
import { clampMenu, submenuPlace, tidyMenu, type MenuEntry, type MenuItem } from './menu';

export interface ContextMenuProps {
  x: number;
  y: number;
  items: readonly MenuItem[];
  onClose: () => void;
  /** Class prefix of the area whose styles dress the menu ("fs", "vw"). */
  classPrefix: string;
  /** Rendered in the page body rather than in place (a menu opened from a scrolled strip). */
  inBody?: boolean;
}

export function ContextMenu({ x, y, items, onClose, classPrefix, inBody = false }: ContextMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const subBox = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  // The open sub-menu: its entry's index and box.
  const [sub, setSub] = useState<{ index: number; entry: DOMRect } | null>(null);
  useDismiss([box, subBox], onClose);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(clampMenu(x, y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [x, y]);

  const list = tidyMenu(items);
  if (!list.length) return null;
  const cls = (part: string) => `${classPrefix}-${part}`;
  const menu = (
    <div
      ref={box}
      className={cls('menu')}
      role="menu"
      style={{ left: pos.left, top: pos.top }}
      onPointerDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {list.map((item, i) => {
        if (item === 'separator') return <div key={`s${i}`} className={cls('menu-sep')} role="separator" />;
        if ('heading' in item) {
          return (
            <div key={`h${i}`} className={cls('menu-heading')}>
              {item.heading}
            </div>
          );
        }
        if ('submenu' in item) {
          return (
            <button
              key={`${i}-${item.label}`}
              type="button"
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={sub?.index === i}
              className={`${cls('menu-item')} ${cls('menu-parent')}`}
              onMouseEnter={(e) => setSub({ index: i, entry: e.currentTarget.getBoundingClientRect() })}
              onClick={(e) => setSub({ index: i, entry: e.currentTarget.getBoundingClientRect() })}
            >
              {item.label}
              <span className={cls('menu-arrow')}>▸</span>
            </button>
          );
        }
        const swatch = 'swatch' in item ? item.swatch : null;
        const checked = 'checked' in item && item.checked;
        const danger = 'danger' in item && item.danger;
        return (
          <button
            key={`${i}-${item.label}`}
            type="button"
            role={swatch ? 'menuitemradio' : 'menuitem'}
            aria-checked={swatch ? checked : undefined}
            className={`${cls('menu-item')}${danger ? ` ${cls('menu-danger')}` : ''}${swatch ? ` ${cls('menu-sub')}` : ''}`}
            onMouseEnter={() => setSub(null)}
            onClick={() => {
              onClose();
              item.onClick();
            }}
          >
            {swatch && <span className={cls('swatch')} style={{ background: swatch }} />}
            {item.label}
            {swatch && checked && <span className={cls('menu-check')}>✓</span>}
          </button>
        );
      })}
    </div>
  );
  const open = sub ? list[sub.index] : null;
  const subMenu =
    sub && open && typeof open === 'object' && 'submenu' in open ? (
      <SubMenu key={sub.index} boxRef={subBox} entry={sub.entry} items={open.submenu} classPrefix={classPrefix} onClose={onClose} />
    ) : null;
  const whole = (
    <>
      {menu}
      {subMenu}
    </>
  );
  return inBody ? createPortal(whole, document.body) : whole;
}

function SubMenu({ boxRef, entry, items, classPrefix, onClose }: { boxRef: React.RefObject<HTMLDivElement>; entry: DOMRect; items: MenuEntry[]; classPrefix: string; onClose: () => void }) {
  const [pos, setPos] = useState({ left: entry.right, top: entry.top });
  useLayoutEffect(() => {
    const r = boxRef.current?.getBoundingClientRect();
    if (!r) return;
    setPos(submenuPlace(entry, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [entry, boxRef]);
  const cls = (part: string) => `${classPrefix}-${part}`;
  return (
    <div ref={boxRef} className={`${cls('menu')} ${cls('submenu')}`} role="menu" style={{ left: pos.left, top: pos.top }} onPointerDown={(e) => e.stopPropagation()}>
      {tidyMenu(items).map((item, i) =>
        item === 'separator' ? (
          <div key={`s${i}`} className={cls('menu-sep')} role="separator" />
        ) : 'submenu' in item ? null : (
          <button
            key={`${i}-${item.label}`}
            type="button"
            role="menuitem"
            className={`${cls('menu-item')}${item.danger ? ` ${cls('menu-danger')}` : ''}`}
            onClick={() => {
              onClose();
              item.onClick();
            }}
          >
            {item.label}
          </button>
        ),
      )}
    </div>
  );
}
