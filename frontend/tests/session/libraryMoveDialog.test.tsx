// The move dialog on a fake command table: the three steps, "Déplacer"
// refused without a session name or a specialty, a failed move kept in the
// dialog and resumed, and a class failure after a finished move reported as
// a warning beside the move, never as a reason to move again.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';
import { MessageDialogProvider } from '../../src/app/ui/MessageDialogs';
import { MovePhotosDialog, type MoveDone } from '../../src/session/library/MovePhotosDialog';

let fake: FakeBridge;
const PATIENTS = [
  { id: 'P1', nom: 'Moreau', prenom: 'Inès', dateNaissance: '1980-04-02', externalSystem: 'internal' },
  { id: 'P2', nom: 'Martin', prenom: 'Léa', dateNaissance: '1991-12-24', externalSystem: 'internal' },
  { id: 'P3', nom: 'Petit', prenom: 'Jules', dateNaissance: null, externalSystem: 'internal' },
];

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge({
    patient_list: () => PATIENTS,
    session_list_by_patient: () => [{ id: 'S9', title: 'Contrôle', capturedAt: '2024-02-01T09:00:00', photosCount: 4, specialtyId: 'ortho' }],
    specialty_list: () => [{ id: 'ortho', label: 'Orthodontie', color: '#7C9CFF' }],
    class_list: () => [{ id: 'c1', label: 'Adulte' }],
    classes_get_enabled: () => true,
    patient_ensure_exists: () => 'P2',
    photo_move_to_patient: () => ({ movedCount: 2, sessionId: 'NEW', targetPatientName: 'Martin Léa' }),
    session_set_classes: () => null,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

function open(onDone = vi.fn()) {
  render(
    <MessageDialogProvider>
      <MovePhotosDialog photoIds={['a', 'b']} currentPatientId="P1" onClose={() => undefined} onDone={onDone} />
    </MessageDialogProvider>,
  );
  return onDone;
}
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

async function toStep2(target = 'Martin') {
  await waitFor(() => expect(screen.getByText(target)).toBeTruthy());
  fireEvent.doubleClick(screen.getByText(target));
  await waitFor(() => expect(screen.getByText('Séance pour Martin Léa')).toBeTruthy());
}

describe('moving photos to another patient', () => {
  it('step 1 offers the other patients, searched in either name order, with their birth date', async () => {
    open();
    expect(screen.getByText('Déplacer 2 photo(s)')).toBeTruthy();
    await waitFor(() => expect(document.querySelectorAll('.lib-move-row')).toHaveLength(2));
    expect(screen.getByText(/24\/12\/1991/)).toBeTruthy();
    expect(button('Suivant').disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Rechercher un patient...'), { target: { value: 'léa mar' } });
    expect([...document.querySelectorAll('.lib-move-row')].map((r) => r.getAttribute('data-patient-id'))).toEqual(['P2']);
    fireEvent.change(screen.getByPlaceholderText('Rechercher un patient...'), { target: { value: 'moreau' } });
    expect(screen.getByText('Aucun patient trouvé')).toBeTruthy();
  });

  it('"Déplacer" stays disabled without a session name, and without a specialty for a new session', async () => {
    open();
    await toStep2();
    const name = screen.getByTestId('move-session-name') as HTMLInputElement;
    expect(name.value).toMatch(/^\d{2}\/\d{2}\/\d{4}$/);
    fireEvent.change(screen.getByTestId('move-specialty'), { target: { value: 'ortho' } });
    expect(button('Déplacer').disabled).toBe(false);
    fireEvent.change(name, { target: { value: '   ' } });
    expect(button('Déplacer').disabled).toBe(true);
    fireEvent.change(name, { target: { value: 'Bilan' } });
    fireEvent.change(screen.getByTestId('move-specialty'), { target: { value: '' } });
    expect(button('Déplacer').disabled).toBe(true);
    // an existing session with its specialty needs neither
    await waitFor(() => expect(screen.getByText('Contrôle')).toBeTruthy());
    fireEvent.click(screen.getByText('Contrôle'));
    expect(screen.queryByTestId('move-specialty')).toBeNull();
    expect(button('Déplacer').disabled).toBe(false);
  });

  it('a class failure after the move reports the move as done with a warning, and never moves twice', async () => {
    fake.handlers.session_set_classes = () => {
      throw 'Base verrouillée';
    };
    const onDone = open();
    await toStep2();
    fireEvent.change(screen.getByTestId('move-specialty'), { target: { value: 'ortho' } });
    await waitFor(() => expect(screen.getByText('Adulte')).toBeTruthy());
    fireEvent.click(screen.getByText('Adulte'));
    fireEvent.click(button('Déplacer'));
    expect(screen.getByText('Confirmer le déplacement')).toBeTruthy();
    await act(async () => fireEvent.click(button('Confirmer')));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    const done = onDone.mock.calls[0]![0] as MoveDone;
    expect(done).toMatchObject({ patientId: 'P2', patientName: 'Martin Léa', sessionId: 'NEW', movedCount: 2, specialtyId: 'ortho' });
    expect(done.warning).toContain('Base verrouillée');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Confirmer').disabled).toBe(true);
    fireEvent.click(button('Confirmer'));
    await act(async () => undefined);
    expect(calls('photo_move_to_patient')).toHaveLength(1);
    expect(calls('photo_move_to_patient')[0]!.args).toEqual({ photoIds: ['a', 'b'], targetPatientId: 'P2', targetSessionId: null, newSessionTitle: expect.any(String), specialtyId: 'ortho' });
    expect(calls('session_set_classes')[0]!.args).toEqual({ sessionId: 'NEW', classIds: ['c1'] });
  });

  it('a failed move stays in the dialog with its text; "Confirmer" works again and resumes at the move', async () => {
    let fail = true;
    fake.handlers.photo_move_to_patient = () => {
      if (fail) throw 'Fichier verrouillé';
      return { movedCount: 2, sessionId: 'S9' };
    };
    const onDone = open();
    await toStep2();
    await waitFor(() => expect(screen.getByText('Contrôle')).toBeTruthy());
    fireEvent.click(screen.getByText('Contrôle'));
    fireEvent.click(button('Déplacer'));
    await act(async () => fireEvent.click(button('Confirmer')));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Fichier verrouillé'));
    expect(onDone).not.toHaveBeenCalled();
    expect(button('Confirmer').disabled).toBe(false);
    fail = false;
    await act(async () => fireEvent.click(button('Confirmer')));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(calls('patient_ensure_exists')).toHaveLength(1);
    expect(calls('patient_ensure_exists')[0]!.args).toEqual({
      params: { id: 'P2', nom: 'Martin', prenom: 'Léa', dateNaissance: '1991-12-24', externalId: 'P2', externalSystem: 'internal', isDemo: false },
    });
    expect(calls('photo_move_to_patient')).toHaveLength(2);
    expect(calls('session_set_classes')).toHaveLength(0);
  });
});
