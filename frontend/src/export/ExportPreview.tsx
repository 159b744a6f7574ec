// The middle of the export screen in standard mode: the privacy bar, the
// selected photo as it will be written (its developed preview), the blur
// bands and manual zones over it, the watermark that can be dragged and
// resized, and the names written on the image.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { ChevronLeft, ChevronRight, Eye } from 'lucide-react';
import { assetUrl } from '../foundation/assets';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { defaultReplayState, readEntries, replayEntries, type ReplayState } from '../session/history/replay';
import { PaneClient, pageDeps, type Frame } from '../session/viewer/previewClient';
import { developParams } from '../session/viewer/developParams';
import { patientDisplay, useExport, type ExportPhoto } from './ExportContext';
import { exportShapes, outputMapping, paintExportShapes, renderedCrop, type OutputMapping } from './drawings';
import {
  NO_PAN,
  ZOOM_LABEL_TITLE,
  baseFrameScale,
  baseFrameSize,
  buttonZoom,
  clampPan,
  developedSize,
  dragPan,
  overlayFrame,
  wheelZoom,
  zoomLabelPercent,
  zoomLabelText,
  type Pan,
} from './previewZoom';
import { bandHeight, unblurredPhotoIds, watermarkBox, watermarkDragTo, watermarkResize, type Region } from './rules';
import { useDetectionAvailability } from './eyeDetection';
import { infoDimensions, orientedOriginal, renderedQuarterTurns } from '../session/viewer/viewerMath';

export function displayName(p: ExportPhoto | undefined, position: number): string {
  if (!p) return 'Sans nom';
  return p.scenarioStepName || p.labelText || p.originalFilename || p.filename || `Photo ${position}`;
}

/** Side of the tiny canvas of the in-page blur. */
export function blurCells(strength: number): number {
  return Math.max(2, Math.round(2 + (1 - strength) * 14));
}

/** The in-page approximation of the export's blur, drawn over the preview. */
function EyeBlurCanvas({ img, regions, strength, width, height }: { img: HTMLImageElement | null; regions: Region[]; strength: number; width: number; height: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    c.width = Math.max(1, Math.round(width));
    c.height = Math.max(1, Math.round(height));
    const ctx = c.getContext('2d');
    if (!ctx || !img || !img.naturalWidth) return;
    ctx.clearRect(0, 0, c.width, c.height);
    const m = blurCells(strength);
    for (const r of regions) {
      const dw = r.w * c.width;
      const dh = r.h * c.height;
      if (dw < 1 || dh < 1) continue;
      const tiny = document.createElement('canvas');
      tiny.width = m;
      tiny.height = Math.max(1, Math.round((m * dh) / dw));
      const t = tiny.getContext('2d');
      if (!t) continue;
      t.drawImage(img, r.x * img.naturalWidth, r.y * img.naturalHeight, r.w * img.naturalWidth, r.h * img.naturalHeight, 0, 0, tiny.width, tiny.height);
      const piece = document.createElement('canvas');
      piece.width = Math.ceil(dw);
      piece.height = Math.ceil(dh);
      const p = piece.getContext('2d');
      if (!p) continue;
      p.imageSmoothingEnabled = true;
      p.imageSmoothingQuality = 'high';
      p.drawImage(tiny, 0, 0, piece.width, piece.height);
      // Fade the outer 6 % of each side.
      p.globalCompositeOperation = 'destination-in';
      const gx = p.createLinearGradient(0, 0, piece.width, 0);
      gx.addColorStop(0, 'rgba(0,0,0,0)');
      gx.addColorStop(0.06, 'rgba(0,0,0,1)');
      gx.addColorStop(0.94, 'rgba(0,0,0,1)');
      gx.addColorStop(1, 'rgba(0,0,0,0)');
      p.fillStyle = gx;
      p.fillRect(0, 0, piece.width, piece.height);
      const gy = p.createLinearGradient(0, 0, 0, piece.height);
      gy.addColorStop(0, 'rgba(0,0,0,0)');
      gy.addColorStop(0.06, 'rgba(0,0,0,1)');
      gy.addColorStop(0.94, 'rgba(0,0,0,1)');
      gy.addColorStop(1, 'rgba(0,0,0,0)');
      p.fillStyle = gy;
      p.fillRect(0, 0, piece.width, piece.height);
      ctx.drawImage(piece, r.x * c.width, r.y * c.height);
    }
  }, [img, regions, strength, width, height]);
  return <canvas ref={ref} className="exp-blur-canvas" style={{ width, height }} />;
}

/** Keeps the pointer on the element while dragging (refused for a pointer that is not down any more). */
function capture(el: Element | null, pointerId: number): void {
  try {
    el?.setPointerCapture?.(pointerId);
  } catch {
    /* the drag goes on without capture */
  }
}

const MIN_SIDE = 0.03;
function clampRegion(r: Region): Region {
  const w = Math.min(1, Math.max(MIN_SIDE, r.w));
  const h = Math.min(1, Math.max(MIN_SIDE, r.h));
  return { x: Math.min(1 - w, Math.max(0, r.x)), y: Math.min(1 - h, Math.max(0, r.y)), w, h };
}

type Drag = { kind: 'move' | 'resize'; regionKey: string; start: { x: number; y: number }; orig: Region } | null;

