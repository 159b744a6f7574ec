// The keyboard table of the session screen, the keys that are never the
// screen's, and the full-screen header and sidebar reveal rules.
import { isEditableTarget, modalOpen } from '../../app/ui/modalStack';
import { findShortcut, isCustomShortcut, type KeyboardShortcut, type KeyLike } from '../../shortcuts/shortcuts';
import type { SidebarTab } from '../types';

export type { KeyLike };

export const MANUAL_SAVE_LOG = '[SessionEditor] Sauvegarde manuelle demandée - déjà auto-sauvegardé';
export const GRID_TYPE = 'grid-6x4';

export type KeyAction =
  | { type: 'copyEdits' }
  | { type: 'pasteEdits' }
  /** `drawing`: the drawing tool is on and the action applies to the drawing. */
  | { type: 'undo'; drawing: boolean }
  | { type: 'redo'; drawing: boolean }
  | { type: 'copyPhotos' }
  /** Nothing but the log line. */
  | { type: 'manualSave'; log: string }
  | { type: 'export' }
  | { type: 'toggleFullscreen' }
  | { type: 'leaveFullscreen' }
  | { type: 'navigate'; dir: -1 | 1; vertical: boolean }
  | { type: 'rating'; value: number }
  | { type: 'deleteHealingSpot' }
  | { type: 'deleteBoard' }
  /** Ask to delete the multi-view photos; `title` is the confirmation's. */
  | { type: 'deletePhotos'; count: number; title: string }
  | { type: 'deleteCurrent' }
  | { type: 'cropTool' }
  | { type: 'drawingTool' }
  | { type: 'beforeAfter' }
  | { type: 'comparison' }
  | { type: 'referenceGallery' }
  | { type: 'grid'; gridType: typeof GRID_TYPE }
  | { type: 'brushSize'; delta: -1 | 1; target: 'mask' | 'healing' }
  | { type: 'maskOverlay' }
  | { type: 'cancelCrop' }
  | { type: 'applyCrop' }
  | { type: 'clearDrawingSelection' }
  /** Delete or Backspace in the drawing tool: the selected shapes, never photos. */
  | { type: 'deleteDrawingSelection' }
  | { type: 'leaveDrawing' }
  | { type: 'leaveHealing' }
  | { type: 'leaveMasking' }
  | { type: 'clearMultiSelection' }
  | { type: 'selectAll' }
  // Named actions only a custom shortcut reaches.
  | { type: 'rotate'; direction: 'left' | 'right' }
  | { type: 'flip'; axis: 'horizontal' | 'vertical' }
  | { type: 'resetEdits' };

export interface KeyContext {
  fullscreen: boolean;
  drawing: boolean;
  /** Strokes are selected in the drawing tool. */
  drawingSelection?: boolean;
  cropping: boolean;
  healing: boolean;
  masking: boolean;
  /** Text is selected in the page (ctrl+C then copies the text). */
  textSelected: boolean;
  /** Photos in the multi-view (0 outside multi mode). */
  multiCount: number;
  tab: SidebarTab;
  boardMode: boolean;
  libraryGrid: boolean;
  /** A photo is shown (fullscreen is entered only then). */
  hasPhoto?: boolean;
  /** The custom shortcut list; absent: the page-wide list last loaded. */
  shortcuts?: KeyboardShortcut[] | null;
}

function isCustom(e: KeyLike, ctx: KeyContext): boolean {
  return ctx.shortcuts ? !!findShortcut(ctx.shortcuts, e) : isCustomShortcut(e);
}

const ARROWS: Record<string, { dir: -1 | 1; vertical: boolean }> = {
  ArrowLeft: { dir: -1, vertical: false },
  ArrowUp: { dir: -1, vertical: true },
  ArrowRight: { dir: 1, vertical: false },
  ArrowDown: { dir: 1, vertical: true },
};

function escapeAction(ctx: KeyContext): KeyAction {
  if (ctx.fullscreen) return ctx.drawing && ctx.drawingSelection ? { type: 'clearDrawingSelection' } : { type: 'leaveFullscreen' };
  if (ctx.cropping) return { type: 'cancelCrop' };
  if (ctx.drawing) return ctx.drawingSelection ? { type: 'clearDrawingSelection' } : { type: 'leaveDrawing' };
  if (ctx.healing) return { type: 'leaveHealing' };
  if (ctx.masking) return { type: 'leaveMasking' };
  return { type: 'clearMultiSelection' };
}

/**
 * The screen's action for a key press, or null. A key that is one of the
 * user's custom shortcuts is left to the custom-shortcut hook, so that one
 * press runs one action once. In fullscreen only Escape, F and the arrows act.
 */
