import {
  decide,
  fnv1a,
  fold,
  identityDifference,
  identityFingerprint,
  keepFingerprint,
  parsePatientLink,
  redactLink,
  RepeatFilter,
  type Candidate,
  type LinkData,
} from '../src/app/deeplink/logic';

const link = (over: Partial<LinkData> = {}): LinkData => ({
  external_id: '42',
  external_system: 'logos',
  nom: 'Dupont',
  prenom: 'Zoé',
  date_naissance: '1980-02-29',
  prxnr: null,
  info: false,
  ...over,
});

const cand = (id: string, over: Partial<Candidate> = {}): Candidate => ({
  id,
  nom: 'Dupont',
  prenom: 'Zoé',
  dateNaissance: '1980-02-29',
  externalId: null,
  externalSystem: null,
  sameNames: true,
  dateRelation: 'same',
  sessionCount: 0,
  photoCount: 0,
  ...over,
});

describe('reading a patient link', () => {
  test('system in capitals is matched in lower case; values trimmed; optional keys', () => {
    const r = parsePatientLink('ostrel://patient?id=%2042%20&system=LOGOS&nom=O%27Brien&prenom=Jean+Pierre&info=1');
    expect(r).toEqual({
      ok: true,
      data: { external_id: '42', external_system: 'logos', nom: "O'Brien", prenom: 'Jean Pierre', date_naissance: '', prxnr: null, info: true },
    });
  });
  test.each(['ostrel://patient?nom=A', 'ostrel://patient?id=1', 'ostrel://patient?id=%20&system=logos'])('%s lacks id or system', (u) => {
    expect(parsePatientLink(u)).toEqual({ ok: false, reason: 'incomplet' });
  });
});

describe('ranking and decision', () => {
  test.each<[string, Candidate[], LinkData, { kind: string; reason?: string; ids?: string[]; attach?: unknown }]>([
    ['one exact unlinked candidate opens and links it', [cand('a')], link(), { kind: 'navigate', ids: ['a'], attach: { external_id: '42', external_system: 'logos', replaced: null } }],
    [
      'one exact candidate linked to another software: opens, replaces that link',
      [cand('a', { externalId: '7', externalSystem: 'julie' })],
      link(),
      { kind: 'navigate', ids: ['a'], attach: { external_id: '42', external_system: 'logos', replaced: 'julie' } },
    ],
    [
      'one exact candidate linked to another record of the same software is offered, not opened',
      [cand('a', { externalId: ' 99 ', externalSystem: 'logos' })],
      link(),
      { kind: 'choose', reason: 'lien-autre-fiche', ids: ['a'] },
    ],
    [
      'a "manual" link counts as unlinked',
      [cand('a', { externalId: '5', externalSystem: 'manual' })],
      link(),
      { kind: 'navigate', ids: ['a'], attach: { external_id: '42', external_system: 'logos', replaced: null } },
    ],
    ['several exact candidates', [cand('a'), cand('b')], link(), { kind: 'choose', reason: 'plusieurs-exacts', ids: ['a', 'b'] }],
    [
      'uncertain ones are ranked: same names first, then others; same names with another date never shown',
      [cand('x', { sameNames: false, dateRelation: 'same' }), cand('d', { dateRelation: 'different' }), cand('m', { dateRelation: 'missing' })],
      link(),
      { kind: 'choose', reason: 'incertain', ids: ['m', 'x'] },
    ],
    ['only same names with another birth date: a new patient', [cand('d', { dateRelation: 'different' })], link(), { kind: 'create' }],
    ['no candidate: a new patient', [], link(), { kind: 'create' }],
  ])('%s', (_n, candidates, l, expected) => {
    const r = decide(l, candidates);
    expect(r.kind).toBe(expected.kind);
    if (r.kind === 'navigate') {
      expect([r.patient.id]).toEqual(expected.ids);
      expect(r.attach).toEqual(expected.attach);
    }
    if (r.kind === 'choose') {
      expect(r.reason).toBe(expected.reason);
      expect(r.candidates.map((c) => c.id)).toEqual(expected.ids);
      expect(r.total).toBe(candidates.length);
    }
  });
});

