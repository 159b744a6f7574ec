// Asks for the patient a board is filed with when its photos name none or several.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';

interface Row {
  id: string;
  nom?: string | null;
  prenom?: string | null;
}

export function CompositionPatientPicker({ onPick, onCancel }: { onPick: (id: string) => void; onCancel: () => void }) {
  const [search, setSearch] = useState('');
  const [rows, setRows] = useState<Row[] | null>(null);
  useEffect(() => {
    let alive = true;
    const t = setTimeout(() => {
      invoke<Row[]>('patient_list', { search: search.trim() || null, limit: 50, offset: 0 }).then(
        (r) => alive && setRows(Array.isArray(r) ? r : []),
        (e: unknown) => {
          logger.warn('[CompositionPatientPicker] patient_list:', errorText(e));
          if (alive) setRows([]);
        },
      );
    }, 150);
    return () => {
      alive = false;
      clearTimeout(t);
    };
  }, [search]);
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="dialog" aria-label="Choisir le patient">
        <h3>Choisir le patient</h3>
        <p className="muted">La planche sera rangée dans la séance « Planches patient » de ce patient.</p>
        <input autoFocus placeholder="Rechercher un patient…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="board-picker-list">
          {rows === null ? (
            <div className="muted">Chargement...</div>
          ) : rows.length === 0 ? (
            <div className="muted">Aucun patient</div>
          ) : (
            rows.map((r) => (
              <button type="button" key={r.id} data-patient-id={r.id} onClick={() => onPick(r.id)}>
                {`${r.nom ?? ''} ${r.prenom ?? ''}`.trim()}
              </button>
            ))
          )}
        </div>
        <div className="row end">
          <button type="button" onClick={onCancel}>
            Annuler
          </button>
        </div>
      </div>
    </div>
  );
}
