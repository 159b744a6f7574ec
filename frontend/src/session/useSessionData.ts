// The photos of the session screen and what it reads beside them (scenario,
// capture guide, missing slots, board sources), kept up to date by the back
// end's events and the page's window events.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { listenSafe, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import type { PhotoRecord } from './types';
import { newerThumbnail } from './filmstrip/filmstripRules';
import type { MissingSlot as OrderMissingSlot, ScenarioStep } from './rules/order';

export interface Scenario {
  id: string;
  name: string;
  steps: ScenarioStep[];
}
export interface GuideStatus {
  enabled: boolean;
  pinnedStepId?: string | null;
  currentStep?: unknown;
}
/** A step still without a photo, with its grey placeholder. */
export interface MissingSlot extends OrderMissingSlot {
  id: string;
  stepName: string;
  position: number;
}

interface Options {
  sessionId: string | null;
  scenarioId: string | null;
  virtualPhotos: PhotoRecord[] | null;
  captureTabOpen: boolean;
  onError: (text: string) => void;
  /** The current photo's history is to be read again (sync pulled its edits). */
  onEditedPhotos?: (ids: string[]) => void;
  /** A photo arrived by capture into this session. */
  onCaptured?: (photo: PhotoRecord) => void;
}

const log = (m: string, d?: unknown) => logger.info(`[SessionEditor] ${m}`, d);

export interface MediaServed {
  at: Date;
  count: number;
  missingSlots: string[];
}

/** The scenario panel's line of the practice software's last listing. */
export function mediaServedLines(m: MediaServed): [string, string] {
  const hm = `${String(m.at.getHours()).padStart(2, '0')}:${String(m.at.getMinutes()).padStart(2, '0')}`;
  const s = m.count > 1 ? 's' : '';
  const n = m.missingSlots.length;
  const ms = n > 1 ? 's' : '';
  const missing = n ? ` dont ${n} grise${ms} « vue manquante » : ${m.missingSlots.join(', ')}` : '';
  return [`Importé par le logiciel de gestion à ${hm}`, `${m.count} image${s} transmise${s}${missing}`];
}

/** The toast of a practice-software listing; null when it concerns another session. */
export function mediaServedToast(
  p: { sessionId?: string | null; count?: number; missingSlots?: string[] | null },
  sessionId: string | null,
): { title: string; description?: string; variant?: 'destructive' } | null {
  if (p.sessionId && p.sessionId !== sessionId) return null;
  const n = Number(p.count ?? 0);
  const s = n > 1 ? 's' : '';
  const title = `${n} image${s} transmise${s} au logiciel de gestion`;
  const missing = p.missingSlots ?? [];
  if (!missing.length) return { title };
  const m = missing.length;
  const ms = m > 1 ? 's' : '';
  return { title, description: `${m} slot${ms} vide${ms} remplacé${ms} par une image grise : ${missing.join(', ')}`, variant: 'destructive' };
}

