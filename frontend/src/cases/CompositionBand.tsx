// The composition band at the foot of the photo library: photos gathered from
// one or several patients, turned into a clinical case, a board, or sent.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { assetUrl } from '../foundation/assets';
import { storageGet, storageRemove, storageSet } from '../foundation/storage';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { dropSide, pointIn, trackPointerDrag } from './bandDrag';
import { BandDeviceSend } from './BandDeviceSend';
import { CaseDialog } from './CaseDialog';
import { SendCaseButton } from '../envoi/SendDialog';
import { addPhotos, bandSubtitle, bandTitle, caseTrayMemory, clampTrayHeight, readTrayHeight, removePhoto, reorder, TRAY_HEIGHT_KEY, type TrayPhoto } from './caseRules';
import '../boards/boards.css';

export function useCaseTray() {
  return useSyncExternalStore(caseTrayMemory.subscribe, caseTrayMemory.get, caseTrayMemory.get);
}

const PHOTO_TYPE = 'application/x-ostrel-photo';
const GRID_TILE = '.lib-tile .fs-item[data-photo-id]';

/** The record of a photo dropped on the band: the grid's selection has it, else the catalog. */
async function trayRecord(id: string, known: TrayPhoto[]): Promise<TrayPhoto | null> {
  const have = known.find((p) => p.id === id);
  if (have) return have;
  try {
    const list = await invoke<TrayPhoto[]>('photo_get_by_ids', { photoIds: [id] });
    return (Array.isArray(list) ? list : []).find((p) => p.id === id) ?? null;
  } catch (e) {
    logger.warn('[CompositionBand] photo_get_by_ids:', errorText(e));
    return null;
  }
}

