// Progressive regeneration of a session's thumbnails, once per session id:
// the three events are subscribed before the generation is asked for, so
// that no event of a fast back end is missed.
import { useEffect, useState } from 'react';
import { invoke } from '../../foundation/bridge';
import { listen } from '../../foundation/events';
import { logger } from '../../foundation/logger';

export interface ProgressiveThumbnails {
  paths: Record<string, string>;
  loading: boolean;
  completed: number;
  total: number;
}

const IDLE: ProgressiveThumbnails = { paths: {}, loading: false, completed: 0, total: 0 };

interface Generated {
  photoId?: string;
  cachedThumbnailPath?: string;
}
interface Progress {
  sessionId?: string;
  completed?: number;
  total?: number;
}

export function useProgressiveThumbnails(sessionId: string | null): ProgressiveThumbnails {
  const [state, setState] = useState<ProgressiveThumbnails>(IDLE);

  useEffect(() => {
    if (!sessionId) {
      setState(IDLE);
      return;
    }
    let live = true;
    const offs: (() => void)[] = [];
    let finished = false;
    setState({ paths: {}, loading: true, completed: 0, total: 0 });

    const otherSession = (p: Progress | null | undefined) => !!p?.sessionId && p.sessionId !== sessionId;

    const onGenerated = (p: Generated | null | undefined) => {
      if (!live || !p?.photoId || typeof p.cachedThumbnailPath !== 'string') return;
      const id = p.photoId;
      const path = p.cachedThumbnailPath;
      setState((s) => {
        const paths = { ...s.paths, [id]: path };
        if (s.total <= 0) return { ...s, paths };
        const completed = Math.min(s.total, s.completed + 1);
        const done = completed >= s.total;
        if (done && s.loading && !finished) {
          finished = true;
          logger.info('[Progressive Thumbnails] Génération terminée');
        }
        return { paths, completed, total: s.total, loading: done ? false : s.loading };
      });
    };
    const onProgress = (p: Progress | null | undefined) => {
      if (!live || !p || otherSession(p)) return;
      const total = Number(p.total ?? 0);
      const completed = Number(p.completed ?? 0);
      setState((s) => ({ ...s, completed, total, loading: total === 0 ? false : s.loading }));
    };
    const onComplete = (p: Progress | null | undefined) => {
      if (!live || otherSession(p)) return;
      setState((s) => ({ ...s, loading: false }));
    };

    const subscribe = <T,>(name: string, handler: (p: T) => void) =>
      listen<T>(name, (e) => handler(e.payload)).then((off) => {
        if (live) offs.push(off);
        else off();
      });

    (async () => {
      try {
        await Promise.all([
          subscribe<Generated>('thumbnail-generated', onGenerated),
          subscribe<Progress>('thumbnail-progress', onProgress),
          subscribe<Progress>('thumbnail-generation-complete', onComplete),
        ]);
      } catch (e) {
        logger.error('[Progressive Thumbnails] Erreur setup listeners:', e);
        if (live) setState((s) => ({ ...s, loading: false }));
        return;
      }
      if (!live) return;
      logger.info('[Progressive Thumbnails] Démarrage pour session:', sessionId);
      try {
        await invoke('generate_session_thumbnails_progressive', { sessionId });
      } catch (e) {
        logger.error('[Progressive Thumbnails] Erreur génération:', e);
        if (live) setState((s) => ({ ...s, loading: false }));
      }
    })();

    return () => {
      live = false;
      offs.splice(0).forEach((off) => {
        try {
          off();
        } catch {
          /* ignored */
        }
      });
    };
  }, [sessionId]);

  return state;
}
