// The camera card gallery, in the viewer's place: the shots of a source
// (the Canon body's card, the Nikon photo buffer) newest first, 60 at a time
// with lazy thumbnails, a selection, the import of the selected shots into
// the open session one file at a time, their deletion (from the card, or
// from this computer for the buffer; protected files asked about again) and
// the emptying of whole cards. The rules live in ccapiGallery.ts; this
// component only holds the state and draws it.
import { useCallback, useEffect, useRef, useState, type ReactElement } from 'react';
import { createPortal } from 'react-dom';
import { invoke } from '../../foundation/bridge';
import { isTopModal, popModal, pushModal } from '../../app/ui/modalStack';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import { downloadLine, nikonSource } from './nikonGallery';
import { KIND_LABEL, wipeStepText, type CardCapabilities, type Shot, type ThumbnailQueue } from './ccapiCard';
import type { CameraClient } from './ccapiClient';
import {
  canonSource,
  cardDeleteBusy,
  cardDeleteQuestion,
  workstationDeleteQuestion,
  cardDeleteToast,
  clickShot,
  countText,
  filesToImport,
  footerText,
  importToast,
  isCancelled,
  isImported,
  progressText,
  protectedQuestion,
  readMore,
  runImport,
  selectAllNotImported,
  selectedFiles,
  tileTitle,
  type CardSource,
  type SourceProgress,
  wipeToast,
  wipeWarning,
} from './ccapiGallery';
import type { RequestEnv } from './ccapiProfiles';
import './CanonCardGallery.css';

interface GalleryProps {
  sessionId: string | null;
  patientId: string | null;
  deviceName: string;
  /** The photo selected on the session screen: a change while the gallery is idle closes it. */
  selectedPhotoId?: string | null;
  /** Drawn in the viewer's place (else over the page). */
  inline?: boolean;
  onClose: () => void;
  onImported: (row: Record<string, unknown> | null) => void;
  /** True while an import, a deletion or a wipe runs. */
  onBusyChange?: (busy: boolean) => void;
}

interface Props extends GalleryProps {
  client: CameraClient;
  env: RequestEnv;
  isConnected: () => boolean;
}

/** The gallery of the Nikon photo buffer (pictures received when the body connected). */
export function NikonBufferGallery(props: GalleryProps) {
  const [source] = useState(() =>
    nikonSource(
      (c, a) => invoke(c, a ?? {}),
      (event, handler) => listenSafe(event, (e) => handler(e.payload)),
    ),
  );
  return <CardGallery source={source} {...props} />;
}

/** Where the session screen shows a gallery: its viewer area, and what it hears back. */
export interface GalleryHost {
  element: HTMLElement | null;
  selectedPhotoId: string | null;
  /** A gallery shows (the viewer makes room) or went. */
  onShown: (shown: boolean) => void;
  onImported: (row: Record<string, unknown> | null) => void;
  onBusyChange?: (busy: boolean) => void;
}

/** The gallery in the viewer's place when the screen offers one, else over the page. */
export function PlacedGallery({ host, children }: { host?: GalleryHost | null; children: ReactElement }) {
  const onShown = host?.onShown;
  useEffect(() => {
    onShown?.(true);
    return () => onShown?.(false);
  }, [onShown]);
  return host?.element ? createPortal(children, host.element) : children;
}

/** The gallery of a connected Canon body's card. */
export function CanonCardGallery({ client, env, isConnected, ...rest }: Props) {
  const [source] = useState(() => canonSource(client, env, isConnected, (c, a) => invoke(c, a)));
  return <CardGallery source={source} {...rest} />;
}

type Phase = 'loading' | 'ready' | 'error' | 'importing';

