// The screen share of this page: the signalling socket at the central
// service's origin, the state machine, the microphone, the peer connection
// with the window's picture and sound, and the "ctl" control channel. The
// browser's facilities come through `ShareDeps`, so that the machine runs in
// the unit tests with a fake socket.
import {
  appendJournal,
  deliverToSource,
  IDLE,
  isActive,
  JOURNAL_KEY,
  onServiceMessage,
  orderCodecs,
  RELAY_KEY,
  sourceControl,
  TEXTS,
  viewerControl,
  type ControlState,
  type CtlMessage,
  type ShareState,
} from './shareMachine';

export const SIGNALLING_TIMEOUT_MS = 10_000;
export const STATS_DELAY_MS = 8_000;
export const MAX_VIDEO_BITRATE = 6_000_000;

export interface SocketLike {
  readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((e: unknown) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: ((e: unknown) => void) | null;
}

export interface CaptureHandle {
  stream: MediaStream;
  stop(): void;
}

export interface ShareDeps {
  /** The central service's origin (http or https). */
  origin(): string;
  /** The account's access token, refreshed first; null when signed out. */
  freshToken(): Promise<string | null>;
  openSocket(url: string): SocketLike;
  getMic(): Promise<MediaStream | null>;
  createPeer(config: RTCConfiguration): RTCPeerConnection;
  startCapture(): CaptureHandle;
  storageGet(key: string): string | null;
  storageSet(key: string, value: string): void;
  copy(text: string): Promise<void>;
  info(text: string, ...rest: unknown[]): void;
  warn(text: string, ...rest: unknown[]): void;
}

export interface ShareSnapshot extends ShareState {
  active: boolean;
  micOn: boolean;
  hasMic: boolean;
  remoteStream: MediaStream | null;
  control: ControlState;
  copied: boolean;
  /** How many times a peer was announced ("share:peer"): the panel closes on each. */
  peerEvents: number;
}

const OPEN = 1;

/** ws(s)://host of an http(s) origin. */
export function signallingUrl(origin: string): string {
  return origin.replace(/^http(s?):/i, (_m, s: string) => `ws${s}:`).replace(/\/+$/, '');
}

export class ShareController {
  private state: ShareState = IDLE;
  private control: ControlState = 'none';
  private micOn = true;
  private mic: MediaStream | null = null;
  private remoteStream: MediaStream | null = null;
  private copied = false;
  private peerEvents = 0;
  private socket: SocketLike | null = null;
  private authed: Promise<void> | null = null;
  private iceServers: RTCIceServer[] = [];
  private closingSocket = false;
  private pc: RTCPeerConnection | null = null;
  private ctl: RTCDataChannel | null = null;
  private kept: Record<string, unknown>[] = [];
  private signalChain: Promise<void> = Promise.resolve();
  private capture: CaptureHandle | null = null;
  private statsTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private ctlSubscribers = new Set<(m: CtlMessage) => void>();
  private snap: ShareSnapshot;

  constructor(private deps: ShareDeps) {
    this.snap = this.build();
  }

  // ---- the state as the page reads it ----------------------------------------------------

  private build(): ShareSnapshot {
    return {
      ...this.state,
      active: isActive(this.state),
      micOn: this.micOn,
      hasMic: !!this.mic && this.mic.getAudioTracks().length > 0,
      remoteStream: this.remoteStream,
      control: this.control,
      copied: this.copied,
      peerEvents: this.peerEvents,
    };
  }

  private changed(): void {
    this.snap = this.build();
    this.listeners.forEach((l) => l());
  }

  private set(next: ShareState): void {
    this.state = next;
    this.changed();
  }

  snapshot = (): ShareSnapshot => this.snap;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  // ---- signalling ----------------------------------------------------------------------

  private send(type: string, payload?: unknown): void {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) return;
    s.send(JSON.stringify(payload === undefined ? { type } : { type, payload }));
  }

