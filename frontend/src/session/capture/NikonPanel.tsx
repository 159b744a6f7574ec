// The Nikon panel: finds bodies on the network, pairs one by comparing a
// PIN, reconnects, pairs again, forgets and disconnects, and follows the
// download of the body's photo buffer. The protocol lives in the back end.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import {
  bufferCountText,
  identityLine,
  NIKON_LOST,
  NIKON_NO_SESSION,
  NIKON_NO_SESSION_REPAIR,
  NIKON_REPAIR_SCAN_MS,
  NIKON_SCAN_MS,
  splitPin,
  type BufferProgress,
  type ClientIdInfo,
} from './panelRules';

interface NikonProfile {
  id: string;
  cameraName: string;
  cameraGuidHex?: string;
  lastAddr?: string | null;
  bonjourFullname?: string | null;
  createdAt?: string;
  lastUsedAt?: string | null;
}
interface CameraSummary {
  name: string;
  fullname: string;
  addr: string;
}

interface Props {
  sessionId: string | null;
  patientId: string | null;
  onConnectionChange?: (c: { cameraName: string } | null) => void;
  onOpenSdImport?: () => void;
  sdImportOpen?: boolean;
}

const log = (m: string, d?: unknown) => logger.info(`[Nikon] ${m}`, d);

