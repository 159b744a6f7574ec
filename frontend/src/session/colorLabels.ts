// The colour labels a photo can carry, in filter and menu order: the strip's
// filter, badge and menus and the screen's counts all read this one table.
import type { ColorKey } from './types';

export interface ColorLabel {
  key: ColorKey;
  label: string;
  /** The label's colour: what a swatch is filled with ("transparent" for none). */
  color: string;
  /** The swatch's outline (a grey ring for none, so that it still shows). */
  swatch: string;
}

export const COLOR_LABELS: readonly ColorLabel[] = [
  { key: 'none', label: 'Aucune', color: 'transparent', swatch: '#333' },
  { key: 'red', label: 'Rouge', color: '#ef4444', swatch: '#ef4444' },
  { key: 'orange', label: 'Orange', color: '#f97316', swatch: '#f97316' },
  { key: 'yellow', label: 'Jaune', color: '#eab308', swatch: '#eab308' },
  { key: 'green', label: 'Vert', color: '#22c55e', swatch: '#22c55e' },
  { key: 'blue', label: 'Bleu', color: '#3b82f6', swatch: '#3b82f6' },
  { key: 'purple', label: 'Violet', color: '#a855f7', swatch: '#a855f7' },
];
