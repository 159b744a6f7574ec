// The tone-curve editor: five channel tabs over a 255 × 255 box, the
// channel's histogram behind, points added, dragged and removed with the
// mouse or the keyboard.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import type { CurvePoint } from '../develop';
import type { Histogram } from '../types';
import { canRemovePoint, curvePath, dragPoint, evalMonotoneCubic, evalNaturalSpline, identityCurve, insertPoint, removePoint } from './curves';
import { normaliseChannel, type HistogramChannel } from './histogram';
import { CHANNEL_COLOURS } from './HistogramPanel';
import { TabStrip } from './TabStrip';
import { useWindowDrag } from './useWindowDrag';
import './adjustments.css';

export type CurveTab = 'Luma' | 'RVB' | 'Rouge' | 'Vert' | 'Bleu';

/** Tabs in order, with their slot in `toneCurves` (rgb, luma, red, green, blue). */
export const CURVE_TABS: { id: CurveTab; slot: number; color: string; channels: HistogramChannel[] }[] = [
  { id: 'Luma', slot: 1, color: '#e0e0e0', channels: ['luma'] },
  { id: 'RVB', slot: 0, color: '#ffffff', channels: ['red', 'green', 'blue'] },
  { id: 'Rouge', slot: 2, color: '#ef4444', channels: ['red'] },
  { id: 'Vert', slot: 3, color: '#22c55e', channels: ['green'] },
  { id: 'Bleu', slot: 4, color: '#3b82f6', channels: ['blue'] },
];

export const CURVE_HELP = 'Clic = ajouter • Clic-droit sur un point = supprimer • Double-clic = réinitialiser';

export interface CurveEditorProps {
  /** The five curves, rgb, luma, red, green, blue. */
  curves: CurvePoint[][];
  /** Curves of the older form are drawn with a monotone cubic. */
  olderForm: boolean;
  histogram: Histogram | null;
  showClipping: boolean;
  disabled?: boolean;
  /** A zone's curves: no "RVB" tab. */
  withoutRgb?: boolean;
  onChange: (slot: number, points: CurvePoint[]) => void;
  onToggleClipping: () => void;
}

function histogramArea(heights: number[]): string {
  const top = heights.map((h, i) => `L${i} ${Math.round((255 - h * 255) * 100) / 100}`).join(' ');
  return `M0 255 ${top} L255 255 Z`;
}

