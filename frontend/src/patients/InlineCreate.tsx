// The inline creation form of the home page ("Nouveau patient").
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { fieldState, fieldToIso } from '../patient/birthDate';
import { BirthDateField } from '../patient/BirthDateField';
import { isDemo, patientService } from '../patient/patientService';
import { QuickPresets } from '../shared/QuickPresets';
import { ClassPicker } from '../specialties/ClassPicker';
import { paletteColor, PALETTE, type useSpecialites } from '../specialties/hooks';

export interface CreateSeed {
  nom: string;
  prenom: string;
  birth: string;
  externalId: string | null;
  externalSystem: string | null;
}

export interface Created {
  id: string;
  nom: string;
  prenom: string;
  session: { id: string; title: string; specialtyId: string } | null;
}

export function InlineCreate({ seed, spec, onCancel, onCreated }: { seed: CreateSeed; spec: ReturnType<typeof useSpecialites>; onCancel: () => void; onCreated: (c: Created) => void }) {
  const { showDialog } = useMessageDialog();
  const [nom, setNom] = useState(seed.nom);
  const [prenom, setPrenom] = useState(seed.prenom);
  const [birth, setBirth] = useState(seed.birth);
  const [withSession, setWithSession] = useState(true);
  const [title, setTitle] = useState('Visite initiale');
  const [specialtyId, setSpecialtyId] = useState<string | null>(null);
  const [classIds, setClassIds] = useState<string[]>([]);
  const [newSpec, setNewSpec] = useState<{ label: string; color: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const nomRef = useRef<HTMLInputElement>(null);
  const prenomRef = useRef<HTMLInputElement>(null);
  const active = spec.specialities.filter((s) => !s.isArchived);

  useEffect(() => {
    (!seed.nom ? nomRef : !seed.prenom ? prenomRef : nomRef).current?.focus();
  }, [seed]);

  const namesOk = !!nom.trim() && !!prenom.trim() && fieldState(birth) === 'valid';
  const canCreate = namesOk && (!withSession || !!specialtyId) && !busy;

  const create = async (first: { title: string; specialtyId: string } | null) => {
    setBusy(true);
    try {
      const id = await patientService.create({ nom: nom.trim(), prenom: prenom.trim(), dateNaissance: fieldToIso(birth), externalId: seed.externalId, externalSystem: seed.externalSystem });
      let session: Created['session'] = null;
      if (first) {
        try {
          await invoke('patient_ensure_exists', {
            params: { id, nom: nom.trim(), prenom: prenom.trim(), dateNaissance: fieldToIso(birth), externalId: id, externalSystem: 'internal', isDemo: isDemo() },
          });
          const sid = await invoke<string>('session_create', { params: { patientId: id, title: first.title, specialtyId: first.specialtyId, classIds: classIds.length ? classIds : null } });
          session = { id: sid, ...first };
        } catch (e) {
          logger.error('Erreur auto-création session:', errorText(e));
        }
      }
      onCreated({ id, nom: nom.trim(), prenom: prenom.trim(), session });
    } catch (e) {
      showDialog({ title: 'Patient', type: 'error', message: errorText(e) || 'Erreur création patient' });
    } finally {
      setBusy(false);
    }
  };
  const createSpecialty = async () => {
    if (!newSpec?.label.trim()) return;
    try {
      const s = await spec.create(newSpec.label.trim(), newSpec.color);
      if (s) setSpecialtyId(s.id);
      setNewSpec(null);
    } catch (e) {
      showDialog({ title: 'Spécialité', type: 'error', message: errorText(e) || 'Erreur création spécialité' });
    }
  };

  return (
    <form
      className="panel create-form"
      aria-label="Nouveau patient"
      onSubmit={(e) => {
        e.preventDefault();
        if (canCreate) void create(withSession && specialtyId ? { title: title.trim() || 'Visite initiale', specialtyId } : null);
      }}
    >
      <h3>Nouveau patient</h3>
      <div className="row">
        <div className="field">
          <label htmlFor="new-nom">Nom *</label>
          <input id="new-nom" ref={nomRef} value={nom} onChange={(e) => setNom(e.target.value)} />
        </div>
        <button type="button" className="small" title="Inverser nom/prénom" onClick={() => (setNom(prenom), setPrenom(nom))}>
          ⇄
        </button>
        <div className="field">
          <label htmlFor="new-prenom">Prénom *</label>
          <input id="new-prenom" ref={prenomRef} value={prenom} onChange={(e) => setPrenom(e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="new-naissance">Date de naissance *</label>
          <BirthDateField id="new-naissance" value={birth} onChange={setBirth} />
        </div>
      </div>
      <QuickPresets
        specialities={spec.specialities}
        disabled={(s) => !s || !namesOk || busy}
        title={(p) => `Créer le patient + séance « ${p.label} » (${p.specialty})`}
        onPick={(p, s) => s && void create({ title: p.label, specialtyId: s.id })}
      />
      <label className="check">
        <input type="checkbox" checked={withSession} onChange={(e) => setWithSession(e.target.checked)} /> Créer une séance :
      </label>
      {withSession && (
        <div className="session-box">
          <input aria-label="Titre de la séance" value={title} onChange={(e) => setTitle(e.target.value)} />
          <span className="label">Spécialité de la séance *</span>
          <div className="chips">
            {active.length === 0 && !newSpec && <span className="muted">Aucune spécialité disponible — créez-en une dans la col B</span>}
            {active.map((s) => (
              <button key={s.id} type="button" className={`chip ${specialtyId === s.id ? 'chosen' : ''}`} style={{ borderColor: specialtyId === s.id ? s.color : undefined }} onClick={() => setSpecialtyId(s.id)}>
                <span className="dot" style={{ background: s.color }} /> {s.label}
              </button>
            ))}
            {newSpec ? (
              <span className="row" data-escape-local>
                {PALETTE.map((c) => (
                  <button key={c} type="button" className={`swatch ${newSpec.color === c ? 'chosen' : ''}`} style={{ background: c }} aria-label={c} onClick={() => setNewSpec({ ...newSpec, color: c })} />
                ))}
                <input
                  autoFocus
                  maxLength={40}
                  placeholder="Nom de la nouvelle spécialité"
                  value={newSpec.label}
                  onChange={(e) => setNewSpec({ ...newSpec, label: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      void createSpecialty();
                    }
                    if (e.key === 'Escape') {
                      e.stopPropagation();
                      setNewSpec(null);
                    }
                  }}
                />
                <button type="button" className="small" title="Créer la spécialité" onClick={() => void createSpecialty()}>
                  ✓
                </button>
                <button type="button" className="small" title="Annuler" onClick={() => setNewSpec(null)}>
                  ×
                </button>
              </span>
            ) : (
              <button type="button" className="chip" title="Créer une nouvelle spécialité" onClick={() => setNewSpec({ label: '', color: paletteColor(active.length) })}>
                + Nouvelle
              </button>
            )}
          </div>
          <ClassPicker value={classIds} onChange={setClassIds} />
        </div>
      )}
      <div className="row end">
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
        <button type="submit" className="primary" disabled={!canCreate}>
          Créer
        </button>
      </div>
    </form>
  );
}
