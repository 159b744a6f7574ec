// The pairing dialog: a QR code for the mobile application's viewer, the
// paired devices, and "Oublier". Used for the tablet mirror ("viewer") and
// for a device that receives exported images ("receive").
import { useCallback, useEffect, useState } from 'react';
import QRCode from 'qrcode';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { Modal } from '../app/ui/Modal';
import { activeDevices, deviceLabel, deviceSeenText, forgetDevice, useRemoteDevices, type RemotePairing } from './remoteDevices';
import './devices.css';

export type PairingPurpose = 'viewer' | 'receive';

export const QR_SIZE = 208;
export const PAIRING_FAILED = 'Impossible de préparer l\'appairage. Vérifiez que ce PC est relié au réseau du cabinet.';

/** The pairing text as an SVG: level M, with its margin, black on white. */
export function pairingQrSvg(text: string): Promise<string> {
  return QRCode.toString(text, { type: 'svg', errorCorrectionLevel: 'M', margin: 4, width: QR_SIZE, color: { dark: '#000000ff', light: '#ffffffff' } });
}

function PairingQr({ text }: { text: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    pairingQrSvg(text).then(
      (svg) => live && setSrc(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
      (e: unknown) => logger.warn('[Tablette] QR code impossible :', errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [text]);
  return src ? <img className="dv-qr" src={src} width={QR_SIZE} height={QR_SIZE} alt="QR code d'appairage" data-qr={text} /> : <div className="dv-qr dv-qr-wait">Préparation du QR code…</div>;
}

export function PairingDialog({ purpose = 'viewer', onClose }: { purpose?: PairingPurpose; onClose: () => void }) {
  const devices = useRemoteDevices();
  const [pairing, setPairing] = useState<RemotePairing | null>(null);
  const [failed, setFailed] = useState(false);
  const create = useCallback(() => {
    setFailed(false);
    setPairing(null);
    invoke<RemotePairing>('remote_pairing_create').then(setPairing, (e: unknown) => {
      logger.warn('[Tablette] appairage impossible :', errorText(e));
      setFailed(true);
    });
  }, []);
  useEffect(create, [create]);
  const paired = !!pairing && devices.some((d) => d.id === pairing.deviceId && d.status === 'active');
  const active = activeDevices(devices);
  const title = purpose === 'receive' ? 'Associer un appareil' : 'Afficher sur une tablette';
  const intro =
    purpose === 'receive'
      ? "Associez un téléphone ou une tablette pour y envoyer les images de l'export, dans sa galerie. "
      : "Affichez la photo ouverte sur un téléphone ou une tablette, avec la galerie de la séance, et dessinez dessus en direct. ";
  return (
    <Modal onClose={onClose} label={title} width={460}>
      <div className="dv-pairing" data-testid="pairing-dialog">
        <h2>{title}</h2>
        <p className="dv-intro">
          {intro}
          Dans l'appli Ostrel, touchez « Visionneuse » puis scannez ce QR code.
        </p>
        {failed ? (
          <div className="dv-error" role="alert">
            <p>{PAIRING_FAILED}</p>
            <button type="button" onClick={create}>
              Réessayer
            </button>
          </div>
        ) : paired ? (
          <div className="dv-paired">
            <p>Appareil appairé.</p>
            <button type="button" onClick={create}>
              Appairer un autre appareil
            </button>
          </div>
        ) : pairing ? (
          <div className="dv-code">
            <PairingQr text={pairing.qr} />
            <p className="dv-hint">Valable 10 minutes, pour un seul appareil.</p>
          </div>
        ) : (
          <div className="dv-qr dv-qr-wait">Préparation du QR code…</div>
        )}
        <h3>Appareils appairés</h3>
        {active.length === 0 ? (
          <p className="dv-empty">Aucun appareil pour l'instant.</p>
        ) : (
          <ul className="dv-list">
            {active.map((d) => (
              <li key={d.id} data-device-id={d.id}>
                <span className={d.connected ? 'dv-dot on' : 'dv-dot'} aria-hidden />
                <span className="dv-name">{deviceLabel(d)}</span>
                <span className="dv-seen">
                  {deviceSeenText(d)}
                  {purpose === 'receive' && !d.canReceive ? ' · appli à mettre à jour pour recevoir' : ''}
                </span>
                <button type="button" onClick={() => void forgetDevice(d.id)}>
                  Oublier
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="dv-actions">
          <button type="button" onClick={onClose}>
            Fermer
          </button>
        </div>
      </div>
    </Modal>
  );
}

/** The session share menu's tablet entry, and the share button's dot while devices view. */
export function TabletMenuEntry({ viewing, onOpen }: { viewing: number; onOpen: () => void }) {
  return (
    <button type="button" role="menuitem" className="dv-menu-entry" onClick={onOpen}>
      <span>Afficher sur une tablette</span>
      <small>{viewing > 0 ? `Connectée (${viewing}) · photo affichée, galerie, dessin` : 'Photo affichée, galerie de la séance et dessin'}</small>
    </button>
  );
}

export function TabletDot({ viewing }: { viewing: number }) {
  if (viewing <= 0) return null;
  return <span className="dv-share-dot" title={`Tablette connectée (${viewing})`} aria-label={`Tablette connectée (${viewing})`} />;
}
