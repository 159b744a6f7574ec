// Moving photos to another patient, in three steps: the target patient, the
// session (a new one or an existing one), the confirmation. The commands run
// through the move state of `libraryRules`: a finished move is never run
// again, and a failure after it is reported beside it, not in its place.
import { useEffect, useMemo, useRef, useState } from 'react';
import { ArrowRightLeft, Loader2 } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet } from '../../foundation/storage';
import { effectiveLink, patientService, type Patient } from '../../patient/patientService';
import { QuickPresets } from '../../shared/QuickPresets';
import { ClassPicker } from '../../specialties/ClassPicker';
import { useSpecialites } from '../../specialties/hooks';
import {
  canMove,
  confirmMove,
  DEMO_MODE_KEY,
  MOVE_IDLE,
  moveAdvance,
  moveCommand,
  moveReport,
  type MovePlan,
  type MoveState,
  type MoveTargetPatient,
  type StepOutcome,
} from './libraryRules';
import { frenchDay, matchesMoveSearch, moveTitle, patientFullName, quickBadgeTitle, sessionRowDetail, todayFrench } from './libraryView';
import './library.css';

export type MoveDone = NonNullable<ReturnType<typeof moveReport>>;

interface SessionEntry {
  id: string;
  title?: string | null;
  capturedAt?: string | null;
  photosCount?: number | null;
  specialtyId?: string | null;
}

export interface MovePhotosDialogProps {
  photoIds: string[];
  /** The photos' present patient: not offered as a target. */
  currentPatientId: string | null;
  onClose: () => void;
  onDone: (r: MoveDone) => void;
}

function targetOf(p: Patient): MoveTargetPatient {
  const linked = effectiveLink(p.external_system, p.external_id);
  return {
    id: p.id,
    nom: p.nom,
    prenom: p.prenom,
    dateNaissance: p.date_naissance,
    externalId: p.external_id,
    patientType: linked ? 'external' : 'internal',
    source: p.external_system,
  };
}

