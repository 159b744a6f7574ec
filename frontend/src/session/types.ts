// Records and small value types shared by every part of the session screen.

/** A photo as the session listing answers it (camelCase), plus the page's own marks. */
export interface PhotoRecord {
  id: string;
  sessionId?: string | null;
  filename?: string | null;
  originalFilename?: string | null;
  proxyPath?: string | null;
  thumbPath?: string | null;
  cachedThumbnailPath?: string | null;
  rawPath?: string | null;
  width?: number | null;
  height?: number | null;
  originalWidth?: number | null;
  originalHeight?: number | null;
  orientation?: number | null;
  exifJson?: string | Record<string, unknown> | null;
  rating?: number | null;
  colorLabel?: string | null;
  pickStatus?: string | null;
  labelId?: string | null;
  labelText?: string | null;
  isReference?: boolean;
  hasMetadata?: boolean;
  scenarioStepId?: string | null;
  scenarioStepName?: string | null;
  scenarioStepPosition?: number | null;
  capturedAtExif?: string | null;
  createdAt?: string | null;
  parentId?: string | null;
  proxyGeneration?: number | null;
  needsGeometryMigration?: boolean;
  proxyOversized?: boolean;
  patientId?: string | null;
  patientName?: string | null;
  /** Page only: time (ms) at which the record's thumbnail was last replaced. */
  reloadStamp?: number;
  /** Page only: a predefined label's reference image shown beside the photos. */
  isSystemRef?: boolean;
  /** Page only: a missing-view placeholder of the scenario mode. */
  isPlaceholder?: boolean;
  [k: string]: unknown;
}

export type ColorKey = 'none' | 'red' | 'orange' | 'yellow' | 'green' | 'blue' | 'purple';
export type ViewMode = 'single' | 'multi' | 'scenario';
export type SidebarTab = 'edition' | 'capture' | 'library' | 'scenario';

/** Crop as the editor stores it: proxy pixels in the rotated frame of the proxy. */
export interface Crop {
  x: number;
  y: number;
  width: number;
  height: number;
  rotationAngle: number;
  editType?: 'crop' | 'straighten';
  padOutside?: boolean;
}

/** The photo's geometry ("transforms"). */
export interface Transforms {
  orientationQuarterTurns: number;
  /** Fine rotation in degrees. */
  rotation: number;
  flipH: boolean;
  flipV: boolean;
  crop: Crop | null;
}

export interface ViewState {
  zoom: number;
  pan: { x: number; y: number };
}

/** A tonal histogram: 256 counts per channel. */
export interface Histogram {
  luma?: number[];
  red?: number[];
  green?: number[];
  blue?: number[];
  totalPixels?: number;
}

/** The part of the photo the viewer shows, as fractions of the displayed image (0..1). */
export interface VisibleRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const MAX_SLOTS = 16;

/** A real photo: a stored one, neither a system reference nor a placeholder. */
export function isRealPhoto(p: PhotoRecord | null | undefined): boolean {
  return !!p && !!p.id && !p.id.startsWith('missing:') && !p.isSystemRef && !p.isPlaceholder;
}

/** The name a photo is shown under (step, label, original name, file name). */
export function photoDisplayName(p: PhotoRecord, fallbackIndex?: number): string {
  return (
    p.scenarioStepName ||
    p.labelText ||
    p.originalFilename ||
    p.filename ||
    (fallbackIndex !== undefined ? `Photo ${fallbackIndex}` : `Photo ${p.id}`)
  );
}

/** The EXIF summary of a record (`exifJson` as text or object); null when unreadable. */
export function parseExif(p: Pick<PhotoRecord, 'exifJson'> | null | undefined): Record<string, unknown> | null {
  const raw = p?.exifJson;
  if (!raw) return null;
  if (typeof raw === 'object') return raw as Record<string, unknown>;
  try {
    const v = JSON.parse(raw) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export const RAW_EXTENSIONS = [
  'raw', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'raf', 'rw2', 'orf', 'dng', 'arw', 'sr2', 'srf', 'srw', 'x3f', 'mos', 'mef',
  'mdc', '3fr', 'cine', 'ia', 'kdc', 'eip', 'erf', 'dcr', 'dcs', 'drf', 'k25', 'pef', 'ptx', 'pxn', 'r3d', 'rwl', 'rwz',
];

export function fileExtension(path: string | null | undefined): string {
  if (!path) return '';
  const base = path.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}
