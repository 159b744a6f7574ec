// Keyboard shortcuts: the fixed defaults, matching of custom shortcuts, and
// the look-up of a default that a custom combination hides.

export interface ShortcutKeys {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
  key: string;
}

export interface KeyboardShortcut {
  id: string;
  action: string;
  description?: string | null;
  keys: ShortcutKeys;
  createdAt?: string;
  updatedAt?: string;
}

export const SHORTCUT_ACTIONS: { action: string; label: string }[] = [
  { action: 'copy_photo_edits', label: 'Copier les modifications de photo' },
  { action: 'paste_photo_edits', label: 'Appliquer les modifications de photo' },
  { action: 'rotate_left', label: 'Rotation à gauche' },
  { action: 'rotate_right', label: 'Rotation à droite' },
  { action: 'flip_horizontal', label: 'Retournement horizontal' },
  { action: 'flip_vertical', label: 'Retournement vertical' },
  { action: 'reset_edits', label: 'Réinitialiser les modifications' },
  { action: 'undo', label: 'Annuler' },
  { action: 'redo', label: 'Rétablir' },
];

export function actionLabel(action: string): string {
  return SHORTCUT_ACTIONS.find((a) => a.action === action)?.label ?? action;
}

export interface DefaultShortcut {
  context: string;
  label: string;
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
  key?: string;
  display?: string;
  matches?: string[];
}

const ED = 'Éditeur photo';
export const DEFAULT_SHORTCUTS: DefaultShortcut[] = [
  { context: ED, label: 'Plein écran', key: 'F' },
  { context: ED, label: 'Grille de composition', key: 'G' },
  { context: ED, label: 'Recadrage', key: 'C' },
  { context: ED, label: 'Avant / après', key: 'B' },
  { context: ED, label: 'Mode dessin', key: 'D' },
  { context: ED, label: 'Mode match (2 photos en multi-vue)', key: 'M' },
  { context: ED, label: 'Galerie de référence (référentiel)', key: 'R' },
  { context: ED, label: 'Note de la photo (étoiles)', display: '0 – 5', matches: ['0', '1', '2', '3', '4', '5'] },
  { context: ED, label: 'Photo précédente / suivante', display: '← / →', matches: ['ARROWLEFT', 'ARROWRIGHT', 'ARROWUP', 'ARROWDOWN'] },
  { context: ED, label: 'Annuler', ctrl: true, key: 'Z' },
  { context: ED, label: 'Rétablir', ctrl: true, key: 'Y' },
  { context: ED, label: 'Copier les photos sélectionnées (originale ou traitée)', ctrl: true, key: 'C' },
  { context: ED, label: 'Supprimer la ou les photos', key: 'Suppr', matches: ['DELETE', 'BACKSPACE'] },
  { context: ED, label: 'Valider le recadrage', key: 'Entrée', matches: ['ENTER'] },
  { context: ED, label: 'Annuler / quitter (recadrage, dessin, sélection, plein écran)', key: 'Échap', matches: ['ESCAPE'] },
  { context: 'Sélection', label: 'Tout sélectionner (multi-vue)', ctrl: true, key: 'A' },
  { context: 'Sélection', label: 'Sélection multiple', display: 'Ctrl + clic' },
  { context: 'Sélection', label: "Sélection d'une plage", display: 'Maj + clic' },
  { context: 'Export', label: "Ouvrir la page d'export", ctrl: true, key: 'E' },
  { context: 'Export', label: "Annuler le dessin d'une zone de flou", key: 'Échap', matches: ['ESCAPE'] },
];

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** The key and each of Ctrl, Shift, Alt and Cmd must equal the stored ones. */
export function matchesShortcut(s: KeyboardShortcut, e: KeyLike): boolean {
  const k = s.keys;
  if (!k || typeof k.key !== 'string') return false;
  return e.key.toUpperCase() === k.key.toUpperCase() && !!k.ctrl === e.ctrlKey && !!k.shift === e.shiftKey && !!k.alt === e.altKey && !!k.meta === e.metaKey;
}

export function findShortcut(list: KeyboardShortcut[], e: KeyLike): KeyboardShortcut | null {
  return list.find((s) => matchesShortcut(s, e)) ?? null;
}

/** The first default whose Ctrl-or-Cmd, Shift and Alt states and one of its keys equal the combination. */
export function defaultConflict(keys: ShortcutKeys): { context: string; label: string } | null {
  if (!keys.key) return null;
  const key = keys.key.toUpperCase();
  const ctrlOrCmd = keys.ctrl || keys.meta;
  for (const d of DEFAULT_SHORTCUTS) {
    if (!d.key && !d.matches) continue;
    if (!!d.ctrl !== ctrlOrCmd || !!d.shift !== keys.shift || !!d.alt !== keys.alt) continue;
    const candidates = d.matches ?? [d.key ?? ''];
    if (candidates.some((c) => c.toUpperCase() === key)) return { context: d.context, label: d.label };
  }
  return null;
}

/** Whether the page runs on macOS (where the Command key exists). */
export function isMacPlatform(platform: string | undefined | null): boolean {
  return platform === 'macos' || platform === 'darwin' || platform === 'ios';
}

/**
 * The modifiers offered when recording a shortcut: Cmd first on macOS; elsewhere
 * Ctrl, Alt, Shift and the Super (logo) key, which the page sees as Meta.
 */
export function modifierChoices(platform: string | undefined | null): [keyof Omit<ShortcutKeys, 'key'>, string][] {
  return isMacPlatform(platform)
    ? [['meta', '⌘ Cmd'], ['ctrl', 'Ctrl'], ['shift', 'Maj'], ['alt', 'Alt']]
    : [['ctrl', 'Ctrl'], ['alt', 'Alt'], ['shift', 'Maj'], ['meta', 'Super']];
}

export function formatKeys(k: Partial<ShortcutKeys>, platform?: string | null): string {
  const parts: string[] = [];
  if (k.meta) parts.push(platform === undefined || isMacPlatform(platform) ? '⌘' : 'Super');
  if (k.ctrl) parts.push('Ctrl');
  if (k.shift) parts.push('Maj');
  if (k.alt) parts.push('Alt');
  if (k.key) parts.push(k.key);
  return parts.join(' + ');
}

export function formatDefault(d: DefaultShortcut): string {
  return d.display ?? formatKeys({ ctrl: d.ctrl, shift: d.shift, alt: d.alt, key: d.key });
}

/** The key the form records: a printable character in upper case, else the key's code. */
export function recordedKey(e: { key: string; code: string }): string {
  if (e.key.length === 1 && e.key !== ' ') return e.key.toUpperCase();
  return e.code || e.key;
}

/** Whether a key event comes from an input, a text area or editable content. */
export function fromEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as HTMLElement).tagName !== 'string') return false;
  const el = target as HTMLElement;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

// The last loaded list, shared by the whole page.
let pageList: KeyboardShortcut[] = [];
export function setPageShortcuts(list: KeyboardShortcut[]): void {
  pageList = list;
}
/** Whether a key event is one of the custom shortcuts (the photo grid lets them win over its defaults). */
export function isCustomShortcut(e: KeyLike): boolean {
  return pageList.some((s) => matchesShortcut(s, e));
}
