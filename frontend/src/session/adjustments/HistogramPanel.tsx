// The histogram of what the viewer shows, its clipping marks and the EXIF row.
import { useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { exifRow, UNKNOWN } from './exif';
import {
  clampHistogramHeight,
  clippingFlags,
  histogramCurvePath,
  loadHistogramHeight,
  normaliseChannel,
  saveHistogramHeight,
  type Histogram,
  type HistogramChannel,
} from './histogram';
import './adjustments.css';

export type HistogramTab = 'RVB' | 'L' | 'R' | 'V' | 'B';

export const HISTOGRAM_TABS: { id: HistogramTab; title?: string; color: string }[] = [
  { id: 'RVB', color: '#e0e0e0' },
  { id: 'L', title: 'Luma', color: '#a0a0a0' },
  { id: 'R', color: '#ef4444' },
  { id: 'V', color: '#22c55e' },
  { id: 'B', color: '#3b82f6' },
];

export const CHANNEL_COLOURS: Record<HistogramChannel, string> = {
  luma: '#a0a0a0',
  red: '#ef4444',
  green: '#22c55e',
  blue: '#3b82f6',
};

const TAB_CHANNELS: Record<HistogramTab, HistogramChannel[]> = {
  RVB: ['red', 'green', 'blue'],
  L: ['luma'],
  R: ['red'],
  V: ['green'],
  B: ['blue'],
};

const GRID = [64, 128, 192];

export interface HistogramPanelProps {
  histogram: Histogram | null;
  exif: Record<string, unknown> | null;
}

export function HistogramPanel({ histogram, exif }: HistogramPanelProps) {
  const [tab, setTab] = useState<HistogramTab>('RVB');
  const [height, setHeight] = useState<number>(() => loadHistogramHeight());
  const drag = useRef<{ startY: number; startH: number; last: number } | null>(null);
  const dragCleanup = useRef<(() => void) | null>(null);

  const curves = useMemo(() => {
    return TAB_CHANNELS[tab]
      .map((ch) => {
        const heights = normaliseChannel(histogram?.[ch]);
        return heights ? { ch, d: histogramCurvePath(heights) } : null;
      })
      .filter((c): c is { ch: HistogramChannel; d: string } => c !== null);
  }, [histogram, tab]);
  const flags = useMemo(() => clippingFlags(histogram), [histogram]);
  const row = exifRow(exif);

  useEffect(() => () => dragCleanup.current?.(), []);

  const startResize = (e: ReactMouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    drag.current = { startY: e.clientY, startH: height, last: height };
    const move = (ev: MouseEvent) => {
      const d = drag.current;
      if (!d) return;
      d.last = clampHistogramHeight(d.startH + (ev.clientY - d.startY));
      setHeight(d.last);
    };
    const up = () => {
      const d = drag.current;
      drag.current = null;
      cleanup();
      if (d) saveHistogramHeight(d.last);
    };
    const cleanup = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      dragCleanup.current = null;
    };
    dragCleanup.current?.();
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    dragCleanup.current = cleanup;
  };

  return (
    <div className="adj-histo">
      <div className="adj-histo-tabs" role="tablist">
        {HISTOGRAM_TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`adj-histo-tab${tab === t.id ? ' selected' : ''}`}
            title={t.title}
            style={{ color: t.color }}
            onClick={() => setTab(t.id)}
          >
            {t.id}
          </button>
        ))}
      </div>
      <div className="adj-histo-graph" style={{ height }} data-testid="histogram-graph">
        <svg viewBox="0 0 256 100" preserveAspectRatio="none" className="adj-histo-svg" aria-hidden="true">
          {GRID.map((x) => (
            <line key={`v${x}`} x1={x} y1={0} x2={x} y2={100} className="adj-histo-grid" vectorEffect="non-scaling-stroke" />
          ))}
          {[25, 50, 75].map((y) => (
            <line key={`h${y}`} x1={0} y1={y} x2={256} y2={y} className="adj-histo-grid" vectorEffect="non-scaling-stroke" />
          ))}
          {curves.map((c) => (
            <path
              key={c.ch}
              d={c.d}
              data-channel={c.ch}
              fill="none"
              stroke={tab === 'RVB' ? CHANNEL_COLOURS[c.ch] : HISTOGRAM_TABS.find((t) => t.id === tab)?.color}
              strokeWidth={1}
              vectorEffect="non-scaling-stroke"
            />
          ))}
        </svg>
        {flags.shadows && <span className="adj-histo-clip adj-histo-clip-shadows" title="Clipping ombres" />}
        {flags.highlights && <span className="adj-histo-clip adj-histo-clip-highlights" title="Clipping hautes lumières" />}
      </div>
      <div className="adj-histo-exif" role="group" aria-label={row ? 'EXIF' : 'Aucune métadonnée EXIF'}>
        <span>{row?.iso ?? UNKNOWN}</span>
        <span>{row?.shutter ?? UNKNOWN}</span>
        <span>{row?.aperture ?? UNKNOWN}</span>
      </div>
      <div className="adj-histo-resize" title="Redimensionner" onMouseDown={startResize} />
    </div>
  );
}
