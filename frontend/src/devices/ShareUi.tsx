// What the screen share shows: the top bar's button and panel, the join
// request and control request questions, the viewer's full-window picture
// with its toolbar, and the source's toolbar and pointers.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { MonitorUp } from 'lucide-react';
import { logger } from '../foundation/logger';
import { errorText } from '../foundation/bridge';
import { useAuth } from '../app/auth/AuthContext';
import { Modal } from '../app/ui/Modal';
import { useOptionalShareSession, type ShareSessionValue } from './ShareSession';
import { formatShareCode, joinCodeComplete, normalizeJoinCode } from './shareCode';
import { shareButtonLabel, type CtlMessage } from './shareMachine';
import { InputReplayer, type InputMsg } from './inputReplay';
import './devices.css';

export const POINTER_SHOWN_MS = 4000;

function MicButton({ share, inline }: { share: ShareSessionValue; inline?: boolean }) {
  if (!share.hasMic) return <span className="sh-nomic">{inline ? 'Aucun micro détecté sur ce poste.' : 'Aucun micro détecté sur ce poste'}</span>;
  return (
    <button type="button" onClick={share.toggleMic}>
      {share.micOn ? 'Couper mon micro' : 'Activer mon micro'}
    </button>
  );
}

/** The join field: letters and digits, upper case, at most 8. */
export function JoinField({ onJoin }: { onJoin: (code: string) => void }) {
  const [code, setCode] = useState('');
  return (
    <form
      className="sh-join"
      onSubmit={(e) => {
        e.preventDefault();
        if (joinCodeComplete(code)) onJoin(code);
      }}
    >
      <input
        aria-label="Code à 8 caractères"
        placeholder="Code à 8 caractères"
        value={code}
        data-testid="share-join-code"
        onChange={(e) => setCode(normalizeJoinCode(e.target.value))}
      />
      <button type="submit" disabled={!joinCodeComplete(code)}>
        Rejoindre
      </button>
    </form>
  );
}

function SharePanel({ share, onClose }: { share: ShareSessionValue; onClose: () => void }) {
  const name = share.peerName ?? '';
  let body;
  switch (share.mode) {
    case 'waiting':
      body = (
        <>
          <p>Communiquez ce code à votre confrère :</p>
          <div className="sh-code" data-testid="share-code">
            {formatShareCode(share.code ?? '')}
          </div>
          <button type="button" onClick={() => void navigator.clipboard?.writeText(share.code ?? '').catch(() => {})}>
            {share.copied ? 'Code copié, prêt à coller' : 'Copier le code'}
          </button>
          <p>Valable 10 minutes. Rien n’est montré avant que vous acceptiez sa demande.</p>
          <button type="button" onClick={share.stop}>
            Annuler le partage
          </button>
        </>
      );
      break;
    case 'pending':
      body = (
        <>
          <p>En attente de l’accord de {name}.</p>
          <button type="button" onClick={share.stop}>
            Annuler
          </button>
        </>
      );
      break;
    case 'connecting':
    case 'requesting':
      body = (
        <>
          <p>
            {share.request
              ? `Demande de ${share.request.name ?? 'partage'} en cours.`
              : share.peerName
                ? `Connexion avec ${name}…`
                : 'Connexion au serveur de partage…'}
          </p>
          <button type="button" onClick={share.stop}>
            Annuler
          </button>
        </>
      );
      break;
    case 'live':
      body = (
        <>
          <p>{share.side === 'source' ? `Votre écran est partagé avec ${name}.` : `Vous regardez l'écran de ${name}.`}</p>
          <MicButton share={share} inline />
          <button type="button" onClick={share.stop}>
            {share.side === 'source' ? 'Arrêter le partage' : 'Quitter'}
          </button>
        </>
      );
      break;
    default:
      body = (
        <>
          {share.message && (
            <p className={share.mode === 'error' ? 'sh-error' : 'sh-message'} role={share.mode === 'error' ? 'alert' : 'status'} data-testid="share-message">
              {share.message}
            </p>
          )}
          <button type="button" onClick={() => void share.startShare()}>
            Partager mon écran
          </button>
          <p>Un confrère voit tout votre Ostrel, vous naviguez librement.</p>
          <h4>Rejoindre un partage</h4>
          <JoinField onJoin={(code) => void share.joinShare(code)} />
        </>
      );
  }
  return (
    <div className="sh-panel" role="dialog" aria-label="Partage d’écran" data-testid="share-panel" data-mode={share.mode}>
      <h3>Partage d’écran</h3>
      {body}
      <div className="sh-row">
        <button type="button" onClick={onClose}>
          Fermer
        </button>
      </div>
    </div>
  );
}

