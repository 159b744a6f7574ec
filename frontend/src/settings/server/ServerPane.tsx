// The "Serveur du cabinet" pane: discovery, pairing after the fingerprint
// check (at the practice or from outside through the relay), the state of the
// link, the last report, and unpairing.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { getConfig } from '../../foundation/config';
import { logger } from '../../foundation/logger';
import { useAuth } from '../../app/auth/AuthContext';
import { practitionerLabel } from '../../app/catalog/CatalogContext';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import { useSync } from '../../sync/SyncProvider';
import { pickReceiver } from '../../sync/syncRules';
import {
  activityItems,
  addressText,
  diskFullText,
  LOCAL_CODE_MAX,
  NO_ADDRESS,
  NO_CODE,
  NO_RELAY,
  NO_REMOTE_RECEIVER,
  normaliseCode,
  pathText,
  progressPercent,
  progressText,
  REMOTE_CODE_MAX,
  SERVER_DISK_LOW,
  SpeedMeter,
  stateText,
  timeText,
  type FoundServer,
  type ReceiverIdentity,
  type ReceiverStatus,
} from './serverRules';

const log = (m: string, d?: unknown) => logger.info(`[Serveur] ${m}`, d);

function termsUrl(): string {
  return `${(getConfig('VITE_BACKEND_URL') ?? '').replace(/\/+$/, '')}/api/legal/content/acces-exterieur`;
}

type Step = { kind: 'form' } | { kind: 'local'; identity: ReceiverIdentity } | { kind: 'remote'; identity: ReceiverIdentity; receiverId: string };

function Progress() {
  const { progress } = useSync();
  const meter = useRef(new SpeedMeter());
  const [speed, setSpeed] = useState(0);
  useEffect(() => {
    if (!progress) {
      meter.current.reset();
      setSpeed(0);
      return;
    }
    setSpeed(meter.current.push(Number(progress.bytes) || 0, Date.now()));
  }, [progress]);
  if (!progress) return null;
  const pct = progressPercent(progress);
  return (
    <div className="server-progress" role="status">
      <div className="bar" aria-hidden>
        <div style={{ width: `${pct}%` }} />
      </div>
      <span className="muted">{progressText(progress, speed)}</span>
    </div>
  );
}

