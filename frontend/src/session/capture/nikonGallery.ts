// The Nikon photo buffer as a source of the camera gallery: the pictures
// the back end received when the body connected (taken between two
// sessions), listed newest first, imported one at a time into the open
// session, deleted from this computer only (they stay on the body).
import { assetUrl } from '../../foundation/assets';
import { errorText } from '../../foundation/bridge';
import { newCounters, ThumbnailQueue } from './ccapiCard';
import type { CardSource, SourceProgress } from './ccapiGallery';
import { bufferCountText, type BufferProgress } from './panelRules';

export interface BufferItem {
  id: string;
  filename: string;
  folder?: string | null;
  importedSessions?: string[] | null;
  thumbPath?: string | null;
}

export const NIKON_EMPTY =
  'Aucune photo en attente. Les photos prises entre deux séances arrivent ici à la connexion du boîtier (envoi automatique ou photos sélectionnées pour l\'envoi).';
export const NO_THUMBNAIL = 'Pas de vignette';
export const unknownBufferPhoto = (path: string) => `Photo inconnue dans le tampon : ${path}`;

/** Newest first; each item gets "/" + folder (else "boitier") + "/" + name, a repeated one " (2)", " (3)"… after the folder. */
export function bufferPaths(items: BufferItem[]): Map<string, BufferItem> {
  const out = new Map<string, BufferItem>();
  for (const item of [...items].reverse()) {
    const folder = item.folder || 'boitier';
    let path = `/${folder}/${item.filename}`;
    for (let n = 2; out.has(path); n++) path = `/${folder} (${n})/${item.filename}`;
    out.set(path, item);
  }
  return out;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

export interface BufferSource extends CardSource {
  /** Follows the buffer's download: its state now, then every change. */
  subscribeProgress: (onChange: (p: SourceProgress) => void) => () => void;
  progressLabel: (p: SourceProgress) => string;
}

export function nikonSource(invoke: Invoke, listen: Listen, urlOf: (path: string) => string = assetUrl): BufferSource {
  const counters = newCounters();
  let items = new Map<string, BufferItem>();
  const item = (path: string) => {
    const it = items.get(path);
    if (!it) throw new Error(unknownBufferPhoto(path));
    return it;
  };
  return {
    tag: '[nikon]',
    counters,
    emptyText: NIKON_EMPTY,
    isConnected: () => true,
    humanError: (e) => errorText(e),
    open: async () => {
      counters.requetes++;
      items = bufferPaths((await invoke<BufferItem[]>('nikon_buffer_list')) ?? []);
      const page = [...items.keys()];
      let given = false;
      return {
        next: async () => {
          if (given) return { done: true, value: undefined };
          given = true;
          return { done: false, value: page };
        },
      };
    },
    createThumbnailQueue: () =>
      new ThumbnailQueue(
        async (path) => {
          const it = item(path);
          if (!it.thumbPath) throw new Error(NO_THUMBNAIL);
          return urlOf(it.thumbPath);
        },
        counters,
        4,
      ),
    importFile: async (path, sessionId, patientId) => {
      const it = item(path);
      return (await invoke<Record<string, unknown>[]>('nikon_buffer_import', { id: it.id, sessionId, patientId })) ?? [];
    },
    importedIn: (path, sessionId) => !!items.get(path)?.importedSessions?.includes(sessionId),
    deleteFiles: async (paths) => {
      const ids = [...new Set(paths.map((p) => item(p).id))];
      await invoke<number>('nikon_buffer_delete', { ids });
    },
    subscribeProgress: (onChange) => {
      let live = true;
      let heard = false;
      const offs = [
        listen('nikon-buffer-progress', (p) => {
          heard = true;
          if (p && typeof p === 'object') onChange({ ...(p as BufferProgress), active: true });
        }),
        listen('nikon-buffer-idle', (p) => {
          heard = true;
          onChange({ received: Number(p) || 0, expected: 0, active: false });
        }),
        listen('nikon-event-loop-ended', () => {
          heard = true;
          onChange({ received: 0, expected: 0, active: false });
        }),
      ];
      invoke<BufferProgress | null>('nikon_buffer_status').then(
        (b) => {
          if (live && !heard && b) onChange({ ...b, active: true });
        },
        () => undefined,
      );
      return () => {
        live = false;
        offs.forEach((off) => off());
      };
    },
    progressLabel: (p) => bufferCountText(p),
  };
}

/** The line shown while the body's buffer downloads. */
export function downloadLine(p: SourceProgress, label: string): string {
  const current = p.currentFilename ? ` — en cours : ${p.currentFilename} (${Math.round(p.currentPct ?? 0)} %)` : '…';
  return `Récupération des photos du boîtier : ${label}${current}`;
}
