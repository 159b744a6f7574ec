// The header's tool bar while the comparison is on: the crop button opens
// the matched crop (refused with the reference locked), straightening is
// not available, and the quarter turns and mirrors act on the current (top)
// photo through the comparison viewer.
import { useCallback, useRef, useState } from 'react';
import { Check, Crop, RotateCw, Ruler, X } from 'lucide-react';
import { useDismiss } from '../../shared/useDismiss';
import { FloatingPopover } from '../../shared/FloatingPopover';
import { CROP_TITLES, ORIENTATION_LABELS, type OrientationAction } from '../crop/cropRules';

interface Props {
  cropping: boolean;
  onCrop: () => void;
  onApply: () => void;
  onCancel: () => void;
  onRotate: (dir: 'left' | 'right' | '180') => void;
  onFlip: (axis: 'horizontal' | 'vertical') => void;
}

export const STRAIGHTEN_UNAVAILABLE = 'Redressement indisponible en mode comparaison';

const ACTIONS: OrientationAction[] = ['rotate_left', 'rotate_right', 'rotate_180', 'flip_horizontal', 'flip_vertical'];

export function ComparisonToolbar(p: Props) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss([anchor, box], close, open);
  const run = (a: OrientationAction) => {
    setOpen(false);
    if (a === 'rotate_left') p.onRotate('left');
    else if (a === 'rotate_right') p.onRotate('right');
    else if (a === 'rotate_180') p.onRotate('180');
    else p.onFlip(a === 'flip_horizontal' ? 'horizontal' : 'vertical');
  };
  return (
    <>
      {p.cropping ? (
        <>
          <button type="button" className="selected" title={CROP_TITLES.apply} aria-label={CROP_TITLES.apply} onClick={p.onApply}>
            <Check size={15} />
          </button>
          <button type="button" title={CROP_TITLES.cancel} aria-label={CROP_TITLES.cancel} onClick={p.onCancel}>
            <X size={15} />
          </button>
        </>
      ) : (
        <button type="button" title={CROP_TITLES.crop} aria-label={CROP_TITLES.crop} onClick={p.onCrop}>
          <Crop size={15} />
        </button>
      )}
      <button type="button" title={STRAIGHTEN_UNAVAILABLE} aria-label={STRAIGHTEN_UNAVAILABLE} disabled>
        <Ruler size={15} />
      </button>
      <button ref={anchor} type="button" title={CROP_TITLES.orientation} aria-label={CROP_TITLES.orientation} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <RotateCw size={15} />
      </button>
      {open && (
        <FloatingPopover anchor={anchor} boxRef={box} align="right" className="popover se-menu" role="menu">
          {ACTIONS.map((a) => (
            <button key={a} type="button" role="menuitem" onClick={() => run(a)}>
              {ORIENTATION_LABELS[a]}
            </button>
          ))}
        </FloatingPopover>
      )}
    </>
  );
}
