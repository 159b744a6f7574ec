// The menus that open on hover (user menu, "Partager", the board toolbar's
// folded groups): a click never closes what the pointer passing over the
// button has just opened.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { closedMenu, menuStep, type MenuEvent } from '../../src/shared/hoverMenu';
import { useHoverMenu } from '../../src/shared/useHoverMenu';

function run(events: MenuEvent[]): boolean {
  return events.reduce(menuStep, closedMenu).open;
}

describe('menuStep', () => {
  it.each([
    [['enter'], true],
    [['enter', 'leave'], false],
    [['enter', 'click'], true], // the click of the pointer that opened it by hovering keeps it open
    [['enter', 'click', 'leave'], true], // then it stays when the pointer leaves
    [['enter', 'press', 'leave'], true], // a press in the menu (its list opened) keeps it too
    [['press'], false], // nothing to keep
    [['enter', 'press', 'click'], false], // the button clicked once it is held closes it
    [['click'], true],
    [['click', 'click'], false],
    [['click', 'leave'], true],
    [['enter', 'click', 'choose'], false],
    [['click', 'escape'], false],
    [['click', 'outside'], false],
    [['enter', 'outside', 'enter'], true],
    [['click', 'choose', 'enter'], true],
  ] as [MenuEvent[], boolean][])('after %j the menu is open: %s', (events, open) => {
    expect(run(events)).toBe(open);
  });
});

function Menu({ onPick }: { onPick: () => void }) {
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const menu = useHoverMenu([button, panel], 200);
  return (
    <div>
      <button ref={button} type="button" {...menu.anchor}>
        Format de sortie ▾
      </button>
      {menu.open && (
        <div ref={panel} role="menu" {...menu.panel}>
          <select aria-label="Format" defaultValue="a">
            <option value="a">A</option>
            <option value="b">B</option>
          </select>
          <button type="button" role="menuitem" onClick={onPick}>
            Exporter
          </button>
          <button type="button" role="menuitem" disabled>
            Indisponible
          </button>
        </div>
      )}
      <p>ailleurs</p>
    </div>
  );
}

describe('useHoverMenu', () => {
  afterEach(() => vi.useRealTimers());
  const button = () => screen.getByRole('button', { name: 'Format de sortie ▾' });
  const open = () => screen.queryByRole('menu') !== null;
  const pointerClick = (el: Element) => {
    fireEvent.pointerDown(el);
    fireEvent.mouseDown(el);
    fireEvent.mouseUp(el);
    fireEvent.click(el);
  };

  it('a click on the button the pointer has just opened by passing over it keeps the menu open, after the pointer leaves too', () => {
    vi.useFakeTimers();
    render(<Menu onPick={() => undefined} />);
    fireEvent.mouseEnter(button());
    expect(open()).toBe(true);
    pointerClick(button());
    expect(open()).toBe(true);
    fireEvent.mouseLeave(button());
    act(() => void vi.advanceTimersByTime(1000));
    expect(open()).toBe(true);
    pointerClick(button());
    expect(open()).toBe(false);
  });

  it('hovered only, it closes once the pointer has left it; a press in it keeps it', () => {
    vi.useFakeTimers();
    render(<Menu onPick={() => undefined} />);
    fireEvent.mouseEnter(button());
    fireEvent.mouseLeave(button());
    act(() => void vi.advanceTimersByTime(250));
    expect(open()).toBe(false);
    fireEvent.mouseEnter(button());
    fireEvent.mouseLeave(button());
    fireEvent.mouseEnter(screen.getByRole('menu'));
    act(() => void vi.advanceTimersByTime(250));
    expect(open()).toBe(true);
    fireEvent.pointerDown(screen.getByRole('combobox', { name: 'Format' }));
    fireEvent.mouseLeave(screen.getByRole('menu'));
    act(() => void vi.advanceTimersByTime(1000));
    expect(open()).toBe(true);
  });

  it('an entry acts and closes the menu; a disabled one, Escape and a click outside', () => {
    const pick = vi.fn();
    render(<Menu onPick={pick} />);
    pointerClick(button());
    pointerClick(screen.getByRole('menuitem', { name: 'Indisponible' }));
    expect(open()).toBe(true);
    pointerClick(screen.getByRole('menuitem', { name: 'Exporter' }));
    expect(pick).toHaveBeenCalledTimes(1);
    expect(open()).toBe(false);
    pointerClick(button());
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(open()).toBe(false);
    pointerClick(button());
    fireEvent.mouseDown(screen.getByText('ailleurs'));
    expect(open()).toBe(false);
  });
});
