// The practitioner photo editor: a 400 px canvas with a square crop,
// rotation (-90° to 90°) and zoom; "Valider" gives a 300×300 JPEG file.
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../app/ui/Modal';
import { clamp, drawScale } from '../profilePicture/geometry';

const SIZE = 400;

export function PractitionerPhotoEditor({ src, onCancel, onDone }: { src: string; onCancel: () => void; onDone: (f: File) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [crop, setCrop] = useState({ x: 50, y: 50, size: 300 });
  const [deg, setDeg] = useState(0);
  const [zoom, setZoom] = useState(1);
  const drag = useRef<{ x: number; y: number; cx: number; cy: number } | null>(null);
  useEffect(() => {
    const i = new Image();
    i.onload = () => setImg(i);
    i.src = src;
  }, [src]);
  const draw = (ctx: CanvasRenderingContext2D) => {
    if (!img) return;
    const s = drawScale(img.naturalWidth, img.naturalHeight, zoom, SIZE);
    ctx.save();
    ctx.translate(SIZE / 2, SIZE / 2);
    ctx.rotate((deg * Math.PI) / 180);
    ctx.scale(s, s);
    ctx.drawImage(img, -img.naturalWidth / 2, -img.naturalHeight / 2);
    ctx.restore();
  };
  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx) return;
    ctx.fillStyle = '#111';
    ctx.fillRect(0, 0, SIZE, SIZE);
    draw(ctx);
    ctx.fillStyle = 'rgba(0,0,0,0.6)';
    ctx.beginPath();
    ctx.rect(0, 0, SIZE, SIZE);
    ctx.rect(crop.x, crop.y, crop.size, crop.size);
    ctx.fill('evenodd');
    ctx.strokeStyle = '#ffd100';
    ctx.strokeRect(crop.x, crop.y, crop.size, crop.size);
  });
  const keep = (c: { x: number; y: number; size: number }) => ({ size: c.size, x: clamp(c.x, 0, SIZE - c.size), y: clamp(c.y, 0, SIZE - c.size) });
  const validate = () => {
    const out = document.createElement('canvas');
    out.width = 300;
    out.height = 300;
    const ctx = out.getContext('2d');
    if (!ctx || !img) return;
    const k = 300 / crop.size;
    ctx.setTransform(k, 0, 0, k, -crop.x * k, -crop.y * k);
    draw(ctx);
    out.toBlob((b) => b && onDone(new File([b], 'profile.jpg', { type: 'image/jpeg' })), 'image/jpeg', 0.9);
  };
  return (
    <Modal onClose={onCancel} label="Éditer la photo de profil" width={480}>
      <h2>Éditer la photo de profil</h2>
      <canvas
        ref={canvas}
        width={SIZE}
        height={SIZE}
        style={{ width: SIZE, height: SIZE, touchAction: 'none' }}
        onPointerDown={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          drag.current = { x: e.clientX - r.left, y: e.clientY - r.top, cx: crop.x, cy: crop.y };
        }}
        onPointerMove={(e) => {
          if (!drag.current) return;
          const r = e.currentTarget.getBoundingClientRect();
          setCrop(keep({ ...crop, x: drag.current.cx + e.clientX - r.left - drag.current.x, y: drag.current.cy + e.clientY - r.top - drag.current.y }));
        }}
        onPointerUp={() => (drag.current = null)}
      />
      <label>
        Rotation ({deg}°)
        <input type="range" min={-90} max={90} step={1} value={deg} onChange={(e) => setDeg(Number(e.target.value))} />
      </label>
      <label>
        Redimensionnement ({Math.round(zoom * 100)}%)
        <input type="range" min={0.5} max={3} step={0.01} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
      </label>
      <label>
        Taille du recadrage
        <input
          type="range"
          min={80}
          max={360}
          step={1}
          value={crop.size}
          onChange={(e) => {
            const size = Number(e.target.value);
            setCrop(keep({ size, x: crop.x + (crop.size - size) / 2, y: crop.y + (crop.size - size) / 2 }));
          }}
        />
      </label>
      <div className="dialog-actions">
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
        <button type="button" className="primary" disabled={!img} onClick={validate}>
          Valider
        </button>
      </div>
    </Modal>
  );
}
