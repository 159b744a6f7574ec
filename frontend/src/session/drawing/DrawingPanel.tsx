// The sidebar panel of the drawing tool ("Outils de dessin"): tools, circle
// mode, selection, colour, width, shortcuts, keep, clear and close.
import { useEffect, useRef } from 'react';
import { Circle, Eraser, Hand, Minus, Pencil, Square, Trash2 } from 'lucide-react';
import { DRAW_COLORS, DRAW_WIDTH_MAX, DRAW_WIDTH_MIN, type CircleFrom, type DrawTool } from './drawingRules';
import { selectionCountText } from './shapeHits';
import './drawing.css';

export type PanelTool = DrawTool | 'pan';

export const PANEL_TOOLS: { id: PanelTool; label: string; title: string; icon: typeof Hand }[] = [
  { id: 'pan', label: 'Main', title: "Déplacer l'image (Échap)", icon: Hand },
  { id: 'line', label: 'Ligne', title: 'Ligne', icon: Minus },
  { id: 'circle', label: 'Cercle', title: 'Cercle', icon: Circle },
  { id: 'rectangle', label: 'Rectangle', title: 'Rectangle', icon: Square },
  { id: 'pencil', label: 'Crayon', title: 'Crayon', icon: Pencil },
  { id: 'eraser', label: 'Gomme', title: 'Gomme', icon: Eraser },
];

const CIRCLE_MODES: { id: CircleFrom; label: string; hint: string }[] = [
  { id: 'edge', label: 'Depuis le bord', hint: "Appuyer sur le bord du cercle et glisser jusqu'au bord opposé" },
  { id: 'center', label: 'Depuis le centre', hint: "Appuyer au centre du cercle et glisser jusqu'au bord" },
];

/** The shortcut list: keys (plain words between them stay text) and what they do. */
const SHORTCUTS: { keys: { k?: string; t?: string }[]; text: string }[] = [
  { keys: [{ k: 'Espace' }, { t: ' + glisser' }], text: "déplacer l'image" },
  { keys: [{ k: 'Molette' }], text: 'zoomer' },
  { keys: [{ k: 'Échap' }], text: "désélectionner l'outil" },
  { keys: [{ k: 'Ctrl' }, { t: '+' }, { k: 'Z' }, { t: ' / ' }, { k: 'Ctrl' }, { t: '+' }, { k: 'Y' }], text: 'annuler / rétablir' },
  { keys: [{ k: 'Ctrl' }, { t: ' ou ' }, { k: 'Maj' }, { t: ' + clic' }], text: 'sélectionner plusieurs formes' },
  { keys: [{ k: 'Ctrl' }, { t: '+' }, { k: 'A' }], text: 'sélectionner toutes les formes' },
  { keys: [{ k: 'Suppr' }], text: 'supprimer la sélection' },
];

export interface DrawingPanelProps {
  tool: PanelTool;
  onTool: (t: PanelTool) => void;
  circleFrom: CircleFrom;
  onCircleFrom: (c: CircleFrom) => void;
  selectionCount: number;
  onDeleteSelection: () => void;
  /** The colour shown: the first selected shape's, else the colour of the next shapes. */
  color: string;
  onColorPreview: (c: string) => void;
  onColorCommit: (c: string) => void;
  width: number;
  onWidthPreview: (w: number) => void;
  onWidthCommit: (w: number) => void;
  keep: { label: string; title: string; enabled: boolean };
  keeping: boolean;
  onKeep: () => void;
  /** The number of shapes shown. */
  shapeCount: number;
  onClear: () => void;
  onClose: () => void;
}

/** A native "change" listener: a range commits on release, a colour field when its picker closes. */
function useNativeChange(ref: React.RefObject<HTMLInputElement>, fn: (value: string) => void) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const on = () => latest.current(el.value);
    el.addEventListener('change', on);
    return () => el.removeEventListener('change', on);
  });
}