describe('repeat filter', () => {
  test('a link within 2 s is a repeat; at 2 s it is accepted again', () => {
    let now = 1000;
    const f = new RepeatFilter(() => now);
    expect(f.isRepeat('ostrel://patient?id=1&system=a')).toBe(false);
    now += 1999;
    expect(f.isRepeat('ostrel://patient?id=1&system=a')).toBe(true);
    expect(f.isRepeat('ostrel://patient?id=2&system=a')).toBe(false);
    now += 1;
    expect(f.isRepeat('ostrel://patient?id=1&system=a')).toBe(false);
  });
  test('the start-up link remembered counts for the event that follows', () => {
    let now = 0;
    const f = new RepeatFilter(() => now);
    f.remember('ostrel://photo?id=p');
    now = 500;
    expect(f.isRepeat('ostrel://photo?id=p')).toBe(true);
  });
});

describe('identity comparison', () => {
  const patient = { nom: 'Dupont', prenom: 'Zoé', dateNaissance: '1980-02-29' };
  test.each([
    ['same identity', link(), null],
    ['accents, case and punctuation are folded', link({ nom: 'DUPONT', prenom: 'zoe' }), null],
    ['names swapped still agree', link({ nom: 'Zoé', prenom: 'Dupont' }), null],
    ['no names in the link: nothing to compare', link({ nom: '', prenom: '', date_naissance: '2000-01-01' }), null],
    ['other names', link({ nom: 'Durand' }), { names: true, date: false }],
    ['other date', link({ date_naissance: '1980-03-01T00:00' }), { names: false, date: true }],
    ['a date missing on one side does not disagree', link({ date_naissance: '' }), null],
    ['both differ', link({ nom: 'Martin', date_naissance: '1999-01-01' }), { names: true, date: true }],
  ])('%s', (_n, l, expected) => {
    expect(identityDifference(l, patient)).toEqual(expected);
  });

  test('fingerprint: FNV-1a over UTF-16 units, system/id prefix; changes with names or dates', () => {
    expect(fnv1a('')).toBe('811c9dc5');
    expect(fnv1a('a')).toBe('e40c292c');
    expect(fold('Élodie-Anne  Ç.')).toBe('elodieannec');
    const fp = identityFingerprint(link({ nom: 'Durand' }), patient);
    expect(fp).toMatch(/^logos\/42\|[0-9a-f]{1,8}$/);
    expect(identityFingerprint(link({ nom: 'durand' }), patient)).toBe(fp);
    expect(identityFingerprint(link({ nom: 'Durand', date_naissance: '1981-01-01' }), patient)).not.toBe(fp);
  });

  test('kept list: moved to the end when stored again, newest 200 kept', () => {
    let list: string[] = [];
    for (let i = 0; i < 205; i++) list = keepFingerprint(list, `f${i}`);
    expect(list).toHaveLength(200);
    expect(list[0]).toBe('f5');
    list = keepFingerprint(list, 'f10');
    expect(list[199]).toBe('f10');
    expect(list.filter((x) => x === 'f10')).toHaveLength(1);
  });
});

describe('redaction for the log', () => {
  test.each([
    ['ostrel://patient?id=42&system=julie&nom=Dupont&prenom=Zo%C3%A9', 'ostrel://patient?id=42&system=julie (2 paramètre(s) masqué(s))'],
    ['ostrel://reset-password?token=abc', 'ostrel://reset-password (1 paramètre(s) masqué(s))'],
    ['ostrel://photo?id=ph-2', 'ostrel://photo?id=ph-2'],
    ['ostrel://patient?naissance=1980-01-01&prxnr=7&info=1', 'ostrel://patient?prxnr=7&info=1 (1 paramètre(s) masqué(s))'],
  ])('%s', (url, expected) => {
    expect(redactLink(url)).toBe(expected);
  });
});
