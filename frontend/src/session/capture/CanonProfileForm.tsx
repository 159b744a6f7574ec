// The Canon profile form: name, description, address, port and API version,
// with detection on the network, a connection test through the shell's HTTP
// fetch, and the save that records the body's identity once it is known.
import { useState } from 'react';
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import {
  API_VERSIONS,
  cameraLabel,
  createProfile,
  DEFAULT_PORT,
  DEFAULT_VERSION,
  DESCRIPTION_MAX,
  discoverCameras,
  formError,
  meaningfulSerial,
  NAME_MAX,
  nameTaken,
  pageRequestEnv,
  testConnection,
  updateDeviceInfo,
  updateProfile,
  validIp,
  versionLabel,
  type CCAPIProfile,
  type CcapiCamera,
  type DeviceInfo,
  type FormValues,
  type RequestEnv,
} from './ccapiProfiles';

export const NO_CANON_FOUND =
  "Aucun boîtier Canon trouvé. Vérifiez que le boîtier est allumé, connecté au même Wi-Fi que le PC, avec la fonction CCAPI active, ou saisissez son adresse à la main.";
const DUPLICATE = 'Un profil avec ce nom existe déjà';

interface Props {
  profile?: CCAPIProfile | null;
  onSaved: (p: CCAPIProfile) => void;
  onClose: () => void;
  env?: RequestEnv;
}

