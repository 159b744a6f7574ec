// The profile page: account data, settings, catalog management,
// statistics, assistance (with the log report), news and "À propos".
import { activeLine } from '../patient/texts';
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { getConfig } from '../foundation/config';
import { logger } from '../foundation/logger';
import { useAuth, type Practitioner } from '../app/auth/AuthContext';
import { ApiError, centralApi } from '../app/auth/centralApi';
import { useCatalog } from '../app/catalog/CatalogContext';
import { CatalogManagement, WhatsNew } from '../app/pages/ProfilePage';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { SettingsTab } from '../settings/SettingsTab';
import { plural } from '../specialties/text';
import { failureReason, logFolder, sendLogReport, STEP_TEXT, supportEmail, type Step } from './assistance';
import { shortStamp } from './logReport';
import { PractitionerPhotoEditor } from './PractitionerPhotoEditor';

export const TABS = [
  ['profile', 'Mes informations'],
  ['settings', 'Paramètres'],
  ['catalog', 'Gestion du catalogue'],
  ['statistics', 'Statistiques'],
  ['assistance', 'Assistance'],
  ['nouveautes', 'Nouveautés'],
  ['about', 'À propos'],
] as const;
export type TabId = (typeof TABS)[number][0];

/** "{tab}" or "{tab}:{section}" -> the tab and the settings section. */
export function parseInitialTab(v: string | null | undefined): { tab: TabId; section: string | null } {
  const [tab, section] = (v ?? '').split(':');
  const known = TABS.some((t) => t[0] === tab);
  return { tab: known ? (tab as TabId) : 'profile', section: section ?? null };
}

export const USER_GUIDE_URL = 'https://ostrel.io/guide';
export const MAKER_URL = 'https://ostrel.io';

/** "Récemment", "Il y a moins d'une heure", "Il y a {h}h", "Il y a {d} jour{s}", else the short date. */
export function activityTime(createdAt: string | null | undefined, now = Date.now()): string {
  if (!createdAt) return 'Récemment';
  const t = Date.parse(createdAt.includes('T') ? createdAt : `${createdAt.replace(' ', 'T')}Z`);
  if (Number.isNaN(t)) return 'Récemment';
  const h = Math.floor((now - t) / 3_600_000);
  if (h < 1) return "Il y a moins d'une heure";
  if (h < 24) return `Il y a ${h}h`;
  const d = Math.floor(h / 24);
  if (d < 7) return `Il y a ${d} jour${plural(d)}`;
  return new Date(t).toLocaleDateString('fr-FR');
}

