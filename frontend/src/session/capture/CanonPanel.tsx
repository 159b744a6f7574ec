// The panel of the method "Canon": the stored connection profiles (list,
// create, edit, delete, test), the connection to the chosen profile
// (automatic once, or "Connecter"), the connected body's facts, and the
// card gallery of the connected body.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../../foundation/storage';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import { CanonCardGallery, PlacedGallery, type GalleryHost } from './CanonCardGallery';
import { CanonProfileForm } from './CanonProfileForm';
import { ProgressBar } from './ImportPanel';
import { CANCELLED, canonLink, connectionMessage, connectProfile, LAST_PROFILE_KEY, type CanonLink } from './ccapiLink';
import { deleteProfile, listProfiles, pageRequestEnv, testConnection, type CCAPIProfile, type RequestEnv } from './ccapiProfiles';

export const AUTO_FAILED = 'Échec de la connexion automatique. Vérifiez la connexion Wi-Fi entre le PC et la caméra, puis réessayez.';

export interface CanonPanelProps {
  env?: RequestEnv;
  link?: CanonLink;
  sessionId?: string | null;
  patientId?: string | null;
  patientName?: string | null;
  /** Capture is on for this view and the controller is active. */
  enabled?: boolean;
  /** The controller's disconnection (state back to idle, token claimed again). */
  onDisconnect?: () => void;
  onConnectionError?: (text: string) => void;
  refreshPhotos?: () => void;
  onStatsChanged?: () => void;
  onError?: (text: string) => void;
  /** The session screen's viewer area, where the card gallery shows. */
  galleryHost?: GalleryHost | null;
}

const frDate = (iso?: string | null, time = false) => {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return time ? d.toLocaleString('fr-FR') : d.toLocaleDateString('fr-FR');
};
const settingValue = (v: unknown) => (v && typeof v === 'object' && 'value' in v ? String((v as { value: unknown }).value) : v == null ? '' : String(v));

