// The photo menus' sub-menu ("Copier" → "Image originale", "Image traitée").
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ContextMenu } from '../../src/session/ContextMenu';
import { submenuPlace } from '../../src/session/menu';

afterEach(cleanup);

describe('context menu with a sub-menu', () => {
  it('opens the sub-menu on its entry and runs a sub-entry, closing the whole menu', () => {
    const original = vi.fn();
    const close = vi.fn();
    render(
      <ContextMenu
        x={10}
        y={10}
        classPrefix="fs"
        onClose={close}
        items={[{ label: 'Copier', submenu: [{ label: 'Image originale', onClick: original }, { label: 'Image traitée', onClick: vi.fn() }] }, 'separator', { label: 'Dupliquer', onClick: vi.fn() }]}
      />,
    );
    expect(screen.queryByText('Image originale')).toBeNull();
    fireEvent.mouseEnter(screen.getByText('Copier'));
    expect(screen.getAllByRole('menu')).toHaveLength(2);
    // Another entry hovered closes it again.
    fireEvent.mouseEnter(screen.getByText('Dupliquer'));
    expect(screen.queryByText('Image originale')).toBeNull();
    fireEvent.click(screen.getByText('Copier'));
    // A press inside the sub-menu is not an outside click.
    fireEvent.mouseDown(screen.getByText('Image originale'));
    expect(close).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Image originale'));
    expect(original).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['right of its entry', { left: 100, top: 50, right: 300 }, { left: 300, top: 50 }],
    ['left of the menu near the right edge', { left: 700, top: 50, right: 900 }, { left: 520, top: 50 }],
    ['kept above the bottom edge', { left: 100, top: 650, right: 300 }, { left: 300, top: 596 }],
  ])('places the sub-menu %s', (_n, entry, want) => {
    expect(submenuPlace(entry, { width: 180, height: 100 }, { width: 1000, height: 700 })).toEqual(want);
  });
});
