import { useEffect, useRef, useState } from 'react';
import { Modal } from '../ui/Modal';
import { useAuth } from './AuthContext';
import { centralApi } from './centralApi';
import { sanitizeHtml } from './sanitizeHtml';

export const SCROLL_SLACK_PX = 24;

export function LegalAcceptance() {
  const { legalPending, acceptLegal, logout } = useAuth();
  const [index, setIndex] = useState(0);
  const [body, setBody] = useState<string | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [scrolled, setScrolled] = useState(false);
  const [ticked, setTicked] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const doc = legalPending[Math.min(index, legalPending.length - 1)];
  const last = index >= legalPending.length - 1;
  const major = legalPending.some((d) => d.reason === 'major_changed');

  const docId = doc?.doc_id;
  const docVersion = doc?.version;
  useEffect(() => {
    if (!docId) return;
    let alive = true;
    setBody(null);
    setLoadError(false);
    setScrolled(false);
    setTicked(false);
    centralApi.get<{ bodyHtml?: string }>(`/api/legal/content/${encodeURIComponent(docId)}`).then(
      (r) => alive && setBody(sanitizeHtml(r?.bodyHtml ?? '')),
      () => alive && setLoadError(true),
    );
    return () => {
      alive = false;
    };
  }, [docId, docVersion, index]);

  // A short document that needs no scrolling counts as read.
  useEffect(() => {
    const el = box.current;
    if (el && body !== null && el.scrollHeight - el.clientHeight <= SCROLL_SLACK_PX) setScrolled(true);
  }, [body]);

  if (!doc) return null;
  const onScroll = () => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight <= SCROLL_SLACK_PX) setScrolled(true);
  };
  const next = async () => {
    if (!last) {
      setIndex((i) => i + 1);
      return;
    }
    setSaving(true);
    setSaveError(false);
    try {
      await acceptLegal(legalPending);
    } catch {
      setSaveError(true);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal fullScreen closeOnOutside={false} labelledBy="legal-title">
      <div className="legal">
        {legalPending.length > 1 && (
          <div className="legal-step">
            Document {index + 1} sur {legalPending.length} — {doc.label}
          </div>
        )}
        <h1 id="legal-title">Conditions d'utilisation</h1>
        <p>
          {major
            ? 'Ces documents ont été mis à jour depuis votre dernière connexion. Merci d\'en prendre connaissance et de les accepter à nouveau.'
            : "Avant de continuer, merci de prendre connaissance et d'accepter les documents suivants."}
        </p>
        <div className="legal-body" ref={box} onScroll={onScroll} data-testid="legal-body">
          {loadError ? (
            <p>Impossible de charger le document. Réessayez ou déconnectez-vous.</p>
          ) : body === null ? (
            <p>Chargement...</p>
          ) : (
            <div dangerouslySetInnerHTML={{ __html: body }} />
          )}
        </div>
        {!scrolled && <div className="hint">Faites défiler le document jusqu'en bas pour continuer</div>}
        <label className="check">
          <input type="checkbox" disabled={!scrolled} checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          J'ai lu et j'accepte les {doc.label} (version {doc.version})
        </label>
        {saveError && <div className="form-error">Erreur lors de l'enregistrement. Réessayez.</div>}
        <div className="row">
          <button type="button" onClick={logout}>
            Se déconnecter
          </button>
          <span style={{ flex: 1 }} />
          <button type="button" disabled={index === 0} onClick={() => setIndex((i) => i - 1)}>
            Précédent
          </button>
          <button type="button" className="primary" disabled={!ticked || saving} onClick={next}>
            {saving ? 'Enregistrement…' : last ? 'Accepter et continuer' : 'Suivant'}
          </button>
        </div>
      </div>
    </Modal>
  );
}
