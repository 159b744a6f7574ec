import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { ShareController, signallingUrl, type ShareDeps, type SocketLike } from '../../src/devices/shareController';
import { appendJournal, JOURNAL_KEY, orderCodecs, readCaptureFrame, RELAY_KEY, shareButtonLabel, TEXTS } from '../../src/devices/shareMachine';
import { formatShareCode, normalizeJoinCode } from '../../src/devices/shareCode';
import { JoinField } from '../../src/devices/ShareUi';
import { onceLogger } from '../../src/devices/windowCapture';

const last = <T,>(list: T[]): T => list[list.length - 1];

class MockSocket implements SocketLike {
  readyState = 0;
  sent: { type: string; payload?: any }[] = [];
  closed = false;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  constructor(public url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  serve(type: string, payload?: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type, payload }) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

class FakeChannel {
  readyState = 'open';
  sent: any[] = [];
  onmessage: ((e: { data: string }) => void) | null = null;
  send(t: string) {
    this.sent.push(JSON.parse(t));
  }
}

class FakePeer {
  config: RTCConfiguration;
  channel = new FakeChannel();
  closed = false;
  remote: unknown[] = [];
  candidates: unknown[] = [];
  transceivers: unknown[] = [];
  localDescription: unknown = null;
  connectionState = 'new';
  onicecandidate: ((e: unknown) => void) | null = null;
  ontrack: ((e: unknown) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  constructor(config: RTCConfiguration) {
    this.config = config;
  }
  createDataChannel(label: string, opts: unknown) {
    this.transceivers.push(['channel', label, opts]);
    return this.channel;
  }
  addTrack() {}
  addTransceiver(what: unknown, init: unknown) {
    this.transceivers.push([what, init]);
    return { sender: { getParameters: () => ({ encodings: [{}] }), setParameters: async () => {} } };
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0 offre' };
  }
  async createAnswer() {
    return { type: 'answer', sdp: 'v=0 réponse' };
  }
  async setLocalDescription(d: unknown) {
    this.localDescription = d;
  }
  async setRemoteDescription(d: unknown) {
    this.remote.push(d);
  }
  async addIceCandidate(c: unknown) {
    this.candidates.push(c);
  }
  close() {
    this.closed = true;
  }
  connect(state: string) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
}

function setup(token: string | null = 'jeton') {
  const sockets: MockSocket[] = [];
  const peers: FakePeer[] = [];
  const store: Record<string, string> = {};
  const mic = { getAudioTracks: () => [], getTracks: () => [] } as unknown as MediaStream;
  const deps: ShareDeps = {
    origin: () => 'https://central.test',
    freshToken: async () => token,
    openSocket: (url) => {
      const s = new MockSocket(url);
      sockets.push(s);
      return s;
    },
    getMic: async () => mic,
    createPeer: (config) => {
      const p = new FakePeer(config);
      peers.push(p);
      return p as unknown as RTCPeerConnection;
    },
    startCapture: () => ({ stream: { getVideoTracks: () => [{}] } as unknown as MediaStream, stop: () => {} }),
    storageGet: (k) => store[k] ?? null,
    storageSet: (k, v) => void (store[k] = v),
    copy: async () => {},
    info: () => {},
    warn: () => {},
  };
  return { c: new ShareController(deps), sockets, peers, store };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('the share state machine', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('signals at the origin with the token, creates, takes a request and connects', async () => {
    const { c, sockets, peers } = setup();
    const started = c.startShare();
    expect(c.snapshot()).toMatchObject({ mode: 'connecting', side: 'source', kind: 'confrere', active: true });
    await flush();
    const s = sockets[0];
    expect(s.url).toBe('wss://central.test');
    s.open();
    expect(s.sent[0]).toEqual({ type: 'auth', payload: { token: 'jeton' } });
    s.serve('auth:ok', { iceServers: [{ urls: 'turn:relais.test' }] });
    await started;
    expect(s.sent[1]).toEqual({ type: 'share:create', payload: { kind: 'confrere' } });
    s.serve('share:created', { code: 'ABCD2345', kind: 'confrere', expiresAt: '2026-12-17T10:10:00Z' });
    expect(c.snapshot()).toMatchObject({ mode: 'waiting', code: 'ABCD2345' });
    expect(shareButtonLabel(c.snapshot())).toBe('Partage : ABCD2345');
    s.serve('share:join_request', { name: 'Dr Vidal', kind: 'confrere' });
    expect(c.snapshot()).toMatchObject({ mode: 'requesting', request: { name: 'Dr Vidal', kind: 'confrere' } });
    s.serve('share:join_cancelled');
    expect(c.snapshot()).toMatchObject({ mode: 'waiting', request: null });
    s.serve('share:join_request', { name: 'Dr Vidal', kind: 'confrere' });
    c.answerRequest(true);
    expect(last(s.sent)).toEqual({ type: 'share:answer_request', payload: { accept: true } });
    expect(c.snapshot().mode).toBe('connecting');
    // A signal before the peer connection waits for it.
    s.serve('share:signal', { candidate: { candidate: 'candidate:1', sdpMid: '0' } });
    s.serve('share:peer', { name: 'Dr Vidal' });
    await flush();
    const pc = peers[0];
    expect(pc.config).toEqual({ iceServers: [{ urls: 'turn:relais.test' }], iceTransportPolicy: 'all' });
    expect(pc.transceivers[0]).toEqual(['channel', 'ctl', { negotiated: true, id: 0, ordered: true }]);
    expect(pc.transceivers[1]).toEqual(['audio', { direction: 'recvonly' }]);
    expect(last(s.sent)).toEqual({ type: 'share:signal', payload: { sdp: { type: 'offer', sdp: 'v=0 offre' } } });
    expect(pc.candidates).toEqual([{ candidate: 'candidate:1', sdpMid: '0' }]);
    pc.connect('connected');
    expect(c.snapshot()).toMatchObject({ mode: 'live', peerName: 'Dr Vidal' });
    expect(shareButtonLabel(c.snapshot())).toBe('En partage avec Dr Vidal');
    s.serve('share:peer_left');
    expect(c.snapshot()).toMatchObject({ mode: 'waiting', peerName: null });
    expect(pc.closed).toBe(true);
    c.stop();
    expect(last(s.sent)).toEqual({ type: 'share:leave' });
    expect(s.closed).toBe(true);
    expect(c.snapshot().mode).toBe('idle');
  });

  it('returns to idle on a wrong code, with the socket kept for the next attempt', async () => {
    const { c, sockets } = setup();
    const joining = c.joinShare('ZZZZ9999');
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', { iceServers: [] });
    await joining;
    expect(last(sockets[0].sent)).toEqual({ type: 'share:join', payload: { code: 'ZZZZ9999' } });
    sockets[0].serve('share:error', { code: 'bad_code', message: 'Code inconnu ou expiré.' });
    expect(c.snapshot()).toMatchObject({ mode: 'idle', message: 'Code inconnu ou expiré.', active: false });
    expect(sockets[0].closed).toBe(false);
    await c.joinShare('ABCD2345');
    expect(sockets).toHaveLength(1);
    expect(last(sockets[0].sent)).toEqual({ type: 'share:join', payload: { code: 'ABCD2345' } });
    sockets[0].serve('share:pending', { sourceName: 'Dr Martin' });
    expect(c.snapshot()).toMatchObject({ mode: 'pending', peerName: 'Dr Martin' });
    sockets[0].serve('share:refused');
    expect(c.snapshot()).toMatchObject({ mode: 'ended', message: TEXTS.refused });
  });

  it.each([
    ['share:ended', 'ended', TEXTS.ended],
    ['share:expired', 'ended', TEXTS.expired],
    ['share:error', 'error', 'Panne du service'],
  ])('%s ends the share', async (type, mode, message) => {
    const { c, sockets } = setup();
    const p = c.startShare();
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', {});
    await p;
    sockets[0].serve(type, type === 'share:error' ? { code: 'internal', message: 'Panne du service' } : undefined);
    expect(c.snapshot()).toMatchObject({ mode, message });
    expect(sockets[0].closed).toBe(true);
  });

  it.each([
    ['no token', null, (s: MockSocket) => s, TEXTS.signIn],
    ['an auth error', 'jeton', (s: MockSocket) => (s.open(), s.serve('auth:error', { message: 'Jeton refusé' })), 'Jeton refusé'],
    ['a socket error', 'jeton', (s: MockSocket) => s.onerror?.({}), TEXTS.unreachable],
  ])('fails with %s', async (_n, token, act, message) => {
    const { c, sockets } = setup(token);
    const p = c.startShare();
    await flush();
    if (sockets[0]) act(sockets[0]);
    await p;
    expect(c.snapshot()).toMatchObject({ mode: 'error', message });
  });

  it('gives up after 10 s without an answer, and reports a lost connection', async () => {
    const { c, sockets } = setup();
    const p = c.startShare();
    await flush();
    sockets[0].open();
    await vi.advanceTimersByTimeAsync(10_000);
    await p;
    expect(c.snapshot()).toMatchObject({ mode: 'error', message: TEXTS.noAnswer });
    expect(sockets[0].closed).toBe(true);
    const q = c.startShare();
    await flush();
    sockets[1].open();
    sockets[1].serve('auth:ok', {});
    await q;
    sockets[1].drop();
    expect(c.snapshot()).toMatchObject({ mode: 'error', message: TEXTS.lost });
  });

  it('signing out ends a share and tells the service', async () => {
    const { c, sockets } = setup();
    const p = c.startShare();
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', {});
    await p;
    c.signedOut();
    expect(last(sockets[0].sent)).toEqual({ type: 'share:leave' });
    expect(c.snapshot().mode).toBe('idle');
  });

  it('gathers relayed candidates only when forced, and hands control over the ctl channel', async () => {
    const { c, sockets, peers, store } = setup();
    store[RELAY_KEY] = 'force';
    const p = c.startShare();
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', {});
    await p;
    sockets[0].serve('share:peer', { name: 'Dr Vidal' });
    await flush();
    const pc = peers[0];
    expect(pc.config.iceTransportPolicy).toBe('relay');
    pc.connect('connected');
    const got: unknown[] = [];
    c.onCtl((m) => got.push(m));
    const say = (m: unknown) => pc.channel.onmessage?.({ data: JSON.stringify(m) });
    say({ t: 'ctl_req' });
    expect(c.snapshot().control).toBe('requested');
    say({ t: 'in', k: 'move', x: 0.5, y: 0.5 });
    expect(got).toEqual([{ t: 'ctl_req' }]);
    c.grantControl();
    expect(last(pc.channel.sent)).toEqual({ t: 'ctl_grant' });
    expect(JSON.parse(store[JOURNAL_KEY])).toEqual([{ who: 'Dr Vidal', at: expect.any(String) }]);
    say({ t: 'in', k: 'move', x: 0.5, y: 0.5 });
    expect(got).toHaveLength(2);
    c.revokeControl();
    expect(last(pc.channel.sent)).toEqual({ t: 'ctl_revoke' });
    expect(c.snapshot().control).toBe('none');
    pc.connect('failed');
    expect(c.snapshot()).toMatchObject({ mode: 'error', message: TEXTS.failed });
  });

  it('a peer connection that cannot start ends in an error and tells the service', async () => {
    const { c, sockets } = setup();
    const deps = (c as unknown as { deps: ShareDeps }).deps;
    deps.createPeer = () => {
      throw new Error(TEXTS.noWebRtc);
    };
    const p = c.joinShare('ABCD2345');
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', {});
    await p;
    sockets[0].serve('share:peer', { name: 'Dr Martin' });
    await flush();
    expect(c.snapshot()).toMatchObject({ mode: 'error', message: TEXTS.noWebRtc, active: false });
    expect(last(sockets[0].sent)).toEqual({ type: 'share:leave' });
  });

  it('answers an offer on the viewer side', async () => {
    const { c, sockets, peers } = setup();
    const p = c.joinShare('ABCD2345');
    await flush();
    sockets[0].open();
    sockets[0].serve('auth:ok', {});
    await p;
    sockets[0].serve('share:peer', { name: 'Dr Martin' });
    await flush();
    sockets[0].serve('share:signal', { sdp: { type: 'offer', sdp: 'v=0 offre' } });
    await flush();
    expect(peers[0].remote).toEqual([{ type: 'offer', sdp: 'v=0 offre' }]);
    expect(last(sockets[0].sent)).toEqual({ type: 'share:signal', payload: { sdp: { type: 'answer', sdp: 'v=0 réponse' } } });
    pc_viewer_control(c, peers[0]);
  });
});

function pc_viewer_control(c: ShareController, pc: FakePeer) {
  c.requestControl();
  expect(last(pc.channel.sent)).toEqual({ t: 'ctl_req' });
  expect(c.snapshot().control).toBe('requested');
  c.releaseControl();
  expect(last(pc.channel.sent)).toEqual({ t: 'ctl_cancel' });
  pc.channel.onmessage?.({ data: JSON.stringify({ t: 'ctl_grant' }) });
  expect(c.snapshot().control).toBe('granted');
  c.releaseControl();
  expect(last(pc.channel.sent)).toEqual({ t: 'ctl_release' });
}

describe('share helpers', () => {
  it('keeps 8 letters and digits of a typed code, in upper case', () => {
    expect(normalizeJoinCode(' abcd-23 45xyz ')).toBe('ABCD2345');
    expect(formatShareCode('ABCD2345')).toBe('ABCD-2345');
    expect(signallingUrl('http://127.0.0.1:8123')).toBe('ws://127.0.0.1:8123');
  });

  it('the join field enables "Rejoindre" at 8 characters', () => {
    const joined: string[] = [];
    render(<JoinField onJoin={(c) => joined.push(c)} />);
    const field = screen.getByLabelText('Code à 8 caractères') as HTMLInputElement;
    const button = screen.getByRole('button', { name: 'Rejoindre' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: 'abcd-23' } });
    expect(field.value).toBe('ABCD23');
    expect(button.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'abcd-23 45 zz' } });
    expect(field.value).toBe('ABCD2345');
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    expect(joined).toEqual(['ABCD2345']);
  });

