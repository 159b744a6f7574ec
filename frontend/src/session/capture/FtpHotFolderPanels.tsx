// The FTP panel (where the camera must send) and the hot-folder panel (the
// watched folder and the files it is handling).
import { useEffect, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { ftpStore, hotFolderStore, useFTPConnection, useHotFolderPath } from './pageStores';
import { HOT_REMOVAL_MS, hotStageLabel, IGNORED_HINT, ingestedCountText, NO_FOLDER_HINT, REMOVAL_HINT, shortenPath } from './panelRules';

export function FtpPanel() {
  const ftp = useFTPConnection();
  useEffect(() => {
    if (ftpStore.get().credentials) return;
    invoke<{ username: string; password: string }>('ftp_get_credentials').then(
      (c) => ftpStore.set({ credentials: c }),
      (e: unknown) => logger.warn('[FTP] identifiants illisibles', errorText(e)),
    );
  }, []);
  return (
    <div className="cap-panel" data-testid="ftp-panel">
      <div className={`cap-status${ftp.isConnected ? ' on' : ''}`}>{ftp.isConnected ? 'Connecté' : 'En attente…'}</div>
      <dl className="cap-facts">
        <dt>Adresse IP</dt>
        <dd data-testid="ftp-ip">{ftp.serverInfo?.ipAddress || '—'}</dd>
        <dt>Port</dt>
        <dd data-testid="ftp-port">{ftp.serverInfo?.port ?? 2121}</dd>
        <dt>Utilisateur</dt>
        <dd data-testid="ftp-user">{ftp.credentials?.username ?? '—'}</dd>
        <dt>Mot de passe</dt>
        <dd data-testid="ftp-password" className="cap-secret">
          {ftp.credentials?.password ?? '—'}
        </dd>
      </dl>
      {!ftp.isConnected && (
        <p className="cap-hint">Configurez votre appareil pour envoyer les photos en FTP vers cette adresse, avec cet utilisateur et ce mot de passe.</p>
      )}
    </div>
  );
}

interface HotProps {
  sessionId: string | null;
  patientId: string | null;
  /** Capture holds the token for this view: the watcher may start by itself. */
  ready: boolean;
}

export function HotFolderPanel({ sessionId, patientId, ready }: HotProps) {
  const folder = useHotFolderPath();
  const [running, setRunning] = useState(false);
  const [count, setCount] = useState(0);
  const [lastFile, setLastFile] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [files, setFiles] = useState<Record<string, string>>({});
  const attempted = useRef(false);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const ids = useRef({ sessionId, patientId });
  ids.current = { sessionId, patientId };

  const dropFile = (name: string) => {
    const t = timers.current.get(name);
    if (t) clearTimeout(t);
    timers.current.delete(name);
    setFiles((f) => {
      const next = { ...f };
      delete next[name];
      return next;
    });
  };
  const setStage = (name: string, stage: string) => {
    setFiles((f) => ({ ...f, [name]: stage }));
    const after = HOT_REMOVAL_MS[stage];
    if (after !== undefined) {
      const old = timers.current.get(name);
      if (old) clearTimeout(old);
      timers.current.set(
        name,
        setTimeout(() => dropFile(name), after),
      );
    }
  };

  const start = async (watchPath: string) => {
    const { sessionId: s, patientId: p } = ids.current;
    if (!s || !p) return;
    try {
      await invoke('hotfolder_start', { watchPath, sessionId: s, patientId: p });
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    let live = true;
    invoke<{ isRunning?: boolean; watchPath?: string | null; savedWatchPath?: string | null }>('hotfolder_get_status').then(
      (st) => {
        if (!live) return;
        setRunning(!!st?.isRunning);
        const f = st?.watchPath || st?.savedWatchPath || null;
        if (f) hotFolderStore.set({ path: f });
      },
      () => undefined,
    );
    const name = (p: unknown) => String((p as { filename?: unknown })?.filename ?? '');
    const offs = [
      listenSafe<{ watchPath?: string }>('hotfolder:started', (e) => {
        setRunning(true);
        if (e.payload?.watchPath) hotFolderStore.set({ path: e.payload.watchPath });
        setError(null);
      }),
      listenSafe('hotfolder:stopped', () => {
        setRunning(false);
        setFiles({});
        attempted.current = false;
      }),
      listenSafe('hotfolder:file_detected', (e) => {
        setCount((c) => c + 1);
        setLastFile(name(e.payload));
      }),
      listenSafe('hotfolder:file_waiting', (e) => setStage(name(e.payload), 'stability_check')),
      listenSafe('hotfolder:file_ingesting', (e) => setStage(name(e.payload), 'ingesting')),
      listenSafe('hotfolder:file_complete', (e) => setStage(name(e.payload), 'complete')),
      listenSafe('hotfolder:file_ignored', (e) => setStage(name(e.payload), 'ignored')),
      listenSafe('hotfolder:duplicate', (e) => dropFile(name(e.payload))),
      listenSafe<{ error?: string; filename?: string }>('hotfolder:error', (e) => {
        setError(e.payload?.error ?? null);
        if (e.payload?.filename) dropFile(e.payload.filename);
      }),
    ];
    const t = timers.current;
    return () => {
      live = false;
      offs.forEach((off) => off());
      t.forEach((x) => clearTimeout(x));
      t.clear();
    };
  }, []);

  // Automatic start, once per folder and session.
  useEffect(() => {
    if (!ready || !folder || !sessionId || !patientId || running || attempted.current) return;
    attempted.current = true;
    void start(folder);
  }, [ready, folder, sessionId, patientId, running]);

  const choose = async () => {
    if (running) {
      await invoke('hotfolder_stop').catch(() => undefined);
      attempted.current = false;
    }
    const picked = await bridge()?.dialog.open({ directory: true, multiple: false, title: 'Choisir le dossier à surveiller' });
    if (typeof picked !== 'string' || !picked) return;
    hotFolderStore.set({ path: picked });
    setError(null);
    setCount(0);
    setLastFile(null);
    setFiles({});
    if (ids.current.sessionId && ids.current.patientId) {
      attempted.current = true;
      await start(picked);
    }
  };

  return (
    <div className="cap-panel" data-testid="hotfolder-panel">
      <div className={`cap-status${running ? ' on' : ''}`}>{running ? 'Surveillance active' : 'En attente...'}</div>
      {folder && (
        <div className="cap-path" title={folder} data-testid="hotfolder-path">
          {shortenPath(folder)}
        </div>
      )}
      {folder && (
        <p className="cap-hint" data-testid="hotfolder-removal">
          {REMOVAL_HINT}
        </p>
      )}
      <button type="button" onClick={() => void choose()}>
        {folder ? 'Changer de dossier' : 'Choisir un dossier'}
      </button>
      <ul className="cap-files">
        {Object.entries(files).map(([f, stage]) => (
          <li key={f} data-stage={stage}>
            <span className="cap-file">{f}</span> <span className="cap-stage">{hotStageLabel(stage)}</span>
            {stage === 'ignored' && <div className="cap-hint">{IGNORED_HINT}</div>}
            {(stage === 'stability_check' || stage === 'ingesting') && <div className="cap-bar indeterminate" />}
          </li>
        ))}
      </ul>
      {running && count > 0 && (
        <div className="cap-count" data-testid="hotfolder-count" title={lastFile ?? undefined}>
          {ingestedCountText(count)}
        </div>
      )}
      {error && <div className="cap-error">{error}</div>}
      {!folder && <p className="cap-hint">{NO_FOLDER_HINT}</p>}
    </div>
  );
}
