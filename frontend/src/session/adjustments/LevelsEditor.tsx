// The levels editor: channel tabs, input and output tracks with draggable
// handles, number fields, "Auto", "Reset" and the three pipettes.
import { useRef, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { Pipette } from 'lucide-react';
import type { LevelsChannel } from '../develop';
import type { Histogram } from '../types';
import { useTypedField } from '../useTypedField';
import { normaliseChannel } from './histogram';
import {
  autoLevels,
  channelCounts,
  gammaFromTrack,
  gammaHandleValue,
  GAMMA_MAX,
  GAMMA_MIN,
  identityChannel,
  setLevelValue,
  type LevelsChannelKey,
  type LevelsField,
} from './levels';
import { CHANNEL_COLOURS } from './HistogramPanel';
import { TabStrip } from './TabStrip';
import { useWindowDrag } from './useWindowDrag';
import type { Picker } from './AdjustmentsPanel';
import './adjustments.css';

export const LEVELS_TABS: { id: string; key: LevelsChannelKey }[] = [
  { id: 'RGB', key: 'rgb' },
  { id: 'R', key: 'red' },
  { id: 'G', key: 'green' },
  { id: 'B', key: 'blue' },
];

const HANDLE_TITLES: Record<LevelsField, string> = {
  inBlack: "Point noir d'entrée: ",
  inGamma: 'Gamma: ',
  inWhite: "Point blanc d'entrée: ",
  outBlack: 'Point noir de sortie: ',
  outWhite: 'Point blanc de sortie: ',
};

const FIELDS: { field: LevelsField; label: string }[] = [
  { field: 'inBlack', label: 'In Black' },
  { field: 'inGamma', label: 'Gamma' },
  { field: 'inWhite', label: 'In White' },
  { field: 'outBlack', label: 'Out Black' },
  { field: 'outWhite', label: 'Out White' },
];

const PIPETTES: { picker: Exclude<Picker, 'wb' | null>; title: string; tone: string }[] = [
  { picker: 'levelsBlack', title: 'Pipette point noir : cliquez sur une zone sombre dans l\'image', tone: '#111' },
  { picker: 'levelsGray', title: 'Pipette gris : cliquez sur une zone neutre 50%', tone: '#808080' },
  { picker: 'levelsWhite', title: 'Pipette point blanc : cliquez sur une zone claire', tone: '#eee' },
];

const fmt = (field: LevelsField, v: number) => (field === 'inGamma' ? v.toFixed(2) : String(Math.round(v)));

/** A number field that applies its text on Enter or when left; bad text keeps the value. */
function LevelField({ label, field, value, disabled, onApply }: { label: string; field: LevelsField; value: number; disabled?: boolean; onApply: (v: number) => void }) {
  const typed = useTypedField((text) => {
    const t = text.trim().replace(',', '.');
    const n = t === '' ? NaN : Number(t);
    if (Number.isFinite(n)) onApply(n);
  });
  return (
    <div className="adj-levels-field">
      <span aria-hidden="true">{label}</span>
      <input
        type="text"
        inputMode="decimal"
        aria-label={label}
        disabled={disabled}
        value={typed.draft ?? fmt(field, value)}
        onChange={(e) => typed.change(e.target.value)}
        onBlur={typed.commit}
        onKeyDown={typed.onKeyDown}
      />
    </div>
  );
}

export interface LevelsEditorProps {
  channel: LevelsChannelKey;
  onChannelChange: (c: LevelsChannelKey) => void;
  /** The active channel's values. */
  value: LevelsChannel;
  onChange: (ch: LevelsChannel) => void;
  histogram: Histogram | null;
  picker: Picker;
  onPickerChange: (p: Picker) => void;
  disabled?: boolean;
}

export function LevelsEditor({ channel, onChannelChange, value, onChange, histogram, picker, onPickerChange, disabled }: LevelsEditorProps) {
  const inTrack = useRef<HTMLDivElement>(null);
  const outTrack = useRef<HTMLDivElement>(null);
  const windowDrag = useWindowDrag();
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };

  const counts = channelCounts(histogram, channel);
  const heights = normaliseChannel(counts);
  const colour = channel === 'rgb' ? '#a0a0a0' : CHANNEL_COLOURS[channel];

  const trackValue = (el: HTMLDivElement | null, clientX: number) => {
    const r = el?.getBoundingClientRect();
    const w = r && r.width > 0 ? r.width : 255;
    return Math.min(255, Math.max(0, ((clientX - (r?.left ?? 0)) / w) * 255));
  };

  const apply = (ch: LevelsChannel, field: LevelsField, v: number) =>
    field === 'inGamma' ? { ...ch, inGamma: Math.round(gammaFromTrack(ch, v) * 100) / 100 } : setLevelValue(ch, field, v);

  const startDrag = (e: ReactMouseEvent<HTMLDivElement>, field: LevelsField) => {
    if (disabled || e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    (e.currentTarget as HTMLDivElement).focus();
    const track = field === 'outBlack' || field === 'outWhite' ? outTrack.current : inTrack.current;
    windowDrag((ev) => {
      const l = latest.current;
      l.onChange(apply(l.value, field, trackValue(track, ev.clientX)));
    });
  };

  const onHandleKey = (e: KeyboardEvent<HTMLDivElement>, field: LevelsField) => {
    if (disabled) return;
    let dir = 0;
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') dir = 1;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') dir = -1;
    else return;
    e.preventDefault();
    e.stopPropagation();
    if (field === 'inGamma') {
      const g = Math.round((value.inGamma + dir * (e.shiftKey ? 0.5 : 0.1)) * 100) / 100;
      onChange(setLevelValue(value, 'inGamma', g));
    } else {
      onChange(setLevelValue(value, field, value[field] + dir * (e.shiftKey ? 10 : 1)));
    }
  };

  const handle = (field: LevelsField, pos: number, kind: string) => {
    const v = value[field];
    return (
      <div
        key={field}
        role="slider"
        tabIndex={disabled ? -1 : 0}
        aria-label={HANDLE_TITLES[field].replace(/: $/, '')}
        aria-valuenow={field === 'inGamma' ? Math.round(v * 100) / 100 : v}
        aria-valuemin={field === 'inGamma' ? GAMMA_MIN : 0}
        aria-valuemax={field === 'inGamma' ? GAMMA_MAX : 255}
        title={`${HANDLE_TITLES[field]}${fmt(field, v)}`}
        className={`adj-levels-handle ${kind}`}
        style={{ left: `${(pos / 255) * 100}%` }}
        onMouseDown={(e) => startDrag(e, field)}
        onKeyDown={(e) => onHandleKey(e, field)}
      />
    );
  };

  return (
    <div className={`adj-levels${disabled ? ' disabled' : ''}`}>
      <TabStrip tabs={LEVELS_TABS} selected={(t) => t.key === channel} onSelect={(t) => onChannelChange(t.key)} />
      <div className="adj-levels-histo">
        {heights && (
          <svg viewBox="0 0 255 100" preserveAspectRatio="none" aria-hidden="true">
            <path
              d={`M0 100 ${heights.map((h, i) => `L${i} ${Math.round((100 - h * 100) * 100) / 100}`).join(' ')} L255 100 Z`}
              fill={colour}
              opacity={0.45}
            />
          </svg>
        )}
      </div>
      <div className="adj-levels-track" ref={inTrack}>
        {handle('inBlack', value.inBlack, 'black')}
        {handle('inGamma', gammaHandleValue(value), 'gray')}
        {handle('inWhite', value.inWhite, 'white')}
      </div>
      <div className="adj-levels-track output" ref={outTrack}>
        {handle('outBlack', value.outBlack, 'black')}
        {handle('outWhite', value.outWhite, 'white')}
      </div>
      <div className="adj-levels-fields">
        {FIELDS.map((f) => (
          <LevelField
            key={`${channel}-${f.field}`}
            label={f.label}
            field={f.field}
            value={value[f.field]}
            disabled={disabled}
            onApply={(n) => onChange(setLevelValue(value, f.field, n))}
          />
        ))}
      </div>
      <div className="adj-levels-actions">
        <button
          type="button"
          className="adj-small"
          disabled={disabled || !counts}
          title="Niveaux automatiques (d'après l'histogramme du canal actif)"
          onClick={() => {
            const next = autoLevels(counts);
            if (next) onChange(next);
          }}
        >
          Auto
        </button>
        <button type="button" className="adj-small" disabled={disabled} title="Réinitialiser ce canal" onClick={() => onChange(identityChannel())}>
          Reset
        </button>
        {PIPETTES.map((p) => (
          <button
            key={p.picker}
            type="button"
            className={`adj-small adj-pipette${picker === p.picker ? ' selected' : ''}`}
            title={p.title}
            aria-label={p.title}
            aria-pressed={picker === p.picker}
            disabled={disabled}
            onClick={() => onPickerChange(picker === p.picker ? null : p.picker)}
          >
            <Pipette size={14} color={p.tone === '#111' ? '#777' : p.tone} />
          </button>
        ))}
      </div>
    </div>
  );
}