/** The top bar's "Partage" button (signed-in accounts only) and its panel. */
export function ShareButton() {
  const share = useOptionalShareSession();
  const { user, isGuest } = useAuth();
  const [open, setOpen] = useState(false);
  // The panel closes itself when a peer connects.
  const peerEvents = share?.peerEvents ?? 0;
  useEffect(() => {
    if (peerEvents > 0) setOpen(false);
  }, [peerEvents]);
  if (!share || !user || isGuest) return null;
  const sourceLive = share.side === 'source' && share.mode === 'live';
  return (
    <div className="sh-anchor">
      <button
        type="button"
        className="sh-topbar-btn"
        data-testid="share-button"
        data-mode={share.mode}
        onClick={() => {
          if (!sourceLive) setOpen(!open);
        }}
      >
        <MonitorUp size={15} aria-hidden /> {shareButtonLabel(share)}
      </button>
      {open && <SharePanel share={share} onClose={() => setOpen(false)} />}
    </div>
  );
}

// ---- the viewer's window -----------------------------------------------------------------

/** The picture's rectangle inside a letterboxed video element. */
function pictureRect(v: HTMLVideoElement): DOMRect {
  const r = v.getBoundingClientRect();
  const vw = v.videoWidth || r.width;
  const vh = v.videoHeight || r.height;
  const scale = Math.min(r.width / vw, r.height / vh);
  const w = vw * scale;
  const h = vh * scale;
  return new DOMRect(r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, w, h);
}

function Pointer({ at, name, color }: { at: { x: number; y: number } | null; name: string; color: string }) {
  if (!at) return null;
  return (
    <div className="sh-pointer" style={{ left: at.x, top: at.y, color }}>
      {name}
    </div>
  );
}

/** The peer's pointer: shown for 4 s after its last move. */
function usePeerPointer(share: ShareSessionValue, toScreen: (x: number, y: number) => { x: number; y: number } | null) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const map = useRef(toScreen);
  map.current = toScreen;
  useEffect(() => {
    const off = share.onCtl((m: CtlMessage) => {
      if (m.t === 'ptr' && typeof m.x === 'number' && typeof m.y === 'number') {
        setAt(map.current(m.x, m.y));
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setAt(null), POINTER_SHOWN_MS);
      } else if (m.t === 'ptr_out') setAt(null);
    });
    return () => {
      off();
      if (timer.current) clearTimeout(timer.current);
    };
  }, [share.onCtl]);
  return at;
}

