// The capture tab's content in the session screen. Once opened it stays
// mounted (hidden on the other tabs) so that capture goes on while the
// practitioner looks at the photos; it stops when the session screen goes.
import { useMemo, useRef, type MutableRefObject } from 'react';
import type { PhotoRecord } from '../types';
import { CaptureView } from './CaptureView';
import { scenarioCounter } from './scenarioRules';
import type { PendingSource } from './transfersWait';
import type { GalleryHost } from './CanonCardGallery';
import type { MethodId } from './captureRules';

interface Props {
  visible: boolean;
  sessionId: string | null;
  patientId: string | null;
  patientName?: string;
  initialMethod?: string | null;
  photos: PhotoRecord[];
  scenario: { id: string; name: string; steps: { id: string; name: string }[] } | null;
  guide: { enabled: boolean; currentStep?: unknown } | null;
  onError: (text: string) => void;
  reload: () => unknown;
  /** Filled with the capture's pending count once the tab was opened. */
  pendingRef?: MutableRefObject<PendingSource | null>;
  /** The viewer area, where a camera gallery shows. */
  galleryHost?: GalleryHost | null;
  /** Told whether a capture runs, and with which method. */
  onCaptureState?: (s: { active: boolean; method: MethodId | null; live: boolean }) => void;
}

export function SessionCaptureTab(p: Props) {
  const opened = useRef(false);
  if (p.visible) opened.current = true;
  const counter = useMemo(() => {
    const live = p.photos.filter((x) => !x.deletedAt && !x.isPlaceholder && !x.isSystemRef);
    const guideOn = !!p.scenario && p.guide?.enabled !== false;
    return {
      photoCount: live.length,
      deletedCount: 0,
      scenario: guideOn ? scenarioCounter(p.scenario!.steps, live, p.guide?.currentStep) : null,
    };
  }, [p.photos, p.scenario, p.guide]);
  if (!opened.current) return null;
  return (
    <div style={p.visible ? undefined : { display: 'none' }}>
      <CaptureView
        sessionId={p.sessionId}
        patientId={p.patientId}
        patientName={p.patientName}
        initialMethod={p.initialMethod}
        counter={counter}
        onError={p.onError}
        refreshPhotos={() => void p.reload()}
        pendingRef={p.pendingRef}
        galleryHost={p.galleryHost}
        onCaptureState={p.onCaptureState}
      />
    </div>
  );
}