export function CompositionBand({
  selection,
  shownSessionSpecialty,
  onSelectPhoto,
  onBoard,
}: {
  /** The selected photos of the grid (else the current one), for "Ajouter la sélection". */
  selection: TrayPhoto[];
  shownSessionSpecialty: string | null;
  onSelectPhoto?: (id: string, ctrl: boolean) => void;
  /** "Planche": the export screen in board mode with the band's photos. */
  onBoard: (photos: TrayPhoto[]) => void;
}) {
  const tray = useCaseTray();
  const [height, setHeight] = useState<number | null>(() => readTrayHeight(storageGet(TRAY_HEIGHT_KEY)));
  const [dialog, setDialog] = useState(false);
  const [over, setOver] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const count = tray.photos.length;
  const editing = tray.editing;

  useEffect(() => {
    const el = list.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [count]);

  // Grid tiles dragged onto the band: pointer drags that start after 6 px.
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const tile = e.target.closest(GRID_TILE) as HTMLElement | null;
      if (!tile || e.target.closest('button, input, textarea, select')) return;
      const id = tile.dataset.photoId!;
      trackPointerDrag({
        x: e.clientX,
        y: e.clientY,
        ghostSrc: tile.querySelector('img')?.getAttribute('src') ?? null,
        onMove: (x, y) => setOver(pointIn(section.current, x, y)),
        onEnd: () => setOver(false),
        onDrop: (x, y) => {
          if (!pointIn(section.current, x, y)) return;
          void trayRecord(id, selectionRef.current).then((p) => p && caseTrayMemory.set(addPhotos(caseTrayMemory.get(), [p])));
        },
      });
    };
    document.addEventListener('pointerdown', down, true);
    return () => document.removeEventListener('pointerdown', down, true);
  }, []);

  // Band items dragged to another place in the band.
  const startItemDrag = (e: React.PointerEvent, id: string, src: string) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest('button'))) return;
    trackPointerDrag({
      x: e.clientX,
      y: e.clientY,
      ghostSrc: src || null,
      onMove: (x, y) => setOver(pointIn(list.current, x, y)),
      onEnd: () => setOver(false),
      onDrop: (x, y) => {
        const under = [...(list.current?.querySelectorAll<HTMLElement>('.case-band-item') ?? [])].find((el) => pointIn(el, x, y));
        const target = under?.dataset.photoId;
        if (!under || !target || target === id) return;
        const r = under.getBoundingClientRect();
        caseTrayMemory.set(reorder(caseTrayMemory.get(), id, target, dropSide(r.left, r.width, x) === 'after'));
      },
    });
  };

  const startResize = (e: React.PointerEvent) => {
    const startY = e.clientY;
    const box = (e.currentTarget.parentElement?.parentElement as HTMLElement | null)?.getBoundingClientRect().height ?? 600;
    const start = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect().height;
    let last = start;
    const move = (ev: PointerEvent) => {
      last = clampTrayHeight(start + (startY - ev.clientY), box);
      setHeight(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      storageSet(TRAY_HEIGHT_KEY, String(Math.round(last)));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  return (
    <section
      ref={section}
      className={`case-band ${over ? 'over' : ''}`}
      aria-label={bandTitle(editing)}
      data-testid="case-band"
      style={height ? { height } : undefined}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const id = e.dataTransfer.getData(PHOTO_TYPE);
        if (!id) return;
        e.preventDefault();
        void trayRecord(id, selectionRef.current).then((p) => p && caseTrayMemory.set(addPhotos(caseTrayMemory.get(), [p])));
      }}
    >
      <div
        className="case-band-grip"
        onPointerDown={startResize}
        onDoubleClick={() => {
          setHeight(null);
          storageRemove(TRAY_HEIGHT_KEY);
        }}
      />
      <div className="case-band-head">
        <strong>{bandTitle(editing)}</strong>
        <span className="sub">{bandSubtitle(editing, count, true)}</span>
        <div className="board-spacer" />
        <button type="button" disabled={selection.length === 0} onClick={() => caseTrayMemory.set(addPhotos(caseTrayMemory.get(), selection))}>
          Ajouter la sélection
        </button>
        {editing ? (
          <>
            <button type="button" onClick={() => caseTrayMemory.reset()}>
              Annuler
            </button>
            <button type="button" className="primary" disabled={count === 0} title={count === 0 ? 'Un cas clinique garde au moins une photo' : undefined} onClick={() => setDialog(true)}>
              Enregistrer le cas
            </button>
          </>
        ) : (
          count > 0 && (
            <>
              <button type="button" onClick={() => caseTrayMemory.set({ ...caseTrayMemory.get(), photos: [] })}>
                Vider
              </button>
              <button type="button" className="primary" onClick={() => setDialog(true)}>
                Créer un cas
              </button>
            </>
          )
        )}
        {count > 0 && (
          <button type="button" title="Ouvrir l'export en mode planche avec ces photos" onClick={() => onBoard(tray.photos)}>
            Planche
          </button>
        )}
        <SendCaseButton photoIds={tray.photos.map((p) => p.id)} title={editing?.title ?? ''} />
        {count > 0 && <BandDeviceSend photoIds={tray.photos.map((p) => p.id)} />}
      </div>
      <div className="case-band-items" ref={list}>
        {tray.photos.map((p, i) => {
          const thumb = p.cachedThumbnailPath || p.thumbPath;
          const src = thumb ? `${assetUrl(String(thumb))}${p.reloadStamp ? `?v=${p.reloadStamp}` : ''}` : '';
          return (
            <div
              key={p.id}
              className="case-band-item"
              data-photo-id={p.id}
              title={`${p.patientName ?? ''} — ${String(p.originalFilename ?? p.filename ?? p.id)}\nCtrl ou ⌘ + clic : ajouter ou retirer de la sélection`}
              onPointerDown={(e) => startItemDrag(e, p.id, src)}
              onClick={(e) => onSelectPhoto?.(p.id, e.ctrlKey || e.metaKey)}
            >
              {src && <img src={src} alt="" draggable={false} />}
              <span className="num">{i + 1}</span>
              <button
                type="button"
                className="rm"
                aria-label="Retirer de la composition"
                title="Retirer de la composition"
                onClick={(e) => {
                  e.stopPropagation();
                  caseTrayMemory.set(removePhoto(caseTrayMemory.get(), p.id));
                }}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      {dialog && <CaseDialog photos={tray.photos} editing={editing} shownSessionSpecialty={shownSessionSpecialty} onClose={() => setDialog(false)} onSaved={() => caseTrayMemory.reset()} />}
    </section>
  );
}
