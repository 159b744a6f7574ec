// A numeric control: label, shown value (click to type it), range input.
// Label click, double-clicks on the value or the track reset to the default;
// Shift + wheel moves two steps. A drag holds the saving of the changes it
// makes from its first move to its release (SliderHoldContext).
import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { useTypedField } from '../useTypedField';
import { clamp, formatSliderValue, parseTypedValue, roundToStep, wheelValue } from './rules';
import './adjustments.css';

export interface SliderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  defaultValue: number;
  /** Shown after the value ("K" → "5000 K"). */
  unit?: string;
  disabled?: boolean;
  onChange: (value: number) => void;
  /** Called instead of onChange(defaultValue) for a reset, when given. */
  onReset?: () => void;
}

/** Holds the saving of the sliders' changes until the returned release (the editing handle's). */
export const SliderHoldContext = createContext<(() => () => void) | null>(null);

export function Slider({ label, value, min, max, step, defaultValue, unit, disabled, onChange, onReset }: SliderProps) {
  const [hover, setHover] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const rangeRef = useRef<HTMLInputElement>(null);
  const hold = useContext(SliderHoldContext);
  const holdRef = useRef(hold);
  holdRef.current = hold;
  const latest = useRef({ value, min, max, step, onChange, disabled });
  latest.current = { value, min, max, step, onChange, disabled };
  const shown = Number.isFinite(value) ? value : defaultValue;
  const typed = useTypedField((text) => {
    const next = parseTypedValue(text, shown, min, max);
    if (next !== shown) onChange(next);
  });

  const reset = () => {
    if (disabled) return;
    typed.cancel();
    if (onReset) onReset();
    else onChange(defaultValue);
  };

  // Shift + wheel: a native listener, so that the page does not scroll meanwhile.
  useEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const l = latest.current;
      if (!e.shiftKey || l.disabled) return;
      e.preventDefault();
      const delta = e.deltaY !== 0 ? e.deltaY : e.deltaX;
      const next = wheelValue(l.value, delta, l.step, l.min, l.max);
      if (next !== l.value) l.onChange(next);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  // The gesture: from the pointer pressed on the track, or the first move, to
  // the release (change event, pointer up or cancelled, focus gone). The
  // change event comes on its own once the value has changed: a drag back to
  // its starting value ends with the pointer up.
  useEffect(() => {
    const el = rangeRef.current;
    if (!el) return;
    let release: (() => void) | null = null;
    const begin = () => {
      if (!release && holdRef.current) release = holdRef.current();
    };
    const end = () => {
      const r = release;
      release = null;
      r?.();
    };
    const listeners: [EventTarget, string, () => void, boolean][] = [
      [el, 'pointerdown', begin, false],
      [el, 'input', begin, false],
      [el, 'change', end, false],
      [el, 'blur', end, false],
      [window, 'pointerup', end, true],
      [window, 'pointercancel', end, true],
    ];
    for (const [target, type, f, capture] of listeners) target.addEventListener(type, f, capture);
    return () => {
      for (const [target, type, f, capture] of listeners) target.removeEventListener(type, f, capture);
      end();
    };
  }, []);

  const resetTitle = `Double-clic pour réinitialiser à ${formatSliderValue(defaultValue, step, unit)}`;

  return (
    <div className={`adj-slider${disabled ? ' disabled' : ''}`} ref={rootRef}>
      <div className="adj-slider-head">
        <span
          className="adj-slider-label"
          title={resetTitle}
          onClick={reset}
          onDoubleClick={reset}
          onMouseEnter={() => setHover(true)}
          onMouseLeave={() => setHover(false)}
        >
          {hover && !disabled ? 'Réinit.' : label}
        </span>
        {typed.draft !== null ? (
          <input
            className="adj-slider-field"
            type="text"
            inputMode="decimal"
            aria-label={`${label} (valeur)`}
            autoFocus
            value={typed.draft}
            onChange={(e) => typed.change(e.target.value)}
            onBlur={typed.commit}
            onKeyDown={typed.onKeyDown}
            onDoubleClick={reset}
          />
        ) : (
          <span
            className="adj-slider-value"
            role="button"
            tabIndex={disabled ? -1 : 0}
            title="Clic pour éditer, double-clic pour réinitialiser"
            onClick={() => {
              if (!disabled) typed.begin(formatSliderValue(shown, step));
            }}
            onDoubleClick={reset}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !disabled) {
                e.preventDefault();
                typed.begin(formatSliderValue(shown, step));
              }
            }}
          >
            {formatSliderValue(shown, step, unit)}
          </span>
        )}
      </div>
      <input
        ref={rangeRef}
        className="adj-slider-range"
        type="range"
        aria-label={label}
        title={resetTitle}
        min={min}
        max={max}
        step={step}
        value={clamp(shown, min, max)}
        disabled={disabled}
        onChange={(e) => {
          const n = Number(e.target.value);
          if (Number.isFinite(n)) onChange(roundToStep(clamp(n, min, max), step));
        }}
        onDoubleClick={reset}
      />
    </div>
  );
}
