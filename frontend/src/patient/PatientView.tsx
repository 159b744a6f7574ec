// The patient page: the record and its link to the practice software, the
// profile picture, the sessions (with their specialty, classes and
// scenarios), a new session, and deleting or erasing the patient.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Camera, Folder, Layers, Pencil, Trash2, Workflow } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { useAuth } from '../app/auth/AuthContext';
import { useCatalog } from '../app/catalog/CatalogContext';
import { useNavigation } from '../app/navigationContext';
import { Modal } from '../app/ui/Modal';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { Avatar } from '../profilePicture/Avatar';
import { ProfilePictureDialog } from '../profilePicture/ProfilePictureDialog';
import { ClassesTag } from '../specialties/ClassPicker';
import { useSpecialites } from '../specialties/hooks';
import { SpecialtySelector } from '../specialties/SpecialtySelector';
import { plural } from '../specialties/text';
import { patientDisplayName, patientInitials } from '../shared/patientName';
import { takeOpenTimer } from '../patients/openTimer';
import { ageOn, fieldToIso, isoToField } from './birthDate';
import { BirthDateField } from './BirthDateField';
import { folderToast, trashedWithPatient } from './texts';
import { toast } from '../foundation/toast';
import { consolidateExportDir, isDemo, linkChange, patientService, pmsLabel, PMS_CHOICES, type Patient } from './patientService';
import { SessionDialog, type SessionChoice } from './SessionDialog';
import { NewSessionMethod } from '../session/capture/CaptureView';
import type { MethodId } from '../session/capture/captureRules';
import { QuickPresets } from '../shared/QuickPresets';
import { useDismiss } from '../shared/useDismiss';

export interface SessionEntry {
  id: string;
  title?: string | null;
  capturedAt?: string | null;
  photosCount?: number;
  specialtyId?: string | null;
  classIds?: string[];
  kind?: string;
  scenarioId?: string | null;
  scenarios?: { entryId?: string; scenarioId: string; scenarioName: string; scenarioStepCount: number; scenarioPhotoCount: number }[];
}

export interface SessionRow {
  key: string;
  kind: 'session' | 'planche' | 'scenario';
  session: SessionEntry;
  scenario?: { scenarioId: string; scenarioName: string; scenarioStepCount: number; scenarioPhotoCount: number };
}

/** One row per session and one more per scenario it follows. */
export function sessionRows(list: SessionEntry[]): SessionRow[] {
  const out: SessionRow[] = [];
  for (const s of list) {
    out.push({ key: s.id, kind: s.kind === 'planche' ? 'planche' : 'session', session: s });
    for (const sc of s.scenarios ?? []) out.push({ key: sc.entryId ?? `${s.id}:${sc.scenarioId}`, kind: 'scenario', session: s, scenario: sc });
  }
  return out;
}

const asUtc = (t: string | null | undefined) => {
  if (!t) return null;
  const x = t.includes('T') ? t : `${t.replace(' ', 'T')}Z`;
  const d = new Date(x);
  return Number.isNaN(d.getTime()) ? null : d;
};
export const longDate = (t: string | null | undefined) => asUtc(t)?.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }) ?? '';
const shortDate = (t: string | null | undefined) => asUtc(t)?.toLocaleDateString('fr-FR', { timeZone: 'UTC' }) ?? '';
const hhmm = (t: string | null | undefined) => asUtc(t)?.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', timeZone: 'UTC' }) ?? '';