  /** The authenticated socket, opened once and reused. */
  private connect(): Promise<void> {
    if (this.socket && this.authed && this.socket.readyState <= OPEN) return this.authed;
    this.authed = (async () => {
      const token = await this.deps.freshToken();
      if (!token) throw new Error(TEXTS.signIn);
      await new Promise<void>((resolve, reject) => {
        let settled = false;
        const socket = this.deps.openSocket(signallingUrl(this.deps.origin()));
        this.socket = socket;
        this.closingSocket = false;
        const timer = setTimeout(() => {
          if (settled) return;
          settled = true;
          this.dropSocket();
          reject(new Error(TEXTS.noAnswer));
        }, SIGNALLING_TIMEOUT_MS);
        const fail = (text: string) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          this.dropSocket();
          reject(new Error(text));
        };
        socket.onopen = () => socket.send(JSON.stringify({ type: 'auth', payload: { token } }));
        socket.onerror = () => fail(TEXTS.unreachable);
        socket.onclose = () => {
          if (!settled) return fail(TEXTS.unreachable);
          this.socketClosed(socket);
        };
        socket.onmessage = (e) => {
          let msg: { type?: unknown; payload?: unknown };
          try {
            msg = JSON.parse(String(e.data)) as typeof msg;
          } catch {
            return;
          }
          const type = typeof msg.type === 'string' ? msg.type : '';
          const payload = (msg.payload && typeof msg.payload === 'object' ? msg.payload : {}) as Record<string, unknown>;
          if (!settled) {
            if (type === 'auth:ok') {
              settled = true;
              clearTimeout(timer);
              this.iceServers = Array.isArray(payload.iceServers) ? (payload.iceServers as RTCIceServer[]) : [];
              resolve();
            } else if (type === 'auth:error') {
              fail(typeof payload.message === 'string' && payload.message ? payload.message : TEXTS.unreachable);
            }
            return;
          }
          this.onService(type, payload);
        };
      });
    })();
    this.authed.catch(() => {
      this.authed = null;
    });
    return this.authed;
  }

  private dropSocket(): void {
    const s = this.socket;
    this.socket = null;
    this.authed = null;
    if (!s) return;
    this.closingSocket = true;
    s.onclose = null;
    s.onmessage = null;
    s.onerror = null;
    try {
      s.close();
    } catch {
      /* already closed */
    }
  }

  private socketClosed(socket: SocketLike): void {
    if (socket !== this.socket) return;
    this.socket = null;
    this.authed = null;
    if (this.closingSocket) return;
    if (isActive(this.state)) {
      this.teardown(false);
      this.set({ ...IDLE, mode: 'error', side: this.state.side, message: TEXTS.lost });
    }
  }

  private onService(type: string, payload: Record<string, unknown>): void {
    const t = onServiceMessage(this.state, type, payload);
    if (!t) return;
    if (type === 'share:signal') {
      this.signal(payload);
      return;
    }
    if (t.effects.includes('teardown')) this.teardown(true);
    if (t.effects.includes('closePeer')) this.teardown(false);
    if (type === 'share:peer') this.peerEvents += 1;
    this.set(t.state);
    if (type === 'share:created' && t.state.code) {
      const code = t.state.code;
      this.deps.copy(code).then(
        () => {
          this.copied = true;
          this.changed();
        },
        () => {},
      );
    }
    if (t.effects.includes('startPeer')) {
      this.startPeer().catch((e: unknown) => {
        // The colleague is not left waiting for a connection that cannot come.
        this.send('share:leave');
        this.teardown(false);
        this.set({ ...IDLE, mode: 'error', side: this.state.side, message: textOf(e) });
      });
    }
  }

  // ---- the page's actions --------------------------------------------------------------

  private async openMic(): Promise<void> {
    if (this.mic) return;
    try {
      this.mic = await this.deps.getMic();
    } catch {
      this.mic = null;
    }
    if (!this.mic) return;
    for (const track of this.mic.getAudioTracks()) {
      track.enabled = this.micOn;
      track.onmute = () => this.deps.info('[Partage] micro coupé par le système');
      track.onunmute = () => this.deps.info('[Partage] micro rétabli');
      track.onended = () => this.deps.info('[Partage] micro arrêté');
    }
  }

  private async begin(next: ShareState, request: { type: string; payload: unknown }): Promise<void> {
    this.copied = false;
    this.set(next);
    try {
      await this.openMic();
      await this.connect();
      this.send(request.type, request.payload);
    } catch (e) {
      this.teardown(true);
      this.set({ ...IDLE, mode: 'error', side: next.side, message: textOf(e) });
    }
  }

  startShare = (kind = 'confrere'): Promise<void> =>
    this.begin({ ...IDLE, mode: 'connecting', side: 'source', kind }, { type: 'share:create', payload: { kind } });

  joinShare = (code: string): Promise<void> =>
    this.begin({ ...IDLE, mode: 'connecting', side: 'viewer' }, { type: 'share:join', payload: { code } });

  answerRequest = (accept: boolean): void => {
    this.send('share:answer_request', { accept });
    if (accept) this.set({ ...this.state, mode: 'connecting' });
    else this.set({ ...this.state, mode: 'waiting', request: null });
  };

  stop = (): void => {
    this.send('share:leave');
    this.teardown(true);
    this.set(IDLE);
  };

  dismiss = (): void => {
    if (this.socket) this.teardown(true);
    this.set(IDLE);
  };

  /** The account signed out: a share in progress ends and the service is told. */
  signedOut = (): void => {
    if (!isActive(this.state)) return;
    this.stop();
  };

  toggleMic = (): void => {
    this.micOn = !this.micOn;
    this.mic?.getAudioTracks().forEach((t) => (t.enabled = this.micOn));
    this.deps.info(`[Partage] micro ${this.micOn ? 'activé' : 'coupé'}`);
    this.changed();
  };

  // ---- control -------------------------------------------------------------------------

  sendCtl = (m: CtlMessage): void => {
    const c = this.ctl;
    if (c && c.readyState === 'open') c.send(JSON.stringify(m));
  };

  onCtl = (fn: (m: CtlMessage) => void): (() => void) => {
    this.ctlSubscribers.add(fn);
    return () => this.ctlSubscribers.delete(fn);
  };

  private setControl(c: ControlState): void {
    if (c === this.control) return;
    this.control = c;
    this.changed();
  }

  requestControl = (): void => {
    this.sendCtl({ t: 'ctl_req' });
    this.setControl('requested');
  };

  releaseControl = (): void => {
    this.sendCtl({ t: this.control === 'granted' ? 'ctl_release' : 'ctl_cancel' });
    this.setControl('none');
  };

  grantControl = (): void => {
    this.sendCtl({ t: 'ctl_grant' });
    this.setControl('granted');
    this.deps.storageSet(JOURNAL_KEY, appendJournal(this.deps.storageGet(JOURNAL_KEY), { who: this.state.peerName ?? '', at: new Date().toISOString() }));
  };

  denyControl = (): void => {
    this.sendCtl({ t: 'ctl_deny' });
    this.setControl('none');
  };

  revokeControl = (): void => {
    if (this.control === 'none') return;
    this.sendCtl({ t: 'ctl_revoke' });
    this.setControl('none');
  };

  /** A message of the control channel. */
  receiveCtl(m: CtlMessage): void {
    if (!m || typeof m.t !== 'string') return;
    if (this.state.side === 'source') {
      const deliver = deliverToSource(this.control, m);
      this.setControl(sourceControl(this.control, m.t));
      if (!deliver) return;
    } else {
      this.setControl(viewerControl(this.control, m.t));
    }
    this.ctlSubscribers.forEach((fn) => {
      try {
        fn(m);
      } catch (e) {
        this.deps.warn('[Partage] message de contrôle non traité :', textOf(e));
      }
    });
  }

  // ---- the peer connection -------------------------------------------------------------

  private async startPeer(): Promise<void> {
    const relay = this.deps.storageGet(RELAY_KEY) === 'force';
    const pc = this.deps.createPeer({ iceServers: this.iceServers, iceTransportPolicy: relay ? 'relay' : 'all' });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate) this.send('share:signal', { candidate: e.candidate.toJSON ? e.candidate.toJSON() : e.candidate });
    };
    const ctl = pc.createDataChannel('ctl', { negotiated: true, id: 0, ordered: true });
    this.ctl = ctl;
    ctl.onmessage = (e: MessageEvent) => {
      try {
        this.receiveCtl(JSON.parse(String(e.data)) as CtlMessage);
      } catch {
        /* not JSON: ignored */
      }
    };
    pc.ontrack = (e) => {
      this.remoteStream = e.streams[0] ?? new MediaStream([e.track]);
      this.changed();
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      if (pc.connectionState === 'connected') {
        this.set({ ...this.state, mode: 'live' });
        this.statsTimer = setTimeout(() => void this.logStats(pc), STATS_DELAY_MS);
      } else if (pc.connectionState === 'failed') {
        this.teardown(false);
        this.set({ ...IDLE, mode: 'error', side: this.state.side, message: TEXTS.failed });
      }
    };
    const audio = this.mic?.getAudioTracks() ?? [];
    for (const track of audio) pc.addTrack(track, this.mic!);
    if (this.state.side === 'source') {
      if (!audio.length) pc.addTransceiver('audio', { direction: 'recvonly' });
      this.capture = this.deps.startCapture();
      const video = this.capture.stream.getVideoTracks()[0];
      if (video) {
        video.contentHint = 'detail';
        const tr = pc.addTransceiver(video, { direction: 'sendonly', streams: [this.capture.stream] });
        try {
          const caps = typeof RTCRtpSender !== 'undefined' ? RTCRtpSender.getCapabilities?.('video') : null;
          if (caps?.codecs && tr.setCodecPreferences) tr.setCodecPreferences(orderCodecs(caps.codecs));
        } catch (e) {
          this.deps.warn('[Partage] préférence de codec refusée :', textOf(e));
        }
        try {
          const params = tr.sender.getParameters();
          params.degradationPreference = 'maintain-resolution';
          params.encodings = params.encodings?.length ? params.encodings : [{}];
          params.encodings.forEach((enc) => (enc.maxBitrate = MAX_VIDEO_BITRATE));
          await tr.sender.setParameters(params);
        } catch (e) {
          this.deps.warn('[Partage] paramètres vidéo refusés :', textOf(e));
        }
      }
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      this.send('share:signal', { sdp: pc.localDescription ?? offer });
    }
    const kept = this.kept;
    this.kept = [];
    kept.forEach((s) => this.signal(s));
  }

  private signal(payload: Record<string, unknown>): void {
    if (!this.pc) {
      this.kept.push(payload);
      return;
    }
    const pc = this.pc;
    this.signalChain = this.signalChain
      .then(async () => {
        if (pc !== this.pc) return;
        if (payload.sdp && typeof payload.sdp === 'object') {
          const desc = payload.sdp as RTCSessionDescriptionInit;
          await pc.setRemoteDescription(desc);
          if (desc.type === 'offer') {
            const answer = await pc.createAnswer();
            await pc.setLocalDescription(answer);
            this.send('share:signal', { sdp: pc.localDescription ?? answer });
          }
        } else if (payload.candidate && typeof payload.candidate === 'object') {
          await pc.addIceCandidate(payload.candidate as RTCIceCandidateInit);
        }
      })
      .catch((e: unknown) => this.deps.warn('[Partage] signal non appliqué :', textOf(e)));
  }

  private async logStats(pc: RTCPeerConnection): Promise<void> {
    try {
      const report = await pc.getStats();
      const lines: string[] = [];
      report.forEach((s: Record<string, unknown>) => {
        if ((s.type === 'outbound-rtp' || s.type === 'inbound-rtp') && (s.kind === 'audio' || s.kind === 'video'))
          lines.push(`${s.type} ${s.kind} octets=${String(s.bytesSent ?? s.bytesReceived ?? 0)} paquets=${String(s.packetsSent ?? s.packetsReceived ?? 0)}`);
      });
      this.deps.info('[Partage] statistiques :', lines.join(' ; '));
    } catch (e) {
      this.deps.warn('[Partage] statistiques illisibles :', textOf(e));
    }
  }

  /** Closes the connection; a full tear down also stops the microphone and the socket. */
  private teardown(full: boolean): void {
    this.control = 'none';
    if (this.statsTimer) clearTimeout(this.statsTimer);
    this.statsTimer = null;
    const pc = this.pc;
    this.pc = null;
    this.ctl = null;
    if (pc) {
      try {
        pc.close();
      } catch {
        /* already closed */
      }
    }
    this.kept = [];
    this.remoteStream = null;
    this.capture?.stop();
    this.capture = null;
    if (full) {
      this.mic?.getTracks().forEach((t) => t.stop());
      this.mic = null;
      this.dropSocket();
    }
    this.changed();
  }
}

function textOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}
