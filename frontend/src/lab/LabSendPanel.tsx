// "Envoi Laboratoire": contact, template, message, then the photos sent as
// JPEG attachments through the default SMTP account.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { assetUrl } from '../foundation/assets';
import { logger } from '../foundation/logger';
import { useAuth } from '../app/auth/AuthContext';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { fetchCabinetLogo, fetchCabinetRecord, type Cabinet } from '../branding/branding';
import { normalisePassword } from '../settings/mail/mailRules';
import type { SmtpAccount } from '../settings/mail/MailSettings';
import { DEFAULT_BODY, fillTemplate, filterContacts, groupTemplates, htmlDocument, htmlHasText, messageVariables, passwordPrompt, sendError, sentText, SPECIALTIES, STEPS, textPart, unescapeNewlines, type LabContact, type LabTemplate, type StepId } from './labRules';
import '../boards/boards.css';

export interface LabPhoto {
  id: string;
  patientName?: string | null;
  originalFilename?: string | null;
  filename?: string | null;
  cachedThumbnailPath?: string | null;
  thumbPath?: string | null;
  proxyPath?: string | null;
}

const EMPTY_CONTACT = { name: '', email: '', labName: '', phone: '', address: '', specialty: 'general', notes: '' };

/** The end of the contact and template forms: the error, "Annuler" and "Enregistrer" (submits). */
function FormEnd({ error, onCancel }: { error: string | null; onCancel: () => void }) {
  return (
    <>
      {error && <div className="form-error">{error}</div>}
      <div className="row end">
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
        <button type="submit" className="primary">
          Enregistrer
        </button>
      </div>
    </>
  );
}

function ContactForm({ initial, onSaved, onCancel }: { initial: LabContact | null; onSaved: () => void; onCancel: () => void }) {
  // The fields hold their own values (read once, at "Enregistrer"): nothing typed can be undone by a re-render.
  const start = (initial ? { ...EMPTY_CONTACT, ...Object.fromEntries(Object.entries(initial).map(([k, v]) => [k, v ?? ''])) } : EMPTY_CONTACT) as typeof EMPTY_CONTACT;
  const [error, setError] = useState<string | null>(null);
  const field = (k: keyof typeof EMPTY_CONTACT, label: string) => (
    <label>
      {label}
      <input name={k} defaultValue={start[k]} />
    </label>
  );
  return (
    <form
      className="card"
      aria-label={initial ? 'Modifier le contact' : 'Nouveau contact'}
      onSubmit={async (e) => {
        e.preventDefault();
        const data = new FormData(e.currentTarget);
        const f = Object.fromEntries(Object.keys(EMPTY_CONTACT).map((k) => [k, String(data.get(k) ?? '')])) as typeof EMPTY_CONTACT;
        if (!f.name.trim() || !f.email.trim()) {
          setError('Nom et email requis');
          return;
        }
        const opt = (v: string) => (v.trim() ? v.trim() : null);
        const input = { name: f.name.trim(), email: f.email.trim(), labName: opt(f.labName), phone: opt(f.phone), address: opt(f.address), specialty: f.specialty || 'general', notes: opt(f.notes), isFavorite: !!initial?.isFavorite };
        try {
          if (initial) await invoke('lab_contact_update', { id: initial.id, input });
          else await invoke('lab_contact_create', { input });
          onSaved();
        } catch (x) {
          setError(errorText(x));
        }
      }}
    >
      <h4>{initial ? 'Modifier le contact' : 'Nouveau contact'}</h4>
      {field('name', 'Nom *')}
      {field('email', 'Email *')}
      {field('labName', 'Laboratoire')}
      {field('phone', 'Téléphone')}
      {field('address', 'Adresse')}
      <label>
        Spécialité
        <select name="specialty" defaultValue={start.specialty}>
          {SPECIALTIES.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label}
            </option>
          ))}
        </select>
      </label>
      {field('notes', 'Notes')}
      <FormEnd error={error} onCancel={onCancel} />
    </form>
  );
}

