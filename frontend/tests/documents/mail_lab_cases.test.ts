import { accountInput, detectProvider, domainOf, followedProfile, normalisePassword, portForSecurity, type CreateForm } from '../../src/settings/mail/mailRules';
import { DEFAULT_BODY, fillTemplate, filterContacts, groupTemplates, htmlHasText, messageVariables, passwordPrompt, sendError, textPart } from '../../src/lab/labRules';
import { addPhotos, bandSubtitle, caseToast, clampTrayHeight, dialogCountText, proposedSpecialty, readTrayHeight, reorder, senderName, togglePhoto } from '../../src/cases/caseRules';
import { brandingPass, type BrandingDeps, type PdfExportConfig } from '../../src/branding/branding';

describe('address detection', () => {
  test.each([
    ['jean@gmail.com', 'custom', { kind: 'preset', preset: 'gmail', label: 'Gmail' }],
    ['jean@yahoo.co.uk', 'gmail', { kind: 'preset', preset: 'yahoo', label: 'Yahoo' }],
    ['jean@yahoo.fr', 'yahoo', null],
    ['jean@yahoo.fr', 'custom', null],
    ['jean@hotmail.fr', 'office365', null],
    ['jean@outlook.com', 'gmail', { kind: 'preset', preset: 'outlook', label: 'Outlook.com' }],
    ['jean@cabinet-dentaire.fr', 'gmail', null],
    ['  Jean@Wanadoo.FR ', 'custom', null],
  ])('%s under %s', (addr, chosen, expected) => {
    expect(detectProvider(addr, chosen as never)).toEqual(expected);
  });

  test('an internet provider typed under Gmail proposes Personnalisé with its profile', () => {
    const p = detectProvider('dr.martin@orange.fr', 'gmail');
    expect(p?.kind).toBe('custom');
    expect(p && p.kind === 'custom' && [p.profile.id, p.profile.port, p.profile.security]).toEqual(['orange', 465, 'tls']);
  });

  test.each([
    ['a@free.fr', 'free'],
    ['a@icloud.com', 'icloud'],
    ['a@yahoo.com', 'yahoo'],
    ['a@cabinet.fr', 'manual'],
    ['sans-arobase', 'manual'],
  ])('under Personnalisé %s follows %s', (addr, id) => expect(followedProfile(addr)).toBe(id));

  test('domain: after the last @, trimmed, lower case', () => {
    expect(domainOf('a@b@Exemple.FR ')).toBe('exemple.fr');
    expect(domainOf('nothing')).toBe('');
  });
});

describe('server fields and passwords', () => {
  test.each([
    ['tls', 587, 465],
    ['starttls', 465, 587],
    ['tls', 2525, 2525],
    ['starttls', 587, 587],
  ])('switching to %s at %i gives %i', (sec, port, expected) => expect(portForSecurity(sec as never, port)).toBe(expected));

  test.each([
    ['gmail', 'abcd efgh\tijkl mnop', 'abcdefghijklmnop'],
    ['yahoo', ' ab cd ', 'abcd'],
    ['outlook', 'a b', 'ab'],
    ['office365', 'a b', 'a b'],
    ['custom', ' pass word ', ' pass word '],
  ])('%s: %j is stored as %j', (preset, typed, stored) => expect(normalisePassword(preset, typed)).toBe(stored));

  const form: CreateForm = { preset: 'gmail', profileId: 'manual', name: '', email: ' jean@gmail.com ', password: 'abcd efgh ijkl mnop', fromName: '', host: '', port: 587, security: 'starttls', isDefault: true };
  test('creation input and its errors', () => {
    expect(accountInput({ ...form, password: '' })).toEqual({ error: 'Email et mot de passe requis' });
    expect(accountInput({ ...form, preset: 'custom', host: ' ', port: 25 })).toEqual({ error: 'Serveur SMTP et port requis' });
    expect(accountInput({ ...form, preset: 'custom', host: 'smtp.x.fr', port: '0' })).toEqual({ error: 'Serveur SMTP et port requis' });
    expect(accountInput(form)).toEqual({
      input: { name: 'Gmail - jean@gmail.com', preset: 'gmail', host: 'smtp.gmail.com', port: 587, username: 'jean@gmail.com', password: 'abcdefghijklmnop', useStarttls: true, useTls: false, fromName: null, fromEmail: 'jean@gmail.com', isDefault: true },
    });
    const custom = accountInput({ ...form, preset: 'custom', profileId: 'manual', email: 'a@cabinet.fr', host: ' 127.0.0.1 ', port: '2525', security: 'tls', password: ' x y ' });
    expect(custom).toMatchObject({ input: { name: 'Personnalisé - a@cabinet.fr', host: '127.0.0.1', port: 2525, useTls: true, useStarttls: false, password: ' x y ' } });
  });
});