function AnonymizeOverlay({ photo, left, top, width, height, img }: { photo: ExportPhoto; left: number; top: number; width: number; height: number; img: HTMLImageElement | null }) {
  const ex = useExport();
  const entry = ex.exportAnonymize[photo.id];
  const manual = entry?.manualRegions ?? [];
  const eyes = entry?.eyeRegions ?? [];
  const blurOn = !!entry?.anonymize;
  const shown: { key: string; r: Region; manual: boolean }[] = manual.length
    ? manual.map((m) => ({ key: m.id, r: m, manual: true }))
    : (eyes ?? []).map((r, i) => ({ key: `eye-${i}`, r, manual: false }));
  const [selected, setSelected] = useState<string | null>(null);
  const [drag, setDrag] = useState<Drag>(null);
  const [live, setLive] = useState<Record<string, Region>>({});
  const [draw, setDraw] = useState<{ x0: number; y0: number; x1: number; y1: number } | null>(null);
  const drawing = useRef<{ x0: number; y0: number; x1: number; y1: number } | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);

  const local = (e: { clientX: number; clientY: number }) => {
    const b = boxRef.current?.getBoundingClientRect();
    return b ? { x: e.clientX - b.left, y: e.clientY - b.top } : { x: 0, y: 0 };
  };

  const commit = (key: string, r: Region) => {
    if (key.startsWith('eye-')) ex.updateExportEyeRegion(photo.id, Number(key.slice(4)), r);
    else ex.updateExportManualRegion(photo.id, key, r);
  };

  const dragged = (d: NonNullable<Drag>, p: { x: number; y: number }): Region => {
    const dx = (p.x - d.start.x) / width;
    const dy = (p.y - d.start.y) / height;
    return clampRegion(d.kind === 'move' ? { ...d.orig, x: d.orig.x + dx, y: d.orig.y + dy } : { ...d.orig, w: d.orig.w + dx, h: d.orig.h + dy });
  };

  const onDown = (e: ReactPointerEvent) => {
    if (!ex.exportBlurDrawMode) return;
    const p = local(e);
    capture(e.currentTarget as Element, e.pointerId);
    drawing.current = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
    setDraw(drawing.current);
  };
  const onMove = (e: ReactPointerEvent) => {
    const p = local(e);
    if (drawing.current) {
      drawing.current = { ...drawing.current, x1: p.x, y1: p.y };
      setDraw(drawing.current);
    }
    else if (drag) setLive({ [drag.regionKey]: dragged(drag, p) });
  };
  // The frame ends where the pointer is let go: moves may not have been drawn yet.
  const onUp = (e: ReactPointerEvent) => {
    const d = drawing.current;
    if (d) {
      drawing.current = null;
      const p = local(e);
      const w = Math.abs(p.x - d.x0);
      const h = Math.abs(p.y - d.y0);
      setDraw(null);
      if (w < 5 || h < 5) return;
      const r = clampRegion({ x: Math.min(d.x0, p.x) / width, y: Math.min(d.y0, p.y) / height, w: w / width, h: h / height });
      const id = ex.addExportManualRegion(photo.id, r);
      setSelected(id);
      ex.setExportBlurDrawMode(false);
    } else if (drag) {
      const p = local(e);
      if (p.x !== drag.start.x || p.y !== drag.start.y) commit(drag.regionKey, dragged(drag, p));
      setDrag(null);
      setLive({});
    }
  };

  const detecting = blurOn && !manual.length && entry?.eyeRegions === undefined;
  const blurred = blurOn ? shown.map((s) => live[s.key] ?? s.r) : [];
  return (
    <div
      ref={boxRef}
      className={`exp-anon-overlay${ex.exportBlurDrawMode ? ' drawing' : ''}`}
      data-testid="export-anon-overlay"
      style={{ left, top, width, height }}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
    >
      <EyeBlurCanvas img={img} regions={blurred} strength={ex.exportBlurStrength} width={width} height={height} />
      {detecting && (
        <div
          className="exp-anon-pending"
          title="Anonymisation : détection en cours / appliquée à l'export"
          style={{ backdropFilter: `blur(${Math.round(6 + ex.exportBlurStrength * 40)}px)` }}
        />
      )}
      {(blurOn || ex.exportBlurDrawMode) &&
        shown.map((s) => {
          const r = live[s.key] ?? s.r;
          return (
            <div
              key={s.key}
              className={`exp-zone${selected === s.key ? ' selected' : ''}${s.manual ? ' manual' : ''}`}
              data-zone={s.manual ? 'manual' : 'eye'}
              title={s.manual ? 'Zone de flou (glisser pour déplacer)' : 'Bande de flou auto (glisser pour déplacer)'}
              style={{ left: r.x * width, top: r.y * height, width: r.w * width, height: r.h * height }}
              onPointerDown={(e) => {
                if (ex.exportBlurDrawMode) return;
                e.stopPropagation();
                capture(boxRef.current, e.pointerId);
                setSelected(s.key);
                setDrag({ kind: 'move', regionKey: s.key, start: local(e), orig: r });
              }}
            >
              <span
                className="exp-zone-corner"
                onPointerDown={(e) => {
                  e.stopPropagation();
                  capture(boxRef.current, e.pointerId);
                  setSelected(s.key);
                  setDrag({ kind: 'resize', regionKey: s.key, start: local(e), orig: r });
                }}
              />
              {selected === s.key && (
                <button
                  type="button"
                  className="exp-zone-delete"
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={() => {
                    if (s.manual) ex.removeExportManualRegion(photo.id, s.key);
                    else ex.removeExportEyeRegion(photo.id, Number(s.key.slice(4)));
                    setSelected(null);
                  }}
                >
                  Supprimer la zone de flou
                </button>
              )}
            </div>
          );
        })}
      {draw && (
        <div
          className="exp-zone drawing"
          style={{ left: Math.min(draw.x0, draw.x1), top: Math.min(draw.y0, draw.y1), width: Math.abs(draw.x1 - draw.x0), height: Math.abs(draw.y1 - draw.y0) }}
        />
      )}
    </div>
  );
}