export function PatientView({ patientId, patientType = 'internal' }: { patientId: string | null; patientType?: 'internal' | 'external' }) {
  const nav = useNavigation();
  const auth = useAuth();
  const catalog = useCatalog();
  const spec = useSpecialites();
  const { confirmDialog, showDialog } = useMessageDialog();
  const [patient, setPatient] = useState<Patient | null | undefined>(undefined);
  const [sessions, setSessions] = useState<SessionEntry[] | null>(null);
  const [editing, setEditing] = useState<null | { prenom: string; nom: string; birth: string; system: string; number: string }>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [filter, setFilter] = useState<'all' | 'session' | 'planche' | 'scenario'>('all');
  const [dialog, setDialog] = useState<null | { completing: SessionEntry | null }>(null);
  const [chooser, setChooser] = useState(false);
  const [chosenMethod, setChosenMethod] = useState<MethodId | null>(null);
  const [deleting, setDeleting] = useState<null | 'trash' | 'erase'>(null);
  const [picture, setPicture] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [specFor, setSpecFor] = useState<string | null>(null);

  const loadSessions = useCallback(async () => {
    if (!patientId) return;
    try {
      const r = await invoke<SessionEntry[]>('session_list_by_patient', { patientId });
      setSessions(Array.isArray(r) ? r : []);
    } catch (e) {
      logger.warn('[PatientView] séances illisibles', errorText(e));
      setSessions([]);
    }
  }, [patientId]);
  const loadPatient = useCallback(async () => {
    if (!patientId) return;
    try {
      setPatient(await patientService.get(patientId));
    } catch {
      setPatient(null);
    }
  }, [patientId]);

  useEffect(() => {
    if (!patientId) return;
    const click = takeOpenTimer();
    const t0 = performance.now();
    let recordMs = 0;
    let sessionsMs = 0;
    void Promise.all([
      loadPatient().then(() => (recordMs = Math.round(performance.now() - t0))),
      loadSessions().then(() => (sessionsMs = Math.round(performance.now() - t0))),
    ]).then(() => logger.info('[perf] fiche patient', { clic_vers_fiche_ms: click, fiche_ms: recordMs, seances_ms: sessionsMs }));
  }, [patientId, loadPatient, loadSessions]);

  useEffect(() => {
    const onUpdated = (e: Event) => (e as CustomEvent<{ patientId?: string }>).detail?.patientId === patientId && void loadPatient();
    const onSync = (e: Event) => ((e as CustomEvent<{ pulled?: number } | null>).detail?.pulled ?? 0) > 0 && void loadSessions();
    const onCreated = () => void loadSessions();
    window.addEventListener(WindowEvents.patientUpdated, onUpdated);
    window.addEventListener(WindowEvents.syncApplied, onSync);
    window.addEventListener(WindowEvents.sessionCreated, onCreated);
    window.addEventListener(WindowEvents.profilePictureUpdated, onUpdated);
    return () => {
      window.removeEventListener(WindowEvents.patientUpdated, onUpdated);
      window.removeEventListener(WindowEvents.syncApplied, onSync);
      window.removeEventListener(WindowEvents.sessionCreated, onCreated);
      window.removeEventListener(WindowEvents.profilePictureUpdated, onUpdated);
    };
  }, [patientId, loadPatient, loadSessions]);

  const rows = useMemo(() => sessionRows(sessions ?? []), [sessions]);
  const shown = filter === 'all' ? rows : rows.filter((r) => r.kind === filter);
  const specById = useMemo(() => new Map(spec.specialities.map((s) => [s.id, s])), [spec.specialities]);

  if (!patientId || patient === null)
    return (
      <div className="page">
        <p>{patientId ? 'Patient introuvable' : 'Aucun patient sélectionné'}</p>
        <button type="button" onClick={nav.goHome}>
          Retour à la liste
        </button>
      </div>
    );
  if (patient === undefined) return <div className="page muted">Chargement du patient...</div>;

  const name = patientDisplayName(patient);
  const names = { patientNom: patient.nom, patientPrenom: patient.prenom };
  const age = ageOn(patient.date_naissance);
  const link = patient.external_id && patient.external_system && !['manual', 'internal', 'external'].includes(patient.external_system.toLowerCase()) ? { system: patient.external_system, id: patient.external_id } : null;

  const startEdit = () =>
    setEditing({ prenom: patient.prenom, nom: patient.nom, birth: isoToField(patient.date_naissance), system: link?.system.toLowerCase() ?? '', number: link?.id ?? '' });
  const save = async () => {
    if (!editing) return;
    setSaving(true);
    setSaveError(null);
    try {
      const ch = linkChange({ system: patient.external_system, id: patient.external_id }, editing.system, editing.number);
      if (ch.changed) await patientService.setExternalLink(patient.id, ch.next?.id ?? null, ch.next?.system ?? null);
      await patientService.update({ id: patient.id, nom: editing.nom.trim(), prenom: editing.prenom.trim(), dateNaissance: fieldToIso(editing.birth) ?? '' });
      const before = { nom: patient.nom, prenom: patient.prenom };
      setEditing(null);
      await loadPatient();
      void consolidateExportDir(patient.id, before, { nom: editing.nom.trim(), prenom: editing.prenom.trim() });
    } catch (e) {
      setSaveError(errorText(e) || 'Erreur lors de la sauvegarde des modifications');
    } finally {
      setSaving(false);
    }
  };

  const openRow = (r: SessionRow) => {
    const s = r.session;
    if (!s.specialtyId) {
      setDialog({ completing: s });
      return;
    }
    nav.openSessionEditor({
      id: s.id,
      patientId: patient.id,
      patientName: name,
      ...names,
      title: s.title ?? '',
      date: s.capturedAt ?? undefined,
      specialtyId: s.specialtyId,
      scenarioId: r.scenario?.scenarioId ?? s.scenarioId ?? null,
      ...(r.kind === 'scenario' ? { initialTab: 'scenario' as const } : {}),
      openKey: `${s.id}:${Date.now()}`,
    });
  };

  const confirmNew = async (c: SessionChoice) => {
    setDialog(null);
    // The method chosen before naming the session, else the remembered one.
    let method: string | null = chosenMethod;
    if (!method) {
      try {
        const cs = await invoke<{ lastAcquisitionMethod?: string | null }>('get_capture_settings');
        method = cs?.lastAcquisitionMethod ?? null;
      } catch (e) {
        logger.warn('Erreur chargement settings:', errorText(e));
      }
    }
    try {
      await invoke('patient_ensure_exists', {
        params: { id: patient.id, nom: patient.nom, prenom: patient.prenom, dateNaissance: patient.date_naissance, externalId: patient.external_id ?? patient.id, externalSystem: patientType ?? 'external', isDemo: isDemo() },
      });
      const sessionId = await invoke<string>('session_create', {
        params: { patientId: patient.id, title: c.title || `Séance du ${new Date().toLocaleDateString('fr-FR')}`, specialtyId: c.specialtyId, scenarioId: c.scenarioId, classIds: c.classIds.length ? c.classIds : null },
      });
      await loadSessions();
      nav.startCapture({
        id: sessionId,
        patientId: patient.id,
        patientType,
        patientName: name,
        ...names,
        title: c.title || 'Nouvelle séance',
        date: new Date().toISOString(),
        acquisitionMethod: method ?? undefined,
        specialtyId: c.specialtyId,
        scenarioId: c.scenarioId,
        openKey: `${sessionId}:${Date.now()}`,
      });
    } catch (e) {
      logger.error('Erreur création session:', errorText(e));
    }
  };
  const confirmComplete = async (s: SessionEntry, c: SessionChoice) => {
    setDialog(null);
    try {
      if ((s.title ?? '') !== c.title) await invoke('session_update_title', { sessionId: s.id, title: c.title });
      await invoke('session_set_specialty', { params: { sessionId: s.id, specialtyId: c.specialtyId } });
      if (c.classIds) await invoke('session_set_classes', { sessionId: s.id, classIds: c.classIds });
      await loadSessions();
      nav.openSessionEditor({ id: s.id, patientId: patient.id, patientName: name, ...names, title: c.title, date: s.capturedAt ?? undefined, specialtyId: c.specialtyId, openKey: `${s.id}:${Date.now()}` });
    } catch (e) {
      showDialog({ title: 'Séance', type: 'error', message: errorText(e) || 'Erreur mise à jour session' });
    }
  };

  const removeSession = async (s: SessionEntry) => {
    const n = s.photosCount ?? 0;
    const ok = await confirmDialog({
      title: 'Supprimer la séance ?',
      message: `La séance du ${shortDate(s.capturedAt)} ainsi que ${n} photo${plural(n)} associée${plural(n)} sera placée dans la corbeille, sur tous les postes du cabinet.\n\nRestaurable pendant 30 jours (menu → Corbeille), puis la suppression deviendra définitive.`,
    });
    if (ok !== true) return;
    try {
      await catalog.deleteSession(s.id);
      dispatchWindowEvent(WindowEvents.sessionDeleted);
    } catch (e) {
      showDialog({ title: 'Séance', type: 'error', message: errorText(e) });
    }
    await loadSessions();
  };
  const removeScenario = async (r: SessionRow) => {
    if (!r.scenario) return;
    const ok = await confirmDialog({
      title: 'Retirer le scénario ?',
      message: `${r.scenario.scenarioName} est retiré de la séance du ${shortDate(r.session.capturedAt)}.\n\nLes photos restent dans la séance : seules leurs places dans le scénario sont effacées.`,
      confirmLabel: 'Retirer',
    });
    if (ok !== true) return;
    try {
      await invoke('session_scenario_clear', { sessionId: r.session.id, scenarioId: r.scenario.scenarioId });
    } catch (e) {
      showDialog({ title: 'Scénario', type: 'error', message: errorText(e) });
    }
    await loadSessions();
  };
  const setSpecialty = async (sessionId: string, specialtyId: string | null, rename?: string) => {
    setSpecFor(null);
    try {
      if (rename) await invoke('session_update_title', { sessionId, title: rename });
      await invoke('session_set_specialty', { params: { sessionId, specialtyId } });
    } catch (e) {
      showDialog({ title: 'Spécialité', type: 'error', message: errorText(e) || (rename ? 'Erreur accès rapide' : 'Erreur changement spécialité') });
    }
    await loadSessions();
  };
  const saveTitle = async () => {
    if (!renaming) return;
    const r = renaming;
    setRenaming(null);
    if (!r.text.trim()) return;
    try {
      await invoke('session_update_title', { sessionId: r.id, title: r.text.trim() });
    } catch (e) {
      showDialog({ title: 'Séance', type: 'error', message: errorText(e) });
    }
    await loadSessions();
  };
  const doDelete = async (erase: boolean) => {
    try {
      await patientService.delete(patient.id);
      if (erase) await invoke('patient_erase_immediate', { patientId: patient.id });
    } catch (e) {
      logger.error('[PatientView] suppression du patient', errorText(e));
    }
    dispatchWindowEvent(WindowEvents.patientDeleted, { patientId: patient.id });
    setDeleting(null);
    nav.goHome();
  };

  const nSessions = sessions?.length ?? 0;

  return (
    <div className="page patient-view">
      <section className="panel patient-card" aria-label="Informations du patient">
        <div className="row">
          <Avatar
            patientId={patient.id}
            path={patient.profilPicturePath}
            version={patient.profilVersion}
            initials={patientInitials(patient)}
            size={72}
            title="Modifier la photo de profil"
            onOpen={() => setPicture(true)}
          />
          <div className="grow">
            <h1 data-testid="patient-name">{name}</h1>
            {age !== null && <div className="muted">{age} ans</div>}
          </div>
          {!editing && (
            <>
              <button type="button" onClick={startEdit}>
                <Pencil size={14} /> Modifier le patient
              </button>
              <button type="button" className="danger" onClick={() => setDeleting('trash')}>
                <Trash2 size={14} /> Supprimer le patient
              </button>
            </>
          )}
        </div>
        {!editing ? (
          <dl className="facts">
            <dt>Prénom</dt>
            <dd>{patient.prenom}</dd>
            <dt>Nom</dt>
            <dd>{patient.nom}</dd>
            <dt>Date de naissance</dt>
            <dd>{patient.date_naissance ? isoToField(patient.date_naissance) || patient.date_naissance : 'Non renseignée'}</dd>
            <dt>Créé le</dt>
            <dd>{shortDate(patient.created_at)}</dd>
            {link && (
              <>
                <dt>Logiciel de gestion</dt>
                <dd>{pmsLabel(link.system)}</dd>
                <dt>N° de dossier</dt>
                <dd>{link.id}</dd>
              </>
            )}
          </dl>
        ) : (
          <div className="edit-grid">
            <div className="row">
              <div className="field">
                <label htmlFor="edit-prenom">Prénom</label>
                <input id="edit-prenom" value={editing.prenom} onChange={(e) => setEditing({ ...editing, prenom: e.target.value })} />
              </div>
              <button type="button" className="small" title="Inverser nom/prénom" onClick={() => setEditing({ ...editing, prenom: editing.nom, nom: editing.prenom })}>
                Inverser nom et prénom
              </button>
              <div className="field">
                <label htmlFor="edit-nom">Nom</label>
                <input id="edit-nom" value={editing.nom} onChange={(e) => setEditing({ ...editing, nom: e.target.value })} />
              </div>
            </div>
            <div className="field">
              <label htmlFor="edit-birth">Date de naissance</label>
              <BirthDateField id="edit-birth" value={editing.birth} onChange={(v) => setEditing({ ...editing, birth: v })} />
            </div>
            <div className="field">
              <label htmlFor="edit-pms">Logiciel de gestion</label>
              <select id="edit-pms" value={editing.system} onChange={(e) => setEditing({ ...editing, system: e.target.value })}>
                <option value="">Aucun</option>
                {PMS_CHOICES.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
                {link && !PMS_CHOICES.some((c) => c.value === link.system.toLowerCase()) && <option value={link.system.toLowerCase()}>{link.system}</option>}
              </select>
            </div>
            {editing.system && (
              <div className="field">
                <label htmlFor="edit-number">N° de dossier</label>
                <input id="edit-number" maxLength={50} value={editing.number} onChange={(e) => setEditing({ ...editing, number: e.target.value })} />
                <span className="hint">Ouvrir ce dossier depuis le logiciel de gestion ouvrira cette fiche. Choisissez « Aucun » pour retirer le lien.</span>
              </div>
            )}
            {saveError && <div className="form-error">{saveError}</div>}
            <div className="row end">
              <button type="button" onClick={() => setEditing(null)}>
                Annuler
              </button>
              <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
                {saving ? 'Sauvegarde...' : 'Sauvegarder'}
              </button>
            </div>
          </div>
        )}
      </section>

      <section className="panel">
        <div className="row">
          <h2 className="grow">Séances</h2>
          <span className="muted">{filter === 'all' ? `${nSessions} séance${plural(nSessions)}` : `${shown.length} / ${rows.length}`}</span>
          <select title="Filtrer par type : séances, planches, scénarios" value={filter} onChange={(e) => setFilter(e.target.value as typeof filter)}>
            <option value="all">Toutes</option>
            <option value="session">Séances</option>
            <option value="planche">Planches</option>
            <option value="scenario">Scénarios</option>
          </select>
          {!editing && (
            <>
              <button type="button" onClick={() => nav.openPatientLibrary(patient.id)}>
                Voir toutes les photos du patient
              </button>
              {!auth.isGuest && (
                <button type="button" className="primary" onClick={() => setChooser(true)}>
                  Nouvelle séance
                </button>
              )}
            </>
          )}
        </div>
        {sessions === null ? (
          <div className="muted">Chargement des séances...</div>
        ) : rows.length === 0 ? (
          <div className="empty">
            <p>Aucune séance photo pour ce patient</p>
            <p className="muted">Cliquez sur "Nouvelle séance" pour démarrer</p>
          </div>
        ) : shown.length === 0 ? (
          <div className="muted">Aucune séance de ce type pour ce patient.</div>
        ) : (
          <ul className="session-rows">
            {shown.map((r) => {
              const s = r.session;
              const sp = s.specialtyId ? specById.get(s.specialtyId) : null;
              const Icon = r.kind === 'scenario' ? Workflow : r.kind === 'planche' ? Layers : Camera;
              return (
                <li key={r.key} className="session-row" role="button" tabIndex={0} onClick={() => openRow(r)} onKeyDown={(e) => e.key === 'Enter' && openRow(r)}>
                  <Icon size={18} />
                  <div className="grow">
                    <div className="row">
                      {renaming?.id === s.id && r.kind !== 'scenario' ? (
                        <input
                          autoFocus
                          value={renaming.text}
                          onClick={(e) => e.stopPropagation()}
                          onChange={(e) => setRenaming({ id: s.id, text: e.target.value })}
                          onBlur={() => void saveTitle()}
                          data-escape-local
                          onKeyDown={(e) => {
                            e.stopPropagation();
                            if (e.key === 'Enter') void saveTitle();
                            if (e.key === 'Escape') setRenaming(null);
                          }}
                        />
                      ) : (
                        <strong>{s.title || 'Séance sans titre'}</strong>
                      )}
                      {r.scenario && (
                        <span className="tag" title="Scénario de prise de vue suivi par cette séance">
                          {r.scenario.scenarioName}
                        </span>
                      )}
                      {r.kind === 'session' && (
                        <button
                          type="button"
                          className="icon"
                          title="Renommer la séance"
                          onClick={(e) => {
                            e.stopPropagation();
                            setRenaming({ id: s.id, text: s.title ?? '' });
                          }}
                        >
                          <Pencil size={12} />
                        </button>
                      )}
                      <span className="popover-anchor" onClick={(e) => e.stopPropagation()}>
                        <button
                          type="button"
                          className="tag"
                          style={sp ? { borderColor: sp.color, color: sp.color } : undefined}
                          title={sp ? `Changer la spécialité (actuel : ${sp.label})` : 'Choisir une spécialité'}
                          onClick={() => setSpecFor(specFor === r.key ? null : r.key)}
                        >
                          {sp?.label ?? 'Choisir une spécialité'}
                        </button>
                        {specFor === r.key && (
                          <SpecialtyPopover
                            onClose={() => setSpecFor(null)}
                            selectedId={s.specialtyId ?? null}
                            spec={spec}
                            onChoose={(id) => void setSpecialty(s.id, id)}
                            onPreset={(label, id) => void setSpecialty(s.id, id, label)}
                          />
                        )}
                      </span>
                      <ClassesTag sessionId={s.id} classIds={s.classIds ?? []} />
                    </div>
                    <div className="muted">
                      {longDate(s.capturedAt)} · {hhmm(s.capturedAt)} ·{' '}
                      {r.scenario ? `${r.scenario.scenarioPhotoCount} / ${r.scenario.scenarioStepCount} vue${plural(r.scenario.scenarioStepCount)}` : `${s.photosCount ?? 0} photo${plural(s.photosCount ?? 0)}`}
                    </div>
                  </div>
                  <span className="row" onClick={(e) => e.stopPropagation()}>
                    <button type="button" className="icon" title="Ouvrir le dossier de la séance" onClick={() => void invoke('session_reveal_folder', { sessionId: s.id }).catch((e: unknown) => toast(folderToast(errorText(e))))}>
                      <Folder size={14} />
                    </button>
                    {r.kind === 'scenario' ? (
                      <button type="button" className="icon" title="Retirer le scénario de la séance (les photos restent)" onClick={() => void removeScenario(r)}>
                        <Trash2 size={14} />
                      </button>
                    ) : (
                      <button type="button" className="icon" title="Supprimer la séance" onClick={() => void removeSession(s)}>
                        <Trash2 size={14} />
                      </button>
                    )}
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      {chooser && (
        <NewSessionMethod
          onCancel={() => setChooser(false)}
          onReady={(m) => {
            setChooser(false);
            setChosenMethod(m);
            setDialog({ completing: null });
          }}
        />
      )}
      {dialog && (
        <SessionDialog
          patientName={name}
          completing={dialog.completing ? { title: dialog.completing.title ?? null, specialtyId: dialog.completing.specialtyId ?? null, classIds: dialog.completing.classIds ?? [] } : null}
          defaultSpecialtyId={dialog.completing?.specialtyId ?? patient.last_specialty_id ?? null}
          onCancel={() => setDialog(null)}
          onConfirm={(c) => (dialog.completing ? void confirmComplete(dialog.completing, c) : void confirmNew(c))}
        />
      )}
      {deleting && <DeletePatientDialog patient={patient} sessions={nSessions} mode={deleting} setMode={setDeleting} onConfirm={(erase) => void doDelete(erase)} />}
      {picture && (
        <ProfilePictureDialog
          patientId={patient.id}
          currentPicturePath={patient.profilPicturePath}
          onClose={() => setPicture(false)}
          onSaved={() => {
            setPicture(false);
            void loadPatient();
          }}
        />
      )}
    </div>
  );
}

function SpecialtyPopover({ onClose, selectedId, spec, onChoose, onPreset }: { onClose: () => void; selectedId: string | null; spec: ReturnType<typeof useSpecialites>; onChoose: (id: string | null) => void; onPreset: (label: string, id: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  return (
    <div ref={box} className="popover" style={{ width: 280 }}>
      <QuickPresets
        specialities={spec.specialities}
        disabled={(s) => !s}
        title={(p, s) => (s ? `Renommer la séance « ${p.label} » et passer la spécialité en ${p.specialty}` : `Spécialité « ${p.specialty} » introuvable dans le cabinet`)}
        onPick={(p, s) => s && onPreset(p.label, s.id)}
      />
      <SpecialtySelector form="choosing" required specialities={spec.specialities} ops={spec} selectedId={selectedId} onSelect={(id) => onChoose(id)} hideAddButton />
    </div>
  );
}

function DeletePatientDialog({ patient, sessions, mode, setMode, onConfirm }: { patient: Patient; sessions: number; mode: 'trash' | 'erase'; setMode: (m: null | 'trash' | 'erase') => void; onConfirm: (erase: boolean) => void }) {
  const name = patientDisplayName(patient);
  return (
    <Modal onClose={() => setMode(mode === 'erase' ? 'trash' : null)} labelledBy="del-patient-title" role="alertdialog" width={520}>
      <div className="dialog-head">
        <h2 id="del-patient-title">{mode === 'erase' ? 'Effacement définitif immédiat' : 'Supprimer le patient'}</h2>
      </div>
      <div className="dialog-body">
        <p>
          <strong>{name}</strong>
          {patient.date_naissance && <> · Né(e) le {isoToField(patient.date_naissance)}</>} · ID: {patient.external_id || patient.id}
        </p>
        {mode === 'trash' ? (
          <>
            <p>
              Le patient{sessions > 0 ? `, ${trashedWithPatient(sessions)} et toutes les photos associées seront placés` : ' sera placé'} dans la <strong>corbeille</strong>, sur tous les postes du cabinet. Vous pourrez le
              restaurer pendant <strong>30 jours</strong> (menu → Corbeille), après quoi la suppression deviendra définitive.
            </p>
            <button type="button" className="link" onClick={() => setMode('erase')}>
              Effacement définitif immédiat (demande du patient — Art. 17 RGPD)
            </button>
          </>
        ) : (
          <>
            <p>
              Toutes les données de ce patient (fiches, séances, photos et fichiers RAW) seront détruites <strong>sans corbeille</strong> sur ce poste, sur le serveur du cabinet, puis sur les autres postes à leur prochaine
              synchronisation.
            </p>
            <p className="warn">⚠️ Cette action est irréversible et immédiate.</p>
          </>
        )}
      </div>
      <div className="dialog-actions">
        {mode === 'trash' ? (
          <>
            <button type="button" data-autofocus onClick={() => setMode(null)}>
              Annuler
            </button>
            <button type="button" className="danger" onClick={() => onConfirm(false)}>
              Mettre à la corbeille
            </button>
          </>
        ) : (
          <>
            <button type="button" data-autofocus onClick={() => setMode('trash')}>
              Retour
            </button>
            <button type="button" className="danger" onClick={() => onConfirm(true)}>
              Confirmer l'effacement immédiat
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}
