// The geometry buttons of the session header: "Recadrer" (then "Appliquer le
// recadrage" and "Annuler le recadrage" while cropping), "Redresser" (then
// "Annuler le redressement") and the "Orientation" menu.
import { Check, Crop, Ruler, X } from 'lucide-react';
import { CROP_TITLES, type OrientationAction } from './cropRules';
import { OrientationMenu } from './OrientationMenu';

export interface CropToolbarProps {
  hasPhoto: boolean;
  /** The comparison mode has its own crop and no straightening. */
  comparison: boolean;
  cropping: boolean;
  straightening: boolean;
  applying: boolean;
  onCrop: () => void;
  onApply: () => void;
  onCancel: () => void;
  onStraighten: () => void;
  onOrientation: (a: OrientationAction) => void;
}

function IconButton({ title, onClick, disabled, selected, children }: { title: string; onClick: () => void; disabled?: boolean; selected?: boolean; children: JSX.Element }) {
  return (
    <button type="button" className={`icon-btn${selected ? ' selected' : ''}`} title={title} aria-label={title} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

export function CropToolbar(p: CropToolbarProps) {
  const off = !p.hasPhoto;
  return (
    <>
      {!p.comparison &&
        (p.cropping ? (
          <>
            <IconButton title={CROP_TITLES.apply} onClick={p.onApply} disabled={p.applying} selected>
              <Check size={17} />
            </IconButton>
            <IconButton title={CROP_TITLES.cancel} onClick={p.onCancel} disabled={p.applying}>
              <X size={17} />
            </IconButton>
          </>
        ) : (
          <IconButton title={CROP_TITLES.crop} onClick={p.onCrop} disabled={off}>
            <Crop size={17} />
          </IconButton>
        ))}
      {!p.comparison &&
        (p.straightening ? (
          <IconButton title={CROP_TITLES.cancelStraighten} onClick={p.onStraighten} selected>
            <Ruler size={17} />
          </IconButton>
        ) : (
          <IconButton title={CROP_TITLES.straighten} onClick={p.onStraighten} disabled={off}>
            <Ruler size={17} />
          </IconButton>
        ))}
      <OrientationMenu disabled={off} onAction={p.onOrientation} />
    </>
  );
}