/** The four resize handles: name, then which way each grows the box. */
const WM_CORNERS: [string, number, number][] = [
  ['tl', -1, -1],
  ['tr', 1, -1],
  ['bl', -1, 1],
  ['br', 1, 1],
];

/** The watermark over the preview; drag moves it, a corner resizes it; stored on release. */
function WatermarkLayer({ width, height, outW }: { width: number; height: number; outW: number }) {
  const ex = useExport();
  const wm = ex.watermarkSettings;
  const [live, setLive] = useState<Partial<typeof wm> | null>(null);
  // `fx`, `fy`: which way the held corner grows the box (1 right / down, -1 left / up).
  const drag = useRef<{ kind: 'move' | 'resize'; sx: number; sy: number; fx: number; fy: number; box: { x: number; y: number; w: number; h: number } } | null>(null);
  const [imgAspect, setAspect] = useState(1);
  useEffect(() => {
    if (wm.type !== 'image' || !wm.imagePath) return;
    const i = new Image();
    i.onload = () => setAspect(i.naturalWidth / Math.max(1, i.naturalHeight));
    i.src = assetUrl(wm.imagePath);
  }, [wm.type, wm.imagePath]);
  if (!wm.enabled || width <= 0) return null;
  const cur = { ...wm, ...(live ?? {}) };
  const k = width / outW;
  const outH = height / k;
  const b = watermarkBox(cur, outW, outH, imgAspect);
  const onDown = (kind: 'move' | 'resize', fx = 1, fy = 1) => (e: ReactPointerEvent) => {
    e.stopPropagation();
    capture(e.currentTarget as Element, e.pointerId);
    drag.current = { kind, sx: e.clientX, sy: e.clientY, fx, fy, box: b };
  };
  // The watermark's settings with the pointer at `e` (the drag's end included:
  // the last moves may not have been drawn yet).
  const at = (d: NonNullable<typeof drag.current>, e: ReactPointerEvent) => {
    const dx = (e.clientX - d.sx) / k;
    const dy = (e.clientY - d.sy) / k;
    if (d.kind === 'move') return watermarkDragTo(wm, outW, outH, d.box.x + dx, d.box.y + dy, imgAspect);
    const gx = dx * d.fx;
    const gy = dy * d.fy;
    const grow = Math.abs(gx) > Math.abs(gy) ? gx : (gy * d.box.w) / Math.max(1, d.box.h);
    return watermarkResize(wm, outW, d.box.w + grow);
  };
  const onMove = (e: ReactPointerEvent) => {
    if (drag.current) setLive(at(drag.current, e));
  };
  const onUp = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (d && (e.clientX !== d.sx || e.clientY !== d.sy)) ex.updateWatermarkSettings(at(d, e));
    drag.current = null;
    setLive(null);
  };
  return (
    <div
      className="exp-watermark"
      data-testid="export-watermark"
      title="Glisser pour déplacer le filigrane, tirer un coin pour changer sa taille"
      style={{ left: b.x * k, top: b.y * k, width: b.w * k, height: b.h * k, opacity: cur.opacity / 100, fontSize: b.h * k }}
      onPointerDown={onDown('move')}
      onPointerMove={onMove}
      onPointerUp={onUp}
    >
      {cur.type === 'image' && cur.imagePath ? <img src={assetUrl(cur.imagePath)} alt="" draggable={false} /> : <span>{cur.text}</span>}
      {WM_CORNERS.map(([name, fx, fy]) => (
        <span key={name} className={`exp-wm-corner ${name}`} data-corner={name} onPointerDown={onDown('resize', fx, fy)} />
      ))}
    </div>
  );
}

/**
 * The patient's name as the export writes it: first name then last name
 * from the patient's record, else the photo's own patient name.
 */
function usePatientName(photo: ExportPhoto | undefined, enabled: boolean): string | null {
  const [read, setRead] = useState<{ id: string; name: string | null } | null>(null);
  const patientId = enabled ? (photo?.patientId ?? null) : null;
  useEffect(() => {
    if (!patientId) return;
    let cancelled = false;
    invoke('patient_get', { id: patientId }).then(
      (r) => !cancelled && setRead({ id: patientId, name: patientDisplay(r) }),
      () => !cancelled && setRead({ id: patientId, name: null }),
    );
    return () => {
      cancelled = true;
    };
  }, [patientId]);
  if (!enabled || !photo) return null;
  const fetched = patientId && read?.id === patientId ? read.name : null;
  return fetched || photo.patientName || null;
}