export function MovePhotosDialog({ photoIds, currentPatientId, onClose, onDone }: MovePhotosDialogProps) {
  const [step, setStep] = useState<1 | 2 | 3>(1);
  const [patients, setPatients] = useState<Patient[] | null>(null);
  const [q, setQ] = useState('');
  const [patient, setPatient] = useState<Patient | null>(null);
  const [sessions, setSessions] = useState<SessionEntry[] | null>(null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [newTitle, setNewTitle] = useState(() => todayFrench());
  const [specialtyId, setSpecialtyId] = useState<string | null>(null);
  const [classIds, setClassIds] = useState<string[]>([]);
  const [move, setMove] = useState<MoveState>(MOVE_IDLE);
  const moveRef = useRef(move);
  moveRef.current = move;
  const { specialities } = useSpecialites();

  useEffect(() => {
    let cancelled = false;
    patientService.list().then(
      (l) => !cancelled && setPatients(l),
      (e: unknown) => {
        logger.warn('[Bibliothèque] liste des patients illisible', errorText(e));
        if (!cancelled) setPatients([]);
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (!patient) return;
    let cancelled = false;
    setSessions(null);
    invoke<SessionEntry[]>('session_list_by_patient', { patientId: patient.id }).then(
      (l) => !cancelled && setSessions(Array.isArray(l) ? l : []),
      (e: unknown) => {
        logger.warn('[Bibliothèque] séances du patient illisibles', errorText(e));
        if (!cancelled) setSessions([]);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [patient]);

  const offered = useMemo(() => (patients ?? []).filter((p) => p.id !== currentPatientId), [patients, currentPatientId]);
  const shown = useMemo(() => offered.filter((p) => matchesMoveSearch(p, q)), [offered, q]);
  const existing = sessionId ? (sessions ?? []).find((s) => s.id === sessionId) ?? null : null;
  const specialtyRequired = !sessionId || (!!existing && !existing.specialtyId);
  const name = patientFullName(patient);
  const running = move.status === 'running';

  const plan = (): MovePlan | null =>
    patient
      ? {
          photoIds,
          patient: targetOf(patient),
          demoMode: storageGet(DEMO_MODE_KEY) === 'true',
          session: sessionId ? { kind: 'existing', sessionId, title: existing?.title ?? null } : { kind: 'new', title: newTitle, classIds },
          specialtyId: specialtyRequired ? specialtyId : null,
        }
      : null;
  const planRef = useRef<MovePlan | null>(null);

  const back = () => {
    if (running) return;
    if (step === 1) onClose();
    else {
      // Going back changes the plan: a failed attempt starts over (a done move has closed the dialog).
      if (!moveRef.current.moved) setMove(MOVE_IDLE);
      setStep((s) => (s === 3 ? 2 : 1));
    }
  };
  const choose = (p: Patient, next: boolean) => {
    if (patient?.id !== p.id) {
      setPatient(p);
      setSessionId(null);
      setSpecialtyId(null);
    }
    if (next) setStep(2);
  };

  const confirm = async () => {
    const p = planRef.current;
    if (!p) return;
    let s = confirmMove(moveRef.current);
    if (s === moveRef.current) return;
    setMove(s);
    for (let cmd = moveCommand(s, p); cmd; cmd = moveCommand(s, p)) {
      let outcome: StepOutcome;
      try {
        outcome = { ok: true, value: await invoke(cmd.command, cmd.args) };
      } catch (e) {
        outcome = { ok: false, error: errorText(e) };
      }
      s = moveAdvance(s, p, outcome);
      moveRef.current = s;
      setMove(s);
    }
    const report = moveReport(s, p);
    if (report) {
      logger.info('[Bibliothèque] photos déplacées', { count: report.movedCount, sessionId: report.sessionId, warning: report.warning });
      onDone(report);
    }
  };

  const specialtyName = (id: string | null) => specialities.find((s) => s.id === id)?.label ?? '—';

  return (
    <Modal labelledBy="lib-move-title" onClose={back} closeOnOutside={false} width={560}>
      <div className="dialog-head">
        <ArrowRightLeft size={20} aria-hidden />
        <h2 id="lib-move-title">{step === 1 ? moveTitle(photoIds.length) : step === 2 ? `Séance pour ${name}` : 'Confirmer le déplacement'}</h2>
      </div>
      <div className="dialog-body lib-move" data-testid="move-dialog" data-step={step}>
        {step === 1 && (
          <>
            <p className="lib-muted">Choisir le patient destinataire</p>
            <input className="lib-move-search" autoFocus value={q} placeholder="Rechercher un patient..." onChange={(e) => setQ(e.target.value)} />
            <div className="lib-move-list" role="listbox">
              {patients === null ? (
                <div className="lib-muted">Recherche...</div>
              ) : offered.length === 0 ? (
                <div className="lib-muted">Aucun patient disponible</div>
              ) : shown.length === 0 ? (
                <div className="lib-muted">Aucun patient trouvé</div>
              ) : (
                shown.slice(0, 300).map((p) => (
                  <button
                    key={p.id}
                    type="button"
                    role="option"
                    aria-selected={patient?.id === p.id}
                    className={`lib-move-row${patient?.id === p.id ? ' selected' : ''}`}
                    data-patient-id={p.id}
                    onClick={() => choose(p, false)}
                    onDoubleClick={() => choose(p, true)}
                  >
                    <strong>{p.nom}</strong> {p.prenom}
                    {p.date_naissance && <span className="lib-muted"> · {frenchDay(p.date_naissance)}</span>}
                  </button>
                ))
              )}
            </div>
          </>
        )}
        {step === 2 && (
          <>
            <p className="lib-muted">Créer une nouvelle séance ou choisir une existante</p>
            <QuickPresets
              specialities={specialities}
              title={(p, s) => quickBadgeTitle(p.label, s?.label ?? p.specialty)}
              onPick={(p, s) => {
                setSessionId(null);
                setNewTitle(p.label);
                setSpecialtyId(s?.id ?? null);
              }}
            />
            <label className={`lib-move-choice${sessionId ? '' : ' selected'}`}>
              <input type="radio" name="lib-move-session" checked={!sessionId} onChange={() => setSessionId(null)} />
              Nouvelle séance
            </label>
            {!sessionId && (
              <label className="lib-move-field">
                Nom de la séance
                <input value={newTitle} maxLength={100} onChange={(e) => setNewTitle(e.target.value)} data-testid="move-session-name" />
              </label>
            )}
            <div className="lib-move-list">
              {sessions === null ? (
                <div className="lib-muted">Chargement...</div>
              ) : (
                sessions.map((s) => (
                  <label key={s.id} className={`lib-move-choice${sessionId === s.id ? ' selected' : ''}`} data-session-id={s.id}>
                    <input type="radio" name="lib-move-session" checked={sessionId === s.id} onChange={() => setSessionId(s.id)} />
                    {(s.title ?? '').trim() || 'Séance sans titre'} <span className="lib-muted">{sessionRowDetail(s)}</span>
                  </label>
                ))
              )}
            </div>
            {specialtyRequired && (
              <label className="lib-move-field">
                <span>
                  Spécialité <span className="lib-required">*</span>
                </span>
                <select value={specialtyId ?? ''} onChange={(e) => setSpecialtyId(e.target.value || null)} data-testid="move-specialty">
                  <option value="">—</option>
                  {specialities.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {!sessionId && <ClassPicker value={classIds} onChange={setClassIds} />}
          </>
        )}
        {step === 3 && planRef.current && (
          <dl className="lib-move-summary">
            <dt>Photos</dt>
            <dd>{photoIds.length}</dd>
            <dt>Patient</dt>
            <dd>{name}</dd>
            <dt>Séance</dt>
            <dd>{sessionId ? (existing?.title ?? '').trim() || 'Séance' : newTitle.trim() || 'Nouvelle séance'}</dd>
            <dt>Spécialité</dt>
            <dd>{specialtyName(planRef.current.specialtyId ?? existing?.specialtyId ?? null)}</dd>
          </dl>
        )}
        {move.error && (
          <p className="lib-move-error" role="alert">
            {move.error}
          </p>
        )}
      </div>
      <div className="dialog-actions">
        {step === 1 ? (
          <>
            <button type="button" onClick={onClose}>
              Annuler
            </button>
            <button type="button" className="primary" disabled={!patient} onClick={() => setStep(2)}>
              Suivant
            </button>
          </>
        ) : step === 2 ? (
          <>
            <button type="button" onClick={back}>
              Retour
            </button>
            <button
              type="button"
              className="primary"
              disabled={!canMove({ sessionId, newTitle, specialtyRequired, specialtyId })}
              onClick={() => {
                planRef.current = plan();
                setStep(3);
              }}
            >
              Déplacer
            </button>
          </>
        ) : (
          <>
            <button type="button" onClick={back} disabled={running}>
              Retour
            </button>
            <button type="button" className="primary" disabled={running || move.status === 'done'} onClick={() => void confirm()}>
              {running ? (
                <>
                  <Loader2 size={13} className="lib-spin" aria-hidden /> Déplacement...
                </>
              ) : (
                'Confirmer'
              )}
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}
