// The tab "Paramètres": this workstation's summary and the settings sections.
import { useCallback, useEffect, useRef, useState } from 'react';
import { FolderSync, Keyboard, Mail, Monitor, Server, Tags } from 'lucide-react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { storageGet, storageSet } from '../foundation/storage';
import { ShortcutsManager } from '../shortcuts/ShortcutsManager';
import { MailSettings } from './mail/MailSettings';
import { ServerPane } from './server/ServerPane';
import { ClassesEditor, LabelsEditor } from '../specialties/ListEditors';
import { canReceive, folderChange, formatGo, nextSection, SECTION_KEY, SECTIONS, startSection, usedShare, type PushTarget, type SectionId, type VddsSettings } from './settings';

const ICONS = { general: Monitor, server: Server, pms: FolderSync, email: Mail, labels: Tags, shortcuts: Keyboard };

interface SystemInfo {
  hostName?: string | null;
  osName?: string | null;
  cpuName?: string | null;
  cpuCores?: number | null;
  totalRamGb?: number | null;
  gpuName?: string | null;
  gpuType?: string | null;
  catalogDiskFreeGb?: number | null;
  catalogDiskTotalGb?: number | null;
}

function Workstation() {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<SystemInfo>('get_system_info').then(
      (r) => setInfo(r ?? {}),
      () => setInfo({}),
    );
    bridge()
      ?.app.getVersion()
      .then(setVersion, () => undefined);
  }, []);
  const v = (x: unknown) => (info === null || x === null || x === undefined ? '…' : String(x));
  const free = info?.catalogDiskFreeGb;
  const total = info?.catalogDiskTotalGb;
  const hasDisk = typeof free === 'number' && typeof total === 'number';
  const share = hasDisk ? usedShare(free, total) : 0;
  const dpr = window.devicePixelRatio || 1;
  return (
    <section className="workstation cards" aria-label="Ce poste">
      <div className="card">
        <div className="label">Ce poste</div>
        <strong>{v(info?.hostName)}</strong>
        <span className="muted">{[v(info?.osName), `Ostrel ${version ?? '…'}`].join(' · ')}</span>
      </div>
      <div className="card">
        <div className="label">Processeur</div>
        <strong>{v(info?.cpuName)}</strong>
        <span className="muted">{info?.cpuCores ? `${info.cpuCores} cœurs` : '…'}</span>
      </div>
      <div className="card">
        <div className="label">Mémoire</div>
        <strong>{info?.totalRamGb ? `${Math.round(info.totalRamGb)} Go` : '…'}</strong>
      </div>
      <div className="card">
        <div className="label">Carte graphique</div>
        <strong>{info === null ? '…' : info.gpuName ? `${info.gpuName}${info.gpuType ? ` · ${info.gpuType}` : ''}` : 'Initialisation…'}</strong>
        <span className="muted">
          Écran {Math.round(window.screen.width * dpr)} × {Math.round(window.screen.height * dpr)}
        </span>
      </div>
      <div className={`card ${hasDisk && (free ?? 0) < 25 ? 'warning' : ''}`}>
        <div className="label">Disque du catalogue</div>
        <strong>{info === null ? '…' : hasDisk ? `${formatGo(free)} libres` : 'Catalogue non ouvert'}</strong>
        {hasDisk && (
          <>
            <div className="bar">
              <div style={{ width: `${share}%` }} />
            </div>
            <span className="muted">
              sur {formatGo(total)} · {share} % utilisés
            </span>
          </>
        )}
      </div>
    </section>
  );
}

function GeneralSection() {
  const [ui, setUi] = useState<{ splashForeground: boolean } | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [saveErr, setSaveErr] = useState<string | null>(null);
  useEffect(() => {
    invoke<{ splashForeground: boolean }>('get_ui_settings').then(setUi, (e: unknown) => setErr(errorText(e)));
  }, []);
  if (!ui) return <div className="muted">{err ? `Préférences indisponibles : ${err}` : 'Chargement…'}</div>;
  return (
    <div>
      <label className="check">
        <input
          type="checkbox"
          checked={ui.splashForeground}
          onChange={async (e) => {
            const before = ui;
            const next = { ...ui, splashForeground: e.target.checked };
            setUi(next);
            setSaveErr(null);
            try {
              setUi(await invoke('update_ui_settings', { settings: next }));
            } catch (x) {
              setUi(before);
              setSaveErr(errorText(x));
            }
          }}
        />
        Écran de démarrage au premier plan
      </label>
      <p className="hint">
        Activé (défaut) : l'écran de démarrage puis la fenêtre Ostrel passent devant les autres applications. Désactivé : Ostrel se lance en arrière-plan sans voler le focus ; vous y revenez quand vous êtes prêt. Pris en compte au prochain
        démarrage.
      </p>
      {saveErr && <div className="form-error">{saveErr}</div>}
    </div>
  );
}

