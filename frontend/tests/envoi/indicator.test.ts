import { describe, expect, it } from 'vitest';
import { indicatorFor } from '../../src/sync/indicatorRules';
import { EMPTY_SNAPSHOT } from '../../src/sync/syncLoop';

const at = new Date(2026, 11, 17, 10, 5, 7).getTime();

describe('the top-bar sync indicator', () => {
  it.each([
    ['never paired, nothing yet', {}, 'hidden', ''],
    ['a cycle with its stage and share', { receiverActif: true, progress: { stage: 'media-pull', done: 1, total: 4 } }, 'syncing', 'Réception des photos 25 %'],
    ['a first cycle running, no total yet', { progress: { stage: 'push', done: 0, total: 0 } }, 'syncing', 'Synchronisation…'],
    ['a manual sync', { syncing: true }, 'syncing', 'Synchronisation…'],
    ['the local disk full', { receiverActif: true, diskFull: { free: 1e9, needed: 4e9 } }, 'disk', 'Disque plein'],
    ['the server unreachable', { lastError: 'Serveur du cabinet injoignable : connexion refusée' }, 'error', 'Serveur injoignable'],
    ['in sync', { receiverActif: true, lastSyncAt: at, lastVia: 'lan' }, 'ok', 'Synchronisé'],
  ])('%s', (_name, patch, kind, label) => {
    const ind = indicatorFor({ ...EMPTY_SNAPSHOT, ...patch } as typeof EMPTY_SNAPSHOT);
    expect(ind.kind).toBe(kind);
    expect(ind.label).toBe(label);
  });

  it('titles the state with the error, the disk or the last cycle', () => {
    expect(indicatorFor({ ...EMPTY_SNAPSHOT, lastError: 'refusé' }).title).toBe('refusé');
    expect(indicatorFor({ ...EMPTY_SNAPSHOT, receiverActif: true, diskFull: { free: 1_520_000_000, needed: 4_000_000_000 } }).title).toContain('(1,5 Go libres)');
    const ok = indicatorFor({ ...EMPTY_SNAPSHOT, receiverActif: true, lastSyncAt: at, lastVia: 'relay', lastActivity: { pushed: 2, pulled: 1, at } });
    expect(ok.title.split('\n')).toEqual([
      'Synchronisé avec le serveur du cabinet',
      'Dernière vérification à 10:05:07',
      "Depuis l'extérieur du cabinet (relais Ostrel, chiffré de bout en bout)",
      'Dernière activité : 2 envoyée(s), 1 reçue(s), à 10:05:07',
    ]);
    expect(indicatorFor({ ...EMPTY_SNAPSHOT, receiverActif: true, progress: { stage: 'pull', done: 3, total: 3 } }).percent).toBe(100);
  });
});
