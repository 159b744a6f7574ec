// The board editor: the photo tray, the grid of cells, the toolbar, and the
// save, export and device send of the board with its filing in
// "Planches patient".
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { assetUrl } from '../foundation/assets';
import { listen } from '../foundation/events';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import { photoDisplayName, type PhotoRecord } from '../session/types';
import { sendFilesToDevice } from '../devices/remoteDevices';
import { DeviceMenu, SendState } from '../export/DeviceMenu';
import { useHoverMenu } from '../shared/useHoverMenu';
import { useExport } from '../export/ExportContext';
import { detectBands } from '../export/eyeDetection';
import { boardOutputFolder, canonicalJson, patientFolderName, watermarkBox, type StartSettings } from '../export/rules';
import {
  addZone,
  anyBlurred,
  boardWatermark,
  FLIGHT_FADE_MS,
  FLIGHT_GAP_MS,
  FLIGHT_MS,
  flightPath,
  FOLD_CLOSE_MS,
  exportedSlot,
  foldedGroups,
  hideEyes,
  linksAllowed,
  linkTexts,
  strengthFromPercent,
  styleText,
  withDetection,
  type TextLinks,
  type TextStyle,
  type ToolGroup,
} from './boardEdit';
import { BoardCell, PHOTO_TYPE } from './BoardCell';
import { BoardTextLayer } from './BoardTextLayer';
import { BoardAutoTexts, type AutoKind, type AutoSelection } from './BoardAutoTexts';
import {
  applyLayout,
  autoPlacement,
  boardCaptionSettings,
  boardFileName,
  boardNameSettings,
  boardTexts,
  cellRects,
  emptySlot,
  firstFreeCell,
  gridAllowed,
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
  type Rect,
} from './boardRules';
import { discardTemp, fileBoard, startLookups } from './boardFiling';
import { CompositionPatientPicker } from './CompositionPatientPicker';
import './boards.css';

export interface BoardPhoto extends PhotoRecord {
  patientId?: string | null;
  sourceSessionId?: string | null;
}
type Action = 'save' | 'export' | 'phone';
interface Device {
  deviceId: string;
  batchId: string;
  deviceName: string;
  recipe: (base: StartSettings) => StartSettings;
}

const GROUP_LABELS: Record<string, string> = { instagram: 'Instagram', facebook: 'Facebook', x: 'X', print: 'Impression' };
const FALLBACK_OUTPUT: OutputFormat = { id: 'default', name: '2048 × 1024', group: 'print', width: 2048, height: 1024 };

/** Said when the folder picker of a board export was cancelled: nothing was written. */
export const BOARD_EXPORT_NO_FOLDER = 'Export de la planche annulé : aucun dossier choisi. Choisissez le dossier dans « Destination » ou exportez à nouveau.';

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

/** A copy of the tray thumbnail flown on an arc to the cell; `land` runs when it arrives. */
function flyPhoto(from: HTMLElement, to: HTMLElement, land: () => void): void {
  const a = from.getBoundingClientRect();
  const b = to.getBoundingClientRect();
  const ghost = document.createElement('img');
  ghost.src = from.querySelector('img')?.getAttribute('src') ?? '';
  ghost.className = 'board-flight';
  Object.assign(ghost.style, { left: `${a.left}px`, top: `${a.top}px`, width: `${a.width}px`, height: `${a.height}px` });
  document.body.appendChild(ghost);
  const x1 = b.left + b.width / 2 - a.width / 2;
  const y1 = b.top + b.height / 2 - a.height / 2;
  const frames = flightPath(a.left, a.top, x1, y1).map((p) => ({ transform: `translate(${p.x - a.left}px, ${p.y - a.top}px)` }));
  from.style.opacity = '0.35';
  const done = () => {
    from.style.opacity = '';
    land();
    const fade = ghost.animate([{ opacity: 1, transform: frames[frames.length - 1].transform }, { opacity: 0, transform: frames[frames.length - 1].transform }], { duration: FLIGHT_FADE_MS, fill: 'forwards' });
    fade.onfinish = () => ghost.remove();
    fade.oncancel = () => ghost.remove();
  };
  const anim = ghost.animate(frames, { duration: FLIGHT_MS, easing: 'ease-in-out', fill: 'forwards' });
  anim.onfinish = done;
  anim.oncancel = done;
}