export function DrawingPanel(p: DrawingPanelProps) {
  const selecting = p.selectionCount > 0;
  const drawingTool = p.tool !== 'pan' && p.tool !== 'eraser';
  const showColor = selecting || drawingTool;
  const showWidth = selecting || p.tool !== 'pan';
  const colorRef = useRef<HTMLInputElement>(null);
  const widthRef = useRef<HTMLInputElement>(null);
  useNativeChange(colorRef, (v) => p.onColorCommit(v));
  useNativeChange(widthRef, (v) => p.onWidthCommit(Number(v)));
  const circleMode = CIRCLE_MODES.find((m) => m.id === p.circleFrom) ?? CIRCLE_MODES[0];

  return (
    <div className="vw-panel vw-panel-side dr-panel" role="region" aria-label="Outils de dessin" data-testid="drawing-panel" data-shapes={p.shapeCount}>
      <div className="vw-panel-title">Outils de dessin</div>

      <div className="vw-field">
        <span>Outil</span>
        <div className="dr-tools" role="group" aria-label="Outil">
          {PANEL_TOOLS.map((t) => {
            const Icon = t.icon;
            return (
              <button
                key={t.id}
                type="button"
                className={`dr-tool${p.tool === t.id ? ' dr-tool-on' : ''}`}
                title={t.title}
                aria-pressed={p.tool === t.id}
                data-tool={t.id}
                onClick={() => p.onTool(t.id)}
              >
                <Icon size={16} aria-hidden />
                <span>{t.label}</span>
              </button>
            );
          })}
        </div>
      </div>

      {p.tool === 'circle' && (
        <div className="vw-field">
          <span>Tracer le cercle</span>
          <div className="vw-row" role="group" aria-label="Tracer le cercle">
            {CIRCLE_MODES.map((m) => (
              <button
                key={m.id}
                type="button"
                className={`vw-chip${p.circleFrom === m.id ? ' vw-chip-on' : ''}`}
                aria-pressed={p.circleFrom === m.id}
                onClick={() => p.onCircleFrom(m.id)}
              >
                {m.label}
              </button>
            ))}
          </div>
          <p className="vw-hint">{circleMode.hint}</p>
        </div>
      )}

      {selecting && (
        <div className="dr-selection">
          <span data-testid="drawing-selection-count">{selectionCountText(p.selectionCount)}</span>
          <button type="button" className="vw-chip dr-danger" title="Supprimer les formes sélectionnées (Suppr)" onClick={p.onDeleteSelection}>
            <Trash2 size={13} aria-hidden /> Supprimer
          </button>
        </div>
      )}

      {showColor && (
        <div className="vw-field">
          <span>{selecting ? 'Couleur de la sélection' : 'Couleur'}</span>
          <div className="dr-swatches" role="group" aria-label={selecting ? 'Couleur de la sélection' : 'Couleur'}>
            {DRAW_COLORS.map((c) => (
              <button
                key={c.color}
                type="button"
                className={`dr-swatch${p.color.toLowerCase() === c.color ? ' dr-swatch-on' : ''}`}
                style={{ background: c.color }}
                title={c.label}
                aria-label={c.label}
                aria-pressed={p.color.toLowerCase() === c.color}
                onClick={() => p.onColorCommit(c.color)}
              />
            ))}
          </div>
          <div className="vw-row">
            <input
              ref={colorRef}
              type="color"
              aria-label="Couleur personnalisée"
              value={p.color}
              onChange={(e) => p.onColorPreview(e.target.value)}
            />
            <span className="dr-color-value">{p.color.toUpperCase()}</span>
          </div>
        </div>
      )}

      {showWidth && (
        <label className="vw-field">
          <span>
            {selecting ? 'Épaisseur de la sélection' : 'Épaisseur'} <b>{p.width} px</b>
          </span>
          <input
            ref={widthRef}
            type="range"
            aria-label={selecting ? 'Épaisseur de la sélection' : 'Épaisseur'}
            min={DRAW_WIDTH_MIN}
            max={DRAW_WIDTH_MAX}
            step={1}
            value={p.width}
            onChange={(e) => p.onWidthPreview(Number(e.target.value))}
          />
        </label>
      )}

      <ul className="dr-shortcuts" aria-label="Raccourcis">
        {SHORTCUTS.map((row) => (
          <li key={row.text}>
            <span className="dr-keys">{row.keys.map((x, i) => (x.k ? <kbd key={i}>{x.k}</kbd> : <span key={i}>{x.t}</span>))}</span>
            <span>{row.text}</span>
          </li>
        ))}
      </ul>

      <button
        type="button"
        className="vw-button dr-keep"
        title={p.keep.title}
        disabled={!p.keep.enabled || p.keeping}
        onClick={p.onKeep}
      >
        {p.keeping ? 'Enregistrement…' : p.keep.label}
      </button>
      <div className="vw-row">
        <button type="button" className="vw-button" title="Effacer les dessins de la vue active" disabled={p.shapeCount === 0} onClick={p.onClear}>
          Effacer
        </button>
        <button type="button" className="vw-button" title="Fermer le mode dessin" onClick={p.onClose}>
          Fermer
        </button>
      </div>
    </div>
  );
}
