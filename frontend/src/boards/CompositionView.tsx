// The board editor: the photo tray, the grid of cells, the toolbar, and the
// save and export of the board with its filing in "Planches patient".
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { assetUrl } from '../foundation/assets';
import { listen } from '../foundation/events';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { toast } from '../foundation/toast';
import { photoDisplayName, type PhotoRecord } from '../session/types';
import {
  applyLayout,
  autoPlacement,
  boardFileName,
  boardTexts,
  cellRects,
  DEFAULT_CAPTION,
  DEFAULT_NAME,
  emptySlot,
  firstFreeCell,
  gridAllowed,
  LAYOUT_KEY,
  layoutOf,
  MAX_SEPARATOR,
  moveBetweenCells,
  newBoard,
  newFreeText,
  parseLayout,
  reservedBands,
  resizeGrid,
  type Board,
  type OutputFormat,
} from './boardRules';
import { discardTemp, fileBoard } from './boardFiling';
import { CompositionPatientPicker } from './CompositionPatientPicker';
import './boards.css';

export interface BoardPhoto extends PhotoRecord {
  patientId?: string | null;
  sourceSessionId?: string | null;
}
type Action = 'save' | 'export';

const PHOTO_TYPE = 'application/x-ostrel-photo';
const FROM_SLOT_TYPE = 'application/x-ostrel-fromslot';
const GROUP_LABELS: Record<string, string> = { instagram: 'Instagram', facebook: 'Facebook', x: 'X', print: 'Impression' };
const FALLBACK_OUTPUT: OutputFormat = { id: 'default', name: '2048 × 1024', group: 'print', width: 2048, height: 1024 };

function patientName(p: { nom?: string | null; prenom?: string | null } | null): string | null {
  if (!p) return null;
  const n = `${p.prenom ?? ''} ${p.nom ?? ''}`.trim();
  return n || null;
}

/** Waits for the queue item's completion; resolves with the produced file. */
function waitForItem(): { setId: (id: string) => void; done: Promise<string>; stop: () => void } {
  let id: string | null = null;
  const seen = new Map<string, { status: string; outputPath?: string | null; errorMessage?: string | null }>();
  let resolve!: (p: string) => void;
  let reject!: (e: Error) => void;
  const done = new Promise<string>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  const settle = (p: { status: string; outputPath?: string | null; errorMessage?: string | null }) => {
    if (p.status === 'completed' && p.outputPath) resolve(p.outputPath);
    else if (p.status === 'failed') reject(new Error(p.errorMessage || 'échec du rendu de la planche'));
  };
  let off: (() => void) | null = null;
  const ready = listen<{ queueItemId: string; status: string; outputPath?: string | null; errorMessage?: string | null }>('export_status', (e) => {
    const p = e.payload;
    if (id && p.queueItemId === id) settle(p);
    else seen.set(p.queueItemId, p);
  }).then((u) => {
    off = u;
  });
  return {
    setId: (x) => {
      id = x;
      const early = seen.get(x);
      if (early) settle(early);
    },
    done: ready.then(() => done),
    stop: () => off?.(),
  };
}

