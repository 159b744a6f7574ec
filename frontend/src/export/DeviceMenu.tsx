// "Envoyer au téléphone": the chosen photos rendered and handed to a paired
// phone's or tablet's outbox, and the state of that send under the preview.
import { useEffect, useRef, useState } from 'react';
import { PairingDialog } from '../devices/PairingDialog';
import { cancelOutboxBatch, refreshDevices, useOutboxBatches, useRemoteDevices, type OutboxBatch, type RemoteDeviceInfo } from '../devices/remoteDevices';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { uuid } from '../foundation/uuid';
import { QUALITY_CHOICES, type StartSettings } from './rules';

export const PHONE_FORMAT_KEY = 'ostrel.export.phoneFormat';
export const LAST_DEVICE_KEY = 'ostrel.export.lastDevice';

export interface OutputPreset {
  id: string;
  name: string;
  group: string;
  width: number;
  height: number;
}

export interface PhoneFormat {
  size: string;
  quality: number;
}

export function readPhoneFormat(raw: string | null): PhoneFormat {
  try {
    const o = JSON.parse(raw ?? 'null') as { size?: unknown; quality?: unknown } | null;
    const quality = QUALITY_CHOICES.some((q) => q.value === o?.quality) ? (o!.quality as number) : 100;
    return { size: typeof o?.size === 'string' && o.size ? o.size : 'real', quality };
  } catch {
    return { size: 'real', quality: 100 };
  }
}

/** The recipe of a send: JPEG at the chosen quality, boxed in the chosen format or at full size, never enlarged. */
export function sendRecipe(base: StartSettings, f: PhoneFormat, presets: OutputPreset[]): StartSettings {
  const preset = presets.find((p) => p.id === f.size);
  return preset
    ? { ...base, format: 'jpeg', quality: f.quality, scaleMode: 'fit_box', scaleValue: preset.width, scaleHeight: preset.height, noUpscale: true }
    : { ...base, format: 'jpeg', quality: f.quality, scaleMode: 'none', scaleValue: null, scaleHeight: null, noUpscale: true };
}

export function deviceDisplayName(d: Pick<RemoteDeviceInfo, 'label' | 'deviceName' | 'model'>): string {
  return d.label || d.deviceName || d.model || 'Appareil';
}

/** Devices offered: pending ones hidden, the last chosen first, then the connected ones. */
export function orderDevices(list: RemoteDeviceInfo[], lastId: string | null): RemoteDeviceInfo[] {
  const shown = list.filter((d) => d.status !== 'pending');
  const rank = (d: RemoteDeviceInfo) => (d.id === lastId ? 0 : d.connected ? 1 : 2);
  return shown.map((d, i) => ({ d, i })).sort((a, b) => rank(a.d) - rank(b.d) || a.i - b.i).map((x) => x.d);
}

