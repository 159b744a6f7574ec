// "Envoyer à un confrère": a case sent by code through the practice's office
// server, or saved as a ".ostrel" package file the colleague opens.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { listenSafe } from '../foundation/events';
import { logger } from '../foundation/logger';
import { Modal } from '../app/ui/Modal';
import { useSync } from '../sync/SyncProvider';
import { Bar, ClosingRow, copyText, useAuthOrNull, useCopiedLabel } from './envoiShared';
import {
  CANCELLED_WRITE,
  canCreateCode,
  clampDays,
  colleagueMessage,
  DEFAULT_DAYS,
  expiryText,
  formatSize,
  identityText,
  MAX_DAYS,
  MIN_DAYS,
  missingOnServer,
  missingOnServerText,
  missingOriginalsText,
  packageFileName,
  photos as photosText,
  previewText,
  serversArg,
  titleToSend,
  TITLE_MAX,
  validityText,
  warningLines,
  writeProgressText,
  writtenText,
  type Apercu,
  type CodeCree,
  type Ecrit,
} from './envoiRules';
import { senderName } from '../cases/caseRules';
import './envoi.css';

type Mode = 'code' | 'fichier';
type Phase = 'form' | 'creating' | 'ready' | 'writing' | 'written';

function Warnings({ lines }: { lines: string[] }) {
  if (!lines.length) return null;
  return (
    <ul className="envoi-warnings">
      {lines.map((l) => (
        <li key={l}>{l}</li>
      ))}
    </ul>
  );
}

export interface SendDialogProps {
  photoIds: string[];
  proposedTitle: string;
  practitionerId: string;
  sender: string;
  /** An office server is paired and active: sending by code is possible. */
  codeAvailable: boolean;
  onClose: () => void;
}

/** The sending dialog once its work is done: the code, or the file written. */
function ResultFrame({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <Modal onClose={onClose} label="Envoyer à un confrère" width={560}>
      <div className="envoi-dialog" data-testid="envoi-send">
        <h3>Envoyer à un confrère</h3>
        {children}
      </div>
    </Modal>
  );
}