/** A small rich-text field: bold, italic, numbered and bulleted lists. */
function RichText({ value, onChange, label, editorRef }: { value: string; onChange: (html: string) => void; label: string; editorRef?: React.MutableRefObject<HTMLDivElement | null> }) {
  const el = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (el.current && el.current.innerHTML !== value) el.current.innerHTML = value;
  }, [value]);
  const cmd = (c: string) => {
    document.execCommand(c);
    if (el.current) onChange(el.current.innerHTML);
  };
  return (
    <div>
      <div className="row">
        <button type="button" title="Gras" onMouseDown={(e) => e.preventDefault()} onClick={() => cmd('bold')}>
          <b>G</b>
        </button>
        <button type="button" title="Italique" onMouseDown={(e) => e.preventDefault()} onClick={() => cmd('italic')}>
          <i>I</i>
        </button>
        <button type="button" title="Liste numérotée" onMouseDown={(e) => e.preventDefault()} onClick={() => cmd('insertOrderedList')}>
          1.
        </button>
        <button type="button" title="Liste à puces" onMouseDown={(e) => e.preventDefault()} onClick={() => cmd('insertUnorderedList')}>
          •
        </button>
      </div>
      <div
        className="lab-editor"
        role="textbox"
        aria-multiline
        aria-label={label}
        contentEditable
        suppressContentEditableWarning
        ref={(n) => {
          el.current = n;
          if (editorRef) editorRef.current = n;
        }}
        onInput={(e) => onChange((e.target as HTMLDivElement).innerHTML)}
      />
    </div>
  );
}

function insertAtCursor(target: HTMLElement | null, text: string, after: () => void) {
  if (!target) return;
  target.focus();
  document.execCommand('insertText', false, text);
  after();
}

function TemplateEditor({ initial, onSaved, onCancel }: { initial: LabTemplate | null; onSaved: (t: LabTemplate) => void; onCancel: () => void }) {
  const [sub, setSub] = useState(initial?.subcategory ?? '');
  const [name, setName] = useState(initial?.name ?? '');
  const [subject, setSubject] = useState(initial?.subjectTemplate ?? '');
  const [body, setBody] = useState(initial?.bodyTemplate ?? DEFAULT_BODY);
  const [vars, setVars] = useState<{ name: string; label: string; description?: string }[]>([]);
  const [error, setError] = useState<string | null>(null);
  const subjectRef = useRef<HTMLInputElement>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    invoke<{ name: string; label: string; description?: string }[]>('template_get_variables').then(
      (v) => setVars(Array.isArray(v) ? v : []),
      (e: unknown) => logger.warn('[LabSend] template_get_variables:', errorText(e)),
    );
  }, []);
  const insertSubject = (token: string) => {
    const i = subjectRef.current;
    const at = i?.selectionStart ?? subject.length;
    setSubject(subject.slice(0, at) + token + subject.slice(i?.selectionEnd ?? at));
  };
  return (
    <form
      className="card"
      aria-label={initial ? 'Modifier le template' : 'Nouveau template'}
      onSubmit={async (e) => {
        e.preventDefault();
        if (!sub.trim() || !name.trim() || !subject.trim() || !htmlHasText(body)) {
          setError('Tous les champs sont requis');
          return;
        }
        const input = { name: name.trim(), category: 'lab', subcategory: sub.trim(), subjectTemplate: subject.trim(), bodyTemplate: body, variablesSchema: null };
        try {
          const saved = initial ? await invoke<LabTemplate>('template_update', { id: initial.id, input }) : await invoke<LabTemplate>('template_create', { input });
          onSaved(saved);
        } catch (x) {
          setError(errorText(x));
        }
      }}
    >
      <h4>{initial ? 'Modifier le template' : 'Nouveau template'}</h4>
      <label>
        Catégorie
        <input value={sub} onChange={(e) => setSub(e.target.value)} />
      </label>
      <p className="hint">Regroupez vos templates par catégorie</p>
      <label>
        Nom du template
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        Sujet de l'email
        <input ref={subjectRef} value={subject} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <div className="row">
        <button type="button" onClick={() => insertSubject('{{patient_name}}')}>
          Patient
        </button>
        <button type="button" onClick={() => insertSubject('{{practitioner_name}}')}>
          Praticien
        </button>
        <button type="button" onClick={() => insertSubject('{{cabinet_name}}')}>
          Cabinet
        </button>
      </div>
      <label>Corps du message</label>
      <div className="row">
        {vars.map((v) => (
          <button type="button" key={v.name} className="chip" title={`{{${v.name}}} — ${v.description ?? ''}`} onMouseDown={(e) => e.preventDefault()} onClick={() => insertAtCursor(bodyRef.current, `{{${v.name}}}`, () => setBody(bodyRef.current?.innerHTML ?? body))}>
            {v.label}
          </button>
        ))}
      </div>
      <RichText value={body} onChange={setBody} label="Corps du message" editorRef={bodyRef} />
      <FormEnd error={error} onCancel={onCancel} />
    </form>
  );
}

