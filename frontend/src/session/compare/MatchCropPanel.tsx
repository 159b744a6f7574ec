// The sidebar panel of the matched crop (comparison mode, lock off): the
// crop formats, the orientation switch, and apply or cancel.
import { Check, RectangleHorizontal, RectangleVertical, X } from 'lucide-react';
import {
  CROP_FORMATS,
  CROP_TITLES,
  chooseFormat,
  formatLabel,
  ORIENTATION_TITLES,
  orientationSwitchEnabled,
  toggleOrientation,
  type FormatState,
} from '../crop/cropRules';

export type MatchFormat = FormatState;

/** The crop tool starts on "Original". */
export function initialMatchFormat(): MatchFormat {
  return { cropAspectRatio: 'original', cropNumericRatio: 'original', customWidth: '', customHeight: '', vertical: false };
}

interface Props {
  format: MatchFormat;
  onFormat: (f: MatchFormat) => void;
  onApply: () => void;
  onCancel: () => void;
}

export function MatchCropPanel({ format, onFormat, onApply, onCancel }: Props) {
  const canTurn = orientationSwitchEnabled(format.cropAspectRatio);
  return (
    <section className="cmp-crop-panel" aria-label="Recadrage des deux images">
      <h3 className="cmp-title">Recadrage des deux images</h3>
      <p className="cmp-text">Le cadre s'applique aux deux photos : tracez-le, déplacez-le ou tirez ses poignées, puis appliquez (Entrée).</p>
      <div className="cmp-label">Format</div>
      <div className="cmp-formats">
        {CROP_FORMATS.filter((f) => f.id !== 'custom').map((f) => (
          <button
            key={f.id}
            type="button"
            className={format.cropAspectRatio === f.id ? 'selected' : ''}
            aria-pressed={format.cropAspectRatio === f.id}
            onClick={() => onFormat(chooseFormat(format, f.id))}
          >
            {formatLabel(f.id, format.vertical)}
          </button>
        ))}
      </div>
      <div className="cmp-row">
        <button
          type="button"
          disabled={!canTurn}
          title={canTurn ? (format.vertical ? ORIENTATION_TITLES.horizontal : ORIENTATION_TITLES.vertical) : ORIENTATION_TITLES.disabled}
          onClick={() => onFormat(toggleOrientation(format))}
        >
          {format.vertical ? <RectangleVertical size={15} /> : <RectangleHorizontal size={15} />}
          {format.vertical ? 'Portrait' : 'Paysage'}
        </button>
      </div>
      <div className="cmp-row cmp-crop-actions">
        <button type="button" className="primary" title={CROP_TITLES.apply} onClick={onApply}>
          <Check size={15} /> Appliquer
        </button>
        <button type="button" title={CROP_TITLES.cancel} onClick={onCancel}>
          <X size={15} /> Annuler
        </button>
      </div>
    </section>
  );
}