/** A band's text placed as its alignment says. */
const BAND_JUSTIFY: Record<string, string> = { left: 'flex-start', center: 'center', right: 'flex-end' };

function fitIn(cw: number, ch: number, iw: number, ih: number): { w: number; h: number } {
  if (!(iw > 0 && ih > 0 && cw > 0 && ch > 0)) return { w: 0, h: 0 };
  const s = Math.min(cw / iw, ch / ih);
  return { w: iw * s, h: ih * s };
}

/** Said once the workstation is known to have no face model: blur zones are drawn by hand. */
export const DETECTION_UNAVAILABLE =
  "Détection automatique des yeux indisponible sur ce poste (aucun modèle de visage installé) : dessinez les zones à flouter avec « Flouter une zone ».";

export function PrivacyBar({ previewsBusy }: { previewsBusy: boolean }) {
  const ex = useExport();
  const ids = ex.exportPhotos.map((p) => p.id);
  const anyOn = ids.some((id) => ex.exportAnonymize[id]?.anonymize);
  const pendingIds = ids.filter((id) => ex.exportAnonymize[id]?.eyeRegions === undefined && ex.exportAnonymize[id]?.anonymize && !ex.exportAnonymize[id]?.manualRegions.length);
  const bare = unblurredPhotoIds(ids, ex.exportAnonymize).filter((id) => !pendingIds.includes(id));
  const failed = bare.some((id) => ex.exportAnonymize[id]?.eyeRegions === null);
  const unavailable = useDetectionAvailability() === 'unavailable';
  return (
    <div className="exp-privacy" data-testid="export-privacy">
      <strong>Confidentialité</strong>
      <button type="button" className={anyOn ? 'on' : ''} onClick={() => ex.setAnonymizeAllExport(ids, !anyOn)}>
        Masquer les yeux
      </button>
      <button type="button" className={ex.exportBlurDrawMode ? 'on' : ''} onClick={() => ex.setExportBlurDrawMode(!ex.exportBlurDrawMode)}>
        Flouter une zone
      </button>
      <label className="exp-switch">
        <input
          type="checkbox"
          checked={ex.exportAutoBlur}
          onChange={(e) => {
            const on = e.target.checked;
            ex.setExportAutoBlur(on);
            for (const id of ids) {
              const en = ex.exportAnonymize[id];
              if (en?.manualRegions.length) continue;
              const found = !!en?.eyeRegions?.length;
              if (on && found) ex.setAnonymizeAllExport([id], true);
              if (!on) ex.setAnonymizeAllExport([id], false);
            }
          }}
        />
        Automatique
      </label>
      {anyOn && (
        <label className="exp-strength">
          Intensité
          <input type="range" min={30} max={100} value={Math.round(ex.exportBlurStrength * 100)} onChange={(e) => ex.setExportBlurStrength(Number(e.target.value) / 100)} />
        </label>
      )}
      {unavailable ? (
        <span className="exp-privacy-warn" data-testid="export-detection-unavailable">
          {DETECTION_UNAVAILABLE}
        </span>
      ) : (
        previewsBusy && <span className="exp-privacy-note">Détection des yeux en cours…</span>
      )}
      {bare.length > 0 && (
        <span className="exp-privacy-warn" data-testid="export-privacy-warn">
          {failed ? 'Détection des yeux indisponible' : 'Aucun œil trouvé'} sur {bare.length} photo{bare.length > 1 ? 's' : ''} à flouter : dessinez une zone avec « Flouter une
          zone », sinon elle{bare.length > 1 ? 's' : ''} partira{bare.length > 1 ? 'nt' : ''} sans flou.
        </span>
      )}
    </div>
  );
}

/** The preview engine's pane of this screen. */
export const EXPORT_PANE = 'export-preview';

/** Where the shown picture comes from: the engine's pane, the developed preview file, or the bare proxy. */
export type PreviewSource = 'pane' | 'composition' | 'proxy';

type Rect = { x: number; y: number; w: number; h: number };

/**
 * Draws a picture of the proxy (an engine frame of a proxy region, or the
 * whole proxy file) as the developed image into `dest` (canvas pixels):
 * crop, straightening, mirrors and quarter turns, black where a padded crop
 * reaches outside the photo. The rest of the canvas is left clear.
 */
function drawDeveloped(canvas: HTMLCanvasElement, picture: CanvasImageSource & { width: number; height: number }, src: Rect, m: OutputMapping, dest: Rect): void {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const kx = dest.w / m.outW;
  const ky = dest.h / m.outH;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.save();
  ctx.beginPath();
  ctx.rect(dest.x, dest.y, dest.w, dest.h);
  ctx.clip();
  ctx.fillStyle = '#000';
  ctx.fillRect(dest.x, dest.y, dest.w, dest.h);
  const t = m.toOutput;
  ctx.setTransform(t[0] * kx, t[1] * ky, t[2] * kx, t[3] * ky, t[4] * kx + dest.x, t[5] * ky + dest.y);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(picture, 0, 0, picture.width, picture.height, src.x, src.y, src.w, src.h);
  ctx.restore();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
}

/**
 * The photo's strokes over the preview, drawn as the export draws them, on a
 * canvas the size of the viewer (a zoomed picture may be far larger).
 */
