// The "Calques" block at the top of the adjustments panel: the photo's zones
// (add, select, rename, hide, delete) and, for the selected zone, the brush
// and colour controls, its opacity and the "Effacer la zone" button.
import { useState, type KeyboardEvent, type ReactNode } from 'react';
import { Brush, Droplet, Eraser, Eye, EyeOff, Image as ImageIcon, Pencil, Pipette, Trash2 } from 'lucide-react';
import { Slider } from '../adjustments/Slider';
import {
  canAddMask,
  DEFAULT_COLOR_TOLERANCE,
  effectiveMode,
  isMaskEmpty,
  MASK_LIMIT_TITLE,
  MASK_NAME_MAX,
  maskIsInactive,
  maskOpacityText,
  maskRowTitle,
  maskToolHint,
  selectedMaskHint,
  visibilityTitle,
  type LocalMask,
  type MaskKind,
  type MaskToolState,
} from './maskRules';
import { useEditPreview, type EditPreviewReport } from './useEditPreview';
import './masks.css';

export interface MaskLayersPanelProps {
  masks: LocalMask[];
  /** The selected mask (only while the masking tool is on). */
  selected: LocalMask | null;
  tool: MaskToolState;
  disabled?: boolean;
  onToolChange: (patch: Partial<MaskToolState>) => void;
  onAdd: (kind: MaskKind) => void;
  onSelect: (id: string) => void;
  onWholePhoto: () => void;
  onRename: (id: string, text: string) => void;
  onToggleVisible: (id: string) => void;
  onDelete: (id: string) => void;
  onUpdate: (id: string, fn: (m: LocalMask) => LocalMask) => void;
  onClear: (id: string) => void;
  onEditPreview?: EditPreviewReport;
}

const ADD_TITLES: Record<MaskKind, string> = {
  brush: 'Nouvelle zone peinte au pinceau',
  color: 'Nouvelle zone choisie par sa couleur',
};