describe('template filling', () => {
  const vars = messageVariables({ patientName: 'Jean <b>Dupont</b>', practitioner: { first_name: 'Zoé', last_name: 'Martin' }, cabinet: { name: 'Cabinet "A&B"', phone: '' }, logo: 'data:image/png;base64,AAAA' });
  test.each([
    ['{{#if cabinet_phone}}Tél. {{cabinet_phone}}{{/if}}', ''],
    ['{{#if cabinet_name}}[{{cabinet_name}}]{{/if}}', '[Cabinet &quot;A&amp;B&quot;]'],
    ['Patient : {{patient_name}} / {{nom_patient}}', 'Patient : Jean &lt;b&gt;Dupont&lt;/b&gt; / Jean &lt;b&gt;Dupont&lt;/b&gt;'],
    ['{{unknown}}x', 'x'],
    ['{{cabinet_logo}}', '<img src="data:image/png;base64,AAAA" alt="Logo" style="max-width:150px;max-height:60px" />'],
    ['{{#if cabinet_logo}}L{{/if}}{{#if cabinet_address}}A{{/if}}', 'L'],
  ])('%s', (tpl, expected) => expect(fillTemplate(tpl, vars)).toBe(expected));

  test('a logo that is not an image data URL is dropped; a subject is filled without markup', () => {
    expect(fillTemplate('{{cabinet_logo}}', { cabinet_logo: 'javascript:alert(1)" onerror="x' })).toBe('');
    expect(fillTemplate('Teinte - {{patient_name}}', vars, false)).toBe('Teinte - Jean <b>Dupont</b>');
  });

  test('the default body without a phone has no phone line', () => {
    const out = fillTemplate(DEFAULT_BODY, { ...vars, cabinet_logo: '' });
    expect(out).toContain('<p>Zoé Martin</p>');
    expect(out).toContain('<p></p><p></p>');
    expect(out).not.toContain('{{');
  });

  test('blank bodies, text part, send errors and the password prompt', () => {
    expect(htmlHasText('<p></p><p> </p><p>&nbsp;</p>')).toBe(false);
    expect(htmlHasText('<p>a</p>')).toBe(true);
    expect(textPart('<p>Bonjour&nbsp;Jean,</p><p>A &amp; B</p>')).toBe('Bonjour Jean,\nA & B');
    expect(sendError("[PASSWORD_MISSING] Le mot de passe de ce compte email n'est pas enregistré sur ce poste.")).toEqual({ text: "Le mot de passe de ce compte email n'est pas enregistré sur ce poste.", passwordMissing: true });
    expect(sendError('Connexion refusée')).toEqual({ text: 'Connexion refusée', passwordMissing: false });
    expect(passwordPrompt({ preset: 'gmail', username: 'a@gmail.com' })).toMatchObject({ label: "Mot de passe d'application Google pour a@gmail.com", placeholder: '16 caractères, sans espaces' });
    expect(passwordPrompt({ preset: 'office365', username: 'a@x.fr' }).label).toBe("Mot de passe d'application Microsoft pour a@x.fr");
    expect(passwordPrompt({ preset: 'custom', username: 'a@icloud.com' }).label).toBe('Mot de passe pour app iCloud pour a@icloud.com');
    expect(passwordPrompt({ preset: 'custom', username: 'praticien' })).toEqual({ label: 'Mot de passe SMTP pour praticien', placeholder: 'Mot de passe', link: null });
  });

  test('contacts and templates lists', () => {
    const list = [
      { id: '1', name: 'Labo Nord', email: 'n@l.fr', labName: 'Céram', isFavorite: true },
      { id: '2', name: 'Sud', email: 'sud@x.fr', labName: 'Ortho Plus' },
    ];
    expect(filterContacts(list, 'ORTHO')).toEqual({ favorites: [], others: [list[1]] });
    expect(filterContacts(list, '').favorites.map((c) => c.id)).toEqual(['1']);
    const groups = groupTemplates([
      { id: 'a', name: 'A', subcategory: 'Teinte', subjectTemplate: '', bodyTemplate: '' },
      { id: 'b', name: 'B', subcategory: '', subjectTemplate: '', bodyTemplate: '' },
      { id: 'c', name: 'C', subcategory: 'Teinte', subjectTemplate: '', bodyTemplate: '', isBuiltin: true },
    ]);
    expect(groups.map((g) => [g.name, g.items.map((t) => t.id)])).toEqual([
      ['Autre', ['b']],
      ['Teinte', ['a']],
    ]);
  });
});