function MyInfo() {
  const auth = useAuth();
  const [form, setForm] = useState<{ first_name: string; last_name: string; email: string; phone: string; photo: string | null; file: File | null } | null>(null);
  const [cabinet, setCabinet] = useState<{ name?: string; logo?: string | null; phone?: string | null; address?: string | null } | null>(null);
  const [team, setTeam] = useState<{ id: string; first_name: string; last_name: string; photo?: string | null; is_active?: boolean }[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [logoOk, setLogoOk] = useState(true);
  const fileInput = useRef<HTMLInputElement>(null);
  const base = getConfig('VITE_BACKEND_URL').replace(/\/+$/, '');
  const prac = auth.user?.practitioner ?? null;

  useEffect(() => {
    if (!prac) return;
    let alive = true;
    (async () => {
      let p: Practitioner = prac;
      try {
        const r = await centralApi.get<{ practitioner?: Practitioner }>(`/api/practitioners/${prac.id}`);
        if (r?.practitioner) p = r.practitioner;
      } catch (e) {
        logger.warn('[Profil] praticien non relu', errorText(e));
      }
      if (!alive) return;
      setForm({ first_name: p.first_name ?? '', last_name: p.last_name ?? '', email: auth.user?.email ?? '', phone: p.phone ?? '', photo: p.photo ?? null, file: null });
      const cid = p.cabinet_id ?? auth.user?.cabinet_id;
      if (cid) {
        centralApi.get<{ cabinet?: typeof cabinet }>(`/api/cabinets/${cid}`).then((r) => alive && setCabinet(r?.cabinet ?? null), (e: unknown) => logger.warn('[Profil] cabinet', errorText(e)));
        centralApi.get<{ practitioners?: typeof team }>(`/api/cabinets/${cid}/practitioners`).then((r) => alive && setTeam(r?.practitioners ?? []), (e: unknown) => logger.warn('[Profil] praticiens', errorText(e)));
      }
    })();
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prac?.id]);
  useEffect(() => {
    if (!msg?.ok) return;
    const t = setTimeout(() => setMsg(null), 5000);
    return () => clearTimeout(t);
  }, [msg]);

  if (!prac) return <p className="muted">Aucun praticien n'est associé à ce compte.</p>;
  if (!form) return <div className="muted">Chargement du profil...</div>;
  const photoUrl = form.file ? URL.createObjectURL(form.file) : form.photo ? `${base}/assets/practitioners/${form.photo}` : null;

  const pick = (f: File | undefined) => {
    if (!f) return;
    if (f.size > 5 * 1024 * 1024) {
      window.alert('La photo ne doit pas dépasser 5MB');
      return;
    }
    setEditing(URL.createObjectURL(f));
  };
  const save = async () => {
    setSaving(true);
    setMsg(null);
    try {
      const body = new FormData();
      body.append('first_name', form.first_name);
      body.append('last_name', form.last_name);
      body.append('phone', form.phone);
      body.append('email', form.email);
      if (form.file) body.append('photo', form.file);
      const r = await centralApi.put<{ practitioner?: Practitioner }>(`/api/practitioners/${prac.id}`, body);
      if (r?.practitioner) {
        await auth.updateUser().catch(() => undefined);
        setForm({ ...form, photo: r.practitioner.photo ?? form.photo, file: null });
        setMsg({ ok: true, text: 'Profil mis à jour avec succès !' });
      } else setMsg({ ok: false, text: 'Erreur: réponse inattendue du serveur' });
    } catch (e) {
      const status = e instanceof ApiError ? e.status : undefined;
      setMsg({
        ok: false,
        text: status === 404 ? 'Praticien non trouvé (404). Vérifiez votre connexion.' : status === 403 ? 'Accès refusé. Vérifiez vos permissions.' : errorText(e) || 'Erreur lors de la sauvegarde du profil',
      });
    } finally {
      setSaving(false);
    }
  };
  const active = team.filter((t) => t.is_active !== false).length;
  return (
    <div className="profile-info">
      {cabinet && (
        <section className="panel">
          <h3>Mon cabinet</h3>
          <div className="row">
            {cabinet.logo && logoOk && <img className="logo" alt="" src={`${base}/assets/logos/${cabinet.logo}?t=${Date.now()}`} onError={() => setLogoOk(false)} />}
            <div>
              <strong>{cabinet.name}</strong>
              <div className="muted">{cabinet.phone || 'Non renseigné'}</div>
              {cabinet.address && <div className="muted">{cabinet.address}</div>}
            </div>
          </div>
          <h4>
            Praticiens actifs ({active} / {team.length})
          </h4>
          <ul className="plain-list">
            {team.map((t) => (
              <li key={t.id} className="row">
                {t.photo && <img className="avatar" alt="" src={`${base}/assets/practitioners/${t.photo}`} />}
                <span className="grow">
                  {t.first_name} {t.last_name}
                </span>
                <span className="muted">{t.is_active === false ? 'Inactif' : 'Actif'}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="panel">
        <h3>Mes informations</h3>
        <div className="row">
          <button type="button" className="photo-button" title={photoUrl ? 'Cliquer pour éditer' : 'Cliquer pour ajouter une photo'} onClick={() => (photoUrl ? setEditing(photoUrl) : fileInput.current?.click())}>
            {photoUrl ? <img alt="" src={photoUrl} className="practitioner-photo" /> : 'Cliquer pour ajouter une photo'}
          </button>
          <button type="button" onClick={() => fileInput.current?.click()}>
            Changer la photo
          </button>
          <input ref={fileInput} type="file" accept="image/*" hidden onChange={(e) => pick(e.target.files?.[0])} />
        </div>
        {(
          [
            ['first_name', 'Prénom'],
            ['last_name', 'Nom'],
            ['email', 'Email'],
            ['phone', 'Téléphone'],
          ] as const
        ).map(([k, label]) => (
          <div className="field" key={k}>
            <label htmlFor={`pi-${k}`}>{label}</label>
            <input id={`pi-${k}`} value={form[k]} onChange={(e) => setForm({ ...form, [k]: e.target.value })} />
          </div>
        ))}
        {msg && <div className={msg.ok ? 'ok' : 'form-error'}>{msg.text}</div>}
        <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
          {saving ? 'Sauvegarde...' : 'Sauvegarder'}
        </button>
      </section>
      {editing && (
        <PractitionerPhotoEditor
          src={editing}
          onCancel={() => setEditing(null)}
          onDone={(file) => {
            setEditing(null);
            setForm({ ...form, file });
          }}
        />
      )}
    </div>
  );
}

function Statistics() {
  const catalog = useCatalog();
  const [data, setData] = useState<null | { patients: { nom: string; prenom: string; createdAt?: string | null; isActive?: boolean }[]; photosWeek: number }>(null);
  const [refreshing, setRefreshing] = useState(false);
  const load = useCallback(async () => {
    setRefreshing(true);
    await catalog.refreshStats().catch(() => undefined);
    // Every live patient, by pages of 5,000 (patients in the trash are not counted).
    const patients: { nom: string; prenom: string; createdAt?: string | null; isActive?: boolean }[] = [];
    for (let offset = 0; ; offset += 5000) {
      const page = await invoke<typeof patients>('patient_list', { limit: 5000, offset }).catch(() => []);
      if (!Array.isArray(page)) break;
      patients.push(...page);
      if (page.length < 5000) break;
    }
    let photosWeek = 0;
    try {
      photosWeek = Number(await invoke('catalog_get_photos_count_last_days', { days: 7 })) || 0;
    } catch (e) {
      logger.warn('[Statistiques] photos des 7 derniers jours', errorText(e));
    }
    setData({ patients: Array.isArray(patients) ? patients : [], photosWeek });
    setRefreshing(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  if (!data) return <div className="muted">Chargement du tableau de bord...</div>;
  const stats = catalog.stats as { patientsCount?: number; photosCount?: number; sessionsCount?: number } | null;
  const week = Date.now() - 7 * 86_400_000;
  const ts = (t?: string | null) => (t ? Date.parse(t.includes('T') ? t : `${t.replace(' ', 'T')}Z`) : NaN);
  const newThisWeek = data.patients.filter((p) => ts(p.createdAt) >= week).length;
  const activeCount = data.patients.filter((p) => p.isActive !== false).length;
  const total = data.patients.length;
  const recent = [...data.patients].sort((a, b) => (ts(b.createdAt) || 0) - (ts(a.createdAt) || 0)).slice(0, 5);
  const photos = stats?.photosCount ?? 0;
  return (
    <div>
      <div className="row">
        <div className="grow">
          <h2>Statistiques</h2>
          <p className="muted">Vue d'ensemble de votre cabinet dentaire</p>
        </div>
        <button type="button" disabled={refreshing} onClick={() => void load()}>
          {refreshing ? 'Actualisation...' : 'Actualiser'}
        </button>
      </div>
      <div className="cards">
        <div className="card">
          <div className="label">Patients total</div>
          <strong>{total}</strong>
          <span className="muted">{activeLine(activeCount)}</span>
        </div>
        <div className="card">
          <div className="label">Photos stockées</div>
          <strong>{photos}</strong>
          <span className="muted">Toutes séances</span>
        </div>
        <div className="card">
          <div className="label">Séances photos</div>
          <strong>{stats?.sessionsCount ?? 0}</strong>
          <span className="muted">Séances photo</span>
        </div>
      </div>
      <section className="panel">
        <h3>Activité récente</h3>
        {recent.length === 0 ? (
          <div className="muted">Aucune activité récente</div>
        ) : (
          <ul className="plain-list">
            {recent.map((p, i) => (
              <li key={i} className="row">
                <span className="grow">
                  Nouveau patient: {p.nom} {p.prenom}
                </span>
                <span className="muted">{activityTime(p.createdAt)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="panel">
        <h3>Vue rapide</h3>
        <div className="row">
          <span className="grow">Patients cette semaine</span>
          <strong>{newThisWeek}</strong>
        </div>
        <div className="row">
          <span className="grow">Photos cette semaine</span>
          <strong>{data.photosWeek}</strong>
        </div>
        <div className="row">
          <span className="grow">Moyenne photos/patient</span>
          <strong>{total ? Math.round(photos / total) : 0}</strong>
        </div>
      </section>
    </div>
  );
}

function Assistance() {
  const auth = useAuth();
  const { confirmDialog } = useMessageDialog();
  const [message, setMessage] = useState('');
  const [step, setStep] = useState<Step | null>(null);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [host, setHost] = useState<string>('…');
  const [version, setVersion] = useState<string>('…');
  const [folder, setFolder] = useState<string>('');
  const [openErr, setOpenErr] = useState<string | null>(null);
  useEffect(() => {
    bridge()?.os.hostname().then(setHost, () => setHost('?'));
    bridge()?.app.getVersion().then(setVersion, () => undefined);
    logFolder().then(setFolder, () => undefined);
  }, []);
  const prac = auth.user?.practitioner;
  const send = async () => {
    const ok = await confirmDialog({
      title: 'Envoyer les logs à Ostrel ?',
      message:
        'Le journal technique des 7 derniers jours de ce poste (un seul fichier compressé) sera transmis à Ostrel SAS avec le nom du poste et la version du logiciel. Il peut contenir des noms de fichiers et des identifiants de séances. Il est conservé 90 jours au maximum, uniquement pour le diagnostic.',
      confirmLabel: 'Envoyer',
      confirmKind: 'primary',
    });
    if (ok !== true) return;
    setResult(null);
    try {
      const r = await sendLogReport(message, setStep);
      const when = r.createdAt ? Date.parse(r.createdAt) : Date.now();
      setResult({
        ok: true,
        text: `Logs envoyés le ${shortStamp(Number.isNaN(when) ? Date.now() : when)} — référence ${r.id.slice(0, 8)}. L'équipe Ostrel a été prévenue.${r.truncated ? ' (journal très volumineux : seules les lignes les plus récentes ont été gardées)' : ''}`,
      });
      setMessage('');
    } catch (e) {
      logger.warn('[Assistance] envoi des logs impossible', failureReason(e));
      setResult({ ok: false, text: `Envoi impossible : ${failureReason(e)} Vous pouvez réessayer, ou ouvrir le dossier des logs et joindre app.log à un e-mail à ${supportEmail()}` });
    } finally {
      setStep(null);
    }
  };
  return (
    <div className="assistance">
      <section className="panel">
        <h3>Guide d'utilisation</h3>
        <p>Chaque fonction de Ostrel expliquée pas à pas, avec les écrans.</p>
        <button type="button" onClick={() => void bridge()?.opener.openUrl(USER_GUIDE_URL)}>
          Ouvrir le guide
        </button>
      </section>
      <section className="panel">
        <p>
          Un problème ? Envoyez-nous le journal technique des 7 derniers jours de ce poste : nous y trouvons ce qui s'est passé sans que vous ayez à chercher les fichiers. Aucune photo n'est transmise, seulement le journal de
          fonctionnement du logiciel.
        </p>
        <dl className="facts">
          <dt>Praticien</dt>
          <dd>{prac ? `${prac.first_name ?? ''} ${prac.last_name ?? ''}`.trim() : auth.user?.email ?? '—'}</dd>
          <dt>Poste</dt>
          <dd>{host}</dd>
          <dt>Version Ostrel</dt>
          <dd>{version}</dd>
        </dl>
        <label htmlFor="support-message">
          Décrivez le problème <span className="hint">(facultatif)</span>
        </label>
        <textarea
          id="support-message"
          maxLength={500}
          rows={4}
          placeholder="Ex. : l'écran devient blanc quand j'ouvre le patient Dupont, séance du 2 septembre."
          value={message}
          onChange={(e) => setMessage(e.target.value.slice(0, 500))}
        />
        <div className="hint">{message.length}/500</div>
        <div className="row">
          <button type="button" className="primary" disabled={!!step} onClick={() => void send()}>
            {step ? STEP_TEXT[step] : 'Envoyer mes logs à l\'assistance'}
          </button>
          <button
            type="button"
            onClick={async () => {
              setOpenErr(null);
              try {
                await invoke('open_log_dir');
              } catch (e) {
                setOpenErr(`Ouverture du dossier impossible : ${errorText(e)}`);
              }
            }}
          >
            Ouvrir le dossier des logs
          </button>
        </div>
        {openErr && <div className="form-error">{openErr}</div>}
        {result && (
          <div className={result.ok ? 'ok' : 'form-error'} data-testid="log-report-result">
            {result.text}
          </div>
        )}
        <div className="muted">Dossier des logs : {folder}</div>
      </section>
    </div>
  );
}

function About() {
  const [version, setVersion] = useState('…');
  useEffect(() => {
    bridge()?.app.getVersion().then(setVersion, () => undefined);
  }, []);
  const open = (u: string) => void bridge()?.opener.openUrl(u);
  return (
    <div className="about">
      <h2>Ostrel v{version}</h2>
      <p>
        <button type="button" className="link" onClick={() => open(MAKER_URL)}>
          ostrel.io
        </button>{' '}
        ·{' '}
        <button type="button" className="link" onClick={() => open(USER_GUIDE_URL)}>
          Guide d'utilisation
        </button>
      </p>
      <h3>Composants libres</h3>
      <ul>
        <li>
          <strong>ostrel-raw-decoder</strong> : le décodeur des fichiers RAW que l'application lance à part. Ses sources et les textes de licence des bibliothèques qu'il emploie sont livrés dans le dossier « licenses » de
          l'application.
        </li>
        <li>L'interface emploie React, lucide-react et la police Roboto ; leurs licences sont jointes au même dossier.</li>
        <li>Le moteur web (WebKitGTK), GTK, SQLite, libjpeg-turbo, Little CMS et libheif viennent du système ; leurs sources et licences sont celles de la distribution.</li>
      </ul>
    </div>
  );
}

export function ProfilePage({ initialTab }: { initialTab: string | null }) {
  const initial = parseInitialTab(initialTab);
  const [tab, setTab] = useState<TabId>(initial.tab);
  const tabs = useRef(new Map<string, HTMLElement>());
  useEffect(() => {
    if (initialTab) setTab(parseInitialTab(initialTab).tab);
  }, [initialTab]);
  const select = (t: TabId, focus = false) => {
    setTab(t);
    if (focus) setTimeout(() => tabs.current.get(t)?.focus(), 0);
  };
  return (
    <div className="page profile-page">
      <h1>Profil et paramètres</h1>
      <p className="muted">Gérez vos informations personnelles et paramètres de l'application</p>
      <div className="tabs" role="tablist">
        {TABS.map(([id, label], i) => (
          <div
            key={id}
            role="tab"
            tabIndex={0}
            ref={(el) => {
              if (el) tabs.current.set(id, el);
            }}
            aria-selected={tab === id}
            className={`tab ${tab === id ? 'selected' : ''}`}
            onClick={() => select(id)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                select(id);
              } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
                e.preventDefault();
                const n = (i + (e.key === 'ArrowRight' ? 1 : -1) + TABS.length) % TABS.length;
                select(TABS[n][0], true);
              }
            }}
          >
            {label}
          </div>
        ))}
      </div>
      <div role="tabpanel">
        {tab === 'profile' && <MyInfo />}
        {tab === 'settings' && <SettingsTab initialSection={initial.tab === 'settings' ? initial.section : null} />}
        {tab === 'catalog' && <CatalogManagement />}
        {tab === 'statistics' && <Statistics />}
        {tab === 'assistance' && <Assistance />}
        {tab === 'nouveautes' && <WhatsNew />}
        {tab === 'about' && <About />}
      </div>
    </div>
  );
}
