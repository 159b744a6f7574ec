// The "E-mail et labo" pane: the SMTP accounts through which photos go to the
// laboratories; passwords go to the back end's credential store only.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import { accountInput, detectProvider, followedProfile, MANUAL, normalisePassword, portForSecurity, PRESETS, presetById, profileById, PROFILE_GROUPS, PROFILES, serverSummary, type CreateForm, type PresetId, type Security } from './mailRules';
import '../../boards/boards.css';

export interface SmtpAccount {
  id: string;
  name: string;
  preset: string;
  host: string;
  port: number;
  username: string;
  fromName?: string | null;
  fromEmail?: string | null;
  isDefault: boolean;
  isVerified: boolean;
}

const EMPTY_FORM: CreateForm = { preset: 'gmail', profileId: MANUAL, name: '', email: '', password: '', fromName: '', host: '', port: 587, security: 'starttls', isDefault: true };

function AccountForm({ onDone, onCancel }: { onDone: () => void; onCancel: () => void }) {
  const [f, setF] = useState<CreateForm>(EMPTY_FORM);
  const [profileByHand, setProfileByHand] = useState(false);
  const [editServer, setEditServer] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<CreateForm>) => setF((x) => ({ ...x, ...patch }));
  const proposal = useMemo(() => detectProvider(f.email, f.preset), [f.email, f.preset]);
  const profile = f.preset === 'custom' ? profileById(f.profileId) : null;
  const preset = presetById(f.preset);
  const help = f.preset === 'custom' ? profile?.help : preset.help;

  // Under "Personnalisé", the profile follows the address until one is chosen by hand.
  useEffect(() => {
    if (f.preset !== 'custom' || profileByHand) return;
    const id = followedProfile(f.email);
    if (id !== f.profileId) {
      const p = profileById(id);
      setF((x) => ({ ...x, profileId: id, ...(p ? { host: p.host, port: p.port, security: p.security } : {}) }));
    }
  }, [f.email, f.preset, f.profileId, profileByHand]);

  const chooseProfile = (id: string) => {
    setProfileByHand(true);
    const p = profileById(id);
    set({ profileId: id, ...(p ? { host: p.host, port: p.port, security: p.security } : { host: '', port: 587, security: 'starttls' as Security }) });
  };
  const manual = f.preset === 'custom' && (!profile || editServer);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError(null);
    const r = accountInput(f);
    if ('error' in r) {
      setError(r.error);
      return;
    }
    setSaving(true);
    try {
      await invoke('smtp_config_create', { input: r.input });
      onDone();
    } catch (x) {
      setError(errorText(x));
    } finally {
      setSaving(false);
    }
  };

  return (
    <form className="card" onSubmit={(e) => void submit(e)} aria-label="Nouvelle configuration email">
      <h4>Nouvelle configuration email</h4>
      <label>Fournisseur</label>
      <div className="row">
        {PRESETS.map((p) => (
          <button type="button" key={p.id} className={f.preset === p.id ? 'selected' : ''} aria-pressed={f.preset === p.id} onClick={() => set({ preset: p.id as PresetId, ...(p.id === 'custom' ? {} : { host: p.host, port: p.port, security: p.security }) })}>
            {p.label}
          </button>
        ))}
      </div>
      {f.preset === 'custom' && (
        <>
          <label htmlFor="mail-profile">Messagerie</label>
          <select id="mail-profile" value={f.profileId} onChange={(e) => chooseProfile(e.target.value)}>
            {PROFILE_GROUPS.map((g) => (
              <optgroup key={g.id} label={g.label}>
                {PROFILES.filter((p) => p.group === g.id).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.label}
                  </option>
                ))}
              </optgroup>
            ))}
            <option value={MANUAL}>Autre : saisir les réglages du serveur</option>
          </select>
          {profile?.id === 'yahoo' && (
            <button type="button" className="link" onClick={() => set({ preset: 'yahoo' })}>
              Utiliser l'onglet Yahoo
            </button>
          )}
        </>
      )}
      {f.preset === 'yahoo' && (
        <button type="button" className="link" onClick={() => { setProfileByHand(true); set({ preset: 'custom', profileId: 'yahoo', host: profileById('yahoo')!.host, port: 587, security: 'starttls' }); }}>
          Passer en Personnalisé
        </button>
      )}
      <label htmlFor="mail-name">Nom (optionnel)</label>
      <input id="mail-name" placeholder="Ex: Mon compte Gmail" value={f.name} onChange={(e) => set({ name: e.target.value })} />
      <label htmlFor="mail-address">Adresse email</label>
      <input id="mail-address" type="email" value={f.email} onChange={(e) => set({ email: e.target.value })} />
      {proposal && (
        <div className="hint" role="status">
          {proposal.kind === 'preset' ? (
            <>
              Adresse {proposal.label} détectée.{' '}
              <button type="button" onClick={() => { const p = presetById(proposal.preset); set({ preset: p.id, host: p.host, port: p.port, security: p.security }); }}>
                Utiliser les réglages {proposal.label}
              </button>
            </>
          ) : (
            <>
              Adresse {proposal.profile.label} détectée.{' '}
              <button type="button" onClick={() => { setProfileByHand(false); set({ preset: 'custom', profileId: proposal.profile.id, host: proposal.profile.host, port: proposal.profile.port, security: proposal.profile.security }); }}>
                Utiliser les réglages {proposal.profile.label}
              </button>
            </>
          )}
        </div>
      )}
      {f.preset === 'custom' && profile && !editServer && (
        <div className="hint">
          {serverSummary(profile.host, profile.port, profile.security, !profileByHand)}{' '}
          <button type="button" className="link" onClick={() => setEditServer(true)}>
            Modifier
          </button>
        </div>
      )}
      {manual && (
        <>
          <label htmlFor="mail-host">Serveur SMTP</label>
          <input id="mail-host" value={f.host} onChange={(e) => { setProfileByHand(true); set({ host: e.target.value }); }} />
          <label htmlFor="mail-port">Port</label>
          <input id="mail-port" inputMode="numeric" value={String(f.port)} onChange={(e) => { setProfileByHand(true); set({ port: e.target.value }); }} />
          <label htmlFor="mail-security">Chiffrement</label>
          <select
            id="mail-security"
            value={f.security}
            onChange={(e) => {
              setProfileByHand(true);
              const s = e.target.value as Security;
              set({ security: s, port: portForSecurity(s, Number(f.port)) });
            }}
          >
            <option value="starttls">STARTTLS (port 587 en général)</option>
            <option value="tls">SSL/TLS (port 465 en général)</option>
          </select>
        </>
      )}
      <label htmlFor="mail-password">{help?.label ?? 'Mot de passe'}</label>
      {help?.intro && <p className="hint">{help.intro}</p>}
      {help?.steps && (
        <ol className="hint">
          {help.steps.map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
      )}
      {help?.hint && <p className="hint">{help.hint}</p>}
      <input id="mail-password" type="password" autoComplete="new-password" placeholder={help?.placeholder ?? '••••••••'} value={f.password} onChange={(e) => set({ password: e.target.value })} />
      <label htmlFor="mail-from">Nom de l'expéditeur (optionnel)</label>
      <input id="mail-from" value={f.fromName} onChange={(e) => set({ fromName: e.target.value })} />
      <label className="check">
        <input type="checkbox" checked={f.isDefault} onChange={(e) => set({ isDefault: e.target.checked })} /> Utiliser par défaut pour les envois
      </label>
      {error && <div className="form-error">{error}</div>}
      <div className="row end">
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
        <button type="submit" className="primary" disabled={saving}>
          {saving ? 'Enregistrement...' : 'Enregistrer'}
        </button>
      </div>
    </form>
  );
}

