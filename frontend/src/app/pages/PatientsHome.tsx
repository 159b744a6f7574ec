// Home of the patients: the list of patients and the creation form that a
// practice-software link can pre-fill. The full workspace (search, sessions,
// cases, scenarios) builds on this page.
import { useEffect, useState, type FormEvent } from 'react';
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { toastError } from '../../foundation/toast';
import { useCatalog } from '../catalog/CatalogContext';
import type { LinkData } from '../deeplink/logic';

interface PatientRow {
  id: string;
  nom: string;
  prenom: string;
  dateNaissance?: string | null;
}

export function PatientsHome({ onViewPatient, prefill, onPrefillUsed }: { onViewPatient: (id: string) => void; prefill: LinkData | null; onPrefillUsed: () => void }) {
  const catalog = useCatalog();
  const [patients, setPatients] = useState<PatientRow[]>([]);
  const [form, setForm] = useState<{ nom: string; prenom: string; dateNaissance: string; externalId: string | null; externalSystem: string | null } | null>(null);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let alive = true;
    catalog.listPatients(null, 100, 0).then(
      (r) => alive && setPatients(Array.isArray(r) ? (r as PatientRow[]) : []),
      (e: unknown) => logger.warn('[Patients] liste impossible', errorText(e)),
    );
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload]);

  useEffect(() => {
    if (!prefill) return;
    setForm({ nom: prefill.nom, prenom: prefill.prenom, dateNaissance: prefill.date_naissance, externalId: prefill.external_id, externalSystem: prefill.external_system });
    onPrefillUsed();
  }, [prefill, onPrefillUsed]);

  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (!form) return;
    try {
      const p = (await catalog.createPatient({
        id: crypto.randomUUID(),
        nom: form.nom,
        prenom: form.prenom,
        dateNaissance: form.dateNaissance || null,
        email: null,
        telephone: null,
        notes: null,
        externalId: form.externalId,
        externalSystem: form.externalSystem,
      })) as PatientRow;
      setForm(null);
      setReload((r) => r + 1);
      if (p?.id) onViewPatient(p.id);
    } catch (err) {
      toastError('Patient non créé', errorText(err));
    }
  };

  return (
    <div className="page">
      <div className="page-head">
        <h1>Patients</h1>
        <button type="button" className="primary" onClick={() => setForm({ nom: '', prenom: '', dateNaissance: '', externalId: null, externalSystem: null })}>
          Nouveau patient
        </button>
      </div>
      {form && (
        <form className="panel create-form" onSubmit={create} aria-label="Nouveau patient">
          <div className="row">
            <div className="field">
              <label htmlFor="new-nom">Nom</label>
              <input id="new-nom" value={form.nom} onChange={(e) => setForm({ ...form, nom: e.target.value })} />
            </div>
            <div className="field">
              <label htmlFor="new-prenom">Prénom</label>
              <input id="new-prenom" value={form.prenom} onChange={(e) => setForm({ ...form, prenom: e.target.value })} />
            </div>
            <div className="field">
              <label htmlFor="new-naissance">Date de naissance</label>
              <input id="new-naissance" value={form.dateNaissance} placeholder="AAAA-MM-JJ" onChange={(e) => setForm({ ...form, dateNaissance: e.target.value })} />
            </div>
          </div>
          <div className="row end">
            <button type="button" onClick={() => setForm(null)}>
              Annuler
            </button>
            <button type="submit" className="primary" disabled={!form.nom.trim() && !form.prenom.trim()}>
              Créer le patient
            </button>
          </div>
        </form>
      )}
      <ul className="patient-list">
        {patients.map((p) => (
          <li key={p.id}>
            <button type="button" onClick={() => onViewPatient(p.id)}>
              {p.nom} {p.prenom}
            </button>
          </li>
        ))}
        {patients.length === 0 && <li className="muted">Aucun patient pour l'instant.</li>}
      </ul>
    </div>
  );
}