function PmsSection() {
  const [s, setS] = useState<VddsSettings | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [saveErr, setSaveErr] = useState<string | null>(null);
  const [targets, setTargets] = useState<PushTarget[] | null>(null);
  const [folder, setFolder] = useState('');
  useEffect(() => {
    invoke<VddsSettings>('get_vdds_settings').then(
      (r) => {
        setS(r);
        setFolder(r?.scenarioMirrorDir ?? '');
      },
      (e: unknown) => setErr(errorText(e)),
    );
    invoke<PushTarget[]>('vdds_push_targets', { refresh: true }).then(
      (r) => setTargets(Array.isArray(r) ? r : []),
      () => setTargets([]),
    );
  }, []);
  const save = useCallback(
    async (patch: Partial<VddsSettings>) => {
      if (!s) return;
      const before = s;
      const next = { ...s, ...patch };
      setS(next);
      setSaveErr(null);
      try {
        const stored = await invoke<VddsSettings>('update_vdds_settings', { settings: next });
        if (stored) setS(stored);
      } catch (e) {
        setS(before);
        setFolder(before.scenarioMirrorDir ?? '');
        setSaveErr(errorText(e));
      }
    },
    [s],
  );
  if (!s) return <div className="muted">{err ? `Préférences indisponibles : ${err}` : 'Chargement…'}</div>;
  const sendable = !!targets?.some(canReceive);
  return (
    <div className="pms">
      <p>Quand le logiciel de gestion demande les images d’un patient par la passerelle VDDS, il reçoit toutes ses photos, le nom du slot du scénario en légende.</p>
      <h4>Envoi vers le logiciel de gestion</h4>
      <p className="hint">Ostrel peut envoyer lui-même les photos au logiciel de gestion, sans passer par son bouton d’import. Seuls les patients ouverts depuis ce logiciel sont concernés.</p>
      {targets === null ? (
        <div className="muted">Lecture des logiciels de gestion du poste…</div>
      ) : targets.length === 0 ? (
        <div className="muted">Aucun logiciel de gestion n’est déclaré sur ce poste : rien ne sera envoyé.</div>
      ) : (
        <ul className="plain-list">
          {targets.map((t) => (
            <li key={t.section}>{t.name}</li>
          ))}
        </ul>
      )}
      <fieldset disabled={!sendable} style={{ opacity: sendable ? 1 : 0.5 }}>
        <label className="check">
          <input type="checkbox" checked={s.autoSend} onChange={(e) => void save({ autoSend: e.target.checked })} />
          Envoyer automatiquement les nouvelles photos
        </label>
        <p className="hint">Seul le poste qui reçoit la photo l’envoie. Une photo déjà envoyée ne repart pas.</p>
        <label htmlFor="pms-moment">Moment de l’envoi</label>
        <select id="pms-moment" disabled={!s.autoSend} value={s.autoSendMoment} onChange={(e) => void save({ autoSendMoment: e.target.value as VddsSettings['autoSendMoment'] })}>
          <option value="eachPhoto">À chaque photo reçue</option>
          <option value="captureEnd">À la fin de la prise de vue</option>
          <option value="sessionExit">À la sortie de la séance</option>
        </select>
        <label className="check">
          <input type="checkbox" checked={s.resendEdited} onChange={(e) => void save({ resendEdited: e.target.checked })} />
          Renvoyer une photo retouchée après son envoi
        </label>
        <p className="hint">Concerne les logiciels qui reçoivent la photo jointe : la version retouchée repart à la sortie de la séance. Décoché, elle ne repart que par le bouton. Selon le logiciel, un renvoi peut créer un doublon.</p>
        <label className="check">
          <input type="checkbox" checked={s.showSendButton} onChange={(e) => void save({ showSendButton: e.target.checked })} />
          Afficher le bouton d’envoi dans la séance
        </label>
        <p className="hint">Envoie les photos sélectionnées, même déjà envoyées. Pris en compte à la prochaine ouverture d’une séance.</p>
      </fieldset>
      <h4>Dossier d’échange du mode scénario</h4>
      <p className="hint">Pour un logiciel qui importe tout un dossier d’un clic et range les images dans son scénario dans l’ordre des noms (Ortholeader : chemin d’acquisition « Ostrel »).</p>
      <label className="check">
        <input type="checkbox" checked={s.scenarioMirrorEnabled} onChange={(e) => void save({ scenarioMirrorEnabled: e.target.checked })} />
        Tenir le dossier à l’image du mode scénario
      </label>
      <p className="hint">
        Tant que le mode scénario d’une séance est affiché, Ostrel y écrit ses slots dans l’ordre, au nom du slot (« 01 - Profil droit.jpg »…), en 2048 px, une image grise pour une vue manquante. Une photo qui arrive ou qui est retouchée
        remplace son seul fichier. Ouvrir une autre séance remplace le contenu : un seul patient à la fois. Les autres fichiers du dossier ne sont jamais touchés. L’avancement s’affiche discrètement dans le panneau Scénario.
      </p>
      <div className="row">
        <input
          aria-label="Dossier d’échange"
          placeholder="Dossier d’échange, ex. C:\Images\OSTREL-share"
          disabled={!s.scenarioMirrorEnabled}
          value={folder}
          onChange={(e) => setFolder(e.target.value)}
          onBlur={() => {
            const next = folderChange(folder, s.scenarioMirrorDir);
            if (next !== undefined) void save({ scenarioMirrorDir: next });
          }}
        />
        <button
          type="button"
          disabled={!s.scenarioMirrorEnabled}
          onClick={async () => {
            try {
              const r = await bridge()?.dialog.open({ directory: true, multiple: false, title: 'Dossier d’échange du mode scénario' });
              if (typeof r === 'string' && r) {
                setFolder(r);
                void save({ scenarioMirrorDir: r });
              }
            } catch (e) {
              setSaveErr(errorText(e));
            }
          }}
        >
          Parcourir…
        </button>
      </div>
      {s.scenarioMirrorEnabled && !s.scenarioMirrorDir && <div className="warn">Aucun dossier choisi : rien n’est écrit.</div>}
      {saveErr && <div className="form-error" style={{ color: '#ef4444' }}>{saveErr}</div>}
    </div>
  );
}

