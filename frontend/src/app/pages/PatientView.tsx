// The patient page: identity of the open patient (its sessions and photos
// build on this page).
import { useEffect, useState } from 'react';
import { errorText } from '../../foundation/bridge';
import { WindowEvents } from '../../foundation/events';
import { useCatalog } from '../catalog/CatalogContext';

interface Patient {
  id: string;
  nom: string;
  prenom: string;
  dateNaissance?: string | null;
  externalId?: string | null;
  externalSystem?: string | null;
}

export function PatientView({ patientId }: { patientId: string }) {
  const catalog = useCatalog();
  const [patient, setPatient] = useState<Patient | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    const onUpdated = (e: Event) => {
      if ((e as CustomEvent<{ patientId?: string }>).detail?.patientId === patientId) setVersion((v) => v + 1);
    };
    window.addEventListener(WindowEvents.patientUpdated, onUpdated);
    return () => window.removeEventListener(WindowEvents.patientUpdated, onUpdated);
  }, [patientId]);

  useEffect(() => {
    let alive = true;
    setError(null);
    catalog.getPatient(patientId).then(
      (p) => alive && setPatient(p as Patient),
      (e: unknown) => alive && setError(errorText(e)),
    );
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [patientId, version]);

  if (error) return <div className="page form-error">{error}</div>;
  if (!patient) return <div className="page muted">Chargement...</div>;
  return (
    <div className="page">
      <h1 data-testid="patient-name">
        {patient.nom} {patient.prenom}
      </h1>
      <div className="muted">
        {patient.dateNaissance ? `Né(e) le ${patient.dateNaissance}` : 'Naissance non renseignée'}
        {patient.externalId ? ` — fiche ${patient.externalId} (${patient.externalSystem ?? ''})` : ''}
      </div>
    </div>
  );
}
