// The crop tool on a viewer geometry: the frame follows the formats, an
// unchanged crop sends nothing, a crop sent cuts out exactly what was framed
// (whatever the turns, mirrors and fine angle), refusals reload, the
// straightening levels the line drawn, and turns and mirrors are geometry.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCropTool, type CropToolApi } from '../../src/session/crop/useCropTool';
import type { ToolId } from '../../src/session/tools/toolTypes';
import type { Crop, PhotoRecord, Transforms } from '../../src/session/types';
import type { ToolPointerEvent } from '../../src/session/viewer/ViewerStage';
import { apply, viewGeometry, type ViewGeometry } from '../../src/session/viewer/viewerMath';
import { defaultTransforms } from '../../src/session/develop';
import type { PhotoHistoryHandle } from '../../src/session/history/handle';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';
import { toolPointer } from './sessionHarness';

const PANE = { w: 1000, h: 800 };
const PROXY = { w: 1600, h: 1200 };
const PHOTO: PhotoRecord = { id: 'ph1', proxyPath: '/cat/proxy/ph1.jpg', width: 1600, height: 1200, orientation: 1 };

interface Harness {
  api: () => CropToolApi;
  handle: PhotoHistoryHandle;
  onError: ReturnType<typeof vi.fn>;
  reloadPhotos: ReturnType<typeof vi.fn>;
  activeTool: () => ToolId | null;
}

function mount(opts: { transforms?: Partial<Transforms>; comparison?: boolean; photo?: PhotoRecord } = {}): Harness {
  const handle = makeHandle({ transforms: { ...defaultTransforms(), ...opts.transforms } });
  const onError = vi.fn();
  const reloadPhotos = vi.fn(async () => []);
  const latest: { api: CropToolApi | null; tool: ToolId | null } = { api: null, tool: null };
  function Host() {
    const [activeTool, setActiveTool] = useState<ToolId | null>(null);
    const api = useCropTool({
      sessionId: 'S1',
      photo: opts.photo ?? PHOTO,
      handle,
      viewMode: 'single',
      activeSlot: 0,
      activeTool,
      setActiveTool,
      comparison: !!opts.comparison,
      onError,
      reloadPhotos,
      patchPhoto: () => undefined,
      histogram: null,
      grid: { visible: true, type: 'rule-of-thirds', rows: 3, cols: 3, opacity: 50, color: '#ffffff' },
    });
    latest.api = api;
    latest.tool = activeTool;
    return (
      <div>
        <div data-testid="toolbar">{api.toolbar}</div>
        {api.panel}
        <div data-testid="stage">{api.viewerTool?.children}</div>
      </div>
    );
  }
  render(<Host />);
  return { api: () => latest.api as CropToolApi, handle, onError, reloadPhotos, activeTool: () => latest.tool };
}

/** The viewer's geometry as it draws the photo now (the tool's fine angle included). */
function geometry(h: Harness, crop: Crop | null = null): ViewGeometry {
  const t = h.handle.transforms;
  return viewGeometry({
    paneW: PANE.w,
    paneH: PANE.h,
    proxyW: PROXY.w,
    proxyH: PROXY.h,
    quarterTurns: t.orientationQuarterTurns,
    fineRotation: 0,
    extraRotation: crop ? 0 : (h.api().viewerTool?.extraRotation ?? 0),
    flipH: t.flipH,
    flipV: t.flipV,
    crop,
    photoWidth: PHOTO.width,
    zoom: 1,
    pan: { x: 0, y: 0 },
  });
}

/** The viewer draws: the tool sees its geometry. */
function drawn(h: Harness, crop: Crop | null = null): ViewGeometry {
  const g = geometry(h, crop);
  act(() => h.api().viewerTool?.draw?.({} as CanvasRenderingContext2D, g, 1));
  return g;
}

