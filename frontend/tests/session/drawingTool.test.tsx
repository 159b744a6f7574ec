// The drawing tool as the session screen uses it: the panel's tools and
// widths, shapes drawn and cut through the viewer tool's pointer handlers,
// the local undo history, the selection, keeping (and failing to keep) the
// drawings, loading the kept ones, and the pending-drawings dialog.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentToasts, resetToasts } from '../../src/foundation/toast';
import type { PhotoHistoryHandle, Stroke } from '../../src/session/history/handle';
import { useDrawingTool, type DrawingToolApi } from '../../src/session/drawing/useDrawingTool';
import { keepEditArgs } from '../../src/session/drawing/drawingRules';
import { usePhotoCompleteHistory } from '../../src/session/history/usePhotoCompleteHistory';
import type { ToolId } from '../../src/session/tools/toolTypes';
import type { PhotoRecord } from '../../src/session/types';
import type { ToolPointerEvent } from '../../src/session/viewer/ViewerStage';
import { makeHandle } from './fakeHandle';
import { oneToOneGeometry, toolPointer } from './sessionHarness';
import { flush, installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

// An 800 × 600 proxy shown 1:1 in an 800 × 600 pane: pane pixels are proxy pixels.
const W = 800;
const H = 600;
const g = oneToOneGeometry(W, H);

type Mods = { ctrl?: boolean; shift?: boolean };
const ev = (x: number, y: number, m: Mods = {}): ToolPointerEvent => toolPointer(g, x, y, { ctrlKey: !!m.ctrl, shiftKey: !!m.shift });

const photo = (id: string, name: string): PhotoRecord => ({ id, originalFilename: name, filename: name, proxyPath: `/p/${id}.jpg` });
const A = photo('A', 'molaire.jpg');
const B = photo('B', 'incisive.jpg');
/** The handle once the history of `p` is loaded. */
const loadedFor = (p: PhotoRecord, patch: Partial<PhotoHistoryHandle> = {}) => makeHandle({ loadedPhotoId: p.id, ...patch });

interface Props {
  photo: PhotoRecord | null;
  handle: PhotoHistoryHandle;
  tool?: ToolId | null;
  comparison?: boolean;
  fullscreen?: boolean;
}

let api: DrawingToolApi;
let setTool: (t: ToolId | null) => void;

function Screen(p: Props) {
  const [activeTool, setActiveTool] = useState<ToolId | null>(p.tool === undefined ? 'draw' : p.tool);
  setTool = setActiveTool;
  api = useDrawingTool({
    sessionId: 'S1',
    photo: p.photo,
    handle: p.handle,
    viewMode: 'single',
    activeSlot: 0,
    activeTool,
    setActiveTool,
    comparison: !!p.comparison,
    onError: () => undefined,
    reloadPhotos: async () => undefined,
    patchPhoto: () => undefined,
    fullscreen: !!p.fullscreen,
  });
  return (
    <div>
      <header>{api.toolbarButton}</header>
      <aside>{api.panel}</aside>
      {api.dialogs}
    </div>
  );
}

/** A drag of the viewer tool through the given pane points (press, moves, release). */
function drag(points: [number, number][], m: Mods = {}) {
  act(() => {
    api.viewerTool!.onPointerDown!(ev(points[0][0], points[0][1], m));
  });
  for (const [x, y] of points.slice(1)) act(() => api.viewerTool!.onPointerMove!(ev(x, y, m)));
  const [x, y] = points[points.length - 1];
  act(() => api.viewerTool!.onPointerUp!(ev(x, y, m)));
}
const click = (x: number, y: number, m: Mods = {}) => drag([[x, y]], m);

const chooseTool = (label: string) => fireEvent.click(within(screen.getByRole('group', { name: 'Outil' })).getByText(label));
const keepButton = () => screen.getByRole('button', { name: /Garder sur la photo|Dessins gardés sur la photo|Enregistrement/ });
const round = (pts: { x: number; y: number }[]) => pts.map((p) => ({ x: +p.x.toFixed(4), y: +p.y.toFixed(4) }));

let bridge: FakeBridge;
let edits: Record<string, unknown>[];
let failWith: string | null;

beforeEach(() => {
  localStorage.clear();
  resetToasts();
  edits = [];
  failWith = null;
  bridge = installFakeBridge({
    photo_add_edit: (args) => {
      if (failWith) throw failWith;
      edits.push(args);
      return edits.length;
    },
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('panel: tools and widths', () => {
  it('keeps separate pen and eraser widths, stores the circle mode and shows the colour in capitals', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    expect(screen.getByText('Outils de dessin')).toBeTruthy();
    expect(api.settings).toMatchObject({ tool: 'pencil', width: 3, color: '#808080' });
    expect(screen.getByText('#808080')).toBeTruthy();

    chooseTool('Gomme');
    expect(api.settings.width).toBe(20);
    // No colour for the eraser, but its own width.
    expect(screen.queryByText('Couleur')).toBeNull();
    fireEvent.change(screen.getByLabelText('Épaisseur'), { target: { value: '12' } });
    expect(screen.getByText('12 px')).toBeTruthy();

    chooseTool('Ligne');
    expect(api.settings.width).toBe(3);
    fireEvent.change(screen.getByLabelText('Épaisseur'), { target: { value: '7' } });
    chooseTool('Gomme');
    expect(api.settings.width).toBe(12);
    chooseTool('Crayon');
    expect(api.settings.width).toBe(7);

    fireEvent.click(screen.getByRole('button', { name: 'Rouge' }));
    expect(api.settings.color).toBe('#ef4444');
    expect(screen.getByText('#EF4444')).toBeTruthy();

    chooseTool('Cercle');
    expect(screen.getByText("Appuyer sur le bord du cercle et glisser jusqu'au bord opposé")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Depuis le centre' }));
    expect(localStorage.getItem('ostrel_circle_from')).toBe('center');
    expect(screen.getByText("Appuyer au centre du cercle et glisser jusqu'au bord")).toBeTruthy();
    cleanup();
    render(<Screen photo={A} handle={loadedFor(A)} />);
    expect(api.settings.circleFrom).toBe('center');
  });

  it('is refused in comparison mode and turns off when comparison starts', () => {
    const handle = loadedFor(A);
    const { rerender } = render(<Screen photo={A} handle={handle} tool={null} comparison />);
    const button = screen.getByTestId('drawing-toggle');
    expect(button.getAttribute('title')).toBe('Dessin indisponible en mode comparaison');
    act(() => api.toggle());
    expect(api.drawing).toBe(false);
    rerender(<Screen photo={A} handle={handle} tool={null} />);
    act(() => api.toggle());
    expect(api.drawing).toBe(true);
    expect(screen.getByTestId('drawing-toggle').getAttribute('title')).toBe('Mode dessin (D)');
    rerender(<Screen photo={A} handle={handle} tool={null} comparison />);
    expect(api.drawing).toBe(false);
  });
});

describe('fullscreen tool box', () => {
  afterEach(() => vi.useRealTimers());

  it('shows near the top, hides 2 s after the pointer leaves unless hovered, and d pins it', () => {
    vi.useFakeTimers();
    render(<Screen photo={A} handle={loadedFor(A)} fullscreen />);
    const box = screen.getByTestId('drawing-toolbox');
    const shown = () => box.classList.contains('dr-floating-on');
    expect(shown()).toBe(false);
    expect([...box.querySelectorAll('button')].map((b) => b.title)).toEqual([
      "Main — déplacer l'image (Échap)",
      'Ligne',
      'Cercle',
      'Rectangle',
      'Crayon',
      'Gomme',
    ]);
    const move = (y: number) => act(() => void window.dispatchEvent(new MouseEvent('pointermove', { clientX: 400, clientY: y })));
    move(60);
    expect(shown()).toBe(true);
    move(300);
    act(() => void vi.advanceTimersByTime(1900));
    expect(shown()).toBe(true);
    act(() => void vi.advanceTimersByTime(200));
    expect(shown()).toBe(false);
    // A tool chosen from the box is the panel's tool.
    fireEvent.click(within(box).getByTitle('Gomme'));
    expect(api.settings.tool).toBe('eraser');

    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'D', bubbles: true })));
    expect(box.dataset.pinned).toBe('true');
    move(500);
    act(() => void vi.advanceTimersByTime(5000));
    expect(shown()).toBe(true);
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', bubbles: true })));
    expect(shown()).toBe(false);
  });

  it('is not there outside fullscreen', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    expect(screen.queryByTestId('drawing-toolbox')).toBeNull();
  });
});