/**
 * A toolbar group that folds into a button when the toolbar is too narrow:
 * its panel opens on hover, and a click (on the button, or in the panel, on
 * its list say) keeps it open until a second click, Escape or a click outside.
 */
function ToolGroupBox({ id, label, folded, measure, children }: { id: ToolGroup; label: string; folded: boolean; measure: (id: ToolGroup, w: number) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const menu = useHoverMenu([box], FOLD_CLOSE_MS);
  useLayoutEffect(() => {
    if (!folded && ref.current) measure(id, ref.current.offsetWidth);
  });
  if (!folded) {
    return (
      <div className="board-group" role="group" aria-label={label} data-group={id} ref={ref}>
        {children}
      </div>
    );
  }
  return (
    <div className="board-fold" data-group={id} ref={box} onMouseEnter={menu.anchor.onMouseEnter} onMouseLeave={menu.anchor.onMouseLeave}>
      <button type="button" aria-haspopup="true" aria-expanded={menu.open} onClick={menu.anchor.onClick}>
        {label} ▾
      </button>
      {menu.open && (
        <div className="board-group board-fold-panel" role="group" aria-label={label} onPointerDown={menu.panel.onPointerDown}>
          {children}
        </div>
      )}
    </div>
  );
}

export function CompositionView({ photos, onClose }: { photos: BoardPhoto[]; onClose: () => void }) {
  const ex = useExport();
  const [outputs, setOutputs] = useState<OutputFormat[]>([]);
  // The saved layout as this visit found it (page storage, shared with the practice).
  const [initialLayout] = useState(() => parseLayout(ex.plancheLayout));
  const [output, setOutput] = useState<OutputFormat>(initialLayout?.output ?? FALLBACK_OUTPUT);
  const [board, setBoard] = useState<Board>(() => (initialLayout ? applyLayout(newBoard(), initialLayout) : newBoard()));
  const [previews, setPreviews] = useState<Record<string, string>>({});
  const [aspects, setAspects] = useState<Record<string, number>>({});
  const [banner, setBanner] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [picker, setPicker] = useState<Action | null>(null);
  const pendingDevice = useRef<Device | null>(null);
  const [sent, setSent] = useState<{ batchId: string; deviceName: string } | null>(null);
  const [names, setNames] = useState<Record<string, string | null>>({});
  const [selectedText, setSelectedText] = useState<string | null>(null);
  const [selectedAuto, setSelectedAuto] = useState<AutoSelection | null>(null);
  // The name's position while it is dragged (kept in the name settings on release).
  const [nameDraft, setNameDraft] = useState<{ x: number; y: number } | null>(null);
  // A drag of a text ends with a click on whatever lies under the pointer then: it keeps the selection.
  const dragEnded = useRef(false);
  const links: TextLinks = ex.textSync;
  const lastChanged = useRef<string | null>(null);
  const [drawMode, setDrawMode] = useState(false);
  const asked = useRef(new Set<string>());
  const detected = useRef(new Set<string>());
  const canvasRef = useRef<HTMLDivElement>(null);
  const [canvasPx, setCanvasPx] = useState({ w: 0, h: 0 });
  const byId = useMemo(() => new Map(photos.map((p) => [p.id, p])), [photos]);

  useEffect(() => {
    invoke<OutputFormat[]>('output_preset_list').then(
      (list) => {
        const l = Array.isArray(list) ? list : [];
        setOutputs(l);
        if (!initialLayout && l[0]) {
          setOutput(l[0]);
          setBoard((b) => ({ ...b, outputWidth: l[0].width, outputHeight: l[0].height }));
        }
        setFormatsRead(true);
      },
      (e: unknown) => {
        logger.warn('[CompositionView] output_preset_list:', errorText(e));
        setFormatsRead(true);
      },
    );
  }, [initialLayout]);

  // The canvas's size on screen, for texts sized in fractions of the board.
  useEffect(() => {
    const el = canvasRef.current;
    if (!el) return;
    const read = () => setCanvasPx({ w: el.clientWidth, h: el.clientHeight });
    read();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The layout is kept 400 ms after the user's last change of it. The board as
  // the visit opened it, or as another workstation's layout made it, is the
  // baseline: it is not written back, so a workstation that merely opens the
  // board never replaces the practice's shared layout with its defaults.
  const baseline = useRef<string | null>(null);
  const [formatsRead, setFormatsRead] = useState(false);
  const layoutText = canonicalJson(layoutOf(board, output));
  const { setPlancheLayout, setBoardOccupied } = ex;
  const occupied = board.slots.some((x) => x.photoId);
  const occupiedRef = useRef(occupied);
  occupiedRef.current = occupied;
  useEffect(() => {
    if (!formatsRead) return;
    if (baseline.current === null) baseline.current = layoutText;
    if (layoutText === baseline.current) return;
    const t = setTimeout(() => {
      baseline.current = layoutText;
      setPlancheLayout(JSON.parse(layoutText) as Record<string, unknown>);
    }, 400);
    return () => clearTimeout(t);
  }, [formatsRead, layoutText, setPlancheLayout]);

  // Another workstation's layout, received while no cell holds a photo.
  const remoteSeq = useRef(ex.remoteLayout?.seq ?? 0);
  useEffect(() => {
    const r = ex.remoteLayout;
    if (!r || r.seq === remoteSeq.current) return;
    remoteSeq.current = r.seq;
    const l = parseLayout(r.layout);
    if (!l || occupiedRef.current) return;
    baseline.current = null;
    setOutput(l.output);
    setBoard((b) => applyLayout(b, l));
  }, [ex.remoteLayout]);

  // The shared settings hold a received layout back while the board holds photos.
  useEffect(() => setBoardOccupied(occupied), [occupied, setBoardOccupied]);
  useEffect(() => () => setBoardOccupied(false), [setBoardOccupied]);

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

  // Eye detection, once per cell and photo, as soon as the cell's preview exists.
  const autoBlur = ex.exportAutoBlur;
  useEffect(() => {
    for (const s of board.slots) {
      const id = s.photoId;
      const path = id ? previews[id] : undefined;
      if (!id || !path || s.eyeRegions !== undefined) continue;
      const key = `${s.index}:${id}`;
      if (detected.current.has(key)) continue;
      detected.current.add(key);
      const done = () => detected.current.delete(key);
      void detectBands(path).then(
        (regions) => {
          done();
          setBoard((b) => ({ ...b, slots: b.slots.map((x) => (x.index === s.index && x.photoId === id ? withDetection(x, regions, autoBlur) : x)) }));
        },
        () => {
          done();
          setBoard((b) => ({ ...b, slots: b.slots.map((x) => (x.index === s.index && x.photoId === id ? withDetection(x, null, false) : x)) }));
        },
      );
    }
  }, [board.slots, previews, autoBlur]);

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

  const namePrefs = ex.nameSettings.patient;
  const captionPrefs = ex.nameSettings.caption;
  const nameSettings = useMemo(() => {
    const n = boardNameSettings(namePrefs);
    return nameDraft ? { ...n, box: { ...n.box, ...nameDraft } } : n;
  }, [namePrefs, nameDraft]);
  const captionSettings = useMemo(() => boardCaptionSettings(captionPrefs), [captionPrefs]);
  // The patient name and caption of each cell's photo.
  const photoNames = board.slots.map((s) => (s.photoId ? names[byId.get(s.photoId)?.patientId ?? ''] ?? null : null));
  const captions = board.slots.map((s) => {
    const p = s.photoId ? byId.get(s.photoId) : undefined;
    return p ? p.scenarioStepName || p.labelText || null : null;
  });
  const wm = ex.watermarkSettings;
  const mark = boardWatermark(wm, board.outputWidth, board.outputHeight);
  const bands = reservedBands(board.outputWidth, board.outputHeight, mark.band, nameSettings);
  const rects = cellRects(board.outputWidth, board.outputHeight, board.rows, board.cols, board.separator.widthPx, bands.top, bands.bottom);
  // The page draws the names and captions from the same texts the export is given.
  const drawn = boardTexts({ board, rects, bands, names: photoNames, captions, name: nameSettings, caption: captionSettings });
  const styleAuto = (kind: AutoKind, patch: { fontSize?: number; color?: string; fontFamily?: string | null }) => {
    const p: Record<string, unknown> = {};
    if (patch.fontSize !== undefined) p.fontSize = patch.fontSize;
    if (patch.color !== undefined) p.color = patch.color;
    if (patch.fontFamily !== undefined) p.fontFamily = patch.fontFamily ?? '';
    ex.updateNameSettings(kind === 'name' ? 'patient' : 'caption', p);
  };
  const placed = new Set(board.slots.map((s) => s.photoId).filter(Boolean));
  const blurred = anyBlurred(board.slots);
  const filledCount = board.slots.filter((s) => s.photoId).length;

  const place = (index: number, photoId: string) => setBoard((b) => ({ ...b, slots: b.slots.map((s) => (s.index === index ? { ...emptySlot(index), photoId } : s)) }));

  // "Placer automatiquement": each photo flies from the tray to its cell and is placed when it lands.
  const trayRef = useRef<HTMLDivElement>(null);
  const [placing, setPlacing] = useState(false);
  const autoPlace = () => {
    const moves = autoPlacement(board.slots, photos.map((p) => p.id));
    if (!moves.length) return;
    const reduced = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (reduced || typeof Element.prototype.animate !== 'function') {
      for (const m of moves) place(m.index, m.photoId);
      return;
    }
    setPlacing(true);
    let left = moves.length;
    moves.forEach((m, i) => {
      setTimeout(() => {
        const land = () => {
          place(m.index, m.photoId);
          left -= 1;
          if (left === 0) setPlacing(false);
        };
        const from = [...(trayRef.current?.querySelectorAll<HTMLElement>('[data-photo-id]') ?? [])].find((e) => e.dataset.photoId === m.photoId);
        const to = canvasRef.current?.querySelector<HTMLElement>(`.board-cell[data-slot="${m.index}"]`);
        if (from && to) flyPhoto(from, to, land);
        else land();
      }, i * FLIGHT_GAP_MS);
    });
  };

  const restyle = (id: string, patch: TextStyle) => {
    lastChanged.current = id;
    setBoard((b) => ({ ...b, texts: styleText(b.texts, id, patch, links) }));
  };
  const toggleLink = (kind: keyof TextLinks) => {
    const on = !links[kind];
    ex.setTextSync({ ...links, [kind]: on });
    if (on) setBoard((b) => ({ ...b, texts: linkTexts(b.texts, kind, lastChanged.current) }));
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
      const device = action === 'phone' ? pendingDevice.current : null;
      if (action === 'phone' && !device) return;
      // An export goes where the ordinary export goes: the destination's
      // folder, asked for (and kept) only when none is chosen yet.
      let root = ex.locationSettings.folder;
      if (action === 'export' && !root) {
        const chosen = await bridge()?.dialog.open({ directory: true, multiple: false, title: "Choisir le dossier d'export" });
        if (typeof chosen !== 'string' || !chosen) {
          setBanner({ text: BOARD_EXPORT_NO_FOLDER, error: false });
          return;
        }
        ex.updateLocationSettings({ folder: chosen });
        root = chosen;
      }
      setBusy(action);
      let temp: string | null = null;
      const wait = waitForItem();
      try {
        let folder: string;
        // Asked together: the patient's record, and the filing's look-ups while the board renders.
        const patientAsked = invoke<{ nom?: string; prenom?: string }>('patient_get', { id: patientId }).catch(() => null);
        const lookups = startLookups(patientId);
        // A send takes the device menu's size and quality.
        const recipe = device ? device.recipe({ ...ex.currentRecipe }) : ex.currentRecipe;
        const patient = await patientAsked;
        const pname = patientName(patient);
        if (action === 'save' || action === 'phone') {
          try {
            folder = await invoke<string>('planche_temp_dir');
          } catch (e) {
            throw new Error(`Dossier temporaire indisponible : ${errorText(e)}`);
          }
        } else {
          folder = boardOutputFolder({ ...ex.locationSettings, folder: root }, { patientName: patientFolderName(patient), recipe: recipe.name || 'Composition', now: new Date() });
        }
        let target = board;
        if (device && recipe.scaleMode === 'fit_box' && recipe.scaleValue && recipe.scaleHeight) target = { ...board, outputWidth: recipe.scaleValue, outputHeight: recipe.scaleHeight };
        const tMark = boardWatermark(wm, target.outputWidth, target.outputHeight);
        const tBands = reservedBands(target.outputWidth, target.outputHeight, tMark.band, nameSettings);
        const tRects = cellRects(target.outputWidth, target.outputHeight, target.rows, target.cols, target.separator.widthPx, tBands.top, tBands.bottom);
        let texts;
        try {
          texts = boardTexts({ board: target, rects: tRects, bands: tBands, names: photoNames, captions, name: nameSettings, caption: captionSettings });
        } catch {
          throw new Error('Erreur lors de la préparation des textes de la planche');
        }
        const input = {
          ...target,
          slots: target.slots.map((s) => exportedSlot(s, ex.exportAutoBlur)),
          reserveTop: tBands.top,
          reserveBottom: tBands.bottom,
          topBandColor: target.headerBackground ?? target.background ?? null,
          bottomBandColor: target.footerBackground ?? target.background ?? null,
          bandLinePx: target.bandLine.enabled ? tBands.line : 0,
          bandLineColor: target.bandLine.enabled ? target.bandLine.color : null,
          texts: texts.texts,
          captionBand: texts.captionBand,
          captionSlots: texts.captionSlots,
          captionBackground: captionSettings.enabled ? captionSettings.background : null,
        };
        const sources = filled.map((s) => s.photoId!);
        const id = await invoke<string>('composite_board_export', {
          input: { board: input, recipeId: '', quality: recipe.quality ?? 92, outputFolder: folder, filename: boardFileName(pname, new Date()), watermark: tMark.override },
        });
        wait.setId(id);
        const file = await wait.done;
        if (action !== 'export') temp = file;
        if (device) {
          try {
            await sendFilesToDevice(device.deviceId, device.batchId, [file]);
          } catch (e) {
            throw new Error(`Envoi de la planche impossible : ${errorText(e)}`);
          }
          setSent({ batchId: device.batchId, deviceName: device.deviceName });
        }
        try {
          await fileBoard(file, patientId, sources, invoke, lookups);
        } catch (e) {
          throw new Error(action === 'save' ? `Échec de l'enregistrement de la planche : ${errorText(e)}` : `Planche exportée, mais échec de l'enregistrement en session : ${errorText(e)}`);
        }
        const text =
          action === 'save' ? 'Planche enregistrée dans la séance « Planches patient »' : device ? `Planche envoyée à ${device.deviceName} et rangée dans « Planches patient »` : `Planche exportée : ${file}`;
        setBanner({ text, error: false });
        toast({ title: text });
      } catch (e) {
        setBanner({ text: errorText(e), error: true });
      } finally {
        wait.stop();
        if (temp) await discardTemp(temp);
        if (action === 'phone') pendingDevice.current = null;
        setBusy(null);
      }
    },
    [board, byId, photoNames, captions, nameSettings, captionSettings, wm, ex.currentRecipe, ex.exportAutoBlur, ex.locationSettings, ex.updateLocationSettings],
  );

  const step = (drows: number, dcols: number) => setBoard((b) => resizeGrid(b, b.rows + drows, b.cols + dcols));
  const groups = useMemo(() => {
    const m = new Map<string, OutputFormat[]>();
    for (const o of outputs) m.set(o.group, [...(m.get(o.group) ?? []), o]);
    return [...m.entries()];
  }, [outputs]);

  // Folding: the groups' unfolded widths, the room left by the rest of the toolbar.
  const toolbarRef = useRef<HTMLDivElement>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  const widths = useRef<Record<ToolGroup, number>>({ format: 0, grid: 0, look: 0, text: 0, privacy: 0 });
  const [room, setRoom] = useState(0);
  const measure = useCallback((id: ToolGroup, w: number) => {
    widths.current[id] = w;
  }, []);
  // Read before the first paint, the groups having measured themselves
  // unfolded: the editor opens with its toolbar folded as it stays, never
  // drawn first unfolded on several rows and then moved up under the pointer.
  useLayoutEffect(() => {
    const el = toolbarRef.current;
    if (!el) return;
    const read = () => setRoom(el.clientWidth);
    read();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const fixed = (actionsRef.current?.offsetWidth ?? 0) + 7 * 8 + 16;
  const folded = room > 0 ? foldedGroups(room, widths.current, fixed, 110) : new Set<ToolGroup>();

  // The watermark as the page shows it, in its band when it keeps one.
  const markBox = mark.override
    ? watermarkBox(
        { ...wm, position: (mark.override.position as typeof wm.position) ?? wm.position, x: (mark.override.x as number | null) ?? null, y: (mark.override.y as number | null) ?? null },
        board.outputWidth,
        board.outputHeight,
      )
    : null;

  return (
    <div
      className="board-view"
      data-testid="board-view"
      onPointerDownCapture={() => {
        dragEnded.current = false;
      }}
      onClick={() => {
        if (dragEnded.current) {
          dragEnded.current = false;
          return;
        }
        setSelectedText(null);
        setSelectedAuto(null);
      }}
    >
      <div className="board-toolbar" role="toolbar" aria-label="Planche" ref={toolbarRef} onClick={(e) => e.stopPropagation()}>
        <ToolGroupBox id="format" label="Format de sortie" folded={folded.has('format')} measure={measure}>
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
        </ToolGroupBox>
        <ToolGroupBox id="grid" label="Disposition" folded={folded.has('grid')} measure={measure}>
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
        </ToolGroupBox>
        <ToolGroupBox id="look" label={`Fond · bordure (${board.separator.widthPx} px)`} folded={folded.has('look')} measure={measure}>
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
          <label className="check">
            <input type="checkbox" aria-label="Filigrane" checked={wm.enabled} onChange={(e) => ex.updateWatermarkSettings({ enabled: e.target.checked })} /> Filigrane
          </label>
          {wm.enabled && (
            <label className="check">
              <input type="checkbox" aria-label="Dans une bande séparée" checked={wm.band} onChange={(e) => ex.updateWatermarkSettings({ band: e.target.checked })} /> Dans une bande séparée
            </label>
          )}
        </ToolGroupBox>
        <ToolGroupBox id="text" label="Texte" folded={folded.has('text')} measure={measure}>
          <span className="legend">Texte</span>
          <button
            type="button"
            onClick={() =>
              setBoard((b) => {
                const t = newFreeText(b.texts, `t-${b.texts.length}-${Date.now()}`);
                setSelectedText(t.id);
                return { ...b, texts: [...b.texts, t] };
              })
            }
          >
            Ajouter un texte
          </button>
          {(['size', 'color'] as const).map((k) => (
            <button
              key={k}
              type="button"
              aria-pressed={links[k]}
              className={links[k] ? 'on' : ''}
              disabled={!linksAllowed(board.texts)}
              title={linksAllowed(board.texts) ? undefined : 'Ajoutez au moins deux textes'}
              onClick={() => toggleLink(k)}
            >
              {k === 'size' ? 'Même taille' : 'Même couleur'}
            </button>
          ))}
          <label className="check">
            <input type="checkbox" aria-label="Nom du patient" checked={namePrefs.enabled} onChange={(e) => ex.updateNameSettings('patient', { enabled: e.target.checked })} /> Nom du patient
          </label>
          {namePrefs.enabled && (
            <select aria-label="Sur la planche" title="Sur la planche" value={nameSettings.mode === 'cell' ? 'slot' : nameSettings.mode} onChange={(e) => ex.updateNameSettings('patient', { placement: e.target.value })}>
              <option value="slot">Sur chaque photo, en haut à gauche</option>
              <option value="header">En en-tête, une seule fois</option>
              <option value="footer">Dans le pied de page, à gauche</option>
            </select>
          )}
          <label className="check">
            <input type="checkbox" aria-label="Nom des images" checked={captionPrefs.enabled} onChange={(e) => ex.updateNameSettings('caption', { enabled: e.target.checked })} /> Nom des images
          </label>
        </ToolGroupBox>
        <ToolGroupBox id="privacy" label="Confidentialité" folded={folded.has('privacy')} measure={measure}>
          <span className="legend">Confidentialité</span>
          <button type="button" aria-pressed={blurred} className={blurred ? 'on' : ''} disabled={filledCount === 0} onClick={() => setBoard((b) => ({ ...b, slots: hideEyes(b.slots, !anyBlurred(b.slots)) }))}>
            Masquer les yeux
          </button>
          <label className="check">
            <input type="checkbox" role="switch" checked={autoBlur} onChange={(e) => ex.setExportAutoBlur(e.target.checked)} /> Automatique
          </label>
          <button type="button" aria-pressed={drawMode} className={drawMode ? 'on' : ''} disabled={filledCount === 0} onClick={() => setDrawMode(!drawMode)}>
            Flouter une zone
          </button>
          {blurred && (
            <label>
              Intensité
              <input
                type="range"
                aria-label="Intensité du flou"
                min={30}
                max={100}
                value={Math.round(board.anonymizeStrength * 100)}
                onChange={(e) => setBoard((b) => ({ ...b, anonymizeStrength: strengthFromPercent(Number(e.target.value)) }))}
              />
              {Math.round(board.anonymizeStrength * 100)} %
            </label>
          )}
        </ToolGroupBox>
        <div className="board-spacer" />
        <div className="board-actions" ref={actionsRef}>
          <button type="button" className="primary" disabled={!!busy} onClick={() => void run('save', null)}>
            {busy === 'save' ? 'Enregistrement…' : 'Enregistrer la planche'}
          </button>
          <button type="button" disabled={!!busy} onClick={() => void run('export', null)}>
            {busy === 'export' ? 'Export…' : 'Exporter la planche'}
          </button>
          <DeviceMenu
            disabled={!!busy}
            onSend={(recipe, d) => {
              pendingDevice.current = { ...d, recipe };
              // The device menu's format is the board's format too.
              const probe = recipe({});
              if (probe.scaleMode === 'fit_box') {
                const o = outputs.find((x) => x.width === probe.scaleValue && x.height === probe.scaleHeight);
                if (o) {
                  setOutput(o);
                  setBoard((b) => ({ ...b, outputWidth: o.width, outputHeight: o.height }));
                }
              }
              void run('phone', null);
            }}
          />
          <button type="button" onClick={onClose}>
            Fermer
          </button>
        </div>
      </div>
      {banner && (
        <div className={banner.error ? 'board-banner error' : 'board-banner'} role={banner.error ? 'alert' : 'status'}>
          {banner.text}
        </div>
      )}
      {sent && <SendState batchId={sent.batchId} deviceName={sent.deviceName} rendered={1} renderFailed={0} firstError={null} />}
      <div className="board-body">
        <aside className="board-tray" aria-label="Photos de la planche">
          <div className="board-tray-head">
            <strong>Photos ({photos.length})</strong>
            <button type="button" onClick={autoPlace} disabled={placing || firstFreeCell(board.slots) < 0}>
              {placing ? 'Placement…' : 'Placer automatiquement'}
            </button>
          </div>
          <p className="hint">Glissez les photos dans la planche, ou cliquez pour les placer →</p>
          <div className="board-tray-list" ref={trayRef}>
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
            ref={canvasRef}
            style={{ aspectRatio: `${board.outputWidth} / ${board.outputHeight}`, background: board.separator.widthPx > 0 ? board.separator.color : board.background }}
          >
            {bands.top > 0 && <div className="board-band" style={{ top: 0, height: `${(bands.top / board.outputHeight) * 100}%`, background: board.headerBackground ?? board.background }} />}
            {bands.bottom > 0 && <div className="board-band" style={{ bottom: 0, height: `${(bands.bottom / board.outputHeight) * 100}%`, background: board.footerBackground ?? board.background }} />}
            {rects.map((r, i) => {
              const slot = board.slots[i] ?? emptySlot(i);
              const photo = slot.photoId ? byId.get(slot.photoId) : undefined;
              const thumb = photo ? photo.cachedThumbnailPath || photo.thumbPath || photo.proxyPath : null;
              return (
                <BoardCell
                  key={i}
                  slot={slot}
                  rect={r}
                  px={{ w: (canvasPx.w * r.w) / 100, h: (canvasPx.h * r.h) / 100 }}
                  background={board.background}
                  preview={slot.photoId ? previews[slot.photoId] : undefined}
                  thumb={thumb ? String(thumb) : null}
                  strength={board.anonymizeStrength}
                  drawMode={drawMode}
                  aspect={slot.photoId ? aspects[slot.photoId] : undefined}
                  onAspect={(a) => slot.photoId && setAspects((m) => (m[slot.photoId!] === a ? m : { ...m, [slot.photoId!]: a }))}
                  onDropPhoto={(id) => place(i, id)}
                  onDropFromSlot={(from) => setBoard((b) => ({ ...b, slots: moveBetweenCells(b.slots, from, i) }))}
                  onRemove={() => setBoard((b) => ({ ...b, slots: b.slots.map((s) => (s.index === i ? emptySlot(i) : s)) }))}
                  onZone={(z) => setBoard((b) => ({ ...b, slots: b.slots.map((s) => (s.index === i ? addZone(s, z) : s)) }))}
                />
              );
            })}
            {markBox && (
              <div
                className="board-watermark"
                data-testid="board-watermark"
                style={{
                  left: `${(markBox.x / board.outputWidth) * 100}%`,
                  top: `${(markBox.y / board.outputHeight) * 100}%`,
                  width: `${(markBox.w / board.outputWidth) * 100}%`,
                  height: `${(markBox.h / board.outputHeight) * 100}%`,
                  fontSize: `${(markBox.h / board.outputHeight) * canvasPx.h}px`,
                  opacity: wm.opacity / 100,
                }}
              >
                {wm.type === 'image' && wm.imagePath ? <img src={assetUrl(wm.imagePath)} alt="" /> : wm.text}
              </div>
            )}
            <BoardAutoTexts
              texts={drawn.texts}
              owners={drawn.owners}
              rects={rects}
              size={canvasPx}
              captionBackground={captionSettings.background}
              nameBox={nameSettings.mode === 'cell' ? (nameSettings.box as Rect) : null}
              styles={{
                name: { fontSize: nameSettings.fontSize, color: nameSettings.color, fontFamily: nameSettings.fontFamily },
                caption: { fontSize: captionSettings.fontSize, color: captionSettings.color, fontFamily: captionSettings.fontFamily },
              }}
              selected={selectedAuto}
              onSelect={(sel) => {
                setSelectedAuto(sel);
                if (sel) setSelectedText(null);
              }}
              onNameMove={(pos, done) => {
                if (!done) {
                  setNameDraft(pos);
                  return;
                }
                ex.updateNameSettings('patient', pos);
                setNameDraft(null);
                dragEnded.current = true;
              }}
              onStyle={styleAuto}
              onOff={(kind) => ex.updateNameSettings(kind === 'name' ? 'patient' : 'caption', { enabled: false })}
            />
            <BoardTextLayer
              texts={board.texts}
              rects={rects}
              size={canvasPx}
              selected={selectedText}
              onSelect={(id) => {
                setSelectedText(id);
                if (id) setSelectedAuto(null);
              }}
              onDragEnd={() => {
                dragEnded.current = true;
              }}
              onBox={(id, box) => setBoard((b) => ({ ...b, texts: b.texts.map((t) => (t.id === id ? { ...t, ...box } : t)) }))}
              onText={(id, text) => setBoard((b) => ({ ...b, texts: b.texts.map((t) => (t.id === id ? { ...t, text } : t)) }))}
              onStyle={restyle}
              onDelete={(id) => {
                setSelectedText(null);
                setBoard((b) => ({ ...b, texts: b.texts.filter((t) => t.id !== id) }));
              }}
            />
          </div>
        </div>
      </div>
      {picker && (
        <CompositionPatientPicker
          onCancel={() => {
            setPicker(null);
            pendingDevice.current = null;
          }}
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
