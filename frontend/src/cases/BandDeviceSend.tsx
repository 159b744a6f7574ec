// The composition band's "Envoyer au téléphone": the band's photos, read
// again, rendered without watermark, names or anonymisation and handed to a
// paired device; the band then shows where that send stands.
import { useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { useExport, type ExportPhoto } from '../export/ExportContext';
import { DeviceMenu, SendState } from '../export/DeviceMenu';
import type { StartSettings } from '../export/rules';

type Device = { deviceId: string; batchId: string; deviceName: string };

export function bandPreparingText(deviceName: string): string {
  return `Préparation des images pour ${deviceName || "l'appareil"}…`;
}

export function BandDeviceSend({ photoIds }: { photoIds: string[] }) {
  const ex = useExport();
  const [sent, setSent] = useState<Device | null>(null);
  const [error, setError] = useState<string | null>(null);
  const b = ex.currentBatch;
  const ours = !!sent && b.sendTo?.batchId === sent.batchId;

  const send = async (recipe: (base: StartSettings) => StartSettings, device: Device) => {
    setError(null);
    if (b.isComplete) ex.resetBatch();
    setSent(device);
    try {
      const fresh = await invoke<ExportPhoto[]>('photo_get_by_ids', { photoIds });
      await ex.startExport(photoIds, recipe(ex.currentRecipe), '', false, 'add_suffix', {
        sansHabillage: true,
        drawingsAllowed: true,
        sendToDevice: device,
        photos: Array.isArray(fresh) ? fresh : undefined,
      });
    } catch (e) {
      logger.warn('[Envoi] envoi de la bande impossible :', errorText(e));
      setSent(null);
      setError(`Envoi impossible : ${errorText(e) || 'erreur inconnue'}`);
    }
  };

  const items = ours ? b.itemIds.map((id) => ex.queue.find((q) => q.id === id)).filter((q): q is NonNullable<typeof q> => !!q) : [];
  const firstError = items.find((i) => i.status === 'failed')?.errorMessage ?? null;
  return (
    <div className="case-band-send" data-testid="band-device-send">
      <DeviceMenu disabled={photoIds.length === 0 || (ours && !b.isComplete)} onSend={(r, d) => void send(r, d)} />
      {sent && !ours && !error && <span className="muted">{bandPreparingText(sent.deviceName)}</span>}
      {ours && !b.isComplete && <span className="muted">{bandPreparingText(sent!.deviceName)}</span>}
      {ours && b.isComplete && (
        <>
          <SendState batchId={sent!.batchId} deviceName={sent!.deviceName} rendered={b.completedCount} renderFailed={b.failedCount} firstError={firstError} />
          <button
            type="button"
            onClick={() => {
              ex.resetBatch();
              setSent(null);
            }}
          >
            Fermer
          </button>
        </>
      )}
      {error && <span className="exp-error">{error}</span>}
    </div>
  );
}
