// A pop-up laid on the page itself, next to its anchor: a container that
// clips its content (the session header does) never hides it, and it stands
// above whatever lies below the anchor.
import { useLayoutEffect, useRef, useState, type CSSProperties, type MouseEvent, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { placePopover } from './popoverPlace';

interface Props {
  anchor: RefObject<HTMLElement>;
  align?: 'left' | 'right';
  className?: string;
  role?: string;
  style?: CSSProperties;
  /** The pop-up's box, for the caller's outside-click test. */
  boxRef?: RefObject<HTMLDivElement>;
  onMouseEnter?: () => void;
  onMouseLeave?: () => void;
  onClick?: (e: MouseEvent<HTMLDivElement>) => void;
  onPointerDown?: () => void;
  testId?: string;
  children: ReactNode;
}

export function FloatingPopover({ anchor, align = 'left', className = 'popover', role, style, boxRef, onMouseEnter, onMouseLeave, onClick, onPointerDown, testId, children }: Props) {
  const own = useRef<HTMLDivElement>(null);
  const box = boxRef ?? own;
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const place = () => {
      const a = anchor.current?.getBoundingClientRect();
      const el = box.current;
      if (!a || !el) return;
      const next = placePopover(
        { left: a.left, top: a.top, width: a.width, height: a.height },
        { width: el.offsetWidth, height: el.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
        align,
      );
      setAt((p) => (p && p.left === next.left && p.top === next.top ? p : next));
    };
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    const watcher = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
    if (box.current) watcher?.observe(box.current);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      watcher?.disconnect();
    };
  }, [anchor, box, align]);
  return createPortal(
    <div
      ref={box}
      className={`${className} floating-popover`}
      role={role}
      data-testid={testId}
      style={{ ...style, position: 'fixed', margin: 0, right: 'auto', bottom: 'auto', left: at?.left ?? 0, top: at?.top ?? 0, visibility: at ? 'visible' : 'hidden' }}
      onMouseEnter={onMouseEnter}
      onMouseLeave={onMouseLeave}
      onClick={onClick}
      onPointerDown={onPointerDown}
    >
      {children}
    </div>,
    document.body,
  );
}
