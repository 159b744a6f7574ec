// Dialog of a photo whose proxy file has disappeared: check and repair, or
// offer to remove the catalog entry when neither proxy nor RAW is left.
import { AlertTriangle, Loader2 } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import type { PhotoRecord } from '../types';
import { proxyCheckBusy, type ProxyCheckState } from './proxyCheck';
import './pipeline.css';

interface Props {
  state: ProxyCheckState;
  photo: PhotoRecord | null;
  onClose: () => void;
  onRetry: () => void;
  onDeleteEntry: () => void;
}

export function ProxyRepairDialog({ state, photo, onClose, onRetry, onDeleteEntry }: Props) {
  if (!state.status) return null;
  const busy = proxyCheckBusy(state);
  const name = photo?.originalFilename || 'cette photo';
  return (
    <Modal
      role="alertdialog"
      labelledBy="pl-repair-title"
      onClose={busy ? undefined : onClose}
      closeOnOutside={!busy}
      width={460}
    >
      <div className="dialog-head">
        <AlertTriangle size={20} color="#f59e0b" aria-hidden />
        <h2 id="pl-repair-title">Fichier image introuvable</h2>
      </div>
      <div className="dialog-body pl-repair-body">
        {state.status === 'missing_both' ? (
          <>
            <p>
              Le fichier proxy <em>et</em> le RAW sont absents.
            </p>
            <p className="pl-repair-note">
              L'entrée dans le catalogue peut être supprimée (thumbnail et métadonnées uniquement — aucun fichier physique ne sera supprimé).
            </p>
          </>
        ) : (
          <p>
            Le fichier proxy de <strong>{name}</strong> a été supprimé manuellement du dossier.
          </p>
        )}
        {busy && (
          <p className="pl-repair-status" role="status">
            <Loader2 size={14} className="pl-spin" aria-hidden />
            {state.status === 'checking' ? 'Vérification des fichiers…' : 'Régénération du proxy depuis le RAW…'}
          </p>
        )}
        {state.status === 'error' && (
          <p className="pl-repair-error" role="alert">
            {state.error}
          </p>
        )}
      </div>
      <div className="dialog-actions">
        {state.status === 'error' ? (
          <>
            <button type="button" onClick={onClose}>
              Fermer
            </button>
            <button type="button" className="primary" onClick={onRetry}>
              Réessayer
            </button>
          </>
        ) : (
          <>
            <button type="button" onClick={onClose} disabled={busy}>
              Fermer
            </button>
            <button
              type="button"
              className="danger"
              disabled={busy}
              onClick={() => {
                onDeleteEntry();
                onClose();
              }}
            >
              Supprimer l'entrée
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}