describe('composition band and cases', () => {
  const p = (id: string, spec: string | null = null) => ({ id, sessionSpecialtyId: spec });
  test('adding twice does nothing; toggling removes; reordering before and after', () => {
    let t = addPhotos({ photos: [], editing: null }, [p('a'), p('b'), p('a')]);
    expect(addPhotos(t, [p('a')])).toBe(t);
    t = togglePhoto(t, p('c'));
    expect(t.photos.map((x) => x.id)).toEqual(['a', 'b', 'c']);
    expect(togglePhoto(t, p('b')).photos.map((x) => x.id)).toEqual(['a', 'c']);
    expect(reorder(t, 'c', 'a', false).photos.map((x) => x.id)).toEqual(['c', 'a', 'b']);
    expect(reorder(t, 'a', 'c', true).photos.map((x) => x.id)).toEqual(['b', 'c', 'a']);
  });

  test.each([
    [['s1', 's1', null], null, 's1'],
    [['s1', 's2'], null, null],
    [['s1', 's2'], 'shown', 'shown'],
    [[], null, null],
  ])('specialties %j with shown session %s propose %s', (specs, shown, expected) => expect(proposedSpecialty(specs, shown)).toBe(expected));

  test('texts', () => {
    expect(bandSubtitle(null, 0, true)).toBe("Glissez ici des photos depuis la grille, d'un ou de plusieurs patients");
    expect(bandSubtitle(null, 1, true)).toBe('1 photo');
    expect(bandSubtitle({ id: 'c', title: 'Facettes', specialtyId: null }, 3, true)).toBe("« Facettes » · 3 photos, glissez-les pour changer l'ordre");
    expect(dialogCountText(2, false)).toBe('2 photos sélectionnées');
    expect(dialogCountText(1, true)).toBe('1 photo dans le cas');
    expect(caseToast('X', 2, false)).toEqual({ title: 'Cas clinique « X » créé', description: '2 photos. À retrouver dans Gestion des patients, colonne de droite, « Cas cliniques ».' });
    expect(senderName('  Zoé ', ' Martin  ')).toBe('Dr Zoé Martin');
    expect([readTrayHeight('65'), readTrayHeight('66'), readTrayHeight(null), readTrayHeight('x')]).toEqual([null, 66, null, null]);
    expect([clampTrayHeight(10, 1000), clampTrayHeight(900, 1000), clampTrayHeight(900, 100)]).toEqual([66, 600, 132]);
  });
});

