// The home search answered in the page from the three lists it already holds
// (sessions by specialty, clinical cases, scenario sessions): the same
// matching as the back end's `home_search` (every folded token of the query
// a substring of the entry's folded text, in the lists' own order, which is
// the match order), so that a keystroke needs no round trip to the back end.
// The entries' texts are folded once per list, in slices between other work.
import type { ColumnEntry, SearchGroup, SearchResults } from './workspace';

// ---- name folding (the back end's fold_name, same rules) ---------------------

// Separators: Unicode white space, apostrophes and accents, dots, hyphens and dashes.
const SEPARATORS = new Set<number>([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0x27, 0x60, 0xb4, 0x2bc, 0x2018, 0x2019,
  0x2e, 0x2d, 0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x2015,
]);
const MARK = /\p{M}/u;
const SPECIAL: Record<string, string> = { 'ß': 'ss', 'æ': 'ae', 'œ': 'oe' };

/** What one character folds to on its own: a text, or null for a separator. */
function foldChar(ch: string): string | null {
  const code = ch.codePointAt(0) as number;
  if (SEPARATORS.has(code)) return null;
  let out = '';
  // Canonical decomposition, marks dropped, lower-cased without context.
  for (const d of ch.normalize('NFD')) {
    if (MARK.test(d)) continue;
    if (SEPARATORS.has(d.codePointAt(0) as number)) return null;
    for (const l of d.toLowerCase()) {
      if (MARK.test(l)) continue;
      out += SPECIAL[l] ?? l;
    }
  }
  return out;
}

// Characters below U+0250 (ASCII and the Latin letters with accents) by table.
const TABLE_END = 0x250;
let table: (string | null)[] | null = null;
function charTable(): (string | null)[] {
  if (!table) {
    table = [];
    for (let c = 0; c < TABLE_END; c++) table.push(foldChar(String.fromCharCode(c)));
  }
  return table;
}

/**
 * The comparison key of a name or a title: canonical decomposition, marks
 * dropped, lower-cased, ß æ œ spelled out, every run of separators between
 * two kept characters one space.
 */
export function foldName(text: string): string {
  const t = charTable();
  let fast = true;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= TABLE_END && !(c >= 0x300 && c < 0x370)) {
      fast = false;
      break;
    }
  }
  // Beyond the table: the whole text decomposed at once (a mark may then
  // belong to the character before it).
  const chars = fast ? null : Array.from(text.normalize('NFD'));
  let out = '';
  let pending = false;
  const n = chars ? chars.length : text.length;
  for (let i = 0; i < n; i++) {
    let folded: string | null;
    if (chars) {
      const ch = chars[i];
      const code = ch.codePointAt(0) as number;
      folded = code < TABLE_END ? t[code] : MARK.test(ch) ? '' : foldChar(ch);
    } else {
      const code = text.charCodeAt(i);
      folded = code < TABLE_END ? t[code] : ''; // the combining marks
    }
    if (folded === null) {
      pending = out.length > 0;
      continue;
    }
    if (!folded) continue;
    if (pending) out += ' ';
    pending = false;
    out += folded;
  }
  return out;
}

/** The folded query's tokens (none for a query of blanks and separators). */
export function searchTokens(query: string): string[] {
  return foldName(query).split(' ').filter(Boolean);
}

// ---- the index over the loaded lists -------------------------------------------

export type SearchKind = 'sessions' | 'cases' | 'scenarios';
export const SEARCH_KINDS: SearchKind[] = ['sessions', 'cases', 'scenarios'];

/** The searchable text of an entry, as the back end's match queries join it. */
export function entryText(kind: SearchKind, e: ColumnEntry): string {
  const s = (v: unknown) => (typeof v === 'string' ? v : null);
  const parts =
    kind === 'cases'
      ? [s(e.title)]
      : kind === 'scenarios'
        ? [`${s(e.title) ?? ''} ${s(e.scenarioName) ?? ''}`, s(e.patientNom), s(e.patientPrenom)]
        : [s(e.title), s(e.patientNom), s(e.patientPrenom)];
  return parts.filter((p): p is string => p !== null).join(' ');
}

export interface IndexedLists {
  sessions: readonly ColumnEntry[];
  cases: readonly ColumnEntry[];
  scenarios: readonly ColumnEntry[];
}

/**
 * The folded texts of three lists, built in slices (`build` returns once
 * everything is folded, yielding between slices); `search` answers as the
 * back end's home search would over the same lists.
 */
export class HomeSearchIndex {
  private folded: Record<SearchKind, string[]> = { sessions: [], cases: [], scenarios: [] };
  private done = false;
  private cancelled = false;

  constructor(
    readonly lists: IndexedLists,
    /** The specialty the lists were read for (null: all). */
    readonly specialtyId: string | null,
    /** An earlier index: the texts of a list it folded that is still the same are taken over. */
    private previous: HomeSearchIndex | null = null,
  ) {}

  get ready(): boolean {
    return this.done;
  }

  cancel(): void {
    this.cancelled = true;
  }

  /** Folds every entry; `pause` lets other work run between slices. */
  async build(pause: () => Promise<void>, slice = 2000): Promise<boolean> {
    for (const kind of SEARCH_KINDS) {
      const list = this.lists[kind];
      const before = this.previous;
      if (before && before.lists[kind] === list && before.folded[kind].length === list.length) {
        this.folded[kind] = before.folded[kind];
        continue;
      }
      const out: string[] = [];
      for (let i = 0; i < list.length; i++) {
        out.push(foldName(entryText(kind, list[i])));
        if ((i + 1) % slice === 0) {
          await pause();
          if (this.cancelled) return false;
        }
      }
      this.folded[kind] = out;
    }
    this.previous = null;
    this.done = !this.cancelled;
    return this.done;
  }

  /**
   * The groups of a search (all three, or `kind` alone): every entry whose
   * folded text holds every token, the page from `offset` of `limit` entries,
   * and the count of all matches. No token and no specialty: nothing.
   */
  search(query: string, opts: { kind?: SearchKind; offset?: number; limit?: number } = {}): SearchResults {
    const tokens = searchTokens(query);
    const limit = Math.max(1, opts.limit ?? 20);
    const offset = Math.max(0, opts.offset ?? 0);
    const out: SearchResults = {};
    for (const kind of opts.kind ? [opts.kind] : SEARCH_KINDS) {
      const group: SearchGroup = { total: 0, items: [] };
      if (tokens.length || this.specialtyId !== null) {
        const texts = this.folded[kind];
        const list = this.lists[kind];
        for (let i = 0; i < texts.length; i++) {
          const text = texts[i];
          let all = true;
          for (const t of tokens)
            if (!text.includes(t)) {
              all = false;
              break;
            }
          if (!all) continue;
          if (group.total >= offset && group.items.length < limit) group.items.push(list[i] as Record<string, unknown>);
          group.total += 1;
        }
      }
      out[kind] = group;
    }
    return out;
  }
}