function Tile({ shot, queue, selected, imported, onClick }: { shot: Shot; queue: ThumbnailQueue | null; selected: boolean; imported: boolean; onClick: (e: React.MouseEvent) => void }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    if (!queue) return;
    let live = true;
    const ask = () =>
      queue.get(shot.files[0].path).then(
        (u) => live && setSrc(u),
        () => live && setBroken(true),
      );
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') {
      void ask();
      return () => {
        live = false;
      };
    }
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          io.disconnect();
          void ask();
        }
      },
      { rootMargin: '300px' },
    );
    io.observe(el);
    return () => {
      live = false;
      io.disconnect();
    };
  }, [queue, shot]);
  return (
    <button
      ref={ref}
      type="button"
      className={`cap-card-tile${selected ? ' selected' : ''}${imported ? ' imported' : ''}`}
      data-shot={shot.key}
      title={tileTitle(shot, imported)}
      aria-pressed={selected}
      onClick={onClick}
    >
      {src ? <img src={src} alt={shot.stem} /> : broken ? <span className="cap-card-broken">⚠</span> : <span className="cap-card-spin">…</span>}
      {selected && <span className="cap-card-check">✓</span>}
      {imported && <span className="cap-card-done">Déjà importée</span>}
      <span className="cap-card-stem">{shot.stem}</span>
      <span className="cap-card-kinds">
        {shot.files.map((f) => (
          <small key={f.path}>{KIND_LABEL[f.kind]}</small>
        ))}
      </span>
    </button>
  );
}

