// The alignment controls of the comparison mode in the sidebar: swap, the
// automatic alignment, fine zoom and fine rotation of the top photo (held
// buttons repeat, values can be typed), its opacity, and the automatic crop
// "Recadrer".
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { ArrowUpDown, Crop, ScanFace } from 'lucide-react';
import type { RecadrerButton } from '../crop/matchedCropRules';
import { useTypedField } from '../useTypedField';
import { AUTO_ALIGN_TITLE } from './autoAlign';
import { formatSignedValue, parseTypedValue } from './compareRules';

/** A held step button: once at once, then every 45 ms after 240 ms, until release or leaving. */
export const REPEAT_DELAY_MS = 240;
export const REPEAT_INTERVAL_MS = 45;

function RepeatButton({ title, onStep, children }: { title: string; onStep: () => void; children: ReactNode }) {
  const timers = useRef<{ delay: number | null; every: number | null }>({ delay: null, every: null });
  const fromPointer = useRef(false);
  const step = useRef(onStep);
  step.current = onStep;
  const stop = () => {
    if (timers.current.delay !== null) window.clearTimeout(timers.current.delay);
    if (timers.current.every !== null) window.clearInterval(timers.current.every);
    timers.current = { delay: null, every: null };
  };
  useEffect(() => stop, []);
  const start = (e: ReactPointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    stop();
    fromPointer.current = true;
    step.current();
    timers.current.delay = window.setTimeout(() => {
      timers.current.every = window.setInterval(() => step.current(), REPEAT_INTERVAL_MS);
    }, REPEAT_DELAY_MS);
  };
  return (
    <button
      type="button"
      className="cmp-step"
      title={title}
      aria-label={title}
      onPointerDown={start}
      onPointerUp={stop}
      onPointerLeave={stop}
      onPointerCancel={stop}
      onTouchEnd={stop}
      onClick={() => {
        // A click that follows a press already stepped; a keyboard click steps once.
        if (fromPointer.current) fromPointer.current = false;
        else step.current();
      }}
    >
      {children}
    </button>
  );
}

function TypedValue({ value, suffix, title, onValue }: { value: number; suffix: string; title: string; onValue: (v: number) => void }) {
  const field = useTypedField((text) => {
    const v = parseTypedValue(text);
    if (v !== null) onValue(v);
  });
  const shown = formatSignedValue(value);
  return (
    <span className="cmp-value">
      <input
        type="text"
        inputMode="decimal"
        title={title}
        aria-label={title}
        value={field.draft ?? shown}
        onFocus={(e) => {
          field.begin(shown);
          e.currentTarget.select();
        }}
        onChange={(e) => field.change(e.target.value)}
        onBlur={field.commit}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          field.onKeyDown(e);
          if (e.key === 'Enter' || e.key === 'Escape') e.currentTarget.blur();
        }}
      />
      {suffix}
    </span>
  );
}

interface Props {
  zoomOffset: number;
  fine: number;
  opacity: number;
  onStepZoom: (step: number) => void;
  onTypeZoom: (offset: number) => void;
  onStepRotation: (step: number) => void;
  onTypeRotation: (angle: number) => void;
  /** While the slider moves (only the viewer's CSS variable changes). */
  onOpacityPreview: (v: number) => void;
  /** At release. */
  onOpacity: (v: number) => void;
  onSwap: () => void;
  /** The automatic alignment: running, and what it said last. */
  autoAlign: { busy: boolean; note: string | null };
  onAutoAlign: () => void;
  recadrer: RecadrerButton;
  onRecadrer: () => void;
}

export function AlignmentControls(p: Props) {
  const [shownOpacity, setShownOpacity] = useState(p.opacity);
  useEffect(() => setShownOpacity(p.opacity), [p.opacity]);
  const pending = useRef<number | null>(null);
  const commitOpacity = () => {
    if (pending.current === null) return;
    const v = pending.current;
    pending.current = null;
    p.onOpacity(v);
  };
  return (
    <section className="cmp-align" aria-label="Alignement">
      <div className="cmp-align-head">
        <h3 className="cmp-title">Alignement</h3>
        <button type="button" title="Intervertir l'image du dessus et celle du dessous" onClick={p.onSwap}>
          <ArrowUpDown size={14} /> Intervertir dessus / dessous
        </button>
      </div>
      <button type="button" className="cmp-auto-align" title={AUTO_ALIGN_TITLE} disabled={p.autoAlign.busy} onClick={p.onAutoAlign}>
        <ScanFace size={14} /> {p.autoAlign.busy ? 'Alignement…' : 'Aligner automatiquement'}
      </button>
      {p.autoAlign.note && (
        <p className="cmp-auto-note" data-testid="cmp-auto-align-note">
          {p.autoAlign.note}
        </p>
      )}
      <div className="cmp-label">Zoom fin</div>
      <div className="cmp-row">
        <RepeatButton title="Zoom -1% (rapide)" onStep={() => p.onStepZoom(-1)}>
          −1
        </RepeatButton>
        <RepeatButton title="Zoom -0,1% (fin)" onStep={() => p.onStepZoom(-0.1)}>
          −0,1
        </RepeatButton>
        <TypedValue value={p.zoomOffset} suffix="%" title="Décalage de zoom (éditable : tapez une valeur)" onValue={p.onTypeZoom} />
        <RepeatButton title="Zoom +0,1% (fin)" onStep={() => p.onStepZoom(0.1)}>
          +0,1
        </RepeatButton>
        <RepeatButton title="Zoom +1% (rapide)" onStep={() => p.onStepZoom(1)}>
          +1
        </RepeatButton>
      </div>
      <div className="cmp-label">Rotation fine</div>
      <div className="cmp-row">
        <RepeatButton title="Rotation -1° (rapide)" onStep={() => p.onStepRotation(-1)}>
          −1
        </RepeatButton>
        <RepeatButton title="Rotation -0,1° (fin)" onStep={() => p.onStepRotation(-0.1)}>
          −0,1
        </RepeatButton>
        <TypedValue value={p.fine} suffix="°" title="Angle de rotation (éditable : tapez une valeur)" onValue={p.onTypeRotation} />
        <RepeatButton title="Rotation +0,1° (fin)" onStep={() => p.onStepRotation(0.1)}>
          +0,1
        </RepeatButton>
        <RepeatButton title="Rotation +1° (rapide)" onStep={() => p.onStepRotation(1)}>
          +1
        </RepeatButton>
      </div>
      <div className="cmp-label">Opacité</div>
      <div className="cmp-row">
        <input
          type="range"
          min={0}
          max={100}
          step={1}
          value={shownOpacity}
          title="Opacité de l'image superposée"
          aria-label="Opacité de l'image superposée"
          onChange={(e) => {
            const v = Number(e.target.value);
            pending.current = v;
            setShownOpacity(v);
            p.onOpacityPreview(v);
          }}
          onPointerUp={commitOpacity}
          onKeyUp={commitOpacity}
          onBlur={commitOpacity}
        />
        <span className="cmp-opacity">{shownOpacity}%</span>
      </div>
      <button
        type="button"
        className="cmp-recadrer primary"
        title={p.recadrer.title}
        disabled={!p.recadrer.enabled}
        onClick={p.onRecadrer}
      >
        <Crop size={15} /> {p.recadrer.label}
      </button>
    </section>
  );
}
