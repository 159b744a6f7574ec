// Stand-ins shared by the session tests: a geometry that shows the proxy 1:1,
// the pointer events the viewer hands a tool, window pointer events for
// jsdom, a navigation that does nothing, and the back-end answers every
// session screen asks for.
import type { Navigation } from '../../src/app/navigationContext';
import type { SessionToolContext } from '../../src/session/tools/toolTypes';
import type { ToolPointerEvent } from '../../src/session/viewer/ViewerStage';
import { apply, pointOnImage, viewGeometry, type ViewGeometry } from '../../src/session/viewer/viewerMath';

/** A w × h proxy shown 1:1 in a w × h pane: pane pixels are proxy pixels. */
export function oneToOneGeometry(w: number, h: number): ViewGeometry {
  return viewGeometry({
    paneW: w,
    paneH: h,
    proxyW: w,
    proxyH: h,
    quarterTurns: 0,
    fineRotation: 0,
    flipH: false,
    flipV: false,
    crop: null,
    zoom: 1,
    pan: { x: 0, y: 0 },
  });
}

/** A left-button press at pane point (x, y) of `g`; `extra` overrides any field. */
export function toolPointer(g: ViewGeometry, x: number, y: number, extra: Partial<ToolPointerEvent> = {}): ToolPointerEvent {
  const q = apply(g.toProxy, x, y);
  return {
    x,
    y,
    g,
    proxy: q,
    norm: { x: q.x / g.input.proxyW, y: q.y / g.input.proxyH },
    onImage: pointOnImage(g, x, y),
    button: 0,
    buttons: 1,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    pointerId: 1,
    dpr: 1,
    paneW: g.input.paneW,
    paneH: g.input.paneH,
    ...extra,
  };
}

/** jsdom has no PointerEvent: a mouse event with a pointer id (call in beforeAll). */
export function installPointerEventStub(): void {
  class PointerEventStub extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  Object.defineProperty(window, 'PointerEvent', { value: PointerEventStub, configurable: true });
}

/** A navigation where every move does nothing; `patch` replaces some. */
export function noopNavigation(patch: Partial<Navigation> = {}): Navigation {
  const noop = () => undefined;
  return {
    viewPatient: noop,
    startCapture: noop,
    openSessionEditor: noop,
    openGlobalLibrary: noop,
    openPatientLibrary: noop,
    openClinicalCase: async () => undefined,
    openSessionFromEditor: noop,
    leaveSessionEditor: noop,
    openPatientFromEditor: noop,
    returnToLibrary: noop,
    exportPhotos: noop,
    openTrashFromEditor: noop,
    openExport: noop,
    openProfile: noop,
    openTrash: noop,
    goHome: noop,
    ...patch,
  };
}

/**
 * What the session screen asks the back end whatever the test: no edits, no history, no
 * shortcuts, presets or classes, healthy proxies, and preview panes of a w × h proxy.
 */
export function sessionScreenHandlers(proxy: { w: number; h: number }): Record<string, (args: Record<string, unknown>) => unknown> {
  return {
    photo_get_edits: () => [],
    photo_get_all_history: () => [],
    get_keyboard_shortcuts: () => [],
    specialty_list: () => [],
    classes_get_enabled: () => false,
    class_list: () => [],
    preset_list: () => [],
    catalog_list_color_unmanaged_proxies: () => [],
    catalog_list_oversize_proxies: () => [],
    preview_pane_set_source: () => ({ proxyWidth: proxy.w, proxyHeight: proxy.h, originalWidth: proxy.w, originalHeight: proxy.h, originalUseful: false }),
    preview_pane_set_active: () => null,
    preview_pane_set_adjustments: () => null,
    preview_pane_close: () => null,
    preview_prefetch_source: () => null,
    local_hsl_presence: () => [0, 0, 0, 0, 0, 0, 0, 0],
  };
}

/** A tool's context in the single view of session "s1"; errors, reloads and patches ignored. */
export function singleViewToolContext(
  parts: Pick<SessionToolContext, 'photo' | 'handle' | 'activeTool' | 'setActiveTool' | 'comparison'>,
): SessionToolContext {
  return {
    sessionId: 's1',
    viewMode: 'single',
    activeSlot: 0,
    onError: () => undefined,
    reloadPhotos: async () => undefined,
    patchPhoto: () => undefined,
    ...parts,
  };
}