export function CardGallery(p: GalleryProps & { source: CardSource }) {
  const [phase, setPhase] = useState<Phase>('loading');
  const [shots, setShots] = useState<Shot[]>([]);
  const [more, setMore] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [last, setLast] = useState<string | null>(null);
  const [names, setNames] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number; current: string } | null>(null);
  const [stopping, setStopping] = useState(false);
  const [queue, setQueue] = useState<ThumbnailQueue | null>(null);
  const [caps, setCaps] = useState<CardCapabilities | null>(null);
  const [askDelete, setAskDelete] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [kept, setKept] = useState<string[]>([]);
  const [askWipe, setAskWipe] = useState<string[] | null>(null);
  const source = useRef<CardSource>(p.source);
  const [download, setDownload] = useState<SourceProgress | null>(null);
  const importedIn = useCallback((path: string) => !!p.sessionId && !!source.current.importedIn?.(path, p.sessionId), [p.sessionId]);
  const pages = useRef<AsyncIterator<string[]> | null>(null);
  const reading = useRef<AbortController | null>(null);
  const stopAsked = useRef<string | null>(null);
  const sessionKey = useRef(`${p.sessionId}|${p.patientId}`);
  const currentKey = `${p.sessionId}|${p.patientId}`;

  const read = useCallback(
    async (keepSelection: boolean) => {
      const src = source.current;
      reading.current?.abort();
      const ac = new AbortController();
      reading.current = ac;
      setPhase('loading');
      setError(null);
      if (!keepSelection) {
        setShots([]);
        setSelected(new Set());
      }
      try {
        if (!src.isConnected()) throw new Error("L'appareil n'est plus connecté : reconnectez-le dans le panneau de capture.");
        const photos = (await invoke<{ originalFilename?: string | null }[]>('photo_list_by_session', { sessionId: p.sessionId })) ?? [];
        setNames(new Set(photos.map((x) => (x.originalFilename ?? '').toLowerCase()).filter(Boolean)));
        pages.current = await src.open(ac.signal);
        const r = await readMore(pages.current, []);
        if (ac.signal.aborted) return;
        setShots(r.shots);
        setMore(r.more);
        if (keepSelection) setSelected((s) => new Set([...s].filter((k) => r.shots.some((x) => x.key === k))));
        setQueue((q) => {
          q?.close();
          return src.createThumbnailQueue();
        });
        setCaps(src.cardErase?.() ?? null);
        setPhase('ready');
      } catch (e) {
        if (ac.signal.aborted || isCancelled(e)) return;
        logger.warn(`${src.tag} Carte SD — échec de lecture`, { error: e instanceof Error ? e.message : String(e) });
        setError(src.humanError(e));
        setPhase('error');
      }
    },
    [p.sessionId],
  );

  useEffect(() => {
    void read(false);
    return () => reading.current?.abort();
  }, [read]);

  // Taken away without "Fermer" (the body was disconnected): the reading and thumbnails stop.
  const closed = useRef(false);
  const queueRef = useRef<ThumbnailQueue | null>(null);
  queueRef.current = queue;
  useEffect(
    () => () => {
      if (closed.current) return;
      reading.current?.abort();
      queueRef.current?.close();
      logger.info(`${source.current.tag} Carte SD — fermée`, { ...source.current.counters, reason: 'appareil déconnecté' });
    },
    [],
  );

  const close = useCallback(
    (reason = 'galerie fermée') => {
      closed.current = true;
      reading.current?.abort();
      queue?.close();
      logger.info(`${source.current.tag} Carte SD — fermée`, { ...source.current.counters, reason });
      p.onClose();
    },
    [p, queue],
  );

  // A change of session or patient closes the gallery (an import stops after the current file).
  useEffect(() => {
    if (currentKey === sessionKey.current) return;
    if (phase === 'importing') stopAsked.current = 'séance changée';
    else close();
  }, [currentKey, phase, close]);

  // Busy while an import, a deletion or a wipe runs.
  const working = phase === 'importing' || !!busy;
  const { onBusyChange } = p;
  useEffect(() => {
    onBusyChange?.(working);
  }, [working, onBusyChange]);
  useEffect(() => () => onBusyChange?.(false), [onBusyChange]);

  // Another photo chosen on the screen while the gallery is idle: back to the photo.
  const shownPhoto = useRef(p.selectedPhotoId);
  useEffect(() => {
    if (p.selectedPhotoId === shownPhoto.current) return;
    shownPhoto.current = p.selectedPhotoId;
    if (!working) close();
  }, [p.selectedPhotoId, working, close]);

  // While it shows, the screen's shortcuts (arrows, Suppr, notes) stay off
  // the photos behind it; Escape closes it unless a dialog sits above.
  const modal = useRef<symbol | null>(null);
  useEffect(() => {
    const id = pushModal();
    modal.current = id;
    return () => popModal(id);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && phase !== 'importing' && !busy && modal.current && isTopModal(modal.current)) close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [phase, busy, close]);

  const older = async () => {
    if (!pages.current) return;
    setPhase('loading');
    try {
      const r = await readMore(pages.current, shots);
      setShots(r.shots);
      setMore(r.more);
      setPhase('ready');
    } catch (e) {
      setError(source.current.humanError(e));
      setPhase('error');
    }
  };

  const doImport = async () => {
    const src = source.current;
    const files = filesToImport(shots, selected);
    if (!files.length || !p.sessionId || !p.patientId) return;
    queue?.close();
    setQueue(null);
    setPhase('importing');
    stopAsked.current = null;
    setStopping(false);
    logger.info(`${src.tag} Import carte SD démarré`, { files: files.length });
    const sessionId = p.sessionId;
    const patientId = p.patientId;
    const run = await runImport(files, {
      importFile: (path) => src.importFile(path, sessionId, patientId),
      listen: (event, handler) => listenSafe(event, (e) => handler((e.payload ?? {}) as Record<string, unknown>)),
      stopReason: () => stopAsked.current ?? (sessionKey.current !== `${sessionId}|${patientId}` ? 'séance changée' : !src.isConnected() ? 'appareil déconnecté' : null),
      onProgress: (done, total, current) => setProgress({ done, total, current }),
      wait: (ms) => new Promise((r) => setTimeout(r, ms)),
    });
    const t = importToast(run);
    toast({ title: t.title, description: t.description, variant: t.destructive ? 'destructive' : 'default', duration: t.destructive ? Infinity : undefined });
    p.onImported(run.lastRow);
    setProgress(null);
    close();
  };

  const deleteFromCard = async (paths: string[], removeProtection: boolean) => {
    const src = source.current;
    setAskDelete(false);
    setKept([]);
    if (!src.deleteFromCard || !paths.length) return;
    setBusy(cardDeleteBusy(paths.length));
    try {
      const r = await src.deleteFromCard(paths, removeProtection);
      logger.info(`${src.tag} Carte SD — suppression`, { supprimes: r.deleted.length, proteges: r.protected.length, erreurs: r.errors.length, verrouillee: r.locked });
      const t = cardDeleteToast(r);
      toast({ title: t.title, description: t.description, variant: t.destructive ? 'destructive' : 'default', duration: t.destructive ? Infinity : undefined });
      setKept(r.protected);
      setSelected(new Set());
      setBusy(null);
      await read(true);
    } catch (e) {
      setBusy(null);
      logger.warn(`${src.tag} Carte SD — échec de suppression`, { error: e instanceof Error ? e.message : String(e) });
      setError(src.humanError(e));
      setPhase('error');
    }
  };

  const wipe = async (cards: string[]) => {
    const src = source.current;
    setAskWipe(null);
    if (!src.wipeCards || !cards.length) return;
    setKept([]);
    setBusy('…');
    logger.info(`${src.tag} Carte SD — effacement`, { cartes: cards });
    try {
      const r = await src.wipeCards(cards, (step) => setBusy(wipeStepText(step)));
      logger.info(`${src.tag} Carte SD — effacement terminé`, { restants: r.left, erreurs: r.errors.length, verrouillee: r.locked });
      const t = wipeToast(r);
      toast({ title: t.title, description: t.description, variant: t.destructive ? 'destructive' : 'default', duration: t.destructive ? Infinity : undefined });
      setBusy(null);
      await read(false);
    } catch (e) {
      setBusy(null);
      logger.warn(`${src.tag} Carte SD — échec de l'effacement`, { error: e instanceof Error ? e.message : String(e) });
      setError(src.humanError(e));
      setPhase('error');
    }
  };

  // Deleting from this computer (the device keeps its photos).
  const deleteHere = async () => {
    const src = source.current;
    setAskDelete(false);
    const paths = selectedFiles(shots, selected);
    if (!src.deleteFiles || !paths.length) return;
    setBusy('Suppression…');
    try {
      await src.deleteFiles(paths);
      logger.info(`${src.tag} Carte SD — suppression`, { supprimes: paths.length });
    } catch (e) {
      logger.warn(`${src.tag} Carte SD — échec de suppression`, { error: e instanceof Error ? e.message : String(e) });
      toast({ title: 'Suppression impossible', description: src.humanError(e), variant: 'destructive' });
    }
    setBusy(null);
    setSelected(new Set());
    await read(true);
  };

  // A download from the device: followed while the gallery is open; each
  // new photo received, and the end of the download, read the list again.
  useEffect(() => source.current.subscribeProgress?.(setDownload), []);
  const seen = useRef<{ received: number; active: boolean } | null>(null);
  useEffect(() => {
    if (!download) return;
    const before = seen.current;
    seen.current = { received: download.received, active: download.active };
    if (phase !== 'ready' || !before) return;
    if (download.received !== before.received || (before.active && !download.active)) void read(true);
  }, [download, phase, read]);

  const here = !!source.current.deleteFiles;
  const canDelete = here || (!!caps?.fichiers && !!source.current.deleteFromCard);
  const canWipe = !!caps?.vider && !!source.current.wipeCards;
  const order = shots.map((s) => s.key);
  const gallery = (
      <div className={`cap-card-gallery${p.inline ? ' inline' : ''}`} role="dialog" aria-label="Carte SD" data-testid="card-gallery" data-phase={phase}>
        <header>
          <h4>Carte SD — {p.deviceName}</h4>
          <span data-testid="card-count">{countText(shots.length, more)}</span>
          <button type="button" onClick={() => void read(true)} disabled={working || phase === 'loading'}>
            Actualiser
          </button>
          <button
            type="button"
            title="Sélectionner les prises affichées qui ne sont pas encore dans la séance"
            onClick={() => setSelected(selectAllNotImported(shots, names, importedIn))}
            disabled={phase !== 'ready'}
          >
            Tout sélectionner
          </button>
          <button type="button" onClick={() => setSelected(new Set())} disabled={phase !== 'ready'}>
            Tout désélectionner
          </button>
          {canWipe && (
            <button
              type="button"
              data-testid="card-wipe"
              title="Effacer tout le contenu de la carte du boîtier"
              onClick={() => {
                setAskDelete(false);
                setAskWipe(caps!.cartes);
              }}
              disabled={phase !== 'ready' || working}
            >
              Vider la carte
            </button>
          )}
        </header>
        {download?.active && (
          <div className="cap-buffer" data-testid="card-download">
            {downloadLine(download, source.current.progressLabel?.(download) ?? `${download.received} reçue${download.received > 1 ? 's' : ''}`)}
            <div className="cap-bar">
              <div style={{ width: `${download.currentPct ?? 0}%` }} />
            </div>
          </div>
        )}
        {phase === 'loading' && <div className="muted">Lecture de la carte…</div>}
        {phase === 'error' && (
          <div className="cap-error">
            {error}{' '}
            <button type="button" onClick={() => void read(false)}>
              Réessayer
            </button>
          </div>
        )}
        {phase !== 'loading' && phase !== 'error' && shots.length === 0 && (
          <div className="muted">{download?.active ? 'Les photos arrivent…' : source.current.emptyText}</div>
        )}
        <div className="cap-card-grid">
          {shots.map((s) => (
            <Tile
              key={s.key}
              shot={s}
              queue={queue}
              selected={selected.has(s.key)}
              imported={isImported(s, names, importedIn)}
              onClick={(e) => {
                if (phase !== 'ready') return;
                setSelected(clickShot(selected, order, s.key, last, e.shiftKey));
                setLast(s.key);
              }}
            />
          ))}
        </div>
        {more && phase === 'ready' && (
          <button type="button" onClick={() => void older()}>
            Afficher les plus anciennes
          </button>
        )}
        <footer>
          {phase === 'importing' && progress ? (
            <>
              <span data-testid="card-progress">{progressText(progress.done, progress.total, progress.current, stopping)}</span>
              <progress max={progress.total} value={progress.done} />
              <button
                type="button"
                title="Arrêter après la photo en cours"
                onClick={() => {
                  stopAsked.current = 'arrêt demandé';
                  setStopping(true);
                }}
              >
                Arrêter
              </button>
            </>
          ) : busy ? (
            <span data-testid="card-busy">{busy}</span>
          ) : askWipe && caps ? (
            <span data-testid="card-wipe-question">
              {wipeWarning(caps)}{' '}
              {caps.cartes.length > 1 &&
                caps.cartes.map((c) => (
                  <label key={c}>
                    <input
                      type="checkbox"
                      checked={askWipe.includes(c)}
                      onChange={(e) => setAskWipe((w) => (e.target.checked ? [...(w ?? []), c] : (w ?? []).filter((x) => x !== c)))}
                    />{' '}
                    Carte {c}
                  </label>
                ))}{' '}
              <button type="button" onClick={() => setAskWipe(null)}>
                Annuler
              </button>
              <button type="button" data-testid="card-wipe-confirm" disabled={!askWipe.length} onClick={() => void wipe(askWipe)}>
                Tout effacer
              </button>
            </span>
          ) : askDelete ? (
            <span data-testid="card-delete-question">
              {here ? workstationDeleteQuestion(shots, selected) : cardDeleteQuestion(shots, selected, names, importedIn)}{' '}
              <button type="button" onClick={() => setAskDelete(false)}>
                Annuler
              </button>
              <button
                type="button"
                data-testid="card-delete-confirm"
                onClick={() => void (here ? deleteHere() : deleteFromCard(selectedFiles(shots, selected), false))}
              >
                Supprimer
              </button>
            </span>
          ) : kept.length ? (
            <span data-testid="card-protected">
              {protectedQuestion(kept.length, !!caps?.deprotection)}{' '}
              {caps?.deprotection ? (
                <>
                  <button type="button" onClick={() => setKept([])}>
                    Les garder
                  </button>
                  <button type="button" onClick={() => void deleteFromCard(kept, true)}>
                    Retirer la protection et supprimer
                  </button>
                </>
              ) : (
                <button type="button" onClick={() => setKept([])}>
                  OK
                </button>
              )}
            </span>
          ) : (
            <span data-testid="card-footer">{footerText(shots, selected)}</span>
          )}
          <button type="button" title="Revenir à la photo" onClick={() => close()} disabled={working}>
            Fermer
          </button>
          {canDelete && (
            <button
              type="button"
              data-testid="card-delete"
              onClick={() => {
                setAskWipe(null);
                setAskDelete(true);
              }}
              disabled={phase !== 'ready' || working || selected.size === 0}
            >
              Supprimer
            </button>
          )}
          <button type="button" data-testid="card-import" onClick={() => void doImport()} disabled={phase !== 'ready' || working || selected.size === 0}>
            Importer
          </button>
        </footer>
      </div>
  );
  return p.inline ? gallery : <div className="cap-card-backdrop">{gallery}</div>;
}
