import { describe, expect, it } from 'vitest';
import {
  canMove,
  confirmMove,
  ensurePatientArgs,
  moveAdvance,
  moveCommand,
  moveReport,
  MOVE_IDLE,
  type MovePlan,
  type MoveState,
  type StepOutcome,
} from '../../src/session/library/libraryRules';

const patient = { id: 'p2', nom: 'Martin', prenom: 'Léa', dateNaissance: '1990-02-03', externalId: null, patientType: 'internal' };
const newPlan = (classIds: string[] = ['c1']): MovePlan => ({
  photoIds: ['a', 'b'],
  patient,
  demoMode: false,
  session: { kind: 'new', title: ' 03/06/2024 ', classIds },
  specialtyId: 'ortho',
});
const existingPlan: MovePlan = {
  photoIds: ['a'],
  patient,
  demoMode: true,
  session: { kind: 'existing', sessionId: 's9', title: 'Contrôle' },
  specialtyId: null,
};

/** Runs the machine against a table of answers, recording the commands. */
function run(plan: MovePlan, answers: Record<string, StepOutcome>, from: MoveState = MOVE_IDLE) {
  const calls: string[] = [];
  let s = confirmMove(from);
  for (let cmd = moveCommand(s, plan); cmd; cmd = moveCommand(s, plan)) {
    calls.push(cmd.command);
    s = moveAdvance(s, plan, answers[cmd.command] ?? { ok: true });
  }
  return { state: s, calls };
}

const moved: StepOutcome = { ok: true, value: { movedCount: 2, sessionId: 'new-s', targetPatientName: 'Martin Léa' } };

describe('move to another patient', () => {
  it.each([
    [{ patientType: 'internal' }, false, { externalId: 'p2', externalSystem: 'internal', isDemo: false }],
    [{ patientType: 'external', externalId: 'ext-7', source: 'romexis' }, true, { externalId: 'ext-7', externalSystem: 'romexis', isDemo: true }],
    [{ patientType: 'external', source: null }, false, { externalId: 'p2', externalSystem: 'external' }],
  ])('ensure args for %j (demo %s)', (over, demo, expected) => {
    expect(ensurePatientArgs({ ...patient, ...over }, demo).params).toMatchObject({ id: 'p2', nom: 'Martin', prenom: 'Léa', ...expected });
  });

  it('runs the three steps in order with their arguments', () => {
    const plan = newPlan();
    let s = confirmMove(MOVE_IDLE);
    expect(moveCommand(s, plan)!.command).toBe('patient_ensure_exists');
    s = moveAdvance(s, plan, { ok: true });
    expect(moveCommand(s, plan)).toEqual({
      command: 'photo_move_to_patient',
      args: { photoIds: ['a', 'b'], targetPatientId: 'p2', targetSessionId: null, newSessionTitle: '03/06/2024', specialtyId: 'ortho' },
    });
    s = moveAdvance(s, plan, moved);
    expect(moveCommand(s, plan)).toEqual({ command: 'session_set_classes', args: { sessionId: 'new-s', classIds: ['c1'] } });
    s = moveAdvance(s, plan, { ok: true });
    expect(s.status).toBe('done');
    expect(moveCommand(s, plan)).toBeNull();
    expect(moveReport(s, plan)).toEqual({
      patientId: 'p2', patientName: 'Martin Léa', specialtyId: 'ortho', sessionId: 'new-s', sessionTitle: '03/06/2024', movedCount: 2, warning: null,
    });
  });

  it.each([
    ['an existing session', existingPlan, ['patient_ensure_exists', 'photo_move_to_patient']],
    ['a new session without classes', newPlan([]), ['patient_ensure_exists', 'photo_move_to_patient']],
  ])('%s skips session_set_classes', (_n, plan, calls) => {
    expect(run(plan, { photo_move_to_patient: moved }).calls).toEqual(calls);
  });

  it('a failed classes step after the move: the move is done and the failure is a separate warning', () => {
    const { state, calls } = run(newPlan(), { photo_move_to_patient: moved, session_set_classes: { ok: false, error: 'Base verrouillée' } });
    expect(calls).toEqual(['patient_ensure_exists', 'photo_move_to_patient', 'session_set_classes']);
    expect(state.status).toBe('done');
    expect(state.error).toBeNull();
    expect(state.warning).toContain('Base verrouillée');
    const report = moveReport(state, newPlan())!;
    expect(report.movedCount).toBe(2);
    expect(report.warning).toContain('Base verrouillée');
  });

  it('a finished move is never run again', () => {
    const plan = newPlan();
    const { state } = run(plan, { photo_move_to_patient: moved, session_set_classes: { ok: false, error: 'x' } });
    const again = confirmMove(state);
    expect(again).toBe(state);
    expect(moveCommand(again, plan)).toBeNull();
    // answers arriving late change nothing
    expect(moveAdvance(again, plan, { ok: false, error: 'late' })).toBe(state);
  });

  it.each([
    ['patient_ensure_exists', 'Patient refusé', ['patient_ensure_exists']],
    ['photo_move_to_patient', 'Fichier verrouillé', ['patient_ensure_exists', 'photo_move_to_patient']],
  ])('a failure of %s stays in the dialog and the button works again', (cmd, error, calls) => {
    const first = run(newPlan(), { [cmd]: { ok: false, error } });
    expect(first.calls).toEqual(calls);
    expect(first.state).toMatchObject({ status: 'failed', error, moved: null, warning: null });
    expect(moveReport(first.state, newPlan())).toBeNull();
    // retry resumes at the step that failed and finishes
    const retry = run(newPlan(), { photo_move_to_patient: moved }, first.state);
    expect(retry.calls[0]).toBe(cmd);
    expect(retry.state.status).toBe('done');
  });

  it('an error without text shows "Erreur inconnue"', () => {
    expect(run(existingPlan, { photo_move_to_patient: { ok: false, error: '' } }).state.error).toBe('Erreur inconnue');
  });

  it.each([
    [{ sessionId: null, newTitle: '  ', specialtyRequired: true, specialtyId: 's' }, false],
    [{ sessionId: null, newTitle: 'Bilan', specialtyRequired: true, specialtyId: null }, false],
    [{ sessionId: null, newTitle: 'Bilan', specialtyRequired: true, specialtyId: 's' }, true],
    [{ sessionId: 's9', newTitle: '', specialtyRequired: false, specialtyId: null }, true],
  ])('"Déplacer" enabled for %j: %s', (opts, enabled) => {
    expect(canMove(opts)).toBe(enabled);
  });
});