describe('shapes through the viewer tool', () => {
  it.each([
    ['Ligne', [[100, 100], [200, 150], [300, 200]], 'line', [{ x: 0.125, y: 0.1667 }, { x: 0.375, y: 0.3333 }]],
    ['Rectangle', [[80, 60], [400, 300]], 'rectangle', [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }]],
    // From the edge: [midpoint, end point].
    ['Cercle', [[200, 300], [400, 300]], 'circle', [{ x: 0.375, y: 0.5 }, { x: 0.5, y: 0.5 }]],
    ['Crayon', [[10, 10], [20, 30], [-50, 40]], 'pencil', [{ x: 0.0125, y: 0.0167 }, { x: 0.025, y: 0.05 }, { x: 0, y: 0.0667 }]],
  ] as [string, [number, number][], string, { x: number; y: number }[]][])('%s draws a %s in normalised proxy coordinates', (label, points, tool, expected) => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool(label);
    drag(points);
    expect(api.strokes).toHaveLength(1);
    const s = api.strokes[0];
    expect(s).toMatchObject({ v: 2, tool, color: '#808080', width: 3 });
    // 3 screen pixels at 1 CSS pixel per proxy pixel.
    expect(s.lw).toBeCloseTo(3 / W, 9);
    expect(round(s.points)).toEqual(expected);
    expect(api.dirty).toBe(true);
    expect(keepButton().textContent).toBe('Garder sur la photo');
    expect((keepButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('a press outside the image starts nothing; a single click leaves no shape', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool('Ligne');
    act(() => {
      expect(api.viewerTool!.onPointerDown!(ev(900, 100))).toBe(false);
    });
    click(100, 100);
    expect(api.strokes).toHaveLength(0);
    expect(api.dirty).toBe(false);
  });

  it('the eraser cuts a line in two, is never stored, and undo / redo step through the local history', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool('Ligne');
    drag([[100, 300], [700, 300]]);
    chooseTool('Gomme');
    drag([[400, 200], [400, 300], [400, 400]]);
    expect(api.strokes.map((s) => s.tool)).toEqual(['line', 'line']);
    const [left, right] = api.strokes;
    // Cut around x = 400 by the eraser's half width (10 px) plus the line's (1.5 px).
    expect(left.points[1].x * W).toBeCloseTo(388.5, 1);
    expect(right.points[0].x * W).toBeCloseTo(411.5, 1);

    act(() => api.undo());
    expect(api.strokes).toHaveLength(1);
    expect(api.strokes[0].points[1].x).toBeCloseTo(700 / W);
    act(() => api.undo());
    expect(api.strokes).toHaveLength(0);
    act(() => api.undo());
    expect(api.strokes).toHaveLength(0);
    act(() => api.redo());
    act(() => api.redo());
    expect(api.strokes).toHaveLength(2);

    fireEvent.click(screen.getByTitle('Effacer les dessins de la vue active'));
    expect(api.strokes).toHaveLength(0);
    act(() => api.undo());
    expect(api.strokes).toHaveLength(2);
  });

  it('selects by click, toggles with ctrl or shift, moves inside the image, recolours and deletes the selection', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool('Ligne');
    drag([[100, 100], [300, 100]]);
    drag([[100, 400], [300, 400]]);
    click(200, 103);
    expect(api.selection).toEqual([0]);
    expect(screen.getByText('1 forme sélectionnée')).toBeTruthy();
    click(200, 398, { shift: true });
    expect(api.selection).toEqual([0, 1]);
    expect(screen.getByText('2 formes sélectionnées')).toBeTruthy();
    click(200, 398, { ctrl: true });
    expect(api.selection).toEqual([0]);
    // A press elsewhere without a modifier clears it (and, with a drawing tool, draws nothing for a click).
    click(600, 250);
    expect(api.selection).toEqual([]);
    act(() => api.selectAll());
    expect(api.selection).toEqual([0, 1]);

    // Dragged far left: stopped where the selection's box meets the image's edge.
    drag([[200, 100], [-500, 90]]);
    expect(api.strokes[0].points[0].x).toBeCloseTo(0);
    expect(api.strokes[0].points[1].x * W).toBeCloseTo(200);
    expect(api.strokes[1].points[0].y * H).toBeCloseTo(390);

    fireEvent.click(screen.getByRole('button', { name: 'Vert' }));
    expect(api.strokes.map((s) => s.color)).toEqual(['#22c55e', '#22c55e']);
    expect(screen.getByText('Couleur de la sélection')).toBeTruthy();
    // The width slider previews on input and commits on release: one undo step.
    const slider = screen.getByLabelText('Épaisseur de la sélection');
    fireEvent.input(slider, { target: { value: '9' } });
    expect(api.strokes[0].width).toBe(9);
    slider.dispatchEvent(new Event('change', { bubbles: true }));
    act(() => api.undo());
    expect(api.strokes.map((s) => [s.width, s.color])).toEqual([
      [3, '#22c55e'],
      [3, '#22c55e'],
    ]);

    act(() => api.selectAll());
    fireEvent.click(screen.getByTitle('Supprimer les formes sélectionnées (Suppr)'));
    expect(api.strokes).toHaveLength(0);
    expect(api.hasSelection).toBe(false);
  });

  it('scales from a frame corner down to 5 % at most, and a circle handle stays inside the image', () => {
    render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool('Rectangle');
    drag([[200, 200], [400, 300]]);
    click(300, 200);
    expect(api.selection).toEqual([0]);
    // The frame lies 8 px plus half the line (1.5 px) outside the shape.
    act(() => api.viewerTool!.onPointerMove!(ev(409.5, 309.5)));
    expect(api.viewerTool!.cursor).toBe('nwse-resize');
    act(() => api.viewerTool!.onPointerMove!(ev(409.5, 190.5)));
    expect(api.viewerTool!.cursor).toBe('nesw-resize');
    drag([[409.5, 309.5], [0, 0]]);
    expect(round(api.strokes[0].points)).toEqual(round([{ x: 200 / W, y: 200 / H }, { x: 210 / W, y: 205 / H }]));

    chooseTool('Cercle');
    drag([[100, 300], [300, 300]]);
    click(200, 200);
    expect(api.selection).toEqual([1]);
    act(() => api.viewerTool!.onPointerMove!(ev(300, 300)));
    expect(api.viewerTool!.cursor).toBe('pointer');
    // The edge handle dragged out of the image: pulled in to the largest circle that fits.
    drag([[300, 300], [900, 300]]);
    expect(round(api.strokes[1].points)).toEqual(round([{ x: 200 / W, y: 0.5 }, { x: 400 / W, y: 0.5 }]));
    act(() => api.undo());
    expect(round(api.strokes[1].points)).toEqual(round([{ x: 200 / W, y: 0.5 }, { x: 300 / W, y: 0.5 }]));
  });

  it('Escape clears the selection, then takes the hand (which pans), then leaves the tool', () => {
    const handle = loadedFor(A);
    render(<Screen photo={A} handle={handle} />);
    chooseTool('Ligne');
    drag([[100, 100], [300, 100]]);
    click(200, 100);
    expect(api.hasSelection).toBe(true);
    act(() => api.escape());
    expect(api.hasSelection).toBe(false);
    expect(api.settings.tool).toBe('line');
    act(() => api.escape());
    expect(api.settings.tool).toBe('pan');
    expect(api.drawing).toBe(true);
    drag([[600, 500], [650, 520]]);
    expect(handle.setView).toHaveBeenCalled();
    expect(api.strokes).toHaveLength(1);
    act(() => api.escape());
    expect(api.drawing).toBe(false);
  });
});

