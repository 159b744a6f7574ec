// WebGL2 for libraries that draw off screen. A library that finds
// `OffscreenCanvas` takes one for its WebGL2 work, but this web view's
// OffscreenCanvas gives no WebGL2 context (only a canvas of the page does):
// such a library is handed a canvas of the page instead.

let offscreenGl: boolean | null = null;

/** Whether an OffscreenCanvas gives a WebGL2 context here (asked once, the probe's context released). */
export function offscreenHasWebGL2(): boolean {
  if (offscreenGl === null) {
    offscreenGl = false;
    try {
      if (typeof OffscreenCanvas !== 'undefined') {
        const gl = new OffscreenCanvas(1, 1).getContext('webgl2') as WebGL2RenderingContext | null;
        if (gl) {
          offscreenGl = true;
          gl.getExtension('WEBGL_lose_context')?.loseContext();
        }
      }
    } catch {
      offscreenGl = false;
    }
  }
  return offscreenGl;
}

/**
 * The canvas to give a library for its WebGL2 work: none where an
 * OffscreenCanvas has WebGL2 (the library makes its own), else a canvas of
 * the page, kept out of the document.
 */
export function webgl2CanvasOption(): { canvas?: HTMLCanvasElement } {
  return offscreenHasWebGL2() ? {} : { canvas: document.createElement('canvas') };
}

/** Forgets the probe (tests). */
export function resetWebGL2Probe(): void {
  offscreenGl = null;
}
