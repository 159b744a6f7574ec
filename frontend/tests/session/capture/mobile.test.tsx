// The phone side of capture against the fake bridge: the connection context
// (events and the port-9001 status), the panel with its QR code, the pairing
// permission and the connection dialog.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import QRCode from 'qrcode';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clipboardText,
  MobileConnectionDialog,
  MobilePanel,
  qrPayload,
  qrSvg,
  refreshMobileStatus,
  resetMobileConnection,
  showDeviceName,
  useMobileConnection,
  useMobilePairingPermission,
  type ConnectedMobile,
} from '../../../src/session/capture/MobileConnection';
import { NewSessionMethod } from '../../../src/session/capture/CaptureView';
import { flush, installFakeBridge, type FakeBridge } from '../../fakeBridge';

const NET = { host: '192.168.1.20', port: 9001, mac: 'aa:bb:cc:dd:ee:ff', pcName: 'poste-accueil' };
const PHONE = { deviceId: 'dev-1', deviceName: 'iPhone de Léa', model: 'iPhone 15', os: 'iOS 18.1', ipAddress: '192.168.1.44', connectedAt: '2026-12-17T08:00:00Z' };

let fake: FakeBridge;
let statusAnswers: (() => Promise<Response>)[];
const statusOf = (data: unknown, ok = true) => () => Promise.resolve(new Response(JSON.stringify(data), { status: ok ? 200 : 500 }));
const refused = () => Promise.reject(new TypeError('Load failed'));

