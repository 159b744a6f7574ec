// The practice-software send button of the session screen: whether it shows
// for this patient, what was already sent (read again every 15 s), the send
// itself, and the flushes at the end of a capture and when leaving.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';

export interface PushButton {
  visible: boolean;
  label: string;
}

export interface PushReport {
  results?: { ok?: boolean; message?: string | null }[];
}

/** The toast of a send report. */
export function pushReportToast(r: PushReport | null | undefined): { title: string; description?: string; variant?: 'destructive' } {
  const results = r?.results ?? [];
  const messages = results.map((x) => x.message).filter((m): m is string => !!m);
  if (!messages.length)
    return { title: 'Aucune photo envoyée', description: "Ces photos n'ont pas de logiciel de gestion destinataire sur ce poste.", variant: 'destructive' };
  const failed = results.some((x) => !x.ok);
  return {
    title: messages[0],
    ...(messages.length > 1 ? { description: messages.slice(1).join(' · ') } : {}),
    ...(failed ? { variant: 'destructive' as const } : {}),
  };
}

export const PUSH_STATUS_EVERY_MS = 15_000;

export function usePracticeSoftwarePush(patientId: string | null, sessionId: string | null, photoIds: string[]) {
  const [button, setButton] = useState<PushButton | null>(null);
  const [status, setStatus] = useState<Record<string, unknown>>({});
  const [sending, setSending] = useState(false);
  const lastJson = useRef('');
  const idsKey = photoIds.join('|');
  const ids = useRef(photoIds);
  ids.current = photoIds;

  useEffect(() => {
    let cancelled = false;
    setButton(null);
    if (!patientId) return;
    invoke<PushButton>('vdds_push_button', { patientId }).then(
      (b) => {
        if (!cancelled) setButton(b && b.visible ? { visible: true, label: String(b.label ?? '') } : null);
      },
      (e: unknown) => logger.debug('[SessionEditor] bouton logiciel de gestion indisponible', errorText(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [patientId]);

  const readStatus = useCallback(async () => {
    if (!ids.current.length) return;
    try {
      const s = await invoke<Record<string, unknown>>('vdds_push_status', { photoIds: ids.current });
      const text = JSON.stringify(s ?? {});
      if (text !== lastJson.current) {
        lastJson.current = text;
        setStatus(s ?? {});
      }
    } catch (e) {
      logger.debug('[SessionEditor] état des envois indisponible', errorText(e));
    }
  }, []);
  useEffect(() => {
    if (!idsKey) return;
    void readStatus();
    const t = setInterval(() => void readStatus(), PUSH_STATUS_EVERY_MS);
    return () => clearInterval(t);
  }, [idsKey, readStatus]);

  // Leaving the session (or changing it) flushes what the bridge kept for it.
  useEffect(() => {
    if (!sessionId) return;
    return () => {
      invoke('vdds_push_flush', { reason: 'sessionExit', sessionId }).catch(() => undefined);
    };
  }, [sessionId]);

  const send = useCallback(async (photoIds: string[]) => {
    setSending(true);
    try {
      const r = await invoke<PushReport>('vdds_push_send', { photoIds });
      toast(pushReportToast(r));
    } catch (e) {
      toast({ title: 'Envoi vers le logiciel de gestion impossible', description: errorText(e), variant: 'destructive' });
    } finally {
      setSending(false);
      void readStatus();
    }
  }, [readStatus]);

  const flushCaptureEnd = useCallback(() => {
    logger.info('[SessionEditor] fin de capture : envoi différé au logiciel de gestion', { reason: 'captureEnd', sessionId });
    invoke('vdds_push_flush', { reason: 'captureEnd', sessionId }).catch(() => undefined);
  }, [sessionId]);

  return { button, status, sending, send, flushCaptureEnd };
}