/** An icon button of a zone's row: acts without selecting the row. */
function RowButton({ title, onClick, children }: { title: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="adj-icon"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

function NameField({ mask, onDone }: { mask: LocalMask; onDone: (text: string | null) => void }) {
  const [text, setText] = useState(mask.name);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      onDone(text);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onDone(null);
    }
  };
  return (
    <input
      className="mk-name-field"
      type="text"
      aria-label="Nom de la zone"
      maxLength={MASK_NAME_MAX}
      autoFocus
      value={text}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={() => onDone(text)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
    />
  );
}

export function MaskLayersPanel(p: MaskLayersPanelProps) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const opacityPreview = useEditPreview('opacity', p.onEditPreview);
  const canAdd = canAddMask(p.masks) && !p.disabled;
  const atLimit = !canAddMask(p.masks);
  const sel = p.selected;
  const mode = effectiveMode(p.tool, sel);

  const finishRename = (id: string, text: string | null) => {
    setRenaming((r) => (r === id ? null : r));
    if (text !== null) p.onRename(id, text);
  };

  const toolButton = (label: string, icon: ReactNode, active: boolean, patch: Partial<MaskToolState>) => (
    <button
      type="button"
      className={`adj-small${active ? ' selected' : ''}`}
      aria-pressed={active}
      onClick={() => p.onToolChange(patch)}
    >
      {icon}
      <span>{label}</span>
    </button>
  );

  return (
    <section className="mk-layers" aria-label="Calques">
      <div className="mk-head">
        <h3 className="mk-title">Calques</h3>
        <div className="mk-add">
          {(['brush', 'color'] as MaskKind[]).map((kind) => (
            <button
              key={kind}
              type="button"
              className="adj-small"
              title={atLimit ? MASK_LIMIT_TITLE : ADD_TITLES[kind]}
              disabled={!canAdd}
              onClick={() => p.onAdd(kind)}
            >
              {kind === 'brush' ? <Brush size={13} aria-hidden="true" /> : <Droplet size={13} aria-hidden="true" />}
              <span>{kind === 'brush' ? 'Pinceau' : 'Couleur'}</span>
            </button>
          ))}
        </div>
      </div>
      <ul className="mk-rows" role="listbox" aria-label="Zones">
        <li
          className={`mk-row${sel ? '' : ' selected'}`}
          role="option"
          aria-selected={!sel}
          title="Régler toute la photo"
          onClick={() => p.onWholePhoto()}
        >
          <ImageIcon size={14} aria-hidden="true" />
          <span className="mk-name">Photo entière</span>
        </li>
        {p.masks.map((m) => {
          const isSel = sel?.id === m.id;
          const inactive = maskIsInactive(m);
          return (
            <li
              key={m.id}
              className={`mk-row${isSel ? ' selected' : ''}${inactive ? ' inactive' : ''}${m.visible ? '' : ' hidden-effect'}`}
              role="option"
              aria-selected={isSel}
              data-mask-id={m.id}
              onClick={() => p.onSelect(m.id)}
            >
              {m.kind === 'brush' ? <Brush size={14} aria-hidden="true" /> : <Droplet size={14} aria-hidden="true" />}
              {renaming === m.id ? (
                <NameField mask={m} onDone={(text) => finishRename(m.id, text)} />
              ) : (
                <span
                  className="mk-name"
                  title={maskRowTitle(m)}
                  onDoubleClick={(e) => {
                    e.stopPropagation();
                    setRenaming(m.id);
                  }}
                >
                  {m.name}
                </span>
              )}
              {maskOpacityText(m) && <span className="mk-opacity">{maskOpacityText(m)}</span>}
              <RowButton title="Renommer cette zone" onClick={() => setRenaming(m.id)}>
                <Pencil size={13} />
              </RowButton>
              <RowButton title={visibilityTitle(m)} onClick={() => p.onToggleVisible(m.id)}>
                {m.visible ? <Eye size={13} /> : <EyeOff size={13} />}
              </RowButton>
              <RowButton title="Supprimer cette zone" onClick={() => p.onDelete(m.id)}>
                <Trash2 size={13} />
              </RowButton>
            </li>
          );
        })}
      </ul>
      {p.masks.length === 0 && (
        <p className="adj-hint">Une zone se règle à part : éclaircir les dents du fond, calmer la rougeur d'une gencive…</p>
      )}
      {sel && (
        <div className="mk-selected">
          <div className="mk-tools">
            {sel.kind === 'color' && toolButton('Couleur', <Pipette size={13} aria-hidden="true" />, mode === 'pick', { mode: 'pick' })}
            {toolButton(
              sel.kind === 'color' ? 'Limiter' : 'Peindre',
              <Brush size={13} aria-hidden="true" />,
              mode === 'paint' && !p.tool.erase,
              { mode: 'paint', erase: false },
            )}
            {toolButton('Gomme', <Eraser size={13} aria-hidden="true" />, mode === 'paint' && p.tool.erase, { mode: 'paint', erase: true })}
          </div>
          <p className="adj-hint mk-tool-hint">{maskToolHint(sel, { ...p.tool, mode })}</p>
          {sel.kind === 'color' && sel.color && (
            <Slider
              label="Tolérance"
              value={sel.color.tolerance}
              min={2}
              max={40}
              step={1}
              defaultValue={DEFAULT_COLOR_TOLERANCE}
              onChange={(v) => p.onUpdate(sel.id, (m) => (m.color ? { ...m, color: { ...m.color, tolerance: v } } : m))}
            />
          )}
          {mode === 'paint' && (
            <>
              <Slider label="Taille" value={p.tool.size} min={0.5} max={25} step={0.5} unit="%" defaultValue={6} onChange={(v) => p.onToolChange({ size: v })} />
              <Slider label="Dureté" value={p.tool.hardness} min={0} max={100} step={1} defaultValue={40} onChange={(v) => p.onToolChange({ hardness: v })} />
              {sel.kind === 'brush' && (
                <>
                  <label
                    className="mk-check"
                    title="Le pinceau suit la couleur sous son centre et s'arrête aux forts écarts (bord d'une dent, gencive)"
                  >
                    <input type="checkbox" checked={p.tool.respectColor} onChange={(e) => p.onToolChange({ respectColor: e.target.checked })} />
                    <span>Respecter les couleurs</span>
                  </label>
                  {p.tool.respectColor && (
                    <Slider
                      label="Tolérance"
                      value={p.tool.colorTolerance}
                      min={4}
                      max={40}
                      step={1}
                      defaultValue={DEFAULT_COLOR_TOLERANCE}
                      onChange={(v) => p.onToolChange({ colorTolerance: v })}
                    />
                  )}
                </>
              )}
            </>
          )}
          <div className="mk-opacity-control" {...opacityPreview}>
            <Slider
              label="Opacité"
              value={sel.opacity}
              min={0}
              max={100}
              step={1}
              unit="%"
              defaultValue={100}
              onChange={(v) => p.onUpdate(sel.id, (m) => ({ ...m, opacity: v }))}
            />
          </div>
          <label className="mk-check">
            <input type="checkbox" checked={sel.invert} onChange={(e) => p.onUpdate(sel.id, (m) => ({ ...m, invert: e.target.checked }))} />
            <span>Inverser (tout sauf la zone)</span>
          </label>
          <label className="mk-check">
            <input type="checkbox" checked={p.tool.showOverlay} onChange={(e) => p.onToolChange({ showOverlay: e.target.checked })} />
            <span>Afficher la zone (O)</span>
          </label>
          <button
            type="button"
            className="adj-small mk-clear"
            title="Recommencer cette zone : la zone, son opacité et ses réglages reviennent à zéro"
            disabled={isMaskEmpty(sel)}
            onClick={() => p.onClear(sel.id)}
          >
            Effacer la zone
          </button>
          <p className="adj-hint">{selectedMaskHint(sel.name)}</p>
        </div>
      )}
    </section>
  );
}