export function NikonPanel({ sessionId, patientId, onConnectionChange, onOpenSdImport, sdImportOpen }: Props) {
  const [identity, setIdentity] = useState<ClientIdInfo | null>(null);
  const [profiles, setProfiles] = useState<NikonProfile[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [found, setFound] = useState<CameraSummary[]>([]);
  const [scanned, setScanned] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [pending, setPending] = useState<{ pin: string; cameraName: string } | null>(null);
  const [connected, setConnectedState] = useState<{ cameraName: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [buffer, setBuffer] = useState<BufferProgress | null>(null);
  // A re-pairing keeps the old profile until the new pairing is confirmed.
  const replacing = useRef<string | null>(null);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const everConnected = useRef(false);
  const cbRef = useRef(onConnectionChange);
  cbRef.current = onConnectionChange;

  const connectedRef = useRef<{ cameraName: string } | null>(null);
  const setConnected = useCallback((c: { cameraName: string } | null) => {
    const prev = connectedRef.current;
    connectedRef.current = c;
    setConnectedState(c);
    if (c) {
      everConnected.current = true;
      cbRef.current?.(c);
    } else if (prev && everConnected.current) cbRef.current?.(null);
  }, []);

  const loadProfiles = useCallback(async () => {
    try {
      setProfiles((await invoke<NikonProfile[]>('nikon_list_profiles')) ?? []);
    } catch (e) {
      log('profils illisibles', errorText(e));
    }
    setLoaded(true);
  }, []);

  useEffect(() => {
    const offs = [
      listenSafe('nikon-event-loop-error', () => {
        setConnected(null);
        setError(NIKON_LOST);
      }),
      listenSafe('nikon-event-loop-ended', () => {
        setConnected(null);
        setBuffer(null);
      }),
      listenSafe<BufferProgress>('nikon-buffer-progress', (e) => setBuffer(e.payload ?? null)),
      listenSafe('nikon-buffer-idle', () => setBuffer(null)),
      listenSafe('nikon-image-imported', (e) => log('photo importée', e.payload)),
      listenSafe('nikon-capture-complete', (e) => log('prise de vue terminée', e.payload)),
    ];
    invoke<BufferProgress | null>('nikon_buffer_status').then((b) => setBuffer(b ?? null), () => undefined);
    void (async () => {
      try {
        setIdentity(await invoke<ClientIdInfo>('nikon_get_client_identity'));
      } catch (e) {
        log('identité illisible', errorText(e));
      }
      try {
        const st = await invoke<{ connected?: boolean; cameraName?: string | null }>('nikon_status');
        if (st?.connected) setConnected({ cameraName: st.cameraName || 'Caméra Nikon' });
      } catch (e) {
        log('état illisible', errorText(e));
      }
      await loadProfiles();
    })();
    return () => {
      offs.forEach((off) => off());
      if (pendingRef.current) invoke('nikon_abort_pairing').catch(() => undefined);
    };
  }, [loadProfiles, setConnected]);

  const withBusy = async (f: () => Promise<void>) => {
    setBusy(true);
    try {
      await f();
    } finally {
      setBusy(false);
    }
  };

  const scan = () =>
    withBusy(async () => {
      setError(null);
      setFound([]);
      setScanning(true);
      try {
        setFound((await invoke<CameraSummary[]>('nikon_scan', { windowMs: NIKON_SCAN_MS })) ?? []);
        setScanned(true);
      } catch (e) {
        setError(`Erreur de scan: ${errorText(e)}`);
      } finally {
        setScanning(false);
      }
    });

  const startPairing = async (addr: string, fullname: string | null, prefix: string) => {
    try {
      const r = await invoke<{ pin: string; cameraName: string }>('nikon_start_pairing', { addr, sessionId, patientId, bonjourFullname: fullname });
      setPending({ pin: String(r.pin), cameraName: r.cameraName });
    } catch (e) {
      replacing.current = null;
      setError(`${prefix}${errorText(e)}`);
    }
  };

  const pair = (c: CameraSummary) =>
    withBusy(async () => {
      if (!sessionId || !patientId) {
        setError(NIKON_NO_SESSION);
        return;
      }
      setError(null);
      replacing.current = null;
      await startPairing(c.addr, c.fullname, 'Pairing impossible: ');
    });

  const confirm = () =>
    withBusy(async () => {
      const p = pendingRef.current;
      try {
        await invoke('nikon_confirm_pairing');
        setConnected({ cameraName: p?.cameraName || 'Caméra Nikon' });
        setPending(null);
        const old = replacing.current;
        replacing.current = null;
        if (old) await invoke('nikon_delete_profile', { profileId: old }).catch((e: unknown) => log('ancien profil non supprimé', errorText(e)));
        await loadProfiles();
      } catch (e) {
        setError(`Validation refusée: ${errorText(e)}`);
        setPending(null);
        replacing.current = null;
      }
    });

  const refuse = () =>
    withBusy(async () => {
      await invoke('nikon_abort_pairing').catch((e: unknown) => log('abandon du pairing', errorText(e)));
      setPending(null);
      replacing.current = null;
    });

  const reconnect = (p: NikonProfile) =>
    withBusy(async () => {
      if (!sessionId || !patientId) {
        setError(NIKON_NO_SESSION);
        return;
      }
      setError(null);
      try {
        const st = await invoke<{ cameraName?: string | null }>('nikon_reconnect', { profileId: p.id, sessionId, patientId });
        setConnected({ cameraName: st?.cameraName || p.cameraName });
        await loadProfiles();
      } catch (e) {
        setError(`Reconnexion impossible: ${errorText(e)}`);
      }
    });

  const repair = (p: NikonProfile) =>
    withBusy(async () => {
      if (!sessionId || !patientId) {
        setError(NIKON_NO_SESSION_REPAIR);
        return;
      }
      setError(null);
      let addr = p.lastAddr ?? '';
      try {
        const list = (await invoke<CameraSummary[]>('nikon_scan', { windowMs: NIKON_REPAIR_SCAN_MS })) ?? [];
        const same = list.find((c) =>
          p.bonjourFullname ? c.fullname.toLowerCase() === p.bonjourFullname.toLowerCase() : c.name === p.cameraName,
        );
        if (same && same.addr) addr = same.addr;
      } catch (e) {
        log('scan du re-appairage', errorText(e));
      }
      replacing.current = p.id;
      await startPairing(addr, p.bonjourFullname ?? null, 'Re-appairage impossible: ');
    });

  const forget = (p: NikonProfile) =>
    withBusy(async () => {
      await invoke('nikon_delete_profile', { profileId: p.id }).catch((e: unknown) => log('oubli du profil', errorText(e)));
      await loadProfiles();
    });

  const disconnect = () =>
    withBusy(async () => {
      await invoke('nikon_disconnect').catch((e: unknown) => log('déconnexion', errorText(e)));
      setConnected(null);
    });

  const pairedNames = new Set(profiles.map((p) => (p.bonjourFullname ?? '').toLowerCase()).filter(Boolean));
  const offered = found.filter((c) => !pairedNames.has(c.fullname.toLowerCase()));
  const dot = connected ? 'connected' : pending ? 'pending' : 'idle';

  return (
    <div className="cap-panel" data-testid="nikon-panel">
      <div className="cap-identity">
        <span className={`cap-dot ${dot}`} />
        <strong>{identity?.hostname ?? ''}</strong>
        <span data-testid="nikon-identity">{identityLine(identity, !!connected, !!pending)}</span>
      </div>
      {error && <div className="cap-error" data-testid="nikon-error">{error}</div>}
      {loaded && profiles.length === 0 && !connected && (
        <p className="cap-hint">
          <strong>Avant le premier appairage :</strong> sur le boîtier, <strong>Menu Réseau → Options → « Désélectionner tout »</strong>, puis OK.{' '}
          Sinon Ostrel télécharge toutes les photos de la carte encore marquées pour l’envoi, y compris celles déjà transférées sur l’ordinateur.
        </p>
      )}
      {pending ? (
        <div className="cap-pin" data-testid="nikon-pin">
          <div>Code affiché à l'écran de la caméra</div>
          <div>{pending.cameraName}</div>
          <div className="cap-pin-digits">
            {splitPin(pending.pin).map((g, i) => (
              <span key={i}>{g}</span>
            ))}
          </div>
          <p>Vérifie que le PIN est identique sur la caméra avant de valider.</p>
          <button type="button" className="primary" disabled={busy} onClick={() => void confirm()}>
            Le code correspond
          </button>
          <button type="button" disabled={busy} onClick={() => void refuse()}>
            Le code ne correspond pas
          </button>
        </div>
      ) : (
        connected && (
          <div className="cap-connected" data-testid="nikon-connected">
            <span>{connected.cameraName}</span>
            <button type="button" disabled={busy} onClick={() => void disconnect()}>
              Déconnecter
            </button>
          </div>
        )
      )}
      {buffer && (
        <div className="cap-buffer">
          Récupération des photos du boîtier : {bufferCountText(buffer)}
          <div className="cap-bar">
            <div style={{ width: `${buffer.currentPct ?? 0}%` }} />
          </div>
        </div>
      )}
      {!pending && profiles.length > 0 && onOpenSdImport && (
        <button
          type="button"
          disabled={busy || sdImportOpen}
          title="Photos prises entre deux séances, reçues à la connexion du boîtier : choisir celles à ajouter à cette séance"
          onClick={onOpenSdImport}
        >
          Importer depuis la carte SD
        </button>
      )}
      {!pending && !connected && (
        <>
          {error && profiles.length > 0 && (
            <details className="cap-help">
              <summary>Connexion bloquée sur « Transfert… » ?</summary>
              Le boîtier attend d’envoyer des photos déjà marquées. Sur le boîtier : Menu Réseau → Options, « Désélectionner tout », OK, puis Connecter à
              nouveau.
            </details>
          )}
          {profiles.length > 0 && (
            <div className="cap-profiles">
              <h5>Caméras déjà appairées</h5>
              <ul>
                {profiles.map((p) => (
                  <li key={p.id} title={p.lastUsedAt ? `Dernière utilisation : ${new Date(p.lastUsedAt).toLocaleString('fr-FR')}` : undefined}>
                    <span>{p.cameraName}</span> <small>{p.lastAddr ?? ''}</small>
                    <button type="button" disabled={busy} onClick={() => void reconnect(p)}>
                      Connecter
                    </button>
                    <button type="button" disabled={busy} title="Re-appairer (recommence la procédure d'authentification PIN)" onClick={() => void repair(p)}>
                      Re-appairer
                    </button>
                    <button type="button" disabled={busy} onClick={() => void forget(p)}>
                      Oublier cette caméra
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          <button type="button" disabled={busy} onClick={() => void scan()}>
            {scanning ? 'Recherche…' : profiles.length > 0 ? 'Scanner pour ajouter une nouvelle caméra' : 'Scanner le réseau'}
          </button>
          {offered.length > 0 && (
            <ul className="cap-found">
              {offered.map((c) => (
                <li key={c.fullname || c.addr}>
                  <span>{c.name}</span> <small>{c.addr}</small>
                  <button type="button" disabled={busy} onClick={() => void pair(c)}>
                    Appairer
                  </button>
                </li>
              ))}
            </ul>
          )}
          {scanned && found.length > 0 && offered.length === 0 && <p className="cap-hint">Toutes les caméras détectées sont déjà appairées.</p>}
          {found.length === 0 && profiles.length === 0 && <p className="cap-hint">Lance un scan pour détecter ta caméra Nikon sur le réseau.</p>}
        </>
      )}
    </div>
  );
}