function DrawingsLayer({ state, photo, rect, view }: { state: ReplayState; photo: ExportPhoto; rect: Rect; view: { w: number; h: number } }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const pw = Number(photo.width);
  const ph = Number(photo.height);
  const shapes = useMemo(() => (pw > 0 && ph > 0 ? exportShapes(state.annotations, state.transforms, pw, ph) : []), [state, pw, ph]);
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.max(1, Math.round(view.w * dpr));
    c.height = Math.max(1, Math.round(view.h * dpr));
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(rect.x * dpr, rect.y * dpr, rect.w * dpr, rect.h * dpr);
    ctx.clip();
    ctx.translate(rect.x * dpr, rect.y * dpr);
    paintExportShapes(ctx, shapes, rect.w * dpr, rect.h * dpr);
    ctx.restore();
  }, [shapes, rect.x, rect.y, rect.w, rect.h, view.w, view.h]);
  if (!shapes.length) return null;
  return <canvas ref={ref} className="exp-drawings" data-testid="export-drawings" data-shapes={shapes.length} style={{ width: view.w, height: view.h }} />;
}

export function ExportViewer({
  index,
  onIndex,
  previews,
  onShown,
  onDevelopedSize,
}: {
  index: number;
  onIndex: (i: number) => void;
  previews: Record<string, string>;
  /** Called once a picture of the shown photo is on screen. */
  onShown?: (photoId: string) => void;
  /** The developed size (after crop, in the written file's pixels) of the shown photo, once known. */
  onDevelopedSize?: (photoId: string, size: { w: number; h: number }) => void;
}) {
  const ex = useExport();
  const photo = ex.exportPhotos[index];
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState<Pan>(NO_PAN);
  const panning = useRef<{ x: number; y: number; pan: Pan } | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [edits, setEdits] = useState<{ photoId: string; state: ReplayState } | null>(null);
  const [frame, setFrame] = useState<Frame | null>(null);
  const [proxyDims, setProxyDims] = useState<{ w: number; h: number; originalLong: number; originalW: number; originalH: number } | null>(null);
  const [paneFailed, setPaneFailed] = useState<string | null>(null);
  const [resident, setResident] = useState(0);
  const paneRef = useRef<PaneClient | null>(null);
  const hasPhoto = !!photo;
  // While the back end exports, the preview asks for no new render: what is
  // shown stays, and what was not asked meanwhile is asked once it is over.
  const exporting = ex.currentBatch.isExporting;
  const exportingRef = useRef(exporting);
  exportingRef.current = exporting;
  const [pictureHeld, setPictureHeld] = useState(false);
  useEffect(() => {
    if (!exporting && pictureHeld) setPictureHeld(false);
  }, [exporting, pictureHeld]);

  useEffect(() => {
    const el = boxRef.current;
    if (!el) return;
    const update = () => setSize({ w: el.clientWidth, h: el.clientHeight });
    update();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [hasPhoto]);

  // One engine pane for the screen's life.
  useEffect(() => {
    const client = new PaneClient(EXPORT_PANE, pageDeps(), {
      onFrame: (f) => {
        if (f.kind === 'base' && f.photoId === client.photoId) setFrame(f);
      },
      onError: (kind, e) => {
        if (kind !== 'base') return;
        logger.warn(`[ExportViewer] Erreur traitement GPU: ${e}`);
        setPaneFailed(client.photoId);
      },
      onProxyUnreadable: () => setPaneFailed(client.photoId),
      // A source that became resident answers the frame asked before it was.
      onSourceResident: () => setResident((n) => n + 1),
    });
    paneRef.current = client;
    return () => {
      paneRef.current = null;
      client.close();
    };
  }, []);

  // Another photo: back to the whole picture, centred.
  useEffect(() => {
    setZoom(1);
    setPan(NO_PAN);
    panning.current = null;
  }, [photo?.id]);

  // The photo's edits: develop settings, geometry and drawings. When the
  // same photo's edits are read again (an edit saved), the ones shown stay
  // until the new ones are read: the preview does not blink out meanwhile.
  useEffect(() => {
    setEdits((cur) => (photo && cur?.photoId === photo.id ? cur : null));
    if (!photo) return;
    let cancelled = false;
    const photoId = photo.id;
    invoke('photo_get_edits', { photoId }).then(
      (answer) => !cancelled && setEdits({ photoId, state: replayEntries(readEntries(answer).entries) }),
      (e: unknown) => {
        logger.warn(`[ExportViewer] Erreur chargement ajustements: ${errorText(e)}`);
        if (!cancelled) setEdits({ photoId, state: defaultReplayState() });
      },
    );
    return () => {
      cancelled = true;
    };
  }, [photo?.id, photo?.lastEditedAt]);

  // 100 ms after the photo or its edits changed: the pane gets the photo and its settings.
  const state = edits && photo && edits.photoId === photo.id ? edits.state : null;
  useEffect(() => {
    setFrame(null);
    setPaneFailed(null);
    setProxyDims(null);
    const client = paneRef.current;
    if (!photo || !state || !client) return;
    const path = photo.proxyPath || photo.rawPath;
    if (!path) {
      setPaneFailed(photo.id);
      return;
    }
    let cancelled = false;
    const photoId = photo.id;
    const t = setTimeout(() => {
      void (async () => {
        try {
          const info = await client.setSource({ photoId, proxyPath: path, originalPath: null, orientation: photo.orientation ?? 1 });
          if (cancelled || !info) return;
          await client.setAdjustments(developParams(state.adjustments));
          if (!cancelled)
            setProxyDims({
              w: info.proxyWidth,
              h: info.proxyHeight,
              originalLong: Math.max(info.originalWidth || 0, info.originalHeight || 0),
              originalW: info.originalWidth || 0,
              originalH: info.originalHeight || 0,
            });
        } catch (e) {
          if (cancelled) return;
          logger.warn(`[ExportViewer] Erreur traitement GPU: ${errorText(e)}`);
          setPaneFailed(photoId);
        }
      })();
    }, 100);
    return () => {
      cancelled = true;
      clearTimeout(t);
    };
    // The record's fields that name the source are part of the photo's identity here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [photo?.id, photo?.proxyPath, state]);

  // The developed preview file: the picture the blur overlay works on, and the fallback of the pane.
  // The same photo's previous picture stays until its new one is loaded.
  const imgPhotoRef = useRef<string | null>(null);
  useEffect(() => {
    if (imgPhotoRef.current !== (photo?.id ?? null)) {
      imgPhotoRef.current = null;
      setImg(null);
      setSource(null);
    }
    if (!photo) return;
    let cancelled = false;
    const known = previews[photo.id];
    const load = async () => {
      let path: string | null = known ?? null;
      let kind: PreviewSource = 'composition';
      if (!path) {
        if (exportingRef.current) {
          setPictureHeld(true);
          return;
        }
        try {
          path = await invoke<string>('composition_preview', { photoId: photo.id });
        } catch (e) {
          logger.warn(`[ExportViewer] Erreur traitement GPU: ${errorText(e)}`);
          path = photo.proxyPath ?? photo.rawPath ?? null;
          kind = 'proxy';
        }
      }
      if (cancelled || !path) return;
      const i = new Image();
      i.onload = () => {
        if (cancelled) return;
        i.dataset.kind = kind;
        imgPhotoRef.current = photo.id;
        setImg(i);
        setSource(path);
      };
      i.onerror = () => logger.warn(`[ExportViewer] Erreur chargement ajustements: image illisible ${path}`);
      i.src = assetUrl(path);
    };
    const t = setTimeout(() => void load(), 100);
    return () => {
      cancelled = true;
      clearTimeout(t);
    };
    // The preview path of the detection is reused when it is already known.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [photo?.id, photo?.lastEditedAt, pictureHeld]);

  const onWheel = useCallback((e: React.WheelEvent) => setZoom((z) => wheelZoom(z, e.deltaY)), []);
  // At zoom 1 the picture is centred again.
  useEffect(() => {
    if (zoom <= 1) setPan(NO_PAN);
  }, [zoom]);

  // The layout of the developed image, from the proxy's size.
  const pw = proxyDims?.w ?? Number(photo?.width ?? 0);
  const ph = proxyDims?.h ?? Number(photo?.height ?? 0);
  const mapping = useMemo(() => (state && pw > 0 && ph > 0 ? outputMapping(state.transforms, pw, ph) : null), [state, pw, ph]);
  const imgKind = (img?.dataset.kind as PreviewSource | undefined) ?? null;
  const paneOk = !!mapping && paneFailed !== photo?.id;
  // The pane keeps the previous photo until it is given the next one (once
  // that photo's edits are read): a frame of the previous photo asked before
  // may still come meanwhile, and is never shown as this photo's.
  const paneFrame = frame && frame.photoId === photo?.id ? frame : null;
  const shown: PreviewSource | null = paneOk && paneFrame ? 'pane' : imgKind === 'proxy' ? (mapping ? 'proxy' : null) : img ? 'composition' : null;

  const ns = ex.nameSettings;
  const caption = photo && ns.caption.enabled ? photo.scenarioStepName || photo.labelText || null : null;
  const patientName = usePatientName(photo, ns.patient.enabled);
  const iw = mapping ? mapping.outW : (img?.naturalWidth ?? 0);
  const ih = mapping ? mapping.outH : (img?.naturalHeight ?? 0);
  const capH = caption ? bandHeight(ns.caption.fontSize, iw, ih) : 0;
  const patH = patientName && ns.patient.simpleBand ? bandHeight(ns.patient.fontSize, iw, ih) : 0;
  const fit = fitIn(size.w, size.h - 36, iw, ih + capH + patH);
  const k = iw ? fit.w / iw : 0;
  const w = fit.w * zoom;
  const h = ih * k * zoom;
  const minSide = Math.min(w, h);
  const stageH = h + (capH + patH) * k * zoom;
  const view = { w: size.w, h: size.h };
  const shownPan = clampPan(pan, { w, h: stageH }, view, zoom);
  // The photo's rectangle in the viewer (CSS pixels): centred, plus the pan.
  const stageLeft = (size.w - w) / 2 + shownPan.x;
  const stageTop = (size.h - stageH) / 2 + shownPan.y;
  const photoRect = { x: stageLeft, y: stageTop + patH * k * zoom, w, h };
  const dprNow = typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1;
  const originalLong =
    proxyDims?.originalLong || Math.max(Number(photo?.originalWidth) || 0, Number(photo?.originalHeight) || 0) || Math.max(Number(photo?.width) || 0, Number(photo?.height) || 0);
  const percent = zoomLabelPercent(
    {
      displayWidth: fit.w,
      shownWidth: iw,
      proxyLong: mapping ? Math.max(pw, ph) : Math.max(img?.naturalWidth ?? 0, img?.naturalHeight ?? 0),
      originalLong,
      dpr: dprNow,
    },
    zoom,
  );

  // The blur overlay over the picture it blurs (letterboxed when that picture's shape differs).
  const ov = overlayFrame(w, h, img?.naturalWidth && img.naturalHeight ? img.naturalWidth / img.naturalHeight : null);
  const ovAspects = ov.letterboxed && img ? `${(img.naturalWidth / img.naturalHeight).toFixed(3)} / ${(w / h).toFixed(3)}` : null;
  useEffect(() => {
    if (ovAspects) logger.info(`[ExportAnonymizeOverlay] cadrage preview ≠ affichage : ${ovAspects}`);
  }, [ovAspects]);

  const onPanDown = (e: ReactPointerEvent) => {
    if (zoom <= 1 || ex.exportBlurDrawMode || e.button > 0) return;
    capture(e.currentTarget as Element, e.pointerId);
    panning.current = { x: e.clientX, y: e.clientY, pan: shownPan };
  };
  // The pan follows the pointer, its release included (the last moves may not have been drawn).
  const panTo = (e: ReactPointerEvent) => {
    const d = panning.current;
    if (d) setPan(dragPan(d.pan, e.clientX - d.x, e.clientY - d.y, { w, h: stageH }, view, zoom));
  };
  const onPanUp = (e: ReactPointerEvent) => {
    panTo(e);
    panning.current = null;
  };

  // Ask the engine for the base frame: the part of the proxy the developed image shows, at the screen's size.
  useEffect(() => {
    const client = paneRef.current;
    if (!client || exporting || !paneOk || !proxyDims || !mapping?.proxyRegion || !state || !(w > 0)) return;
    const r = mapping.proxyRegion;
    const crop = renderedCrop(state.transforms.crop, proxyDims.w, proxyDims.h);
    const scale = baseFrameScale({
      area: { w: size.w, h: size.h - 36 },
      crop: crop ? { w: crop.width, h: crop.height } : null,
      region: { w: r.w, h: r.h },
      shown: { w: mapping.outW, h: mapping.outH },
      dpr: window.devicePixelRatio || 1,
      zoom,
    });
    const out = baseFrameSize(r, scale);
    client.request('base', { sx: r.x, sy: r.y, sw: r.w, sh: r.h, ow: out.w, oh: out.h });
  }, [paneOk, proxyDims, mapping, state, size.w, size.h, zoom, w, resident, exporting]);

  // The size the file will have: the developed picture at the original's scale.
  // With the original's size known, worked out as the renderer cuts the original (the viewer's size line does the same).
  const original = orientedOriginal(proxyDims, photo);
  const devSize = mapping
    ? original && state
      ? infoDimensions({
          proxyW: pw,
          proxyH: ph,
          originalW: original.w,
          originalH: original.h,
          quarterTurns: renderedQuarterTurns(state.transforms),
          crop: state.transforms.crop,
          photoWidth: Number(photo?.width) || null,
        })
      : developedSize(mapping.outW, mapping.outH, Math.max(pw, ph), originalLong)
    : img && imgKind === 'composition'
      ? { w: img.naturalWidth, h: img.naturalHeight }
      : null;
  const devKey = photo && devSize && proxyDims ? `${photo.id}|${devSize.w}|${devSize.h}` : null;
  useEffect(() => {
    if (!devKey || !onDevelopedSize) return;
    const [id, dw, dh] = devKey.split('|');
    onDevelopedSize(id, { w: Number(dw), h: Number(dh) });
  }, [devKey, onDevelopedSize]);

  const shownPhotoId = shown ? (photo?.id ?? null) : null;
  useEffect(() => {
    if (shownPhotoId) onShown?.(shownPhotoId);
  }, [shownPhotoId, onShown]);

  // Draw what is shown on a canvas the size of the viewer: the engine's
  // frame, or the bare proxy with its geometry, at the photo's rectangle.
  const { x: prX, y: prY } = photoRect;
  useEffect(() => {
    const c = canvasRef.current;
    if (!c || !mapping || !(w > 0 && h > 0 && size.w > 0 && size.h > 0)) return;
    // The engine closes a frame's bitmap as soon as a newer frame arrives,
    // before the screen has taken the newer one: a closed bitmap has no size
    // left and cannot be drawn. The render that brings the newer frame draws.
    if (shown === 'pane' && paneFrame && !(paneFrame.bitmap.width > 0 && paneFrame.bitmap.height > 0)) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.max(1, Math.round(size.w * dpr));
    c.height = Math.max(1, Math.round(size.h * dpr));
    const dest = { x: prX * dpr, y: prY * dpr, w: w * dpr, h: h * dpr };
    if (shown === 'pane' && paneFrame) {
      drawDeveloped(c, paneFrame.bitmap as unknown as HTMLCanvasElement, paneFrame.srcRect, mapping, dest);
      c.dataset.frameSeq = String(paneFrame.seq);
    } else if (shown === 'proxy' && img) {
      drawDeveloped(c, img, { x: 0, y: 0, w: pw, h: ph }, mapping, dest);
      c.dataset.frameSeq = 'proxy';
    }
    c.dataset.drawnAt = `${Math.round(prX)},${Math.round(prY)},${Math.round(w)},${Math.round(h)}`;
  }, [shown, paneFrame, img, mapping, w, h, pw, ph, size.w, size.h, prX, prY]);

  if (!photo)
    return (
      <div className="exp-viewer empty" ref={boxRef}>
        <p>Aucune photo sélectionnée</p>
        <p className="hint">Sélectionnez des photos depuis la galerie pour les exporter</p>
      </div>
    );

  const drawingsOn = ex.exportDrawings && ex.fileSettings.format !== 'original';
  return (
    <div className="exp-viewer-wrap">
      <div
        className="exp-viewer"
        ref={boxRef}
        onWheel={onWheel}
        onPointerDown={onPanDown}
        onPointerMove={panTo}
        onPointerUp={onPanUp}
        onPointerCancel={() => (panning.current = null)}
        data-zoom={String(zoom)}
        style={{ cursor: zoom > 1 && !ex.exportBlurDrawMode ? 'grab' : undefined }}
        data-testid="export-preview"
        data-pane={EXPORT_PANE}
        data-preview-source={shown ?? ''}
        data-source={source ?? ''}
        data-frame-seq={shown === 'pane' && paneFrame ? String(paneFrame.seq) : ''}
      >
        {(shown === 'pane' || shown === 'proxy') && (
          <canvas ref={canvasRef} className="exp-frame" style={{ width: size.w, height: size.h }} data-testid="export-preview-canvas" />
        )}
        {shown && drawingsOn && state && <DrawingsLayer state={state} photo={photo} rect={photoRect} view={size} />}
        {shown && (
          <div className="exp-stage" style={{ width: w, height: stageH, left: stageLeft, top: stageTop }}>
            {patH > 0 && (
              <div className="exp-name-band" style={{ height: patH * k * zoom, background: ns.patient.background, color: ns.patient.color, fontSize: ns.patient.fontSize * minSide, textAlign: ns.patient.align, justifyContent: BAND_JUSTIFY[ns.patient.align] ?? 'center', fontFamily: ns.patient.fontFamily || undefined }}>
                {patientName}
              </div>
            )}
            <div className="exp-photo" style={{ width: w, height: h }} data-testid="export-preview-photo">
              {shown === 'composition' && img && (
                <img src={img.src} alt="" style={{ width: w, height: h }} draggable={false} data-testid="export-preview-image" />
              )}
              {(ex.exportAnonymize[photo.id]?.anonymize || ex.exportBlurDrawMode) && <AnonymizeOverlay photo={photo} left={ov.x} top={ov.y} width={ov.w} height={ov.h} img={img} />}
              {patientName && !ns.patient.simpleBand && (
                <div
                  className="exp-name-slot"
                  style={{ left: ns.patient.x * w, top: ns.patient.y * h, width: ns.patient.w * w, height: ns.patient.h * h, color: ns.patient.color, fontSize: ns.patient.fontSize * minSide, textAlign: ns.patient.align, fontFamily: ns.patient.fontFamily || undefined }}
                >
                  {patientName}
                </div>
              )}
              <WatermarkLayer width={w} height={h} outW={iw} />
            </div>
            {capH > 0 && (
              <div className="exp-caption-band" style={{ height: capH * k * zoom, background: ns.caption.background, color: ns.caption.color, fontSize: ns.caption.fontSize * minSide, fontFamily: ns.caption.fontFamily || undefined }}>
                {caption}
              </div>
            )}
          </div>
        )}
      </div>
      <div className="exp-viewer-bar">
        <button type="button" aria-label="Précédente" disabled={index <= 0} onClick={() => onIndex(index - 1)}>
          <ChevronLeft size={16} />
        </button>
        <span className="exp-info">
          {displayName(photo, index + 1)}
          {devSize && ` — ${devSize.w} × ${devSize.h}`}
          {ex.watermarkSettings.enabled && ' · Filigrane activé'}
        </span>
        <button type="button" aria-label="Suivante" disabled={index >= ex.exportPhotos.length - 1} onClick={() => onIndex(index + 1)}>
          <ChevronRight size={16} />
        </button>
        <button type="button" disabled={zoom <= 1} onClick={() => setZoom((z) => buttonZoom(z, false))}>
          Zoom -
        </button>
        <span className="exp-zoom" data-testid="export-zoom" title={ZOOM_LABEL_TITLE}>
          {zoomLabelText(percent)}
        </span>
        <button type="button" disabled={zoom >= 5} onClick={() => setZoom((z) => buttonZoom(z, true))}>
          Zoom +
        </button>
        <button type="button" onClick={() => setZoom(1)}>
          Ajuster
        </button>
        <button
          type="button"
          aria-label="Flou des yeux de cette photo"
          className={ex.exportAnonymize[photo.id]?.anonymize ? 'on' : ''}
          onClick={() => ex.togglePhotoAnonymize(photo.id)}
        >
          <Eye size={16} />
        </button>
      </div>
    </div>
  );
}
