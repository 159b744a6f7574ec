// One pane of the multi-view (also a side of the before/after duo). A pane
// that is not the edited one runs its own editing handle; the active pane
// renders the edited thumbnail of the filmstrip when its settings settle.
import { defaultView } from '../develop';
import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { SectionVisibility } from '../develop';
import type { PhotoHistoryHandle } from '../history/handle';
import { usePhotoCompleteHistory } from '../history/usePhotoCompleteHistory';
import type { PhotoRecord, Transforms, ViewState, VisibleRect } from '../types';
import { flatAdjustments } from './developParams';
import { newPaneId, type PaneDeps } from './previewClient';
import { startPointerTracking } from './pointerTracker';
import type { BgColor } from './viewerAssets';
import { cropUnitScale, type ViewGeometry } from './viewerMath';
import type { MenuEntry } from '../menu';
import { ViewerStage, type ViewerTool } from './ViewerStage';

export interface ImageViewerPaneProps {
  photo: PhotoRecord;
  active: boolean;
  /** Given for the active pane: used instead of the pane's own handle. */
  activeHandle?: PhotoHistoryHandle;
  onActivate: () => void;
  onRemoveFromView?: () => void;
  onVisibleRect?: (r: VisibleRect | null) => void;
  onEditedThumbnail?: (photoId: string, dataUrl: string) => void;
  onProxyMissing?: (p: PhotoRecord) => void;
  bgColor?: BgColor;
  extraMenuEntries?: MenuEntry[];
  /** A view shared from outside (the before/after duo) instead of the handle's. */
  view?: ViewState;
  setView?: (next: ViewState | ((prev: ViewState) => ViewState)) => void;
  /** Without controls: no zoom control (the duo). */
  showControls?: boolean;
  sectionVisibility?: SectionVisibility;
  cropping?: boolean;
  /** The tool working on this pane (active pane only). */
  tool?: ViewerTool | null;
  /** Degrees added to the displayed rotation (the comparison's alignment). */
  extraRotation?: number;
  /** Told the geometry the pane draws with (the comparison's layers). */
  onGeometry?: (g: ViewGeometry | null) => void;
  /** Extra class of the stage (the comparison's layers). */
  className?: string;
  /** Test seam: the page's fetch, commands and bitmaps. */
  previewDeps?: PaneDeps;
  /** Grows when every pane's view is to be reset (the number of slots changed). */
  viewResetSeq?: number;
}

/** Bytes of the thumbnail renderer (a list of numbers) → a JPEG data URL. */
export function jpegDataUrl(bytes: ArrayLike<number> | ArrayBuffer): string {
  const u8 = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes as ArrayLike<number>);
  let bin = '';
  const chunk = 0x8000;
  for (let i = 0; i < u8.length; i += chunk) bin += String.fromCharCode(...u8.subarray(i, i + chunk));
  return `data:image/jpeg;base64,${btoa(bin)}`;
}

/** The crop argument of the thumbnail renderer (none while cropping; a straightening crop in proxy pixels). */
export function thumbnailCrop(
  t: Transforms,
  cropping: boolean,
  proxyWidth: number | null,
  photoWidth: number | null | undefined,
): Record<string, unknown> | null {
  const c = t.crop;
  if (cropping || !c || !(c.width > 0) || !(c.height > 0)) return null;
  const s = proxyWidth ? cropUnitScale(c, proxyWidth, photoWidth) : 1;
  return {
    x: Math.round(c.x * s),
    y: Math.round(c.y * s),
    width: Math.round(c.width * s),
    height: Math.round(c.height * s),
    rotationAngle: c.rotationAngle || 0,
    padOutside: !!c.padOutside,
  };
}