  it('orders the codecs VP8 first', () => {
    const names = orderCodecs(['video/H264', 'video/rtx', 'video/AV1', 'video/VP8', 'video/ulpfec', 'video/VP9'].map((mimeType) => ({ mimeType }))).map(
      (c) => c.mimeType,
    );
    expect(names).toEqual(['video/VP8', 'video/H264', 'video/rtx', 'video/ulpfec', 'video/AV1', 'video/VP9']);
  });

  it('reads a capture frame and refuses what is not bytes', () => {
    const f = readCaptureFrame([0x80, 7, 0, 0, 0x38, 4, 0, 0, 0xff, 0xd8]);
    expect([f.width, f.height, [...f.jpeg]]).toEqual([1920, 1080, [0xff, 0xd8]]);
    expect(() => readCaptureFrame('abc')).toThrow('réponse de capture inattendue (string)');
  });

  it('logs a repeated capture failure once', () => {
    const lines: string[] = [];
    const report = onceLogger((t) => lines.push(t));
    report('Fenêtre Ostrel introuvable ou réduite');
    report('Fenêtre Ostrel introuvable ou réduite');
    report(null);
    report('Fenêtre Ostrel introuvable ou réduite');
    expect(lines).toHaveLength(2);
  });

  it('keeps the last 100 grants', () => {
    let raw: string | null = 'pas du json';
    for (let i = 0; i < 105; i++) raw = appendJournal(raw, { who: `n${i}`, at: 'x' });
    const list = JSON.parse(raw!);
    expect(list).toHaveLength(100);
    expect(list[0].who).toBe('n5');
  });
});
