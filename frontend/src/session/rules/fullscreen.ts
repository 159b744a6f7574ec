// Entering and leaving the window's fullscreen for the session screen. After
// each change the window, then its web view, get the focus back 50 ms later.
import { bridge, errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

/** The window operations the shell offers besides those the foundations type. */
interface FullscreenWindow {
  setFocus(): Promise<void>;
  setSimpleFullscreen?(on: boolean): Promise<void>;
  setFullscreen?(on: boolean): Promise<void>;
}

export const FOCUS_DELAY_MS = 50;

function currentWindow(): FullscreenWindow | null {
  try {
    return (bridge()?.window.getCurrentWindow() as unknown as FullscreenWindow | undefined) ?? null;
  } catch {
    return null;
  }
}

function restoreFocus(): Promise<void> {
  return new Promise((resolve) => {
    setTimeout(async () => {
      try {
        await currentWindow()?.setFocus();
        await bridge()?.webview.getCurrentWebview().setFocus();
      } catch (e) {
        logger.warn('[fullscreen] restauration du focus impossible:', errorText(e));
      }
      resolve();
    }, FOCUS_DELAY_MS);
  });
}

async function apply(op: 'setSimpleFullscreen' | 'setFullscreen', on: boolean): Promise<void> {
  try {
    const w = currentWindow();
    const f = w?.[op];
    if (w && f) await f.call(w, on);
  } catch (e) {
    logger.warn(`[fullscreen] ${op}(${on}) impossible:`, errorText(e));
  }
  await restoreFocus();
}

/** Puts the window in simple fullscreen; resolves once the focus is back. */
export function enterFullscreen(): Promise<void> {
  return apply('setSimpleFullscreen', true);
}

/** Leaves simple fullscreen, or the native one when that is in force. */
export function leaveFullscreen(native: boolean): Promise<void> {
  return native ? apply('setFullscreen', false) : apply('setSimpleFullscreen', false);
}
