// Delivers the custom keyboard shortcuts to the session screen.
import { useCallback, useEffect, useRef } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { modalOpen } from '../app/ui/modalStack';
import { findShortcut, fromEditable, setPageShortcuts, type KeyboardShortcut } from './shortcuts';

export function useKeyboardShortcuts(onAction: (s: KeyboardShortcut, e: KeyboardEvent) => void): { reloadShortcuts: () => Promise<void> } {
  const list = useRef<KeyboardShortcut[] | null>(null);
  const handler = useRef(onAction);
  handler.current = onAction;
  const reloadShortcuts = useCallback(async () => {
    try {
      const r = await invoke<KeyboardShortcut[]>('get_keyboard_shortcuts');
      list.current = Array.isArray(r) ? r : [];
      setPageShortcuts(list.current);
      logger.info('[useKeyboardShortcuts] Raccourcis chargés:', list.current.length);
    } catch (e) {
      logger.warn('[useKeyboardShortcuts] Erreur chargement:', errorText(e));
    }
  }, []);
  useEffect(() => {
    void reloadShortcuts();
    const on = () => void reloadShortcuts();
    window.addEventListener(WindowEvents.shortcutsChanged, on);
    const onKey = (e: KeyboardEvent) => {
      if (modalOpen() || !list.current || !list.current.length || fromEditable(e.target)) return;
      const s = findShortcut(list.current, e);
      if (!s) return;
      e.preventDefault();
      logger.info('[useKeyboardShortcuts] Raccourci déclenché:', s.action);
      handler.current(s, e);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener(WindowEvents.shortcutsChanged, on);
      window.removeEventListener('keydown', onKey);
    };
  }, [reloadShortcuts]);
  return { reloadShortcuts };
}