export function SettingsTab({ initialSection }: { initialSection?: string | null }) {
  const [section, setSectionState] = useState<SectionId>(() => startSection(initialSection, storageGet(SECTION_KEY)));
  const navRefs = useRef(new Map<string, HTMLButtonElement>());
  const setSection = (s: SectionId, focus = false) => {
    setSectionState(s);
    storageSet(SECTION_KEY, s);
    if (focus) setTimeout(() => navRefs.current.get(s)?.focus(), 0);
  };
  useEffect(() => {
    if (initialSection && startSection(initialSection, null) === initialSection) setSection(initialSection as SectionId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [initialSection]);
  const meta = SECTIONS.find((s) => s.id === section)!;
  const Icon = ICONS[section];
  return (
    <div className="settings-tab">
      <Workstation />
      <div className="settings-body">
        <nav aria-label="Rubriques des paramètres" className="settings-nav">
          {SECTIONS.map((s) => {
            const I = ICONS[s.id];
            return (
              <button
                key={s.id}
                type="button"
                ref={(el) => {
                  if (el) navRefs.current.set(s.id, el);
                }}
                className={section === s.id ? 'selected' : ''}
                aria-current={section === s.id}
                onClick={() => setSection(s.id)}
                onKeyDown={(e) => {
                  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                    e.preventDefault();
                    setSection(nextSection(section, e.key === 'ArrowDown' ? 1 : -1), true);
                  }
                }}
              >
                <I size={16} /> {s.label}
              </button>
            );
          })}
        </nav>
        <div className="settings-pane">
          <div className="row">
            <Icon size={20} />
            <h2>{meta.title}</h2>
          </div>
          <p className="muted">{meta.description}</p>
          {section === 'general' && <GeneralSection />}
          {section === 'pms' && <PmsSection />}
          {section === 'labels' && (
            <>
              <LabelsEditor />
              <ClassesEditor />
            </>
          )}
          {section === 'shortcuts' && <ShortcutsManager />}
          {section === 'server' && <ServerPane />}
          {section === 'email' && <MailSettings />}
        </div>
      </div>
    </div>
  );
}

