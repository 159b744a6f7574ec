// The specialty selector: the managing form of the home page (counts,
// rename, delete, "Voir les photos") and the choosing form of the session
// dialogs (one row chosen, optionally "Sans spécialité").
import { useState, type KeyboardEvent } from 'react';
import { errorText } from '../foundation/bridge';
import { toast } from '../foundation/toast';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { orderSpecialties, specialtyPatientCount, paletteColor, type Specialty } from './hooks';
import { plural } from './text';

interface Ops {
  create: (label: string, color: string, sortOrder?: number | null) => Promise<Specialty | null>;
  rename: (id: string, label: string) => Promise<void>;
  delete: (id: string) => Promise<{ archived?: boolean; sessionsAffected?: number }>;
}

interface Props {
  form: 'managing' | 'choosing';
  specialities: Specialty[];
  ops: Ops;
  selectedId: string | null;
  onSelect: (id: string | null) => void;
  required?: boolean;
  noneLabel?: string;
  counts?: Record<string, number>;
  addOpen?: boolean;
  onAddClose?: () => void;
  hideAddButton?: boolean;
  onViewPhotos?: (id: string) => void;
  onDeleted?: (id: string) => void;
  onCreated?: (s: Specialty) => void;
}

export function SpecialtySelector(p: Props) {
  const { confirmDialog, showDialog } = useMessageDialog();
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [adding, setAdding] = useState(false);
  const [addText, setAddText] = useState('');
  const [busy, setBusy] = useState(false);
  const addVisible = adding || !!p.addOpen;
  const rows = orderSpecialties(p.specialities.filter((s) => !s.isArchived), p.form, p.counts);

  const closeAdd = () => {
    setAdding(false);
    setAddText('');
    p.onAddClose?.();
  };
  const create = async () => {
    const label = addText.trim();
    if (!label) return closeAdd();
    if (busy) return;
    setBusy(true);
    try {
      const s = await p.ops.create(label, paletteColor(p.specialities.length));
      if (s) {
        if (p.form === 'choosing') p.onSelect(s.id);
        p.onCreated?.(s);
      }
      closeAdd();
    } catch (e) {
      showDialog({ title: 'Spécialité', type: 'error', message: errorText(e) || 'Erreur création' });
    } finally {
      setBusy(false);
    }
  };
  const saveRename = async () => {
    if (!renaming) return;
    const r = renaming;
    setRenaming(null);
    const old = p.specialities.find((s) => s.id === r.id);
    const label = r.text.trim();
    if (!label || label === old?.label) return;
    try {
      await p.ops.rename(r.id, label);
    } catch (e) {
      showDialog({ title: 'Spécialité', type: 'error', message: errorText(e) || 'Erreur renommage' });
    }
  };
  const remove = async (s: Specialty) => {
    const ok = await confirmDialog({
      title: `Supprimer la spécialité « ${s.label} » ?`,
      message: 'Si des séances la portent, elle est seulement retirée de la liste : ces séances la gardent.\n\nPour la retrouver, créez une spécialité du même nom.',
    });
    if (ok !== true) return;
    try {
      const r = await p.ops.delete(s.id);
      const n = Number(r.sessionsAffected) || 0;
      if (r.archived && n > 0)
        toast({ title: `« ${s.label} » retirée de la liste`, description: `${n} séance${plural(n)} la garde${n > 1 ? 'nt' : ''}. Pour la retrouver, créez une spécialité du même nom.`, duration: 8000 });
      p.onDeleted?.(s.id);
    } catch (e) {
      toast({ title: 'Suppression impossible', description: errorText(e), variant: 'destructive', duration: 8000 });
    }
  };
  const addKeys = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void create();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeAdd();
    }
  };

  return (
    <div className={`spec-selector spec-${p.form}`}>
      {p.form === 'choosing' && !p.required && (
        <button type="button" className={`spec-row ${p.selectedId === null ? 'chosen' : ''}`} onClick={() => p.onSelect(null)}>
          {p.noneLabel ?? 'Sans spécialité'} {p.selectedId === null && '✓'}
        </button>
      )}
      {rows.map((s) => {
        const n = specialtyPatientCount(s, p.counts);
        const chosen = p.selectedId === s.id;
        if (p.form === 'choosing')
          return (
            <button key={s.id} type="button" className={`spec-chip ${chosen ? 'chosen' : ''}`} style={{ borderColor: chosen ? s.color : undefined }} onClick={() => p.onSelect(s.id)}>
              <span className="dot" style={{ background: s.color }} /> {s.label} {chosen && '✓'}
            </button>
          );
        return (
          <div key={s.id} className={`spec-row ${chosen ? 'chosen' : ''}`} role="button" tabIndex={0} onClick={() => p.onSelect(s.id)} onKeyDown={(e) => e.key === 'Enter' && p.onSelect(s.id)}>
            <span className="dot" style={{ background: s.color }} />
            {renaming?.id === s.id ? (
              <input
                autoFocus
                value={renaming.text}
                onClick={(e) => e.stopPropagation()}
                onChange={(e) => setRenaming({ id: s.id, text: e.target.value })}
                onBlur={() => void saveRename()}
                data-escape-local
                onKeyDown={(e) => {
                  e.stopPropagation();
                  if (e.key === 'Enter') void saveRename();
                  if (e.key === 'Escape') setRenaming(null);
                }}
              />
            ) : (
              <span className="spec-label" title="Double-clic pour renommer" onDoubleClick={() => setRenaming({ id: s.id, text: s.label })}>
                {s.label}
              </span>
            )}
            <span className="muted" title={`${n} patient${plural(n)}, ${s.sessionCount ?? 0} séance${plural(s.sessionCount ?? 0)}`}>
              {n} patient{plural(n)}
            </span>
            <span className="spec-actions" onClick={(e) => e.stopPropagation()}>
              <button type="button" className="small" title="Voir toutes les photos de cette spécialité" onClick={() => p.onViewPhotos?.(s.id)}>
                Voir les photos
              </button>
              <button type="button" className="small" onClick={() => setRenaming({ id: s.id, text: s.label })}>
                Renommer
              </button>
              <button type="button" className="small danger" onClick={() => void remove(s)}>
                Supprimer
              </button>
            </span>
          </div>
        );
      })}
      {addVisible ? (
        <input autoFocus placeholder="Nom de la spécialité…" value={addText} disabled={busy} data-escape-local onChange={(e) => setAddText(e.target.value)} onKeyDown={addKeys} onBlur={() => void create()} />
      ) : (
        !p.hideAddButton && (
          <button type="button" className="small" onClick={() => setAdding(true)}>
            Nouvelle spécialité
          </button>
        )
      )}
    </div>
  );
}
