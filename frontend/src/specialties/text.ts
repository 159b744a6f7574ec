// Name comparison shared by the patient, specialty, class and label screens:
// accents, letter case and (where said) spacing are ignored.

/** Lower case without accents: "Éloïse" -> "eloise". */
export function fold(text: string): string {
  return (text ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

/** Folded with inner spaces collapsed and trimmed. */
export function foldSpaced(text: string): string {
  return fold(text).replace(/\s+/g, ' ').trim();
}

/** French comparison: accent- and case-insensitive, numbers in numeric order. */
export const frenchCollator = new Intl.Collator('fr', { sensitivity: 'base', numeric: true });

export function compareFrench(a: string, b: string): number {
  return frenchCollator.compare(a ?? '', b ?? '');
}

/** "s" when n is above 1. */
export function plural(n: number, s = 's'): string {
  return n > 1 ? s : '';
}