function pe(g: ViewGeometry, x: number, y: number, button = 0): ToolPointerEvent {
  return toolPointer(g, x, y, { onImage: true, button, buttons: button === 2 ? 2 : 1 });
}

function dragOn(h: Harness, g: ViewGeometry, from: [number, number], to: [number, number], button = 0) {
  const t = h.api().viewerTool;
  act(() => {
    t?.onPointerDown?.(pe(g, from[0], from[1], button));
  });
  act(() => h.api().viewerTool?.onPointerMove?.(pe(g, (from[0] + to[0]) / 2, (from[1] + to[1]) / 2, button)));
  act(() => h.api().viewerTool?.onPointerMove?.(pe(g, to[0], to[1], button)));
  act(() => h.api().viewerTool?.onPointerUp?.(pe(g, to[0], to[1], button)));
}

function frame(): { x: number; y: number; w: number; h: number } | null {
  const el = screen.queryByTestId('crop-frame');
  if (!el) return null;
  const n = (k: string) => Number(el.getAttribute(`data-${k}`));
  return { x: n('x'), y: n('y'), w: n('w'), h: n('h') };
}

function startCrop(h: Harness): ViewGeometry {
  act(() => h.api().toggleCrop());
  expect(h.api().cropping).toBe(true);
  return drawn(h);
}

let fake: FakeBridge;
let applied: Record<string, unknown>[];
let refuse: string | null;

