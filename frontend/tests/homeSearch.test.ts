// The home search answered in the page: the back end's name folding and
// matching over the lists the home page holds.
import { describe, expect, it } from 'vitest';
import { foldName, HomeSearchIndex, searchTokens } from '../src/patients/homeSearch';

describe('name folding, as the back end folds', () => {
  it.each([
    ['  Müller-Lenz ', 'muller lenz'],
    ["O'Brien", 'o brien'],
    ['d\u2019Ortelle', 'd ortelle'],
    ['A.-M.', 'a m'],
    ['Jos\u00e9  Mar\u00eda', 'jose maria'],
    ['Le B\u0153uf', 'le boeuf'],
    ['STRA\u1e9eE', 'strasse'],
    ['\u0141ukasz', '\u0142ukasz'],
    ['\u0130lkay', 'ilkay'],
    ['Dupont, Jean', 'dupont, jean'],
    ['\ufb01nn', '\ufb01nn'],
    ['Mu\u0308ller', 'muller'],
    ['\u00c9LODIE', 'elodie'],
    ['E\u0301lodie', 'elodie'],
    ['\u00c6sa', 'aesa'],
    ['\u0152dipe', 'oedipe'],
    ['\u00dfa', 'ssa'],
    ['\u03a3\u039f\u03a6\u0399\u0391', '\u03c3\u03bf\u03c6\u03b9\u03b1'],
    ['\ud55c', '\u1112\u1161\u11ab'],
    ['\uff21', '\uff41'],
    ['Jean\u2013Pierre', 'jean pierre'],
    ['Jean\u2011Pierre', 'jean pierre'],
    ['Jean\u00a0Pierre', 'jean pierre'],
    ['Jean\u3000Pierre', 'jean pierre'],
    ['D`Arc', 'd arc'],
    ['D\u00b4Arc', 'd arc'],
    ['D\u02bcArc', 'd arc'],
    [" - ' ", ''],
    ['\u0301\u0308', ''],
    ['', ''],
    ['a_b/c(d)', 'a_b/c(d)'],
    ['\u00f8ster', '\u00f8ster'],
    ['\u0111or\u0111e', '\u0111or\u0111e'],
    ['Ἀθῆναι ΣΑΣ', 'αθηναι σασ'],
  ])('%j folds to %j', (input, folded) => {
    expect(foldName(input)).toBe(folded);
  });

  it('splits a query into its folded tokens', () => {
    expect(searchTokens("  Marie-Dup'  ")).toEqual(['marie', 'dup']);
    expect(searchTokens(" -.' ")).toEqual([]);
  });
});

const session = (id: string, title: string | null, nom: string, prenom: string) => ({ id, title, patientNom: nom, patientPrenom: prenom });

function index(specialtyId: string | null = null) {
  const lists = {
    sessions: [
      session('s1', 'Bilan', 'JOSÉ', 'Ana'),
      session('s2', null, 'Dupont', 'Marie'),
      session('s3', 'Contrôle', 'Martin', 'José-Maria'),
      session('s4', 'Suivi jose', 'Petit', 'Léa'),
    ],
    cases: [{ id: 'c1', title: 'Classe II José' }, { id: 'c2', title: null }],
    scenarios: [{ id: 's1', entryId: 's1:sc', title: null, scenarioName: 'Sourire', patientNom: 'Durand', patientPrenom: 'Zoé' }],
  };
  return new HomeSearchIndex(lists, specialtyId);
}

describe('the home search over the loaded lists', () => {
  it('finds every token as a substring of title and names, in the lists order, tokens in any order', async () => {
    const i = index();
    expect(i.ready).toBe(false);
    expect(await i.build(async () => undefined, 2)).toBe(true);
    const r = i.search('jose');
    expect(r.sessions?.items.map((e) => e.id)).toEqual(['s1', 's3', 's4']);
    expect(r.sessions?.total).toBe(3);
    expect(r.cases?.items.map((e) => e.id)).toEqual(['c1']);
    expect(r.scenarios).toEqual({ total: 0, items: [] });
    expect(i.search('marie dup').sessions?.items.map((e) => e.id)).toEqual(['s2']);
    expect(i.search('an').sessions?.items.map((e) => e.id)).toEqual(['s1']); // inside "Ana"
    expect(i.search('sourire zoe').scenarios?.items.map((e) => e.entryId)).toEqual(['s1:sc']);
  });

  it('pages with offset and limit, counting every match; one kind alone; an empty query finds nothing without a specialty', async () => {
    const i = index();
    await i.build(async () => undefined);
    expect(i.search('jose', { limit: 2 }).sessions).toMatchObject({ total: 3, items: [{ id: 's1' }, { id: 's3' }] });
    expect(i.search('jose', { kind: 'sessions', offset: 2, limit: 2 })).toEqual({ sessions: { total: 3, items: [expect.objectContaining({ id: 's4' })] } });
    expect(i.search('jose', { offset: 5 }).sessions).toEqual({ total: 3, items: [] });
    expect(i.search('jose', { limit: 0 }).sessions?.items).toHaveLength(1);
    expect(i.search(' - ')).toEqual({ sessions: { total: 0, items: [] }, cases: { total: 0, items: [] }, scenarios: { total: 0, items: [] } });
    // within a specialty, no token lists everything read for it
    const spec = index('ortho');
    await spec.build(async () => undefined);
    expect(spec.search('').sessions?.total).toBe(4);
    expect(spec.search('').cases?.total).toBe(2);
  });

  it('a cancelled build is never ready; an index takes over the texts of unchanged lists', async () => {
    const i = index();
    const building = i.build(async () => i.cancel(), 1);
    expect(await building).toBe(false);
    expect(i.ready).toBe(false);
    const first = index();
    await first.build(async () => undefined);
    const lists = { ...first.lists, cases: [{ id: 'c9', title: 'Autre cas' }] };
    const next = new HomeSearchIndex(lists, null, first);
    await next.build(async () => undefined);
    expect(next.search('jose').sessions?.total).toBe(3);
    expect(next.search('autre').cases?.items.map((e) => e.id)).toEqual(['c9']);
  });
});