describe('keeping the drawings', () => {
  it('keeps through an "annotations" entry after the pending edits, and reads the history again', async () => {
    const handle = loadedFor(A);
    render(<Screen photo={A} handle={handle} />);
    chooseTool('Ligne');
    drag([[100, 100], [300, 200]]);
    await act(async () => {
      fireEvent.click(keepButton());
      await flush();
    });
    expect(handle.flushPendingSave).toHaveBeenCalled();
    expect(edits).toHaveLength(1);
    expect(edits[0]).toMatchObject({ photoId: 'A', editType: 'adjustment', parameterPath: 'annotations' });
    const value = JSON.parse(edits[0].parameterValue as string);
    expect(value.v).toBe(1);
    expect(value.strokes).toEqual([{ v: 2, tool: 'line', color: '#808080', width: 3, lw: 0.00375, points: [{ x: 0.125, y: 0.16667 }, { x: 0.375, y: 0.33333 }] }]);
    expect(handle.reload).toHaveBeenCalledWith(undefined, { keepView: true });
    expect(currentToasts()[0]).toMatchObject({ title: 'Dessins gardés sur la photo', description: 'Ils réapparaissent sur cette photo en mode dessin.', duration: 2500 });
    expect(api.dirty).toBe(false);
    expect(keepButton().textContent).toBe('Dessins gardés sur la photo');
    expect(keepButton().getAttribute('title')).toBe('Les dessins de cette photo sont gardés');
    // Nothing pending when the tool is turned off.
    act(() => setTool(null));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('a failed keep leaves the strokes pending; the dialog stays with its error until a keep succeeds', async () => {
    const handle = loadedFor(A);
    render(<Screen photo={A} handle={handle} />);
    chooseTool('Rectangle');
    drag([[100, 100], [300, 200]]);
    failWith = 'disque plein';
    await act(async () => {
      fireEvent.click(keepButton());
      await flush();
    });
    expect(currentToasts()[0]).toMatchObject({ title: "Les dessins n'ont pas pu être gardés", variant: 'destructive' });
    expect(api.dirty).toBe(true);
    expect((keepButton() as HTMLButtonElement).disabled).toBe(false);
    expect(bridge.calls.some((c) => c.cmd === 'log_from_frontend' && JSON.stringify(c.args).includes('[Dessin] Enregistrement des dessins sur la photo impossible :'))).toBe(true);

    act(() => setTool(null));
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('Garder les dessins sur la photo ?')).toBeTruthy();
    expect(within(dialog).getByText('molaire.jpg').tagName).toBe('STRONG');
    // Failing again: the dialog stays, says why, and can be tried again.
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Garder sur la photo' }));
      await flush();
    });
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('disque plein');
    expect((screen.getByRole('button', { name: 'Garder sur la photo' }) as HTMLButtonElement).disabled).toBe(false);
    expect(edits).toHaveLength(0);

    failWith = null;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Garder sur la photo' }));
      await flush();
    });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(edits).toHaveLength(1);
    expect(JSON.parse(edits[0].parameterValue as string).strokes[0].tool).toBe('rectangle');
    expect(currentToasts()[0]).toMatchObject({ title: 'Dessins gardés sur la photo', description: 'molaire.jpg', duration: 2500 });
  });
});

