// The session screen's side of the mirror with the real drawing tool: a
// tablet's strokes land in the tool's history (so the workstation's undo
// takes them back), its edits pass the revision check or make the strokes
// published again, its save keeps the drawings on the photo and answers
// with a notice, its view moves the viewer, and the viewer's layout reaches
// the tablets.
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useSessionTablet, type SessionTablet } from '../../src/devices/SessionTablet';
import { SAVED_NOTICE } from '../../src/devices/mirror';
import { publisher } from '../../src/devices/useTabletMirror';
import { useDrawingTool, type DrawingToolApi } from '../../src/session/drawing/useDrawingTool';
import type { PhotoHistoryHandle } from '../../src/session/history/handle';
import type { ToolId } from '../../src/session/tools/toolTypes';
import type { PhotoRecord } from '../../src/session/types';
import { apply, viewGeometry, type View } from '../../src/session/viewer/viewerMath';
import { makeHandle } from '../session/fakeHandle';
import { oneToOneGeometry, toolPointer } from '../session/sessionHarness';
import { flush, installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

const W = 800;
const H = 600;
const g = oneToOneGeometry(W, H);
const A: PhotoRecord = { id: 'A', originalFilename: 'molaire.jpg', filename: 'molaire.jpg', proxyPath: '/p/A.jpg', proxyGeneration: 1 };
const B: PhotoRecord = { id: 'B', originalFilename: 'incisive.jpg', filename: 'incisive.jpg', proxyPath: '/p/B.jpg', proxyGeneration: 1 };

let api: DrawingToolApi;
let tablet: SessionTablet;
let views: View[];

function Screen(p: { handle: PhotoHistoryHandle }) {
  const [activeTool, setActiveTool] = useState<ToolId | null>('draw');
  api = useDrawingTool({
    sessionId: 'S1',
    photo: A,
    handle: p.handle,
    viewMode: 'single',
    activeSlot: 0,
    activeTool,
    setActiveTool,
    comparison: false,
    onError: () => undefined,
    reloadPhotos: async () => undefined,
    patchPhoto: () => undefined,
    fullscreen: false,
  });
  tablet = useSessionTablet({
    patientName: 'Roux Camille',
    title: 'Suivi',
    date: '2026-12-17',
    viewMode: 'single',
    comparison: false,
    current: A,
    photos: [A, B],
    historySequence: 3,
    drawing: api,
    select: () => undefined,
    setView: (v) => views.push(v),
  });
  return null;
}

const pencil = (x0: number, x1: number) => ({ v: 2, tool: 'pencil', color: '#22c55e', width: 4, lw: 0.005, points: [{ x: x0, y: 0.5 }, { x: x1, y: 0.5 }] });

let bridge: FakeBridge;
let edits: Record<string, unknown>[];
const published = () => bridge.calls.filter((c) => c.cmd === 'remote_publish').map((c) => c.args as { message: { type: string; payload: any }; skip: string | null });
const lastOf = (type: string) => published().filter((m) => m.message.type === type).pop();

async function device(connId: string, type: string, payload?: unknown) {
  await act(async () => {
    bridge.emit('remote:command', { connId, deviceName: 'iPad', msg: { type, payload } });
    await flush();
  });
}

beforeEach(() => {
  localStorage.clear();
  views = [];
  edits = [];
  bridge = installFakeBridge({
    remote_connected_count: () => 1,
    remote_publish: () => null,
    photo_add_edit: (args) => {
      edits.push(args);
      return edits.length;
    },
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

async function start() {
  render(<Screen handle={makeHandle({ loadedPhotoId: 'A' })} />);
  await act(async () => {
    await flush();
    tablet.onGeometry(g);
  });
  await waitFor(() => expect(lastOf('strokes')?.message.payload).toMatchObject({ photoId: 'A', ready: true, list: [] }));
}

describe('the mirror with the drawing tool', () => {
  it('a tablet’s stroke joins the drawings, credited to it, and the workstation’s undo takes it back', async () => {
    await start();
    await device('c1', 'stroke', { stroke: pencil(0.1, 0.4) });
    await waitFor(() => expect(api.strokes).toHaveLength(1));
    expect(api.strokes[0]).toMatchObject({ v: 2, tool: 'pencil', color: '#22c55e', lw: 0.005 });
    await waitFor(() => expect(lastOf('strokes')?.message.payload).toMatchObject({ rev: 1, by: 'c1', canUndo: true, dirty: true }));
    expect(lastOf('strokes')!.message.payload.list).toEqual([pencil(0.1, 0.4)]);

    act(() => api.undo());
    expect(api.strokes).toHaveLength(0);
    await waitFor(() => expect(lastOf('strokes')?.message.payload).toMatchObject({ rev: 2, by: 'pc', canRedo: true, list: [] }));
    // The tablet's redo brings it back.
    await device('c1', 'redo');
    await waitFor(() => expect(api.strokes).toHaveLength(1));
  });

  it('a recolour on an outdated revision republishes the strokes; on the current one it recolours', async () => {
    await start();
    await device('c1', 'stroke', { stroke: pencil(0.1, 0.4) });
    await waitFor(() => expect(lastOf('strokes')?.message.payload.rev).toBe(1));
    // The workstation draws a line: revision 2, from "pc".
    act(() => api.viewerTool!.onPointerDown!(toolPointer(g, 100, 400)));
    act(() => api.viewerTool!.onPointerMove!(toolPointer(g, 500, 400)));
    act(() => api.viewerTool!.onPointerUp!(toolPointer(g, 500, 400)));
    await waitFor(() => expect(lastOf('strokes')?.message.payload).toMatchObject({ rev: 2, by: 'pc' }));
    const before = published().filter((m) => m.message.type === 'strokes').length;
    await device('c1', 'recolor', { indices: [0], color: '#0000ff', rev: 1 });
    await waitFor(() => expect(published().filter((m) => m.message.type === 'strokes').length).toBe(before + 1));
    expect(api.strokes[0].color).toBe('#22c55e');

    await device('c1', 'recolor', { indices: [0, 1], color: '#0000ff', rev: 2 });
    await waitFor(() => expect(api.strokes.map((s) => s.color)).toEqual(['#0000ff', '#0000ff']));
    await device('c1', 'delete', { indices: [1], rev: 3 });
    await waitFor(() => expect(api.strokes).toHaveLength(1));
    await waitFor(() => expect(lastOf('strokes')?.message.payload).toMatchObject({ rev: 4, by: 'c1' }));
  });

  it('moved shapes follow the tablet while it drags and make one undo step when it lets go', async () => {
    await start();
    await device('c1', 'stroke', { stroke: pencil(0.1, 0.4) });
    await waitFor(() => expect(lastOf('strokes')?.message.payload.rev).toBe(1));
    await device('c1', 'shapes', { strokes: [pencil(0.2, 0.5)], indices: [0], rev: 1, phase: 'move' });
    await waitFor(() => expect(api.strokes[0].points[0].x).toBe(0.2));
    await waitFor(() => expect(lastOf('strokes')?.message.payload.rev).toBe(2));
    await device('c1', 'shapes', { strokes: [pencil(0.3, 0.6)], indices: [0], rev: 2, phase: 'commit' });
    await waitFor(() => expect(api.strokes[0].points[0].x).toBe(0.3));
    // Indices beyond the list change nothing.
    await device('c1', 'shapes', { strokes: [pencil(0.7, 0.9)], indices: [1], rev: 3, phase: 'commit' });
    await waitFor(() => expect(lastOf('strokes')?.message.payload.rev).toBe(3));
    expect(api.strokes).toHaveLength(1);
    // One step back: before the move, not the drag's intermediate place.
    act(() => api.undo());
    expect(api.strokes[0].points[0].x).toBe(0.1);
  });

  it('a save keeps the drawings on the photo and answers that tablet', async () => {
    await start();
    await device('c2', 'stroke', { stroke: pencil(0.2, 0.6) });
    await waitFor(() => expect(api.dirty).toBe(true));
    await device('c2', 'save');
    await waitFor(() => expect(lastOf('notice')?.message.payload).toEqual({ to: 'c2', text: SAVED_NOTICE, kind: 'success' }));
    expect(edits).toHaveLength(1);
    expect(JSON.stringify(edits[0])).toContain('#22c55e');
  });

  it('a tablet’s view moves the viewer; the layout and the view reach the tablets', async () => {
    await start();
    await waitFor(() => expect(lastOf('geom')?.message.payload).toMatchObject({ photoId: 'A', proxyW: W, proxyH: H, o: { a: 1, b: 0, c: 0, d: 1 } }));
    await waitFor(() => expect(lastOf('view')?.message.payload).toMatchObject({ photoId: 'A', zoom: 1, cx: 0.5, cy: 0.5, from: 'pc' }));
    await device('c1', 'view', { photoId: 'A', zoom: 3, cx: 0.4, cy: 0.45 });
    expect(views).toHaveLength(1);
    expect(views[0].zoom).toBe(3);
    const after = viewGeometry({ ...g.input, zoom: 3, pan: views[0].pan });
    const c = apply(after.toCanvas, 0.4 * W, 0.45 * H);
    expect(c.x).toBeCloseTo(W / 2, 6);
    expect(c.y).toBeCloseTo(H / 2, 6);
    // The viewer redraws with that view: published to the others, not back to that tablet.
    await act(async () => tablet.onGeometry(after));
    await waitFor(() => expect(lastOf('view')).toMatchObject({ message: { payload: { zoom: 3, from: 'c1' } }, skip: 'c1' }));
  });

  it('a tablet’s draft shows over the drawings until it ends', async () => {
    await start();
    const painted: unknown[][] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (t, k) => (k in t ? t[k as string] : k === 'canvas' ? null : (...a: unknown[]) => painted.push([k, ...a])),
      set: (t, k, v) => ((t[k as string] = v), true),
    }) as unknown as CanvasRenderingContext2D;
    const strokesDrawn = () => {
      painted.length = 0;
      api.viewerTool!.draw!(ctx, g, 1);
      return painted.filter((c) => c[0] === 'stroke').length;
    };
    expect(strokesDrawn()).toBe(0);
    await device('c1', 'draft', { stroke: pencil(0.1, 0.3) });
    expect(strokesDrawn()).toBe(1);
    await device('c1', 'draftEnd');
    expect(strokesDrawn()).toBe(0);
  });
});

describe('the publications to the devices', () => {
  it('go one at a time, in the order they were published, whatever the shell answers', async () => {
    const answers: (() => void)[] = [];
    bridge.handlers.remote_publish = () => new Promise<null>((resolve) => answers.push(() => resolve(null)));
    const publish = publisher();
    publish({ type: 'state', payload: { drawing: true } }, null);
    publish({ type: 'strokes', payload: { ready: true } }, 'c1');
    publish({ type: 'geom', payload: {} }, null);
    await flush();
    // The second waits for the first one's answer.
    expect(published().map((m) => m.message.type)).toEqual(['state']);
    answers[0]();
    await flush();
    expect(published().map((m) => [m.message.type, m.skip])).toEqual([['state', null], ['strokes', 'c1']]);
    // A refused publication holds up none after it.
    bridge.handlers.remote_publish = () => Promise.reject('Message sans type');
    answers[1]();
    await flush();
    expect(published().map((m) => m.message.type)).toEqual(['state', 'strokes', 'geom']);
  });
});