function Account({ a, reload }: { a: SmtpAccount; reload: () => void }) {
  const { confirmDialog } = useMessageDialog();
  const [status, setStatus] = useState<{ text: string; ok: boolean } | null>(null);
  const [testing, setTesting] = useState(false);
  const [pwOpen, setPwOpen] = useState(false);
  const [pw, setPw] = useState('');
  return (
    <div className="account" data-account-id={a.id}>
      <div>
        <strong>{a.name}</strong>
        {a.isDefault && <span className="badge">Par défaut</span>}
        <span className="badge">{a.isVerified ? 'Vérifié' : 'Non testé'}</span>
      </div>
      <div className="muted">
        {a.fromEmail || a.username} · {a.host}:{a.port}
      </div>
      <div className="row">
        <button
          type="button"
          disabled={testing}
          onClick={async () => {
            setTesting(true);
            setStatus(null);
            try {
              await invoke('smtp_config_test', { id: a.id });
              setStatus({ text: 'Connexion réussie', ok: true });
            } catch (e) {
              setStatus({ text: errorText(e), ok: false });
            } finally {
              setTesting(false);
              reload();
            }
          }}
        >
          Tester la connexion
        </button>
        <button type="button" onClick={() => setPwOpen((v) => !v)}>
          Modifier le mot de passe
        </button>
        <button
          type="button"
          className="danger"
          onClick={async () => {
            const ok = await confirmDialog({ title: 'Supprimer', message: 'Supprimer cette configuration SMTP ?', confirmLabel: 'Supprimer', confirmKind: 'danger' });
            if (ok !== true) return;
            try {
              await invoke('smtp_config_delete', { id: a.id });
            } catch (e) {
              setStatus({ text: errorText(e), ok: false });
            }
            reload();
          }}
        >
          Supprimer
        </button>
      </div>
      {pwOpen && (
        <form
          className="row"
          onSubmit={async (e) => {
            e.preventDefault();
            try {
              await invoke('smtp_config_update_password', { id: a.id, password: normalisePassword(a.preset, pw) });
              setStatus({ text: 'Mot de passe mis à jour', ok: true });
              setPw('');
              setPwOpen(false);
            } catch (x) {
              setStatus({ text: errorText(x), ok: false });
            }
            reload();
          }}
        >
          <input type="password" aria-label="Nouveau mot de passe" value={pw} onChange={(e) => setPw(e.target.value)} />
          <button type="submit" disabled={!pw}>
            Confirmer
          </button>
        </form>
      )}
      {status && (
        <div className={status.ok ? 'ok' : 'form-error'} role="status" data-testid="smtp-status">
          {status.text}
        </div>
      )}
    </div>
  );
}

export function MailSettings() {
  const [list, setList] = useState<SmtpAccount[] | null>(null);
  const [adding, setAdding] = useState(false);
  const reload = useCallback(() => {
    invoke<SmtpAccount[]>('smtp_config_list').then(
      (r) => setList(Array.isArray(r) ? r : []),
      (e: unknown) => {
        logger.warn('[MailSettings] smtp_config_list:', errorText(e));
        setList((l) => l ?? []);
      },
    );
  }, []);
  useEffect(reload, [reload]);
  return (
    <div className="mail-pane">
      <h3>Configuration SMTP</h3>
      <p className="muted">Configurez un compte email pour envoyer des photos aux laboratoires</p>
      {list === null ? (
        <div className="muted">Chargement...</div>
      ) : list.length === 0 && !adding ? (
        <div>
          <p className="muted">Aucune configuration email</p>
        </div>
      ) : (
        list.map((a) => <Account key={a.id} a={a} reload={reload} />)
      )}
      {adding ? (
        <AccountForm
          onCancel={() => setAdding(false)}
          onDone={() => {
            setAdding(false);
            reload();
          }}
        />
      ) : (
        <button type="button" onClick={() => setAdding(true)}>
          Ajouter un compte email
        </button>
      )}
    </div>
  );
}
