import { describe, expect, it } from 'vitest';
import {
  canCreateCode,
  clampDays,
  codeComplete,
  colleagueMessage,
  formatServerDate,
  formatSize,
  manifestSummary,
  missingOnServer,
  missingOnServerText,
  normaliseCode,
  packageFileName,
  receivedToast,
  REFUSALS,
  relayOf,
  relayRefusal,
  retraitPercent,
  retraitText,
  sendingStatus,
  sendingSummary,
  serversArg,
  stateLabel,
  titleToSend,
  validityText,
  warningLines,
  type EnvoiResume,
} from '../../src/envoi/envoiRules';
import { ApiError } from '../../src/app/auth/centralApi';

// French number formatting puts a narrow no-break space between thousands.
const nb = (s: string) => s.replace(/[\u202f\u00a0]/g, ' ');

describe('the typed code', () => {
  it.each([
    ['', ''],
    ['abcde', 'ABCDE'],
    ['abcdef', 'ABCDE-F'],
    ['k7q2m 9xabc-d', 'K7Q2M-9XABC-D'],
    // Lower case, spaces, dashes and symbols past the 25th: five groups of the first 25, in capitals.
    ['  abcde-fghjk lmnpq–rstuv wxyz2 3456789 extra', 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2'],
    ['ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2', 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2'],
    // Other characters stay: the back end names the faulty one.
    ['ab.cd', 'AB.CD'],
  ])('%j is shown as %j', (typed, shown) => expect(normaliseCode(typed)).toBe(shown));

  it.each([
    ['ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2', true],
    ['ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ', false],
    ['', false],
  ])('%j complete: %s', (shown, done) => expect(codeComplete(shown)).toBe(done));
});

describe('the validity in days', () => {
  it.each([
    ['7', 7],
    ['0', 1],
    ['-4', 1],
    ['31', 30],
    ['400', 30],
    ['12.7', 12],
    ['', null],
    ['abc', null],
    [15, 15],
  ])('%j gives %j', (typed, days) => expect(clampDays(typed)).toBe(days));

  it.each([
    [1, 'jour (au plus 30)'],
    [2, 'jours (au plus 30)'],
    [null, 'jour (au plus 30)'],
  ])('%j: %s', (d, text) => expect(validityText(d)).toBe(text));
});

describe('sizes in French units', () => {
  it.each([
    [0, '0 o'],
    [512, '512 o'],
    [1023, '1 023 o'],
    [1024, '1,0 Ko'],
    [1536, '1,5 Ko'],
    [10 * 1024, '10 Ko'],
    [1023 * 1024, '1 023 Ko'],
    [5.25 * 1024 * 1024, '5,3 Mo'],
    [123 * 1024 * 1024, '123 Mo'],
    [2.5 * 1024 ** 3, '2,5 Go'],
    [3 * 1024 ** 4, '3,0 To'],
    [2048 * 1024 ** 4, '2 048 To'],
    [-5, '0 o'],
    [Number.NaN, '0 o'],
  ])('%d bytes: %s', (bytes, text) => expect(nb(formatSize(bytes))).toBe(text));
});

describe('server dates', () => {
  it('shows a UTC date of the server in this computer\'s time, in French', () => {
    const d = new Date(Date.UTC(2026, 11, 17, 14, 5, 0));
    const day = d.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
    const time = d.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
    expect(formatServerDate('2026-12-17 14:05:00')).toBe(`${day} à ${time}`);
    expect(formatServerDate('2026-12-17T14:05:00Z')).toBe(`${day} à ${time}`);
    expect(day).toMatch(/^jeudi 17 décembre$/);
  });
  it.each([['demain'], [''], [null]])('an unreadable date %j is shown as it came', (t) => expect(formatServerDate(t)).toBe(t ?? ''));
});

describe('warnings of the preview', () => {
  it('gives one line per kind, counted, singular and plural', () => {
    expect(
      warningLines([
        { type: 'recadrage_ancien' },
        { type: 'photo_absente', photoId: 'a' },
        { type: 'photo_absente', photoId: 'b' },
        { type: 'geometrie_ancienne' },
        { type: 'inconnu' },
        { type: 'photo_sans_original' },
        { type: 'recadrage_ancien' },
      ]),
    ).toEqual([
      '2 photos supprimées ou introuvables ne partiront pas.',
      "1 photo sans fichier d'origine ne partira pas.",
      "1 photo tournée avec l'ancienne méthode : le rendu chez votre confrère peut différer.",
      '2 anciens recadrages peuvent tomber à côté chez votre confrère.',
    ]);
    expect(warningLines([{ type: 'photo_absente' }])).toEqual(['1 photo supprimée ou introuvable ne partira pas.']);
    expect(warningLines([{ type: 'geometrie_ancienne' }, { type: 'geometrie_ancienne' }])).toEqual([
      "2 photos tournées avec l'ancienne méthode : le rendu chez votre confrère peut différer.",
    ]);
    expect(warningLines([{ type: 'recadrage_ancien' }])).toEqual(['1 ancien recadrage peut tomber à côté chez votre confrère.']);
    expect(warningLines(null)).toEqual([]);
  });
});

describe('creating a code', () => {
  const p = (photos: number) => ({ titre: 'Cas', photos, poids: 1, avertissements: [] });
  it.each([
    [p(2), 'wss://relais', 7, true],
    [p(0), 'wss://relais', 7, false],
    [null, 'wss://relais', 7, false],
    [p(2), null, 7, false],
    [p(2), '', 7, false],
    [p(2), 'wss://relais', null, false],
    [p(2), 'wss://relais', 31, false],
  ])('%#: enabled %s', (preview, relay, days, ok) => expect(canCreateCode(preview, relay, days)).toBe(ok));

  it.each([
    ['  Bilan ortho  ', 'Proposé', 'Bilan ortho'],
    ['   ', 'Proposé', 'Proposé'],
    ['', '', "Envoi d'un confrère"],
    ['', null, "Envoi d'un confrère"],
  ])('title %j / %j sent as %j', (typed, proposed, sent) => expect(titleToSend(typed, proposed)).toBe(sent));

  it('reports the photos not yet on the server', () => {
    expect(missingOnServer(5, 3)).toBe(2);
    expect(missingOnServer(3, 3)).toBe(0);
    expect(missingOnServer(3, 4)).toBe(0);
    expect(missingOnServerText(2)).toBe('2 photos pas encore sur le serveur du cabinet. Attendez la fin de la synchronisation, puis recommencez.');
    expect(missingOnServerText(1)).toBe('1 photo pas encore sur le serveur du cabinet. Attendez la fin de la synchronisation, puis recommencez.');
  });

  it('passes every office server with its alias', () => {
    expect(serversArg([{ id: 'r1', envoi_alias: 'K7Q2M' }, { id: 'r2' }])).toEqual([
      { id: 'r1', envoiAlias: 'K7Q2M' },
      { id: 'r2', envoiAlias: null },
    ]);
    expect(serversArg(undefined)).toEqual([]);
  });

  it('writes the message for the colleague line by line', () => {
    const text = colleagueMessage('Bilan', { code: 'ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2', photos: 3, expireLe: 'bientôt' }, { windows: 'https://w', mac: 'https://m' });
    expect(text.split('\n')).toEqual([
      'Bonjour,',
      '',
      "Je vous envoie le cas « Bilan » (3 photos), avec les photos d'origine et mes réglages.",
      '',
      'Pour le recevoir :',
      '1. Installez Ostrel (gratuit, sans compte) :',
      '   - Windows : https://w',
      '   - Mac : https://m',
      "2. Choisissez « J'ai reçu un code de partage » et saisissez ce code :",
      '',
      '   ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2',
      '',
      "Le code ne sert qu'une fois, jusqu'au bientôt.",
      '',
      'À bientôt !',
    ]);
  });
});

describe('"Mes envois"', () => {
  const row = (patch: Partial<EnvoiResume>): EnvoiResume => ({
    id: 'e1',
    titre: 'Bilan',
    etat: 'attente',
    photos: 3,
    poids: 3 * 1024 * 1024,
    identiteGardee: false,
    creeLe: 'lundi',
    expireLe: 'mardi',
    retireLe: null,
    octetsServis: 0,
    ...patch,
  });
  it.each([
    ['attente', 'En attente'],
    ['retire', 'Reçu'],
    ['expire', 'Expiré'],
    ['annule', 'Annulé'],
  ])('%s reads %s', (etat, label) => expect(stateLabel(etat)).toBe(label));
  it.each([
    [{}, 'Valable jusqu\'au mardi'],
    [{ etat: 'retire', retireLe: 'mercredi', octetsServis: 2048 }, 'Reçu le mercredi · 2,0 Ko transmis'],
    [{ etat: 'expire' }, 'Expiré le mardi'],
    [{ etat: 'annule', octetsServis: 100 }, 'Code annulé · 100 o transmis'],
  ])('%j: %s', (patch, text) => expect(nb(sendingStatus(row(patch as Partial<EnvoiResume>)))).toBe(text));
  it('sums up a row', () => {
    expect(sendingSummary(row({}))).toBe('3 photos, 3,0 Mo, anonymisé · créé le lundi');
    expect(sendingSummary(row({ photos: 1, identiteGardee: true }))).toBe('1 photo, 3,0 Mo, identité gardée · créé le lundi');
  });
});

describe('reception', () => {
  it.each([
    [new ApiError('Too Many Requests', { status: 429 }), 'too_many_attempts'],
    [new ApiError('request_timeout', { code: 'TIMEOUT' }), 'hors_ligne'],
    [new ApiError('Failed to fetch', { code: 'NETWORK_ERROR' }), 'hors_ligne'],
    [new ApiError('code_invalide', { status: 404, data: { error: 'code_invalide' } }), 'code_invalide'],
    [new ApiError('x', { status: 403, data: { code: 'relay_closed' } }), 'relay_closed'],
    [new ApiError('Internal Server Error', { status: 500 }), 'indisponible'],
    ['texte', 'indisponible'],
  ])('%#: %s', (e, code) => expect(relayRefusal(e)).toBe(code));

  it('words each refusal', () => {
    expect(REFUSALS.code_invalide).toBe("Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.");
    expect(REFUSALS.relay_closed).toBe('Le cabinet de votre confrère ne permet pas encore la réception par code.');
    expect(REFUSALS.too_many_attempts).toBe("Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.");
    expect(REFUSALS.hors_ligne).toBe('Impossible de joindre Ostrel. Vérifiez votre connexion à Internet.');
    expect(REFUSALS.indisponible).toBe('Le service de réception Ostrel est momentanément indisponible. Réessayez plus tard.');
  });

  it.each([
    [{ relay_url: 'wss://relais.test' }, { relayUrl: 'wss://relais.test' }],
    [{ relay_url: '' }, { refusal: 'relay_closed' }],
    [{}, { refusal: 'relay_closed' }],
    [null, { refusal: 'relay_closed' }],
  ])('answer %j', (answer, r) => expect(relayOf(answer)).toEqual(r));

  it.each([
    [{ etape: 'connexion', fait: 0, total: 0 }, 0, 'Connexion au cabinet de votre confrère…'],
    [{ etape: 'photos', fait: 512, total: 2048 }, 25, '512 o sur 2,0 Ko'],
    [{ etape: 'photos', fait: 4096, total: 2048 }, 100, '4,0 Ko sur 2,0 Ko'],
    [{ etape: 'ouverture', fait: 2048, total: 2048 }, 100, 'Ouverture du cas…'],
  ])('%j: %d %%, %s', (p, pct, text) => {
    expect(retraitPercent(p)).toBe(pct);
    expect(retraitText(p)).toBe(text);
  });

  it.each([
    [{ titre: 'Bilan', photos: 3, dejaPresent: false, emetteur: 'Dr Zoé Martin' }, false, 'Envoi reçu', '« Bilan » : 3 photos, de la part de Dr Zoé Martin.'],
    [{ titre: 'Bilan', photos: 1, dejaPresent: false, emetteur: null }, false, 'Envoi reçu', '« Bilan » : 1 photo.'],
    [{ titre: 'Bilan', photos: 3, dejaPresent: true, emetteur: 'Dr X' }, false, 'Cas déjà reçu, mis à jour', '« Bilan » : 3 photos, de la part de Dr X.'],
    [{ titre: 'Bilan', photos: 2, dejaPresent: false }, true, 'Envoi ouvert', '« Bilan » : 2 photos.'],
    [{ titre: 'Bilan', photos: 2, dejaPresent: true }, true, 'Cas déjà reçu, mis à jour', '« Bilan » : 2 photos.'],
    [
      { titre: 'Bilan', photos: 1, dejaPresent: false, avis: '3 éléments … gardés tels quels.' },
      true,
      'Envoi ouvert',
      '« Bilan » : 1 photo. 3 éléments … gardés tels quels.',
    ],
    [{ titre: 'Bilan', photos: 1, dejaPresent: false, avis: null }, false, 'Envoi reçu', '« Bilan » : 1 photo.'],
  ])('toast %#', (r, byFile, title, description) => expect(receivedToast(r, byFile)).toEqual({ title, description }));
});

describe('package files', () => {
  it.each([
    ['Bilan ortho', 'Bilan ortho.ostrel'],
    ['Avant / après : 6 mois?', 'Avant _ après _ 6 mois_.ostrel'],
    ['../..', '_.ostrel'],
    ['  ..  ', 'Envoi.ostrel'],
    ['', 'Envoi.ostrel'],
    ['a\\b*c"d<e>f|g', 'a_b_c_d_e_f_g.ostrel'],
  ])('%j is saved as %j', (title, name) => expect(packageFileName(title)).toBe(name));

  it('sums up a manifest', () => {
    const m = { format: 1, catalogue: 30, appli: '0.15.1', creeLe: 'x', casId: 'c', titre: 'Bilan', photos: 2, poids: 2048, identiteGardee: false, emetteur: 'Dr Zoé Martin' };
    expect(manifestSummary(m)).toBe('2 photos, 2,0 Ko, de la part de Dr Zoé Martin, anonymisé.');
    expect(manifestSummary({ ...m, photos: 1, emetteur: null, identiteGardee: true })).toBe('1 photo, 2,0 Ko, identité gardée.');
  });
});
