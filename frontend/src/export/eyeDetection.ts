// Eye bands of the photos to export: the face landmarker in the page first
// (when one can be created), the back end's detector as a second chance.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { assetUrl } from '../foundation/assets';
import { errorText, invoke } from '../foundation/bridge';
import { webgl2CanvasOption } from '../foundation/glCanvas';
import { logger } from '../foundation/logger';
import type { AnonEntry, Region } from './rules';

export const EYE_CONTOUR_A = [33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246];
export const EYE_CONTOUR_B = [362, 382, 381, 380, 374, 373, 390, 249, 263, 466, 388, 387, 386, 385, 384, 398];
export const EYEBROWS = [46, 53, 52, 65, 55, 70, 63, 105, 66, 107, 276, 283, 282, 295, 285, 300, 293, 334, 296, 336];

export interface Landmark {
  x: number;
  y: number;
}

/** What the page needs of a face landmarker: the faces' normalised landmarks of one image. */
export interface FaceLandmarker {
  detect(image: HTMLImageElement): { faceLandmarks: Landmark[][] };
}

/** The band of one face: its whole width, from above the eyebrows to just under the eyes. */
export function bandOfFace(face: Landmark[]): Region | null {
  if (!face.length) return null;
  let minX = 1;
  let minY = 1;
  let maxX = 0;
  let maxY = 0;
  for (const p of face) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  const faceH = Math.max(0.001, maxY - minY);
  const brows = EYEBROWS.map((i) => face[i]).filter(Boolean);
  const eyes = [...EYE_CONTOUR_A, ...EYE_CONTOUR_B].map((i) => face[i]).filter(Boolean);
  if (!brows.length || !eyes.length) return null;
  const top = Math.max(minY, Math.min(...brows.map((p) => p.y)) - 0.02 * faceH);
  const bottom = Math.min(maxY, Math.max(...eyes.map((p) => p.y)) + 0.03 * faceH);
  const x = Math.max(0, minX);
  return { x, y: Math.max(0, top), w: Math.max(0, Math.min(1, maxX) - x), h: Math.max(0, bottom - top) };
}

/** Back-end regions in pixels → normalised bands with confidence ≥ 0.9. */
export function backendBands(answer: unknown): Region[] {
  const a = (answer ?? {}) as { imageWidth?: number; imageHeight?: number; regions?: { x: number; y: number; w: number; h: number; confidence?: number }[] };
  const W = a.imageWidth ?? 0;
  const H = a.imageHeight ?? 0;
  if (!(W > 0 && H > 0)) return [];
  return (a.regions ?? []).filter((r) => (r.confidence ?? 1) >= 0.9).map((r) => ({ x: r.x / W, y: r.y / H, w: r.w / W, h: r.h / H }));
}

export type LandmarkerFactory = () => Promise<FaceLandmarker | null>;

/** Where the page's static files put the landmarker's runtime and model. */
export const LANDMARKER_WASM_DIR = '/mediapipe/wasm';
export const LANDMARKER_MODEL = '/mediapipe/face_landmarker.task';

/**
 * The MediaPipe face landmarker, loaded on first use: its library is a chunk
 * of its own (the main bundle does not carry it), its WebAssembly runtime and
 * model are static files of the page. It draws with WebGL2 on the canvas of
 * `webgl2CanvasOption` (a canvas of the page in this web view).
 */
export const defaultLandmarkerFactory: LandmarkerFactory = async () => {
  const began = performance.now();
  const { FilesetResolver, FaceLandmarker: MpFaceLandmarker } = await import('@mediapipe/tasks-vision');
  const fileset = await FilesetResolver.forVisionTasks(LANDMARKER_WASM_DIR);
  try {
    const made = await MpFaceLandmarker.createFromOptions(fileset, {
      baseOptions: { modelAssetPath: LANDMARKER_MODEL },
      runningMode: 'IMAGE',
      numFaces: 5,
      ...webgl2CanvasOption(),
    });
    logger.info('[perf] faceLandmarker : création', { ms: Math.round(performance.now() - began) });
    return made;
  } catch (e) {
    // A runtime script that does not load rejects with a bare event.
    if (e instanceof Error || typeof e === 'string') throw e;
    throw new Error(`runtime introuvable sous ${LANDMARKER_WASM_DIR}`);
  }
};

