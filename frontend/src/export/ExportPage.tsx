// The export screen: tools on the left, the preview in the middle, the
// image list on the right; writes the chosen photos as JPEG files or
// original copies through the export queue.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { isEditableTarget, modalOpen } from '../app/ui/modalStack';
import { CompositionView, type BoardPhoto } from '../boards/CompositionView';
import { enterFullscreen, leaveFullscreen } from '../session/rules/fullscreen';
import { assetUrl } from '../foundation/assets';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { patientDisplay, useExport, type ExportPhoto } from './ExportContext';
import { DeviceMenu, SendState } from './DeviceMenu';
import { displayName, ExportViewer, PrivacyBar } from './ExportPreview';
import { FileSettingsTool } from './FileSettingsTool';
import { useExportEyeDetection } from './eyeDetection';
import {
  addNamingVariable,
  commonFolder,
  examplePath,
  exportScreenKey,
  initialExportMode,
  exampleFileName,
  FIXED_LEVELS,
  FONT_CHOICES,
  NAMING_VARIABLES,
  namingTags,
  maskingStep,
  outputFolderFor,
  removeNamingTag,
  unblurredPhotoIds,
  WATERMARK_ANCHORS,
  type ExportMode,
  type StartSettings,
  type WatermarkAnchor,
} from './rules';
import './export.css';

export const LAST_EXPORT_KEY = 'ostrel.export.last';

function Section({ title, open: initial, children }: { title: string; open?: boolean; children: ReactNode }) {
  const [open, setOpen] = useState(!!initial);
  return (
    <section className={`exp-section${open ? ' open' : ''}`} data-section={title}>
      <button type="button" className="exp-section-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {title}
      </button>
      {open && <div className="exp-section-body">{children}</div>}
    </section>
  );
}

function readLastExport(): { folder: string; count: number; at: number } | null {
  try {
    const v = JSON.parse(storageGet(LAST_EXPORT_KEY, 'run') ?? 'null') as { folder?: unknown; count?: unknown; at?: unknown } | null;
    return v && typeof v.folder === 'string' && v.folder ? { folder: v.folder, count: Number(v.count) || 0, at: Number(v.at) || 0 } : null;
  } catch {
    return null;
  }
}

/** First and last name of the photo's patient, read once per patient. */
function usePatientNames(patientId: string | null | undefined): { first: string | null; last: string | null } {
  const [names, setNames] = useState<{ first: string | null; last: string | null }>({ first: null, last: null });
  useEffect(() => {
    setNames({ first: null, last: null });
    if (!patientId) return;
    let cancelled = false;
    invoke<Record<string, unknown>>('patient_get', { id: patientId }).then(
      (r) => {
        if (cancelled) return;
        const t = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : null);
        setNames({ first: t(r?.prenom), last: t(r?.nom) });
      },
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
  }, [patientId]);
  return names;
}

