// The screen share's states and what each signalling message does to them.
// Pure: the controller performs the effects the transitions name.

export type ShareMode = 'idle' | 'connecting' | 'waiting' | 'requesting' | 'pending' | 'live' | 'ended' | 'error';
export type ShareSide = 'source' | 'viewer';
export type ControlState = 'none' | 'requested' | 'granted';

export interface ShareState {
  mode: ShareMode;
  side: ShareSide | null;
  code: string | null;
  kind: string | null;
  expiresAt: string | null;
  peerName: string | null;
  request: { name: string | null; kind: string | null } | null;
  message: string | null;
}

export const IDLE: ShareState = { mode: 'idle', side: null, code: null, kind: null, expiresAt: null, peerName: null, request: null, message: null };

export const isActive = (s: ShareState) => s.mode !== 'idle' && s.mode !== 'ended' && s.mode !== 'error';

export const TEXTS = {
  signIn: 'Connectez-vous à Ostrel pour partager votre écran.',
  noAnswer: 'Le serveur de partage ne répond pas.',
  unreachable: 'Impossible de joindre le serveur de partage.',
  lost: 'Connexion au serveur de partage perdue.',
  refused: 'Le praticien a refusé le partage.',
  ended: 'Le praticien a arrêté le partage.',
  expired: 'Le code a expiré sans être utilisé.',
  failed: 'La connexion directe avec l\'autre poste a échoué. Vérifiez le réseau et réessayez.',
  noWebRtc: "Ce poste ne peut pas établir la connexion directe du partage d'écran (WebRTC indisponible dans l'application).",
} as const;

/** What the controller does besides setting the state. */
export type ShareEffect = 'teardown' | 'startPeer' | 'closePeer' | 'signal';

export interface Transition {
  state: ShareState;
  effects: ShareEffect[];
}

const str = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

/** A message of the signalling service; null when it changes nothing. */
export function onServiceMessage(s: ShareState, type: string, payload: Record<string, unknown>): Transition | null {
  switch (type) {
    case 'share:created':
      return {
        state: { ...s, mode: 'waiting', code: str(payload.code), kind: str(payload.kind) ?? s.kind, expiresAt: str(payload.expiresAt), peerName: null, request: null, message: null },
        effects: [],
      };
    case 'share:join_request':
      return { state: { ...s, mode: 'requesting', request: { name: str(payload.name), kind: str(payload.kind) } }, effects: [] };
    case 'share:join_cancelled':
      return { state: { ...s, mode: 'waiting', request: null }, effects: [] };
    case 'share:pending':
      return { state: { ...s, mode: 'pending', peerName: str(payload.sourceName) }, effects: [] };
    case 'share:refused':
      return { state: { ...IDLE, mode: 'ended', side: s.side, message: TEXTS.refused }, effects: ['teardown'] };
    case 'share:peer':
      return { state: { ...s, mode: 'connecting', peerName: str(payload.name), request: null, code: null }, effects: ['startPeer'] };
    case 'share:signal':
      return { state: s, effects: ['signal'] };
    case 'share:peer_left':
      return { state: { ...s, mode: 'waiting', peerName: null }, effects: ['closePeer'] };
    case 'share:ended':
      return { state: { ...IDLE, mode: 'ended', side: s.side, message: TEXTS.ended }, effects: ['teardown'] };
    case 'share:expired':
      return { state: { ...IDLE, mode: 'ended', side: s.side, message: TEXTS.expired }, effects: ['teardown'] };
    case 'share:error': {
      const message = str(payload.message) ?? 'Erreur du serveur de partage.';
      if (payload.code === 'bad_code' || payload.code === 'busy') return { state: { ...IDLE, message }, effects: [] };
      return { state: { ...IDLE, mode: 'error', side: s.side, message }, effects: ['teardown'] };
    }
    default:
      return null;
  }
}

/** The top bar button's text. */
export function shareButtonLabel(s: ShareState): string {
  switch (s.mode) {
    case 'waiting':
      return `Partage : ${s.code ?? ''}`;
    case 'requesting':
      return 'Demande de partage';
    case 'pending':
      return "En attente d'accord";
    case 'connecting':
      return 'Connexion…';
    case 'live':
      return s.side === 'source' ? `En partage avec ${s.peerName ?? ''}` : `Vous regardez ${s.peerName ?? ''}`;
    case 'ended':
      return 'Partage terminé';
    case 'error':
      return 'Partage : erreur';
    default:
      return 'Partager mon écran';
  }
}

// ---- control of the source's window ----------------------------------------------------------

export type CtlMessage = { t: string; [k: string]: unknown };

/** The source's control state after a message of the viewer. */
export function sourceControl(c: ControlState, t: string): ControlState {
  if (t === 'ctl_req' && c === 'none') return 'requested';
  if (t === 'ctl_cancel' && c === 'requested') return 'none';
  if (t === 'ctl_release') return 'none';
  return c;
}

/** The viewer's control state after a message of the source. */
export function viewerControl(c: ControlState, t: string): ControlState {
  if (t === 'ctl_grant') return 'granted';
  if (t === 'ctl_deny' || t === 'ctl_revoke') return 'none';
  return c;
}

/** Whether a control message reaches the source's subscribers. */
export const deliverToSource = (c: ControlState, m: CtlMessage) => m.t !== 'in' || c === 'granted';

// ---- the grant journal --------------------------------------------------------------------

export const RELAY_KEY = 'ostrel.partage.relais';
export const JOURNAL_KEY = 'ostrel.partage.journal';
export const JOURNAL_MAX = 100;

export function appendJournal(raw: string | null, entry: { who: string; at: string }): string {
  let list: unknown[] = [];
  try {
    const v = raw ? JSON.parse(raw) : [];
    if (Array.isArray(v)) list = v;
  } catch {
    list = [];
  }
  list.push(entry);
  return JSON.stringify(list.slice(-JOURNAL_MAX));
}

/** The video codecs in order: VP8, H.264, the retransmission and correction formats, the rest. */
export function orderCodecs<T extends { mimeType: string }>(codecs: readonly T[]): T[] {
  const rank = (c: T) => {
    const m = c.mimeType.toLowerCase();
    if (m === 'video/vp8') return 0;
    if (m === 'video/h264') return 1;
    if (m === 'video/rtx' || m === 'video/red' || m === 'video/ulpfec') return 2;
    return 3;
  };
  return codecs
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i)
    .map((x) => x.c);
}

/** The frame of `webrtc_capture_frame`: width and height (little-endian) then a JPEG. */
export function readCaptureFrame(body: unknown): { width: number; height: number; jpeg: Uint8Array } {
  let bytes: Uint8Array;
  if (body instanceof Uint8Array) bytes = body;
  else if (body instanceof ArrayBuffer) bytes = new Uint8Array(body);
  else if (Array.isArray(body) && body.every((n) => typeof n === 'number')) bytes = Uint8Array.from(body as number[]);
  else throw new Error(`réponse de capture inattendue (${body === null ? 'null' : Array.isArray(body) ? 'array' : typeof body})`);
  if (bytes.length < 8) throw new Error('réponse de capture inattendue (trop courte)');
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: dv.getUint32(0, true), height: dv.getUint32(4, true), jpeg: bytes.subarray(8) };
}