export function keyAction(e: KeyLike, ctx: KeyContext): KeyAction | null {
  if (isCustom(e, ctx)) return null;
  const mod = e.ctrlKey || e.metaKey;
  const plain = !mod && !e.altKey;
  const key = e.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;

  if (key === 'Escape') return escapeAction(ctx);
  if (ARROWS[key] && plain) return { type: 'navigate', ...ARROWS[key] };
  if (lower === 'f' && plain) {
    if (ctx.fullscreen) return { type: 'leaveFullscreen' };
    return ctx.hasPhoto === false ? null : { type: 'toggleFullscreen' };
  }
  if (ctx.fullscreen) return null;

  if (mod && !e.altKey) {
    if (e.shiftKey) {
      if (lower === 'c') return { type: 'copyEdits' };
      if (lower === 'v') return { type: 'pasteEdits' };
      if (lower === 'z' && ctx.drawing) return { type: 'redo', drawing: true };
      return null;
    }
    switch (lower) {
      case 'z':
        return { type: 'undo', drawing: ctx.drawing };
      case 'y':
        return { type: 'redo', drawing: ctx.drawing };
      case 'c':
        return ctx.textSelected || ctx.drawing ? null : { type: 'copyPhotos' };
      case 's':
        return e.ctrlKey ? { type: 'manualSave', log: MANUAL_SAVE_LOG } : null;
      case 'e':
        return { type: 'export' };
      case 'a':
        // In the drawing tool the screen selects the shapes instead of the photos.
        return { type: 'selectAll' };
      default:
        return null;
    }
  }
  if (mod) return null;

  // Digits: French keyboards give them with Shift.
  if (/^[0-5]$/.test(key) && !e.altKey) return { type: 'rating', value: Number(key) };
  if (key === '[' || key === ']') {
    const delta = key === '[' ? -1 : 1;
    if (ctx.masking) return { type: 'brushSize', delta, target: 'mask' };
    if (ctx.healing) return { type: 'brushSize', delta, target: 'healing' };
    return null;
  }
  if (key === 'Delete' || key === 'Backspace') {
    if (ctx.drawing) return { type: 'deleteDrawingSelection' };
    if (ctx.healing) return { type: 'deleteHealingSpot' };
    if (ctx.boardMode) return { type: 'deleteBoard' };
    if (ctx.multiCount > 1) return { type: 'deletePhotos', count: ctx.multiCount, title: `Supprimer ${ctx.multiCount} photos ?` };
    return { type: 'deleteCurrent' };
  }
  if (key === 'Enter') return ctx.cropping ? { type: 'applyCrop' } : null;
  if (e.altKey) return null;
  switch (lower) {
    case 'c':
      return { type: 'cropTool' };
    case 'd':
      return { type: 'drawingTool' };
    case 'b':
      return { type: 'beforeAfter' };
    case 'm':
      return ctx.multiCount === 2 ? { type: 'comparison' } : null;
    case 'r':
      return ctx.tab === 'edition' || ctx.tab === 'capture' ? { type: 'referenceGallery' } : null;
    case 'g':
      return { type: 'grid', gridType: GRID_TYPE };
    case 'o':
      return ctx.masking ? { type: 'maskOverlay' } : null;
    default:
      return null;
  }
}

/** The screen's action for a custom shortcut delivered by `useKeyboardShortcuts`. */
export function customShortcutAction(s: Pick<KeyboardShortcut, 'action'>, ctx: Pick<KeyContext, 'drawing'>): KeyAction | null {
  switch (s.action) {
    case 'copy_photo_edits':
      return { type: 'copyEdits' };
    case 'paste_photo_edits':
      return { type: 'pasteEdits' };
    case 'rotate_left':
      return { type: 'rotate', direction: 'left' };
    case 'rotate_right':
      return { type: 'rotate', direction: 'right' };
    case 'flip_horizontal':
      return { type: 'flip', axis: 'horizontal' };
    case 'flip_vertical':
      return { type: 'flip', axis: 'vertical' };
    case 'reset_edits':
      return { type: 'resetEdits' };
    case 'undo':
      return { type: 'undo', drawing: ctx.drawing };
    case 'redo':
      return { type: 'redo', drawing: ctx.drawing };
    default:
      return null;
  }
}

/** Key presses that are not the screen's: a modal is open, or the focus is in a field. */
export function shouldIgnoreKey(e: { target: EventTarget | null }, modalIsOpen: boolean = modalOpen()): boolean {
  if (modalIsOpen || !!isEditableTarget(e.target)) return true;
  const t = e.target;
  return t instanceof HTMLElement && !!t.closest('[contenteditable]:not([contenteditable="false"])');
}

// ---- fullscreen -------------------------------------------------------------

export const FULLSCREEN_HINT = 'Appuyez sur F ou Échap pour quitter • Clic droit pour changer la couleur';

export const FULLSCREEN_BACKGROUNDS: { label: string; color: string }[] = [
  { label: 'Noir', color: '#000000' },
  { label: 'Gris', color: '#3a3a3a' },
  { label: 'Blanc', color: '#ffffff' },
];

/** The colour a viewer background shows as in fullscreen ("dark" shows as gray). */
export function fullscreenBackground(viewerBg: string | null | undefined): string {
  if (!viewerBg || viewerBg === 'dark') return '#3a3a3a';
  return viewerBg;
}

export interface HoverState {
  showHeader: boolean;
  showSidebar: boolean;
}

export const HEADER_SHOW_PX = 60;
export const HEADER_HIDE_PX = 200;
export const SIDEBAR_SHOW_PX = 60;
export const SIDEBAR_HIDE_PX = 320;

/**
 * Header and sidebar in fullscreen: the header appears within 60 px of the
 * top and hides below 200 px; the sidebar appears within 60 px of the right
 * edge and hides past 320 px from it. In between, each keeps its state.
 */
export function fullscreenHover(
  pointer: { x: number; y: number },
  size: { width: number; height?: number },
  prev: HoverState = { showHeader: false, showSidebar: false },
): HoverState {
  const fromRight = size.width - pointer.x;
  const showHeader = pointer.y <= HEADER_SHOW_PX ? true : pointer.y > HEADER_HIDE_PX ? false : prev.showHeader;
  const showSidebar = fromRight <= SIDEBAR_SHOW_PX ? true : fromRight > SIDEBAR_HIDE_PX ? false : prev.showSidebar;
  return { showHeader, showSidebar };
}
