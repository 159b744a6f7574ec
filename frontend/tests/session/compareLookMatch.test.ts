import { describe, expect, it } from 'vitest';
import {
  lookDoubtDialog,
  lookDoubtTags,
  lookMatchAfterFlush,
  lookMatchJobId,
  lookMatchProgress,
  lookMatchSummary,
  lookMatchTargets,
  lookMatchComputeArgs,
  lookPresetEdit,
  lookResultsToApply,
  pinnedReferencesDialog,
  splitLookResults,
  toggleLookReference,
  type LookMatchResult,
} from '../../src/session/compare/compareRules';

const ok = (photoId: string, over: Partial<LookMatchResult> = {}) => ({
  photoId,
  wb: [5200, 4, 5600],
  tone: [0.456, 12],
  coherence: { coherent: true },
  expositionExtreme: false,
  portee: 1,
  ...over,
});

describe('look matching: targets, job and progress', () => {
  it('choosing the reference again removes it', () => {
    expect(toggleLookReference(null, 'a')).toBe('a');
    expect(toggleLookReference('a', 'a')).toBeNull();
    expect(toggleLookReference('a', 'b')).toBe('b');
  });

  it('targets: the multi-selection holding the photo, else the photo alone, never the reference', () => {
    expect(lookMatchTargets('b', ['a', 'b', 'c'], 'a')).toEqual(['b', 'c']);
    expect(lookMatchTargets('d', ['a', 'b', 'c'], 'a')).toEqual(['d']);
    // only the reference selected: nothing to do
    expect(lookMatchTargets('a', ['a'], 'a')).toEqual([]);
  });

  it('the job id is the time, "-", then base-36 characters', () => {
    expect(lookMatchJobId(1700000000000, 0.5)).toMatch(/^1700000000000-[0-9a-z]+$/);
  });

  it.each([
    [null, 3, 'Répliquer le rendu…', null],
    [0, 3, 'Répliquer le rendu : 0 / 3', 4],
    [1, 50, 'Répliquer le rendu : 1 / 50', 4],
    [3, 4, 'Répliquer le rendu : 3 / 4', 75],
  ] as const)('progress %s of %i', (done, count, text, percent) => {
    expect(lookMatchProgress(done, count)).toEqual({ text, percent });
  });

  it('a failed flush of the pending save stops the run', () => {
    expect(lookMatchAfterFlush(true, null)).toEqual({ go: true });
    const stop = lookMatchAfterFlush(false, 'Disque plein');
    expect(stop.go).toBe(false);
    if (!stop.go) {
      expect(stop.log).toBe('[Répliquer le rendu] enregistrement des réglages en attente :');
      expect(stop.toast).toEqual({ title: "Le rendu n'a pas pu être répliqué", description: 'Disque plein', destructive: true });
    }
    const noText = lookMatchAfterFlush(false, null);
    expect(noText.go === false && noText.toast.description.length > 0).toBe(true);
  });
});

describe('look matching: results and dialog', () => {
  it.each([
    [{}, []],
    [{ coherence: { coherent: false } }, ['Cadrage différent']],
    [{ coherence: null }, ['Cadrage différent']],
    [{ expositionExtreme: true, tone: [1.26, 0] }, ['Trop sombre · 1,3 IL']],
    [{ expositionExtreme: true, tone: [-2, 0] }, ['Trop claire · 2 IL']],
    [{ coherence: { coherent: false }, expositionExtreme: true, tone: [-0.75, 3] }, ['Cadrage différent', 'Trop claire · 0,8 IL']],
  ])('tags of %j', (over, tags) => {
    expect(lookDoubtTags(ok('x', over as Partial<LookMatchResult>) as LookMatchResult & { tone: number[] })).toEqual(tags);
  });

  it('splits results into ready, doubtful and not processed', () => {
    const s = splitLookResults([ok('a'), ok('b', { wb: null }), ok('c', { coherence: { coherent: false } }), ok('d', { tone: undefined })]);
    expect(s.ready.map((r) => r.photoId)).toEqual(['a']);
    expect(s.doubtful.map((d) => [d.result.photoId, d.tags])).toEqual([['c', ['Cadrage différent']]]);
    expect(s.notProcessed).toBe(2);
    // a target that got no answer counts as not processed too
    expect(splitLookResults([ok('a')], 3).notProcessed).toBe(2);
  });

  it.each([
    [
      1, 1,
      '1 photo à vérifier',
      '1 photo est prête. Celle-ci est trop loin de la référence : le rendu risque de ne pas être fidèle.',
      ['Appliquer aux photo prête', 'Appliquer aux 2 photos'],
    ],
    [
      3, 2,
      '2 photos à vérifier',
      '3 photos sont prêtes. Ces photos sont trop loin de la référence : le rendu risque de ne pas être fidèle.',
      ['Appliquer aux 3 photos prêtes', 'Appliquer aux 5 photos'],
    ],
    [0, 1, '1 photo à vérifier', 'Cette photo est trop loin de la référence : le rendu risque de ne pas être fidèle.', ['Appliquer quand même']],
    [0, 4, '4 photos à vérifier', 'Ces photos sont trop loin de la référence : le rendu risque de ne pas être fidèle.', ['Appliquer quand même']],
  ])('dialog with %i ready and %i doubtful', (r, d, title, text, labels) => {
    const dlg = lookDoubtDialog(r, d);
    expect(dlg.title).toBe(title);
    expect(dlg.text).toBe(text);
    expect(dlg.buttons.map((b) => b.label)).toEqual(labels);
    expect(dlg.buttons[dlg.buttons.length - 1]!.apply).toBe('all');
  });

  it('the preset entry of a photo that is not displayed holds {wb, tone}', () => {
    const e = lookPresetEdit(ok('p9') as LookMatchResult & { wb: number[]; tone: number[] });
    expect(e).toEqual({ photoId: 'p9', editType: 'preset', parameterPath: null, parameterValue: '{"wb":[5200,4,5600],"tone":[0.456,12]}' });
  });
});

