// The thread of the preview pane: every photo of the selected photo's
// patient (at most 500), session by session. A failure gives an empty thread.
import { useEffect, useMemo, useState } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet } from '../../foundation/storage';
import { DEMO_MODE_KEY, excludeDemoFrom, LIBRARY_LOG, threadSearchParams, type GalleryPhoto, type GallerySearchResult } from './libraryRules';
import { buildThread, type PatientThread } from './libraryView';

export function usePatientThread(patientId: string | null, library: readonly GalleryPhoto[], refresh = 0): PatientThread & { loading: boolean } {
  const [found, setFound] = useState<{ patientId: string; photos: GalleryPhoto[]; truncated: boolean } | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    if (!patientId) {
      setFound(null);
      setLoading(false);
      return;
    }
    let cancelled = false;
    setLoading(true);
    invoke<GallerySearchResult>('gallery_search', { params: threadSearchParams(patientId, excludeDemoFrom(storageGet(DEMO_MODE_KEY))) }).then(
      (r) => {
        if (cancelled) return;
        setFound({ patientId, photos: Array.isArray(r?.photos) ? r.photos : [], truncated: !!r?.hasMore });
        setLoading(false);
      },
      (e: unknown) => {
        if (cancelled) return;
        logger.warn(LIBRARY_LOG.threadFailed, errorText(e));
        setFound({ patientId, photos: [], truncated: false });
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [patientId, refresh]);

  const byId = useMemo(() => new Map(library.map((p) => [p.id, p] as const)), [library]);
  const thread = useMemo(
    () => (found && found.patientId === patientId ? buildThread(found.photos, byId, found.truncated) : { sessions: [], photos: [], truncated: false }),
    [found, patientId, byId],
  );
  return { ...thread, loading: loading || (!!patientId && found?.patientId !== patientId) };
}