beforeEach(() => {
  applied = [];
  refuse = null;
  fake = installFakeBridge({
    photo_apply_crop: (args) => {
      if (refuse) throw refuse;
      applied.push(args.params as Record<string, unknown>);
      return 12;
    },
  });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe('the frame and the formats', () => {
  it('starts on the whole photo, then follows "4:3", "Vertical" and "1:1" around the same centre', () => {
    const h = mount();
    startCrop(h);
    // 1600 × 1200 fitted in 1000 × 800: 1000 × 750 at (0, 25).
    expect(frame()).toEqual({ x: 0, y: 25, w: 1000, h: 750 });
    expect(screen.getByRole('button', { name: 'Horizontal' }).getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(screen.getByRole('button', { name: '4:3' }));
    expect(frame()).toEqual({ x: 0, y: 25, w: 1000, h: 750 }); // already 4:3: kept

    fireEvent.click(screen.getByRole('button', { name: 'Vertical' }));
    const v = frame()!;
    expect(v.w / v.h).toBeCloseTo(3 / 4, 2);
    expect(v.h).toBe(750);
    expect(Math.abs(v.x + v.w / 2 - 500)).toBeLessThanOrEqual(1);
    expect(screen.getByRole('button', { name: '3:4' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '1:1' }));
    const sq = frame()!;
    expect(sq.w).toBe(sq.h);
    const orient = screen.getByRole('button', { name: 'Horizontal' });
    expect(orient.hasAttribute('disabled')).toBe(true);
    expect(orient.getAttribute('title')).toBe("Choisissez un format pour régler l'orientation");
  });

  it('"Libre" clears the frame and a drag draws a new one; "Personnalisé" takes typed digits only', () => {
    const h = mount();
    const g = startCrop(h);
    fireEvent.click(screen.getByRole('button', { name: 'Libre' }));
    expect(frame()).toBeNull();
    expect(screen.queryByText('Remettre à 0°')).toBeNull();
    dragOn(h, g, [100, 100], [400, 300]);
    expect(frame()).toEqual({ x: 100, y: 100, w: 300, h: 200 });
    expect(screen.getByText('Remettre à 0°')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('Largeur du format personnalisé'), { target: { value: '2a' } });
    fireEvent.change(screen.getByLabelText('Hauteur du format personnalisé'), { target: { value: '1' } });
    expect((screen.getByLabelText('Largeur du format personnalisé') as HTMLInputElement).value).toBe('2');
    const c = frame()!;
    expect(c.w / c.h).toBeCloseTo(2, 2);
    expect(screen.getByRole('button', { name: 'Personnalisé' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('a corner drag that makes a 4:3 frame taller than wide turns the format to 3:4', () => {
    const h = mount();
    const g = startCrop(h);
    fireEvent.click(screen.getByRole('button', { name: '4:3' }));
    // Bottom-right corner (1000, 775) dragged far left and down: taller than wide.
    dragOn(h, g, [998, 773], [300, 790]);
    const f = frame()!;
    expect(f.w / f.h).toBeCloseTo(3 / 4, 1);
    expect(screen.getByRole('button', { name: 'Vertical' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: '3:4' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('"Original" follows the orientation of the first frame: a portrait stored crop stays portrait under an edge drag', () => {
    const h = mount({ transforms: { crop: { x: 500, y: 0, width: 600, height: 800, rotationAngle: 0, editType: 'crop' } } });
    const g = startCrop(h);
    expect(frame()).toEqual({ x: 312.5, y: 25, w: 375, h: 500 });
    expect(screen.getByRole('button', { name: 'Vertical' }).getAttribute('aria-pressed')).toBe('true');
    dragOn(h, g, [687, 275], [637, 275]);
    const f = frame()!;
    expect(f.w).toBeLessThan(375);
    expect(f.w / f.h).toBeCloseTo(3 / 4, 2);
  });

  it('the fine angle: a drag outside the image snaps to 0, the wheel and the buttons step by 0.1°, the frame shrinks to fit', () => {
    const h = mount();
    let g = startCrop(h);
    fireEvent.click(screen.getByRole('button', { name: '1:1' }));
    const before = frame()!;
    // Outside the image (the band above it): rotation by dragging, (dx + dy) × 0.1.
    dragOn(h, g, [500, 10], [600, 10]);
    expect(h.api().viewerTool?.extraRotation).toBeCloseTo(10, 5);
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe('+10.0°');
    const turned = frame()!;
    expect(turned.w).toBeLessThan(before.w);
    expect(turned.x + turned.w / 2).toBeCloseTo(before.x + before.w / 2, 0);
    g = drawn(h);
    const wheel = (deltaY: number) => act(() => void h.api().viewerTool?.onWheel?.(new WheelEvent('wheel', { deltaY }), g));
    wheel(-100);
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe('+10.1°');
    fireEvent.pointerDown(screen.getByRole('button', { name: '-0.1°' }), { button: 0 });
    fireEvent.pointerUp(screen.getByRole('button', { name: '-0.1°' }));
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe('+10.0°');
    // A drag that passes within 0.08° of 0 (10 − 10.07) snaps to 0, and the frame is back.
    dragOn(h, g, [600, 10], [499.3, 10]);
    expect(h.api().viewerTool?.extraRotation).toBe(0);
    expect(frame()).toEqual(before);
    fireEvent.pointerDown(screen.getByRole('button', { name: '+0.1°' }), { button: 0 });
    fireEvent.pointerUp(screen.getByRole('button', { name: '+0.1°' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remettre à 0°' }));
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe('0.0°');
  });

  it('the -0.1° button repeats every 80 ms once held 400 ms', () => {
    vi.useFakeTimers();
    const h = mount();
    startCrop(h);
    const minus = screen.getByRole('button', { name: '-0.1°' });
    fireEvent.pointerDown(minus, { button: 0 });
    act(() => void vi.advanceTimersByTime(400 + 80 * 4));
    fireEvent.pointerUp(minus);
    act(() => void vi.advanceTimersByTime(1000));
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe('-0.5°');
  });

  it('ctrl+Z / ctrl+Y take back and redo a move of the frame', () => {
    const h = mount();
    const g = startCrop(h);
    fireEvent.click(screen.getByRole('button', { name: '1:1' }));
    const start = frame()!;
    dragOn(h, g, [start.x + 50, start.y + 50], [start.x + 150, start.y + 60]);
    const moved = frame()!;
    expect(moved.x).toBe(start.x + 100);
    let took = false;
    act(() => void (took = h.api().undoLocal()));
    expect(took).toBe(true);
    expect(frame()).toEqual(start);
    act(() => void (took = h.api().redoLocal()));
    expect(frame()).toEqual(moved);
    act(() => void (took = h.api().redoLocal()));
    expect(took).toBe(false);
  });
});

describe('applying', () => {
  it('an unchanged crop sends nothing: the whole photo without a crop, or the stored crop as it is', async () => {
    for (const crop of [null, { x: 160, y: 120, width: 800, height: 600, rotationAngle: 0, editType: 'crop' } as Crop]) {
      const h = mount({ transforms: { crop } });
      startCrop(h);
      await act(() => h.api().applyCrop());
      expect(applied).toEqual([]);
      expect(h.api().cropping).toBe(false);
      expect(h.handle.reload).not.toHaveBeenCalled();
      cleanup();
    }
  });

  it('a moved frame is sent in proxy pixels, then the history and the photo list are read again', async () => {
    const h = mount({ transforms: { crop: { x: 160, y: 120, width: 800, height: 600, rotationAngle: 0, editType: 'crop' } } });
    const g = startCrop(h);
    const f = frame()!;
    expect(f).toEqual({ x: 100, y: 100, w: 500, h: 375 });
    dragOn(h, g, [300, 200], [425, 200]); // 125 px = 200 proxy px
    await act(() => h.api().applyCrop());
    expect(applied).toEqual([{ photoId: 'ph1', x: 360, y: 120, width: 800, height: 600, rotationAngle: 0, sourceWidth: 1600, sourceHeight: 1200 }]);
    expect(h.handle.reload).toHaveBeenCalled();
    expect(h.reloadPhotos).toHaveBeenCalled();
    expect(h.api().cropping).toBe(false);
  });

  it.each([
    ['no turn, no mirror', { orientationQuarterTurns: 0 }, 0],
    ['a quarter turn and a horizontal mirror, 3°', { orientationQuarterTurns: 1, flipH: true }, 3],
    ['half a turn, both mirrors, -7.5°', { orientationQuarterTurns: 2, flipH: true, flipV: true }, -7.5],
    ['three quarters, a vertical mirror, 12°', { orientationQuarterTurns: 3, flipV: true }, 12],
  ] as const)('the crop sent shows exactly what was framed (%s)', async (_name, transforms, angle) => {
    const h = mount({ transforms });
    let g = startCrop(h);
    fireEvent.click(screen.getByRole('button', { name: 'Libre' }));
    const box = g.input.quarterTurns % 2 ? { x: 420, y: 260, w: 150, h: 260 } : { x: 380, y: 300, w: 260, h: 170 };
    dragOn(h, g, [box.x, box.y], [box.x + box.w, box.y + box.h]);
    act(() => {
      for (let i = 0; i < Math.abs(angle) * 10; i++) void h.api().viewerTool?.onWheel?.(new WheelEvent('wheel', { deltaY: angle > 0 ? -1 : 1 }), g);
    });
    g = drawn(h);
    expect(screen.getByTestId('crop-fine-angle').textContent).toBe(`${angle > 0 ? '+' : angle < 0 ? '-' : ''}${Math.abs(angle).toFixed(1)}°`);
    const f = frame()!;
    // The framed corners, as points of the proxy while cropping.
    const corners = [
      [f.x, f.y],
      [f.x + f.w, f.y],
      [f.x + f.w, f.y + f.h],
      [f.x, f.y + f.h],
    ].map(([x, y]) => apply(g.toProxy, x, y));
    await act(() => h.api().applyCrop());
    expect(applied).toHaveLength(1);
    const p = applied[0] as { x: number; y: number; width: number; height: number; rotationAngle: number };
    const after = geometry(h, { x: p.x, y: p.y, width: p.width, height: p.height, rotationAngle: p.rotationAngle, editType: 'crop' });
    // Where those points are drawn once the crop is stored: the corners of the pane's crop.
    const shown = corners.map((c) => apply(after.toCanvas, c.x, c.y));
    const cropCorners = [
      [p.x, p.y],
      [p.x + p.width, p.y],
      [p.x + p.width, p.y + p.height],
      [p.x, p.y + p.height],
    ].map(([x, y]) => apply(after.cropToCanvas!, x, y));
    const tol = after.fit * 1.5; // whole proxy pixels
    for (const pt of shown) {
      const nearest = Math.min(...cropCorners.map((c) => Math.hypot(c.x - pt.x, c.y - pt.y)));
      expect(nearest).toBeLessThan(tol);
    }
  });

  it('a refusal shows the back end text; a "CROP_" code reloads anyway; the tool closes either way', async () => {
    for (const [text, reloads] of [
      ['CROP_FRAME_MISMATCH: cadre reçu 1600x1200 ≠ proxy local 800x600 (fiche 1600x1200)', true],
      ['Erreur récupération dimensions photo: no rows', false],
    ] as const) {
      refuse = text;
      const h = mount();
      const g = startCrop(h);
      fireEvent.click(screen.getByRole('button', { name: '1:1' }));
      dragOn(h, g, [500, 400], [520, 400]);
      await act(() => h.api().applyCrop());
      expect(h.onError).toHaveBeenCalledWith(text);
      expect((h.handle.reload as ReturnType<typeof vi.fn>).mock.calls.length > 0).toBe(reloads);
      expect(h.reloadPhotos.mock.calls.length > 0).toBe(reloads);
      expect(h.api().cropping).toBe(false);
      cleanup();
    }
  });

  it('in comparison mode the tool does nothing (the comparison has its own crop)', async () => {
    const h = mount({ comparison: true });
    act(() => h.api().toggleCrop());
    await act(() => h.api().applyCrop());
    expect(h.activeTool()).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === 'photo_apply_crop')).toEqual([]);
    expect(screen.queryByTitle('Recadrer')).toBeNull();
    expect(screen.queryByTitle('Redresser')).toBeNull();
  });
});

describe('straightening by two points', () => {
  it.each([
    ['no mirror', {}, -3],
    ['one mirror', { flipH: true }, 3],
    ['a stored crop, a quarter turn', { orientationQuarterTurns: 1, crop: { x: 200, y: 300, width: 700, height: 900, rotationAngle: 0, editType: 'crop' } as Crop }, -3],
  ] as const)('a line 3° off the horizontal is levelled (%s)', async (_name, transforms, expected) => {
    const h = mount({ transforms });
    act(() => h.api().toggleStraighten());
    expect(screen.getByTestId('straighten-hint').textContent).toBe('Cliquez pour poser le premier point');
    const stored = h.handle.transforms.crop;
    const g = drawn(h, stored);
    const p1 = { x: 300, y: 400 };
    const p2 = { x: 700, y: 400 + 400 * Math.tan((3 * Math.PI) / 180) };
    act(() => void h.api().viewerTool?.onPointerDown?.(pe(g, p1.x, p1.y)));
    expect(screen.getByTestId('straighten-hint').textContent).toBe('Cliquez pour poser le second point — Échap pour annuler');
    act(() => h.api().viewerTool?.onPointerMove?.(pe(g, p2.x, p2.y)));
    expect(screen.getByTestId('straighten-label').textContent).toBe('H +3.0°');
    await act(async () => void h.api().viewerTool?.onPointerDown?.(pe(g, p2.x, p2.y)));
    await act(async () => undefined);
    expect(applied).toHaveLength(1);
    const p = applied[0] as { x: number; y: number; width: number; height: number; rotationAngle: number; editType: string };
    expect(p.editType).toBe('straighten');
    expect(p.rotationAngle).toBeCloseTo(expected, 6);
    expect(h.handle.reload).toHaveBeenCalledWith(undefined, { keepView: true });
    expect(h.activeTool()).toBeNull();
    // Shown with the new crop, the two points lie on a level line.
    const after = geometry(h, { ...p, editType: 'straighten' });
    const a = apply(after.toCanvas, ...(Object.values(apply(g.toProxy, p1.x, p1.y)) as [number, number]));
    const b = apply(after.toCanvas, ...(Object.values(apply(g.toProxy, p2.x, p2.y)) as [number, number]));
    expect(Math.abs(b.y - a.y)).toBeLessThan(0.01 * Math.abs(b.x - a.x));
    // Inside the back end's frame, whatever the quarter turns: the bounding box of the
    // unturned proxy turned by the angle.
    const r = (Math.abs(p.rotationAngle) * Math.PI) / 180;
    const bw = Math.ceil(PROXY.w * Math.cos(r) + PROXY.h * Math.sin(r));
    const bh = Math.ceil(PROXY.w * Math.sin(r) + PROXY.h * Math.cos(r));
    expect(p.x).toBeGreaterThanOrEqual(-1);
    expect(p.y).toBeGreaterThanOrEqual(-1);
    expect(p.x + p.width).toBeLessThanOrEqual(bw + 1);
    expect(p.y + p.height).toBeLessThanOrEqual(bh + 1);
  });

  it('Escape takes the first point back, then leaves; a failure says "Erreur lors du redressement: "', async () => {
    const h = mount();
    act(() => h.api().toggleStraighten());
    const g = drawn(h);
    act(() => void h.api().viewerTool?.onPointerDown?.(pe(g, 100, 100)));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByTestId('straighten-hint').textContent).toBe('Cliquez pour poser le premier point');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(h.activeTool()).toBeNull();

    refuse = 'CROP_OUT_OF_FRAME: rect vide (0x0)';
    act(() => h.api().toggleStraighten());
    const g2 = drawn(h);
    act(() => void h.api().viewerTool?.onPointerDown?.(pe(g2, 100, 100)));
    await act(async () => void h.api().viewerTool?.onPointerDown?.(pe(g2, 600, 140)));
    await act(async () => undefined);
    expect(h.onError).toHaveBeenCalledWith('Erreur lors du redressement: CROP_OUT_OF_FRAME: rect vide (0x0)');
    expect(h.handle.reload).toHaveBeenCalled();
  });
});

describe('quarter turns and mirrors', () => {
  it('write the geometry: turns flush at once and leave the crop tool; a mirror at an odd turn swaps the axes', () => {
    let transforms: Transforms = { ...defaultTransforms(), orientationQuarterTurns: 1 };
    const h = mount({ transforms });
    (h.handle.setTransforms as ReturnType<typeof vi.fn>).mockImplementation((next: Transforms | ((t: Transforms) => Transforms)) => {
      transforms = typeof next === 'function' ? next(transforms) : next;
    });
    startCrop(h);
    act(() => h.api().rotate('right'));
    expect(transforms.orientationQuarterTurns).toBe(2);
    expect(h.handle.flushPendingSave).toHaveBeenCalledTimes(1);
    expect(h.activeTool()).toBeNull();
    act(() => h.api().rotate('left'));
    act(() => h.api().flip('horizontal'));
    expect(transforms).toMatchObject({ orientationQuarterTurns: 1, flipH: false, flipV: true });
    expect(h.handle.flushPendingSave).toHaveBeenCalledTimes(2);

    // The "Orientation" menu of the toolbar does the same.
    fireEvent.click(screen.getByTitle('Orientation'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Rotation 180°' }));
    expect(transforms.orientationQuarterTurns).toBe(3);
    expect(screen.getByTitle('Orientation').getAttribute('aria-expanded')).toBe('false');
  });
});
