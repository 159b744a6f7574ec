import { useEffect, useState } from 'react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { storageRemovePrefix, storageSet, StorageKeys } from '../../foundation/storage';
import { useCatalog } from '../catalog/CatalogContext';
import { RELEASES } from '../updates/releases';

/** Sizes with the units o, Ko, Mo, Go, To in steps of 1024, one decimal. */
export function formatSize(bytes: number): string {
  if (!bytes || bytes <= 0) return '0 o';
  const units = ['o', 'Ko', 'Mo', 'Go', 'To'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(1).replace('.', ',')} ${units[i]}`;
}

export function WhatsNew() {
  const [version, setVersion] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(RELEASES[0]?.version ?? null);
  useEffect(() => {
    bridge()
      ?.app.getVersion()
      .then((v) => {
        setVersion(v);
        storageSet(StorageKeys.lastSeenVersion, v);
      })
      .catch(() => undefined);
  }, []);
  return (
    <div>
      {version && <p>Version installée : {version}</p>}
      {RELEASES.map((r) => (
        <section key={r.version} className="release">
          <button type="button" className="release-head" aria-expanded={open === r.version} onClick={() => setOpen(open === r.version ? null : r.version)}>
            Version {r.version} {r.version === version && <span className="badge">votre version</span>} <span className="muted">{r.date}</span>
          </button>
          {open === r.version && (
            <div>
              {r.features.length > 0 && (
                <>
                  <h4>Nouvelles fonctionnalités</h4>
                  <ul>{r.features.map((f, i) => <li key={i}>{f}</li>)}</ul>
                </>
              )}
              {r.fixes.length > 0 && (
                <>
                  <h4>Corrections de bugs</h4>
                  <ul>{r.fixes.map((f, i) => <li key={i}>{f}</li>)}</ul>
                </>
              )}
            </div>
          )}
        </section>
      ))}
      <p className="muted">Les mises à jour s'installent automatiquement. Cette page récapitule ce qui change pour vous à chaque version.</p>
    </div>
  );
}

export function CatalogManagement() {
  const { catalogPath, openCatalog } = useCatalog();
  const [newPath, setNewPath] = useState('');
  const [changing, setChanging] = useState(false);
  const [changeMsg, setChangeMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [dest, setDest] = useState('');
  const [switchTo, setSwitchTo] = useState(true);
  const [copying, setCopying] = useState(false);
  const [progress, setProgress] = useState<{ copiedBytes: number; totalBytes: number; currentFile: string; percentage: number } | null>(null);
  const [copyMsg, setCopyMsg] = useState<{ ok: boolean; text: string; restart: boolean } | null>(null);

  const pick = async (set: (v: string) => void, current: string) => {
    try {
      const r = await bridge()?.dialog.open({ directory: true, multiple: false, defaultPath: current || undefined });
      if (typeof r === 'string' && r) set(r);
    } catch {
      /* the picker closed */
    }
  };
  const restart = () => void invoke('restart_app').catch(() => undefined);

  return (
    <div className="catalog-mgmt">
      <h3>Catalogue actif</h3>
      <code>{catalogPath || 'Non défini'}</code>
      <h3>Changer le chemin d'accès</h3>
      <p className="muted">Pointe Ostrel vers un catalogue existant (disque réseau, disque USB…) sans copier les fichiers.</p>
      <div className="row">
        <input value={newPath} placeholder="Chemin vers le dossier du catalogue…" onChange={(e) => setNewPath(e.target.value)} />
        <button type="button" onClick={() => pick(setNewPath, newPath)}>
          Parcourir
        </button>
      </div>
      <button
        type="button"
        disabled={changing || !newPath.trim()}
        onClick={async () => {
          setChanging(true);
          setChangeMsg(null);
          try {
            storageRemovePrefix('profile-crop-');
            await openCatalog(newPath.trim());
            setChangeMsg({ ok: true, text: 'Chemin sauvegardé. Redémarrez Ostrel pour recharger toutes les données.' });
          } catch (e) {
            setChangeMsg({ ok: false, text: `Erreur : ${errorText(e)}` });
          } finally {
            setChanging(false);
          }
        }}
      >
        {changing ? 'Changement…' : 'Appliquer le nouveau chemin'}
      </button>
      {changeMsg && <div className={changeMsg.ok ? 'ok' : 'form-error'}>{changeMsg.text}</div>}
      {changeMsg?.ok && (
        <button type="button" onClick={restart}>
          Redémarrer Ostrel
        </button>
      )}

      <h3>Copier le catalogue vers un autre emplacement</h3>
      <p className="muted">
        Copie l'intégralité du catalogue (base de données + photos) vers un nouveau dossier. La source n'est <strong>jamais supprimée</strong>.
      </p>
      <p className="warn">La copie peut prendre plusieurs minutes selon la taille du catalogue et la vitesse du réseau. N'éteignez pas l'application pendant l'opération.</p>
      <div className="row">
        <input value={dest} placeholder="Dossier de destination…" onChange={(e) => setDest(e.target.value)} />
        <button type="button" onClick={() => pick(setDest, dest)}>
          Parcourir
        </button>
      </div>
      <label className="check">
        <input type="checkbox" checked={switchTo} onChange={(e) => setSwitchTo(e.target.checked)} />
        Utiliser cette copie comme catalogue actif après la copie
      </label>
      <div className="muted">
        {switchTo ? 'Ostrel basculera sur le nouvel emplacement à la fin.' : 'Mode sauvegarde : la copie est créée mais le catalogue actif reste inchangé.'}
      </div>
      <button
        type="button"
        disabled={copying || !dest.trim()}
        onClick={async () => {
          setCopying(true);
          setCopyMsg(null);
          setProgress(null);
          const off = listenSafe<{ copiedBytes: number; totalBytes: number; currentFile: string; percentage: number }>('catalog_copy_progress', (e) => setProgress(e.payload));
          try {
            await invoke('catalog_copy_to', { destPath: dest.trim(), switchToDestination: switchTo });
            if (switchTo) {
              storageRemovePrefix('profile-crop-');
              await openCatalog(dest.trim());
              setCopyMsg({ ok: true, restart: true, text: 'Copie terminée. Redémarrez Ostrel pour recharger toutes les données depuis le nouvel emplacement.' });
            } else {
              setCopyMsg({ ok: true, restart: false, text: 'Sauvegarde terminée. Le catalogue actif reste inchangé.' });
            }
          } catch (e) {
            setCopyMsg({ ok: false, restart: false, text: `Erreur : ${errorText(e)}` });
          } finally {
            off();
            setCopying(false);
          }
        }}
      >
        {copying ? 'Copie en cours…' : switchTo ? 'Copier et basculer' : 'Sauvegarder (sans basculer)'}
      </button>
      {progress && (
        <div>
          <div className="bar">
            <div style={{ width: `${Math.round(progress.percentage)}%` }} />
          </div>
          <div className="muted">
            {Math.round(progress.percentage)} % — {formatSize(progress.copiedBytes)} / {formatSize(progress.totalBytes)} — {progress.currentFile}
          </div>
        </div>
      )}
      {copyMsg && <div className={copyMsg.ok ? 'ok' : 'form-error'}>{copyMsg.text}</div>}
      {copyMsg?.restart && (
        <button type="button" onClick={restart}>
          Redémarrer Ostrel
        </button>
      )}
    </div>
  );
}

export function ProfilePage({ initialTab }: { initialTab: string | null }) {
  const [tab, setTab] = useState(initialTab === 'nouveautes' ? 'nouveautes' : initialTab === 'catalogue' ? 'catalogue' : 'catalogue');
  return (
    <div className="page">
      <h1>Profil</h1>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'catalogue'} className={tab === 'catalogue' ? 'selected' : ''} onClick={() => setTab('catalogue')}>
          Gestion du catalogue
        </button>
        <button type="button" role="tab" aria-selected={tab === 'nouveautes'} className={tab === 'nouveautes' ? 'selected' : ''} onClick={() => setTab('nouveautes')}>
          Nouveautés
        </button>
      </div>
      <div role="tabpanel">{tab === 'nouveautes' ? <WhatsNew /> : <CatalogManagement />}</div>
    </div>
  );
}