/** "Modifier" and "Supprimer" (asked first) of a contact's or a template's card; the list is read again after a deletion, done or not. */
function EditDeleteButtons({ onEdit, question, command, id, onDeleted, after }: {
  onEdit: () => void;
  question: string;
  command: string;
  id: string;
  onDeleted: () => void;
  after: () => void;
}) {
  const { confirmDialog } = useMessageDialog();
  return (
    <>
      <button type="button" onClick={(e) => { e.stopPropagation(); onEdit(); }}>
        Modifier
      </button>
      <button
        type="button"
        onClick={async (e) => {
          e.stopPropagation();
          if ((await confirmDialog({ title: 'Supprimer', message: question, confirmLabel: 'Supprimer', confirmKind: 'danger' })) !== true) return;
          try {
            await invoke(command, { id });
            onDeleted();
          } catch (x) {
            logger.warn(`[LabSend] ${command}:`, errorText(x));
          }
          after();
        }}
      >
        Supprimer
      </button>
    </>
  );
}

export function LabSendPanel({ photos, onClose }: { photos: LabPhoto[]; onClose: () => void }) {
  const auth = useAuth();
  const [step, setStep] = useState<StepId>('CONTACT');
  const [contacts, setContacts] = useState<LabContact[]>([]);
  const [search, setSearch] = useState('');
  const [contactForm, setContactForm] = useState<LabContact | 'new' | null>(null);
  const [contact, setContact] = useState<LabContact | null>(null);
  const [templates, setTemplates] = useState<LabTemplate[]>([]);
  const [templateForm, setTemplateForm] = useState<LabTemplate | 'new' | null>(null);
  const [template, setTemplate] = useState<LabTemplate | null>(null);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [filledFor, setFilledFor] = useState<string | null>(null);
  const [cabinet, setCabinet] = useState<{ done: boolean; record: Cabinet | null; logo: string | null }>({ done: false, record: null, logo: null });
  const [busy, setBusy] = useState<'render' | 'send' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<number | null>(null);
  const [prompt, setPrompt] = useState<{ configId: string; name: string; preset: string; username: string } | null>(null);
  const [password, setPassword] = useState('');
  const [promptBusy, setPromptBusy] = useState(false);
  const [promptError, setPromptError] = useState<string | null>(null);

  // A list read again after a save may be answered before the panel's first read: only the
  // newest answer is shown, so a slow first answer cannot hide the contact just created.
  const contactsRead = useRef(0);
  const templatesRead = useRef(0);
  const loadContacts = useCallback(() => {
    const n = ++contactsRead.current;
    invoke<LabContact[]>('lab_contact_list').then(
      (r) => n === contactsRead.current && Array.isArray(r) && setContacts(r),
      (e: unknown) => logger.warn('[LabSend] lab_contact_list:', errorText(e)),
    );
  }, []);
  const loadTemplates = useCallback(() => {
    const n = ++templatesRead.current;
    invoke<LabTemplate[]>('template_list', { category: 'lab' }).then(
      (r) => n === templatesRead.current && Array.isArray(r) && setTemplates(r.filter((t) => !t.isBuiltin)),
      (e: unknown) => logger.warn('[LabSend] template_list:', errorText(e)),
    );
  }, []);
  useEffect(loadContacts, [loadContacts]);
  useEffect(() => {
    if (step === 'TEMPLATE') loadTemplates();
  }, [step, loadTemplates]);

  // The practice record and its logo, for the message variables.
  const cabinetId = auth.user?.cabinet_id || auth.user?.practitioner?.cabinet_id || null;
  useEffect(() => {
    let alive = true;
    if (!cabinetId) {
      setCabinet({ done: true, record: null, logo: null });
      return;
    }
    void (async () => {
      let record: Cabinet | null = null;
      let logo: string | null = null;
      try {
        record = await fetchCabinetRecord(cabinetId);
        if (record?.logo) logo = await fetchCabinetLogo(record.logo);
      } catch (e) {
        logger.warn('[LabSend] cabinet indisponible', errorText(e));
      }
      if (alive) setCabinet({ done: true, record, logo });
    })();
    return () => {
      alive = false;
    };
  }, [cabinetId]);

  // The template is filled once the practice lookup has ended; the user then edits freely.
  useEffect(() => {
    if (!template || !cabinet.done || filledFor === template.id) return;
    const vars = messageVariables({ patientName: photos[0]?.patientName ?? '', practitioner: auth.user?.practitioner ?? null, cabinet: cabinet.record, logo: cabinet.logo });
    setSubject(fillTemplate(unescapeNewlines(template.subjectTemplate), vars, false));
    setBody(fillTemplate(unescapeNewlines(template.bodyTemplate).replace(/\n/g, '<br>'), vars, true));
    setFilledFor(template.id);
  }, [template, cabinet, filledFor, photos, auth.user]);

  const canNext = step === 'CONTACT' ? !!contact : step === 'TEMPLATE' ? !!template : step === 'COMPOSE' ? !!subject.trim() && htmlHasText(body) : false;
  const stepIndex = STEPS.findIndex((s) => s.id === step);
  const grouped = useMemo(() => groupTemplates(templates), [templates]);
  const lists = filterContacts(contacts, search);

  const send = async () => {
    setError(null);
    if (!contact || !subject.trim() || !htmlHasText(body)) {
      setError('Informations manquantes');
      return;
    }
    let configId = '';
    try {
      setBusy('render');
      const prepared = (await invoke<{ filePath: string; filename: string }[]>('prepare_email_photos', { photoIds: photos.map((p) => p.id) })) ?? [];
      const accounts = (await invoke<SmtpAccount[]>('smtp_config_list')) ?? [];
      const account = accounts.find((a) => a.isDefault) ?? accounts[0];
      if (!account) throw new Error('Aucune configuration email. Configurez un compte dans les paramètres.');
      configId = account.id;
      setBusy('send');
      await invoke('smtp_send_email', {
        input: {
          configId: account.id,
          to: [contact.email],
          cc: [],
          subject: subject.trim(),
          bodyHtml: htmlDocument(body),
          bodyText: textPart(body),
          attachments: prepared.map((p) => ({ filePath: p.filePath, filename: p.filename, contentType: 'image/jpeg' })),
        },
      });
      setResult(prepared.length);
      setPrompt(null);
      setStep('CONFIRM');
    } catch (e) {
      const r = sendError(errorText(e));
      setError(r.text);
      if (r.passwordMissing) {
        const accounts = (await invoke<SmtpAccount[]>('smtp_config_list').catch(() => [])) ?? [];
        const a = accounts.find((x) => x.id === configId);
        if (a) setPrompt({ configId: a.id, name: a.name, preset: a.preset, username: a.username });
      }
    } finally {
      setBusy(null);
    }
  };

  const promptText = prompt ? passwordPrompt({ preset: prompt.preset, username: prompt.username }) : null;

  return (
    <div className="lab-panel" role="dialog" aria-label="Envoi Laboratoire" data-testid="lab-panel">
      <div className="row" style={{ padding: '8px 12px' }}>
        <h3>Envoi Laboratoire</h3>
        <span className="muted">
          {photos.length} photo{photos.length > 1 ? 's' : ''}
        </span>
        <div className="board-spacer" />
        <button type="button" aria-label="Fermer" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="lab-steps">
        {STEPS.map((s, i) => (
          <button type="button" key={s.id} className={i < stepIndex ? 'done' : s.id === step ? 'selected' : ''} disabled={i >= stepIndex || step === 'CONFIRM'} onClick={() => setStep(s.id)}>
            {i + 1}. {s.label}
          </button>
        ))}
      </div>
      <div className="lab-body">
        {step === 'CONTACT' &&
          (contactForm ? (
            <ContactForm
              initial={contactForm === 'new' ? null : contactForm}
              onCancel={() => setContactForm(null)}
              onSaved={() => {
                setContactForm(null);
                loadContacts();
              }}
            />
          ) : (
            <div>
              <div className="row">
                <h4>Contacts Laboratoire ({contacts.length})</h4>
                <button type="button" onClick={() => setContactForm('new')}>
                  Nouveau
                </button>
              </div>
              <input placeholder="Rechercher un contact..." value={search} onChange={(e) => setSearch(e.target.value)} />
              {contacts.length === 0 ? (
                <div className="muted">
                  Aucun contact laboratoire{' '}
                  <button type="button" onClick={() => setContactForm('new')}>
                    Ajouter un contact
                  </button>
                </div>
              ) : lists.favorites.length + lists.others.length === 0 ? (
                <div className="muted">
                  Aucun contact trouvé{' '}
                  <button type="button" onClick={() => setSearch('')}>
                    Effacer les filtres
                  </button>
                </div>
              ) : (
                <>
                  {lists.favorites.length > 0 && <h5>Favoris</h5>}
                  {lists.favorites.map((c) => contactCard(c))}
                  {lists.favorites.length > 0 && lists.others.length > 0 && <h5>Tous les contacts</h5>}
                  {lists.others.map((c) => contactCard(c))}
                </>
              )}
            </div>
          ))}
        {step === 'TEMPLATE' &&
          (templateForm ? (
            <TemplateEditor
              initial={templateForm === 'new' ? null : templateForm}
              onCancel={() => setTemplateForm(null)}
              onSaved={(t) => {
                setTemplateForm(null);
                loadTemplates();
                setTemplate(t);
                setFilledFor(null);
              }}
            />
          ) : (
            <div>
              <div className="row">
                <h4>Templates Email</h4>
                <button type="button" onClick={() => setTemplateForm('new')}>
                  Nouveau template
                </button>
              </div>
              {grouped.length === 0 ? (
                <div className="muted">
                  <p>Aucun template</p>
                  <p>Créez votre premier template email</p>
                  <button type="button" onClick={() => setTemplateForm('new')}>
                    Créer un template
                  </button>
                </div>
              ) : (
                grouped.map((g) => (
                  <details key={g.name} open>
                    <summary>
                      {g.name} ({g.items.length})
                    </summary>
                    {g.items.map((t) => (
                      <div key={t.id} className={`lab-card ${template?.id === t.id ? 'selected' : ''}`} data-template-id={t.id} onClick={() => { setTemplate(t); setFilledFor(null); }}>
                        <span>{t.name}</span>
                        <div className="board-spacer" />
                        <EditDeleteButtons
                          onEdit={() => setTemplateForm(t)}
                          question={`Supprimer le modèle « ${t.name} » ?`}
                          command="template_delete"
                          id={t.id}
                          onDeleted={() => template?.id === t.id && setTemplate(null)}
                          after={loadTemplates}
                        />
                      </div>
                    ))}
                  </details>
                ))
              )}
            </div>
          ))}
        {step === 'COMPOSE' && (
          <div>
            <div>
              À : <strong>{contact?.name}</strong> &lt;{contact?.email}&gt;
            </div>
            <label>
              Sujet :
              <input aria-label="Sujet" value={subject} onChange={(e) => setSubject(e.target.value)} />
            </label>
            <label>Message :</label>
            <RichText value={body} onChange={setBody} label="Message" />
            <h5>Pièces jointes ({photos.length})</h5>
            <div className="lab-attach">
              {photos.map((p) => {
                const t = p.cachedThumbnailPath || p.thumbPath || p.proxyPath;
                return t ? <img key={p.id} src={assetUrl(t)} alt={p.originalFilename ?? ''} /> : <span key={p.id}>Aperçu indisponible</span>;
              })}
            </div>
            {error && (
              <div className="form-error" role="alert" data-testid="lab-error">
                {error}{' '}
                <button type="button" aria-label="Fermer l'erreur" onClick={() => setError(null)}>
                  ×
                </button>
              </div>
            )}
            {prompt && promptText && (
              <form
                className="card"
                aria-label="Mot de passe du compte"
                onSubmit={async (e) => {
                  e.preventDefault();
                  setPromptBusy(true);
                  setPromptError(null);
                  try {
                    await invoke('smtp_config_update_password', { id: prompt.configId, password: normalisePassword(prompt.preset, password) });
                  } catch (x) {
                    setPromptError(errorText(x) || 'Enregistrement du mot de passe impossible');
                    setPromptBusy(false);
                    return;
                  }
                  setPassword('');
                  await send();
                  setPromptBusy(false);
                }}
              >
                <label htmlFor="lab-password">
                  {promptText.label}
                  {promptText.link && (
                    <>
                      {' — '}
                      <a href={promptText.link} target="_blank" rel="noreferrer">
                        en créer un
                      </a>
                    </>
                  )}
                </label>
                <input id="lab-password" type="password" placeholder={promptText.placeholder} value={password} onChange={(e) => setPassword(e.target.value)} />
                {promptError && <div className="form-error">{promptError}</div>}
                <button type="submit" className="primary" disabled={!password || promptBusy}>
                  {promptBusy ? 'Envoi…' : 'Enregistrer et envoyer'}
                </button>
              </form>
            )}
          </div>
        )}
        {step === 'CONFIRM' && result !== null && contact && (
          <div role="status" data-testid="lab-success">
            <h4>Email envoyé avec succès !</h4>
            <p>{sentText(result, contact.name)}</p>
            <p className="muted">{contact.email}</p>
            <button type="button" onClick={onClose}>
              Fermer
            </button>
          </div>
        )}
      </div>
      {step !== 'CONFIRM' && (
        <div className="lab-foot">
          <span className="muted">
            {contact ? contact.name : ''}
            {template ? ` · ${template.name}` : ''}
          </span>
          <div className="board-spacer" />
          {stepIndex > 0 && (
            <button type="button" onClick={() => setStep(STEPS[stepIndex - 1].id)}>
              Retour
            </button>
          )}
          {step === 'COMPOSE' ? (
            <button type="button" className="primary" disabled={!!busy} onClick={() => void send()}>
              {busy === 'render' ? 'Traitement des photos...' : busy === 'send' ? 'Envoi...' : 'Envoyer'}
            </button>
          ) : (
            <button type="button" className="primary" disabled={!canNext} onClick={() => setStep(STEPS[stepIndex + 1].id)}>
              Suivant
            </button>
          )}
        </div>
      )}
    </div>
  );

  function contactCard(c: LabContact) {
    const s = SPECIALTIES.find((x) => x.id === c.specialty) ?? SPECIALTIES[0];
    return (
      <div key={c.id} className={`lab-card ${contact?.id === c.id ? 'selected' : ''}`} data-contact-id={c.id} onClick={() => setContact(c)}>
        <span className="avatar">{c.name.slice(0, 1).toUpperCase()}</span>
        <div>
          <strong>{c.name}</strong> <span className="badge" style={{ color: s.color }}>{s.label}</span>
          <div className="muted">{[c.labName, c.email, c.phone].filter(Boolean).join(' · ')}</div>
        </div>
        <div className="board-spacer" />
        <button
          type="button"
          title={c.isFavorite ? 'Retirer des favoris' : 'Ajouter aux favoris'}
          aria-label={c.isFavorite ? 'Retirer des favoris' : 'Ajouter aux favoris'}
          onClick={(e) => {
            e.stopPropagation();
            invoke('lab_contact_toggle_favorite', { id: c.id, isFavorite: !c.isFavorite }).then(loadContacts, (x: unknown) => logger.warn('[LabSend] favori:', errorText(x)));
          }}
        >
          {c.isFavorite ? '★' : '☆'}
        </button>
        <EditDeleteButtons
          onEdit={() => setContactForm(c)}
          question={`Supprimer le contact « ${c.name} » ?`}
          command="lab_contact_delete"
          id={c.id}
          onDeleted={() => contact?.id === c.id && setContact(null)}
          after={loadContacts}
        />
      </div>
    );
  }
}
