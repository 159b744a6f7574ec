// The histogram of what the viewer shows, its clipping marks and the EXIF row.
import { useMemo, useState, type MouseEvent as ReactMouseEvent } from 'react';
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
import { TabStrip } from './TabStrip';
import { useWindowDrag } from './useWindowDrag';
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
  const windowDrag = useWindowDrag();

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

  const startResize = (e: ReactMouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startY = e.clientY;
    const startH = height;
    let last = height;
    windowDrag(
      (ev) => {
        last = clampHistogramHeight(startH + (ev.clientY - startY));
        setHeight(last);
      },
      () => saveHistogramHeight(last),
    );
  };

  return (
    <div className="adj-histo">
      <TabStrip tabs={HISTOGRAM_TABS} selected={(t) => t.id === tab} onSelect={(t) => setTab(t.id)} />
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
