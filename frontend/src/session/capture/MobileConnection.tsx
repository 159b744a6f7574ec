// The phone side of capture: which phone is connected to the port-9001
// server (MobileConnection, one for the page), the permission to pair a phone
// while the capture view shows the method "mobile", the mobile panel with this
// workstation's QR code, and the dialog shown when a mobile session starts
// with no phone yet.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import QRCode from 'qrcode';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { shellFetch } from '../../foundation/shellHttp';

export const MOBILE_STATUS_URL = 'http://127.0.0.1:9001/status';
export const MOBILE_PORT = 9001;

export interface ConnectedMobile {
  deviceId: string | null;
  deviceName: string | null;
  model: string | null;
  os: string | null;
  ipAddress: string | null;
  connectedAt: string;
}
export interface MobileState extends Omit<ConnectedMobile, 'connectedAt'> {
  isConnected: boolean;
  connectedAt: string | null;
}
export interface NetworkInfo {
  host: string;
  port: number;
  mac: string;
  pcName: string;
}

const NOT_CONNECTED: MobileState = { isConnected: false, deviceId: null, deviceName: null, model: null, os: null, ipAddress: null, connectedAt: null };

type Listener = () => void;
let state: MobileState = NOT_CONNECTED;
let started = false;
const listeners = new Set<Listener>();
/** The status is read through the shell: the page's own rules refuse plain http. */
const STATUS_CONNECT_MS = 2000;
const readStatus = (u: string) => shellFetch(u, { method: 'GET', cache: 'no-store', connectTimeout: STATUS_CONNECT_MS });
let fetchStatus: (url: string) => Promise<Response> = readStatus;

function setState(next: MobileState): void {
  state = next;
  listeners.forEach((l) => l());
}

const str = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

function fromPayload(p: Record<string, unknown> | null | undefined): MobileState {
  const o = p ?? {};
  return {
    isConnected: true,
    deviceId: str(o.deviceId),
    deviceName: str(o.deviceName),
    model: str(o.model),
    os: str(o.os),
    ipAddress: str(o.ipAddress),
    connectedAt: str(o.connectedAt) ?? new Date().toISOString(),
  };
}

let inFlight: Promise<boolean> | null = null;

/** Asks the port-9001 server who is connected; true when a phone is. Callers at the same moment share one request. */
export function refreshMobileStatus(): Promise<boolean> {
  if (!inFlight) {
    inFlight = askStatus().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}

async function askStatus(): Promise<boolean> {
  try {
    const r = await fetchStatus(MOBILE_STATUS_URL);
    if (!r.ok) return false;
    const body = (await r.json()) as { success?: unknown; data?: Record<string, unknown> };
    const data = body?.data;
    if (!body?.success || !data || typeof data !== 'object' || !('isConnected' in data)) return false;
    if (data.isConnected === true) {
      setState(fromPayload(data));
      return true;
    }
    setState(NOT_CONNECTED);
    return false;
  } catch (e) {
    logger.warn('[MobileConnection] Serveur non disponible:', errorText(e));
    return false;
  }
}

/** Starts following the phone once per page. */
export function startMobileConnection(): void {
  if (started) return;
  started = true;
  listenSafe<Record<string, unknown>>('mobile:connected', (e) => setState(fromPayload(e.payload)));
  listenSafe('mobile:disconnected', () => setState(NOT_CONNECTED));
  void refreshMobileStatus();
}

/** Test helper: forget the phone and hand in the status fetch. */
export function resetMobileConnection(f?: (url: string) => Promise<Response>): void {
  started = false;
  inFlight = null;
  state = NOT_CONNECTED;
  fetchStatus = f ?? readStatus;
}

export function MobileConnectionProvider({ children }: { children?: ReactNode }) {
  useEffect(() => startMobileConnection(), []);
  return <>{children}</>;
}

export function useMobileConnection() {
  useEffect(() => startMobileConnection(), []);
  const s = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
  const connectedMobile: ConnectedMobile | null = s.isConnected
    ? { deviceId: s.deviceId, deviceName: s.deviceName, model: s.model, os: s.os, ipAddress: s.ipAddress, connectedAt: s.connectedAt ?? '' }
    : null;
  return { ...s, isMobileConnected: s.isConnected, connectedMobile, refreshStatus: refreshMobileStatus };
}

/** The QR code's text: what the phone needs to reach this workstation. */
export function qrPayload(n: NetworkInfo): string {
  return JSON.stringify({ host: n.host, port: n.port, mac: n.mac, pcName: n.pcName });
}

/** The "Copier" text of the dialog. */
export function clipboardText(n: NetworkInfo): string {
  return `Serveur: ${n.host}:${n.port}\nPC: ${n.pcName}`;
}

/** The "Appareil" line only when the name says more than the model. */
export function showDeviceName(m: { deviceName: string | null; model: string | null }): boolean {
  if (!m.deviceName) return false;
  return !m.model || m.deviceName.toLowerCase() !== m.model.toLowerCase();
}

/** The code as an SVG, error correction M with a margin, light modules on a dark ground. */
export async function qrSvg(text: string, size: number): Promise<string> {
  return QRCode.toString(text, { type: 'svg', errorCorrectionLevel: 'M', margin: 4, width: size, color: { dark: '#ffffffff', light: '#1f2937ff' } });
}

export function QrCode({ text, size }: { text: string; size: number }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    qrSvg(text, size).then(
      (svg) => live && setSrc(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
      (e: unknown) => logger.warn('[MobileConnection] QR code impossible', errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [text, size]);
  if (!src) return <div className="cap-qr" style={{ width: size, height: size }} />;
  return <img className="cap-qr" src={src} width={size} height={size} alt="QR Code" data-testid="mobile-qr" data-qr={text} />;
}

function useNetworkInfo(ask: boolean): { info: NetworkInfo | null; failed: boolean } {
  const [info, setInfo] = useState<NetworkInfo | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!ask) return;
    let live = true;
    setFailed(false);
    invoke<NetworkInfo>('get_network_info', { port: MOBILE_PORT }).then(
      (n) => live && setInfo(n),
      (e: unknown) => {
        logger.warn('[MobileConnection] informations réseau indisponibles', errorText(e));
        if (live) {
          setInfo(null);
          setFailed(true);
        }
      },
    );
    return () => {
      live = false;
    };
  }, [ask]);
  return { info, failed };
}

