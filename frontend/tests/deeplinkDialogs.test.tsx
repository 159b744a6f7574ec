import { fireEvent, render, screen } from '@testing-library/react';
import { IdentityMismatchDialog, PatientChoiceDialog } from '../src/app/deeplink/DeepLinkDialogs';
import type { Candidate, LinkData } from '../src/app/deeplink/logic';

const link: LinkData = { external_id: '42', external_system: 'logos', nom: 'Dupont', prenom: 'Zoé', date_naissance: '1980-02-29', prxnr: null, info: false };
const cand = (id: string, over: Partial<Candidate>): Candidate => ({
  id,
  nom: 'Dupont',
  prenom: 'Zoé',
  dateNaissance: '1980-02-29',
  externalId: null,
  externalSystem: null,
  sameNames: true,
  dateRelation: 'same',
  sessionCount: 1,
  photoCount: 3,
  ...over,
});

test('the choice dialog: texts, the first candidate selected, the linked note, and the chosen candidate confirmed', async () => {
  const onConfirm = vi.fn(async () => undefined);
  const onCancel = vi.fn();
  render(
    <PatientChoiceDialog
      choice={{
        key: 1,
        reason: 'plusieurs-exacts',
        externalData: link,
        candidates: [cand('a', { externalId: '7', externalSystem: 'julie', sessionCount: 2 }), cand('b', { dateNaissance: null, dateRelation: 'missing' })],
      }}
      onConfirm={onConfirm}
      onCreate={() => undefined}
      onCancel={onCancel}
    />,
  );
  expect(screen.getByText('Ce patient est-il déjà dans Ostrel ?')).toBeTruthy();
  expect(screen.getByText(/^Logos ouvre le dossier de Dupont Zoé, né\(e\) le 29\/02\/1980\. Des patients proches existent déjà dans Ostrel\.$/)).toBeTruthy();
  expect(screen.getByText('Dupont Zoé — né(e) le 29/02/1980 — 2 séances')).toBeTruthy();
  expect(screen.getByText('Dupont Zoé — naissance non renseignée — 1 séance')).toBeTruthy();
  expect(screen.getByText('Relié à Julie (fiche 7)')).toBeTruthy();
  expect(screen.getByText('Son lien actuel avec Julie sera remplacé par Logos.')).toBeTruthy();
  expect(document.activeElement?.textContent).toBe('Annuler');
  fireEvent.click(screen.getAllByRole('radio')[1]);
  expect(screen.getByText("Date de naissance absente d'un côté : à vérifier.")).toBeTruthy();
  fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
  expect(onCancel).toHaveBeenCalledTimes(1);
  fireEvent.click(screen.getByRole('button', { name: "C'est lui" }));
  expect(onConfirm).toHaveBeenCalledWith(expect.objectContaining({ id: 'b' }));
});

test('the mismatch dialog names both identities; Escape keeps the record as it is', () => {
  const onKeep = vi.fn();
  render(
    <IdentityMismatchDialog
      mismatch={{ patient: cand('a', { nom: 'Durand', externalId: '42', externalSystem: 'logos' }), externalData: { ...link, date_naissance: '' }, difference: { names: true, date: false } }}
      onUpdate={async () => undefined}
      onKeep={onKeep}
    />,
  );
  expect(screen.getByText('Le dossier LOGOSw n° 42 est au nom de Dupont Zoé, date de naissance inconnue.')).toBeTruthy();
  expect(screen.getByText(/^La fiche Ostrel reliée est au nom de Durand Zoé, né\(e\) le 29 févr\.? 1980\.$/)).toBeTruthy();
  fireEvent.keyDown(document.body, { key: 'Escape' });
  expect(onKeep).toHaveBeenCalledTimes(1);
});