export function ImageViewerPane(props: ImageViewerPaneProps) {
  const { photo, active, activeHandle } = props;
  const [paneId] = useState(newPaneId);
  const own = usePhotoCompleteHistory(activeHandle ? null : photo.id, photo.orientation ?? undefined, photo.exifJson ?? undefined);
  const handle = activeHandle ?? own;
  const [proxyWidth, setProxyWidth] = useState<number | null>(null);
  useEffect(() => startPointerTracking(), []);
  useEffect(() => setProxyWidth(null), [photo.id]);
  // The slots changed in number: the view starts again on the next frame.
  const resetSeq = props.viewResetSeq ?? 0;
  const handleRef = useRef(handle);
  handleRef.current = handle;
  useEffect(() => {
    if (!resetSeq || props.setView) return;
    const frame = requestAnimationFrame(() => handleRef.current.setView(defaultView()));
    return () => cancelAnimationFrame(frame);
  }, [resetSeq, props.setView]);

  // Edited thumbnail: 300 ms after the settings of the active pane change.
  const cropping = !!props.cropping;
  const signature = useMemo(
    () => JSON.stringify([photo.id, handle.adjustments, thumbnailCrop(handle.transforms, cropping, proxyWidth, photo.width)]),
    [photo.id, handle.adjustments, handle.transforms, cropping, proxyWidth, photo.width],
  );
  const seen = useRef<{ photoId: string; sig: string } | null>(null);
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => {
    if (!handle.loaded || proxyWidth === null) return;
    const before = seen.current;
    seen.current = { photoId: photo.id, sig: signature };
    if (!active || photo.isSystemRef || !photo.proxyPath) return;
    if (!before || before.photoId !== photo.id || before.sig === signature) return;
    const target = photo;
    const adjustments = flatAdjustments(handle.adjustments, props.sectionVisibility);
    const crop = thumbnailCrop(handle.transforms, cropping, proxyWidth, photo.width);
    const timer = window.setTimeout(() => {
      invoke<ArrayLike<number>>('generate_thumbnail_from_proxy_gpu', {
        proxyPath: target.proxyPath,
        rotation: 0,
        flipH: false,
        flipV: false,
        crop,
        adjustments,
        thumbSize: 400,
      }).then(
        (bytes) => latest.current.onEditedThumbnail?.(target.id, jpegDataUrl(bytes)),
        (e: unknown) => logger.error('[ImageViewerPane] Erreur génération thumbnail:', { photoId: target.id, err: String(e) }),
      );
    }, 300);
    return () => window.clearTimeout(timer);
    // Only the signature decides; the values are read from this render.
  }, [signature, active, handle.loaded, proxyWidth]);

  const paneMenuEntries: MenuEntry[] | undefined = props.onRemoveFromView
    ? [{ label: 'Retirer de la vue', onClick: () => latest.current.onRemoveFromView?.() }]
    : undefined;

  return (
    <ViewerStage
      testId="multi-pane"
      paneId={paneId}
      photo={photo}
      handle={handle}
      view={props.view}
      setView={props.setView}
      active={active}
      sectionVisibility={props.sectionVisibility}
      onVisibleRect={props.onVisibleRect}
      onProxyMissing={props.onProxyMissing}
      onImageLoaded={(i) => setProxyWidth(i.proxyWidth)}
      onSourceRefused={(erreur) =>
        logger.warn('[Viewer] Source refusée par le moteur d\'aperçu', {
          photoId: photo.id,
          proxyPath: photo.proxyPath ?? null,
          referenceSysteme: !!photo.isSystemRef,
          erreur,
        })
      }
      bgColor={props.bgColor}
      extraMenuEntries={props.extraMenuEntries}
      paneMenuEntries={paneMenuEntries}
      cropping={cropping}
      tool={props.tool}
      extraRotation={props.extraRotation}
      onGeometry={props.onGeometry}
      alwaysShowRefusal
      showControls={props.showControls}
      zoomMode="multi"
      onActivate={props.onActivate}
      previewDeps={props.previewDeps}
      className={props.className ? `vw-pane ${props.className}` : 'vw-pane'}
    />
  );
}
