// The profile-picture dialog: a 380 px canvas with a circular crop,
// rotation and zoom; the 300×300 JPEG is written through the back end.
import { useEffect, useRef, useState } from 'react';
import { bridge, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { Modal } from '../app/ui/Modal';
import { assetUrl } from './Avatar';
import {
  bytesToBase64,
  CANVAS,
  clampCrop,
  cropKey,
  CROP_MAX,
  CROP_MIN,
  drawScale,
  dragCrop,
  editorSource,
  INITIAL_CROP,
  insideCircle,
  OUTPUT,
  outputTransform,
  readStoredCrop,
  resizeCrop,
  rotationLabel,
  ROTATION_LIMIT,
  wheelRotation,
  type Crop,
} from './geometry';

function drawImage(ctx: CanvasRenderingContext2D, img: HTMLImageElement, zoom: number, tenths: number) {
  const s = drawScale(img.naturalWidth, img.naturalHeight, zoom);
  ctx.save();
  ctx.translate(CANVAS / 2, CANVAS / 2);
  ctx.rotate(((tenths / 10) * Math.PI) / 180);
  ctx.scale(s, s);
  ctx.drawImage(img, -img.naturalWidth / 2, -img.naturalHeight / 2);
  ctx.restore();
}

/** JPEG bytes of the circle's square at 300×300: canvas.toBlob first, a data URL otherwise. */
export async function renderOutput(img: HTMLImageElement, crop: Crop, zoom: number, tenths: number): Promise<Uint8Array> {
  const out = document.createElement('canvas');
  out.width = OUTPUT;
  out.height = OUTPUT;
  const ctx = out.getContext('2d');
  if (!ctx) throw new Error('contexte 2D indisponible');
  const t = outputTransform(crop);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, OUTPUT, OUTPUT);
  ctx.setTransform(t.scale, 0, 0, t.scale, t.dx, t.dy);
  drawImage(ctx, img, zoom, tenths);
  try {
    const blob = await new Promise<Blob | null>((res) => out.toBlob(res, 'image/jpeg', 0.9));
    if (blob) return new Uint8Array(await blob.arrayBuffer());
  } catch {
    /* the data-URL path follows */
  }
  const url = out.toDataURL('image/jpeg', 0.9);
  const b64 = url.slice(url.indexOf(',') + 1);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

interface Props {
  patientId: string;
  initialPhotoPath?: string | null;
  sourcePhotoId?: string | null;
  currentPicturePath?: string | null;
  onClose: () => void;
  onSaved: () => void;
}

export function ProfilePictureDialog({ patientId, initialPhotoPath, sourcePhotoId, currentPicturePath, onClose, onSaved }: Props) {
  const stored = readStoredCrop(storageGet(cropKey(patientId)));
  const [picked, setPicked] = useState<string | null>(null);
  const source = picked ?? editorSource(initialPhotoPath, stored, currentPicturePath);
  const reuse = !!stored && source === stored.originalPath;
  const canvas = useRef<HTMLCanvasElement>(null);
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [crop, setCrop] = useState<Crop>(reuse && stored ? stored.crop : INITIAL_CROP);
  const [tenths, setTenths] = useState(reuse && stored ? stored.rotationTenths : 0);
  const [zoom, setZoom] = useState(1);
  const [busy, setBusy] = useState(false);
  const [banner, setBanner] = useState<string | null>(null);
  const drag = useRef<{ x: number; y: number; start: Crop } | null>(null);

  useEffect(() => {
    if (!source) return;
    const i = new Image();
    i.crossOrigin = 'anonymous';
    i.onload = () => setImg(i);
    i.onerror = () => setBanner("Impossible de charger l'image.");
    i.src = source === currentPicturePath ? assetUrl(source, Date.now()) : assetUrl(source);
  }, [source, currentPicturePath]);

  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, CANVAS, CANVAS);
    ctx.fillStyle = '#111';
    ctx.fillRect(0, 0, CANVAS, CANVAS);
    if (img) drawImage(ctx, img, zoom, tenths);
    if (tenths !== 0) {
      ctx.save();
      ctx.strokeStyle = 'rgba(255,255,255,0.25)';
      ctx.setLineDash([4, 4]);
      for (let x = 40; x < CANVAS; x += 40) {
        ctx.beginPath();
        ctx.moveTo(x, 0);
        ctx.lineTo(x, CANVAS);
        ctx.moveTo(0, x);
        ctx.lineTo(CANVAS, x);
        ctx.stroke();
      }
      ctx.strokeStyle = 'rgba(255,209,0,0.6)';
      ctx.beginPath();
      ctx.moveTo(CANVAS / 2, 0);
      ctx.lineTo(CANVAS / 2, CANVAS);
      ctx.moveTo(0, CANVAS / 2);
      ctx.lineTo(CANVAS, CANVAS / 2);
      ctx.stroke();
      ctx.restore();
    }
    const r = crop.width / 2;
    ctx.save();
    ctx.fillStyle = 'rgba(0,0,0,0.6)';
    ctx.beginPath();
    ctx.rect(0, 0, CANVAS, CANVAS);
    ctx.arc(crop.x + r, crop.y + r, r, 0, Math.PI * 2, true);
    ctx.fill('evenodd');
    ctx.strokeStyle = '#ffd100';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(crop.x + r, crop.y + r, r, 0, Math.PI * 2);
    ctx.stroke();
    ctx.restore();
  }, [img, crop, zoom, tenths]);

  const point = (e: React.PointerEvent) => {
    const rect = canvas.current!.getBoundingClientRect();
    return { x: ((e.clientX - rect.left) * CANVAS) / rect.width, y: ((e.clientY - rect.top) * CANVAS) / rect.height };
  };

  const save = async () => {
    if (!img) return;
    setBusy(true);
    setBanner(null);
    let bytes: Uint8Array;
    try {
      bytes = await renderOutput(img, crop, zoom, tenths);
    } catch (e) {
      logger.warn('[Profil] rendu de la photo impossible', String(e));
      setBusy(false);
      window.alert("Erreur lors du traitement de l'image. Veuillez réessayer.");
      return;
    }
    try {
      await invoke('patient_save_profile_picture', {
        patientId,
        imageData: bytesToBase64(bytes),
        extension: 'profile.jpg'.split('.').pop(),
        sourcePhotoId: initialPhotoPath && sourcePhotoId ? sourcePhotoId : null,
      });
      storageSet(cropKey(patientId), JSON.stringify({ crop, rotationTenths: tenths, originalPath: source }));
      dispatchWindowEvent(WindowEvents.profilePictureUpdated, { patientId, version: Date.now() });
      onSaved();
    } catch (e) {
      logger.warn('[Profil] enregistrement impossible', String(e));
      setBanner('Erreur lors de la sauvegarde de la photo de profil.');
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    setBanner(null);
    try {
      await invoke('patient_remove_profile_picture', { patientId });
      dispatchWindowEvent(WindowEvents.profilePictureUpdated, { patientId, version: Date.now() });
      onSaved();
    } catch {
      setBanner('Erreur lors de la suppression de la photo de profil.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal onClose={onClose} labelledBy="pp-title" width={460}>
      <div className="dialog-head">
        <h2 id="pp-title">Éditer la photo de profil patient</h2>
      </div>
      {banner && <div className="form-error">{banner}</div>}
      <div className="pp-editor" style={{ position: 'relative' }}>
        <canvas
          ref={canvas}
          width={CANVAS}
          height={CANVAS}
          data-testid="profile-canvas"
          style={{ width: CANVAS, height: CANVAS, cursor: 'move', touchAction: 'none' }}
          onPointerDown={(e) => {
            const p = point(e);
            if (!insideCircle(crop, p.x, p.y)) return;
            drag.current = { ...p, start: crop };
            e.currentTarget.setPointerCapture?.(e.pointerId);
          }}
          onPointerMove={(e) => {
            if (!drag.current) return;
            const p = point(e);
            setCrop(dragCrop(drag.current.start, p.x - drag.current.x, p.y - drag.current.y));
          }}
          onPointerUp={() => (drag.current = null)}
          onWheel={(e) => setTenths((t) => wheelRotation(t, e.deltaY))}
        />
        {busy && <div className="pp-busy">Enregistrement...</div>}
      </div>
      {!source && (
        <div className="row">
          <span className="muted">Aucune photo choisie.</span>
          <button
            type="button"
            onClick={async () => {
              try {
                const r = await bridge()?.dialog.open({ multiple: false, directory: false, filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp'] }] });
                if (typeof r === 'string' && r) setPicked(r);
              } catch {
                /* the picker closed */
              }
            }}
          >
            Choisir une image…
          </button>
        </div>
      )}
      <div className="pp-controls">
        <label>
          {rotationLabel(tenths)}
          <input type="range" min={-ROTATION_LIMIT} max={ROTATION_LIMIT} step={1} value={tenths} onChange={(e) => setTenths(Number(e.target.value))} />
        </label>
        <label>
          Redimensionnement ({Math.round(zoom * 100)}%)
          <input type="range" min={0.5} max={3} step={0.01} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
        </label>
        <label>
          Taille du recadrage
          <input type="range" min={CROP_MIN} max={CROP_MAX} step={1} value={crop.width} onChange={(e) => setCrop(clampCrop(resizeCrop(crop, Number(e.target.value))))} />
        </label>
      </div>
      <div className="dialog-actions">
        {currentPicturePath && !initialPhotoPath && (
          <button type="button" className="danger" disabled={busy} onClick={() => void remove()}>
            Retirer la photo
          </button>
        )}
        <button type="button" onClick={onClose} disabled={busy}>
          Annuler
        </button>
        <button type="button" className="primary" disabled={busy || !img} onClick={() => void save()}>
          Valider
        </button>
      </div>
    </Modal>
  );
}
