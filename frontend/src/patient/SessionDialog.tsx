// The session dialog: "Nouvelle séance", or "Compléter la séance" for a
// session that has no specialty yet.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../foundation/bridge';
import { storageGet, storageSet } from '../foundation/storage';
import { Modal } from '../app/ui/Modal';
import { ClassPicker } from '../specialties/ClassPicker';
import { useSpecialites, type Specialty } from '../specialties/hooks';
import { SpecialtySelector } from '../specialties/SpecialtySelector';
import { fold } from '../specialties/text';
import { defaultSessionTitle } from './patientService';
import { QuickPresets } from '../shared/QuickPresets';
import { scenarioOption } from './texts';

export interface Scenario {
  id: string;
  name: string;
  specialtyId?: string | null;
  stepCount?: number;
  isArchived?: boolean;
}

export interface SessionChoice {
  title: string;
  specialtyId: string;
  scenarioId: string | null;
  classIds: string[];
}

const LAST_SCENARIO_KEY = 'ostrel.lastScenarioBySpecialty';

export function lastScenarioFor(specialtyId: string | null): string | null {
  try {
    const map = JSON.parse(storageGet(LAST_SCENARIO_KEY) ?? '{}') as Record<string, string | null>;
    return map[specialtyId ?? '_'] ?? null;
  } catch {
    return null;
  }
}

export function rememberScenario(specialtyId: string | null, scenarioId: string | null): void {
  let map: Record<string, string | null> = {};
  try {
    map = JSON.parse(storageGet(LAST_SCENARIO_KEY) ?? '{}') as Record<string, string | null>;
  } catch {
    /* a broken entry starts again */
  }
  map[specialtyId ?? '_'] = scenarioId;
  storageSet(LAST_SCENARIO_KEY, JSON.stringify(map));
}

/** The active specialty whose label equals the preset's, accents and case ignored. */
export function presetSpecialty(list: Specialty[], label: string): Specialty | null {
  return list.find((s) => !s.isArchived && fold(s.label) === fold(label)) ?? null;
}

/** The preset's scenario by id, else by accent-insensitive name, among active scenarios. */
export function presetScenario(list: Scenario[], id: string | null): Scenario | null {
  if (!id) return null;
  return list.find((s) => s.id === id && !s.isArchived) ?? list.find((s) => !s.isArchived && fold(s.name) === fold(id)) ?? null;
}

/** Scenarios of the chosen specialty first. */
export function orderScenarios(list: Scenario[], specialtyId: string | null): Scenario[] {
  return [...list].sort((a, b) => Number(b.specialtyId === specialtyId) - Number(a.specialtyId === specialtyId));
}

interface Props {
  patientName: string;
  completing?: { title: string | null; specialtyId: string | null; classIds: string[] } | null;
  defaultSpecialtyId: string | null;
  onCancel: () => void;
  onConfirm: (c: SessionChoice) => void;
}

export function SessionDialog({ patientName, completing, defaultSpecialtyId, onCancel, onConfirm }: Props) {
  const spec = useSpecialites();
  const [title, setTitle] = useState(completing ? completing.title ?? '' : defaultSessionTitle());
  const [specialtyId, setSpecialtyId] = useState<string | null>(completing?.specialtyId ?? defaultSpecialtyId);
  const [classIds, setClassIds] = useState<string[]>(completing?.classIds ?? []);
  const [scenarios, setScenarios] = useState<Scenario[]>([]);
  const [scenarioId, setScenarioId] = useState<string | null>(lastScenarioFor(completing?.specialtyId ?? defaultSpecialtyId));
  const titleRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const t = setTimeout(() => {
      titleRef.current?.focus();
      titleRef.current?.select();
    }, 100);
    invoke<Scenario[]>('scenario_list', { includeArchived: false }).then(
      (r) => setScenarios((Array.isArray(r) ? r : []).filter((s) => !s.isArchived)),
      () => setScenarios([]),
    );
    return () => clearTimeout(t);
  }, []);

  const chooseSpecialty = (id: string | null) => {
    setSpecialtyId(id);
    const last = lastScenarioFor(id);
    setScenarioId(last);
  };
  const offered = orderScenarios(scenarios, specialtyId);
  const confirm = (c: SessionChoice) => {
    const still = c.scenarioId && offered.some((s) => s.id === c.scenarioId) ? c.scenarioId : null;
    rememberScenario(c.specialtyId, still);
    onConfirm({ ...c, scenarioId: still });
  };
  const canConfirm = !!title.trim() && !!specialtyId;

  return (
    <Modal onClose={onCancel} labelledBy="session-dialog-title" width={620}>
      <div className="dialog-head">
        <h2 id="session-dialog-title">{completing ? 'Compléter la séance' : 'Nouvelle séance'}</h2>
        <button type="button" className="icon" aria-label="Fermer" onClick={onCancel}>
          ×
        </button>
      </div>
      <div className="dialog-body session-dialog">
        <div className="muted">Patient : {patientName}</div>
        {!completing && (
          <QuickPresets
            specialities={spec.specialities}
            title={(p) => `Créer une séance « ${p.label} » — spécialité ${p.specialty}`}
            onPick={(p, s) => {
              if (!s) setTitle(p.label);
              else confirm({ title: p.label, specialtyId: s.id, scenarioId: presetScenario(scenarios, p.scenarioId)?.id ?? null, classIds });
            }}
          />
        )}
        <div className="field">
          <label htmlFor="session-title">Nom de la séance</label>
          <input id="session-title" ref={titleRef} data-autofocus placeholder="Ex: Bilan initial, Suivi 3 mois..." value={title} onChange={(e) => setTitle(e.target.value)} />
        </div>
        <div className="field">
          <span className="label">
            Spécialité <span className="req">*</span>
          </span>
          <SpecialtySelector form="choosing" required specialities={spec.specialities} ops={spec} selectedId={specialtyId} onSelect={chooseSpecialty} />
        </div>
        <ClassPicker value={classIds} onChange={setClassIds} />
        {offered.length > 0 && (
          <div className="field">
            <label htmlFor="session-scenario" title="Un slot par vue dans l'éditeur ; chaque photo capturée prend le slot suivant">
              Scénario de prise de vue (optionnel)
            </label>
            <select id="session-scenario" value={scenarioId ?? ''} onChange={(e) => setScenarioId(e.target.value || null)}>
              <option value="">— Aucun —</option>
              {offered.map((s) => (
                <option key={s.id} value={s.id}>
                  {scenarioOption(s)}
                </option>
              ))}
            </select>
          </div>
        )}
      </div>
      <div className="dialog-actions">
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
        <button type="button" className="primary" disabled={!canConfirm} onClick={() => specialtyId && confirm({ title: title.trim(), specialtyId, scenarioId, classIds })}>
          {completing ? 'Enregistrer' : 'Créer la séance'}
        </button>
      </div>
    </Modal>
  );
}
