// A number typed into a field: Enter or leaving the field applies the text,
// Escape drops it. The keys stay in the field (the screen's shortcuts do not
// see them). Each control parses and applies the text by its own rules.
import { useState, type KeyboardEvent } from 'react';

export interface TypedField {
  /** The text being typed, or null when nothing is being typed. */
  draft: string | null;
  /** Starts typing from a text (the shown value). */
  begin: (text: string) => void;
  change: (text: string) => void;
  /** Applies the typed text, once. */
  commit: () => void;
  cancel: () => void;
  /** Enter commits, Escape cancels; no key leaves the field. */
  onKeyDown: (e: KeyboardEvent<HTMLInputElement>) => void;
}

export function useTypedField(apply: (text: string) => void): TypedField {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    apply(draft);
  };
  const cancel = () => setDraft(null);
  return {
    draft,
    begin: setDraft,
    change: setDraft,
    commit,
    cancel,
    onKeyDown: (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') {
        e.preventDefault();
        commit();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        cancel();
      }
    },
  };
}