function DestinationSection({ sample, count }: { sample: ExportPhoto | undefined; count: number }) {
  const ex = useExport();
  const patient = usePatientNames(sample?.patientId);
  const loc = ex.locationSettings;
  const levels = loc.subfolder.split('/');
  const browse = async () => {
    const picked = await bridge()?.dialog.open({ directory: true, multiple: false, title: 'Sélectionner le dossier de destination', defaultPath: loc.folder || undefined });
    if (typeof picked === 'string' && picked) ex.updateLocationSettings({ folder: picked });
  };
  const now = new Date();
  const fileName = exampleFileName(ex.namingTemplate, { ...sample, patientFirstName: patient.first, patientLastName: patient.last }, ex.fileSettings.format, ex.currentRecipe.name, now);
  return (
    <div className="exp-destination">
      <label className="exp-field">
        Dossier
        <span className="exp-inline">
          <input readOnly value={loc.folder} aria-label="Dossier" data-testid="export-folder" />
          <button type="button" onClick={() => void browse()}>
            Parcourir
          </button>
        </span>
      </label>
      {!loc.flatExport && (
        <div className="exp-field">
          Sous-dossier
          <div className="exp-tags">
            {levels.map((l, i) =>
              i < FIXED_LEVELS.length ? (
                <span key={l} className="exp-tag locked" title="Niveau imposé (nom du patient / date)">
                  {l === '{{patient_name}}' ? 'Patient' : 'Date'}
                </span>
              ) : (
                <span key={`${l}-${i}`} className="exp-tag">
                  {l === '{{session}}' ? 'Séance' : l}
                  <button type="button" aria-label={`Retirer ${l}`} onClick={() => ex.updateLocationSettings({ subfolder: levels.filter((_, j) => j !== i).join('/') })}>
                    ×
                  </button>
                </span>
              ),
            )}
            {!levels.includes('{{session}}') && (
              <button type="button" className="exp-tag add" onClick={() => ex.updateLocationSettings({ subfolder: `${loc.subfolder}/{{session}}` })}>
                + Séance
              </button>
            )}
          </div>
        </div>
      )}
      <label className="exp-check">
        <input type="checkbox" checked={loc.flatExport} onChange={(e) => ex.updateLocationSettings({ flatExport: e.target.checked })} />
        Tout dans le même dossier
      </label>
      {loc.flatExport && (
        <label className="exp-field">
          Nom du dossier
          <input
            id="export-flat-name"
            placeholder="Ex. Cas cliniques janvier"
            value={loc.flatFolderName}
            onChange={(e) => ex.updateLocationSettings({ flatFolderName: e.target.value })}
          />
          <span className="hint">
            {loc.flatFolderName.trim()
              ? 'Toutes les photos iront dans ce dossier unique, sans séparation par patient.'
              : 'Obligatoire : indiquez le nom du dossier qui recevra toutes les photos.'}
          </span>
        </label>
      )}
      <label className="exp-check">
        <input type="checkbox" checked={loc.numbering} onChange={(e) => ex.updateLocationSettings({ numbering: e.target.checked })} />
        Numéroter selon l'ordre d'affichage
      </label>
      <p className="hint">Préfixe les fichiers (01 - , 02 - …) dans l'ordre du panneau de droite, pour conserver le tri dans l'explorateur.</p>
      <div className="exp-field">
        Fichiers existants
        <div className="exp-seg">
          {(
            [
              ['add_suffix', 'Ajouter un suffixe'],
              ['overwrite', 'Écraser'],
              ['skip', 'Ignorer'],
            ] as const
          ).map(([v, label]) => (
            <button key={v} type="button" className={loc.existingFiles === v ? 'on' : ''} onClick={() => ex.updateLocationSettings({ existingFiles: v })}>
              {label}
            </button>
          ))}
        </div>
      </div>
      <p className="exp-example" data-testid="export-example">
        Exemple : {examplePath(loc, { ...sample, patientFirstName: patient.first, patientLastName: patient.last, sessionTitle: (sample?.sessionTitle as string) ?? null }, fileName, ex.currentRecipe.name, now, count)}
      </p>
    </div>
  );
}

function NamingSection({ sample }: { sample: ExportPhoto | undefined }) {
  const ex = useExport();
  const t = ex.namingTemplate;
  const tags = namingTags(t);
  const patient = usePatientNames(sample?.patientId);
  return (
    <div className="exp-naming">
      <div className="exp-tags" data-testid="export-naming-tags">
        {tags.length === 0 && <span className="hint">Vide</span>}
        {tags.map((tag, i) => (
          <span key={`${tag.text}-${i}`} className={`exp-tag ${tag.kind}`}>
            {NAMING_VARIABLES.find((v) => v.token === tag.text)?.label ?? tag.text}
            <button type="button" aria-label={`Retirer ${tag.text}`} onClick={() => ex.setNamingTemplate(removeNamingTag(t, i))}>
              ×
            </button>
          </span>
        ))}
      </div>
      <div className="exp-tags">
        {NAMING_VARIABLES.filter((v) => !t.includes(v.token)).map((v) => (
          <button key={v.token} type="button" className="exp-tag add" onClick={() => ex.setNamingTemplate(addNamingVariable(t, v.token))}>
            + {v.label}
          </button>
        ))}
      </div>
      <p className="exp-example">
        {exampleFileName(t, { ...sample, patientFirstName: patient.first, patientLastName: patient.last }, ex.fileSettings.format, ex.currentRecipe.name, new Date())}
      </p>
      {t.includes('{{tag}}') && <p className="hint">« Tag / Nom original » : le tag de la photo s'il existe, sinon automatiquement son nom de fichier d'origine.</p>}
    </div>
  );
}