export function CanonPanel(props: CanonPanelProps) {
  const { env: givenEnv } = props;
  const env = givenEnv ?? pageRequestEnv();
  const link = props.link ?? canonLink();
  const ls = useSyncExternalStore(
    (l) => link.subscribe(l),
    () => link.state,
  );
  const dialogs = useMessageDialog();
  const [profiles, setProfiles] = useState<CCAPIProfile[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState<null | 'new' | CCAPIProfile>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [gallery, setGallery] = useState(false);
  const attempt = useRef<AbortController | null>(null);
  const autoTried = useRef<string | null>(null);
  const autoStopped = useRef(false);

  // The session the announced photos go to.
  link.session = {
    sessionId: props.sessionId ?? null,
    patientId: props.patientId ?? null,
    patientName: props.patientName ?? null,
    enabled: !!props.enabled,
    refreshPhotos: props.refreshPhotos,
    onStatsChanged: props.onStatsChanged,
    onError: props.onError,
  };

  const load = useCallback(async () => {
    try {
      const list = await listProfiles();
      setProfiles(list);
      setSelected((cur) => (cur && list.some((p) => p.id === cur) ? cur : (list.find((p) => p.id === storageGet(LAST_PROFILE_KEY)) ?? list[0])?.id ?? null));
      setError(null);
    } catch (e) {
      setProfiles([]);
      setError('Impossible de charger les profils');
      logger.warn('[CCAPI] profils illisibles', errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);
  // Closing the panel cancels a running attempt.
  useEffect(() => () => attempt.current?.abort(), []);

  const profile = profiles?.find((p) => p.id === selected) ?? null;

  const connect = useCallback(
    async (p: CCAPIProfile, kind: 'premiere' | 'manuelle', fallback?: string) => {
      attempt.current?.abort();
      const ac = new AbortController();
      attempt.current = ac;
      setConnecting(true);
      setError(null);
      try {
        const r = await connectProfile(env, p, kind, ac.signal);
        if (ac.signal.aborted) return;
        setProfiles((list) => (list ?? []).map((x) => (x.id === r.profile.id ? r.profile : x)));
        storageSet(LAST_PROFILE_KEY, r.profile.id);
        link.connected(r.client, r.profile);
      } catch (e) {
        if (ac.signal.aborted || (e instanceof Error && e.message === CANCELLED)) return;
        const def = fallback ?? ((e instanceof Error && e.message) || 'Échec de la connexion');
        const text = connectionMessage(e, def);
        setError(text);
        if (kind === 'manuelle') {
          link.failed(text);
          props.onConnectionError?.(text);
        }
        throw e;
      } finally {
        if (attempt.current === ac) {
          attempt.current = null;
          setConnecting(false);
        }
      }
    },
    [env, link, props],
  );

  // The automatic connection, once per profile while nothing is connected.
  useEffect(() => {
    if (!profile || ls.connected || connecting || autoStopped.current || autoTried.current === profile.id) return;
    autoTried.current = profile.id;
    // A failed attempt runs again only for another profile or a new connection state.
    connect(profile, 'premiere', AUTO_FAILED).catch(() => undefined);
  }, [profile, ls.connected, connecting, connect]);

  // The body can no longer be read: the gallery goes with it.
  useEffect(() => {
    if (!ls.client) setGallery(false);
  }, [ls.client]);

  const stop = () => {
    autoStopped.current = true;
    attempt.current?.abort();
    attempt.current = null;
    setConnecting(false);
    if (ls.connected) {
      setGallery(false);
      link.cleanup('utilisateur');
      props.onDisconnect?.();
    }
  };

  const manual = () => {
    if (!profile) {
      setError('Veuillez sélectionner un profil');
      return;
    }
    connect(profile, 'manuelle').catch(() => undefined);
  };

  const remove = async (p: CCAPIProfile) => {
    const ok = await dialogs.confirmDialog({ title: 'Supprimer le profil ?', message: `Le profil « ${p.name} » sera supprimé.` });
    if (ok !== true) return;
    try {
      await deleteProfile(p.id);
      if (storageGet(LAST_PROFILE_KEY) === p.id) storageRemove(LAST_PROFILE_KEY);
      setProfiles((list) => {
        const rest = (list ?? []).filter((x) => x.id !== p.id);
        setSelected((cur) => (cur === p.id ? (rest[0]?.id ?? null) : cur));
        return rest;
      });
    } catch (e) {
      setError('Impossible de supprimer le profil');
      logger.warn('[CCAPI] suppression du profil', errorText(e));
    }
  };

  const test = async (p: CCAPIProfile) => {
    setTesting(p.id);
    try {
      const r = await testConnection(env, { ip: p.ip, port: p.port, version: p.api_version, kind: 'profil' });
      dialogs.showDialog({ title: 'Connexion réussie', message: `Appareil détecté: ${r.deviceInfo.productname || 'Inconnu'}`, type: 'success' });
    } catch (e) {
      dialogs.showDialog({ title: 'Erreur de connexion', message: (e instanceof Error && e.message) || 'Échec du test de connexion', type: 'error' });
    } finally {
      setTesting(null);
    }
  };

  const info = ls.deviceInfo ?? {};
  const busyLink = ls.connected || connecting;
  return (
    <div className="cap-panel cap-profiles" data-testid="canon-panel" data-connected={ls.connected ? 'true' : 'false'}>
      <h5>Profils CCAPI</h5>
      {profiles === null ? (
        <span className="muted">Chargement des profils...</span>
      ) : profiles.length === 0 ? (
        <div className="cap-empty" data-testid="ccapi-empty">
          <span className="muted">Aucun profil CCAPI pour l'instant</span>
          <button type="button" title="Créer le premier profil" onClick={() => setForm('new')}>
            Créer le premier profil
          </button>
        </div>
      ) : (
        <ul>
          {profiles.map((p) => (
            <li key={p.id} className={`cap-row${p.id === selected ? ' selected' : ''}`} data-profile-id={p.id}>
              <label>
                <input type="radio" name="ccapi-profile" checked={p.id === selected} disabled={busyLink} onChange={() => setSelected(p.id)} />
                <strong>{p.name}</strong>
              </label>
              <span className="cap-path">
                {p.ip}:{p.port}
              </span>
              {p.device_model && <small>{p.device_model}</small>}
              {p.last_used_at && <small>Utilisé le {frDate(p.last_used_at)}</small>}
              <button type="button" onClick={() => void test(p)} disabled={testing !== null}>
                {testing === p.id ? 'Test en cours...' : 'Tester'}
              </button>
              <button type="button" title="Éditer le profil sélectionné" onClick={() => setForm(p)}>
                Éditer
              </button>
              <button type="button" title="Supprimer le profil sélectionné" disabled={ls.connected && p.id === ls.profile?.id} onClick={() => void remove(p)}>
                Supprimer
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="cap-actions">
        {busyLink ? (
          <button type="button" data-testid="ccapi-disconnect" title={connecting ? 'Arrêter la tentative de connexion' : 'Déconnecter la caméra'} onClick={stop}>
            Déconnecter
          </button>
        ) : (
          <button type="button" data-testid="ccapi-connect" title="Se connecter à la caméra" onClick={manual} disabled={!profiles?.length}>
            Connecter
          </button>
        )}
        {!!profiles?.length && (
          <button type="button" title="Créer un nouveau profil" onClick={() => setForm('new')}>
            Nouveau profil
          </button>
        )}
      </div>
      {connecting && <div className="muted">Connexion au boîtier…</div>}
      {ls.connected ? (
        <section className="cap-device" data-testid="ccapi-connected">
          <strong>{ls.link === 'reconnecting' ? 'Boîtier injoignable, reconnexion en cours' : 'Appareil connecté'}</strong>
          <div>Modèle : {String(info.productname ?? '') || 'Inconnu'}</div>
          <div>Numéro de série : {String(info.serialnumber ?? '') || 'Inconnu'}</div>
          {ls.link !== 'reconnecting' && ls.settings && (
            <>
              <div>ISO : {settingValue(ls.settings.iso)}</div>
              <div>Ouverture : {settingValue(ls.settings.av)}</div>
              <div>Speed : {settingValue(ls.settings.tv)}</div>
            </>
          )}
          <button
            type="button"
            data-testid="ccapi-card-open"
            title="Choisir des photos sur la carte de l'appareil et les ajouter à cette séance"
            disabled={gallery}
            onClick={() => setGallery(true)}
          >
            Importer depuis la carte SD
          </button>
        </section>
      ) : profile?.device_model ? (
        <section className="cap-device">
          <strong>Appareil (dernier enregistré)</strong>
          <div>Modèle : {profile.device_model}</div>
          <div>Numéro de série : {profile.device_serial || 'Inconnu'}</div>
          <div>Firmware : {profile.device_firmware || 'Inconnu'}</div>
        </section>
      ) : profile ? (
        <section className="cap-device">
          <strong>Connexion</strong>
          <div>
            Adresse : {profile.ip}:{profile.port}
          </div>
          <div>Version API : {profile.api_version}</div>
        </section>
      ) : null}
      {profile?.description && <p className="muted">{profile.description}</p>}
      {profile?.last_used_at && <small>Dernière utilisation : {frDate(profile.last_used_at, true)}</small>}
      {ls.canonImport && (
        <div data-testid="ccapi-import">
          <ProgressBar filename={ls.canonImport.filename} stage={ls.canonImport.stage} progress={ls.canonImport.progress} error={ls.canonImport.error ?? undefined} />
        </div>
      )}
      {error && <div className="cap-error">{error}</div>}
      {form && (
        <CanonProfileForm
          profile={form === 'new' ? null : form}
          env={givenEnv}
          onClose={() => setForm(null)}
          onSaved={(saved: CCAPIProfile) => {
            const wasNew = form === 'new';
            setForm(null);
            setProfiles((list) => (wasNew ? [saved, ...(list ?? [])] : (list ?? []).map((x) => (x.id === saved.id ? saved : x))));
            if (wasNew) {
              setSelected(saved.id);
              autoTried.current = saved.id;
              setTimeout(() => {
                connect(saved, 'manuelle').catch((e: unknown) => setError(`Profil créé mais connexion échouée: ${connectionMessage(e, (e instanceof Error && e.message) || 'Échec de la connexion')}`));
              }, 500);
            }
          }}
        />
      )}
      {gallery && ls.client && (
        <PlacedGallery host={props.galleryHost}>
          <CanonCardGallery
            client={ls.client}
            env={env}
            sessionId={props.sessionId ?? null}
            patientId={props.patientId ?? null}
            deviceName={String(info.productname ?? '') || ls.profile?.name || 'Canon'}
            isConnected={() => link.state.connected}
            inline={!!props.galleryHost?.element}
            selectedPhotoId={props.galleryHost?.selectedPhotoId}
            onBusyChange={props.galleryHost?.onBusyChange}
            onClose={() => setGallery(false)}
            onImported={(row) => {
              if (props.galleryHost) props.galleryHost.onImported(row);
              else props.refreshPhotos?.();
            }}
          />
        </PlacedGallery>
      )}
    </div>
  );
}
