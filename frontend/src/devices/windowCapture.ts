// The source's picture: frames of our own window (`webrtc_capture_frame`)
// drawn on a hidden canvas, captured as a stream at 12 frames per second.
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { readCaptureFrame } from './shareMachine';
import type { CaptureHandle } from './shareController';

export const FRAMES_PER_SECOND = 12;
export const RETRY_MS = 500;

/** Logs a failure once per distinct text in a row. */
export function onceLogger(log: (text: string) => void): (text: string | null) => void {
  let last: string | null = null;
  return (text) => {
    if (text !== null && text !== last) log(text);
    last = text;
  };
}

async function decode(jpeg: Uint8Array): Promise<ImageBitmap> {
  return createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
}

export function startWindowCapture(): CaptureHandle {
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  canvas.setAttribute('aria-hidden', 'true');
  canvas.className = 'sh-capture-canvas';
  canvas.style.position = 'fixed';
  canvas.style.left = '-10000px';
  canvas.style.top = '0';
  canvas.style.pointerEvents = 'none';
  document.body.appendChild(canvas);
  const ctx = canvas.getContext('2d');
  const stream = canvas.captureStream(FRAMES_PER_SECOND);
  const report = onceLogger((text) => logger.warn('[Partage] capture de la fenêtre impossible :', text));
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const round = async () => {
    const started = performance.now();
    let wait = 0;
    try {
      const frame = readCaptureFrame(await invoke<unknown>('webrtc_capture_frame'));
      const bitmap = await decode(frame.jpeg);
      if (stopped) return;
      if (canvas.width !== frame.width || canvas.height !== frame.height) {
        canvas.width = frame.width;
        canvas.height = frame.height;
      }
      ctx?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      bitmap.close?.();
      report(null);
      wait = Math.max(0, 1000 / FRAMES_PER_SECOND - (performance.now() - started));
    } catch (e) {
      report(errorText(e));
      wait = RETRY_MS;
    }
    if (!stopped) timer = setTimeout(() => void round(), wait);
  };
  void round();
  return {
    stream,
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      stream.getTracks().forEach((t) => t.stop());
      canvas.remove();
    },
  };
}
