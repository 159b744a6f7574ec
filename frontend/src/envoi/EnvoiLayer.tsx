// The case-sending screens mounted by the layout: the receiving dialog
// (window event `envoi:recevoir`) and "Mes envois" (its own window event,
// from the user menu).
import { useEffect, useState } from 'react';
import { useSync } from '../sync/SyncProvider';
import { WindowEvents } from '../foundation/events';
import { MySendingsDialog } from './MySendingsDialog';
import { ReceiveDialog } from './ReceiveDialog';
import { useAuthOrNull, useOpenCase } from './envoiShared';
import { MY_SENDINGS_EVENT } from './envoiRules';

export function EnvoiLayer() {
  const auth = useAuthOrNull();
  const openCase = useOpenCase();
  const [receiving, setReceiving] = useState(false);
  const [mine, setMine] = useState(false);
  const practitionerId = auth && !auth.isGuest ? (auth.user?.practitioner?.id ?? null) : null;
  useEffect(() => {
    const onReceive = () => setReceiving(true);
    const onMine = () => setMine(true);
    window.addEventListener(WindowEvents.envoiReceive, onReceive);
    window.addEventListener(MY_SENDINGS_EVENT, onMine);
    return () => {
      window.removeEventListener(WindowEvents.envoiReceive, onReceive);
      window.removeEventListener(MY_SENDINGS_EVENT, onMine);
    };
  }, []);
  return (
    <>
      {receiving && <ReceiveDialog onClose={() => setReceiving(false)} openCase={openCase} />}
      {mine && practitionerId && <MySendingsDialog practitionerId={practitionerId} onClose={() => setMine(false)} />}
    </>
  );
}

/** The user menu's "Mes envois": practitioner accounts, while the office server is active. */
export function useMySendingsOffered(): boolean {
  const auth = useAuthOrNull();
  const sync = useSync();
  return !!auth && !auth.isGuest && !!auth.user?.practitioner?.id && sync.receiverActif;
}
