// The click-to-type number fields of the slider, the zoom control and the
// levels editor share one rule: Enter or leaving the field applies the text
// once, Escape drops it, and no key reaches the screen's shortcuts meanwhile.
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { identityChannel } from '../../src/session/adjustments/levels';
import { LevelsEditor } from '../../src/session/adjustments/LevelsEditor';
import { Slider } from '../../src/session/adjustments/Slider';
import { ZoomLevelControl } from '../../src/session/viewer/ZoomLevelControl';
import { installFakeBridge } from '../fakeBridge';

type Spy = ReturnType<typeof vi.fn>;

const CONTROLS: { name: string; mount: (spy: Spy) => void; open: () => HTMLElement; applied: (n: number) => unknown }[] = [
  {
    name: 'slider',
    mount: (spy) => render(<Slider label="Ombres" value={7} min={-100} max={100} step={1} defaultValue={0} onChange={spy} />),
    open: () => {
      fireEvent.click(screen.getByTitle('Clic pour éditer, double-clic pour réinitialiser'));
      return screen.getByRole('textbox', { name: 'Ombres (valeur)' });
    },
    applied: (n) => n,
  },
  {
    name: 'zoom control',
    mount: (spy) => render(<ZoomLevelControl percent={100} min={10} max={400} onApply={spy} />),
    open: () => {
      fireEvent.click(screen.getByTitle('Cliquer pour saisir le zoom'));
      return screen.getByRole('textbox', { name: 'Zoom en pourcentage' });
    },
    applied: (n) => n,
  },
  {
    name: 'levels field',
    mount: (spy) =>
      render(
        <LevelsEditor
          channel="rgb"
          onChannelChange={vi.fn()}
          value={identityChannel()}
          onChange={spy}
          histogram={null}
          picker={null}
          onPickerChange={vi.fn()}
        />,
      ),
    open: () => screen.getByRole('textbox', { name: 'In Black' }),
    applied: (n) => ({ ...identityChannel(), inBlack: n }),
  },
];

describe('typed number fields', () => {
  const shortcuts = vi.fn();
  beforeEach(() => {
    installFakeBridge();
    shortcuts.mockClear();
    document.addEventListener('keydown', shortcuts);
  });
  afterEach(() => document.removeEventListener('keydown', shortcuts));

  it.each(CONTROLS)('$name: Enter and leaving apply once, Escape drops the text, keys stay in the field', ({ mount, open, applied }) => {
    const spy = vi.fn();
    mount(spy);

    let field = open();
    fireEvent.change(field, { target: { value: '40' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(spy).not.toHaveBeenCalled();
    expect(screen.queryByDisplayValue('40')).toBeNull();

    field = open();
    fireEvent.change(field, { target: { value: '40' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    if (field.isConnected) fireEvent.blur(field);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy).toHaveBeenLastCalledWith(applied(40));

    field = open();
    fireEvent.change(field, { target: { value: '50' } });
    fireEvent.blur(field);
    expect(spy).toHaveBeenCalledTimes(2);
    expect(spy).toHaveBeenLastCalledWith(applied(50));

    expect(shortcuts).not.toHaveBeenCalled();
  });
});