function ViewerWindow({ share }: { share: ShareSessionValue }) {
  const name = share.peerName ?? '';
  const video = useRef<HTMLVideoElement>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const [soundOn, setSoundOn] = useState(true);
  const [blocked, setBlocked] = useState(false);
  const [asking, setAsking] = useState(false);
  const frame = useRef<number | null>(null);
  const granted = share.control === 'granted';
  const askingRef = useRef(asking);
  askingRef.current = asking;
  useEffect(() => {
    const v = video.current;
    const a = audio.current;
    if (v) v.srcObject = share.remoteStream;
    if (a) a.srcObject = share.remoteStream;
    if (v && share.remoteStream) v.play().then(() => setBlocked(false), () => setBlocked(true));
    if (a && share.remoteStream) a.play().catch(() => setBlocked(true));
  }, [share.remoteStream]);
  useEffect(() => {
    if (audio.current) audio.current.muted = !soundOn;
  }, [soundOn]);
  const fraction = useCallback((e: { clientX: number; clientY: number }) => {
    const v = video.current;
    if (!v) return null;
    const r = pictureRect(v);
    const x = (e.clientX - r.left) / r.width;
    const y = (e.clientY - r.top) / r.height;
    return x >= 0 && x <= 1 && y >= 0 && y <= 1 ? { x, y } : null;
  }, []);
  const peerAt = usePeerPointer(share, (x, y) => {
    const v = video.current;
    if (!v) return null;
    const r = pictureRect(v);
    return { x: r.left + x * r.width, y: r.top + y * r.height };
  });
  const onMove = (e: ReactMouseEvent) => {
    const f = fraction(e);
    if (!f || frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      share.sendCtl(granted ? { t: 'in', k: 'move', ...f } : { t: 'ptr', ...f });
    });
  };
  const mouse = (k: 'down' | 'up' | 'dbl') => (e: ReactMouseEvent) => {
    if (!granted) return;
    const f = fraction(e);
    if (f) share.sendCtl({ t: 'in', k, ...f, b: e.button });
  };
  useEffect(() => {
    if (!granted) return;
    const onKey = (e: KeyboardEvent) => {
      if (askingRef.current) return;
      e.preventDefault();
      e.stopPropagation();
      share.sendCtl({ t: 'in', k: 'key', key: e.key, code: e.code, m: { alt: e.altKey, ctrl: e.ctrlKey, shift: e.shiftKey, meta: e.metaKey } });
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [granted, share.sendCtl]);
  useEffect(() => {
    if (granted) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !askingRef.current) {
        e.preventDefault();
        setAsking(true);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [granted]);
  return (
    <div className="sh-viewer" role="dialog" aria-label={`Écran de ${name}`} data-testid="share-viewer">
      <div className="sh-viewer-stage">
        {share.mode !== 'live' && <p className="sh-connecting">Connexion à l’écran de {name}…</p>}
        <video
          ref={video}
          muted
          playsInline
          onMouseMove={onMove}
          onMouseLeave={() => share.sendCtl({ t: 'ptr_out' })}
          onMouseDown={mouse('down')}
          onMouseUp={mouse('up')}
          onDoubleClick={mouse('dbl')}
          onWheel={(e) => {
            if (!granted) return;
            const f = fraction(e);
            if (f) share.sendCtl({ t: 'in', k: 'wheel', ...f, dx: e.deltaX, dy: e.deltaY });
          }}
          onContextMenu={(e) => granted && e.preventDefault()}
        />
        <audio ref={audio} />
        {blocked && (
          <button
            type="button"
            className="sh-play"
            onClick={() => {
              void video.current?.play();
              void audio.current?.play();
              setBlocked(false);
            }}
          >
            Afficher l’écran de {name}
          </button>
        )}
        {granted && <span className="sh-tag">Vous pilotez le Ostrel de {name}</span>}
        <Pointer at={peerAt} name={name} color="#ffd100" />
      </div>
      <div className="sh-viewer-bar">
        <p>Vous regardez l'écran de {name}</p>
        <MicButton share={share} />
        <button type="button" onClick={() => setSoundOn(!soundOn)}>
          {soundOn ? 'Couper le son' : 'Activer le son'}
        </button>
        <button type="button" onClick={share.control === 'none' ? share.requestControl : share.releaseControl}>
          {share.control === 'granted' ? 'Rendre la main' : share.control === 'requested' ? 'Demande envoyée, cliquer pour l\'annuler' : 'Demander à piloter'}
        </button>
        <button type="button" onClick={() => setAsking(true)}>
          Quitter le partage
        </button>
      </div>
      {asking && (
        <Modal onClose={() => setAsking(false)} label="Quitter le partage ?" role="alertdialog">
          <h2>Quitter le partage ?</h2>
          <p>Vous ne verrez plus l'écran de {name}</p>
          <div className="sh-row">
            <button type="button" onClick={share.stop}>
              Quitter
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              Rester
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

// ---- the source's side --------------------------------------------------------------------

function SourceOverlay({ share }: { share: ShareSessionValue }) {
  const name = share.peerName ?? '';
  const frame = useRef<number | null>(null);
  const replayer = useRef<InputReplayer | null>(null);
  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      if (!e.isTrusted || frame.current !== null) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        share.sendCtl({ t: 'ptr', x: e.clientX / window.innerWidth, y: e.clientY / window.innerHeight });
      });
    };
    const onOut = (e: MouseEvent) => {
      if (e.isTrusted && !e.relatedTarget) share.sendCtl({ t: 'ptr_out' });
    };
    window.addEventListener('mousemove', onMove);
    document.addEventListener('mouseout', onOut);
    return () => {
      window.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseout', onOut);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    };
  }, [share.sendCtl]);
  useEffect(() => {
    return share.onCtl((m) => {
      if (m.t !== 'in') return;
      try {
        replayer.current ??= new InputReplayer(window);
        replayer.current.replay(m as unknown as InputMsg);
      } catch (e) {
        logger.warn('[Partage] geste non rejoué :', errorText(e));
      }
    });
  }, [share.onCtl]);
  const peerAt = usePeerPointer(share, (x, y) => ({ x: x * window.innerWidth, y: y * window.innerHeight }));
  const granted = share.control === 'granted';
  return (
    <>
      <Pointer at={peerAt} name={name} color="#38bdf8" />
      <div className="sh-source-bar" data-testid="share-source-bar">
        <span>{granted ? `${name} pilote votre Ostrel avec vous` : `En partage avec ${name}`}</span>
        <MicButton share={share} />
        <button type="button" onClick={granted ? share.revokeControl : share.grantControl}>
          {granted ? 'Reprendre la main' : 'Donner la main au confrère'}
        </button>
        <button type="button" onClick={share.stop}>
          Arrêter le partage
        </button>
      </div>
      {share.control === 'requested' && (
        <Modal onClose={share.denyControl} label="Prise en main" role="alertdialog">
          <h2>Prise en main</h2>
          <p>
            {name} demande à piloter votre Ostrel avec vous. Vous gardez votre souris et votre clavier, restez responsable de ce qu'il y fait et pouvez
            reprendre la main à tout moment (« Reprendre la main », en bas de l'écran).
          </p>
          <div className="sh-row">
            <button type="button" onClick={share.grantControl}>
              Accepter
            </button>
            <button type="button" onClick={share.denyControl}>
              Refuser
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}

/** Everything the share shows outside the top bar. */
export function ShareLayer() {
  const share = useOptionalShareSession();
  if (!share) return null;
  return (
    <>
      {share.mode === 'requesting' && share.request && (
        <Modal onClose={() => share.answerRequest(false)} label="Demande de partage d'écran" role="alertdialog">
          <h2>Demande de partage d'écran</h2>
          <p>{share.request.name ?? 'Un confrère'} demande à voir votre écran Ostrel.</p>
          <div className="sh-row">
            <button type="button" onClick={() => share.answerRequest(true)}>
              Accepter
            </button>
            <button type="button" onClick={() => share.answerRequest(false)}>
              Refuser
            </button>
          </div>
        </Modal>
      )}
      {share.side === 'viewer' && share.peerName && (share.mode === 'connecting' || share.mode === 'live') && <ViewerWindow share={share} />}
      {share.side === 'source' && share.mode === 'live' && <SourceOverlay share={share} />}
    </>
  );
}