export function useSessionData(o: Options) {
  const [photos, setPhotos] = useState<PhotoRecord[]>(o.virtualPhotos ?? []);
  const [loading, setLoading] = useState(!o.virtualPhotos);
  const [scenario, setScenario] = useState<Scenario | null>(null);
  const [guide, setGuide] = useState<GuideStatus | null>(null);
  const [missingSlots, setMissingSlots] = useState<MissingSlot[]>([]);
  const [boardSources, setBoardSources] = useState<Record<string, PhotoRecord[]>>({});
  /** The practice software's last listing of this session's images, with its time. */
  const [mediaServed, setMediaServed] = useState<MediaServed | null>(null);
  const alive = useRef(true);
  const opts = useRef(o);
  opts.current = o;
  const sessionId = o.sessionId;
  const virtual = !!o.virtualPhotos;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The thumbnails made anew (`thumbnail-generated`) in the order they came:
  // a list asked before one of them was made names the file it replaced,
  // which is gone by then, so the newer thumbnail wins over that list.
  const madeThumbs = useRef(new Map<string, { path: string; stamp: number; seq: number }>());
  const thumbSeq = useRef(0);

  const reload = useCallback(async (): Promise<PhotoRecord[] | null> => {
    const sid = opts.current.sessionId;
    const askedAt = thumbSeq.current;
    if (opts.current.virtualPhotos) {
      const ids = photosRef.current.map((p) => p.id).filter((id) => !id.startsWith('missing:'));
      if (!ids.length) return photosRef.current;
      try {
        const fresh = await invoke<PhotoRecord[]>('photo_get_by_ids', { photoIds: ids });
        if (!alive.current) return null;
        const byId = new Map((fresh ?? []).map((p) => [p.id, p]));
        const merged = photosRef.current.map((p) => ({ ...p, ...(byId.get(p.id) ?? {}) }));
        setPhotos(merged);
        return merged;
      } catch (e) {
        logger.info('[SessionEditor] relecture des photos de la sélection :', errorText(e));
        return null;
      }
    }
    if (!sid) return [];
    try {
      const list = (await invoke<PhotoRecord[]>('photo_list_by_session', { sessionId: sid })) ?? [];
      if (!alive.current || opts.current.sessionId !== sid) return null;
      setPhotos((old) => {
        // Keep the page's reload stamps of records the list does not change,
        // and the thumbnails made since the list was asked.
        const stamps = new Map(old.map((p) => [p.id, p]));
        return list.map((p) => newerThumbnail(p, stamps.get(p.id), madeThumbs.current.get(p.id), askedAt));
      });
      return list;
    } catch (e) {
      opts.current.onError(`Erreur lors du chargement des photos: ${errorText(e)}`);
      return null;
    }
  }, []);
  const photosRef = useRef(photos);
  photosRef.current = photos;

  // First load.
  useEffect(() => {
    let cancelled = false;
    if (virtual) {
      setLoading(false);
      void reload();
      return;
    }
    setLoading(true);
    void reload().finally(() => {
      if (!cancelled) setLoading(false);
    });
    return () => {
      cancelled = true;
    };
  }, [sessionId, virtual, reload]);

  const readScenario = useCallback(async () => {
    const id = opts.current.scenarioId;
    if (!id) {
      setScenario(null);
      return;
    }
    try {
      const s = await invoke<Scenario | null>('scenario_get', { id });
      if (alive.current) setScenario(s ?? null);
    } catch (e) {
      logger.warn('[SessionEditor] scénario illisible :', errorText(e));
    }
  }, []);
  const readGuide = useCallback(async () => {
    const sid = opts.current.sessionId;
    if (!sid) return;
    try {
      const g = await invoke<GuideStatus>('capture_guide_status', { sessionId: sid });
      if (alive.current) setGuide(g ?? null);
    } catch (e) {
      logger.warn('[SessionEditor] guide de prise de vue illisible :', errorText(e));
    }
    try {
      const m = await invoke<MissingSlot[]>('scenario_missing_slots', { sessionId: sid });
      if (alive.current) setMissingSlots(m ?? []);
    } catch (e) {
      logger.warn('[SessionEditor] slots manquants illisibles :', errorText(e));
    }
  }, []);
  const readBoards = useCallback(async () => {
    const sid = opts.current.sessionId;
    if (!sid) return;
    try {
      const b = await invoke<Record<string, PhotoRecord[]>>('session_planche_sources', { sessionId: sid });
      if (alive.current) setBoardSources(b ?? {});
    } catch (e) {
      logger.warn('[SessionEditor] sources des planches illisibles :', errorText(e));
    }
  }, []);

  useEffect(() => {
    void readScenario();
  }, [o.scenarioId, readScenario]);
  useEffect(() => {
    if (!sessionId) return;
    void readGuide();
    void readBoards();
  }, [sessionId, readGuide, readBoards]);

  const patchPhoto = useCallback((id: string, patch: Partial<PhotoRecord>) => {
    setPhotos((list) => list.map((p) => (p.id === id ? { ...p, ...patch } : p)));
  }, []);
  const removePhoto = useCallback((id: string) => setPhotos((list) => list.filter((p) => p.id !== id)), []);
  const insertAfter = useCallback((afterId: string, photo: PhotoRecord) => {
    setPhotos((list) => {
      if (list.some((p) => p.id === photo.id)) return list;
      const i = list.findIndex((p) => p.id === afterId);
      const next = [...list];
      next.splice(i < 0 ? next.length : i + 1, 0, photo);
      return next;
    });
  }, []);

  // Back-end events.
  useEffect(() => {
    const offs = [
      listenSafe<{ photoId: string; cachedThumbnailPath: string }>('thumbnail-generated', (e) => {
        const p = e.payload;
        if (!p?.photoId) return;
        const stamp = Date.now();
        madeThumbs.current.set(p.photoId, { path: p.cachedThumbnailPath, stamp, seq: ++thumbSeq.current });
        patchPhoto(p.photoId, { cachedThumbnailPath: p.cachedThumbnailPath, reloadStamp: stamp });
      }),
      listenSafe<{ sessionId?: string | null; count?: number; missingSlots?: string[] }>('vdds:media_served', (e) => {
        const p = e.payload ?? {};
        const t = mediaServedToast(p, opts.current.sessionId);
        if (!t) return;
        toast(t);
        setMediaServed({ at: new Date(), count: Number(p.count ?? 0), missingSlots: p.missingSlots ?? [] });
      }),
      listenSafe<Record<string, unknown>>('ingest:done', (e) => {
        if (!opts.current.captureTabOpen) return;
        const p = e.payload ?? {};
        const photoId = String(p.photoId ?? p.id ?? '');
        if (!photoId || p.sessionId !== opts.current.sessionId) return;
        if (photosRef.current.some((x) => x.id === photoId)) return;
        const rec: PhotoRecord = {
          id: photoId,
          sessionId: String(p.sessionId),
          filename: (p.filename as string) ?? null,
          proxyPath: (p.proxyPath as string) ?? null,
          thumbPath: (p.thumbPath as string) ?? null,
          width: (p.width as number) ?? null,
          height: (p.height as number) ?? null,
          exifJson: (p.exif as PhotoRecord['exifJson']) ?? null,
          createdAt: new Date().toISOString(),
          scenarioStepId: (p.scenarioStepId as string) ?? null,
          scenarioStepName: (p.scenarioStepName as string) ?? null,
          scenarioStepPosition: (p.scenarioStepPosition as number) ?? null,
        };
        setPhotos((list) => (list.some((x) => x.id === photoId) ? list : [...list, rec]));
        opts.current.onCaptured?.(rec);
        void readGuide();
        if (rec.scenarioStepId) void reload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [patchPhoto, readGuide, reload]);

  // Window events.
  useEffect(() => {
    const onScenarios = () => void readScenario();
    const onCreated = (e: Event) => {
      const d = (e as CustomEvent<{ sessionId?: string }>).detail;
      if (d?.sessionId && d.sessionId === opts.current.sessionId) void readBoards();
    };
    const onSync = (e: Event) => {
      const d = (e as CustomEvent<{ editedPhotos?: string[] } | null>).detail;
      log('synchronisation appliquée : relecture des photos');
      void reload();
      if (d?.editedPhotos?.length) opts.current.onEditedPhotos?.(d.editedPhotos);
    };
    window.addEventListener(WindowEvents.scenariosChanged, onScenarios);
    window.addEventListener(WindowEvents.sessionCreated, onCreated);
    window.addEventListener(WindowEvents.syncApplied, onSync);
    return () => {
      window.removeEventListener(WindowEvents.scenariosChanged, onScenarios);
      window.removeEventListener(WindowEvents.sessionCreated, onCreated);
      window.removeEventListener(WindowEvents.syncApplied, onSync);
    };
  }, [readScenario, readBoards, reload]);

  return {
    photos,
    setPhotos,
    loading,
    reload,
    patchPhoto,
    removePhoto,
    insertAfter,
    scenario,
    guide,
    readGuide,
    missingSlots,
    boardSources,
    mediaServed,
  };
}
