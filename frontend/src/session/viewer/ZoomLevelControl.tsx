// The zoom as a percentage of the original's pixels: click to type it,
// arrows and steppers to nudge it by 0.1 %.
import { useEffect, useRef, type KeyboardEvent } from 'react';
import { logger } from '../../foundation/logger';
import { useTypedField } from '../useTypedField';
import { filterPercentText, formatPercent, parsePercentInput, stepPercent } from './viewerMath';
import './viewer.css';

export interface ZoomLevelControlProps {
  /** The current zoom as a percentage. */
  percent: number;
  min: number;
  max: number;
  /** An applied percentage, already clamped to the range and rounded to 0.1. */
  onApply: (percent: number) => void;
  /** Which viewer it sits in (single viewer or a multi-view slot). */
  mode?: 'single' | 'multi';
  disabled?: boolean;
}

export const REPEAT_DELAY_MS = 350;
export const REPEAT_EVERY_MS = 40;

export function ZoomLevelControl({ percent, min, max, onApply, mode = 'single', disabled }: ZoomLevelControlProps) {
  const current = useRef(percent);
  const hold = useRef<{ delay: number | null; every: number | null }>({ delay: null, every: null });
  const range = { min: Math.min(min, max), max: Math.max(min, max) };

  useEffect(() => {
    current.current = percent;
  }, [percent]);

  const apply = (p: number) => {
    current.current = p;
    logger.info(mode === 'multi' ? '[ZoomApply multi-slot]' : '[ZoomApply single]', { percent: p });
    onApply(p);
  };

  const typed = useTypedField((text) => {
    const p = parsePercentInput(text, current.current, range);
    if (p !== current.current) apply(p);
  });

  const step = (delta: number) => {
    const p = stepPercent(current.current, delta, range);
    if (p !== current.current) apply(p);
    return p;
  };

  const stopHold = () => {
    if (hold.current.delay !== null) window.clearTimeout(hold.current.delay);
    if (hold.current.every !== null) window.clearInterval(hold.current.every);
    hold.current = { delay: null, every: null };
  };

  const startHold = (delta: number) => {
    stopHold();
    step(delta);
    hold.current.delay = window.setTimeout(() => {
      hold.current.every = window.setInterval(() => step(delta), REPEAT_EVERY_MS);
    }, REPEAT_DELAY_MS);
  };

  useEffect(() => stopHold, []);

  // Besides Enter and Escape, the arrows step from the typed value.
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    typed.onKeyDown(e);
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      const base = parsePercentInput(typed.draft ?? '', current.current, range);
      current.current = base;
      const p = step(e.key === 'ArrowUp' ? 0.1 : -0.1);
      typed.change(formatPercent(p));
    }
  };

  return (
    <div className="vw-zoom" onPointerDown={(e) => e.stopPropagation()} onWheel={(e) => e.stopPropagation()}>
      {typed.draft !== null ? (
        <input
          className="vw-zoom-input"
          autoFocus
          value={typed.draft}
          inputMode="decimal"
          aria-label="Zoom en pourcentage"
          onChange={(e) => typed.change(filterPercentText(e.target.value))}
          onKeyDown={onKey}
          onBlur={typed.commit}
        />
      ) : (
        <button
          type="button"
          className="vw-zoom-value"
          title="Cliquer pour saisir le zoom"
          disabled={disabled}
          onClick={() => typed.begin(formatPercent(percent))}
        >
          {formatPercent(percent)} %
        </button>
      )}
      <div className="vw-zoom-steps">
        {[
          { label: '▲', title: '+0,1 % (maintenir pour répéter)', delta: 0.1 },
          { label: '▼', title: '-0,1 % (maintenir pour répéter)', delta: -0.1 },
        ].map((s) => (
          <button
            key={s.label}
            type="button"
            className="vw-zoom-step"
            title={s.title}
            aria-label={s.title}
            disabled={disabled}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.preventDefault();
              startHold(s.delta);
            }}
            onPointerUp={stopHold}
            onPointerLeave={stopHold}
            onPointerCancel={stopHold}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                step(s.delta);
              }
            }}
          >
            {s.label}
          </button>
        ))}
      </div>
    </div>
  );
}