function PairedPane({ status, busy, onCheck, onUnpair }: { status: ReceiverStatus; busy: boolean; onCheck: () => void; onUnpair: () => void }) {
  const sync = useSync();
  const via = sync.lastVia ?? status.via ?? null;
  const act = sync.lastActivity;
  return (
    <div className="server-paired">
      <div className={`server-state ${status.online ? 'ok' : 'ko'}`} role="status" aria-label="État de la connexion">
        {stateText(status)}
      </div>
      <dl className="facts">
        <dt>Chemin</dt>
        <dd>{pathText(via)}</dd>
        <dt>Adresse au cabinet</dt>
        <dd>{addressText(status.address)}</dd>
        <dt>Ce poste</dt>
        <dd>{status.label ?? '—'}</dd>
        {status.receiverVersion && (
          <>
            <dt>Version du serveur</dt>
            <dd>{status.receiverVersion}</dd>
          </>
        )}
      </dl>
      <div className="fingerprint-box">
        <div className="label">Empreinte de sécurité vérifiée</div>
        <code className="fingerprint" style={{ display: 'block', margin: '4px 0' }}>
          {status.certFingerprintHuman ?? ''}
        </code>
        <p className="hint">Ce poste n'accepte que ce serveur précis. Si l'empreinte change, la connexion est refusée automatiquement.</p>
      </div>
      <Progress />
      {act && (
        <div className="server-activity" aria-label="Dernière activité">
          {activityItems(act).map((i) => (
            <span key={i.text} title={i.title}>
              {i.text}
            </span>
          ))}
        </div>
      )}
      {act?.diskLow && <div className="warn">{SERVER_DISK_LOW}</div>}
      {sync.diskFull && <div className="warn">{diskFullText(sync.diskFull)}</div>}
      {act?.error && <div className="form-error">{act.error}</div>}
      {sync.lastError && <div className="form-error">{sync.lastError}</div>}
      {sync.lastSyncAt !== null && <p className="muted">Dernière vérification : {timeText(sync.lastSyncAt)} — automatique toutes les 5 secondes (15 depuis l'extérieur).</p>}
      <div className="row">
        <button type="button" className="primary" disabled={sync.syncing} onClick={() => void sync.syncNow()}>
          {sync.syncing ? 'Synchronisation…' : 'Synchroniser maintenant'}
        </button>
        <button type="button" disabled={busy} onClick={onCheck}>
          Vérifier la connexion
        </button>
        <button type="button" className="danger" disabled={busy} onClick={onUnpair}>
          Dissocier ce poste
        </button>
      </div>
    </div>
  );
}

function Bold({ children }: { children: ReactNode }) {
  return <strong>{children}</strong>;
}

export function ServerPane() {
  const auth = useAuth();
  const sync = useSync();
  const { confirmDialog } = useMessageDialog();
  const practitionerId = auth.user?.practitioner?.id ?? '';
  const [status, setStatus] = useState<ReceiverStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [searching, setSearching] = useState(false);
  const [found, setFound] = useState<FoundServer[] | null>(null);
  const [searchedDeep, setSearchedDeep] = useState(false);
  const [address, setAddress] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [step, setStep] = useState<Step>({ kind: 'form' });
  const [code, setCode] = useState('');
  const [pairing, setPairing] = useState(false);
  const [outside, setOutside] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const loadStatus = useCallback(async () => {
    setBusy(true);
    try {
      const s = await invoke<ReceiverStatus>('receiver_status', { practitionerId, remote: sync.remote() });
      if (alive.current) setStatus(s ?? { paired: false });
    } catch (e) {
      if (alive.current) {
        setError(errorText(e));
        setStatus((s) => s ?? { paired: false });
      }
    } finally {
      if (alive.current) setBusy(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [practitionerId]);
  useEffect(() => {
    void loadStatus();
  }, [loadStatus]);

  const search = async (deep: boolean) => {
    setSearching(true);
    setError(null);
    try {
      const list = ((await invoke<FoundServer[]>('receiver_discover', { deep })) ?? []).filter((s) => s && s.address);
      if (!alive.current) return;
      setFound(list);
      if (deep) setSearchedDeep(true);
      if (list.length === 1) setAddress((a) => (a.trim() ? a : list[0].address));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSearching(false);
    }
  };

  const inspect = async (addr: string) => {
    const a = addr.trim();
    if (!a) {
      setError(NO_ADDRESS);
      return;
    }
    setConnecting(true);
    setError(null);
    try {
      const identity = await invoke<ReceiverIdentity>('receiver_inspect', { address: a });
      if (!alive.current) return;
      setCode('');
      setStep({ kind: 'local', identity });
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setConnecting(false);
    }
  };

  const openRemote = async () => {
    setOutside(true);
    setError(null);
    try {
      const info = await sync.refreshRemoteInfo();
      if (!info) {
        setError(NO_RELAY);
        return;
      }
      const receiver = pickReceiver(info);
      const remote = sync.remote();
      if (!remote || !receiver) {
        setError(NO_REMOTE_RECEIVER);
        return;
      }
      const local = await invoke<string>('receiver_remote_open', { relayUrl: remote.relayUrl, receiverId: receiver.id, token: remote.token });
      try {
        const identity = await invoke<ReceiverIdentity>('receiver_inspect', { address: local });
        if (!alive.current) return;
        setCode('');
        setStep({ kind: 'remote', identity, receiverId: receiver.id });
      } catch (e) {
        let message = errorText(e);
        try {
          const tunnel = await invoke<string | null>('receiver_remote_status', { receiverId: receiver.id });
          if (tunnel) message = tunnel;
        } catch {
          /* the inspection's own error is shown */
        }
        if (alive.current) setError(message);
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setOutside(false);
    }
  };

  const pair = async () => {
    if (step.kind === 'form') return;
    const trimmed = code.trim();
    if (!trimmed) {
      setError(NO_CODE);
      return;
    }
    setPairing(true);
    setError(null);
    try {
      const s = await invoke<ReceiverStatus>('receiver_pair', {
        address: step.identity.address,
        expectedFingerprint: step.identity.certFingerprint,
        code: trimmed,
        practitionerId,
        practitionerLabel: practitionerLabel(auth.user?.practitioner),
        label: null,
        remote: step.kind === 'remote' ? { receiverId: step.receiverId } : null,
      });
      if (!alive.current) return;
      log('poste appairé');
      setStatus(s ?? { paired: true });
      setStep({ kind: 'form' });
      setCode('');
      setAddress('');
      setFound(null);
      void sync.syncNow();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setPairing(false);
    }
  };

  const unpair = async () => {
    const ok = await confirmDialog({
      title: 'Dissocier ce poste du serveur du cabinet ?',
      message: 'Les photos et dossiers déjà présents sur ce poste sont conservés. Pour reconnecter le poste, il faudra un nouveau code d\'appairage.',
      confirmLabel: 'Dissocier',
      confirmKind: 'danger',
    });
    if (ok !== true) return;
    setError(null);
    try {
      await invoke('receiver_unpair', { practitionerId });
      log('poste dissocié');
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    await loadStatus();
  };

  // The pairing button (its label while idle) and "Annuler", in both pairing steps.
  const pairRow = (label: string) => (
    <div className="row">
      <button type="button" className="primary" disabled={pairing} onClick={() => void pair()}>
        {pairing ? 'Appairage…' : label}
      </button>
      <button type="button" disabled={pairing} onClick={cancel}>
        Annuler
      </button>
    </div>
  );
  const errorLine = error && (
    <div className="form-error" role="alert">
      {error}
    </div>
  );

  if (!status) return <div className="muted">Chargement…</div>;

  if (status.paired)
    return (
      <div className="server-pane">
        <h3>Serveur du cabinet</h3>
        <PairedPane
          status={status}
          busy={busy}
          onCheck={() => {
            setError(null);
            void loadStatus();
          }}
          onUnpair={() => void unpair()}
        />
        {errorLine}
      </div>
    );

  const cancel = () => {
    setStep({ kind: 'form' });
    setCode('');
    setError(null);
  };

  if (step.kind === 'local')
    return (
      <div className="server-pane">
        <h3>Vérifiez l'identité du serveur</h3>
        <p>
          Sur le serveur du cabinet, ouvrez la page d'administration. Elle affiche une empreinte de sécurité : elle doit être <Bold>identique</Bold> à celle ci-dessous.
        </p>
        <code className="fingerprint large" aria-label="Empreinte du serveur" style={{ display: 'block', fontSize: '1.5em', margin: '12px 0', wordBreak: 'break-word' }}>
          {step.identity.certFingerprintHuman}
        </code>
        <p className="warn">
          Si les deux empreintes diffèrent, <Bold>n'appairez pas</Bold> : un autre appareil du réseau se fait peut-être passer pour le serveur du cabinet.
        </p>
        <label htmlFor="server-code">Code d'appairage affiché sur le serveur</label>
        <input id="server-code" placeholder="XXXXXXXX" maxLength={LOCAL_CODE_MAX} value={code} autoComplete="off" onChange={(e) => setCode(normaliseCode(e.target.value, LOCAL_CODE_MAX))} />
        {pairRow('Les empreintes correspondent — appairer')}
        {errorLine}
      </div>
    );

  if (step.kind === 'remote')
    return (
      <div className="server-pane">
        <h3>Appairer ce poste depuis l'extérieur</h3>
        <p>Saisissez le code généré au cabinet avec « Pour un poste hors du cabinet » (valable 24 h). Il permet à Ostrel de vérifier tout seul que ce poste joint bien le serveur de votre cabinet.</p>
        <label htmlFor="server-remote-code">Code d'appairage (16 caractères)</label>
        <input
          id="server-remote-code"
          placeholder="XXXX-XXXX-XXXX-XXXX"
          maxLength={REMOTE_CODE_MAX}
          value={code}
          autoComplete="off"
          onChange={(e) => setCode(normaliseCode(e.target.value, REMOTE_CODE_MAX))}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void pair();
            }
          }}
        />
        <p className="warn">
          <Bold>Ce poste va recevoir l'ensemble de vos dossiers patients.</Bold> Sa sécurité relève de votre responsabilité : utilisez une session personnelle protégée par un mot de passe, activez le chiffrement du disque (BitLocker sous Windows,
          FileVault sur Mac) et gardez le système à jour. Ne l'utilisez pas sur un ordinateur partagé.
        </p>
        <a
          href={termsUrl()}
          onClick={(e) => {
            e.preventDefault();
            void bridge()?.opener.openUrl(termsUrl()).catch(() => undefined);
          }}
        >
          Conditions d'utilisation de l'accès extérieur
        </a>
        <details>
          <summary>Empreinte du serveur joint</summary>
          <code className="fingerprint">{step.identity.certFingerprintHuman}</code>
          <p className="hint">Identique à celle de la page d'administration du serveur du cabinet. Le code la vérifie automatiquement.</p>
        </details>
        {pairRow('Appairer ce poste')}
        {errorLine}
      </div>
    );

  return (
    <div className="server-pane">
      <h3>Serveur du cabinet</h3>
      <p>Connectez ce poste au serveur du cabinet pour partager automatiquement les photos et les dossiers patients avec les autres postes.</p>
      <div className="row">
        <button type="button" disabled={searching} onClick={() => void search(false)}>
          {searching ? 'Recherche en cours…' : 'Rechercher sur le réseau'}
        </button>
      </div>
      {found && found.length > 0 && (
        <ul className="plain-list" aria-label="Serveurs trouvés">
          {found.map((s) => (
            <li key={s.address}>
              <span>
                {s.label} — {s.address}
              </span>{' '}
              <button type="button" disabled={connecting} onClick={() => void inspect(s.address)}>
                Sélectionner
              </button>
            </li>
          ))}
        </ul>
      )}
      {found && found.length === 0 && (
        <>
          <p className="hint">
            Aucun serveur détecté ? C'est fréquent si le réseau bloque la diffusion — <Bold>saisissez son adresse directement</Bold>, c'est le chemin le plus sûr et le plus rapide.
          </p>
          {!searchedDeep && (
            <button type="button" disabled={searching} title="Essaie une à une les adresses du réseau du cabinet, sur une dizaine de secondes." onClick={() => void search(true)}>
              Recherche approfondie — peut alerter votre antivirus
            </button>
          )}
        </>
      )}
      <label htmlFor="server-address">Adresse du serveur</label>
      <div className="row">
        <input
          id="server-address"
          placeholder="192.168.1.80:8787"
          value={address}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void inspect(address);
            }
          }}
        />
        <button type="button" className="primary" disabled={connecting} onClick={() => void inspect(address)}>
          {connecting ? 'Connexion…' : 'Continuer'}
        </button>
      </div>
      <h4>Vous n'êtes pas au cabinet ?</h4>
      <p className="hint">Ce poste peut alors se synchroniser depuis chez vous, avec le code « Pour un poste hors du cabinet » généré sur la page d'administration du serveur.</p>
      <button type="button" disabled={outside} onClick={() => void openRemote()}>
        {outside ? 'Connexion…' : 'Je ne suis pas au cabinet'}
      </button>
      {errorLine}
    </div>
  );
}
