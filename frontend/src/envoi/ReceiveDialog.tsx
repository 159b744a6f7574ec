// "J'ai reçu un code de partage": a case picked up by code from the
// colleague's practice through the relay, or a package file opened after
// a look at its manifest.
import { useEffect, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { listenSafe } from '../foundation/events';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import { Modal } from '../app/ui/Modal';
import { centralApi, hasToken } from '../app/auth/centralApi';
import { announceReceived, Bar, openPackageFile, type ImportReport } from './envoiShared';
import {
  CANCELLED_RECEPTION,
  CODE_PLACEHOLDER,
  codeComplete,
  manifestSummary,
  normaliseCode,
  receivedToast,
  REFUSALS,
  RELAY_LOOKUP_TIMEOUT_MS,
  relayOf,
  relayRefusal,
  retraitPercent,
  retraitText,
  type Manifeste,
  type Reception,
  type Retrait,
} from './envoiRules';
import './envoi.css';

/** POST /api/envoi/relais {alias}: the relay address of the colleague's practice, or a refusal text. */
export async function lookUpRelay(alias: string): Promise<{ relayUrl: string } | { error: string }> {
  try {
    const answer = await centralApi.post('/api/envoi/relais', { alias }, { timeoutMs: RELAY_LOOKUP_TIMEOUT_MS, skipAuthRetry: !hasToken() });
    const r = relayOf(answer);
    return 'relayUrl' in r ? r : { error: REFUSALS[r.refusal] };
  } catch (e) {
    const refusal = relayRefusal(e);
    logger.info('[Envoi] relais refusé', refusal);
    return { error: REFUSALS[refusal] };
  }
}

type Phase = 'form' | 'receiving' | 'manifest' | 'importing';

export function ReceiveDialog({ onClose, openCase }: { onClose: () => void; openCase: (caseId: string) => void }) {
  const [code, setCode] = useState('');
  const [phase, setPhase] = useState<Phase>('form');
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Retrait | null>(null);
  const [pkg, setPkg] = useState<{ chemin: string; manifeste: Manifeste } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const busy = phase === 'receiving' || phase === 'importing';

  useEffect(() => field.current?.focus(), []);
  useEffect(() => {
    if (phase !== 'receiving') return undefined;
    return listenSafe<Retrait>('envoi:retrait', (e) => setProgress(e.payload ?? null));
  }, [phase]);

  const receive = async () => {
    if (!codeComplete(code) || busy) return;
    setError(null);
    setProgress(null);
    setPhase('receiving');
    try {
      let alias: string;
      try {
        alias = await invoke<string>('envoi_lire_code', { code });
      } catch (e) {
        setError(errorText(e));
        setPhase('form');
        return;
      }
      const relay = await lookUpRelay(alias);
      if ('error' in relay) {
        setError(relay.error);
        setPhase('form');
        return;
      }
      const r = await invoke<Reception & ImportReport>('envoi_retirer', { code, relayUrl: relay.relayUrl });
      logger.info('[Envoi] cas reçu par code', { photos: r?.photos, dejaPresent: r?.dejaPresent });
      setCode('');
      setPhase('form');
      onClose();
      toast(receivedToast(r, false));
      announceReceived(r);
      openCase(r.casId);
    } catch (e) {
      const text = errorText(e);
      if (text !== CANCELLED_RECEPTION) setError(text);
      setPhase('form');
    }
  };

  const chooseFile = async () => {
    setError(null);
    let chemin: unknown = null;
    try {
      chemin = await bridge()?.dialog.open({ multiple: false, directory: false, title: "Ouvrir un fichier d'envoi", filters: [{ name: 'Envoi Ostrel', extensions: ['ostrel'] }] });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (typeof chemin !== 'string' || !chemin) return;
    try {
      const manifeste = await invoke<Manifeste>('envoi_lire_manifeste', { chemin });
      setPkg({ chemin, manifeste });
      setPhase('manifest');
    } catch (e) {
      setError(errorText(e));
    }
  };

  const importFile = async () => {
    if (!pkg) return;
    setPhase('importing');
    const r = await openPackageFile(pkg.chemin, openCase);
    if (r) {
      setPkg(null);
      setPhase('form');
      onClose();
    } else setPhase('manifest');
  };

  if ((phase === 'manifest' || phase === 'importing') && pkg) {
    const m = pkg.manifeste;
    return (
      <Modal onClose={() => phase !== 'importing' && onClose()} closeOnOutside={phase !== 'importing'} label="J'ai reçu un code de partage" width={520}>
        <div className="envoi-dialog" data-testid="envoi-receive">
          <h3>Ouvrir un envoi</h3>
          <p>
            <strong>{m.titre}</strong>
          </p>
          <p className="muted" data-testid="envoi-manifest">
            {manifestSummary(m)}
          </p>
          {phase === 'importing' && <p role="status">Ouverture du cas…</p>}
          <div className="row end">
            <button
              type="button"
              disabled={phase === 'importing'}
              onClick={() => {
                setPkg(null);
                setPhase('form');
              }}
            >
              Retour
            </button>
            <button type="button" className="primary" disabled={phase === 'importing'} onClick={() => void importFile()}>
              Ouvrir le cas
            </button>
          </div>
        </div>
      </Modal>
    );
  }

  return (
    <Modal onClose={() => !busy && onClose()} closeOnOutside={!busy} label="J'ai reçu un code de partage" width={520}>
      <div className="envoi-dialog" data-testid="envoi-receive">
        <h3>J'ai reçu un code de partage</h3>
        <p>Saisissez le code que votre confrère vous a donné. Les photos d'origine et ses réglages arrivent directement de son cabinet, en un cas clinique.</p>
        <label htmlFor="envoi-code">Code de partage</label>
        <input
          id="envoi-code"
          ref={field}
          data-autofocus
          className="envoi-code-field"
          value={code}
          placeholder={CODE_PLACEHOLDER}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          onChange={(e) => setCode(normaliseCode(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void receive();
            }
          }}
        />
        {phase === 'receiving' && progress && <Bar percent={retraitPercent(progress)} label={retraitText(progress)} />}
        {phase === 'receiving' && !progress && <p role="status">Connexion au cabinet de votre confrère…</p>}
        {error && (
          <p className="envoi-error" role="alert">
            {error}
          </p>
        )}
        <div className="row end">
          {phase === 'receiving' ? (
            <button type="button" onClick={() => void invoke('envoi_retrait_annuler').catch(() => undefined)}>
              Arrêter la réception
            </button>
          ) : (
            <>
              <button type="button" className="link" onClick={() => void chooseFile()}>
                Ouvrir un fichier .ostrel…
              </button>
              <button type="button" onClick={onClose}>
                Annuler
              </button>
            </>
          )}
          <button type="button" className="primary" disabled={busy || !codeComplete(code)} onClick={() => void receive()}>
            Recevoir
          </button>
        </div>
      </div>
    </Modal>
  );
}
