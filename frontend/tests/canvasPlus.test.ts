// The classic script of the index page: its global and its fitting rule.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const here = import.meta.dirname ?? process.cwd();
const source = readFileSync(resolve(here, '..', 'public', 'js', 'canvas-plus.js'), 'utf8');
const indexPage = readFileSync(resolve(here, '..', 'index.html'), 'utf8');

type CanvasPlus = { version: string; fit: (w: number, h: number, bw: number, bh: number, mode?: string) => { width: number; height: number; left: number; top: number } };

describe('canvas-plus', () => {
  it('is the last element of the index page, a classic script', () => {
    const body = indexPage.slice(indexPage.indexOf('<body>'), indexPage.indexOf('</body>')).trim();
    expect(body.endsWith('<script src="/js/canvas-plus.js"></script>')).toBe(true);
  });

  it('sets its global, frozen, when run as a classic script', () => {
    (window as unknown as { eval: (s: string) => void }).eval(source);
    const cp = (window as unknown as { CanvasPlus: CanvasPlus }).CanvasPlus;
    expect(cp.version).toBe('1.0.0');
    expect(Object.isFrozen(cp)).toBe(true);
    expect.soft(cp.fit(4000, 3000, 400, 400)).toEqual({ width: 400, height: 300, left: 0, top: 50 });
    expect.soft(cp.fit(4000, 3000, 400, 400, 'cover')).toEqual({ width: 533, height: 400, left: -66, top: 0 });
    expect.soft(cp.fit(0, 3000, 400, 400)).toEqual({ width: 0, height: 0, left: 0, top: 0 });
  });
});
