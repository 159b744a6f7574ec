// The sidebar panel of the healing tool ("Correcteur"): the size, the count
// of spots, and the buttons to remove one, remove all and finish.
import { Slider } from '../adjustments/Slider';
import { HEAL_SIZE_DEFAULT, HEAL_SIZE_MAX, HEAL_SIZE_MIN, healCountText, healSizeHint } from '../drawing/drawingRules';
import '../adjustments/adjustments.css';
import './healing.css';

export interface HealingPanelProps {
  size: number;
  count: number;
  hasSelection: boolean;
  onSize: (size: number) => void;
  onRemove: () => void;
  onClear: () => void;
  onDone: () => void;
}

export function HealingPanel(p: HealingPanelProps) {
  return (
    <div className="adj-panel se-tool-panel hl-panel" aria-label="Correcteur">
      <h2 className="adj-title">Correcteur</h2>
      <p className="adj-hint">Cliquez sur un défaut (bulle, poussière, reflet) : il est remplacé par la zone voisine la plus ressemblante.</p>
      <p className="adj-hint">
        Pour reprendre une correction, glissez le rond pointillé (zone copiée), le bord du rond plein (taille) ou son intérieur (déplacer).
      </p>
      <Slider label="Taille" value={p.size} min={HEAL_SIZE_MIN} max={HEAL_SIZE_MAX} step={0.1} unit="%" defaultValue={HEAL_SIZE_DEFAULT} onChange={p.onSize} />
      <p className="adj-hint">{healSizeHint(p.hasSelection)}</p>
      <div className="hl-count" data-testid="heal-count">
        {healCountText(p.count)}
      </div>
      <div className="hl-actions">
        <button type="button" className="adj-small" title="Retirer la correction sélectionnée (Suppr)" disabled={!p.hasSelection} onClick={p.onRemove}>
          Retirer
        </button>
        <button type="button" className="adj-small" title="Retirer toutes les corrections de cette photo" disabled={p.count === 0} onClick={p.onClear}>
          Tout effacer
        </button>
        <button type="button" className="adj-small" title="Terminer (Échap)" onClick={p.onDone}>
          Terminer
        </button>
      </div>
    </div>
  );
}
