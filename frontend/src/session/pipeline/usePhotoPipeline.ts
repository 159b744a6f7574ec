// The session screen's background photo pipeline, proxy events, geometry
// migration of the shown photos, memory probe and missing-proxy repair.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { PhotoRecord } from '../types';
import { startHeapProbe } from './heapProbe';
import { PhotoPipeline, type PipelineInputs } from './pipeline';
import { PROXY_CHECK_IDLE, ProxyChecker, type ProxyCheckState } from './proxyCheck';

export type { ProxyCheckState } from './proxyCheck';

export interface PhotoPipelineArgs extends PipelineInputs {
  /** A repaired proxy: the record takes its new generation. */
  onRepaired?: (photoId: string, generation: number | null) => void;
}

export interface PhotoPipelineApi {
  /** "Régénération du proxy…" over the viewer. */
  overlay: boolean;
  /** Context menu "Réparer l'aperçu" / "Alléger l'aperçu". */
  requestManualMigration: (photoId: string) => void;
  proxyCheck: ProxyCheckState;
  /** The viewer reports a missing proxy file. */
  startProxyCheck: (photo: PhotoRecord) => void;
  closeProxyCheck: () => void;
  retryProxyCheck: () => void;
}

export function usePhotoPipeline(args: PhotoPipelineArgs): PhotoPipelineApi {
  const argsRef = useRef(args);
  argsRef.current = args;
  const [overlay, setOverlay] = useState(false);
  const [proxyCheck, setProxyCheck] = useState<ProxyCheckState>(PROXY_CHECK_IDLE);
  const pipeRef = useRef<PhotoPipeline | null>(null);
  const checkerRef = useRef<ProxyChecker | null>(null);

  useEffect(() => {
    const pipe = new PhotoPipeline(() => argsRef.current, setOverlay);
    pipe.start();
    pipeRef.current = pipe;
    const checker = new ProxyChecker(setProxyCheck, () => argsRef.current.onRepaired);
    checkerRef.current = checker;
    const stopProbe = startHeapProbe();
    return () => {
      pipe.dispose();
      checker.dispose();
      stopProbe();
      pipeRef.current = null;
      checkerRef.current = null;
    };
  }, []);

  const { sessionId, captureTabOpen } = args;
  useEffect(() => {
    void pipeRef.current?.rebuild();
  }, [sessionId, captureTabOpen]);

  const slotKey = args.slotPhotoIds.join(',');
  const shownKey = args.shownPhotos.map((p) => `${p.id}:${p.needsGeometryMigration ? 1 : 0}`).join(',');
  useEffect(() => {
    pipeRef.current?.shownChanged();
  }, [args.currentPhotoId, slotKey, shownKey]);

  const requestManualMigration = useCallback((photoId: string) => pipeRef.current?.requestManualMigration(photoId), []);
  const startProxyCheck = useCallback((photo: PhotoRecord) => checkerRef.current?.start(photo.id), []);
  const closeProxyCheck = useCallback(() => checkerRef.current?.close(), []);
  const retryProxyCheck = useCallback(() => checkerRef.current?.retry(), []);

  return { overlay, requestManualMigration, proxyCheck, startProxyCheck, closeProxyCheck, retryProxyCheck };
}
