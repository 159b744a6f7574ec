// The what's-new toast, once per run, once a signed-in user's working screens
// show and nothing else is being announced.
import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { bridge, errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet, storageSet, StorageKeys } from '../../foundation/storage';
import { currentToasts, subscribeToasts, toast, type ToastItem } from '../../foundation/toast';
import { whatsNewSettled, whatsNewVersion } from './releases';

const showing = (list: ToastItem[]) => list.some((t) => t.open);

/** Whether a toast shows now. */
function useToastShowing(): boolean {
  const [open, setOpen] = useState(() => showing(currentToasts()));
  useEffect(() => subscribeToasts((list) => setOpen(showing(list))), []);
  return open;
}

interface Props {
  /** Set once the toast is no longer owed: kept by the root, so that it stays set for the whole run. */
  done: MutableRefObject<boolean>;
  screensShown: boolean;
  guest: boolean;
  /** A received package is looked for or opened. */
  waiting: boolean;
  onOpen: () => void;
}

export function WhatsNew({ done, screensShown, guest, waiting, onOpen }: Props) {
  const toastShowing = useToastShowing();
  // undefined until read; null when it could not be.
  const [version, setVersion] = useState<string | null | undefined>(undefined);
  const asked = useRef(false);
  const open = useRef(onOpen);
  open.current = onOpen;
  useEffect(() => {
    if (!screensShown || guest || asked.current) return;
    asked.current = true;
    (async () => {
      try {
        setVersion((await bridge()?.app.getVersion()) ?? null);
      } catch (e) {
        logger.warn('[App] Vérification version nouveautés impossible:', errorText(e));
        setVersion(null);
      }
    })();
  }, [screensShown, guest]);
  useEffect(() => {
    if (done.current) return;
    const o = { version, screensShown, guest, waiting: waiting || toastShowing };
    if (!whatsNewSettled(o)) return;
    done.current = true;
    const shown = whatsNewVersion({ ...o, lastSeen: storageGet(StorageKeys.lastSeenVersion) });
    if (!shown) return;
    toast({
      title: `Quoi de neuf dans Ostrel ${shown}`,
      description: 'Découvrez ce qui change pour vous.',
      action: { label: 'Voir les nouveautés', altText: 'Voir les nouveautés', onClick: () => open.current() },
      onClose: () => storageSet(StorageKeys.lastSeenVersion, shown),
    });
  }, [done, version, screensShown, guest, waiting, toastShowing]);
  return null;
}