function WatermarkSection() {
  const ex = useExport();
  const wm = ex.watermarkSettings;
  const [imageMessage, setImageMessage] = useState('');
  const pick = async () => {
    const picked = await bridge()?.dialog.open({ multiple: false, title: 'Sélectionner une image watermark', filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif'] }] });
    if (typeof picked === 'string' && picked) setImageMessage(await ex.selectWatermarkImage(picked));
  };
  const free = wm.x != null && wm.y != null;
  return (
    <div className="exp-watermark-tool">
      <label className="exp-check">
        <input type="checkbox" checked={wm.enabled} onChange={(e) => ex.updateWatermarkSettings({ enabled: e.target.checked })} />
        Activer le filigrane
      </label>
      <div className="exp-field">
        Type
        <div className="exp-seg">
          <button type="button" className={wm.type === 'text' ? 'on' : ''} onClick={() => ex.updateWatermarkSettings({ type: 'text' })}>
            Texte
          </button>
          <button type="button" className={wm.type === 'image' ? 'on' : ''} onClick={() => ex.updateWatermarkSettings({ type: 'image' })}>
            Image
          </button>
        </div>
      </div>
      {wm.type === 'text' ? (
        <>
          <label className="exp-field">
            Texte
            <input placeholder="© Mon Cabinet" value={wm.text} aria-label="Texte du filigrane" onChange={(e) => ex.updateWatermarkSettings({ text: e.target.value })} />
          </label>
          <label className="exp-field">
            Taille
            <input type="number" min={8} max={400} value={wm.fontSize} onChange={(e) => ex.updateWatermarkSettings({ fontSize: Math.min(400, Math.max(8, Number(e.target.value) || 24)) })} />
          </label>
        </>
      ) : (
        <>
          <button type="button" onClick={() => void pick()}>
            {wm.imageName || 'Choisir une image'}
          </button>
          {imageMessage && <p className="hint">{imageMessage}</p>}
          <label className="exp-field">
            Échelle
            <input type="number" min={10} max={660} value={wm.scale} onChange={(e) => ex.updateWatermarkSettings({ scale: Math.min(660, Math.max(10, Number(e.target.value) || 100)) })} />
          </label>
        </>
      )}
      <label className="exp-field">
        Position
        <select
          value={free ? 'free' : wm.position}
          onChange={(e) => {
            if (e.target.value !== 'free') ex.updateWatermarkSettings({ position: e.target.value as WatermarkAnchor, x: null, y: null });
          }}
        >
          {WATERMARK_ANCHORS.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
          {free && <option value="free">Placé à la souris</option>}
        </select>
      </label>
      <p className="hint">Vous pouvez aussi glisser le filigrane sur l'aperçu et tirer un de ses coins pour changer sa taille.</p>
      <label className="exp-field">
        Opacité
        <input type="range" min={0} max={100} value={wm.opacity} onChange={(e) => ex.updateWatermarkSettings({ opacity: Number(e.target.value) })} />
      </label>
    </div>
  );
}

function FontSelect({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} aria-label="Police">
      {FONT_CHOICES.map((f) => (
        <option key={f.label} value={f.value}>
          {f.label}
        </option>
      ))}
    </select>
  );
}

function NamesSection() {
  const ex = useExport();
  const { patient, caption } = ex.nameSettings;
  return (
    <div className="exp-names">
      <label className="exp-check">
        <input type="checkbox" checked={patient.enabled} onChange={(e) => ex.updateNameSettings('patient', { enabled: e.target.checked })} />
        Nom du patient
      </label>
      {patient.enabled && (
        <div className="exp-sub">
          <div className="exp-seg" aria-label="Position">
            <button type="button" className={!patient.simpleBand ? 'on' : ''} onClick={() => ex.updateNameSettings('patient', { simpleBand: false })}>
              Sur la photo, en haut
            </button>
            <button type="button" className={patient.simpleBand ? 'on' : ''} onClick={() => ex.updateNameSettings('patient', { simpleBand: true })}>
              Dans une bande au-dessus de la photo
            </button>
          </div>
          {patient.simpleBand && (
            <label className="exp-field">
              Fond <input type="color" value={patient.background} onChange={(e) => ex.updateNameSettings('patient', { background: e.target.value })} />
            </label>
          )}
          <div className="exp-seg" aria-label="Alignement">
            {(
              [
                ['left', 'À gauche'],
                ['center', 'Au centre'],
                ['right', 'À droite'],
              ] as const
            ).map(([v, l]) => (
              <button key={v} type="button" className={patient.align === v ? 'on' : ''} onClick={() => ex.updateNameSettings('patient', { align: v })}>
                {l}
              </button>
            ))}
          </div>
          <label className="exp-field">
            Taille
            <input type="range" min={2} max={20} value={Math.round(patient.fontSize * 100)} onChange={(e) => ex.updateNameSettings('patient', { fontSize: Number(e.target.value) / 100 })} />
          </label>
          <label className="exp-field">
            Couleur <input type="color" value={patient.color} onChange={(e) => ex.updateNameSettings('patient', { color: e.target.value })} />
          </label>
          <FontSelect value={patient.fontFamily} onChange={(v) => ex.updateNameSettings('patient', { fontFamily: v })} />
        </div>
      )}
      <label className="exp-check">
        <input type="checkbox" checked={caption.enabled} onChange={(e) => ex.updateNameSettings('caption', { enabled: e.target.checked })} />
        Nom de l'image (sous la photo)
      </label>
      {caption.enabled && (
        <div className="exp-sub">
          <label className="exp-field">
            Taille
            <input type="range" min={2} max={20} value={Math.round(caption.fontSize * 100)} onChange={(e) => ex.updateNameSettings('caption', { fontSize: Number(e.target.value) / 100 })} />
          </label>
          <label className="exp-field">
            Couleur <input type="color" value={caption.color} onChange={(e) => ex.updateNameSettings('caption', { color: e.target.value })} />
          </label>
          <label className="exp-field">
            Fond <input type="color" value={caption.background} onChange={(e) => ex.updateNameSettings('caption', { background: e.target.value })} />
          </label>
          <FontSelect value={caption.fontFamily} onChange={(v) => ex.updateNameSettings('caption', { fontFamily: v })} />
        </div>
      )}
    </div>
  );
}

function ImageList({
  selected,
  onSelect,
  sizes,
  onExport,
  onSend,
  disabledReason,
  queued,
  onCancelQueued,
}: {
  selected: number;
  onSelect: (i: number) => void;
  /** Developed sizes (after crop) known so far, by photo id. */
  sizes: Record<string, { w: number; h: number }>;
  onExport: () => void;
  onSend: Parameters<typeof DeviceMenu>[0]['onSend'];
  disabledReason: string | null;
  /** An export or send asked while eyes are still looked for: what it is, and on how many photos it waits. */
  queued: { kind: QueuedRun['kind']; waiting: number } | null;
  onCancelQueued: () => void;
}) {
  const ex = useExport();
  const dragFrom = useRef<number | null>(null);
  const n = ex.exportPhotos.length;
  const bare = unblurredPhotoIds(
    ex.exportPhotos.map((p) => p.id),
    ex.exportAnonymize,
  ).filter((id) => ex.exportAnonymize[id]?.eyeRegions !== undefined);
  return (
    <aside className="exp-list" data-testid="export-list">
      <header>
        <strong>Images ({n})</strong>
        {n > 0 && (
          <button type="button" onClick={() => ex.clearExportPhotos()}>
            Tout retirer
          </button>
        )}
      </header>
      {n === 0 ? (
        <div className="exp-list-empty">
          <p>Aucune image</p>
          <p className="hint">Sélectionnez des photos depuis la galerie</p>
        </div>
      ) : (
        <ol>
          {ex.exportPhotos.map((p, i) => {
            const entry = ex.exportAnonymize[p.id];
            const badge = !!entry && (entry.anonymize || !!entry.eyeRegions?.length || entry.manualRegions.length > 0);
            const thumb = p.cachedThumbnailPath || p.thumbPath || p.proxyPath;
            return (
              <li
                key={p.id}
                data-photo-id={p.id}
                data-unblurred={bare.includes(p.id) ? '1' : undefined}
                className={i === selected ? 'selected' : ''}
                draggable
                onDragStart={() => (dragFrom.current = i)}
                onDragOver={(e) => e.preventDefault()}
                onDrop={() => {
                  const from = dragFrom.current;
                  dragFrom.current = null;
                  if (from === null || from === i) return;
                  ex.reorderExportPhotos(from, i);
                  // The moved row is the one shown.
                  onSelect(i);
                }}
                onClick={() => onSelect(i)}
              >
                {thumb && (
                  <img
                    src={assetUrl(thumb)}
                    alt=""
                    onError={(e) => {
                      const alt = p.thumbPath && thumb !== p.thumbPath ? p.thumbPath : p.proxyPath;
                      if (alt && e.currentTarget.dataset.retried !== '1') {
                        e.currentTarget.dataset.retried = '1';
                        e.currentTarget.src = assetUrl(alt);
                      }
                    }}
                  />
                )}
                <span className="exp-list-name">
                  {displayName(p, i + 1)}
                  {sizes[p.id] && <small className="exp-list-size" data-testid="export-list-size">{`${sizes[p.id].w} × ${sizes[p.id].h}`}</small>}
                </span>
                {bare.includes(p.id) && (
                  <span className="exp-unblurred" title="Flou demandé, mais aucune zone à flouter : dessinez-en une, sinon la photo partira sans flou">
                    sans zone
                  </span>
                )}
                {badge && (
                  <button
                    type="button"
                    className={`exp-anon-badge${entry.anonymize ? ' on' : ''}`}
                    title={entry.anonymize ? 'Flou appliqué à l\'export — cliquer pour désactiver' : 'Flou désactivé (zones conservées) — cliquer pour flouter'}
                    onClick={(e) => {
                      e.stopPropagation();
                      ex.togglePhotoAnonymize(p.id);
                    }}
                  >
                    flou
                  </button>
                )}
                <button
                  type="button"
                  aria-label="Retirer"
                  onClick={(e) => {
                    e.stopPropagation();
                    ex.removePhotosFromExport([p.id]);
                  }}
                >
                  ×
                </button>
              </li>
            );
          })}
        </ol>
      )}
      {disabledReason && <p className="hint exp-reason">{disabledReason}</p>}
      {queued && (
        <p className="hint exp-queued" data-testid="export-queued">
          {`Détection des yeux en cours sur ${queued.waiting} photo${queued.waiting > 1 ? 's' : ''} : ${queued.kind === 'send' ? "l'envoi" : "l'export"} partira ensuite.`}{' '}
          <button type="button" onClick={onCancelQueued}>
            {queued.kind === 'send' ? "Annuler l'envoi" : "Annuler l'export"}
          </button>
        </p>
      )}
      <button type="button" className="exp-go" data-testid="export-button" disabled={!n || !!disabledReason || ex.currentBatch.isExporting || !!queued} onClick={onExport}>
        {ex.currentBatch.isExporting ? 'Export en cours...' : queued?.kind === 'export' ? 'Export après la détection des yeux…' : `Exporter ${n} image${n > 1 ? 's' : ''}`}
      </button>
      <DeviceMenu disabled={!n || ex.currentBatch.isExporting || !!queued} onSend={onSend} />
    </aside>
  );
}

function ProgressBar({ onOpenFolder }: { onOpenFolder: (folder: string) => void }) {
  const ex = useExport();
  const b = ex.currentBatch;
  if (!b.itemIds.length) return null;
  const items = b.itemIds.map((id) => ex.queue.find((q) => q.id === id)).filter(Boolean) as typeof ex.queue;
  const done = b.completedCount + b.failedCount;
  const percent = Math.round((done / b.itemIds.length) * 100);
  const current = items.find((i) => i.status === 'processing');
  const firstError = items.find((i) => i.status === 'failed')?.errorMessage;
  const folder = commonFolder(
    items.filter((i) => i.status === 'completed').map((i) => i.outputPath ?? ''),
    b.outputFolder,
  );
  return (
    <div className="exp-progress" data-testid="export-progress" data-complete={b.isComplete ? '1' : '0'}>
      <div className="exp-bar">
        <div style={{ width: `${percent}%` }} />
      </div>
      {b.isComplete && b.sendTo ? (
        <>
          <SendState
            batchId={b.sendTo.batchId}
            deviceName={b.sendTo.deviceName ?? ''}
            rendered={b.completedCount}
            renderFailed={b.failedCount}
            firstError={firstError ?? null}
          />
          <button type="button" onClick={ex.resetBatch}>
            Fermer
          </button>
        </>
      ) : b.isComplete ? (
        <>
          <strong>{b.failedCount ? `Export terminé avec ${b.failedCount} erreur${b.failedCount > 1 ? 's' : ''}` : 'Export terminé !'}</strong>
          {firstError && <p className="exp-error">{firstError}</p>}
          <span>
            {b.completedCount} image{b.completedCount > 1 ? 's' : ''} exportée{b.completedCount > 1 ? 's' : ''}
          </span>
          <button type="button" onClick={() => onOpenFolder(folder)}>
            Ouvrir le dossier
          </button>
          <button type="button" onClick={ex.resetBatch}>
            Fermer
          </button>
        </>
      ) : (
        <>
          <strong>{b.sendTo ? `Préparation de l'envoi à ${b.sendTo.deviceName || "l'appareil"}...` : 'Export en cours...'}</strong>{' '}
          <span>
            {done} / {b.itemIds.length} images
            {current && ` — ${current.photoName ?? ''} · ${current.stage ?? ''}`}
          </span>
        </>
      )}
    </div>
  );
}

/** An export or a send the user asked for while the eyes of its photos were still looked for. */
type QueuedRun = { kind: 'export' } | { kind: 'send'; recipe: (base: StartSettings) => StartSettings; device: { deviceId: string; batchId: string; deviceName: string } };

export interface ExportPageProps {
  initialPhotos: ExportPhoto[];
  onBack: () => void;
  /** "planche" opens the board editor. */
  initialMode?: string | null;
}

export function ExportPage({ initialPhotos, onBack, initialMode }: ExportPageProps) {
  const ex = useExport();
  const { confirmDialog } = useMessageDialog();
  const [selected, setSelected] = useState(0);
  const [mode, setMode] = useState<ExportMode>(() => initialExportMode(initialMode));
  const [fullscreen, setFullscreen] = useState(false);
  const fullscreenRef = useRef(false);
  fullscreenRef.current = fullscreen;
  const [banner, setBanner] = useState<string | null>(null);
  const [lastExport, setLastExport] = useState(readLastExport);
  const { setPhotosToExport, loadRecipes, clearExportPhotos, resetBatch } = ex;
  const batchRef = useRef(ex.currentBatch);
  batchRef.current = ex.currentBatch;

  useEffect(() => {
    setPhotosToExport(initialPhotos);
    void loadRecipes();
    setSelected(0);
    return () => {
      clearExportPhotos();
      if (batchRef.current.isComplete) resetBatch();
      if (fullscreenRef.current) void leaveFullscreen(false);
    };
    // Only the photos the screen was opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (selected >= ex.exportPhotos.length && ex.exportPhotos.length) setSelected(ex.exportPhotos.length - 1);
  }, [ex.exportPhotos.length, selected]);

  // A finished batch of other photos than those on screen is dropped.
  const imagesKey = useMemo(() => ex.exportPhotos.map((p) => p.id).sort().join('|'), [ex.exportPhotos]);
  useEffect(() => {
    if (ex.currentBatch.isComplete && ex.currentBatch.imagesKey !== imagesKey) resetBatch();
  }, [imagesKey, ex.currentBatch.isComplete, ex.currentBatch.imagesKey, resetBatch]);

  // The last export is remembered once a batch with a success completes.
  const b = ex.currentBatch;
  useEffect(() => {
    if (!b.isComplete || !b.completedCount || b.sendTo) return;
    const paths = b.itemIds.map((id) => ex.queue.find((q) => q.id === id)).filter((q) => q?.status === 'completed').map((q) => q!.outputPath ?? '');
    const folder = commonFolder(paths, b.outputFolder);
    if (folder.includes('{{')) return;
    const last = { folder, count: b.completedCount, at: Date.now() };
    storageSet(LAST_EXPORT_KEY, JSON.stringify(last), 'run');
    setLastExport(last);
    // Written once per completed batch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [b.isComplete, b.itemIds]);

  const toggleFullscreen = useCallback((on: boolean) => {
    setFullscreen(on);
    void (on ? enterFullscreen() : leaveFullscreen(false));
  }, []);

  // Leaving the standard mode leaves the blur-zone drawing.
  const { exportBlurDrawMode, setExportBlurDrawMode } = ex;
  useEffect(() => {
    if (mode !== 'standard' && exportBlurDrawMode) setExportBlurDrawMode(false);
  }, [mode, exportBlurDrawMode, setExportBlurDrawMode]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = exportScreenKey(e, {
        typing: isEditableTarget(e.target),
        dialogOpen: modalOpen(),
        fullscreen: fullscreenRef.current,
        drawingZone: exportBlurDrawMode,
      });
      if (!action) return;
      e.preventDefault();
      if (action === 'leave-drawing') setExportBlurDrawMode(false);
      else toggleFullscreen(action === 'toggle-fullscreen' ? !fullscreenRef.current : false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [exportBlurDrawMode, setExportBlurDrawMode, toggleFullscreen]);

  // Detection renders the photos one after another: it waits for the first picture of
  // the preview so as not to hold the renderer while the screen opens.
  const [previewShown, setPreviewShown] = useState(false);
  const onPreviewShown = useCallback(() => setPreviewShown(true), []);
  // Developed sizes learnt by the preview, shown in the image list.
  const [devSizes, setDevSizes] = useState<Record<string, { w: number; h: number }>>({});
  const onDevelopedSize = useCallback(
    (id: string, size: { w: number; h: number }) =>
      setDevSizes((cur) => (cur[id]?.w === size.w && cur[id]?.h === size.h ? cur : { ...cur, [id]: size })),
    [],
  );
  useEffect(() => {
    // Without any picture (unreadable files), detection still starts.
    const t = setTimeout(() => setPreviewShown(true), 3000);
    return () => clearTimeout(t);
  }, []);
  // An export or send asked before the eyes of its photos are known waits for them:
  // the masking of a photo is known only once its detection answered.
  const [queued, setQueued] = useState<QueuedRun | null>(null);
  const masking = maskingStep(ex.exportPhotos, ex.exportAnonymize, ex.exportAutoBlur, ex.fileSettings.format);
  const waiting = masking.step === 'wait' ? masking.photoIds.length : 0;
  const detection = useExportEyeDetection({
    photos: ex.exportPhotos,
    entries: ex.exportAnonymize,
    selectedId: ex.exportPhotos[selected]?.id ?? null,
    // Paused while the back end exports: its renders would compete with the export's.
    // An export that waits for it does not wait for the preview's first picture.
    enabled: mode === 'standard' && (previewShown || !!queued) && !ex.currentBatch.isExporting,
    markEyeRegionsDetected: ex.markEyeRegionsDetected,
    resetPhotoAnonEntry: ex.resetPhotoAnonEntry,
    pruneAnonEntries: ex.pruneAnonEntries,
  });

  const loc = ex.locationSettings;
  const disabledReason = loc.flatExport && !loc.flatFolderName.trim() ? 'Indiquez le nom du dossier sous « Tout dans le même dossier ».' : null;

  const openFolder = useCallback(
    (folder: string) => {
      invoke('open_in_explorer', { path: folder }).catch((e) => logger.warn(`[ExportPage] Ouverture impossible: ${errorText(e)}`));
      resetBatch();
    },
    [resetBatch],
  );

  const runExport = async () => {
    setBanner(null);
    if (ex.currentBatch.isComplete) resetBatch();
    const photos = ex.exportPhotos;
    if (!photos.length) return setBanner('Aucune photo sélectionnée');
    if (!ex.selectedRecipes.length) return setBanner('Aucune recette sélectionnée');
    if (loc.flatExport && !loc.flatFolderName.trim()) return setBanner('Indiquez le nom du dossier sous « Tout dans le même dossier » (Destination)');
    if (masking.step === 'wait') return setQueued({ kind: 'export' });
    if (!loc.flatExport) {
      const patients = [...new Set(photos.map((p) => p.patientId ?? '').filter(Boolean))];
      if (patients.length > 1) {
        const names: string[] = [];
        for (const id of patients) {
          try {
            const n = patientDisplay(await invoke('patient_get', { id }));
            if (n) names.push(n);
          } catch {
            /* a name that cannot be read is left out */
          }
        }
        let list = '';
        if (names.length) {
          const shown = names.slice(0, 4).join(', ');
          const more = names.length - 4;
          list = ` (${shown}${more > 0 ? ` et ${more} autre${more > 1 ? 's' : ''}` : ''})`;
        }
        const answer = await confirmDialog({
          title: `Photos de ${patients.length} patients`,
          message: `Ces ${photos.length} photos appartiennent à ${patients.length} patients${list}. Chaque photo sera créée dans le dossier de son patient.\n\nPour les regrouper, choisissez « Un seul dossier » puis donnez-lui un nom.`,
          confirmLabel: 'Un dossier par patient',
          altLabel: 'Un seul dossier',
          cancelLabel: 'Annuler',
        });
        if (answer === 'alt') {
          ex.updateLocationSettings({ flatExport: true });
          setTimeout(() => document.getElementById('export-flat-name')?.focus(), 80);
          return;
        }
        if (answer !== true) return;
      }
    }
    // Photos asked to be blurred with nothing to blur are never written silently.
    const bare = masking.step === 'ask' ? masking.photoIds : [];
    if (bare.length) {
      const names = bare.map((id) => displayName(photos.find((p) => p.id === id), photos.findIndex((p) => p.id === id) + 1));
      const answer = await confirmDialog({
        title: bare.length > 1 ? `${bare.length} photos sans zone de flou` : 'Une photo sans zone de flou',
        message: `Aucune zone à flouter n'a été trouvée ni dessinée sur : ${names.join(', ')}. Dessinez les zones à flouter, ou exportez ${bare.length > 1 ? 'ces photos' : 'cette photo'} sans flou.`,
        confirmLabel: 'Exporter sans flou',
        altLabel: 'Dessiner les zones',
        cancelLabel: 'Annuler',
      });
      if (answer === 'alt') {
        setSelected(photos.findIndex((p) => p.id === bare[0]));
        ex.setExportBlurDrawMode(true);
        return;
      }
      if (answer !== true) return;
    }
    let folder = loc.folder;
    if (!folder) {
      const picked = await bridge()?.dialog.open({ directory: true, multiple: false, title: "Choisir le dossier d'export" });
      if (typeof picked !== 'string' || !picked) return;
      ex.updateLocationSettings({ folder: picked });
      folder = picked;
    }
    const out = outputFolderFor({ ...loc, folder });
    try {
      await ex.startExport(
        photos.map((p) => p.id),
        ex.currentRecipe,
        out,
        loc.numbering,
        loc.existingFiles,
        { drawingsAllowed: ex.fileSettings.format !== 'original' },
      );
    } catch (e) {
      setBanner(`Erreur d'export : ${errorText(e) || 'Erreur inconnue'}`);
    }
  };

  const runSend = async (recipe: (base: StartSettings) => StartSettings, device: { deviceId: string; batchId: string; deviceName: string }) => {
    setBanner(null);
    if (ex.currentBatch.isComplete) resetBatch();
    if (masking.step === 'wait') return setQueued({ kind: 'send', recipe, device });
    try {
      await ex.startExport(
        ex.exportPhotos.map((p) => p.id),
        recipe(ex.currentRecipe),
        '',
        loc.numbering,
        'add_suffix',
        { sendToDevice: device, drawingsAllowed: ex.fileSettings.format !== 'original' },
      );
    } catch (e) {
      setBanner(`Envoi impossible : ${errorText(e) || 'erreur inconnue'}`);
    }
  };

  // Once the last detection it waited for has answered, the queued export goes on
  // (from this render, which holds the answers).
  useEffect(() => {
    if (!queued || waiting) return;
    setQueued(null);
    if (queued.kind === 'export') void runExport();
    else void runSend(queued.recipe, queued.device);
    // Run once per queued request, with this render's state.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queued, waiting]);
  // Detection runs only in the standard mode: leaving it drops a waiting export.
  useEffect(() => {
    if (mode !== 'standard') setQueued(null);
  }, [mode]);

  const n = ex.exportPhotos.length;
  const sample = ex.exportPhotos[selected] ?? ex.exportPhotos[0];
  return (
    <div className={`exp-page${fullscreen ? ' fullscreen' : ''}`} data-testid="export-page" data-mode={mode} data-fullscreen={fullscreen ? '1' : '0'}>
      <div className="exp-toolbar">
        <button type="button" onClick={onBack}>
          Retour
        </button>
        <h1>Export</h1>
        <span className="exp-badge">{`${n} photo${n > 1 ? 's' : ''}`}</span>
        <div className="exp-seg exp-mode" role="group" aria-label="Mode d'export">
          <button type="button" className={mode === 'standard' ? 'on' : ''} title="Export standard" aria-pressed={mode === 'standard'} onClick={() => setMode('standard')}>
            Standard
          </button>
          <button type="button" className={mode === 'planche' ? 'on' : ''} title="Composition avant/après" aria-pressed={mode === 'planche'} onClick={() => setMode('planche')}>
            Planche
          </button>
        </div>
        <button
          type="button"
          className="exp-fullscreen"
          data-testid="export-fullscreen"
          aria-pressed={fullscreen}
          title={fullscreen ? 'Quitter le plein écran (Échap)' : 'Plein écran (F)'}
          onClick={() => toggleFullscreen(!fullscreen)}
        >
          {fullscreen ? 'Quitter le plein écran' : 'Plein écran'}
        </button>
        {!b.itemIds.length && lastExport && (
          <button type="button" title={`Ouvrir ${lastExport.folder}`} onClick={() => void invoke('open_in_explorer', { path: lastExport.folder }).catch(() => undefined)}>
            Afficher le dernier export
          </button>
        )}
      </div>
      <div className="exp-body">
        <div className="exp-tools">
          <Section title="Fichier" open>
            <FileSettingsTool />
          </Section>
          <Section title="Destination" open>
            <DestinationSection sample={sample} count={n} />
          </Section>
          <Section title="Nommage">
            <NamingSection sample={sample} />
          </Section>
          <Section title="Filigrane">
            <WatermarkSection />
          </Section>
          <Section title="Noms sur les images">
            <NamesSection />
          </Section>
          {mode === 'standard' && (
          <Section title="Dessins">
            <label className="exp-check">
              <input
                type="checkbox"
                checked={ex.exportDrawings}
                disabled={ex.fileSettings.format === 'original'}
                title={ex.fileSettings.format === 'original' ? 'Indisponible avec « Fichier d\'origine » : le fichier importé est copié tel quel.' : undefined}
                onChange={(e) => ex.setExportDrawings(e.target.checked)}
              />
              Afficher les dessins sur les images
            </label>
            <p className="hint">
              {ex.fileSettings.format === 'original'
                ? 'Indisponible avec « Fichier d\'origine » : le fichier importé est copié tel quel.'
                : 'Les dessins gardés dans l\'éditeur apparaissent dans l\'aperçu et dans les fichiers.'}
            </p>
          </Section>
          )}
        </div>
        {mode === 'planche' ? (
          <div className="exp-board" data-testid="export-board">
            <CompositionView photos={ex.exportPhotos as unknown as BoardPhoto[]} onClose={() => setMode('standard')} />
          </div>
        ) : (
          <>
        <div className="exp-center">
          <PrivacyBar previewsBusy={detection.busy} />
          <ExportViewer index={selected} onIndex={setSelected} previews={detection.previews} onShown={onPreviewShown} onDevelopedSize={onDevelopedSize} />
          {banner && (
            <div className="exp-banner" role="alert" data-testid="export-banner">
              {banner}
              <button type="button" aria-label="Fermer" onClick={() => setBanner(null)}>
                ×
              </button>
            </div>
          )}
          <ProgressBar onOpenFolder={openFolder} />
        </div>
        <ImageList
          selected={selected}
          onSelect={setSelected}
          sizes={devSizes}
          onExport={() => void runExport()}
          onSend={(r, d) => void runSend(r, d)}
          disabledReason={disabledReason}
          queued={queued ? { kind: queued.kind, waiting } : null}
          onCancelQueued={() => setQueued(null)}
        />
          </>
        )}
      </div>
    </div>
  );
}
