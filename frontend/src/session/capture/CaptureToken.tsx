// The capture token's screens: the busy panel shown while another
// workstation captures, the banner after capture was taken over, and the
// prompt that names this workstation.
import { useState } from 'react';
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export const NAME_MAX = 60;

export function CaptureBusy({ holder, onTakeover }: { holder: string; onTakeover: (force: boolean) => Promise<boolean> }) {
  const [working, setWorking] = useState(false);
  const [offerForce, setOfferForce] = useState(false);
  const [failed, setFailed] = useState(false);
  const run = async (force: boolean) => {
    setWorking(true);
    setFailed(false);
    try {
      const ok = await onTakeover(force);
      if (!ok) setOfferForce(true);
    } catch (e) {
      logger.warn('[CaptureBusy] reprise impossible', errorText(e));
      setFailed(true);
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="cap-busy" data-testid="capture-busy">
      <h4>La prise de photos est en cours sur le poste « {holder} »</h4>
      <p>
        Vous pouvez consulter, retoucher et exporter les photos librement depuis ce poste. Pour photographier ici, reprenez la prise de photos — aucune
        photo ne sera perdue sur l'autre poste.
      </p>
      <button type="button" className="primary" disabled={working} onClick={() => void run(false)}>
        {working ? (
          <>
            <span className="cap-spinner" aria-hidden /> Récupération depuis « {holder} »…
          </>
        ) : (
          'Reprendre la prise de photos ici'
        )}
      </button>
      {offerForce && (
        <button type="button" disabled={working} onClick={() => void run(true)}>
          {`Le poste «\u00a0${holder} » ne répond pas — forcer la reprise`}
        </button>
      )}
      {failed && <p className="cap-error">La reprise a échoué. Veuillez réessayer.</p>}
    </div>
  );
}

export function TakenOverBanner({ name, onOk }: { name: string; onOk: () => void }) {
  return (
    <div className="cap-banner" role="status" data-testid="capture-taken-over">
      <span>La prise de photos a été reprise par le poste « {name} ».</span>
      <button type="button" onClick={onOk}>
        OK
      </button>
    </div>
  );
}

export function DeviceNamePrompt({ current, onSave }: { current: string | null; onSave: (name: string) => Promise<void> }) {
  const [value, setValue] = useState(current ?? '');
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (saving || !value.trim()) return;
    setSaving(true);
    try {
      await onSave(value.trim());
    } catch (e) {
      logger.warn('[DeviceNamePrompt] Enregistrement impossible:', errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="cap-name-prompt" data-testid="device-name-prompt">
      <h4>Comment s'appelle ce poste ?</h4>
      <p>Ce nom s'affiche sur vos autres ordinateurs quand la prise de photos est en cours ici (ex. : « Salle de soins 1 », « Accueil »).</p>
      <input
        value={value}
        maxLength={NAME_MAX}
        placeholder="Nom du poste"
        onChange={(e) => setValue(e.target.value.slice(0, NAME_MAX))}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void save();
        }}
      />
      <button type="button" disabled={saving || !value.trim()} onClick={() => void save()}>
        OK
      </button>
    </div>
  );
}
