// The "Recadrage" panel of the sidebar while cropping: the histogram, the
// formats with the orientation switch, the custom L × H format, the fine
// rotation and the two buttons.
import { useEffect, useRef } from 'react';
import { HistogramPanel } from '../adjustments/HistogramPanel';
import type { Histogram } from '../types';
import {
  CROP_FORMATS,
  FINE_REPEAT_DELAY_MS,
  FINE_REPEAT_INTERVAL_MS,
  formatLabel,
  formatSignedAngle,
  ORIENTATION_TITLES,
  orientationSwitchEnabled,
  type CropFormatId,
  type FormatState,
} from './cropRules';
import './crop.css';

export interface CropPanelProps {
  histogram: Histogram | null;
  exif: Record<string, unknown> | null;
  format: FormatState;
  onFormat: (id: CropFormatId) => void;
  onOrientation: (vertical: boolean) => void;
  onCustom: (width: string, height: string) => void;
  /** The fine rotation is shown once there is a rectangle. */
  showFine: boolean;
  fineAngle: number;
  onFineStep: (direction: 1 | -1) => void;
  onFineReset: () => void;
  applying: boolean;
  onApply: () => void;
  onCancel: () => void;
}

const GRID_FORMATS = CROP_FORMATS.filter((f) => f.id !== 'custom');

export function CropPanel(p: CropPanelProps) {
  const f = p.format;
  const orientOk = orientationSwitchEnabled(f.cropAspectRatio);
  const orientTitle = (vertical: boolean) =>
    !orientOk ? ORIENTATION_TITLES.disabled : vertical ? ORIENTATION_TITLES.vertical : ORIENTATION_TITLES.horizontal;
  return (
    <div className="se-tool-panel crop-panel" data-testid="crop-panel">
      <HistogramPanel histogram={p.histogram} exif={p.exif} />
      <h2>Recadrage</h2>
      <h3>Format</h3>
      <div className="crop-orient" role="group" aria-label="Orientation du cadre">
        {[false, true].map((vertical) => (
          <button
            key={String(vertical)}
            type="button"
            className={orientOk && f.vertical === vertical ? 'selected' : ''}
            aria-pressed={orientOk && f.vertical === vertical}
            title={orientTitle(vertical)}
            disabled={!orientOk}
            onClick={() => p.onOrientation(vertical)}
          >
            {vertical ? 'Vertical' : 'Horizontal'}
          </button>
        ))}
      </div>
      <div className="crop-formats" role="group" aria-label="Formats">
        {GRID_FORMATS.map((x) => (
          <button
            key={x.id}
            type="button"
            data-format={x.id}
            className={f.cropAspectRatio === x.id ? 'selected' : ''}
            aria-pressed={f.cropAspectRatio === x.id}
            onClick={() => p.onFormat(x.id)}
          >
            {formatLabel(x.id, f.vertical)}
          </button>
        ))}
      </div>
      <div className="crop-custom">
        <button
          type="button"
          data-format="custom"
          className={f.cropAspectRatio === 'custom' ? 'selected' : ''}
          aria-pressed={f.cropAspectRatio === 'custom'}
          onClick={() => p.onFormat('custom')}
        >
          {formatLabel('custom', f.vertical)}
        </button>
        <label>
          L
          <input
            type="text"
            inputMode="numeric"
            aria-label="Largeur du format personnalisé"
            value={f.customWidth}
            onChange={(e) => p.onCustom(e.target.value, f.customHeight)}
          />
        </label>
        ×
        <label>
          H
          <input
            type="text"
            inputMode="numeric"
            aria-label="Hauteur du format personnalisé"
            value={f.customHeight}
            onChange={(e) => p.onCustom(f.customWidth, e.target.value)}
          />
        </label>
      </div>
      {p.showFine && (
        <>
          <h3>Rotation fine</h3>
          <div className="crop-fine">
            <RepeatButton label="-0.1°" onStep={() => p.onFineStep(-1)} />
            <span className="crop-fine-value" data-testid="crop-fine-angle">
              {formatSignedAngle(p.fineAngle)}
            </span>
            <RepeatButton label="+0.1°" onStep={() => p.onFineStep(1)} />
            <button type="button" onClick={p.onFineReset}>
              Remettre à 0°
            </button>
          </div>
        </>
      )}
      <div className="crop-actions">
        <button type="button" onClick={p.onCancel} disabled={p.applying}>
          Annuler
        </button>
        <button type="button" className="primary" onClick={p.onApply} disabled={p.applying}>
          Appliquer
        </button>
      </div>
    </div>
  );
}

/** Steps once when pressed, then every 80 ms once held for 400 ms. */
function RepeatButton({ label, onStep }: { label: string; onStep: () => void }) {
  const timers = useRef<{ delay: ReturnType<typeof setTimeout> | null; every: ReturnType<typeof setInterval> | null }>({ delay: null, every: null });
  const step = useRef(onStep);
  step.current = onStep;
  const stop = () => {
    if (timers.current.delay) clearTimeout(timers.current.delay);
    if (timers.current.every) clearInterval(timers.current.every);
    timers.current = { delay: null, every: null };
  };
  useEffect(() => stop, []);
  return (
    <button
      type="button"
      onPointerDown={(e) => {
        if ((e.button ?? 0) !== 0) return;
        stop();
        step.current();
        timers.current.delay = setTimeout(() => {
          timers.current.every = setInterval(() => step.current(), FINE_REPEAT_INTERVAL_MS);
        }, FINE_REPEAT_DELAY_MS);
      }}
      onPointerUp={stop}
      onPointerLeave={stop}
      onPointerCancel={stop}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          step.current();
        }
      }}
    >
      {label}
    </button>
  );
}