export function CompositionView({ photos, onClose }: { photos: BoardPhoto[]; onClose: () => void }) {
  const [outputs, setOutputs] = useState<OutputFormat[]>([]);
  const [output, setOutput] = useState<OutputFormat>(FALLBACK_OUTPUT);
  const [board, setBoard] = useState<Board>(() => {
    const stored = parseLayout(storageGet(LAYOUT_KEY));
    const b = newBoard();
    return stored ? applyLayout(b, stored) : b;
  });
  const [previews, setPreviews] = useState<Record<string, string>>({});
  const [banner, setBanner] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [picker, setPicker] = useState<Action | null>(null);
  const [names, setNames] = useState<Record<string, string | null>>({});
  const [showNames, setShowNames] = useState(false);
  const [showCaptions, setShowCaptions] = useState(false);
  const [selectedText, setSelectedText] = useState<string | null>(null);
  const asked = useRef(new Set<string>());
  const byId = useMemo(() => new Map(photos.map((p) => [p.id, p])), [photos]);

  useEffect(() => {
    invoke<OutputFormat[]>('output_preset_list').then(
      (list) => {
        const l = Array.isArray(list) ? list : [];
        setOutputs(l);
        const stored = parseLayout(storageGet(LAYOUT_KEY));
        if (stored) setOutput(stored.output);
        else if (l[0]) {
          setOutput(l[0]);
          setBoard((b) => ({ ...b, outputWidth: l[0].width, outputHeight: l[0].height }));
        }
      },
      (e: unknown) => logger.warn('[CompositionView] output_preset_list:', errorText(e)),
    );
  }, []);

  // The layout is kept 400 ms after its last change.
  useEffect(() => {
    const t = setTimeout(() => storageSet(LAYOUT_KEY, JSON.stringify(layoutOf(board, output))), 400);
    return () => clearTimeout(t);
  }, [board.rows, board.cols, board.background, board.separator, board.texts, board.headerBackground, board.footerBackground, board.bandLine, output, board]);

  // The developed preview of each placed photo, once per photo.
  useEffect(() => {
    for (const s of board.slots) {
      const id = s.photoId;
      if (!id || asked.current.has(id)) continue;
      asked.current.add(id);
      invoke<string>('composition_preview', { photoId: id }).then(
        (path) => typeof path === 'string' && setPreviews((m) => ({ ...m, [id]: path })),
        (e: unknown) => logger.warn('[CompositionView] composition_preview:', errorText(e)),
      );
    }
  }, [board.slots]);

  // Patient names of the placed photos.
  useEffect(() => {
    const wanted = [...new Set(board.slots.map((s) => (s.photoId ? byId.get(s.photoId)?.patientId : null)).filter((x): x is string => !!x))];
    for (const pid of wanted) {
      if (pid in names) continue;
      setNames((m) => ({ ...m, [pid]: null }));
      invoke<{ nom?: string; prenom?: string }>('patient_get', { id: pid }).then(
        (p) => setNames((m) => ({ ...m, [pid]: patientName(p) })),
        () => undefined,
      );
    }
  }, [board.slots, byId, names]);

  const nameSettings = useMemo(() => ({ ...DEFAULT_NAME, enabled: showNames, mode: 'header' as const, align: 'center' as const }), [showNames]);
  const captionSettings = useMemo(() => ({ ...DEFAULT_CAPTION, enabled: showCaptions }), [showCaptions]);
  const bands = reservedBands(board.outputWidth, board.outputHeight, null, nameSettings);
  const rects = cellRects(board.outputWidth, board.outputHeight, board.rows, board.cols, board.separator.widthPx, bands.top, bands.bottom);
  const placed = new Set(board.slots.map((s) => s.photoId).filter(Boolean));

  const place = (index: number, photoId: string) => setBoard((b) => ({ ...b, slots: b.slots.map((s) => (s.index === index ? { ...s, photoId, eyeRegions: undefined } : s)) }));

  const autoPlace = () => {
    const moves = autoPlacement(board.slots, photos.map((p) => p.id));
    setBoard((b) => ({ ...b, slots: b.slots.map((s) => ({ ...s, ...(moves.find((m) => m.index === s.index) ? { photoId: moves.find((m) => m.index === s.index)!.photoId, eyeRegions: undefined } : {}) })) }));
  };

  const run = useCallback(
    async (action: Action, pickedPatient: string | null) => {
      setBanner(null);
      const filled = board.slots.filter((s) => s.photoId);
      if (filled.length < 2) {
        setBanner({ text: 'Placez au moins 2 photos sur la planche', error: true });
        return;
      }
      const patients = [...new Set(filled.map((s) => byId.get(s.photoId!)?.patientId).filter((x): x is string => !!x))];
      const patientId = pickedPatient ?? (patients.length === 1 ? patients[0] : null);
      if (!patientId) {
        setPicker(action);
        return;
      }
      setBusy(action);
      let temp: string | null = null;
      const wait = waitForItem();
      try {
        let folder: string;
        if (action === 'save') {
          try {
            folder = await invoke<string>('planche_temp_dir');
          } catch (e) {
            throw new Error(`Dossier temporaire indisponible : ${errorText(e)}`);
          }
        } else {
          const chosen = await bridge()?.dialog.open({ directory: true, multiple: false, title: "Choisir le dossier d'export" });
          if (typeof chosen !== 'string' || !chosen) {
            setBusy(null);
            wait.stop();
            return;
          }
          folder = chosen;
        }
        const patient = await invoke<{ nom?: string; prenom?: string }>('patient_get', { id: patientId }).catch(() => null);
        const pname = patientName(patient);
        let texts;
        try {
          const photoNames = board.slots.map((s) => (s.photoId ? names[byId.get(s.photoId)?.patientId ?? ''] ?? null : null));
          const captions = board.slots.map((s) => (s.photoId && byId.get(s.photoId) ? (byId.get(s.photoId)!.scenarioStepName || byId.get(s.photoId)!.labelText || null) : null));
          texts = boardTexts({ board, rects, bands, names: photoNames, captions, name: nameSettings, caption: captionSettings });
        } catch {
          throw new Error('Erreur lors de la préparation des textes de la planche');
        }
        const sent = {
          ...board,
          reserveTop: bands.top,
          reserveBottom: bands.bottom,
          topBandColor: board.headerBackground ?? board.background ?? null,
          bottomBandColor: board.footerBackground ?? board.background ?? null,
          bandLinePx: board.bandLine.enabled ? bands.line : 0,
          bandLineColor: board.bandLine.enabled ? board.bandLine.color : null,
          texts: texts.texts,
          captionBand: texts.captionBand,
          captionSlots: texts.captionSlots,
          captionBackground: captionSettings.enabled ? captionSettings.background : null,
        };
        const sources = filled.map((s) => s.photoId!);
        const id = await invoke<string>('composite_board_export', { input: { board: sent, recipeId: '', quality: 92, outputFolder: folder, filename: boardFileName(pname, new Date()), watermark: null } });
        wait.setId(id);
        const file = await wait.done;
        if (action === 'save') temp = file;
        try {
          await fileBoard(file, patientId, sources);
        } catch (e) {
          throw new Error(action === 'save' ? `Échec de l'enregistrement de la planche : ${errorText(e)}` : `Planche exportée, mais échec de l'enregistrement en session : ${errorText(e)}`);
        }
        const text = action === 'save' ? 'Planche enregistrée dans « Planches patient »' : `Planche exportée : ${file}`;
        setBanner({ text, error: false });
        toast({ title: text });
      } catch (e) {
        setBanner({ text: errorText(e), error: true });
      } finally {
        wait.stop();
        if (temp) await discardTemp(temp);
        setBusy(null);
      }
    },
    [board, byId, rects, bands, names, nameSettings, captionSettings],
  );

  const step = (drows: number, dcols: number) => setBoard((b) => resizeGrid(b, b.rows + drows, b.cols + dcols));
  const groups = useMemo(() => {
    const m = new Map<string, OutputFormat[]>();
    for (const o of outputs) m.set(o.group, [...(m.get(o.group) ?? []), o]);
    return [...m.entries()];
  }, [outputs]);

  return (
    <div className="board-view" data-testid="board-view">
      <div className="board-toolbar" role="toolbar" aria-label="Planche">
        <label>
          Format de sortie
          <select
            value={output.id}
            onChange={(e) => {
              const o = outputs.find((x) => x.id === e.target.value);
              if (!o) return;
              setOutput(o);
              setBoard((b) => ({ ...b, outputWidth: o.width, outputHeight: o.height }));
            }}
          >
            {!outputs.some((o) => o.id === output.id) && <option value={output.id}>{output.name}</option>}
            {groups.map(([g, list]) => (
              <optgroup key={g} label={GROUP_LABELS[g] ?? g}>
                {list.map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.name} ({o.width} × {o.height})
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
        <div className="board-group" role="group">
          <span className="legend">Disposition</span>
          <span>Lignes</span>
          <button type="button" aria-label="Moins de lignes" disabled={!gridAllowed(board.rows - 1, board.cols)} onClick={() => step(-1, 0)}>
            −
          </button>
          <span data-testid="board-rows">{board.rows}</span>
          <button type="button" aria-label="Plus de lignes" disabled={!gridAllowed(board.rows + 1, board.cols)} onClick={() => step(1, 0)}>
            +
          </button>
          <span>Colonnes</span>
          <button type="button" aria-label="Moins de colonnes" disabled={!gridAllowed(board.rows, board.cols - 1)} onClick={() => step(0, -1)}>
            −
          </button>
          <span data-testid="board-cols">{board.cols}</span>
          <button type="button" aria-label="Plus de colonnes" disabled={!gridAllowed(board.rows, board.cols + 1)} onClick={() => step(0, 1)}>
            +
          </button>
        </div>
        <div className="board-group" role="group">
          <span className="legend">Fond · bordure ({board.separator.widthPx} px)</span>
          <input type="color" aria-label="Couleur du fond" value={board.background} onChange={(e) => setBoard((b) => ({ ...b, background: e.target.value }))} />
          <input
            type="range"
            aria-label="Largeur de la bordure"
            min={0}
            max={MAX_SEPARATOR}
            value={board.separator.widthPx}
            onChange={(e) => setBoard((b) => ({ ...b, separator: { ...b.separator, widthPx: Number(e.target.value) } }))}
          />
          <input type="color" aria-label="Couleur de la bordure" value={board.separator.color} onChange={(e) => setBoard((b) => ({ ...b, separator: { ...b.separator, color: e.target.value } }))} />
        </div>
        <div className="board-group" role="group">
          <span className="legend">Texte</span>
          <button type="button" onClick={() => setBoard((b) => ({ ...b, texts: [...b.texts, newFreeText(b.texts, `t-${b.texts.length}-${Date.now()}`)] }))}>
            Ajouter un texte
          </button>
          <label className="check">
            <input type="checkbox" checked={showNames} onChange={(e) => setShowNames(e.target.checked)} /> Nom du patient en en-tête
          </label>
          <label className="check">
            <input type="checkbox" checked={showCaptions} onChange={(e) => setShowCaptions(e.target.checked)} /> Nom des images
          </label>
        </div>
        <div className="board-spacer" />
        <button type="button" className="primary" disabled={!!busy} onClick={() => void run('save', null)}>
          {busy === 'save' ? 'Enregistrement…' : 'Enregistrer la planche'}
        </button>
        <button type="button" disabled={!!busy} onClick={() => void run('export', null)}>
          {busy === 'export' ? 'Export…' : 'Exporter la planche'}
        </button>
        <button type="button" onClick={onClose}>
          Fermer
        </button>
      </div>
      {banner && (
        <div className={banner.error ? 'board-banner error' : 'board-banner'} role={banner.error ? 'alert' : 'status'}>
          {banner.text}
        </div>
      )}
      <div className="board-body">
        <aside className="board-tray" aria-label="Photos de la planche">
          <div className="board-tray-head">
            <strong>Photos ({photos.length})</strong>
            <button type="button" onClick={autoPlace} disabled={firstFreeCell(board.slots) < 0}>
              Placer automatiquement
            </button>
          </div>
          <p className="hint">Glissez les photos dans la planche, ou cliquez pour les placer →</p>
          <div className="board-tray-list">
            {photos.map((p) => (
              <button
                type="button"
                key={p.id}
                className="board-tray-item"
                data-photo-id={p.id}
                draggable
                onDragStart={(e) => e.dataTransfer.setData(PHOTO_TYPE, p.id)}
                onClick={() => {
                  const i = firstFreeCell(board.slots);
                  if (i >= 0) place(i, p.id);
                }}
                title={photoDisplayName(p)}
              >
                {(p.cachedThumbnailPath || p.thumbPath || p.proxyPath) && <img src={assetUrl(String(p.cachedThumbnailPath || p.thumbPath || p.proxyPath))} alt="" />}
                {placed.has(p.id) && <span className="board-badge">✓</span>}
              </button>
            ))}
          </div>
        </aside>
        <div className="board-stage">
          <div
            className="board-canvas"
            data-testid="board-canvas"
            style={{ aspectRatio: `${board.outputWidth} / ${board.outputHeight}`, background: board.separator.widthPx > 0 ? board.separator.color : board.background }}
          >
            {rects.map((r, i) => {
              const slot = board.slots[i] ?? emptySlot(i);
              const photo = slot.photoId ? byId.get(slot.photoId) : undefined;
              const preview = slot.photoId ? previews[slot.photoId] : undefined;
              const thumb = photo ? photo.cachedThumbnailPath || photo.thumbPath || photo.proxyPath : null;
              return (
                <div
                  key={i}
                  className="board-cell"
                  data-slot={i}
                  data-photo-id={slot.photoId ?? ''}
                  style={{ left: `${r.x}%`, top: `${r.y}%`, width: `${r.w}%`, height: `${r.h}%`, background: board.background }}
                  onDragOver={(e) => e.preventDefault()}
                  onDrop={(e) => {
                    e.preventDefault();
                    const id = e.dataTransfer.getData(PHOTO_TYPE);
                    const from = e.dataTransfer.getData(FROM_SLOT_TYPE);
                    if (from !== '') setBoard((b) => ({ ...b, slots: moveBetweenCells(b.slots, Number(from), i) }));
                    else if (id) place(i, id);
                  }}
                >
                  {slot.photoId && (
                    <>
                      <img
                        draggable
                        onDragStart={(e) => e.dataTransfer.setData(FROM_SLOT_TYPE, String(i))}
                        src={preview ? assetUrl(preview) : thumb ? assetUrl(String(thumb)) : ''}
                        style={{ opacity: preview ? 1 : 0.35 }}
                        alt=""
                      />
                      {!preview && <div className="spinner small" />}
                      <button type="button" className="board-remove" aria-label="Retirer l'image" title="Retirer l'image" onClick={() => setBoard((b) => ({ ...b, slots: b.slots.map((s) => (s.index === i ? emptySlot(i) : s)) }))}>
                        ×
                      </button>
                    </>
                  )}
                </div>
              );
            })}
            {board.texts.map((t) => (
              <div
                key={t.id}
                className={`board-text ${selectedText === t.id ? 'selected' : ''}`}
                style={{ left: `${t.x * 100}%`, top: `${t.y * 100}%`, width: `${t.w * 100}%`, height: `${t.h * 100}%`, color: t.color, textAlign: t.align ?? 'center' }}
                onClick={() => setSelectedText(t.id)}
                onDoubleClick={() => {
                  const v = window.prompt('Texte', t.text);
                  if (v !== null) setBoard((b) => ({ ...b, texts: b.texts.map((x) => (x.id === t.id ? { ...x, text: v } : x)) }));
                }}
              >
                {t.text}
                {selectedText === t.id && (
                  <button type="button" className="board-remove" title="Supprimer la zone de texte" aria-label="Supprimer la zone de texte" onClick={() => setBoard((b) => ({ ...b, texts: b.texts.filter((x) => x.id !== t.id) }))}>
                    ×
                  </button>
                )}
              </div>
            ))}
          </div>
        </div>
      </div>
      {picker && (
        <CompositionPatientPicker
          onCancel={() => setPicker(null)}
          onPick={(id) => {
            const action = picker;
            setPicker(null);
            void run(action, id);
          }}
        />
      )}
    </div>
  );
}