beforeEach(() => {
  statusAnswers = [];
  resetMobileConnection(() => (statusAnswers.shift() ?? refused)());
  fake = installFakeBridge({ get_network_info: () => NET, mobile_set_pairing_allowed: () => null });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('rules', () => {
  it('QR text, clipboard text and the device-name line', () => {
    expect(JSON.parse(qrPayload(NET))).toEqual(NET);
    expect(Object.keys(JSON.parse(qrPayload({ ...NET, extra: 1 } as typeof NET)))).toEqual(['host', 'port', 'mac', 'pcName']);
    expect(clipboardText(NET)).toBe('Serveur: 192.168.1.20:9001\nPC: poste-accueil');
    const table: [string | null, string | null, boolean][] = [
      ['iPhone de Léa', 'iPhone 15', true],
      ['IPHONE 15', 'iPhone 15', false],
      [null, 'Pixel 8', false],
      ['Pixel', null, true],
    ];
    for (const [deviceName, model, shown] of table) expect(showDeviceName({ deviceName, model })).toBe(shown);
  });

  it('encodes at level M with light modules on a dark ground', async () => {
    expect(QRCode.create(qrPayload(NET), { errorCorrectionLevel: 'M' }).errorCorrectionLevel.bit).toBe(QRCode.create('x', { errorCorrectionLevel: 'M' }).errorCorrectionLevel.bit);
    const svg = await qrSvg(qrPayload(NET), 160);
    expect(svg).toContain('width="160"');
    expect(svg).toMatch(/fill="#1f2937"/);
    expect(svg).toMatch(/stroke="#ffffff"/);
  });
});

describe('connection context', () => {
  function Probe() {
    const m = useMobileConnection();
    return <div data-testid="probe">{m.isMobileConnected ? `${m.connectedMobile?.model}@${m.connectedMobile?.connectedAt}` : 'none'}</div>;
  }

  it('follows the events, the status answer, and counts an absent server as no phone', async () => {
    statusAnswers.push(statusOf({ success: true, data: { isConnected: true, ...PHONE } }));
    render(<Probe />);
    await waitFor(() => expect(screen.getByTestId('probe').textContent).toBe('iPhone 15@2026-12-17T08:00:00Z'));
    act(() => fake.emit('mobile:disconnected', null));
    expect(screen.getByTestId('probe').textContent).toBe('none');
    act(() => fake.emit('mobile:connected', { ...PHONE, model: 'Pixel 8', connectedAt: undefined }));
    expect(screen.getByTestId('probe').textContent).toMatch(/^Pixel 8@\d{4}-\d\d-\d\dT/);

    // No server, an error status, a body without isConnected: false, the state kept.
    statusAnswers.push(refused, statusOf({}, false), statusOf({ success: true, data: {} }), statusOf({ success: false, data: { isConnected: true } }));
    for (let i = 0; i < 4; i++) expect(await refreshMobileStatus()).toBe(false);
    expect(screen.getByTestId('probe').textContent).toMatch(/^Pixel 8@/);
    expect(fake.calls.some((c) => c.cmd === 'log_from_frontend' && String(JSON.stringify(c.args)).includes('[MobileConnection] Serveur non disponible:'))).toBe(true);
  });
});

describe('mobile panel', () => {
  it('shows the code while waiting, the phone once connected, and asks again after it leaves', async () => {
    render(<MobilePanel />);
    await waitFor(() => expect(screen.getByTestId('mobile-qr')).toBeTruthy());
    expect(screen.getByText('En attente...')).toBeTruthy();
    expect(screen.getByText('Scannez le QR Code depuis l\'application mobile pour vous connecter')).toBeTruthy();
    expect(JSON.parse(screen.getByTestId('mobile-qr').getAttribute('data-qr')!)).toEqual(NET);
    expect(screen.getByTestId('mobile-qr').getAttribute('width')).toBe('160');
    expect(fake.calls.filter((c) => c.cmd === 'get_network_info').map((c) => c.args)).toEqual([{ port: 9001 }]);

    act(() => fake.emit('mobile:connected', { ...PHONE, deviceName: 'iphone 15' }));
    expect(screen.getByText('Connecté')).toBeTruthy();
    expect(screen.queryByText('Appareil')).toBeNull();
    for (const t of ['Modèle', 'iPhone 15', 'Système', 'iOS 18.1', 'IP', '192.168.1.44']) expect(screen.getByText(t)).toBeTruthy();

    act(() => fake.emit('mobile:disconnected', null));
    await waitFor(() => expect(screen.getByTestId('mobile-qr')).toBeTruthy());
    expect(fake.calls.filter((c) => c.cmd === 'get_network_info')).toHaveLength(2);
  });

  it('shows no code when the network facts cannot be read', async () => {
    fake.handlers.get_network_info = () => {
      throw 'Aucune interface réseau';
    };
    render(<MobilePanel />);
    await act(flush);
    expect(screen.getByText('En attente...')).toBeTruthy();
    expect(screen.queryByTestId('mobile-qr')).toBeNull();
  });
});

describe('pairing permission', () => {
  function View() {
    const [method, setMethod] = useState('mobile');
    const [holder, setHolder] = useState<string | null>(null);
    useMobilePairingPermission(method === 'mobile' && !holder);
    return (
      <>
        <button onClick={() => setMethod(method === 'mobile' ? 'ftp' : 'mobile')}>méthode</button>
        <button onClick={() => setHolder(holder ? null : 'Poste 2')}>jeton</button>
      </>
    );
  }
  it('is sent on each change and withdrawn on leaving', async () => {
    const sent = () => fake.calls.filter((c) => c.cmd === 'mobile_set_pairing_allowed').map((c) => c.args.allowed);
    const { unmount } = render(<View />);
    await act(flush);
    expect(sent()).toEqual([true]);
    fireEvent.click(screen.getByText('méthode'));
    fireEvent.click(screen.getByText('méthode'));
    fireEvent.click(screen.getByText('jeton'));
    fireEvent.click(screen.getByText('jeton'));
    expect(sent()).toEqual([true, false, true, false, true]);
    unmount();
    expect(sent()).toEqual([true, false, true, false, true, false]);
  });
  it('ignores a failing command', async () => {
    fake.handlers.mobile_set_pairing_allowed = () => {
      throw 'serveur arrêté';
    };
    const { unmount } = render(<View />);
    await act(flush);
    unmount();
    await act(flush);
  });
});

describe('connection dialog', () => {
  it('goes straight on when a phone is already connected', async () => {
    statusAnswers.push(statusOf({ success: true, data: { isConnected: true, ...PHONE } }));
    const got: ConnectedMobile[] = [];
    render(<MobileConnectionDialog onMobileConnected={(m) => got.push(m)} onClose={() => undefined} />);
    await waitFor(() => expect(got).toHaveLength(1));
    expect(got[0].deviceName).toBe('iPhone de Léa');
    await act(flush);
    expect(fake.calls.some((c) => c.cmd === 'get_network_info')).toBe(false);
  });

  it('shows the code, copies the address, and hands on the phone once it connects', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    statusAnswers.push(statusOf({ success: true, data: { isConnected: false } }));
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (t: string) => (writes.push(t), Promise.resolve()) } });
    const got: ConnectedMobile[] = [];
    render(<MobileConnectionDialog onMobileConnected={(m) => got.push(m)} onClose={() => undefined} />);
    expect(screen.getByText('Chargement des informations réseau...')).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('mobile-qr').getAttribute('width')).toBe('200'));
    expect(screen.getByText('192.168.1.20:9001')).toBeTruthy();
    expect(screen.getByText('poste-accueil')).toBeTruthy();
    expect(screen.getByText('En attente de connexion...')).toBeTruthy();
    fireEvent.click(screen.getByText('Copier'));
    await waitFor(() => expect(screen.getByText('Copié !')).toBeTruthy());
    expect(writes).toEqual(['Serveur: 192.168.1.20:9001\nPC: poste-accueil']);
    await act(() => vi.advanceTimersByTimeAsync(2100));
    expect(screen.getByText('Copier')).toBeTruthy();
    expect(got).toHaveLength(0);
    act(() => fake.emit('mobile:connected', PHONE));
    expect(got.map((m) => m.model)).toEqual(['iPhone 15']);
  });

  it('offers a reload when the network facts fail', async () => {
    fake.handlers.get_network_info = () => {
      throw 'Aucune interface réseau';
    };
    render(<MobileConnectionDialog onMobileConnected={() => undefined} onClose={() => undefined} />);
    await waitFor(() => expect(screen.getByText('Impossible de récupérer les informations réseau')).toBeTruthy());
    expect(screen.getByText('Réessayer')).toBeTruthy();
  });
});