describe('kept drawings and pending ones', () => {
  const stored: Stroke[] = [{ v: 2, tool: 'line', color: '#3b82f6', width: 4, lw: 0.005, points: [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }] }];

  it('loads the kept drawings when the tool is on; a later load replaces only unchanged strokes', () => {
    const handle = loadedFor(A, { annotations: stored });
    const { rerender } = render(<Screen photo={A} handle={handle} />);
    expect(api.strokes).toEqual(stored);
    expect(api.dirty).toBe(false);
    expect(keepButton().textContent).toBe('Dessins gardés sur la photo');

    const other: Stroke[] = [{ ...stored[0], color: '#000000' }];
    rerender(<Screen photo={A} handle={{ ...handle, annotations: other }} />);
    expect(api.strokes[0].color).toBe('#000000');

    chooseTool('Ligne');
    drag([[400, 400], [500, 500]]);
    rerender(<Screen photo={A} handle={{ ...handle, annotations: stored }} />);
    // Changed by the user: the strokes stay, the load is only the new base.
    expect(api.strokes).toHaveLength(2);
    expect(api.dirty).toBe(true);
  });

  it('converts older strokes (proxy pixels) once the proxy size is known', () => {
    const old: Stroke[] = [{ tool: 'line', color: '#ffffff', width: 8, points: [{ x: 80, y: 60 }, { x: 400, y: 300 }] }];
    render(<Screen photo={A} handle={loadedFor(A, { annotations: old })} />);
    act(() => api.viewerTool!.onPointerMove!(ev(700, 500)));
    expect(api.strokes[0]).toMatchObject({ v: 2, tool: 'line', lw: 0.01, points: [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }] });
    expect(api.dirty).toBe(false);
  });

  it('asks once per photo, in order, and "Ne pas garder" writes nothing', async () => {
    let handle = loadedFor(A, { annotations: stored });
    const { rerender } = render(<Screen photo={A} handle={handle} />);
    chooseTool('Ligne');
    const showPhoto = (p: PhotoRecord, annotations: Stroke[] = []) => {
      // The handle first answers for the previous photo, then goes unloaded, then loads the new one.
      rerender(<Screen photo={p} handle={handle} />);
      rerender(<Screen photo={p} handle={makeHandle({ loaded: false })} />);
      handle = loadedFor(p, { annotations });
      rerender(<Screen photo={p} handle={handle} />);
    };
    drag([[400, 400], [500, 500]]);
    showPhoto(B);
    // The viewer starts with the new photo's drawings, not the previous one's.
    expect(api.strokes).toEqual([]);
    drag([[10, 10], [50, 50]]);
    showPhoto(A, stored);
    expect(api.strokes).toEqual(stored);
    drag([[600, 100], [700, 100]]);
    showPhoto(B);

    // A then B: one entry per photo, A's newest strokes.
    expect(api.pending.map((p) => p.photoId)).toEqual(['A', 'B']);
    expect(api.pending[0].strokes.map((s) => s.points[0].x)).toEqual([0.1, 0.75]);
    let dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('molaire.jpg')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Ne pas garder' }));
    dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('incisive.jpg')).toBeTruthy();
    // B is shown again: its pending edits are written first and its history read again after the keep.
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Garder sur la photo' }));
      await flush();
    });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(edits.map((e) => e.photoId)).toEqual(['B']);
    expect(handle.flushPendingSave).toHaveBeenCalled();
    expect(handle.reload).toHaveBeenCalledWith(undefined, { keepView: true });
    expect(JSON.parse(edits[0].parameterValue as string)).toEqual({ v: 1, strokes: [expect.objectContaining({ tool: 'line' })] });
  });

  it("loads the new photo's drawings when its loaded state comes in the render after the change", () => {
    const onB: Stroke[] = [{ ...stored[0], color: '#ef4444' }];
    const { rerender } = render(<Screen photo={A} handle={loadedFor(A, { annotations: stored })} />);
    expect(api.loadedPhotoId).toBe('A');
    // The previous photo's state, then at once the new one's: the handle's
    // unloaded state between them was never rendered.
    rerender(<Screen photo={B} handle={loadedFor(A, { annotations: stored })} />);
    expect(api.strokes).toEqual([]);
    expect(api.loadedPhotoId).toBeNull();
    rerender(<Screen photo={B} handle={loadedFor(B, { annotations: onB })} />);
    expect(api.strokes).toEqual(onB);
    expect(api.loadedPhotoId).toBe('B');
  });

  it('a photo no longer shown is kept through photo_add_edit alone', async () => {
    const { rerender } = render(<Screen photo={A} handle={loadedFor(A)} />);
    chooseTool('Crayon');
    drag([[100, 100], [120, 130], [150, 170]]);
    const hB = makeHandle({ loaded: false });
    rerender(<Screen photo={B} handle={hB} />);
    await act(async () => {
      fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Garder sur la photo' }));
      await flush();
    });
    expect(edits).toEqual([
      expect.objectContaining({ photoId: 'A', editType: 'adjustment', parameterPath: 'annotations' }),
    ]);
    expect(JSON.parse(edits[0].parameterValue as string).strokes[0].points).toHaveLength(3);
    expect(hB.reload).not.toHaveBeenCalled();
    expect(hB.flushPendingSave).not.toHaveBeenCalled();
  });
});