let factory: LandmarkerFactory = defaultLandmarkerFactory;
let shared: Promise<FaceLandmarker | null> | null = null;
let failedAt = -Infinity;

/**
 * Whether automatic eye detection works on this workstation: "unknown"
 * until a detection tells; "unavailable" once neither the page's landmarker
 * could be made nor the back end has a face model.
 */
export type DetectionAvailability = 'unknown' | 'available' | 'unavailable';
let availability: DetectionAvailability = 'unknown';
const availabilityListeners = new Set<() => void>();

function setAvailability(a: DetectionAvailability): void {
  if (availability === a) return;
  availability = a;
  availabilityListeners.forEach((l) => l());
}

export function detectionAvailability(): DetectionAvailability {
  return availability;
}

export function useDetectionAvailability(): DetectionAvailability {
  return useSyncExternalStore(
    (l) => {
      availabilityListeners.add(l);
      return () => availabilityListeners.delete(l);
    },
    () => availability,
  );
}

/**
 * After a failed creation the page waits this long before trying again:
 * each try loads and compiles the whole runtime, so a list of photos must not
 * pay it once per photo when the model is missing.
 */
export const LANDMARKER_RETRY_MS = 60_000;

/** Sets how the page's face landmarker is made (tests inject a fake one); the next detection makes a new one. */
export function setLandmarkerFactory(f: LandmarkerFactory): void {
  factory = f;
  shared = null;
  failedAt = -Infinity;
  setAvailability('unknown');
}

/**
 * The page's landmarker, made once and shared. A failed creation is
 * forgotten: a detection after the retry pause tries again, those before it
 * go straight to the back end.
 */
function landmarker(): Promise<FaceLandmarker | null> {
  if (!shared) {
    if (Date.now() - failedAt < LANDMARKER_RETRY_MS) return Promise.resolve(null);
    const made = factory().catch((e: unknown) => {
      logger.warn(`[faceLandmarker] détection échouée: création impossible : ${errorText(e)}`);
      if (shared === made) {
        shared = null;
        failedAt = Date.now();
      }
      return null;
    });
    shared = made;
  }
  return shared;
}

function loadImage(path: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(`image illisible : ${path}`));
    img.src = assetUrl(path);
  });
}

/** Bands of the page's landmarker: null when it is unavailable or failed. */
export async function pageBands(path: string, load: (p: string) => Promise<HTMLImageElement> = loadImage): Promise<Region[] | null> {
  const lm = await landmarker();
  if (!lm) return null;
  try {
    const picture = await load(path);
    const began = performance.now();
    const res = lm.detect(picture);
    const faces = res.faceLandmarks ?? [];
    logger.info('[perf] faceLandmarker : détection', {
      ms: Math.round(performance.now() - began),
      largeur: picture.naturalWidth,
      hauteur: picture.naturalHeight,
    });
    const bands = faces.map(bandOfFace).filter((b): b is Region => !!b && b.w > 0 && b.h > 0);
    logger.info(`[faceLandmarker] ${faces.length} visage(s), ${bands.length} bande(s)`);
    return bands;
  } catch (e) {
    logger.warn(`[faceLandmarker] détection échouée: ${errorText(e)}`);
    return null;
  }
}

/**
 * Bands of one preview image: the page's landmarker, then the back end.
 * An empty list when a detector ran without finding a face; null when none
 * could run (no landmarker in the page, no face model in the back end) or
 * both failed.
 */
export async function detectBands(path: string, load?: (p: string) => Promise<HTMLImageElement>): Promise<Region[] | null> {
  const page = await pageBands(path, load);
  if (page && page.length) {
    setAvailability('available');
    return page;
  }
  let back: Region[] | null = null;
  try {
    const answer = await invoke<{ aiAvailable?: boolean }>('anonymize_detect_eyes', { imagePath: path });
    if (answer?.aiAvailable === false) {
      logger.warn('[useExportEyeDetection] aucun modèle de visage sur ce poste : détection automatique indisponible');
    } else {
      back = backendBands(answer);
      if (back.length) logger.info(`[useExportEyeDetection] relais du détecteur du poste : ${back.length} bande(s)`);
    }
  } catch (e) {
    logger.warn(`[useExportEyeDetection] détecteur du poste indisponible: ${errorText(e)}`);
  }
  if (page || back) setAvailability('available');
  else setAvailability('unavailable');
  if (back && back.length) return back;
  if (page) return [];
  return back;
}

