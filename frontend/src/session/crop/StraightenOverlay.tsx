// Straightening by two points, over the viewer: a horizontal guide at
// mid-height, the hint of the next click, and once a first point is placed
// the line to the pointer with its axis and its angle off that axis.
import { useSyncExternalStore } from 'react';
import { formatSignedAngle, STRAIGHTEN_HINT_FIRST, STRAIGHTEN_HINT_SECOND, straightenLine } from './cropRules';
import type { CropStore } from './cropStore';
import './crop.css';

export function StraightenOverlay({ store }: { store: CropStore }) {
  const live = useSyncExternalStore(store.subscribe, store.get);
  const { first, pointer, pane } = live;
  const line = first && pointer && (first.x !== pointer.x || first.y !== pointer.y) ? straightenLine(first, pointer) : null;
  return (
    <div className="crop-layer straighten-layer" data-testid="straighten-overlay">
      {pane && (
        <svg className="straighten-svg" width={pane.w} height={pane.h}>
          <line className="straighten-guide" x1={0} y1={pane.h / 2} x2={pane.w} y2={pane.h / 2} />
          {first && pointer && <line className="straighten-line" x1={first.x} y1={first.y} x2={pointer.x} y2={pointer.y} />}
          {first && <circle className="straighten-point" cx={first.x} cy={first.y} r={4} />}
        </svg>
      )}
      <div className="straighten-hint" data-testid="straighten-hint">
        {first ? STRAIGHTEN_HINT_SECOND : STRAIGHTEN_HINT_FIRST}
      </div>
      {line && pointer && (
        <div className="crop-angle-label" data-testid="straighten-label" style={{ left: pointer.x + 14, top: pointer.y + 14 }}>
          {line.axis} {formatSignedAngle(-line.correction)}
        </div>
      )}
    </div>
  );
}