export function SendDialog({ photoIds, proposedTitle, practitionerId, sender, codeAvailable, onClose }: SendDialogProps) {
  const sync = useSync();
  // Until the user picks one, the code when an office server is there, else the file.
  const [chosen, setMode] = useState<Mode | null>(null);
  const mode: Mode = chosen ?? (codeAvailable ? 'code' : 'fichier');
  const [title, setTitle] = useState(proposedTitle);
  const [keep, setKeep] = useState(false);
  const [daysText, setDaysText] = useState(String(DEFAULT_DAYS));
  const [preview, setPreview] = useState<Apercu | null>(null);
  const [phase, setPhase] = useState<Phase>('form');
  const [error, setError] = useState<string | null>(null);
  const [partial, setPartial] = useState<string | null>(null);
  const [created, setCreated] = useState<CodeCree | null>(null);
  const [sentTitle, setSentTitle] = useState('');
  const [written, setWritten] = useState<Ecrit | null>(null);
  const [writing, setWriting] = useState<{ fait: number; total: number } | null>(null);
  const [copied, showCopied] = useCopiedLabel();
  const previewSeq = useRef(0);
  const days = clampDays(daysText);
  const relayUrl = sync.remoteInfo?.relay_url ?? null;
  const busy = phase === 'creating' || phase === 'writing';

  // The office-server information is read again when the dialog opens.
  useEffect(() => {
    if (codeAvailable) void sync.refreshRemoteInfo();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The preview, again whenever the identity choice changes.
  const idsKey = photoIds.join('\n');
  useEffect(() => {
    const seq = ++previewSeq.current;
    setPreview(null);
    setError(null);
    invoke<Apercu>('envoi_apercu', { photoIds: idsKey ? idsKey.split('\n') : [], garderIdentite: keep }).then(
      (p) => {
        if (seq === previewSeq.current) setPreview(p);
      },
      (e: unknown) => {
        if (seq === previewSeq.current) setError(errorText(e));
      },
    );
  }, [idsKey, keep]);

  useEffect(() => {
    if (phase !== 'writing') return undefined;
    return listenSafe<{ fait: number; total: number }>('envoi:progression', (e) => setWriting(e.payload ?? null));
  }, [phase]);

  const createCode = async () => {
    if (!preview || !canCreateCode(preview, relayUrl, days)) return;
    const titre = titleToSend(title, preview.titre);
    const remote = sync.remote();
    setPhase('creating');
    setError(null);
    setPartial(null);
    try {
      const code = await invoke<CodeCree>('envoi_creer_code', {
        practitionerId,
        remote,
        serveurs: serversArg(sync.remoteInfo?.receivers),
        photoIds,
        titre,
        garderIdentite: keep,
        jours: days,
        emetteur: sender,
      });
      const missing = missingOnServer(preview.photos, Number(code.photos) || 0);
      if (missing > 0) {
        // Some originals have not reached the office server yet: the code is
        // withdrawn at once and the user retries after the sync.
        logger.info('[Envoi] code retiré : photos pas encore sur le serveur', { missing });
        invoke('envoi_annuler_code', { practitionerId, remote, id: code.id }).catch((e: unknown) =>
          logger.warn('[Envoi] retrait du code incomplet impossible', errorText(e)),
        );
        setPartial(missingOnServerText(missing));
        setPhase('form');
        return;
      }
      setSentTitle(titre);
      setCreated(code);
      setPhase('ready');
    } catch (e) {
      setError(errorText(e));
      setPhase('form');
    }
  };

  const writeFile = async () => {
    if (!preview || preview.photos < 1) return;
    const dialog = bridge()?.dialog as { save?: (o: Record<string, unknown>) => Promise<string | null> } | undefined;
    let chemin: string | null = null;
    try {
      chemin = (await dialog?.save?.({
        title: "Enregistrer le fichier d'envoi",
        defaultPath: packageFileName(title.trim() || preview.titre || ''),
        filters: [{ name: 'Envoi Ostrel', extensions: ['ostrel'] }],
      })) ?? null;
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!chemin || typeof chemin !== 'string') return;
    setPhase('writing');
    setWriting(null);
    setError(null);
    try {
      const titre = title.trim() || preview.titre || null;
      const done = await invoke<Ecrit>('envoi_ecrire', { photoIds, titre, garderIdentite: keep, chemin, emetteur: sender });
      logger.info('[Envoi] fichier enregistré', { photos: done.photos, poids: done.poids });
      setWritten(done);
      setPhase('written');
    } catch (e) {
      const text = errorText(e);
      if (text !== CANCELLED_WRITE) setError(text);
      setPhase('form');
    }
  };

  const close = () => {
    if (!busy) onClose();
  };
  const lines = warningLines(preview?.avertissements);
  const missingFiles = Number(preview?.fichiersIntrouvables) || 0;

  if (phase === 'ready' && created) {
    return (
      <ResultFrame onClose={onClose}>
          <p>
            Voici le code à donner à votre confrère : <strong>{photosText(Number(created.photos) || 0)}</strong>, {formatSize(Number(created.poids) || 0)}. Il le saisit dans Ostrel
            (gratuit, sans compte), choix « J'ai reçu un code de partage ».
          </p>
          <p className="envoi-code" data-testid="envoi-code">
            {created.code}
          </p>
          <p className="muted">{expiryText(created.expireLe)}</p>
          <Warnings lines={warningLines(created.avertissements)} />
          <ClosingRow onClose={onClose}>
            <button type="button" onClick={() => void copyText(created.code).then(() => showCopied('Code copié'))}>
              {copied === 'Code copié' ? 'Code copié' : 'Copier le code'}
            </button>
            <button type="button" onClick={() => void copyText(colleagueMessage(sentTitle, created)).then(() => showCopied('Message copié'))}>
              {copied === 'Message copié' ? 'Message copié' : 'Copier un message pour le confrère'}
            </button>
          </ClosingRow>
      </ResultFrame>
    );
  }

  if (phase === 'written' && written) {
    return (
      <ResultFrame onClose={onClose}>
          <p role="status">{writtenText(written)}</p>
          <p className="envoi-path" data-testid="envoi-written-path">
            {written.chemin}
          </p>
          <p className="muted">Transmettez ce fichier à votre confrère : il l'ouvre avec Ostrel (gratuit, sans compte), par un double-clic.</p>
          <Warnings lines={warningLines(written.avertissements)} />
          <ClosingRow onClose={onClose} />
      </ResultFrame>
    );
  }

  return (
    <Modal onClose={close} closeOnOutside={!busy} label="Envoyer à un confrère" width={560}>
      <div className="envoi-dialog" data-testid="envoi-send">
        <h3>Envoyer à un confrère</h3>
        <div className="envoi-modes" role="tablist">
          <button type="button" role="tab" aria-selected={mode === 'code'} className={mode === 'code' ? 'selected' : ''} disabled={busy} onClick={() => setMode('code')}>
            Par code
          </button>
          <button type="button" role="tab" aria-selected={mode === 'fichier'} className={mode === 'fichier' ? 'selected' : ''} disabled={busy} onClick={() => setMode('fichier')}>
            Par fichier
          </button>
        </div>
        {mode === 'code' ? (
          <p>
            Le serveur du cabinet prépare un <strong>code</strong>. Votre confrère le saisit dans Ostrel, sans compte, et reçoit les photos d'origine de la composition avec vos
            réglages, en un cas clinique, telles que vous les voyez. Rien n'est déposé chez Ostrel.
          </p>
        ) : (
          <p>
            Ostrel enregistre un fichier <strong>.ostrel</strong> avec les photos d'origine de la composition et vos réglages. Transmettez-le à votre confrère : il l'ouvre dans
            Ostrel, sans compte, et reçoit un cas clinique.
          </p>
        )}
        <label htmlFor="envoi-title">Titre du cas chez votre confrère</label>
        <input id="envoi-title" value={title} maxLength={TITLE_MAX} placeholder={preview?.titre ?? ''} disabled={busy} onChange={(e) => setTitle(e.target.value)} />
        <p className="muted" data-testid="envoi-preview">
          {previewText(preview)}
        </p>
        <label className="check">
          <input type="checkbox" checked={keep} disabled={busy} onChange={(e) => setKeep(e.target.checked)} /> Garder l'identité du patient
        </label>
        <p className="hint">{identityText(keep)}</p>
        {!keep && <p className="hint">Pensez au titre : il part tel quel.</p>}
        {mode === 'code' && (
          <div className="row">
            <label htmlFor="envoi-days">Code valable</label>
            <input
              id="envoi-days"
              type="number"
              min={MIN_DAYS}
              max={MAX_DAYS}
              value={daysText}
              disabled={busy}
              style={{ width: 64 }}
              onChange={(e) => {
                const d = clampDays(e.target.value);
                setDaysText(d === null ? '' : String(d));
              }}
            />
            <span>{validityText(days)}</span>
          </div>
        )}
        <Warnings lines={lines} />
        {preview && preview.photos === 0 && <p className="envoi-error">Aucune de ces photos ne peut partir.</p>}
        {mode === 'code' && !codeAvailable && (
          <p className="envoi-notice">L'envoi par code passe par le serveur du cabinet : appairez ce poste et attendez qu'il soit joignable, ou envoyez un fichier.</p>
        )}
        {mode === 'code' && codeAvailable && !relayUrl && (
          <p className="envoi-notice">L'accès extérieur du cabinet n'est pas actif : votre confrère ne pourrait pas joindre le serveur, le code ne peut pas être créé.</p>
        )}
        {mode === 'fichier' && missingFiles > 0 && <p className="envoi-error">{missingOriginalsText(missingFiles)}</p>}
        {partial && (
          <p className="envoi-error" role="alert">
            {partial}
          </p>
        )}
        {error && (
          <p className="envoi-error" role="alert">
            {error}
          </p>
        )}
        {phase === 'creating' && <p role="status">Le serveur du cabinet prépare l'envoi…</p>}
        {phase === 'writing' && (
          <Bar
            percent={writing && writing.total > 0 ? (writing.fait * 100) / writing.total : 0}
            label={writing ? `Enregistrement… ${writeProgressText(writing.fait, writing.total)}` : 'Enregistrement…'}
          />
        )}
        <div className="row end">
          {phase === 'writing' ? (
            <button type="button" onClick={() => void invoke('envoi_annuler').catch(() => undefined)}>
              Arrêter l'enregistrement
            </button>
          ) : (
            <button type="button" disabled={busy} onClick={onClose}>
              Annuler
            </button>
          )}
          {mode === 'code' ? (
            <button type="button" className="primary" disabled={busy || !codeAvailable || !canCreateCode(preview, relayUrl, days)} onClick={() => void createCode()}>
              Créer le code
            </button>
          ) : (
            <button type="button" className="primary" disabled={busy || !preview || preview.photos < 1 || missingFiles > 0} onClick={() => void writeFile()}>
              Enregistrer le fichier…
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

/** Who may send to a colleague here: a signed-in practitioner (not a guest) whose office server is paired and active. */
export interface SendOffer {
  practitionerId: string;
  sender: string;
  codeAvailable: boolean;
}

export function useSendOffer(): SendOffer | null {
  const auth = useAuthOrNull();
  const sync = useSync();
  const pr = auth?.user?.practitioner;
  if (!auth || auth.isGuest || !pr?.id || !sync.receiverActif) return null;
  return { practitionerId: pr.id, sender: senderName(pr.first_name, pr.last_name), codeAvailable: sync.receiverActif };
}

/**
 * The entry "Envoyer à un confrère" of the composition band. The dialog
 * also saves the case as a package file.
 */
export function SendCaseButton({ photoIds, title }: { photoIds: string[]; title: string }) {
  const offer = useSendOffer();
  const [sending, setSending] = useState<SendOffer | null>(null);
  return (
    <>
      {offer && photoIds.length > 0 && (
        <button type="button" title="Un code à donner à votre confrère : il reçoit les photos d'origine et vos réglages dans Ostrel" onClick={() => setSending(offer)}>
          Envoyer à un confrère
        </button>
      )}
      {sending && <OpenSendDialog offer={sending} photoIds={photoIds} proposedTitle={title} onClose={() => setSending(null)} />}
    </>
  );
}

/**
 * The sending dialog once opened: it stays open whatever the office server
 * does meanwhile (a failed sync only takes the code away, not what is typed).
 */
export function OpenSendDialog({ offer, photoIds, proposedTitle, onClose }: { offer: SendOffer; photoIds: string[]; proposedTitle: string; onClose: () => void }) {
  const live = useSendOffer();
  return <SendDialog photoIds={photoIds} proposedTitle={proposedTitle} practitionerId={offer.practitionerId} sender={offer.sender} codeAvailable={live?.codeAvailable ?? false} onClose={onClose} />;
}
