// The composition grid panel and the loupe panel, both controlled by props.
import { useEffect, useRef, useState } from 'react';
import { useDismiss } from '../../shared/useDismiss';
import { storageGet, storageSet } from '../../foundation/storage';
import { GRID_TYPES, gridCount, LOUPE_DEFAULT_SIZE, LOUPE_MAX, LOUPE_MIN, LOUPE_ZOOMS, clamp, type GridType } from './viewerMath';
import './viewer.css';

export type { GridType };

export interface GridSettings {
  visible: boolean;
  type: GridType;
  rows: number;
  cols: number;
  opacity: number;
  color: string;
}

export const DEFAULT_GRID: GridSettings = {
  visible: false,
  type: 'grid-6x4',
  rows: 3,
  cols: 3,
  opacity: 50,
  color: '#ffffff',
};

export interface GridPanelProps {
  settings: GridSettings;
  onChange: (s: GridSettings) => void;
  /** A click outside the panel (or Escape) closes it. */
  onClose?: () => void;
}

function CountField({ value, label, onChange }: { value: number; label: string; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    setText((t) => (gridCount(t) === value ? t : String(value)));
  }, [value]);
  return (
    <input
      className="vw-count"
      aria-label={label}
      inputMode="numeric"
      value={text}
      onChange={(e) => {
        const t = e.target.value.replace(/[^0-9]/g, '');
        setText(t);
        onChange(gridCount(t));
      }}
      onBlur={() => setText(String(gridCount(text)))}
    />
  );
}

export function GridPanel({ settings, onChange, onClose }: GridPanelProps) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, () => onClose?.(), !!onClose);
  const set = (patch: Partial<GridSettings>) => onChange({ ...settings, ...patch });
  return (
    <div className="vw-panel" ref={box} role="dialog" aria-label="Grille de composition">
      <div className="vw-panel-title">Grille de composition</div>
      <label className="vw-check">
        <input type="checkbox" checked={settings.visible} onChange={(e) => set({ visible: e.target.checked })} />
        Afficher la grille
      </label>
      <label className="vw-field">
        <span>Type</span>
        <select value={settings.type} onChange={(e) => set({ type: e.target.value as GridType })}>
          {GRID_TYPES.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      {settings.type === 'custom' && (
        <div className="vw-field">
          <span>Lignes × Colonnes</span>
          <div className="vw-row">
            <CountField value={settings.rows} label="Lignes" onChange={(rows) => set({ rows })} />
            <span>×</span>
            <CountField value={settings.cols} label="Colonnes" onChange={(cols) => set({ cols })} />
          </div>
        </div>
      )}
      <label className="vw-field">
        <span>Opacité: {settings.opacity} %</span>
        <input
          type="range"
          min={10}
          max={100}
          step={1}
          value={settings.opacity}
          onChange={(e) => set({ opacity: clamp(Number(e.target.value), 10, 100) })}
        />
      </label>
      <label className="vw-field">
        <span>Couleur</span>
        <input type="color" value={settings.color} onChange={(e) => set({ color: e.target.value })} />
      </label>
    </div>
  );
}

export interface LoupePanelProps {
  /** Radius of the magnifier (40..200). */
  size: number;
  /** Magnification in percent (100, 200, 300 or 400). */
  zoom: number;
  onSizeChange: (size: number) => void;
  onZoomChange: (zoom: number) => void;
  onClose: () => void;
}

export function LoupePanel({ size, zoom, onSizeChange, onZoomChange, onClose }: LoupePanelProps) {
  return (
    <div className="vw-panel vw-panel-side" role="region" aria-label="Loupe">
      <div className="vw-panel-title">Loupe</div>
      <label className="vw-field">
        <span>
          Taille de la loupe <b>{2 * size} px</b>
        </span>
        <input
          type="range"
          min={LOUPE_MIN}
          max={LOUPE_MAX}
          step={2}
          value={size}
          onChange={(e) => onSizeChange(clamp(Number(e.target.value), LOUPE_MIN, LOUPE_MAX))}
        />
      </label>
      <div className="vw-field">
        <span>Niveau de zoom</span>
        <div className="vw-row">
          {LOUPE_ZOOMS.map((z) => (
            <button
              key={z}
              type="button"
              className={`vw-chip${zoom === z ? ' vw-chip-on' : ''}`}
              aria-pressed={zoom === z}
              onClick={() => onZoomChange(z)}
            >
              {z} %
            </button>
          ))}
        </div>
      </div>
      <p className="vw-hint">Maintenez le clic gauche sur l'image pour afficher la loupe.</p>
      <button type="button" className="vw-button" onClick={onClose}>
        Fermer
      </button>
    </div>
  );
}

export const LOUPE_SIZE_KEY = 'ostrel_loupe_size';
export const LOUPE_ZOOM_KEY = 'ostrel_loupe_zoom';

/** The stored loupe settings (size 40..200 in steps of 2, default 90; zoom 100..400, default 100). */
export function readLoupeSettings(): { size: number; zoom: number } {
  const s = Number.parseInt(storageGet(LOUPE_SIZE_KEY) ?? '', 10);
  const z = Number.parseInt(storageGet(LOUPE_ZOOM_KEY) ?? '', 10);
  const size = Number.isFinite(s) ? clamp(Math.round(s / 2) * 2, LOUPE_MIN, LOUPE_MAX) : LOUPE_DEFAULT_SIZE;
  const zoom = (LOUPE_ZOOMS as readonly number[]).includes(z) ? z : 100;
  return { size, zoom };
}

export function writeLoupeSettings(s: { size: number; zoom: number }): void {
  storageSet(LOUPE_SIZE_KEY, String(s.size));
  storageSet(LOUPE_ZOOM_KEY, String(s.zoom));
}
