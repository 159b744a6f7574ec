// The settings manager of keyboard shortcuts: the defaults, and the custom
// shortcuts with their form.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { actionLabel, defaultConflict, DEFAULT_SHORTCUTS, formatDefault, formatKeys, modifierChoices, recordedKey, SHORTCUT_ACTIONS, type KeyboardShortcut, type ShortcutKeys } from './shortcuts';
import { bridge } from '../foundation/bridge';

// The platform the shell reports (null outside the application window).
const platformName = (): string | null => {
  try {
    return bridge()?.os.platform() ?? null;
  } catch {
    return null;
  }
};

interface Form {
  id: string | null;
  action: string;
  description: string;
  keys: ShortcutKeys;
}

const EMPTY: Form = { id: null, action: '', description: '', keys: { ctrl: false, shift: false, alt: false, meta: false, key: '' } };

export function ShortcutsManager() {
  const { confirmDialog } = useMessageDialog();
  const [list, setList] = useState<KeyboardShortcut[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [form, setForm] = useState<Form | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  const load = useCallback(async () => {
    try {
      const r = await invoke<KeyboardShortcut[]>('get_keyboard_shortcuts');
      setList(Array.isArray(r) ? r : []);
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    if (!message) return;
    const t = setTimeout(() => setMessage(null), 3000);
    return () => clearTimeout(t);
  }, [message]);

  const save = async () => {
    if (!form) return;
    if (!form.action) return setMessage({ ok: false, text: 'Veuillez sélectionner une action' });
    if (!form.keys.key) return setMessage({ ok: false, text: 'Veuillez sélectionner une touche' });
    setSaving(true);
    try {
      const keys = { ...form.keys, key: form.keys.key.toUpperCase() };
      if (form.id) await invoke('update_keyboard_shortcut', { id: form.id, action: form.action, description: form.description, keys });
      else await invoke('create_keyboard_shortcut', { action: form.action, description: form.description, keys });
      setMessage({ ok: true, text: form.id ? 'Raccourci modifié avec succès' : 'Raccourci créé avec succès' });
      setForm(null);
      dispatchWindowEvent(WindowEvents.shortcutsChanged);
      await load();
    } catch {
      setMessage({ ok: false, text: 'Impossible de sauvegarder le raccourci' });
    } finally {
      setSaving(false);
    }
  };
  const remove = async (s: KeyboardShortcut) => {
    const ok = await confirmDialog({ title: 'Supprimer ce raccourci ?', message: `${actionLabel(s.action)} — ${formatKeys(s.keys, platformName())}` });
    if (ok !== true) return;
    try {
      await invoke('delete_keyboard_shortcut', { id: s.id });
      dispatchWindowEvent(WindowEvents.shortcutsChanged);
      setMessage({ ok: true, text: 'Raccourci supprimé avec succès' });
      await load();
    } catch {
      setMessage({ ok: false, text: 'Impossible de supprimer le raccourci' });
    }
  };

  if (failed) return <div className="form-error">Impossible de charger les raccourcis clavier</div>;
  if (!list) return <div className="muted">Chargement...</div>;
  const conflict = form ? defaultConflict(form.keys) : null;
  const contexts = [...new Set(DEFAULT_SHORTCUTS.map((d) => d.context))];

  return (
    <div className="shortcuts">
      {message && <div className={message.ok ? 'ok' : 'form-error'}>{message.text}</div>}
      <section>
        <h3>
          Raccourcis par défaut <span className="badge">système</span>
        </h3>
        {contexts.map((c) => (
          <div key={c}>
            <h4>{c}</h4>
            <ul className="plain-list">
              {DEFAULT_SHORTCUTS.filter((d) => d.context === c).map((d) => (
                <li key={d.label} className="row list-row">
                  <span className="grow">{d.label}</span>
                  <kbd>{formatDefault(d)}</kbd>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </section>
      <section>
        <div className="row">
          <h3 className="grow">Raccourcis clavier personnalisés</h3>
          <button type="button" onClick={() => setForm({ ...EMPTY, keys: { ...EMPTY.keys } })}>
            Ajouter
          </button>
        </div>
        {list.length === 0 ? (
          <div className="muted">Aucun raccourci défini. Créez-en un pour commencer.</div>
        ) : (
          <ul className="plain-list" data-testid="custom-shortcuts">
            {list.map((s) => (
              <li key={s.id} className="row list-row">
                <span className="grow">
                  {actionLabel(s.action)}
                  {s.description && <span className="muted"> — {s.description}</span>}
                </span>
                <kbd>{formatKeys(s.keys, platformName())}</kbd>
                <button type="button" className="small" onClick={() => setForm({ id: s.id, action: s.action, description: s.description ?? '', keys: { ...s.keys } })}>
                  Éditer
                </button>
                <button type="button" className="small danger" onClick={() => void remove(s)}>
                  Supprimer
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      {form && (
        <section className="panel shortcut-form">
          <h3>{form.id ? 'Éditer le raccourci' : 'Créer un raccourci'}</h3>
          <div className="field">
            <label htmlFor="sc-action">Action *</label>
            <select id="sc-action" value={form.action} onChange={(e) => setForm({ ...form, action: e.target.value })}>
              <option value="">-- Sélectionner une action --</option>
              {SHORTCUT_ACTIONS.map((a) => (
                <option key={a.action} value={a.action}>
                  {a.label}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="sc-desc">Description</label>
            <input id="sc-desc" maxLength={100} placeholder="Ex: Copie les ajustements pour appliquer à une autre photo" value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </div>
          <div className="field">
            <span className="label">Modificateurs</span>
            <div className="row">
              {modifierChoices(platformName()).map(([k, label]) => (
                <button key={k} type="button" className={`small ${form.keys[k] ? 'selected' : ''}`} aria-pressed={form.keys[k]} onClick={() => setForm({ ...form, keys: { ...form.keys, [k]: !form.keys[k] } })}>
                  {label}
                </button>
              ))}
            </div>
          </div>
          <div className="field">
            <label htmlFor="sc-key">Touche *</label>
            <input
              id="sc-key"
              readOnly
              placeholder="Appuyez sur une touche..."
              value={form.keys.key}
              onKeyDown={(e) => {
                if (['Shift', 'Control', 'Alt', 'Meta', 'Tab'].includes(e.key)) return;
                e.preventDefault();
                e.stopPropagation();
                setForm({ ...form, keys: { ...form.keys, key: recordedKey(e) } });
              }}
            />
          </div>
          <div>
            Aperçu: <kbd>{formatKeys(form.keys, platformName())}</kbd>
          </div>
          {conflict && <div className="warn">Cette combinaison masque le raccourci par défaut « {conflict.label} » ({conflict.context}).</div>}
          <div className="row end">
            <button type="button" onClick={() => setForm(null)}>
              Annuler
            </button>
            <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
              {saving ? 'Sauvegarde...' : 'Enregistrer'}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
