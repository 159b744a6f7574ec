// The capture view of the session screen: the acquisition panel (method
// selector, the method's panel or the busy panel, orientation, progress,
// counter, shortcuts), the token's banner and name prompt, and the wait for
// photos still arriving before the method changes.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { invoke } from '../../foundation/bridge';
import { toast } from '../../foundation/toast';
import { useAuth } from '../../app/auth/AuthContext';
import {
  CHOOSER_METHODS,
  CHOOSER_TITLE,
  captureEnabledFor,
  captureIsLive,
  captureStatusSummary,
  importSummaryToast,
  isMethod,
  METHODS,
  NO_METHOD_LABEL,
  needsToken,
  ORIENTATION_METHODS,
  photoCounterLines,
  reportGate,
  SHORTCUTS,
  type CounterInput,
  type MethodId,
} from './captureRules';
import { CanonPanel } from './CanonPanel';
import { NikonBufferGallery, PlacedGallery, type GalleryHost } from './CanonCardGallery';
import { useCanonLink } from './ccapiLink';
import { rememberedMethod } from './controller';
import { CaptureBusy, DeviceNamePrompt, TakenOverBanner } from './CaptureToken';
import { FtpPanel, HotFolderPanel } from './FtpHotFolderPanels';
import { ImportPanel, OrientationSetting, ProgressBar } from './ImportPanel';
import { MobileConnectionDialog, MobilePanel, refreshMobileStatus, useMobileConnection, useMobilePairingPermission } from './MobileConnection';
import { NikonPanel } from './NikonPanel';
import { useCaptureToken, useFTPConnection, useHotFolderPath } from './pageStores';
import { captureScopeEmail } from './CaptureState';
import { useCaptureMode } from './useCaptureMode';
import { useTransfersWait } from './TransfersWait';
import type { PendingSource } from './transfersWait';
import './capture.css';

/** The signed-in account's e-mail; null for a guest or outside the account context. */
function useAccountEmail(): string | null {
  try {
    return captureScopeEmail(useAuth().user as { email?: string | null; guest?: boolean } | null);
  } catch {
    return null;
  }
}

interface Props {
  sessionId: string | null;
  patientId: string | null;
  patientName?: string;
  initialMethod?: string | null;
  counter: CounterInput;
  onError: (text: string) => void;
  refreshPhotos: () => void;
  onStatsChanged?: () => void;
  /** Filled with the controller's pending count while the view is mounted (the session screen's leave waits on it). */
  pendingRef?: MutableRefObject<PendingSource | null>;
  /** The session screen's viewer area, where a camera gallery shows. */
  galleryHost?: GalleryHost | null;
  /** Told whether a capture runs, and with which method. */
  onCaptureState?: (s: { active: boolean; method: MethodId | null; live: boolean }) => void;
}

