// The capture mode controller as a hook of the session screen: one
// controller per screen, fed the screen's inputs on every render.
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import { centralClaim, centralRelease, centralTakeover, startCentralHeartbeat } from './centralToken';
import { CaptureModeController, type ControllerCallbacks, type ControllerDeps } from './controller';
import { chosenHotFolder, ftpStore } from './pageStores';
import type { MethodId } from './captureRules';

export function pageControllerDeps(): ControllerDeps {
  return {
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    listen: (event, handler) => listenSafe(event, (e) => handler(e.payload)),
    central: { claim: centralClaim, takeover: centralTakeover, startHeartbeat: startCentralHeartbeat, release: centralRelease },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    toast: (t) => toast({ title: t.title, description: t.description, variant: t.destructive ? 'destructive' : 'default', duration: t.durationMs }),
    hotFolderPath: chosenHotFolder,
    onFtpServerInfo: (info) => ftpStore.set({ serverInfo: info }),
    log: { info: (m, d) => logger.info(m, d), warn: (m, d) => logger.warn(m, d) },
  };
}

export interface CaptureModeInputs extends ControllerCallbacks {
  sessionId: string | null;
  patientId: string | null;
  acquisitionMethod: MethodId | null;
  enabled: boolean;
}

export function useCaptureMode(o: CaptureModeInputs, deps?: ControllerDeps) {
  const ctl = useMemo(() => new CaptureModeController(deps ?? pageControllerDeps()), []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(
    (l) => ctl.subscribe(l),
    () => ctl.state,
  );
  useEffect(() => {
    ctl.revive();
    return () => ctl.dispose();
  }, [ctl]);
  const cbRef = useRef<ControllerCallbacks>(o);
  cbRef.current = o;
  useEffect(() => {
    ctl.setCallbacks({
      onPhotoReceived: (r) => cbRef.current.onPhotoReceived?.(r),
      onError: (t) => cbRef.current.onError?.(t),
      refreshPhotos: () => cbRef.current.refreshPhotos?.(),
      onStatsChanged: () => cbRef.current.onStatsChanged?.(),
      onImportComplete: (s) => cbRef.current.onImportComplete?.(s),
    });
  }, [ctl]);
  useEffect(() => {
    ctl.setInputs({ sessionId: o.sessionId, patientId: o.patientId, method: o.acquisitionMethod, enabled: o.enabled });
  }, [ctl, o.sessionId, o.patientId, o.acquisitionMethod, o.enabled]);
  return {
    ...state,
    controller: ctl,
    isActive: state.state === 'active',
    isLoading: state.state === 'starting' || state.state === 'stopping',
    canReceivePhotos: state.state === 'active',
    startSession: () => ctl.startSession(),
    stopSession: () => ctl.stopSession(),
    stopAllServers: (reason?: string) => ctl.stopAllServers(reason),
    takeoverCapture: (force: boolean) => ctl.takeoverCapture(force),
    clearTakenOverBy: () => ctl.clearTakenOverBy(),
    getPendingTransfers: () => ctl.getPendingTransfers(),
  };
}

export type CaptureMode = ReturnType<typeof useCaptureMode>;