export function CanonProfileForm({ profile, onSaved, onClose, env }: Props) {
  const dialogs = useMessageDialog();
  const [v, setV] = useState<FormValues>({
    name: profile?.name ?? '',
    description: profile?.description ?? '',
    ip: profile?.ip ?? '',
    port: String(profile?.port ?? DEFAULT_PORT),
    apiVersion: profile?.api_version ?? DEFAULT_VERSION,
  });
  const [error, setError] = useState<string | null>(null);
  const [duplicate, setDuplicate] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [detecting, setDetecting] = useState(false);
  const [found, setFound] = useState<CcapiCamera[] | null>(null);
  const [tested, setTested] = useState<{ version: string; info: DeviceInfo } | null>(null);
  const busy = testing || saving;
  const set = (patch: Partial<FormValues>) => setV((o) => ({ ...o, ...patch }));
  const filled = !!(v.name.trim() && v.ip.trim() && v.port.trim() && v.apiVersion);

  const checkName = async () => {
    const name = v.name.trim();
    if (!name || name === profile?.name) {
      setDuplicate(false);
      return;
    }
    setDuplicate(await nameTaken(name, profile?.id ?? null));
  };

  const detect = async () => {
    setDetecting(true);
    setFound(null);
    try {
      const cams = (await discoverCameras()) ?? [];
      if (cams.length === 1) {
        set({ ip: cams[0].ip, port: String(cams[0].port) });
        setTested(null);
      } else if (!cams.length) setError(NO_CANON_FOUND);
      else setFound(cams);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setDetecting(false);
    }
  };

  const test = async () => {
    const fault = formError(v);
    if (fault) return setError(fault);
    setError(null);
    setTesting(true);
    try {
      const r = await testConnection(env ?? pageRequestEnv(), { ip: v.ip.trim(), port: Number(v.port), version: 'auto', kind: 'test' });
      const info = {
        ...r.deviceInfo,
        productname: r.deviceInfo.productname || 'Inconnu',
        serialnumber: r.deviceInfo.serialnumber || 'Inconnu',
        firmwareversion: r.deviceInfo.firmwareversion || 'Inconnu',
      };
      setTested({ version: r.detectedVersion, info });
      set({ apiVersion: r.detectedVersion });
      dialogs.showDialog({ title: 'Connexion réussie', message: `Appareil détecté: ${info.productname}`, type: 'success' });
    } catch (e) {
      const t = e instanceof Error && e.message ? e.message : 'Échec du test de connexion';
      setTested(null);
      setError(t);
      dialogs.showDialog({ title: 'Erreur de connexion', message: t, type: 'error' });
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    const fault = formError(v);
    if (fault) return setError(fault);
    const name = v.name.trim();
    if (await nameTaken(name, profile?.id ?? null)) {
      setDuplicate(true);
      return setError(DUPLICATE);
    }
    setSaving(true);
    setError(null);
    try {
      const fields = { name, description: v.description.trim() || null, ip: v.ip.trim(), port: Number(v.port), apiVersion: v.apiVersion };
      let saved = profile ? await updateProfile(profile.id, fields) : await createProfile(fields);
      const serial = tested?.info.serialnumber;
      if (tested && meaningfulSerial(serial)) {
        try {
          await updateDeviceInfo(saved.id, String(tested.info.productname ?? ''), String(serial));
          saved = { ...saved, device_model: String(tested.info.productname ?? ''), device_serial: String(serial) };
        } catch (e) {
          logger.warn('[CCAPI] infos du boîtier non enregistrées', errorText(e));
        }
      }
      onSaved(saved);
    } catch (e) {
      setError((e instanceof Error && e.message) || errorText(e) || "Impossible d'enregistrer le profil");
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="cap-chooser-backdrop" onClick={() => !busy && onClose()}>
      <div className="cap-chooser" role="dialog" aria-label="Profil CCAPI" onClick={(e) => e.stopPropagation()} data-testid="ccapi-profile-form">
        <h3>{profile ? 'Éditer le profil CCAPI' : 'Nouveau profil CCAPI'}</h3>
        <label>
          Nom du profil *
          <input
            value={v.name}
            maxLength={NAME_MAX + 10}
            placeholder="Ex: Caméra Studio"
            onChange={(e) => {
              set({ name: e.target.value });
              setDuplicate(false);
            }}
            onBlur={() => void checkName()}
            data-testid="ccapi-name"
          />
          <small>
            {v.name.length}/{NAME_MAX}
          </small>
        </label>
        {duplicate && <div className="cap-error">{DUPLICATE}</div>}
        <label>
          Description (optionnel)
          <textarea value={v.description} maxLength={DESCRIPTION_MAX} onChange={(e) => set({ description: e.target.value })} data-testid="ccapi-description" />
          <small>
            {v.description.length}/{DESCRIPTION_MAX}
          </small>
        </label>
        <label>
          Adresse IP *
          <input
            value={v.ip}
            placeholder="192.168.1.100"
            onChange={(e) => {
              set({ ip: e.target.value });
              setTested(null);
            }}
            data-testid="ccapi-ip"
          />
          {validIp(v.ip.trim()) && <small>Format IP valide</small>}
        </label>
        <button type="button" onClick={() => void detect()} disabled={detecting || busy}>
          {detecting ? 'Recherche du boîtier…' : 'Détecter'}
        </button>
        {found && (
          <ul className="cap-found" data-testid="ccapi-found">
            {found.map((c) => (
              <li key={`${c.ip}:${c.port}`}>
                <button
                  type="button"
                  onClick={() => {
                    set({ ip: c.ip, port: String(c.port) });
                    setTested(null);
                    setFound(null);
                  }}
                >
                  {cameraLabel(c)}
                </button>
              </li>
            ))}
          </ul>
        )}
        <label>
          Port *
          <input value={v.port} onChange={(e) => set({ port: e.target.value })} data-testid="ccapi-port" />
        </label>
        <label>
          Version API
          <select value={v.apiVersion} onChange={(e) => set({ apiVersion: e.target.value })} data-testid="ccapi-version">
            {API_VERSIONS.map((x) => (
              <option key={x} value={x}>
                {versionLabel(x)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void test()} disabled={!filled || busy}>
          {testing ? 'Test de connexion en cours...' : 'Test de connexion'}
        </button>
        {tested && (
          <div className="cap-panel" data-testid="ccapi-tested">
            <div>
              Version API détectée : {versionLabel(tested.version)}
            </div>
            <strong className="cap-ok">Connexion réussie</strong>
            <div>Modèle : {String(tested.info.productname)}</div>
            <div>Numéro de série : {String(tested.info.serialnumber)}</div>
            <div>Firmware : {String(tested.info.firmwareversion)}</div>
          </div>
        )}
        {error && (
          <div className="cap-error" role="alert" data-testid="ccapi-form-error">
            {error}
          </div>
        )}
        <div className="cap-actions">
          <button type="button" onClick={onClose} disabled={busy}>
            Annuler
          </button>
          <button type="button" onClick={() => void save()} disabled={busy || duplicate}>
            {saving ? 'Enregistrement...' : 'Enregistrer le profil'}
          </button>
        </div>
      </div>
    </div>
  );
}
