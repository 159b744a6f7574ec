// The session screen's side of the tablet mirror: one `TabletMirror` while
// the screen is open, fed with the screen's inputs on every render and with
// the device events of the port-9001 server.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { listenSafe } from '../foundation/events';
import { logger } from '../foundation/logger';
import { TabletMirror, type MirrorHost, type MirrorInputs, type RemoteMsg } from './mirror';
import { readDevices, viewingCount } from './remoteDevices';

/**
 * Sends the mirror's messages one at a time, in the order they were
 * published: the shell runs commands side by side, so a message sent before
 * the previous one was answered could reach the devices first (a "strokes"
 * ahead of the "state" it follows, or an older list after a newer one).
 */
export function publisher(): (message: { type: string; payload: unknown }, skip: string | null) => void {
  let last: Promise<unknown> = Promise.resolve();
  return (message, skip) => {
    last = last.then(() =>
      invoke('remote_publish', { message, skip }).catch(() => {
        /* the devices catch up with the next message */
      }),
    );
  };
}

/**
 * Runs the mirror; answers the number of devices that view, and `push`,
 * which hands the mirror a change between two renders (the viewer's layout
 * moves with every frame of a zoom or a pan, without rendering the screen).
 */
export function useTabletMirror(
  inputs: MirrorInputs,
  host: MirrorHost,
): { viewing: number; push: (patch: Partial<MirrorInputs>) => void } {
  const mirror = useRef<TabletMirror | null>(null);
  const [viewing, setViewing] = useState(0);
  const latest = useRef(inputs);
  latest.current = inputs;
  const push = useCallback((patch: Partial<MirrorInputs>) => {
    latest.current = { ...latest.current, ...patch };
    mirror.current?.update(latest.current);
  }, []);
  const hostRef = useRef(host);
  hostRef.current = host;
  mirror.current?.setHost(host);

  useEffect(() => {
    const m = new TabletMirror(hostRef.current, publisher(), (text, e) => logger.warn(text, errorText(e)));
    mirror.current = m;
    const count = (n: number) => {
      setViewing(n);
      m.setViewing(n);
    };
    invoke<number>('remote_connected_count').then(
      (n) => count(typeof n === 'number' ? n : 0),
      () => {},
    );
    const offDevices = listenSafe<unknown>('remote:devices', (e) => count(viewingCount(readDevices(e.payload))));
    const offCommand = listenSafe<{ connId?: unknown; msg?: RemoteMsg }>('remote:command', (e) => {
      const p = e.payload;
      if (p && typeof p.connId === 'string' && p.msg) m.command(p.connId, p.msg);
    });
    const offGone = listenSafe('remote:disconnected', () => m.disconnected());
    return () => {
      offDevices();
      offCommand();
      offGone();
      m.stop();
      mirror.current = null;
    };
  }, []);

  useEffect(() => {
    mirror.current?.update(latest.current);
  });
  return { viewing, push };
}