export function CaptureView(p: Props) {
  const email = useAccountEmail();
  const token = useCaptureToken(email);
  const ftp = useFTPConnection();
  const hotFolderPath = useHotFolderPath();
  const [method, setMethod] = useState<MethodId | null>(isMethod(p.initialMethod) ? p.initialMethod : null);
  const wait = useTransfersWait();

  // Without a method handed in, the remembered one, unless the user picked
  // one while it was read (a slow read must not undo the pick).
  const picked = useRef(false);
  useEffect(() => {
    if (method) return;
    let live = true;
    void rememberedMethod((c, a) => invoke(c, a ?? {})).then((m) => {
      if (!live || picked.current) return;
      setMethod((current) => current ?? m);
    });
    return () => {
      live = false;
    };
  }, [method]);

  // While a camera gallery imports, deletes or wipes, the capture's error
  // and import-summary toasts wait for it to finish.
  const [gate] = useState(reportGate);
  const { report } = gate;
  const hostRef = useRef(p.galleryHost);
  hostRef.current = p.galleryHost;
  const onGalleryBusy = useCallback(
    (busy: boolean) => {
      hostRef.current?.onBusyChange?.(busy);
      gate.setBusy(busy);
    },
    [gate],
  );
  const galleryHost = useMemo(() => (p.galleryHost ? { ...p.galleryHost, onBusyChange: onGalleryBusy } : null), [p.galleryHost, onGalleryBusy]);
  const { onError: screenError } = p;
  const onError = useCallback((text: string) => report(() => screenError(text)), [report, screenError]);

  const enabled = captureEnabledFor(method);
  const cap = useCaptureMode({
    sessionId: p.sessionId,
    patientId: p.patientId,
    acquisitionMethod: method,
    enabled,
    onError,
    refreshPhotos: p.refreshPhotos,
    onStatsChanged: p.onStatsChanged,
    onImportComplete: (s) => {
      const t = importSummaryToast(s);
      if (t)
        report(() => toast({ title: t.title, description: t.description, variant: t.destructive ? 'destructive' : 'default', duration: t.destructive ? Infinity : undefined }));
    },
  });

  const ctl = cap.controller;

  const { pendingRef } = p;
  useEffect(() => {
    if (!pendingRef) return;
    pendingRef.current = () => ctl.getPendingTransfers();
    return () => {
      pendingRef.current = null;
    };
  }, [pendingRef, ctl]);

  const switchTo = (m: MethodId) => {
    if (m === method) return;
    picked.current = true;
    wait.run(
      () => ctl.getPendingTransfers(),
      async () => {
        await ctl.changeMethod(m);
        setMethod(m);
      },
    );
  };

  // The Nikon photo buffer's gallery, for the method "nikon".
  const [nikonGallery, setNikonGallery] = useState(false);
  const [nikonBody, setNikonBody] = useState<string | null>(null);
  useEffect(() => {
    if (method !== 'nikon') setNikonGallery(false);
  }, [method]);

  const holder = cap.blockedBy ?? token.remoteHolderName;
  const busy = !!method && needsToken(method) && !!holder;
  useMobilePairingPermission(method === 'mobile' && !holder);
  const phone = useMobileConnection();
  const canon = useCanonLink();
  const summary = captureStatusSummary(method, { ftpConnected: ftp.isConnected, mobileConnected: phone.isConnected, ccapiConnected: canon.connected, ccapiLink: canon.link });
  // The screen follows whether a capture runs (its header badge, the practice
  // software's flush at its end) and whether photos can arrive right now.
  const live = captureIsLive(method, {
    active: cap.isActive,
    ftpConnected: ftp.isConnected,
    mobileConnected: phone.isConnected,
    ccapiConnected: canon.connected,
    nikonConnected: !!nikonBody,
    hotFolderWatched: !!hotFolderPath,
  });
  const { onCaptureState } = p;
  useEffect(() => {
    onCaptureState?.({ active: cap.isActive, method, live });
  }, [onCaptureState, cap.isActive, method, live]);

  return (
    <div className="cap-view" data-testid="capture-view" data-state={cap.state} data-method={method ?? ''}>
      {token.needsNamePrompt && <DeviceNamePrompt current={token.deviceName} onSave={token.setDeviceName} />}
      {cap.takenOverBy && <TakenOverBanner name={cap.takenOverBy} onOk={cap.clearTakenOverBy} />}
      <label className="cap-method">
        <span>Mode d'acquisition</span>
        <select
          value={method ?? ''}
          disabled={cap.isLoading}
          onChange={(e) => isMethod(e.target.value) && switchTo(e.target.value)}
          data-testid="capture-method"
        >
          {!method && <option value="">{NO_METHOD_LABEL}</option>}
          {METHODS.map((m) => (
            <option key={m.id} value={m.id} title={m.description}>
              {m.label}
            </option>
          ))}
        </select>
      </label>
      {summary && <div className="cap-summary-line">{summary}</div>}
      {busy ? (
        <CaptureBusy holder={holder!} onTakeover={cap.takeoverCapture} />
      ) : (
        <>
          {method === 'ftp' && <FtpPanel />}
          {method === 'hotfolder' && <HotFolderPanel sessionId={p.sessionId} patientId={p.patientId} ready={cap.isActive} />}
          {method === 'nikon' && (
            <NikonPanel
              sessionId={p.sessionId}
              patientId={p.patientId}
              onConnectionChange={(c) => setNikonBody(c?.cameraName ?? null)}
              onOpenSdImport={() => setNikonGallery(true)}
              sdImportOpen={nikonGallery}
            />
          )}
          {method === 'import' && <ImportPanel sessionId={p.sessionId} patientId={p.patientId} onImportComplete={() => p.refreshPhotos()} />}
          {method === 'mobile' && <MobilePanel />}
          {method === 'ccapi' && (
            <CanonPanel
              sessionId={p.sessionId}
              patientId={p.patientId}
              patientName={p.patientName}
              enabled={cap.isActive}
              onDisconnect={() => void cap.stopAllServers('utilisateur')}
              refreshPhotos={p.refreshPhotos}
              onStatsChanged={p.onStatsChanged}
              onError={onError}
              galleryHost={galleryHost}
            />
          )}
          {method && ORIENTATION_METHODS.includes(method) && <OrientationSetting />}
        </>
      )}
      {cap.error && cap.state === 'error' && <div className="cap-error" data-testid="capture-error">{cap.error}</div>}
      {cap.pipeline && method !== 'import' && (
        <ProgressBar filename={cap.pipeline.filename} stage={cap.pipeline.stage} progress={cap.pipeline.progress} error={cap.pipeline.error} />
      )}
      <section className="cap-counter" data-testid="capture-counter">
        <h5>Photos capturées</h5>
        {photoCounterLines(p.counter).map((l) => (
          <div key={l}>{l}</div>
        ))}
      </section>
      <section className="cap-shortcuts">
        <h5>Raccourcis</h5>
        {SHORTCUTS.map(([k, v]) => (
          <div key={k}>
            <kbd>{k}</kbd> {v}
          </div>
        ))}
      </section>
      {nikonGallery && method === 'nikon' && (
        <PlacedGallery host={galleryHost}>
          <NikonBufferGallery
            sessionId={p.sessionId}
            patientId={p.patientId}
            deviceName={nikonBody ?? 'Nikon'}
            inline={!!galleryHost?.element}
            selectedPhotoId={galleryHost?.selectedPhotoId}
            onBusyChange={onGalleryBusy}
            onClose={() => setNikonGallery(false)}
            onImported={(row) => {
              if (galleryHost) galleryHost.onImported(row);
              else p.refreshPhotos();
            }}
          />
        </PlacedGallery>
      )}
      {wait.dialog}
    </div>
  );
}