describe('look matching: closing toast', () => {
  type R = LookMatchResult & { wb: number[]; tone: number[] };
  const r = (id: string, over: Partial<LookMatchResult> = {}) => ok(id, over) as R;

  it('one photo: its values, exposure rounded to 0.01', () => {
    expect(lookMatchSummary([r('a')], 0, null)).toEqual({
      title: 'Rendu répliqué',
      description: 'Balance des blancs 5200 K, teinte 4, exposition 0.46, contraste 12. Ctrl + Z annule.',
      durationMs: 4000,
    });
  });

  it('every result usable and coherent: the toast counts the photos written', () => {
    expect(lookMatchSummary([r('a'), r('b'), r('c')], 0, null)).toEqual({
      title: 'Rendu répliqué sur 3 photos',
      description: 'Balance des blancs, exposition et contraste réglés. Ctrl + Z annule sur chaque photo.',
      durationMs: 4000,
    });
  });

  it.each([
    [1, '1 photo non traitée.'],
    [2, '2 photos non traitées.'],
  ])('%i not processed', (n, text) => {
    expect(lookMatchSummary([r('a'), r('b')], n, null)!.description).toBe(text);
  });

  it('a short reach adds the colour-cast sentence and lasts 8 s', () => {
    const one = lookMatchSummary([r('a', { portee: 0.816 })], 0, null)!;
    expect(one.description).toBe(
      'Balance des blancs 5200 K, teinte 4, exposition 0.46, contraste 12. Ctrl + Z annule. Les couleurs d\'origine sont trop loin de la référence : correction faite à 82 %, il reste une dominante.',
    );
    expect(one.durationMs).toBe(8000);
    const many = lookMatchSummary([r('a', { portee: 0.5 }), r('b'), r('c', { portee: 0.9 })], 0, null)!;
    expect(many.description).toBe(
      'Balance des blancs, exposition et contraste réglés. Ctrl + Z annule sur chaque photo. 2 photos partent de couleurs trop loin de la référence : il reste une dominante.',
    );
    const single = lookMatchSummary([r('a', { portee: 0.5 }), r('b')], 0, null)!;
    expect(single.description.endsWith(' 1 photo part de couleurs trop loin de la référence : il reste une dominante.')).toBe(true);
    expect(lookMatchSummary([r('a', { portee: 0.95 })], 0, null)!.durationMs).toBe(4000);
  });

  it('nothing written: the first error, destructive; nothing at all: no toast', () => {
    expect(lookMatchSummary([], 2, 'Photo introuvable')).toMatchObject({
      title: "Le rendu n'a pas pu être répliqué",
      description: 'Photo introuvable',
      destructive: true,
    });
    expect(lookMatchSummary([], 0, null)).toBeNull();
  });
});

describe('look matching: run arguments and choices', () => {
  it('compute arguments carry each target with its shot temperature', () => {
    expect(lookMatchComputeArgs('ref', [{ photoId: 'a', shotKelvin: 5600 }, { photoId: 'b', shotKelvin: null }], 'j-1')).toEqual({
      referenceId: 'ref',
      targets: [{ photoId: 'a', shotKelvin: 5600 }, { photoId: 'b', shotKelvin: null }],
      jobId: 'j-1',
    });
  });

  it('"ready" applies only the ready results, "all" every usable one', () => {
    const s = splitLookResults([ok('a'), ok('b', { expositionExtreme: true }), ok('c', { wb: null })]);
    expect(lookResultsToApply(s, 'ready').map((r) => r.photoId)).toEqual(['a']);
    expect(lookResultsToApply(s, 'all').map((r) => r.photoId)).toEqual(['a', 'b']);
  });
});

describe('entering comparison with pinned references', () => {
  it.each([
    [1, ' photo encore épinglée en référence.', 'retirez la référence pour', 'Retirer la référence et continuer'],
    [3, ' photos encore épinglées en référence.', 'retirez les références pour', 'Retirer les références et continuer'],
  ])('%i reference(s)', (n, rest, inText, confirm) => {
    const d = pinnedReferencesDialog(n);
    expect(d.count + d.countRest).toBe(n + rest);
    expect(d.text).toContain(inText);
    expect(d.confirm).toBe(confirm);
    expect(d.cancel).toBe('Annuler');
  });
});