describe('with the editing handle of the session screen', () => {
  const kept = (color: string): Stroke[] => [{ v: 2, tool: 'line', color, width: 4, lw: 0.005, points: [{ x: 0.1, y: 0.1 }, { x: 0.5, y: 0.5 }] }];
  const onPhoto: Record<string, Stroke[]> = { A: kept('#3b82f6'), B: kept('#ef4444') };
  let show: (p: PhotoRecord) => void;

  function EditorScreen() {
    const [shown, setShown] = useState<PhotoRecord>(A);
    show = setShown;
    const handle = usePhotoCompleteHistory(shown.id);
    api = useDrawingTool({
      sessionId: 'S1',
      photo: shown,
      handle,
      viewMode: 'single',
      activeSlot: 0,
      activeTool: 'draw',
      setActiveTool: () => undefined,
      comparison: false,
      onError: () => undefined,
      reloadPhotos: async () => undefined,
      patchPhoto: () => undefined,
      fullscreen: false,
    });
    return null;
  }

  beforeEach(() => {
    const entries = (a: Record<string, unknown>) => [{ sequence: 0, ...keepEditArgs(String(a.photoId), onPhoto[String(a.photoId)]) }];
    bridge.handlers.photo_get_edits = entries;
    bridge.handlers.photo_get_all_history = entries;
  });

  it("loads each photo's drawings when the page renders the change of photo only after its load", async () => {
    render(<EditorScreen />);
    await act(flush);
    expect(api.strokes).toEqual(onPhoto.A);
    // Outside act the page renders as the window does: the history's answers
    // come before the render that would have shown the handle unloaded.
    const actEnv = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    actEnv.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      for (const p of [B, A]) {
        show(p);
        for (let i = 0; i < 5; i++) await flush();
        expect(api.loadedPhotoId).toBe(p.id);
        expect(api.strokes).toEqual(onPhoto[p.id]);
      }
    } finally {
      actEnv.IS_REACT_ACT_ENVIRONMENT = true;
    }
  });
});
