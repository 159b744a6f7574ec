import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { invoke } from '../../foundation/bridge';
import type { UpdateInfo, UpdateState } from './useAutoUpdate';

interface Props {
  state: UpdateState;
  progress: number;
  updateInfo: UpdateInfo | null;
  reminderTick: number;
  practitionerId: string | null;
  onInstall: () => void;
}

export function UpdateNotification({ state, progress, updateInfo, reminderTick, practitionerId, onInstall }: Props) {
  const [dismissed, setDismissed] = useState(false);
  const [paired, setPaired] = useState(false);
  const shown = (state === 'downloading' || state === 'ready') && !!updateInfo && !dismissed;

  useEffect(() => setDismissed(false), [reminderTick, updateInfo?.version]);

  useEffect(() => {
    if (!shown || !practitionerId) return;
    let alive = true;
    invoke<{ paired?: boolean }>('receiver_status', { practitionerId, remote: null }).then(
      (r) => alive && setPaired(!!r?.paired),
      () => alive && setPaired(false),
    );
    return () => {
      alive = false;
    };
  }, [shown, practitionerId]);

  if (!shown || !updateInfo) return null;
  const ready = state === 'ready';
  return (
    <div className="update-note" role="status" aria-live="polite" aria-label={`Mise à jour ${updateInfo.version}`}>
      <button
        type="button"
        className="icon close"
        title="Plus tard (rappel dans 5 minutes)"
        aria-label="Plus tard, rappel dans 5 minutes"
        onClick={() => setDismissed(true)}
      >
        <X size={14} />
      </button>
      <strong>Mise à jour {updateInfo.version} disponible</strong>
      <p>{ready ? 'Prête. Redémarrez dès que possible : Ostrel repart en quelques secondes.' : 'Préparation en cours, vous pouvez continuer à travailler.'}</p>
      {paired && (
        <p className="warn">
          Ce cabinet synchronise ses postes : <em>mettez à jour tous les postes avant de continuer à travailler</em>. Des postes de versions différentes ne se voient plus complètement entre eux.
        </p>
      )}
      {!ready && (
        <div>
          <div className="row">
            <span>Préparation…</span>
            <span>{progress} %</span>
          </div>
          <div className="bar">
            <div style={{ width: `${progress}%` }} />
          </div>
        </div>
      )}
      {ready && (
        <div className="row">
          <button type="button" className="primary" autoFocus onClick={onInstall}>
            Redémarrer maintenant
          </button>
          <button type="button" onClick={() => setDismissed(true)}>
            Plus tard
          </button>
        </div>
      )}
    </div>
  );
}
