import { describe, expect, it } from 'vitest';
import { EnrichmentRun, type Invoke } from '../src/patients/enrichment';
import { cacheKey, type PatientCard, type PatientRecord } from '../src/patients/workspace';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const rec = (i: number): PatientRecord => ({ id: `p${i}`, nom: `Nom${i}`, prenom: 'Léa', dateNaissance: '2000-01-01' });

// A back end answering from tables, recording each call and the turn it was made in.
function backend(fail: Set<string> = new Set()) {
  const calls: { cmd: string; id: string; turn: number }[] = [];
  let turn = 0;
  const tick = () => {
    turn++;
    setTimeout(tick, 0);
  };
  tick();
  const invoke: Invoke = async <T,>(cmd: string, args: Record<string, unknown>) => {
    const id = String(args.patientId ?? args.id);
    calls.push({ cmd, id, turn });
    await Promise.resolve();
    if (fail.has(id)) throw 'Erreur lecture';
    if (cmd === 'session_list_by_patient')
      return [
        { id: `${id}-s1`, title: 'Bilan', capturedAt: '2026-05-30 10:00:00', photosCount: 3, specialtyId: 'ortho' },
        { id: `${id}-s2`, title: 'Suivi', capturedAt: '2026-05-20 10:00:00', photosCount: 2, specialtyId: 'ortho' },
      ] as T;
    return { openCount: 4, lastOpenedAt: null, lastSpecialtyId: 'ortho' } as T;
  };
  return { invoke, calls };
}

function start(n: number, opts: { group?: number; fail?: Set<string>; wanted?: string[]; onCards?: (run: EnrichmentRun) => void } = {}) {
  const b = backend(opts.fail);
  const cache = new Map<string, { key: string; card: PatientCard }>();
  const handed: PatientCard[][] = [];
  const failures: string[] = [];
  const records = Array.from({ length: n }, (_, i) => rec(i));
  const run = new EnrichmentRun(
    records.map((r) => ({ record: r, key: cacheKey(`sig-${r.id}`, r) })),
    { invoke: b.invoke, cache, now: () => NOW, group: opts.group, onFailure: (id) => failures.push(id), onCards: (c) => {
      handed.push(c);
      opts.onCards?.(run);
    } },
  );
  if (opts.wanted) run.want(opts.wanted);
  return { run, cache, handed, failures, calls: b.calls, records };
}

describe('card enrichment', () => {
  it('enriches every patient by groups, two commands each, and caches the cards under their keys', async () => {
    const t = start(25, { group: 10 });
    expect(await t.run.done).toBe(50);
    expect(t.handed.map((g) => g.length)).toEqual([10, 10, 5]);
    expect(t.cache.size).toBe(25);
    const card = t.cache.get('p7')!;
    expect(card.key).toBe(cacheKey('sig-p7', t.records[7]));
    expect(card.card).toMatchObject({ photosCount: 5, sessionsCount: 2, openCount: 4, dominantSpecialtyId: 'ortho' });
    expect(card.card.pending).toBeUndefined();
    // The commands of one group leave in one turn (one message of the bridge).
    const turnsOfFirstGroup = new Set(t.calls.slice(0, 20).map((c) => c.turn));
    expect(turnsOfFirstGroup.size).toBe(1);
    expect(t.run.remaining).toBe(0);
  });

  it('takes the patients asked for first', async () => {
    const t = start(30, { group: 5, wanted: ['p29', 'p17', 'nobody', 'p29'] });
    await t.run.done;
    expect(t.handed[0].map((c) => c.id)).toEqual(['p29', 'p17', 'p0', 'p1', 'p2']);
  });

  it('gives a failed patient zero counts, reports it and leaves it out of the cache', async () => {
    const t = start(4, { fail: new Set(['p2']) });
    await t.run.done;
    expect(t.failures).toEqual(['p2']);
    expect(t.cache.has('p2')).toBe(false);
    const bare = t.handed.flat().find((c) => c.id === 'p2')!;
    expect(bare).toMatchObject({ photosCount: 0, sessionsCount: 0, lastVisitMs: null });
  });

  it('stops after the group in flight once cancelled, handing nothing more', async () => {
    // A newer load cancels while the second group is in flight.
    const t = start(50, { group: 10, onCards: (run) => queueMicrotask(() => run.cancel()) });
    expect(await t.run.done).toBeNull();
    expect(t.handed.length).toBe(1);
    expect(t.calls.length).toBe(40);
    expect(t.run.remaining).toBe(30);
  });
});