function seenText(d: RemoteDeviceInfo): string {
  if (d.connected) return 'Connecté';
  const t = d.lastSeen ? new Date(d.lastSeen) : null;
  if (!t || Number.isNaN(t.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `Vu le ${p(t.getDate())}/${p(t.getMonth() + 1)} ${p(t.getHours())}:${p(t.getMinutes())}`;
}

const s = (n: number) => (n > 1 ? 's' : '');

/** The text and hint of a finished render handed to a device. */
export function sendStateText(b: OutboxBatch | null, rendered: number, device: string, firstError: string | null): { text: string; hint: string | null; state: string } {
  const state = b?.state ?? (rendered === 0 ? 'failed' : 'sending');
  const name = device || "l'appareil";
  const saved = b?.saved ?? 0;
  const total = b?.total ?? rendered;
  const failed = b?.failed ?? 0;
  switch (state) {
    case 'done':
      return { state, text: `${saved} photo${s(saved)} enregistrée${s(saved)} sur ${name}`, hint: null };
    case 'waiting':
      return { state, text: `En attente : ouvrez Ostrel sur ${name}`, hint: "L'envoi part dès l'ouverture de l'appli, 24 h au plus." };
    case 'partial':
      return {
        state,
        text: `${failed} photo${s(failed)} non enregistrée${s(failed)} sur ${name}`,
        hint:
          b?.reason === 'permission'
            ? "Autorisez Ostrel à ajouter des photos dans les réglages de l'appareil, puis rouvrez l'appli : l'envoi reprend."
            : b?.reason === 'storage'
              ? "Mémoire de l'appareil pleine : libérez de la place, puis rouvrez l'appli."
              : "Le transfert a échoué. Il reprend à la prochaine ouverture de l'appli Ostrel.",
      };
    case 'expired':
      return { state, text: `Envoi abandonné : Ostrel n'a pas été ouvert sur ${name} en 24 h`, hint: null };
    case 'cancelled':
      return { state, text: 'Envoi annulé', hint: null };
    case 'failed':
      return { state, text: "Aucune image n'a pu être préparée pour l'envoi", hint: firstError };
    default:
      return { state: 'sending', text: `Envoi à ${name} : ${saved} / ${total}`, hint: null };
  }
}

export function DeviceMenu({ disabled, onSend }: { disabled: boolean; onSend: (recipe: (base: StartSettings) => StartSettings, device: { deviceId: string; batchId: string; deviceName: string }) => void }) {
  const [open, setOpen] = useState(false);
  const [pairing, setPairing] = useState(false);
  return (
    <div className="exp-device">
      <button type="button" disabled={disabled} title="Envoyer les images dans la galerie d'un téléphone ou d'une tablette" onClick={() => setOpen(!open)}>
        Envoyer au téléphone
      </button>
      {open && (
        <DeviceMenuPanel
          onClose={() => setOpen(false)}
          onPair={() => {
            setOpen(false);
            setPairing(true);
          }}
          onSend={(r, d) => {
            setOpen(false);
            onSend(r, d);
          }}
        />
      )}
      {pairing && <PairingDialog purpose="receive" onClose={() => setPairing(false)} />}
    </div>
  );
}

function DeviceMenuPanel({ onClose, onPair, onSend }: { onClose: () => void; onPair: () => void; onSend: Parameters<typeof DeviceMenu>[0]['onSend'] }) {
  const devices = useRemoteDevices();
  const [presets, setPresets] = useState<OutputPreset[]>([]);
  const [fmt, setFmt] = useState(() => readPhoneFormat(storageGet(PHONE_FORMAT_KEY)));
  const [renaming, setRenaming] = useState<{ id: string; label: string } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    invoke<OutputPreset[]>('output_preset_list').then((p) => setPresets(p ?? []), () => setPresets([]));
  }, []);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !renaming) onClose();
    };
    document.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [onClose, renaming]);
  const choose = (f: PhoneFormat) => {
    setFmt(f);
    storageSet(PHONE_FORMAT_KEY, JSON.stringify(f));
  };
  const rename = async () => {
    if (!renaming) return;
    const r = renaming;
    setRenaming(null);
    try {
      await invoke('remote_device_rename', { id: r.id, label: r.label.trim().slice(0, 60) });
    } catch (e) {
      logger.warn(`[Envoi] Renommage impossible : ${errorText(e)}`);
    }
    await refreshDevices();
  };
  const groups: [string, string][] = [
    ['instagram', 'Instagram'],
    ['facebook', 'Facebook'],
    ['x', 'X'],
    ['print', 'Impression'],
  ];
  const list = orderDevices(devices, storageGet(LAST_DEVICE_KEY));
  return (
    <div className="exp-device-menu" ref={ref} data-testid="export-device-menu">
      <div className="exp-field">
        Taille
        <select value={fmt.size} onChange={(e) => choose({ ...fmt, size: e.target.value })} aria-label="Taille">
          <option value="real">Taille réelle</option>
          {groups.map(([g, label]) => (
            <optgroup key={g} label={label}>
              {presets
                .filter((p) => p.group === g)
                .map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name.replace(/^.*?—\s*/, '')} {p.width}×{p.height}
                  </option>
                ))}
            </optgroup>
          ))}
        </select>
      </div>
      <div className="exp-seg">
        {QUALITY_CHOICES.map((q) => (
          <button key={q.value} type="button" className={fmt.quality === q.value ? 'on' : ''} onClick={() => choose({ ...fmt, quality: q.value })}>
            {q.label}
          </button>
        ))}
      </div>
      {list.length === 0 ? (
        <p className="hint">Aucun appareil associé. Touchez VISIONNEUSE dans l'appli Ostrel de l'appareil, puis scannez le QR code « Associer un appareil ».</p>
      ) : (
        <ul className="exp-device-list">
          {list.map((d) => (
            <li key={d.id} className={d.canReceive ? '' : 'disabled'}>
              {renaming?.id === d.id ? (
                <input
                  autoFocus
                  maxLength={60}
                  value={renaming.label}
                  onChange={(e) => setRenaming({ id: d.id, label: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void rename();
                    if (e.key === 'Escape') setRenaming(null);
                  }}
                />
              ) : (
                <button
                  type="button"
                  disabled={!d.canReceive}
                  onClick={() => {
                    storageSet(LAST_DEVICE_KEY, d.id);
                    onSend((base) => sendRecipe(base, fmt, presets), { deviceId: d.id, batchId: uuid(), deviceName: deviceDisplayName(d) });
                  }}
                >
                  <strong>{deviceDisplayName(d)}</strong>
                  <span className="hint">{seenText(d)}</span>
                  {!d.canReceive && <span className="hint">Mettez à jour l'appli Ostrel pour recevoir des photos</span>}
                </button>
              )}
              <button type="button" aria-label="Renommer" onClick={() => setRenaming({ id: d.id, label: deviceDisplayName(d) })}>
                ✎
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="hint">Les images vont dans la galerie de l'appareil. L'appli Ostrel doit y être ouverte : sinon l'envoi attend son ouverture, 24 h au plus.</p>
      <button type="button" onClick={onPair}>
        Associer un appareil
      </button>
    </div>
  );
}

/** The state of a running send under the preview, with "Annuler l'envoi" while it waits or sends. */
export function SendState({ batchId, deviceName, rendered, renderFailed, firstError }: { batchId: string; deviceName: string; rendered: number; renderFailed: number; firstError: string | null }) {
  const batches = useOutboxBatches();
  const b = batches.find((x) => x.batchId === batchId) ?? null;
  const st = sendStateText(b, rendered, deviceName, firstError);
  return (
    <div className="exp-send-state" data-testid="export-send-state" data-state={st.state}>
      <strong>{st.text}</strong>
      {st.hint && <span className="hint">{st.hint}</span>}
      {renderFailed > 0 && (
        <span className="exp-error">
          {renderFailed} image{s(renderFailed)} non rendue{s(renderFailed)}
          {firstError ? ` : ${firstError}` : ''}
        </span>
      )}
      {(st.state === 'waiting' || st.state === 'sending') && (
        <button type="button" onClick={() => void cancelOutboxBatch(batchId).catch((e) => logger.warn(`[Envoi] Annulation impossible : ${errorText(e)}`))}>
          Annuler l'envoi
        </button>
      )}
    </div>
  );
}
