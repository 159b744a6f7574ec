// Optional memory probe of the session screen: with the page-storage key
// `ostrelHeapProbe` set to "1", a "[Heap]" line is logged at once and every
// 20 s while the screen is open.
import { bridge } from '../../foundation/bridge';
import { ledgerSize, snapshot } from '../../foundation/diagnostics';
import { logger } from '../../foundation/logger';
import { storageGet } from '../../foundation/storage';

export const HEAP_PROBE_KEY = 'ostrelHeapProbe';
export const HEAP_PROBE_MS = 20000;

const MB = 1048576;
const mb = (bytes: number) => Math.round(bytes / MB);

/** Pending callbacks of the shell bridge, when it exposes them. */
function pendingCallbacks(): number | null {
  const b = bridge() as unknown as Record<string, unknown> | undefined;
  if (!b) return null;
  for (const name of ['_pendingCallbacks', '_callbacks', 'callbacks']) {
    const v = b[name];
    if (typeof v === 'number') return v;
    if (v instanceof Map) return v.size;
    if (v && typeof v === 'object') return Object.keys(v).length;
  }
  return null;
}

export interface HeapSample {
  pendingCallbacks: number | null;
  jsUsedMb: number | null;
  jsTotalMb: number | null;
  ledgerCount: number;
  ledgerMb: number;
  canvases: number;
  canvasMb: number;
  images: number;
  imagesDecodedMb: number;
}

export function heapSample(): HeapSample {
  const memory = (performance as Performance & { memory?: { usedJSHeapSize?: number; totalJSHeapSize?: number } }).memory;
  let canvasBytes = 0;
  const canvases = Array.from(document.querySelectorAll('canvas'));
  canvases.forEach((c) => (canvasBytes += (c.width || 0) * (c.height || 0) * 4));
  let imageBytes = 0;
  const images = Array.from(document.images);
  images.forEach((img) => (imageBytes += (img.naturalWidth || 0) * (img.naturalHeight || 0) * 4));
  const ledger = snapshot();
  return {
    pendingCallbacks: pendingCallbacks(),
    jsUsedMb: typeof memory?.usedJSHeapSize === 'number' ? mb(memory.usedJSHeapSize) : null,
    jsTotalMb: typeof memory?.totalJSHeapSize === 'number' ? mb(memory.totalJSHeapSize) : null,
    ledgerCount: ledgerSize(),
    ledgerMb: ledger.mb,
    canvases: canvases.length,
    canvasMb: mb(canvasBytes),
    images: images.length,
    imagesDecodedMb: mb(imageBytes),
  };
}

/** Starts the probe when asked for; returns its stop function. */
export function startHeapProbe(): () => void {
  if (storageGet(HEAP_PROBE_KEY) !== '1') return () => undefined;
  const log = () => {
    try {
      logger.info('[Heap]', heapSample());
    } catch {
      /* the probe never disturbs the screen */
    }
  };
  log();
  const t = setInterval(log, HEAP_PROBE_MS);
  return () => clearInterval(t);
}
