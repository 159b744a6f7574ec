// The classic script of the index page: the pinned canvas-plus browser build,
// last in the body, which sets its global when it runs.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const here = import.meta.dirname ?? process.cwd();
const indexPage = readFileSync(resolve(here, '..', 'index.html'), 'utf8');
// The file the build copies (vite.config.ts's CANVAS_PLUS_FILE).
const CANVAS_PLUS_FILE = resolve(here, '..', '..', 'third_party', 'canvas-plus', 'node_modules', 'pixl-canvas-plus', 'canvas-plus.js');

describe('canvas-plus', () => {
  it('is the last element of the index page, a classic script', () => {
    const body = indexPage.slice(indexPage.indexOf('<body>'), indexPage.indexOf('</body>')).trim();
    expect(body.endsWith('<script src="/js/canvas-plus.js"></script>')).toBe(true);
  });

  it('sets its global class when run as a classic script', () => {
    (window as unknown as { eval: (s: string) => void }).eval(readFileSync(CANVAS_PLUS_FILE, 'utf8'));
    const CanvasPlus = (window as unknown as { CanvasPlus: { prototype: { browser: boolean } } }).CanvasPlus;
    expect(typeof CanvasPlus).toBe('function');
    expect(CanvasPlus.prototype.browser).toBe(true);
  });
});