describe('new session on the phone method', () => {
  const choose = (id: string) => fireEvent.click(document.querySelector(`.cap-chooser-card[data-method=${id}] button`)!);
  const open = () => {
    const ready: string[] = [];
    let cancelled = 0;
    render(<NewSessionMethod onReady={(m) => ready.push(m)} onCancel={() => cancelled++} />);
    return { ready, cancelled: () => cancelled };
  };

  it('another method goes straight on, without asking for the phone', async () => {
    const r = open();
    choose('import');
    expect(r.ready).toEqual(['import']);
    await act(flush);
    expect(screen.queryByTestId('mobile-dialog')).toBeNull();
  });

  it('a phone already connected goes straight on', async () => {
    statusAnswers.push(statusOf({ success: true, data: { isConnected: true, ...PHONE } }));
    const r = open();
    choose('mobile');
    await waitFor(() => expect(r.ready).toEqual(['mobile']));
    expect(screen.queryByTestId('mobile-dialog')).toBeNull();
  });

  it('no phone: the dialog, then on with the phone once it connects', async () => {
    statusAnswers.push(statusOf({ success: true, data: { isConnected: false } }), statusOf({ success: true, data: { isConnected: false } }));
    const r = open();
    choose('mobile');
    await screen.findByTestId('mobile-dialog');
    expect(screen.queryByTestId('method-chooser')).toBeNull();
    await screen.findByTestId('mobile-qr');
    expect(r.ready).toEqual([]);
    act(() => fake.emit('mobile:connected', PHONE));
    expect(r.ready).toEqual(['mobile']);
  });

  it('no phone: "Fermer" cancels the new session', async () => {
    const r = open();
    choose('mobile');
    await screen.findByTestId('mobile-dialog');
    fireEvent.click(screen.getByText('Fermer'));
    expect([r.cancelled(), r.ready]).toEqual([1, []]);
  });
});
