import { useState } from 'react';
import { Modal } from '../ui/Modal';
import { choiceSoftwareLabel, displayDate, linkedSystem, mismatchDate, mismatchSoftwareLabel, plural, type Candidate } from './logic';
import type { IdentityMismatch, PatientChoice } from './useDeepLink';

const fullName = (nom?: string | null, prenom?: string | null) => [nom, prenom].filter((x) => x && x.trim()).join(' ');

export function PatientChoiceDialog({
  choice,
  onConfirm,
  onCreate,
  onCancel,
}: {
  choice: PatientChoice;
  onConfirm: (c: Candidate) => Promise<void>;
  onCreate: () => void;
  onCancel: () => void;
}) {
  const [selected, setSelected] = useState(0);
  const [busy, setBusy] = useState(false);
  const d = choice.externalData;
  const software = choiceSoftwareLabel(d.external_system);
  const c = choice.candidates[selected] ?? choice.candidates[0];
  const several = choice.candidates.length > 1;
  const name = fullName(d.nom, d.prenom);
  const cLinked = c ? linkedSystem(c) : null;
  const sameSoftwareOther = c && cLinked === d.external_system && (c.externalId ?? '').trim() !== d.external_id;
  return (
    <Modal onClose={busy ? undefined : onCancel} closeOnOutside={!busy} labelledBy="choice-title" width={640}>
      <h2 id="choice-title">Ce patient est-il déjà dans Ostrel ?</h2>
      <p>
        {software} ouvre le dossier de {name || 'ce patient'}
        {d.date_naissance ? `, né(e) le ${displayDate(d.date_naissance)}` : ''}.{' '}
        {several ? 'Des patients proches existent déjà dans Ostrel.' : 'Un patient proche existe déjà dans Ostrel.'}
      </p>
      <p>S'il s'agit de la même personne, « C'est lui » le relie à {software} : il s'ouvrira directement les fois suivantes. Sinon, « Nouveau patient » crée une nouvelle fiche.</p>
      {several && (
        <div role="radiogroup" aria-label="Plusieurs patients sont proches. Choisissez celui qui correspond :">
          <div>Plusieurs patients sont proches. Choisissez celui qui correspond :</div>
          {choice.candidates.map((x, i) => (
            <label key={x.id} className="check">
              <input type="radio" name="candidate" checked={i === selected} onChange={() => setSelected(i)} />
              {fullName(x.nom, x.prenom)}
              {x.dateNaissance ? ` — né(e) le ${displayDate(x.dateNaissance)}` : ' — naissance non renseignée'}
              {` — ${x.sessionCount ?? 0} séance${plural(x.sessionCount ?? 0)}`}
            </label>
          ))}
        </div>
      )}
      {c && (
        <div className="cards">
          <div className="card">
            <strong>Patient dans Ostrel</strong>
            <div>{fullName(c.nom, c.prenom)}</div>
            <div>Naissance : {c.dateNaissance ? displayDate(c.dateNaissance) : 'non renseignée'}</div>
            <div>
              {c.sessionCount ?? 0} séance{plural(c.sessionCount ?? 0)}, {c.photoCount ?? 0} photo{plural(c.photoCount ?? 0)}
            </div>
            {cLinked && (
              <div>
                Relié à {choiceSoftwareLabel(cLinked)} (fiche {c.externalId})
              </div>
            )}
            {c.sameNames && c.dateRelation === 'missing' && <div className="warn">Date de naissance absente d'un côté : à vérifier.</div>}
            {!c.sameNames && c.dateRelation === 'same' && <div className="warn">Même date de naissance, mais le nom ou le prénom diffère.</div>}
          </div>
          <div className="card">
            <strong>Demande de {software}</strong>
            <div>Patient : {name || 'non transmis'}</div>
            <div>Naissance : {d.date_naissance ? displayDate(d.date_naissance) : 'non transmise'}</div>
            <div>N° de fiche : {d.external_id}</div>
          </div>
        </div>
      )}
      {sameSoftwareOther ? (
        <p className="note">
          Ce patient est déjà relié à une autre fiche {software} : « C'est lui » le relie à la fiche {d.external_id} à la place.
        </p>
      ) : cLinked && cLinked !== d.external_system ? (
        <p className="note">
          Son lien actuel avec {choiceSoftwareLabel(cLinked)} sera remplacé par {software}.
        </p>
      ) : null}
      <div className="dialog-actions">
        <button type="button" data-autofocus disabled={busy} onClick={onCancel}>
          Annuler
        </button>
        <button type="button" disabled={busy} onClick={onCreate}>
          Nouveau patient
        </button>
        <button
          type="button"
          className="primary"
          disabled={busy || !c}
          onClick={async () => {
            if (!c) return;
            setBusy(true);
            try {
              await onConfirm(c);
            } finally {
              setBusy(false);
            }
          }}
        >
          {busy ? 'Ouverture...' : "C'est lui"}
        </button>
      </div>
    </Modal>
  );
}

export function IdentityMismatchDialog({ mismatch, onUpdate, onKeep }: { mismatch: IdentityMismatch; onUpdate: () => Promise<void>; onKeep: () => void }) {
  const [busy, setBusy] = useState(false);
  const d = mismatch.externalData;
  const p = mismatch.patient;
  return (
    <Modal onClose={onKeep} labelledBy="mismatch-title" role="alertdialog" width={560}>
      <h2 id="mismatch-title">Ce dossier a-t-il changé de nom ?</h2>
      <p>
        Le dossier {mismatchSoftwareLabel(d.external_system)} n° {d.external_id} est au nom de {fullName(d.nom, d.prenom)}, {mismatchDate(d.date_naissance)}.
      </p>
      <p>
        La fiche Ostrel reliée est au nom de {fullName(p.nom, p.prenom)}, {mismatchDate(p.dateNaissance)}.
      </p>
      <p>Si c'est le même patient, mettez la fiche à jour. Sinon, gardez-la telle quelle et corrigez son n° de dossier dans « Modifier le patient ».</p>
      <div className="dialog-actions">
        <button type="button" data-autofocus onClick={onKeep}>
          Garder tel quel
        </button>
        <button
          type="button"
          className="primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await onUpdate();
            } finally {
              setBusy(false);
            }
          }}
        >
          Mettre à jour la fiche
        </button>
      </div>
    </Modal>
  );
}
