// The composition band at the foot of the photo library: photos gathered from
// one or several patients, turned into a clinical case, a board, or sent.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { assetUrl } from '../foundation/assets';
import { storageGet, storageRemove, storageSet } from '../foundation/storage';
import { CompositionView, type BoardPhoto } from '../boards/CompositionView';
import { CaseDialog } from './CaseDialog';
import { addPhotos, bandSubtitle, bandTitle, caseTrayMemory, clampTrayHeight, readTrayHeight, removePhoto, reorder, TRAY_HEIGHT_KEY, type TrayPhoto } from './caseRules';
import '../boards/boards.css';

export function useCaseTray() {
  return useSyncExternalStore(caseTrayMemory.subscribe, caseTrayMemory.get, caseTrayMemory.get);
}

const ITEM_TYPE = 'application/x-ostrel-tray-item';

export function CompositionBand({
  selection,
  shownSessionSpecialty,
  onSelectPhoto,
}: {
  /** The selected photos of the grid (else the current one), for "Ajouter la sélection". */
  selection: TrayPhoto[];
  shownSessionSpecialty: string | null;
  onSelectPhoto?: (id: string, ctrl: boolean) => void;
}) {
  const tray = useCaseTray();
  const [height, setHeight] = useState<number | null>(() => readTrayHeight(storageGet(TRAY_HEIGHT_KEY)));
  const [dialog, setDialog] = useState(false);
  const [board, setBoard] = useState(false);
  const [over, setOver] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const count = tray.photos.length;
  const editing = tray.editing;

  useEffect(() => {
    const el = list.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [count]);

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
      className={`case-band ${over ? 'over' : ''}`}
      aria-label={bandTitle(editing)}
      data-testid="case-band"
      style={height ? { height } : undefined}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={() => setOver(false)}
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
          <button type="button" title="Ouvrir l'export en mode planche avec ces photos" onClick={() => setBoard(true)}>
            Planche
          </button>
        )}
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
              draggable
              title={`${p.patientName ?? ''} — ${String(p.originalFilename ?? p.filename ?? p.id)}\nCtrl ou ⌘ + clic : ajouter ou retirer de la sélection`}
              onDragStart={(e) => e.dataTransfer.setData(ITEM_TYPE, p.id)}
              onDrop={(e) => {
                const id = e.dataTransfer.getData(ITEM_TYPE);
                if (!id) return;
                e.preventDefault();
                const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                caseTrayMemory.set(reorder(caseTrayMemory.get(), id, p.id, e.clientX > r.left + r.width / 2));
              }}
              onClick={(e) => onSelectPhoto?.(p.id, e.ctrlKey || e.metaKey)}
            >
              {src && <img src={src} alt="" />}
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
      {board && (
        <div className="board-overlay">
          <CompositionView photos={tray.photos as BoardPhoto[]} onClose={() => setBoard(false)} />
        </div>
      )}
    </section>
  );
}