/** The chooser shown before a new session is named. */
export function MethodChooser({ onChoose, onCancel }: { onChoose: (m: MethodId) => void; onCancel: () => void }) {
  return (
    <div className="cap-chooser-backdrop" onClick={onCancel}>
      <div className="cap-chooser" role="dialog" aria-label={CHOOSER_TITLE} onClick={(e) => e.stopPropagation()} data-testid="method-chooser">
        <h3>{CHOOSER_TITLE}</h3>
        <div className="cap-chooser-grid">
          {CHOOSER_METHODS.map((m) => (
            <div key={m.id} className="cap-chooser-card" data-method={m.id}>
              <strong>{m.label}</strong>
              <small>{m.description}</small>
              <button type="button" onClick={() => onChoose(m.id)}>
                Sélectionner
              </button>
            </div>
          ))}
        </div>
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
      </div>
    </div>
  );
}

/**
 * The method of a new session: the chooser, then for the phone method with
 * no phone connected yet the "Connexion Mobile" dialog, left on a connection
 * (ready) or on "Fermer" (cancel).
 */
export function NewSessionMethod({ onReady, onCancel }: { onReady: (m: MethodId) => void; onCancel: () => void }) {
  const [phone, setPhone] = useState(false);
  if (phone) return <MobileConnectionDialog onClose={onCancel} onMobileConnected={() => onReady('mobile')} />;
  return (
    <MethodChooser
      onCancel={onCancel}
      onChoose={(m) => {
        if (m !== 'mobile') return onReady(m);
        void refreshMobileStatus().then((connected) => (connected ? onReady(m) : setPhone(true)));
      }}
    />
  );
}
