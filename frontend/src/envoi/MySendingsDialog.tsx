// "Mes envois": the cases this practitioner sent by code, as the office
// server lists them, with the withdrawal of a code not yet used.
import { useCallback, useEffect, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { Modal } from '../app/ui/Modal';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { useSync } from '../sync/SyncProvider';
import { sendingStatus, sendingSummary, stateLabel, withdrawText, type EnvoiResume } from './envoiRules';
import { ClosingRow } from './envoiShared';
import './envoi.css';

export function MySendingsDialog({ practitionerId, onClose }: { practitionerId: string; onClose: () => void }) {
  const sync = useSync();
  const { confirmDialog } = useMessageDialog();
  const [list, setList] = useState<EnvoiResume[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const rows = await invoke<EnvoiResume[]>('envoi_mes_envois', { practitionerId, remote: sync.remote() });
      setList(Array.isArray(rows) ? rows : []);
      setError(null);
    } catch (e) {
      // The list keeps its last content.
      setError(errorText(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [practitionerId]);

  useEffect(() => {
    void load();
  }, [load]);

  const withdraw = async (e: EnvoiResume) => {
    const ok = await confirmDialog({ title: 'Annuler ce code ?', message: withdrawText(e.titre), confirmLabel: 'Annuler le code', cancelLabel: 'Garder', confirmKind: 'danger' });
    if (ok !== true) return;
    setWorking(e.id);
    try {
      await invoke('envoi_annuler_code', { practitionerId, remote: sync.remote(), id: e.id });
      logger.info('[Envoi] code annulé depuis « Mes envois »');
      await load();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking(null);
    }
  };

  return (
    <Modal onClose={onClose} label="Mes envois" width={620}>
      <div className="envoi-dialog" data-testid="envoi-mine">
        <h3>Mes envois</h3>
        <p className="muted">Les cas envoyés à vos confrères par code. Le code n'est plus affiché : seul le serveur du cabinet peut le reconnaître.</p>
        {list === null && !error && <p role="status">Chargement…</p>}
        {list !== null && list.length === 0 && <p>Aucun envoi pour le moment.</p>}
        {list !== null && list.length > 0 && (
          <ul className="envoi-list">
            {list.map((e) => (
              <li key={e.id} data-envoi-id={e.id} data-etat={e.etat}>
                <div className="row">
                  <strong>{e.titre}</strong>
                  <span className={`envoi-state ${e.etat}`}>{stateLabel(e.etat)}</span>
                </div>
                <div className="muted">{sendingSummary(e)}</div>
                <div className="row">
                  <span className="muted">{sendingStatus(e)}</span>
                  {e.etat === 'attente' && (
                    <button type="button" className="small" disabled={working !== null} onClick={() => void withdraw(e)}>
                      Annuler le code
                    </button>
                  )}
                </div>
              </li>
            ))}
          </ul>
        )}
        {error && (
          <p className="envoi-error" role="alert">
            {error}
          </p>
        )}
        <ClosingRow onClose={onClose} />
      </div>
    </Modal>
  );
}
