// A patient's round avatar: the profile picture with its version, else the
// initials on a colour.
import { useEffect, useState } from 'react';
import { bridge } from '../foundation/bridge';
import { WindowEvents } from '../foundation/events';

export function assetUrl(path: string, version?: number | null): string {
  const b = bridge();
  const base = b ? b.convertFileSrc(path) : `asset://localhost/${encodeURIComponent(path)}`;
  return `${base}?v=${version ?? 0}`;
}

/** The version an avatar shows: the last event's for this patient (or "*"), else the record's. */
export function usePictureVersion(patientId: string, recordVersion?: number | null): number {
  const [v, setV] = useState<number | null>(null);
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent<{ patientId?: string; version?: number }>).detail;
      if (d && (d.patientId === patientId || d.patientId === '*')) setV(Number(d.version) || Date.now());
    };
    window.addEventListener(WindowEvents.profilePictureUpdated, on);
    return () => window.removeEventListener(WindowEvents.profilePictureUpdated, on);
  }, [patientId]);
  return v ?? recordVersion ?? 0;
}

export function Avatar({ patientId, path, version, initials, color, size = 56, title, onOpen }: { patientId: string; path: string | null | undefined; version?: number | null; initials: string; color?: string | null; size?: number; title?: string; onOpen?: () => void }) {
  const v = usePictureVersion(patientId, version);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [path, v]);
  const style = { width: size, height: size, borderRadius: '50%', flex: 'none' as const };
  const interactive = onOpen
    ? {
        role: 'button',
        tabIndex: 0,
        title,
        onClick: onOpen,
        onKeyDown: (e: React.KeyboardEvent) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onOpen();
          }
        },
      }
    : { title };
  if (path && !failed)
    return <img className="patient-avatar" data-testid="patient-avatar" alt="" src={assetUrl(path, v)} style={{ ...style, objectFit: 'cover' }} onError={() => setFailed(true)} {...interactive} />;
  return (
    <div className="patient-avatar initials" data-testid="patient-avatar" style={{ ...style, background: color ?? '#2a2a2a', color: color ? '#000' : '#fff', fontSize: size * 0.36 }} {...interactive}>
      {initials}
    </div>
  );
}