export interface DetectionPhoto {
  id: string;
  lastEditedAt?: string | null;
  isPlaceholder?: boolean;
}

/** The next step of the detection loop, or null when nothing is left to do. */
export function nextDetection(
  photos: DetectionPhoto[],
  entries: Record<string, AnonEntry>,
  selectedId: string | null,
): { kind: 'stale' | 'detect'; id: string; stamp: string } | null {
  const ordered = [...photos.filter((p) => p.id === selectedId), ...photos.filter((p) => p.id !== selectedId)].filter((p) => !p.isPlaceholder);
  for (const p of ordered) {
    const e = entries[p.id];
    const stamp = String(p.lastEditedAt ?? '');
    if (e && e.stamp !== stamp) return { kind: 'stale', id: p.id, stamp };
  }
  for (const p of ordered) {
    const e = entries[p.id];
    if (!e || e.eyeRegions === undefined) return { kind: 'detect', id: p.id, stamp: String(p.lastEditedAt ?? '') };
  }
  return null;
}

export interface EyeDetectionDeps {
  photos: DetectionPhoto[];
  entries: Record<string, AnonEntry>;
  selectedId: string | null;
  enabled: boolean;
  markEyeRegionsDetected: (id: string, regions: Region[] | null, stamp: string) => void;
  resetPhotoAnonEntry: (id: string, stamp: string) => void;
  pruneAnonEntries: (ids: string[]) => void;
}

/** Runs the detection of every photo of the list, one at a time; answers the preview paths. */
export function useExportEyeDetection(d: EyeDetectionDeps): { previews: Record<string, string>; busy: boolean } {
  const [previews, setPreviews] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const previewsRef = useRef(previews);
  previewsRef.current = previews;
  const { photos, entries, selectedId, enabled, markEyeRegionsDetected, resetPhotoAnonEntry, pruneAnonEntries } = d;

  useEffect(() => {
    const ids = photos.map((p) => p.id);
    if (Object.keys(entries).some((k) => !ids.includes(k))) pruneAnonEntries(ids);
    if (Object.keys(previewsRef.current).some((k) => !ids.includes(k)))
      setPreviews((cur) => Object.fromEntries(Object.entries(cur).filter(([k]) => ids.includes(k))));
    if (!enabled || busyRef.current) return;
    const next = nextDetection(photos, entries, selectedId);
    if (!next) return;
    if (next.kind === 'detect' && detectionAvailability() === 'unavailable') {
      // Nothing can detect on this workstation: no preview is made for it.
      markEyeRegionsDetected(next.id, null, next.stamp);
      return;
    }
    if (next.kind === 'stale') {
      resetPhotoAnonEntry(next.id, next.stamp);
      setPreviews((cur) => {
        const { [next.id]: _gone, ...rest } = cur;
        void _gone;
        return rest;
      });
      return;
    }
    busyRef.current = true;
    setBusy(true);
    void (async () => {
      let regions: Region[] | null = null;
      try {
        let path = previewsRef.current[next.id];
        if (!path) {
          path = await invoke<string>('composition_preview', { photoId: next.id });
          setPreviews((cur) => ({ ...cur, [next.id]: path }));
        }
        regions = await detectBands(path);
      } catch (e) {
        logger.warn(`[useExportEyeDetection] détection échouée: ${errorText(e)}`);
        regions = null;
      }
      markEyeRegionsDetected(next.id, regions, next.stamp);
      busyRef.current = false;
      setBusy(false);
    })();
  }, [photos, entries, selectedId, enabled, markEyeRegionsDetected, resetPhotoAnonEntry, pruneAnonEntries]);

  return { previews, busy };
}