/**
 * Phone pairing is allowed only while the capture view shows the method
 * "mobile" and no other workstation holds the capture token.
 */
export function useMobilePairingPermission(allowed: boolean): void {
  const sent = useRef<boolean | null>(null);
  useEffect(() => {
    if (sent.current === allowed) return;
    sent.current = allowed;
    invoke('mobile_set_pairing_allowed', { allowed }).catch(() => undefined);
  }, [allowed]);
  useEffect(
    () => () => {
      if (sent.current) invoke('mobile_set_pairing_allowed', { allowed: false }).catch(() => undefined);
      sent.current = null;
    },
    [],
  );
}

/** The panel of the method "mobile". */
export function MobilePanel() {
  const m = useMobileConnection();
  const { info } = useNetworkInfo(!m.isConnected);
  if (m.isConnected) {
    return (
      <div className="cap-panel" data-testid="mobile-panel" data-connected="true">
        <strong className="cap-ok">Connecté</strong>
        <dl className="cap-facts">
          {showDeviceName(m) && (
            <>
              <dt>Appareil</dt>
              <dd>{m.deviceName}</dd>
            </>
          )}
          <dt>Modèle</dt>
          <dd>{m.model}</dd>
          <dt>Système</dt>
          <dd>{m.os}</dd>
          <dt>IP</dt>
          <dd>{m.ipAddress}</dd>
        </dl>
      </div>
    );
  }
  return (
    <div className="cap-panel" data-testid="mobile-panel" data-connected="false">
      <span className="muted">En attente...</span>
      {info && <QrCode text={qrPayload(info)} size={160} />}
      <p>Scannez le QR Code depuis l'application mobile pour vous connecter</p>
    </div>
  );
}

/** "Connexion Mobile": shown when a mobile session starts with no phone. */
export function MobileConnectionDialog({ onMobileConnected, onClose }: { onMobileConnected: (m: ConnectedMobile) => void; onClose: () => void }) {
  const m = useMobileConnection();
  const [checked, setChecked] = useState<boolean | null>(null);
  const [copied, setCopied] = useState(false);
  const { info, failed } = useNetworkInfo(checked === false && !m.isConnected);
  const told = useRef(false);

  useEffect(() => {
    let live = true;
    void refreshMobileStatus().then((c) => live && setChecked(c));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (m.connectedMobile && !told.current) {
      told.current = true;
      onMobileConnected(m.connectedMobile);
    }
  }, [m.connectedMobile, onMobileConnected]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    if (!info) return;
    navigator.clipboard?.writeText(clipboardText(info)).then(
      () => setCopied(true),
      (e: unknown) => logger.warn('[MobileConnection] copie impossible', errorText(e)),
    );
  };

  return (
    <div className="cap-chooser-backdrop" onClick={onClose}>
      <div className="cap-chooser" role="dialog" aria-label="Connexion Mobile" onClick={(e) => e.stopPropagation()} data-testid="mobile-dialog">
        <h3>Connexion Mobile</h3>
        {failed ? (
          <div className="cap-error">
            <p>Impossible de récupérer les informations réseau</p>
            <button type="button" onClick={() => window.location.reload()}>
              Réessayer
            </button>
          </div>
        ) : !info ? (
          <p className="muted">Chargement des informations réseau...</p>
        ) : (
          <>
            <QrCode text={qrPayload(info)} size={200} />
            <div>
              <strong>Serveur:</strong> {`${info.host}:${info.port}`}
            </div>
            <div>
              <strong>PC:</strong> {info.pcName}
            </div>
            <button type="button" onClick={copy}>
              {copied ? 'Copié !' : 'Copier'}
            </button>
            <h4>Comment se connecter :</h4>
            <ol>
              <li>
                Ouvrez l'application <strong>Ostrel</strong> sur votre mobile
              </li>
              <li>
                Appuyez sur <strong>Scanner QR Code</strong>
              </li>
              <li>Scannez ce QR Code avec votre mobile</li>
            </ol>
            <p className="muted">En attente de connexion...</p>
          </>
        )}
        <button type="button" onClick={onClose}>
          Fermer
        </button>
      </div>
    </div>
  );
}
