// The canvas a library is given for its WebGL2 work: a canvas of the page
// where an OffscreenCanvas has no WebGL2 context (this web view), none where
// it has one.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { offscreenHasWebGL2, resetWebGL2Probe, webgl2CanvasOption } from '../../src/foundation/glCanvas';

afterEach(() => {
  vi.unstubAllGlobals();
  resetWebGL2Probe();
});

function offscreen(context: unknown) {
  const made: string[] = [];
  class FakeOffscreen {
    getContext(kind: string) {
      made.push(kind);
      return context;
    }
  }
  vi.stubGlobal('OffscreenCanvas', FakeOffscreen);
  return made;
}

describe('WebGL2 canvas for off-screen libraries', () => {
  it('gives a canvas of the page where an OffscreenCanvas has no WebGL2, or where there is none', () => {
    offscreen(null);
    const option = webgl2CanvasOption();
    expect(option.canvas).toBeInstanceOf(HTMLCanvasElement);
    expect(option.canvas?.isConnected).toBe(false);
    resetWebGL2Probe();
    vi.unstubAllGlobals();
    expect(typeof OffscreenCanvas).toBe('undefined');
    expect(webgl2CanvasOption().canvas).toBeInstanceOf(HTMLCanvasElement);
  });

  it('gives none where an OffscreenCanvas has WebGL2, asks once and releases the probe', () => {
    const lost = vi.fn();
    const made = offscreen({ getExtension: (name: string) => (name === 'WEBGL_lose_context' ? { loseContext: lost } : null) });
    expect(webgl2CanvasOption()).toEqual({});
    expect(offscreenHasWebGL2()).toBe(true);
    expect(made).toEqual(['webgl2']);
    expect(lost).toHaveBeenCalledTimes(1);
  });
});