export function CurveEditor({ curves, olderForm, histogram, showClipping, disabled, withoutRgb, onChange, onToggleClipping }: CurveEditorProps) {
  const [tab, setTab] = useState<CurveTab>('Luma');
  const [selected, setSelected] = useState<number | null>(null);
  const [hovered, setHovered] = useState<number | null>(null);
  const svgRef = useRef<SVGSVGElement>(null);
  const windowDrag = useWindowDrag();
  const tabs = withoutRgb ? CURVE_TABS.filter((t) => t.id !== 'RVB') : CURVE_TABS;
  const info = tabs.find((t) => t.id === tab) ?? tabs[0];
  const points = curves[info.slot] ?? identityCurve();
  const latest = useRef({ onChange, slot: info.slot });
  latest.current = { onChange, slot: info.slot };

  useEffect(() => {
    setSelected(null);
    setHovered(null);
  }, [tab]);

  const values = useMemo(
    () => (points.length >= 2 ? (olderForm ? evalMonotoneCubic(points) : evalNaturalSpline(points)) : null),
    [points, olderForm],
  );
  const areas = useMemo(
    () =>
      info.channels
        .map((ch) => {
          const h = normaliseChannel(histogram?.[ch]);
          return h ? { ch, d: histogramArea(h) } : null;
        })
        .filter((a): a is { ch: HistogramChannel; d: string } => a !== null),
    [histogram, info],
  );

  /** A pointer position in curve coordinates (0..255, y up). */
  const toCurve = (clientX: number, clientY: number): { x: number; y: number } => {
    const r = svgRef.current?.getBoundingClientRect();
    const w = r && r.width > 0 ? r.width : 255;
    const h = r && r.height > 0 ? r.height : 255;
    const x = ((clientX - (r?.left ?? 0)) / w) * 255;
    const y = 255 - ((clientY - (r?.top ?? 0)) / h) * 255;
    return { x: Math.min(255, Math.max(0, Math.round(x))), y: Math.min(255, Math.max(0, Math.round(y))) };
  };

  const startDrag = (index: number, pts: CurvePoint[]) => {
    let dragged = pts;
    windowDrag((ev) => {
      const p = toCurve(ev.clientX, ev.clientY);
      dragged = dragPoint(dragged, index, p.x, p.y);
      latest.current.onChange(latest.current.slot, dragged);
    });
  };

  const onBoxDown = (e: ReactMouseEvent<SVGSVGElement>) => {
    if (disabled || e.button !== 0) return;
    e.preventDefault();
    const p = toCurve(e.clientX, e.clientY);
    const { points: next, index } = insertPoint(points, p.x, p.y);
    if (next !== points) onChange(info.slot, next);
    setSelected(index);
    startDrag(index, next);
  };

  const onPointDown = (e: ReactMouseEvent<SVGCircleElement>, index: number) => {
    e.stopPropagation();
    if (disabled || e.button !== 0) return;
    e.preventDefault();
    setSelected(index);
    (e.currentTarget as SVGCircleElement).focus?.();
    startDrag(index, points);
  };

  const remove = (index: number) => {
    if (!canRemovePoint(points, index)) return;
    onChange(info.slot, removePoint(points, index));
    setSelected(null);
    setHovered(null);
  };

  const onPointKey = (e: KeyboardEvent<SVGCircleElement>, index: number) => {
    if (disabled) return;
    const step = e.shiftKey ? 10 : 1;
    const p = points[index];
    let next: CurvePoint[] | null = null;
    if (e.key === 'ArrowLeft') next = dragPoint(points, index, p.x - step, p.y);
    else if (e.key === 'ArrowRight') next = dragPoint(points, index, p.x + step, p.y);
    else if (e.key === 'ArrowUp') next = dragPoint(points, index, p.x, p.y + step);
    else if (e.key === 'ArrowDown') next = dragPoint(points, index, p.x, p.y - step);
    else if (e.key === 'Delete' || e.key === 'Backspace') {
      e.preventDefault();
      e.stopPropagation();
      remove(index);
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
    onChange(info.slot, next);
  };

  const shown = selected !== null && points[selected] ? selected : hovered !== null && points[hovered] ? hovered : null;
  const readout =
    points.length === 0
      ? 'Données de courbe non disponibles'
      : shown !== null
        ? `Entrée: ${Math.round(points[shown].x)} Sortie: ${Math.round(points[shown].y)}`
        : CURVE_HELP;

  return (
    <div className={`adj-curve${disabled ? ' disabled' : ''}`}>
      <TabStrip tabs={tabs} selected={(t) => t.id === info.id} onSelect={(t) => setTab(t.id)} />
      <svg
        ref={svgRef}
        className="adj-curve-box"
        viewBox="0 0 255 255"
        preserveAspectRatio="none"
        role="img"
        aria-label={`Courbe ${tab}`}
        onMouseDown={onBoxDown}
        onDoubleClick={() => {
          if (disabled) return;
          onChange(info.slot, identityCurve());
          setSelected(null);
        }}
        onContextMenu={(e) => e.preventDefault()}
      >
        {[63.75, 127.5, 191.25].map((v) => (
          <g key={v}>
            <line x1={v} y1={0} x2={v} y2={255} className="adj-curve-grid" vectorEffect="non-scaling-stroke" />
            <line x1={0} y1={v} x2={255} y2={v} className="adj-curve-grid" vectorEffect="non-scaling-stroke" />
          </g>
        ))}
        {areas.map((a) => (
          <path key={a.ch} d={a.d} fill={CHANNEL_COLOURS[a.ch]} className="adj-curve-histo" />
        ))}
        <line x1={0} y1={255} x2={255} y2={0} className="adj-curve-diagonal" vectorEffect="non-scaling-stroke" />
        {values && (
          <path d={curvePath(values)} fill="none" stroke={info.color} strokeWidth={1.5} vectorEffect="non-scaling-stroke" data-testid="curve-path" />
        )}
        {points.map((p, i) => (
          <circle
            key={i}
            cx={p.x}
            cy={255 - p.y}
            r={4}
            tabIndex={disabled ? -1 : 0}
            className={`adj-curve-point${selected === i ? ' selected' : ''}`}
            data-testid="curve-point"
            aria-label={`Point ${Math.round(p.x)}, ${Math.round(p.y)}`}
            onMouseDown={(e) => onPointDown(e, i)}
            onMouseEnter={() => setHovered(i)}
            onMouseLeave={() => setHovered((h) => (h === i ? null : h))}
            onFocus={() => setSelected(i)}
            onKeyDown={(e) => onPointKey(e, i)}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              if (!disabled) remove(i);
            }}
          />
        ))}
      </svg>
      <div className="adj-curve-readout">{readout}</div>
      <button
        type="button"
        className={`adj-small${showClipping ? ' selected' : ''}`}
        aria-pressed={showClipping}
        disabled={disabled}
        onClick={onToggleClipping}
      >
        Afficher les zones brûlées/bouchées
      </button>
    </div>
  );
}
