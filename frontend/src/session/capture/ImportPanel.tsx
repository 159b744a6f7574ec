// The file import panel, the orientation setting of the camera methods, and
// the progress bar they share with the acquisition panel.
import { useEffect, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { importErrorLines, stageLabel } from './captureRules';
import { patchCaptureSettings } from './controller';
import {
  IMAGE_EXTENSIONS,
  importProgressText,
  importSummaryLine,
  ORIENTATION_CHOICES,
  orientationValue,
  withOrientation,
  type ImportCompleteSummary,
  type OrientationOverride,
} from './panelRules';

export function ProgressBar({ filename, stage, progress, error, rawStage }: { filename: string; stage: string; progress: number; error?: string | null; rawStage?: boolean }) {
  return (
    <div className="cap-progress" data-testid="capture-progress" data-stage={stage}>
      <div className="cap-progress-head">
        <span className="cap-file">{filename}</span>
        <span className="cap-stage">{rawStage ? stage : stageLabel(stage)}</span>
      </div>
      <div className="cap-bar">
        <div style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
      </div>
      {stage === 'error' && error && <div className="cap-error">{error}</div>}
    </div>
  );
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface ImportProps {
  sessionId: string | null;
  patientId: string | null;
  onImportStart?: () => void;
  onImportComplete?: (rows: unknown[]) => void;
}

export function ImportPanel({ sessionId, patientId, onImportStart, onImportComplete }: ImportProps) {
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<{ filename: string; stage: string; progress: number } | null>(null);
  const [summary, setSummary] = useState<ImportCompleteSummary | null>(null);
  const [errors, setErrors] = useState<{ filename: string; error: string }[]>([]);
  const [asking, setAsking] = useState(false);

  const run = async (paths: string[], recursive: boolean) => {
    if (!sessionId || !patientId) {
      logger.info('[Import] aucune séance ouverte : rien à importer');
      return;
    }
    setBusy(true);
    setSummary(null);
    setErrors([]);
    setProgress({ filename: 'Recherche des fichiers…', stage: 'Import', progress: 0 });
    onImportStart?.();
    let total: number | null = null;
    let counter = 0;
    const offs = [
      listenSafe<{ total?: number; session_id?: string | null }>('ingest:import_start', (e) => {
        const p = e.payload ?? {};
        if (!p.session_id || p.session_id === sessionId) total = Number(p.total ?? 0) || null;
      }),
      listenSafe<{ filename?: string; progress?: number }>('ingest:progress', (e) => {
        counter += 1;
        const p = e.payload ?? {};
        setProgress({ filename: importProgressText(counter, total, String(p.filename ?? '')), stage: 'Import en cours…', progress: Number(p.progress ?? 0) });
      }),
      listenSafe<{ filename?: string; error?: string }>('ingest:error', (e) => {
        const p = e.payload ?? {};
        setErrors((list) => [...list, { filename: String(p.filename ?? ''), error: String(p.error ?? '') }]);
      }),
      listenSafe<ImportCompleteSummary>('ingest:import_complete', (e) => {
        const p = e.payload ?? {};
        if (!p.session_id || p.session_id === sessionId) setSummary(p);
      }),
    ];
    try {
      const rows = await invoke<unknown[]>('ingest_import_files', { paths, patientId, sessionId, recursive });
      onImportComplete?.(rows ?? []);
    } catch (e) {
      logger.error('[Import] échec de l’import', errorText(e));
    } finally {
      offs.forEach((off) => off());
      setBusy(false);
      setProgress(null);
    }
  };

  const pickFiles = async () => {
    await wait(100);
    const picked = await bridge()?.dialog.open({
      multiple: true,
      directory: false,
      title: 'Sélectionner des photos à importer',
      filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }],
    });
    const paths = Array.isArray(picked) ? picked : typeof picked === 'string' ? [picked] : [];
    if (paths.length) await run(paths, false);
  };
  const pickFolder = async (recursive: boolean) => {
    await wait(100);
    const picked = await bridge()?.dialog.open({ directory: true, multiple: false, title: 'Sélectionner un dossier de photos' });
    if (typeof picked !== 'string' || !picked) return;
    setAsking(false);
    await run([picked], recursive);
  };

  return (
    <div className="cap-panel" data-testid="import-panel">
      {asking ? (
        <div className="cap-question">
          <h4>Inclure sous-dossiers ?</h4>
          <p>Voulez-vous importer uniquement les photos du dossier sélectionné ou également celles des sous-dossiers ?</p>
          <button type="button" disabled={busy} onClick={() => setAsking(false)} aria-label="Retour">
            ←
          </button>
          <button type="button" disabled={busy} onClick={() => void pickFolder(false)}>
            <strong>Ce dossier</strong> <small>Sans sous-dossiers</small>
          </button>
          <button type="button" disabled={busy} onClick={() => void pickFolder(true)}>
            <strong>Tout inclure</strong> <small>Avec sous-dossiers</small>
          </button>
        </div>
      ) : (
        <div className="cap-choices">
          <button type="button" disabled={busy} onClick={() => void pickFiles()}>
            <strong>Fichiers</strong> <small>Sélection multiple</small>
          </button>
          <button type="button" disabled={busy} onClick={() => setAsking(true)}>
            <strong>Dossier</strong> <small>Tout le contenu</small>
          </button>
        </div>
      )}
      {busy && progress && <ProgressBar filename={progress.filename} stage={progress.stage} progress={progress.progress} rawStage />}
      {!busy && summary && (
        <div className="cap-summary" data-testid="import-summary">
          {importSummaryLine(summary)}
          {importErrorLines(errors).map((line) => (
            <div key={line} className="cap-error cap-summary-error">
              {line}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function OrientationSetting() {
  const [value, setValue] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    invoke<{ orientationOverride?: OrientationOverride | null }>('get_capture_settings').then(
      (cs) => live.current && setValue(orientationValue(cs?.orientationOverride)),
      (e: unknown) => {
        logger.warn('[Orientation] réglages de capture illisibles', errorText(e));
        if (live.current) setValue('auto');
      },
    );
    return () => {
      live.current = false;
    };
  }, []);
  if (value === null) return null;
  const change = async (v: string) => {
    setValue(v);
    try {
      await patchCaptureSettings((c, a) => invoke(c, a ?? {}), (cs) => withOrientation(cs, v));
    } catch (e) {
      logger.warn('[Orientation] enregistrement impossible', errorText(e));
    }
  };
  return (
    <label className="cap-orientation">
      <span>Orientation des images</span>
      <select value={value} onChange={(e) => void change(e.target.value)} data-testid="orientation-select">
        {ORIENTATION_CHOICES.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}
