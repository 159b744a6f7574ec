// One cell of the board: its photo (the thumbnail dimmed with a spinner until
// the developed preview arrives), the blur zones mapped through the cell's
// letterboxing, zone drawing, and the drops from the tray or another cell.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { assetUrl } from '../foundation/assets';
import { containBox, detectionPending, pendingBlurPx, photoToCell, zoneFromDrag } from './boardEdit';
import type { BoardSlot, Rect } from './boardRules';

export const PHOTO_TYPE = 'application/x-ostrel-photo';
export const FROM_SLOT_TYPE = 'application/x-ostrel-fromslot';

interface Props {
  slot: BoardSlot;
  rect: Rect;
  /** the cell's size on screen, px */
  px: { w: number; h: number };
  background: string;
  preview: string | undefined;
  thumb: string | null;
  strength: number;
  drawMode: boolean;
  onAspect: (aspect: number) => void;
  aspect: number | undefined;
  onDropPhoto: (photoId: string) => void;
  onDropFromSlot: (from: number) => void;
  onRemove: () => void;
  onZone: (zone: Rect) => void;
}

export function BoardCell({ slot, rect, px, background, preview, thumb, strength, drawMode, aspect, onAspect, onDropPhoto, onDropFromSlot, onRemove, onZone }: Props) {
  const [drawing, setDrawing] = useState<{ a: { x: number; y: number }; b: { x: number; y: number } } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const box = containBox(px.w, px.h, aspect ?? 0);
  const regions: Rect[] = slot.anonymize ? [...((slot.eyeRegions as Rect[] | undefined) ?? []), ...((slot.manualRegions as Rect[] | undefined) ?? [])] : [];
  const blurPx = Math.max(2, Math.round(strength * Math.min(px.w, px.h) * 0.04));

  const at = (e: ReactPointerEvent) => {
    const r = ref.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left) / (r.width || 1), y: (e.clientY - r.top) / (r.height || 1) };
  };

  return (
    <div
      ref={ref}
      className={`board-cell ${drawMode && slot.photoId ? 'drawing' : ''}`}
      data-slot={slot.index}
      data-photo-id={slot.photoId ?? ''}
      style={{ left: `${rect.x}%`, top: `${rect.y}%`, width: `${rect.w}%`, height: `${rect.h}%`, background }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        const from = e.dataTransfer.getData(FROM_SLOT_TYPE);
        const id = e.dataTransfer.getData(PHOTO_TYPE);
        if (from !== '') onDropFromSlot(Number(from));
        else if (id) onDropPhoto(id);
      }}
      onPointerDown={(e) => {
        if (!drawMode || !slot.photoId || e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        const p = at(e);
        setDrawing({ a: p, b: p });
      }}
      onPointerMove={(e) => drawing && setDrawing({ ...drawing, b: at(e) })}
      onPointerUp={(e) => {
        if (!drawing) return;
        // The zone ends where the pointer is let go.
        const z = zoneFromDrag(drawing.a, at(e), box);
        setDrawing(null);
        if (z) onZone(z);
      }}
    >
      {slot.photoId && (
        <>
          <img
            draggable={!drawMode}
            onDragStart={(e) => e.dataTransfer.setData(FROM_SLOT_TYPE, String(slot.index))}
            onLoad={(e) => {
              const i = e.currentTarget;
              if (preview && i.naturalWidth && i.naturalHeight) onAspect(i.naturalWidth / i.naturalHeight);
            }}
            src={preview ? assetUrl(preview) : thumb ? assetUrl(thumb) : ''}
            style={{ opacity: preview ? 1 : 0.35 }}
            alt=""
          />
          {!preview && <div className="spinner small" />}
          {regions.map((r, k) => {
            const c = photoToCell(r, box);
            return (
              <div
                key={k}
                className="board-blur"
                style={{ left: `${c.x * 100}%`, top: `${c.y * 100}%`, width: `${c.w * 100}%`, height: `${c.h * 100}%`, backdropFilter: `blur(${blurPx}px)`, WebkitBackdropFilter: `blur(${blurPx}px)` }}
              />
            );
          })}
          {detectionPending(slot) && (
            <div
              className="board-blur pending"
              title="Anonymisation : détection en cours"
              style={{ inset: 0, backdropFilter: `blur(${pendingBlurPx(strength)}px)`, WebkitBackdropFilter: `blur(${pendingBlurPx(strength)}px)` }}
            />
          )}
          {drawing && (
            <div
              className="board-zone-draft"
              style={{
                left: `${Math.min(drawing.a.x, drawing.b.x) * 100}%`,
                top: `${Math.min(drawing.a.y, drawing.b.y) * 100}%`,
                width: `${Math.abs(drawing.a.x - drawing.b.x) * 100}%`,
                height: `${Math.abs(drawing.a.y - drawing.b.y) * 100}%`,
              }}
            />
          )}
          <button type="button" className="board-remove" aria-label="Retirer l'image" title="Retirer l'image" onPointerDown={(e) => e.stopPropagation()} onClick={onRemove}>
            ×
          </button>
        </>
      )}
    </div>
  );
}
