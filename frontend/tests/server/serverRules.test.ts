import { describe, expect, it } from 'vitest';
import { activityItems, diskFullText, normaliseCode, pathText, progressPercent, progressText, SpeedMeter, stageLabel, stateText, addressText } from '../../src/settings/server/serverRules';
import { pickReceiver, remoteArg, remoteInfoDue } from '../../src/sync/syncRules';

describe('the server pane texts', () => {
  it.each([
    [{ paired: true, online: true, via: 'lan' as const }, 'Connecté au serveur du cabinet'],
    [{ paired: true, online: true, via: 'relay' as const }, 'Connecté au serveur du cabinet'],
    [{ paired: true, online: false, error: 'Serveur injoignable : connexion refusée' }, 'Serveur injoignable : connexion refusée'],
    [{ paired: true, online: false, error: 'Ce poste a été révoqué sur le serveur. Refaites l\'appairage.' }, 'Ce poste a été révoqué sur le serveur. Refaites l\'appairage.'],
    [{ paired: true, online: false, error: "L'empreinte du serveur a changé : connexion refusée." }, "L'empreinte du serveur a changé : connexion refusée."],
    [{ paired: true, online: false, error: null }, 'Serveur injoignable'],
  ])('state %#', (status, text) => expect(stateText(status)).toBe(text));

  it('names the path and the address', () => {
    expect(pathText('relay')).toBe("Depuis l'extérieur du cabinet (relais Ostrel, chiffré de bout en bout)");
    expect(pathText('lan')).toBe('Réseau du cabinet');
    expect(pathText(null)).toBe('—');
    expect(addressText(null)).toBe('pas encore vu au cabinet');
    expect(addressText('192.168.1.80:8787')).toBe('192.168.1.80:8787');
  });

  it.each([
    ['ab12cd34', 8, 'AB12CD34'],
    ['ab12cd34ef', 8, 'AB12CD34'],
    ['abcd-efgh-ijkl-mnop-q', 19, 'ABCD-EFGH-IJKL-MNOP'],
    ['', 8, ''],
  ])('shows the code %s as %s', (typed, max, shown) => expect(normaliseCode(typed, max)).toBe(shown));

  it('writes progress with its stage, its share and a speed above 50 kB/s', () => {
    expect(stageLabel('media-pull')).toBe('Réception des photos');
    expect(stageLabel('autre')).toBe('Synchronisation');
    expect(progressPercent({ stage: 'pull', done: 1, total: 3 })).toBe(33);
    expect(progressPercent({ stage: 'pull', done: 5, total: 3 })).toBe(100);
    expect(progressPercent({ stage: 'pull', done: 0, total: 0 })).toBe(0);
    expect(progressText({ stage: 'push', done: 2, total: 10, bytes: 0 }, 0)).toBe('Envoi des fiches : 2 / 10');
    expect(progressText({ stage: 'media-push', done: 2, total: 10 }, 2_450_000)).toBe('Envoi des photos : 2 / 10 — 2,5 Mo/s');
    expect(progressText({ stage: 'media-push', done: 2, total: 10 }, 40_000)).toBe('Envoi des photos : 2 / 10');
    const m = new SpeedMeter();
    expect(m.push(0, 0)).toBe(0);
    expect(m.push(1_000_000, 200)).toBe(0);
    expect(m.push(2_000_000, 1_000)).toBe(2_000_000);
  });

  it('writes the disk warning in Go with a decimal comma', () => {
    expect(diskFullText({ free: 1_520_000_000, needed: 4_000_000_000 })).toBe(
      'Le disque de cet ordinateur est presque plein (1,5 Go libres). La réception des photos est en pause : libérez au moins 4,0 Go pour la relancer. Elle reprend seule, sans rien retélécharger inutilement.',
    );
  });

  it('lists the last activity, the optional counts only when above 0', () => {
    const at = new Date(2026, 11, 17, 10, 5, 7).getTime();
    expect(activityItems({ pushed: 1, pulled: 0, at }).map((i) => i.text)).toEqual(['1 envoyée(s)', '0 reçue(s)', 'à 10:05:07']);
    const all = activityItems({ pushed: 0, pulled: 2, keptLocal: 1, mediaUploaded: 3, mediaDownloaded: 4, rowsPending: 5, mediaPending: 6, duplicates: 7, at });
    expect(all.slice(3).map((i) => i.text)).toEqual([
      '1 conservée(s)',
      '3 photo(s) envoyée(s)',
      '4 photo(s) reçue(s)',
      "5 fiche(s) en attente d'application",
      '6 photo(s) en attente de transfert',
      '7 doublon(s) probable(s)',
    ]);
    expect(all[3].title).toBe('Votre version était plus récente : elle a été conservée.');
  });
});

describe('the relay information', () => {
  const info = (receivers: { id: string; online?: boolean; tunnel?: string }[]) => ({ relay_url: 'wss://relais.test', receivers });
  it('chooses the receiver reached from outside', () => {
    expect(pickReceiver(info([{ id: 'a' }, { id: 'b', online: true }, { id: 'c', online: true, tunnel: 'connected' }]))?.id).toBe('c');
    expect(pickReceiver(info([{ id: 'a' }, { id: 'b', online: true }]))?.id).toBe('b');
    expect(pickReceiver(info([{ id: 'a' }, { id: 'b' }]))?.id).toBe('a');
    expect(pickReceiver(info([]))).toBeNull();
  });
  it('builds the remote argument', () => {
    expect(remoteArg(info([{ id: 'a' }]), 'T')).toEqual({ relayUrl: 'wss://relais.test', receiverId: 'a', token: 'T' });
    expect(remoteArg(info([{ id: 'a' }, { id: 'b' }]), 'T')).toEqual({ relayUrl: 'wss://relais.test', token: 'T' });
    expect(remoteArg(info([{ id: 'a' }]), null)).toBeNull();
    expect(remoteArg({ receivers: [{ id: 'a' }] }, 'T')).toBeNull();
    expect(remoteArg(null, 'T')).toBeNull();
  });
  it.each([
    [null, null, 0, true],
    [0, null, 29 * 60_000, false],
    [0, null, 31 * 60_000, true],
    [null, 0, 4 * 60_000, false],
    [null, 0, 6 * 60_000, true],
    [0, 60_000, 4 * 60_000, false],
    [0, 60_000, 7 * 60_000, true],
  ])('read at %s, failed at %s, now %s: due %s', (readAt, failedAt, now, due) => expect(remoteInfoDue(readAt, failedAt, now)).toBe(due));
});