describe('branding pass', () => {
  const cached: PdfExportConfig = { cabinetName: 'Cabinet en cache', practitionerName: 'Dr. Z M', lastPatientName: 'Jean', logoPath: 'logo-1.png', logoBase64: 'data:f', logoCoverBase64: 'data:c', colorPalette: ['#112233'], titleTemplate: 'Mon titre' };
  function deps(over: Partial<BrandingDeps> & { cache?: Partial<PdfExportConfig> | null; cabinet?: unknown } = {}) {
    const calls: string[] = [];
    const written: PdfExportConfig[] = [];
    const d: BrandingDeps = {
      readCache: async () => (calls.push('read'), over.cache === undefined ? cached : over.cache),
      writeCache: async (c) => void (calls.push('write'), written.push(c)),
      fetchCabinet: async () => (calls.push('cabinet'), { ok: true, status: 200, cabinet: (over.cabinet as never) ?? { id: 'C-1', name: 'Cabinet du Parc', logo: 'logo-1.png' } }),
      fetchLogo: async () => (calls.push('logo'), { ok: true, status: 200, dataUrl: 'data:image/png;base64,AA' }),
      processLogo: async () => (calls.push('process'), { colors: ['#204080'], footerBase64: 'data:F', coverBase64: 'data:C' }),
      log: () => undefined,
      ...over,
    };
    return { d, calls, written };
  }
  const account = { isGuest: false, userCabinetId: 'C-1', practitioner: { id: 'P', first_name: 'Zoé', last_name: 'Martin' } };

  test('same logo as cached with a palette: no download, no write', async () => {
    const x = deps();
    const r = await brandingPass(account, x.d);
    expect(x.calls).toEqual(['read', 'cabinet']);
    expect(r?.branding).toEqual({ logoBase64: 'data:f', logoCoverB64: 'data:c', colors: ['#112233'] });
  });

  test('a new logo is downloaded, processed and cached with the names kept', async () => {
    const x = deps({ cabinet: { id: 'C-1', name: 'Cabinet du Parc', logo: 'logo-2.png' } });
    const r = await brandingPass(account, x.d);
    expect(x.calls).toEqual(['read', 'cabinet', 'logo', 'process', 'write']);
    expect(r?.branding.colors).toEqual(['#204080']);
    expect(x.written[0]).toEqual({ cabinetName: 'Cabinet du Parc', practitionerName: 'Dr. Zoé Martin', lastPatientName: 'Jean', titleTemplate: 'Mon titre', logoPath: 'logo-2.png', logoBase64: 'data:F', logoCoverBase64: 'data:C', colorPalette: ['#204080'] });
  });

  test('a failing logo keeps the cached branding; offline keeps the cached name', async () => {
    const fail = deps({ cabinet: { name: 'P', logo: 'logo-3.png' }, fetchLogo: async () => ({ ok: false, status: 500, dataUrl: null }) });
    expect((await brandingPass(account, fail.d))?.branding.colors).toEqual(['#112233']);
    expect(fail.written).toEqual([]);
    const offline = deps({ fetchCabinet: async () => Promise.reject(new Error('Failed to fetch')) });
    const r = await brandingPass(account, offline.d);
    expect(r?.cabinet).toEqual({ name: 'Cabinet en cache' });
    expect(r?.branding.logoCoverB64).toBe('data:c');
  });

  test('no logo and an empty cache: empty branding, the practice from the service; guests get nothing', async () => {
    const x = deps({ cache: {}, cabinet: { id: 'C-1', name: 'Sans logo', logo: null } });
    const r = await brandingPass(account, x.d);
    expect(r).toEqual({ cabinet: { id: 'C-1', name: 'Sans logo', logo: null }, branding: { logoBase64: '', logoCoverB64: '', colors: [] }, error: null });
    expect(await brandingPass({ ...account, isGuest: true }, x.d)).toBeNull();
  });
});
