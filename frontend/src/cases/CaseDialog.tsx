// The dialog that creates a clinical case from the band, or saves the case being edited.
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import { Modal } from '../app/ui/Modal';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { SpecialtySelector } from '../specialties/SpecialtySelector';
import { useSpecialites } from '../specialties/hooks';
import { caseToast, defaultCaseTitle, dialogCountText, proposedSpecialty, type EditingCase, type TrayPhoto } from './caseRules';

export function CaseDialog({ photos, editing, shownSessionSpecialty, onClose, onSaved }: { photos: TrayPhoto[]; editing: EditingCase | null; shownSessionSpecialty: string | null; onClose: () => void; onSaved: () => void }) {
  const spec = useSpecialites();
  const { showDialog } = useMessageDialog();
  const [title, setTitle] = useState(editing?.title ?? defaultCaseTitle(new Date()));
  const [specialtyId, setSpecialtyId] = useState<string | null>(editing?.specialtyId ?? null);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const ids = photos.map((p) => p.id);

  useEffect(() => {
    input.current?.select();
    if (editing) return;
    let alive = true;
    invoke<{ id: string; sessionSpecialtyId?: string | null }[]>('photo_get_by_ids', { photoIds: ids }).then(
      (rows) => {
        if (!alive) return;
        const got = Array.isArray(rows) ? rows : [];
        setSpecialtyId((cur) => cur ?? proposedSpecialty(got.map((r) => r.sessionSpecialtyId), shownSessionSpecialty));
      },
      (e: unknown) => {
        logger.warn('[CaseDialog] photo_get_by_ids:', errorText(e));
        if (alive) setSpecialtyId((cur) => cur ?? shownSessionSpecialty);
      },
    );
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const trimmed = title.trim();
  const canSave = !!trimmed && !!specialtyId && !saving;
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      if (editing) await invoke('clinical_case_update', { params: { caseId: editing.id, title: trimmed, specialtyId, photoIds: ids } });
      else await invoke('clinical_case_create', { params: { title: trimmed, specialtyId, photoIds: ids } });
      const t = caseToast(trimmed, ids.length, !!editing);
      toast({ title: t.title, description: t.description, duration: 5000 });
      onSaved();
      onClose();
    } catch (e) {
      const text = errorText(e) || (editing ? 'Erreur modification cas clinique' : 'Erreur création cas clinique');
      showDialog({ title: 'Cas clinique', type: 'error', message: text });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal onClose={() => !saving && onClose()} label={editing ? 'Modifier le cas clinique' : 'Nouveau cas clinique'} width={520}>
      <h3>{editing ? 'Modifier le cas clinique' : 'Nouveau cas clinique'}</h3>
      <p className="muted">{dialogCountText(ids.length, !!editing)}</p>
      <label htmlFor="case-title">Titre du cas</label>
      <input id="case-title" ref={input} value={title} placeholder="Ex: All-on-4 maxillaire, Facettes 6 antérieures..." onChange={(e) => setTitle(e.target.value)} />
      <label>
        Spécialité <span aria-hidden>*</span>
      </label>
      <SpecialtySelector form="choosing" required specialities={spec.specialities} ops={spec} selectedId={specialtyId} onSelect={setSpecialtyId} />
      <div className="row end">
        <button type="button" disabled={saving} onClick={onClose}>
          Annuler
        </button>
        <button type="button" className="primary" data-testid="case-confirm" disabled={!canSave} onClick={() => void save()}>
          {editing ? (saving ? 'Enregistrement...' : 'Enregistrer') : saving ? 'Création...' : 'Créer le cas'}
        </button>
      </div>
    </Modal>
  );
}
