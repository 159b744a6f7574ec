// The session screen: the photos of one session (or a handed-in selection)
// in the filmstrip, the viewer in single or multi mode, the develop tools in
// the sidebar, and the header's actions.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { BookImage, Layers } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, listenSafe, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../foundation/storage';
import { toast } from '../foundation/toast';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { NavigationContext, useLeaveHold, useNavigation } from '../app/navigationContext';
import type { EditorParams } from '../app/navigation';
import { useKeyboardShortcuts } from '../shortcuts/useKeyboardShortcuts';
import { defaultView } from './develop';
import { isRealPhoto, photoDisplayName, type ColorKey, type Histogram, type PhotoRecord, type SidebarTab, type VisibleRect } from './types';
import { SessionHeader, type QuickSessionChoice } from './SessionHeader';
import { ProfilePictureDialog } from '../profilePicture/ProfilePictureDialog';
import { cropKey, readStoredCrop } from '../profilePicture/geometry';
import { useSessionData } from './useSessionData';
import { usePracticeSoftwarePush } from './usePracticeSoftwarePush';
import { regenerationErrorText, REGEN_BUSY_LOG } from './sessionText';
import {
  deleteAllText,
  deleteOneText,
  deleteSeveralText,
  displayedPhotos,
  EMPTY_FILTER,
  filterStats,
  sortPhotos,
  stepOrderOf,
  visiblePhotos,
  type PhotoFilter,
} from './rules/order';
import { INITIAL_SELECTION, reduceSelection, type SelectionAction, type SelectionState } from './rules/selection';
import { customShortcutAction, FULLSCREEN_HINT, fullscreenHover, keyAction, shouldIgnoreKey, type KeyAction } from './rules/keyboard';
import { enterFullscreen, leaveFullscreen } from './rules/fullscreen';
import { usePhotoPipeline } from './pipeline/usePhotoPipeline';
import { ProxyRepairDialog } from './pipeline/ProxyRepairDialog';
import { ProxyOverlay } from './pipeline/ProxyOverlay';
import { usePhotoCompleteHistory } from './history/usePhotoCompleteHistory';
import { usePhotoEditing } from './history/PhotoEditingContext';
import { PresetToolbar } from './history/PresetToolbar';
import { SessionPhotoViewer } from './viewer/SessionPhotoViewer';
import { MultiView } from './viewer/MultiView';
import { GridPanel, LoupePanel, readLoupeSettings, writeLoupeSettings, type GridSettings } from './viewer/ViewerPanels';
import { useViewerBackground } from './viewer/viewerBackground';
import { Filmstrip } from './filmstrip/Filmstrip';
import { FilterRow } from './filmstrip/FilterRow';
import { PhotoNotesDialog } from './filmstrip/PhotoNotesDialog';
import { useProgressiveThumbnails } from './filmstrip/useProgressiveThumbnails';
import type { MenuEntry } from './menu';
import { copyMenuEntries, setPendingSettingsSaver, useCopyDialog } from '../export/copy';
import { regeneratePhotoThumbnail } from './filmstrip/menu';
import { sentTooltip, thumbnailPatch, type SentStatus } from './filmstrip/filmstripRules';
import { AdjustmentsPanel, type Picker } from './adjustments/AdjustmentsPanel';
import { defaultSectionVisibility, type SectionVisibility } from './develop';
import type { SessionToolContext, ToolId } from './tools/toolTypes';
import { useCropTool } from './crop/useCropTool';
import { useMaskTool } from './masks/useMaskTool';
import { useHealingTool } from './healing/useHealingTool';
import { useDrawingTool } from './drawing/useDrawingTool';
import { useSessionTablet } from '../devices/SessionTablet';
import { useComparison } from './compare/useComparison';
import { ComparisonViewer } from './compare/ComparisonViewer';
import { BeforeAfterDuo, useBeforeAfterDuo } from './compare/BeforeAfterDuo';
import { DuoSidebar } from './compare/DuoSidebar';
import { mergeRoles } from './compare/compareRules';
import { useLookMatching } from './compare/useLookMatching';
import { useReferenceGallery } from './reference/ReferenceGallery';
import { useLibraryScreen } from './library/useLibraryScreen';
import { BOARD_TEXT, boardEntryLabel, boardSourceIds } from './library/boardView';
import { SessionCaptureTab } from './capture/SessionCaptureTab';
import { captureBadgeLabel, type MethodId } from './capture/captureRules';
import { useTransfersWait } from './capture/TransfersWait';
import { holdNavigation, type PendingSource } from './capture/transfersWait';
import { SlotPlacementDialog, useScenarioViews } from './capture/ScenarioViews';
import { LabSendPanel, type LabPhoto } from '../lab/LabSendPanel';
import { CaseDialog } from '../cases/CaseDialog';
import type { TrayPhoto } from '../cases/caseRules';
import { OpenSendDialog, useSendOffer, type SendOffer } from '../envoi/SendDialog';
import './session.css';

export interface SessionEditorProps {
  params: EditorParams;
  restoreState?: unknown;
}

interface Snapshot {
  sessionId: string | null;
  selectedPhotoId: string | null;
  viewMode: string;
  sidebarTab?: SidebarTab;
  multiViewPhotoIds: string[];
  multiSelectedPhotoIds: string[];
  activeSlotIndex: number;
  library?: unknown;
}

const SIDEBAR_KEY = 'ostrel_editor_sidebar_w';
const DEFAULT_SIDEBAR = 320;
const log = (m: string, d?: unknown) => logger.info(`[SessionEditor] ${m}`, d);

function sidebarMax(): number {
  return Math.max(300, Math.min(640, Math.round(window.innerWidth * 0.45)));
}

function readSidebarWidth(): number | null {
  const v = Number(storageGet(SIDEBAR_KEY));
  return Number.isFinite(v) && v > 0 ? Math.min(sidebarMax(), Math.max(260, v)) : null;
}

/**
 * Every route out of the session screen (back, library return, another
 * patient or session, trash, export, the page's menus reached through the
 * navigation) first waits for the photos still arriving from a camera
 * ("Photos en cours de réception"), asked of the capture tab once it was
 * opened.
 */
export function SessionEditor(props: SessionEditorProps) {
  const nav = useNavigation();
  const capturePending = useRef<PendingSource | null>(null);
  const transfers = useTransfersWait();
  const { run } = transfers;
  const hold = useCallback(
    (action: () => unknown) => {
      const pending = capturePending.current;
      if (pending) run(pending, action);
      else void action();
    },
    [run],
  );
  useLeaveHold(hold);
  const held = useMemo(() => holdNavigation(nav, hold), [nav, hold]);
  return (
    <NavigationContext.Provider value={held}>
      <SessionScreen {...props} capturePending={capturePending} />
      {transfers.dialog}
    </NavigationContext.Provider>
  );
}

function SessionScreen({ params, restoreState, capturePending }: SessionEditorProps & { capturePending: MutableRefObject<PendingSource | null> }) {
  const nav = useNavigation();
  const { confirmDialog } = useMessageDialog();
  const editing = usePhotoEditing();
  const sessionId = (params.id as string | undefined) ?? null;
  const patientId = params.patientId ?? null;
  const virtualPhotos = useMemo(
    () => (Array.isArray(params.virtualPhotos) && params.virtualPhotos.length ? (params.virtualPhotos as PhotoRecord[]) : null),
    [params.virtualPhotos],
  );
  const orderedIds = useMemo(
    () => (virtualPhotos && (params.isClinicalCase || params.virtualOrdered) ? virtualPhotos.map((p) => p.id) : null),
    [virtualPhotos, params.isClinicalCase, params.virtualOrdered],
  );
  const initialTab: SidebarTab = params.initialTab ?? 'edition';
  const [tab, setTab] = useState<SidebarTab>(initialTab);
  const [title, setTitle] = useState<string>(params.title ?? '');
  const [specialtyId, setSpecialtyId] = useState<string | null>(params.specialtyId ?? null);
  const [scenarioId, setScenarioId] = useState<string | null>((params.scenarioId as string | null | undefined) ?? null);

  const onError = useCallback((text: string) => {
    logger.error(`[SessionEditor] ${text}`);
    toast({ title: 'Séance', description: text, variant: 'destructive' });
  }, []);

  // ---- selection -------------------------------------------------------------
  const [sel, setSel] = useState<SelectionState>(INITIAL_SELECTION);
  const selRef = useRef(sel);
  selRef.current = sel;
  const historyReloadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Every multi-view pane starts its view again when the number of slots changes.
  const [paneResetSeq, setPaneResetSeq] = useState(0);
  // The slot-placement dialog of a photo that sits on no step (scenario mode).
  const [placementFor, setPlacementFor] = useState<string | null>(null);
  const handleRef = useRef<ReturnType<typeof usePhotoCompleteHistory> | null>(null);

  const dispatch = useCallback((a: SelectionAction) => {
    const r = reduceSelection(selRef.current, a);
    if (r.warning) logger.warn(r.warning);
    if (!r.changed) return r;
    selRef.current = r.state;
    setSel(r.state);
    if (r.resetView) handleRef.current?.setView(defaultView());
    if (r.resetPaneViews) setPaneResetSeq((n) => n + 1);
    if (r.openSlotPlacement) setPlacementFor(r.openSlotPlacement);
    if (r.reloadHistoryAfterMs !== undefined) {
      if (historyReloadTimer.current) clearTimeout(historyReloadTimer.current);
      historyReloadTimer.current = setTimeout(() => void handleRef.current?.reload(undefined, { keepView: true }), r.reloadHistoryAfterMs);
    }
    return r;
  }, []);
  useEffect(() => () => {
    if (historyReloadTimer.current) clearTimeout(historyReloadTimer.current);
  }, []);

  // ---- photos ------------------------------------------------------------------
  const data = useSessionData({
    sessionId,
    scenarioId,
    virtualPhotos,
    captureTabOpen: tab === 'capture',
    onError,
    onEditedPhotos: (ids) => {
      if (selRef.current.currentId && ids.includes(selRef.current.currentId)) void handleRef.current?.reload(undefined, { keepView: true });
    },
    onCaptured: (p) => dispatch({ type: 'captured', photo: p }),
  });
  // ---- the library: its tab, the grid and preview pane, the library photo source ----
  const lib = useLibraryScreen({
    params,
    restoreState,
    currentId: sel.currentId,
    sessionId,
    patientId,
    virtual: !!virtualPhotos,
    tab,
    setTab,
    dispatch,
    selRef,
    setSelection: (s: SelectionState) => {
      selRef.current = s;
      setSel(s);
    },
    patchSessionPhoto: data.patchPhoto,
    flush: async () => {
      await handleRef.current?.flushPendingSave();
    },
  });
  const libRef = useRef(lib);
  libRef.current = lib;
  // Whether the capture tab captures (set by the capture view, read by the header and the scenario panel).
  const [capture, setCapture] = useState<{ active: boolean; method: MethodId | null; live: boolean }>({ active: false, method: null, live: false });
  const scen = useScenarioViews({
    sessionId,
    scenarioId,
    onScenarioSet: setScenarioId,
    specialtyId,
    scenario: data.scenario,
    photos: data.photos,
    guide: data.guide,
    selectedPhotoId: sel.currentId,
    reload: data.reload,
    readGuide: data.readGuide,
    onError,
    onSelectPhoto: (p: PhotoRecord) => dispatch({ type: 'select', id: p.id }),
    onOpenPhoto: (p: PhotoRecord) => {
      dispatch({ type: 'select', id: p.id });
      libRef.current.changeTab('edition', p);
    },
    captureLive: capture.live,
    mediaServed: data.mediaServed,
  });
  const fromLibrary = lib.source === 'library';
  const [filter, setFilter] = useState<PhotoFilter>(EMPTY_FILTER);
  const stepOrder = useMemo(() => (data.scenario ? stepOrderOf(data.scenario.steps) : null), [data.scenario]);
  const sorted = useMemo(
    () => (fromLibrary ? sortPhotos(lib.library.photos, null, null) : sortPhotos(data.photos, stepOrder, orderedIds)),
    [fromLibrary, lib.library.photos, data.photos, stepOrder, orderedIds],
  );
  const scenarioMode = sel.viewMode === 'scenario';
  const stepIds = useMemo(() => new Set((data.scenario?.steps ?? []).map((s) => s.id)), [data.scenario]);
  const visible = useMemo(() => visiblePhotos(sorted, filter, { mode: scenarioMode, stepIds }), [sorted, filter, scenarioMode, stepIds]);
  const stats = useMemo(() => filterStats(sorted, visible), [sorted, visible]);
  const byId = useMemo(() => new Map(sorted.map((p) => [p.id, p] as const)), [sorted]);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const sortedRef = useRef(sorted);
  sortedRef.current = sorted;

  const current: PhotoRecord | null = useMemo(() => {
    if (!sel.currentId) return null;
    return byId.get(sel.currentId) ?? sel.references.find((r) => r.id === sel.currentId) ?? sel.slots.find((s) => s.id === sel.currentId) ?? null;
  }, [sel.currentId, sel.references, sel.slots, byId]);
  // Slots follow their records (thumbnails, ratings, proxy generation).
  const slots = useMemo(() => sel.slots.map((s) => byId.get(s.id) ?? s), [sel.slots, byId]);

  // First selection once the photos are there, or the restored state.
  const initialised = useRef(false);
  useEffect(() => {
    if (initialised.current || data.loading) return;
    initialised.current = true;
    const snap = restoreState as Snapshot | null | undefined;
    if (snap && (snap.sessionId ?? null) === sessionId && snap.selectedPhotoId) {
      const slotsRestored = (snap.multiViewPhotoIds ?? []).map((id) => byId.get(id)).filter((p): p is PhotoRecord => !!p);
      const state: SelectionState = {
        ...INITIAL_SELECTION,
        currentId: byId.has(snap.selectedPhotoId) ? snap.selectedPhotoId : (sorted[0]?.id ?? null),
        multiSelected: (snap.multiSelectedPhotoIds ?? []).filter((id) => byId.has(id)),
        viewMode: snap.viewMode === 'multi' && slotsRestored.length > 1 ? 'multi' : snap.viewMode === 'scenario' ? 'scenario' : 'single',
        slots: snap.viewMode === 'multi' && slotsRestored.length > 1 ? slotsRestored : [],
        activeSlot: Math.min(snap.activeSlotIndex ?? 0, Math.max(0, slotsRestored.length - 1)),
      };
      selRef.current = state;
      setSel(state);
      if (snap.sidebarTab) setTab(snap.sidebarTab);
      return;
    }
    const wanted = params.initialPhotoId && byId.has(params.initialPhotoId) ? params.initialPhotoId : null;
    // The library grid chooses its own first photo.
    const first = fromLibrary ? null : (wanted ?? (initialTab === 'capture' ? sorted[sorted.length - 1]?.id : sorted[0]?.id) ?? null);
    if (first) dispatch({ type: 'select', id: first });
  }, [data.loading, byId, sorted, params.initialPhotoId, initialTab, restoreState, sessionId, dispatch]);

  // ---- the editing handle of the shown photo -----------------------------------
  const handle = usePhotoCompleteHistory(current && isRealPhoto(current) ? current.id : null, current?.orientation ?? 1, current?.exifJson ?? null);
  handleRef.current = handle;

  // ---- prefetch of the neighbours ---------------------------------------------
  // The viewer prepares their frames (the direction of travel first).
  const travel = useRef<{ id: string | null; index: number; back: boolean }>({ id: null, index: -1, back: false });
  const neighbours = useMemo(() => {
    const i = visible.findIndex((p) => p.id === sel.currentId);
    if (i < 0) return [];
    const t = travel.current;
    if (t.id !== sel.currentId) travel.current = { id: sel.currentId, index: i, back: t.index >= 0 && i < t.index };
    const real = (p: PhotoRecord | undefined) => (p && isRealPhoto(p) ? p : null);
    const next = real(visible[i + 1]);
    const prev = real(visible[i - 1]);
    return travel.current.back ? [prev, next] : [next, prev];
  }, [visible, sel.currentId]);

  useEffect(() => {
    const id = sel.currentId;
    if (!id) return;
    const list = visibleRef.current;
    const i = list.findIndex((p) => p.id === id);
    if (i < 0) return;
    const at = (d: number) => list[i + d]?.proxyPath;
    const prefetch = (paths: (string | null | undefined)[]) =>
      paths.forEach((proxyPath) => {
        if (proxyPath) invoke('preview_prefetch_source', { proxyPath }).catch(() => undefined);
      });
    const t1 = setTimeout(() => prefetch([at(1), at(-1)]), 150);
    const t2 = setTimeout(() => prefetch([at(2), at(-2)]), 1200);
    return () => {
      clearTimeout(t1);
      clearTimeout(t2);
    };
  }, [sel.currentId]);

  // ---- viewer settings -------------------------------------------------------------
  const [bgColor, changeBg] = useViewerBackground();
  const [beforeAfter, setBeforeAfter] = useState(false);
  const [labPhotos, setLabPhotos] = useState<LabPhoto[] | null>(null);
  const sendOffer = useSendOffer();
  const [colleague, setColleague] = useState<{ offer: SendOffer; photoIds: string[] } | null>(null);
  const [grid, setGrid] = useState<GridSettings>({ visible: false, type: 'grid-6x4', rows: 3, cols: 3, opacity: 50, color: '#ffffff' });
  const [gridOpen, setGridOpen] = useState(false);
  const [loupe, setLoupe] = useState(() => ({ enabled: false, ...readLoupeSettings() }));
  useEffect(() => writeLoupeSettings({ size: loupe.size, zoom: loupe.zoom }), [loupe.size, loupe.zoom]);
  const [histogram, setHistogram] = useState<Histogram | null>(null);
  const [visibleRects, setVisibleRects] = useState<Record<string, VisibleRect>>({});
  const [picker, setPicker] = useState<Picker>(null);
  const [lastPick, setLastPick] = useState<{ r: number; g: number; b: number; seq: number } | null>(null);
  const [sectionVisibility, setSectionVisibility] = useState<SectionVisibility>(defaultSectionVisibility);
  const [editedThumbs, setEditedThumbs] = useState<Record<string, string>>({});
  useEffect(() => {
    if (sel.viewMode !== 'multi') setVisibleRects((r) => (Object.keys(r).length > 1 ? {} : r));
  }, [sel.viewMode]);

  // ---- full screen -----------------------------------------------------------------
  const [fullscreen, setFullscreen] = useState(false);
  const nativeFs = useRef(false);
  const [reveal, setReveal] = useState({ showHeader: false, showSidebar: false });
  const setFs = useCallback(
    (on: boolean) => {
      if (on === fullscreen) return;
      if (on && !selRef.current.currentId) return;
      setFullscreen(on);
      if (on) void enterFullscreen();
      else {
        void leaveFullscreen(nativeFs.current);
        nativeFs.current = false;
      }
    },
    [fullscreen],
  );
  const fsRef = useRef(fullscreen);
  fsRef.current = fullscreen;
  useEffect(
    () =>
      listenSafe<boolean>('macos-native-fullscreen', (e) => {
        nativeFs.current = !!e.payload;
        if (e.payload) {
          if (selRef.current.currentId) setFullscreen(true);
        } else setFullscreen(false);
      }),
    [],
  );
  useEffect(
    () => () => {
      if (fsRef.current) void leaveFullscreen(nativeFs.current);
    },
    [],
  );
  useEffect(() => {
    if (!fullscreen) return;
    const move = (e: PointerEvent) => setReveal((r) => fullscreenHover({ x: e.clientX, y: e.clientY }, { width: window.innerWidth, height: window.innerHeight }, r));
    window.addEventListener('pointermove', move);
    return () => window.removeEventListener('pointermove', move);
  }, [fullscreen]);

  // ---- editing tools ---------------------------------------------------------------
  // One tool at a time; turning one on puts the loupe away and shows the edition tab.
  const [activeTool, setActiveToolState] = useState<ToolId | null>(null);
  const setActiveTool = useCallback((t: ToolId | null) => {
    setActiveToolState(t);
    if (t) {
      setLoupe((l) => (l.enabled ? { ...l, enabled: false } : l));
      setPicker(null);
      setTab('edition');
    }
  }, []);
  // Comparison mode ("Superposition"): two photos one over the other; refuses most tools.
  const cmp = useComparison({
    sel,
    slots,
    getSel: () => selRef.current,
    dispatch,
    handle,
    activeTool,
    setActiveTool,
    setTab,
    onError,
    reloadPhotos: data.reload,
    patchPhoto: data.patchPhoto,
  });
  const comparison = cmp.on;
  const cmpRef = useRef(cmp);
  cmpRef.current = cmp;
  const toolCtx: SessionToolContext = {
    sessionId,
    photo: current && isRealPhoto(current) ? current : null,
    handle,
    viewMode: sel.viewMode,
    activeSlot: sel.activeSlot,
    activeTool,
    setActiveTool,
    comparison,
    onError,
    reloadPhotos: data.reload,
    patchPhoto: data.patchPhoto,
  };
  const crop = useCropTool({ ...toolCtx, histogram, grid });
  const masks = useMaskTool(toolCtx);
  const healing = useHealingTool(toolCtx);
  const drawing = useDrawingTool({ ...toolCtx, fullscreen });
  // The paired tablets follow the shown photo, the gallery and the drawings.
  const tablet = useSessionTablet({
    patientName: (params.patientName as string | undefined) ?? '',
    title: virtualPhotos ? 'Cas clinique' : title,
    date: typeof params.date === 'string' ? params.date : '',
    viewMode: sel.viewMode,
    comparison,
    current: current && isRealPhoto(current) ? current : null,
    photos: visible,
    historySequence: handle.historySequence,
    drawing,
    select: (id) => dispatch({ type: 'select', id }),
    setView: handle.setView,
  });
  const toolViews = { crop, straighten: crop, mask: masks, heal: healing, draw: drawing } as const;
  const shownTool = activeTool ? toolViews[activeTool] : null;
  const viewerTool = shownTool?.viewerTool ?? null;
  const toolPanel = shownTool?.panel ?? null;
  // The viewer renders the selected zone without its switched-off sections.
  const zoneShown = masks.shownAdjustments;
  const viewerHandle = useMemo(() => (zoneShown ? { ...handle, adjustments: zoneShown } : handle), [handle, zoneShown]);

  // ---- sidebar width ---------------------------------------------------------------
  const [sidebarW, setSidebarW] = useState<number | null>(readSidebarWidth);
  const startResize = (e: React.PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = sidebarW ?? DEFAULT_SIDEBAR;
    const move = (ev: PointerEvent) => setSidebarW(Math.min(sidebarMax(), Math.max(260, startW + (startX - ev.clientX))));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setSidebarW((w) => {
        if (w) storageSet(SIDEBAR_KEY, String(w));
        return w;
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  // ---- background pipeline and proxy repair --------------------------------------
  const shownPhotos = useMemo(() => (sel.viewMode === 'multi' ? slots : current ? [current] : []), [sel.viewMode, slots, current]);
  const cropUndo = useRef(false);
  const pipeline = usePhotoPipeline({
    sessionId,
    captureTabOpen: tab === 'capture',
    currentPhotoId: sel.currentId,
    slotPhotoIds: slots.map((s) => s.id),
    shownPhotos,
    reloadPhotos: () => void data.reload(),
    reloadHistory: () => void handleRef.current?.reload(undefined, { keepView: true }),
    cropUndoInFlight: () => cropUndo.current,
    onRepaired: (photoId: string, generation: number | null) => data.patchPhoto(photoId, { proxyGeneration: generation ?? undefined }),
  });

  // ---- progressive thumbnails and regeneration -----------------------------------
  const progressive = useProgressiveThumbnails(virtualPhotos ? null : sessionId);
  const [regen, setRegen] = useState<{ isRunning: boolean; total: number; completed: number; errors: number; finished?: boolean } | null>(null);
  const regenerateAll = useCallback(async (photos: PhotoRecord[]) => {
    if (regenRef.current) {
      logger.warn(REGEN_BUSY_LOG);
      return;
    }
    const ids = [...new Set(photos.filter(isRealPhoto).map((p) => p.id))];
    if (!ids.length) return;
    regenRef.current = true;
    let completed = 0;
    let errors = 0;
    setRegen({ isRunning: true, total: ids.length, completed: 0, errors: 0 });
    const queue = [...ids];
    const worker = async () => {
      for (let id = queue.shift(); id; id = queue.shift()) {
        try {
          await invoke('regenerate_photo_thumbnail', { photoId: id, force: true });
        } catch (e) {
          errors += 1;
          logger.warn('[SessionEditor] regenerate_photo_thumbnail:', errorText(e));
        }
        completed += 1;
        setRegen({ isRunning: true, total: ids.length, completed, errors });
      }
    };
    await Promise.all(Array.from({ length: Math.min(4, ids.length) }, worker));
    regenRef.current = false;
    setRegen({ isRunning: false, total: ids.length, completed, errors, finished: true });
    if (errors) onError(regenerationErrorText(errors));
    setTimeout(() => setRegen(null), 1200);
  }, [onError]);
  const regenRef = useRef(false);

  // ---- writes of the screen ------------------------------------------------------
  const rate = useCallback(
    async (p: PhotoRecord, rating: number) => {
      if (!isRealPhoto(p)) return;
      const value = Math.max(0, Math.min(5, Math.round(rating)));
      try {
        await invoke('photo_set_rating', { photoId: p.id, rating: value });
        lib.patchPhoto(p.id, { rating: value });
      } catch (e) {
        logger.error('Erreur mise à jour rating:', errorText(e));
        toast({ title: 'Note non enregistrée', description: errorText(e), variant: 'destructive' });
      }
    },
    [data],
  );
  // A thumbnail that did not load: the record is read again, and when it
  // names another thumbnail now (the list was read just before a new one
  // replaced it) the strip shows that one instead of the unreadable mark.
  const recheckThumbnail = useCallback(
    async (p: PhotoRecord): Promise<boolean> => {
      if (!isRealPhoto(p)) return false;
      try {
        const [fresh] = (await invoke<PhotoRecord[]>('photo_get_by_ids', { photoIds: [p.id] })) ?? [];
        const patch = thumbnailPatch(p, fresh, Date.now());
        if (!patch) return false;
        logger.info('[Filmstrip] vignette relue : le catalogue en nomme une plus récente', { photoId: p.id });
        lib.patchPhoto(p.id, patch);
        return true;
      } catch (e) {
        logger.warn('[Filmstrip] relecture de la vignette impossible :', errorText(e));
        return false;
      }
    },
    [lib],
  );
  const colour = useCallback(
    async (p: PhotoRecord, colorLabel: ColorKey) => {
      if (!isRealPhoto(p)) return;
      try {
        await invoke('photo_set_color_label', { photoId: p.id, colorLabel });
        lib.patchPhoto(p.id, { colorLabel: colorLabel === 'none' ? null : colorLabel });
      } catch (e) {
        logger.error('Erreur mise à jour couleur:', errorText(e));
        toast({ title: 'Couleur non enregistrée', description: errorText(e), variant: 'destructive' });
      }
    },
    [data],
  );

  const cleanProfilePicture = useCallback(
    async (p: PhotoRecord) => {
      if (!patientId) return;
      const key = cropKey(patientId);
      try {
        const crop = readStoredCrop(storageGet(key));
        if (!crop?.originalPath || (crop.originalPath !== p.rawPath && crop.originalPath !== p.proxyPath)) return;
        await invoke('patient_remove_profile_picture', { patientId });
        storageRemove(key);
        dispatchWindowEvent(WindowEvents.profilePictureUpdated, { patientId, version: Date.now() });
      } catch (e) {
        logger.warn('Erreur nettoyage photo de profil:', errorText(e));
      }
    },
    [patientId],
  );

  const deletePhotos = useCallback(
    async (targets: PhotoRecord[], ask: boolean) => {
      const real = targets.filter(isRealPhoto);
      if (!real.length) return;
      if (ask) {
        const t = real.length === 1 ? deleteOneText(real[0]) : deleteSeveralText(real.length);
        const ok = await confirmDialog({
          title: t.title,
          message: real.length === 1 ? `${t.text}\n\n${t.note}` : `${t.text}.\n\n${t.note}`,
          confirmLabel: 'Supprimer',
        });
        if (ok !== true) return;
      }
      for (const p of real) {
        try {
          await invoke('photo_delete', { photoId: p.id });
        } catch (e) {
          onError(`Erreur lors de la suppression: ${errorText(e)}`);
          return;
        }
        const before = visibleRef.current;
        dispatch({ type: 'deleted', id: p.id, list: before });
        data.removePhoto(p.id);
        libRef.current.library.removePhotos([p.id]);
        dispatchWindowEvent(WindowEvents.photoDeleted, { rawPath: p.rawPath ?? null });
        void cleanProfilePicture(p);
      }
    },
    [confirmDialog, onError, dispatch, data, cleanProfilePicture],
  );

  // "Tout supprimer": every photo of the list shown (the session, or the library's grid).
  const deleteAll = useCallback(async () => {
    const all = visibleRef.current.filter(isRealPhoto);
    if (!all.length) return;
    const t = deleteAllText(all.length, libRef.current.source === 'library');
    const ok = await confirmDialog({
      title: t.title,
      message: `${t.countLine} : ${t.all} ${t.scope} ${t.gone}\n\n${t.restoreLead}${t.restoreDays}${t.restoreTail}`,
      confirmLabel: t.confirmLabel,
    });
    if (ok === true) await deletePhotos(all, false);
  }, [confirmDialog, deletePhotos]);

  // ---- a composite board's photos ---------------------------------------------------
  const boardSources = data.boardSources;
  const openBoardOf = useCallback(
    (p: PhotoRecord) => {
      const ids = boardSourceIds(boardSources, p.id);
      if (ids) libRef.current.openBoard(p.id, ids);
    },
    [boardSources],
  );
  /** "Photos de la planche (n)" first in a board's menus. */
  const boardMenu = useCallback(
    (p: PhotoRecord): MenuEntry[] => {
      const ids = boardSourceIds(boardSources, p.id);
      return ids ? [{ label: boardEntryLabel(ids.length), onClick: () => openBoardOf(p) }, 'separator'] : [];
    },
    [boardSources, openBoardOf],
  );
  // Delete on the board while its photos are shown: the board alone goes to the trash.
  const deleteBoard = useCallback(async () => {
    const b = libRef.current.board;
    if (!b) return;
    const ok = await confirmDialog({
      title: BOARD_TEXT.deleteTitle,
      message: `${BOARD_TEXT.deleteText}\n\n${BOARD_TEXT.deleteNote}`,
      confirmLabel: BOARD_TEXT.deleteConfirm,
    });
    if (ok !== true) return;
    const record = data.photos.find((p) => p.id === b.boardId);
    try {
      await invoke('photo_delete', { photoId: b.boardId });
    } catch (e) {
      onError(`${BOARD_TEXT.deleteFailed}${errorText(e)}`);
      return;
    }
    data.removePhoto(b.boardId);
    dispatchWindowEvent(WindowEvents.photoDeleted, { rawPath: record?.rawPath ?? null });
    libRef.current.closeBoard(false);
    const next = sortPhotos(data.photos.filter((p) => p.id !== b.boardId), stepOrder, orderedIds)[0];
    if (next) dispatch({ type: 'select', id: next.id });
  }, [confirmDialog, data, onError, dispatch, stepOrder, orderedIds]);

  const duplicate = useCallback(
    async (p: PhotoRecord) => {
      try {
        const copy = await invoke<PhotoRecord>('photo_duplicate', { photoId: p.id });
        if (!copy?.id) return;
        data.insertAfter(p.id, copy);
        dispatch({ type: 'select', id: copy.id });
      } catch (e) {
        onError(`Erreur lors de la duplication: ${errorText(e)}`);
      }
    },
    [data, dispatch, onError],
  );

  const saveTitle = useCallback(
    async (t: string) => {
      if (!sessionId) return false;
      try {
        await invoke('session_update_title', { sessionId, title: t });
        setTitle(t);
        return true;
      } catch (e) {
        onError(`Erreur lors de la mise à jour du titre: ${errorText(e)}`);
        return false;
      }
    },
    [sessionId, onError],
  );
  const changeSpecialty = useCallback(
    async (id: string | null) => {
      if (!sessionId) return;
      const before = specialtyId;
      setSpecialtyId(id);
      try {
        await invoke('session_set_specialty', { params: { sessionId, specialtyId: id } });
      } catch (e) {
        setSpecialtyId(before);
        window.alert(errorText(e) || 'Erreur changement spécialité');
      }
    },
    [sessionId, specialtyId],
  );

  // The header's quick session: title, specialty, then the scenario it names (a failure there is only logged).
  const chooseQuickSession = useCallback(
    async (c: QuickSessionChoice) => {
      if (!sessionId) return;
      if (c.title !== title && !(await saveTitle(c.title))) return;
      if (c.specialtyId !== specialtyId) await changeSpecialty(c.specialtyId);
      if (!c.scenarioId || c.scenarioId === scenarioId) return;
      try {
        await invoke('session_set_scenario', { params: { sessionId, scenarioId: c.scenarioId } });
        setScenarioId(c.scenarioId);
        void data.readGuide();
      } catch (e) {
        logger.warn('[SessionEditor] scénario de la séance rapide non appliqué :', errorText(e));
      }
    },
    [sessionId, title, specialtyId, scenarioId, saveTitle, changeSpecialty, data],
  );

  // ---- history actions ------------------------------------------------------------
  const undo = useCallback(async () => {
    const r = await handleRef.current?.undo(1);
    if (r?.regenerated) void data.reload();
  }, [data]);
  const redo = useCallback(async () => {
    const r = await handleRef.current?.redo(1);
    if (r?.regenerated) void data.reload();
  }, [data]);
  const reset = useCallback(async () => {
    await handleRef.current?.resetAdjustments();
    handleRef.current?.setView(defaultView());
  }, []);
  const copyEdits = useCallback(() => {
    const h = handleRef.current;
    if (!h || !h.loaded) return;
    editing.copy(h.adjustments, h.transforms);
  }, [editing]);
  const pasteEdits = useCallback(() => {
    const h = handleRef.current;
    if (!h) return;
    void editing.paste(h);
  }, [editing]);

  // ---- snapshot and leaving -----------------------------------------------------
  const snapshot = useCallback(
    (withTab: boolean): Snapshot => ({
      sessionId,
      selectedPhotoId: selRef.current.currentId,
      viewMode: selRef.current.viewMode,
      ...(withTab ? { sidebarTab: tab } : {}),
      multiViewPhotoIds: selRef.current.slots.map((s) => s.id),
      multiSelectedPhotoIds: selRef.current.multiSelected,
      activeSlotIndex: selRef.current.activeSlot,
      ...libRef.current.snapshotPart(),
    }),
    [sessionId, tab],
  );
  // Unkept drawings are asked about before the screen is left; the screen
  // is left once every pending answer is given.
  // Leaving waits for the drawings' question: 'queueing' while the strokes of
  // the tool just turned off are on their way to the pending queue (the tool
  // queues exactly the strokes it counted as unkept), 'answering' while the
  // dialog has entries.
  const [leaveAfterDrawings, setLeaveAfterDrawings] = useState<null | 'queueing' | 'answering'>(null);
  // Then the navigation itself waits for the photos still arriving.
  const leave = useCallback(async () => {
    const d = toolsRef.current.drawing;
    if (d.dirty) {
      if (d.drawing) d.toggle();
      setLeaveAfterDrawings('queueing');
      return;
    }
    if (d.pending.length) {
      setLeaveAfterDrawings('answering');
      return;
    }
    await handleRef.current?.flushPendingSave();
    nav.leaveSessionEditor();
  }, [nav]);
  useEffect(() => {
    if (!leaveAfterDrawings || drawing.drawing) return;
    if (drawing.pending.length) {
      if (leaveAfterDrawings === 'queueing') setLeaveAfterDrawings('answering');
      return;
    }
    if (leaveAfterDrawings === 'queueing') return;
    setLeaveAfterDrawings(null);
    void leave();
  }, [leaveAfterDrawings, drawing.drawing, drawing.pending.length, leave]);
  const openTrash = useCallback(async () => {
    await handleRef.current?.flushPendingSave();
    nav.openTrashFromEditor(snapshot(false));
  }, [nav, snapshot]);
  const displayed = useMemo(
    () =>
      displayedPhotos({
        viewMode: sel.viewMode,
        currentId: sel.currentId,
        multiSelected: sel.multiSelected,
        slots,
        references: sel.references,
        photos: sorted,
        visible,
        scenarioSteps: data.scenario?.steps ?? null,
        missingSlots: data.missingSlots,
      }),
    [sel, slots, sorted, visible, data.scenario, data.missingSlots],
  );
  const displayedReal = useMemo(() => displayed.filter(isRealPhoto), [displayed]);
  const sessionPhotoIds = useMemo(() => sorted.filter(isRealPhoto).map((p) => p.id), [sorted]);
  const push = usePracticeSoftwarePush(patientId, sessionId, sessionPhotoIds);
  // Whether the capture tab captures: the header's badge while it runs in the
  // background, and the practice software told when it ends.
  const wasCapturing = useRef(false);
  const flushCaptureEnd = push.flushCaptureEnd;
  const onCaptureState = useCallback(
    (c: { active: boolean; method: MethodId | null; live: boolean }) => {
      if (wasCapturing.current && !c.active) flushCaptureEnd();
      wasCapturing.current = c.active;
      setCapture((old) => (old.active === c.active && old.method === c.method && old.live === c.live ? old : c));
    },
    [flushCaptureEnd],
  );
  const sentTooltips = useMemo(() => {
    const out: Record<string, string> = {};
    for (const [id, list] of Object.entries(push.status)) {
      if (Array.isArray(list) && list.length) out[id] = sentTooltip(list as SentStatus[]);
    }
    return out;
  }, [push.status]);
  const exportDisplayed = useCallback(async () => {
    await handleRef.current?.flushPendingSave();
    const photos = (displayedReal.length ? displayedReal : visible.filter(isRealPhoto)).map((p) => ({
      ...p,
      patientName: params.patientName ?? p.patientName ?? null,
      patientId: patientId ?? p.patientId ?? null,
      sourceSessionId: sessionId,
    }));
    nav.exportPhotos(photos, null, snapshot(true));
  }, [displayedReal, visible, params.patientName, patientId, sessionId, nav, snapshot]);

  // ---- before/after duo, look matching, reference gallery --------------------------
  const duo = useBeforeAfterDuo({
    beforeAfter,
    setBeforeAfter,
    comparison,
    viewMode: sel.viewMode,
    multiIds: useMemo(() => (sel.viewMode === 'multi' ? slots.map((s) => s.id) : []), [sel.viewMode, slots]),
    tab,
    setTab,
  });
  // ---- a camera gallery ("Importer depuis la carte SD") in the viewer's place ------------
  const [galleryElement, setGalleryElement] = useState<HTMLDivElement | null>(null);
  const [galleryShown, setGalleryShown] = useState(false);
  const galleryHost = useMemo(
    () => ({
      element: galleryElement,
      selectedPhotoId: sel.currentId,
      onShown: setGalleryShown,
      onImported: (row: Record<string, unknown> | null) => {
        const id = typeof row?.id === 'string' ? row.id : null;
        void Promise.resolve(data.reload()).then(() => {
          if (id) dispatch({ type: 'select', id });
        });
      },
    }),
    [galleryElement, sel.currentId, data, dispatch],
  );

  // ---- scenario mode: the slot grid takes the viewer's place ---------------------------
  const setScenarioView = useCallback((on: boolean) => {
    const s = selRef.current;
    if ((s.viewMode === 'scenario') === on) return;
    const next: SelectionState = { ...s, viewMode: on ? 'scenario' : 'single', slots: [], activeSlot: 0 };
    selRef.current = next;
    setSel(next);
  }, []);
  // The scenario tab brings the mode (comparison and before/after off);
  // leaving it for another tab returns to single mode.
  const lastTab = useRef<SidebarTab | null>(null);
  const loaded = !data.loading;
  useEffect(() => {
    if (!loaded) return;
    const before = lastTab.current;
    lastTab.current = tab;
    if (tab === before) return;
    if (tab === 'scenario' && sessionId) {
      cmpRef.current.stop();
      setBeforeAfter(false);
      setScenarioView(true);
    } else if (before === 'scenario') setScenarioView(false);
  }, [loaded, tab, sessionId, setScenarioView]);
  // Capturing for a scenario whose guide is on: the slots show.
  useEffect(() => {
    if (loaded && tab === 'capture' && data.scenario && data.guide?.enabled && selRef.current.viewMode === 'single') setScenarioView(true);
  }, [loaded, tab, data.scenario, data.guide, sel.viewMode, setScenarioView]);
  // Opening on the scenario tab applies the session's scenario.
  const scenarioApplied = useRef(false);
  useEffect(() => {
    if (!loaded || scenarioApplied.current) return;
    scenarioApplied.current = true;
    if (initialTab !== 'scenario' || !sessionId || !scenarioId) return;
    invoke('session_set_scenario', { params: { sessionId, scenarioId } }).then(
      () => void data.readGuide(),
      (e: unknown) => logger.warn('[SessionEditor] scénario de la séance non appliqué :', errorText(e)),
    );
  }, [loaded, initialTab, sessionId, scenarioId, data]);
  const toggleScenarioMode = useCallback(async () => {
    if (!sessionId) return;
    const on = selRef.current.viewMode !== 'scenario';
    try {
      await invoke('capture_guide_set_enabled', { sessionId, enabled: on });
    } catch (e) {
      onError(errorText(e));
      return;
    }
    void data.readGuide();
    if (on) libRef.current.changeTab('scenario', null);
    else if (tab === 'scenario') libRef.current.changeTab('edition', null);
    else setScenarioView(false);
  }, [sessionId, data, tab, onError, setScenarioView]);
  // While the slots show, the scenario mirror follows this session.
  useEffect(() => {
    if (!scenarioMode || !sessionId) return;
    const watch = (id: string | null) =>
      invoke('scenario_mirror_watch', { sessionId: id }).catch((e: unknown) => logger.warn('[SessionEditor] scenario_mirror_watch :', errorText(e)));
    void watch(sessionId);
    return () => void watch(null);
  }, [scenarioMode, sessionId]);

  const look = useLookMatching({
    handle,
    displayedId: current && isRealPhoto(current) ? current.id : null,
    photoById: (id: string) => byId.get(id),
    multiSelected: () => selRef.current.multiSelected,
    photoIds: sessionPhotoIds,
  });
  const gallery = useReferenceGallery({
    dispatch,
    references: () => selRef.current.references,
    visible: () => visibleRef.current,
    photos: () => sortedRef.current,
    patchPhoto: data.patchPhoto,
  });

  // ---- keyboard ---------------------------------------------------------------------
  const toolsRef = useRef({ crop, masks, healing, drawing });
  toolsRef.current = { crop, masks, healing, drawing };
  // Clipboard copy: the dialog of the copy shortcut; a processed copy first writes pending settings.
  const copyDialog = useCopyDialog();
  useEffect(() => {
    setPendingSettingsSaver(async () => {
      await handleRef.current?.flushPendingSave();
    });
    return () => setPendingSettingsSaver(null);
  }, []);
  const runAction = useCallback(
    (a: KeyAction) => {
      const s = selRef.current;
      const list = visibleRef.current;
      const t = toolsRef.current;
      switch (a.type) {
        case 'cropTool':
          if (cmpRef.current.on) cmpRef.current.toggleCrop();
          else if (libRef.current.gridShown && !libRef.current.paneShown) {
            // From the grid alone: the viewer comes back first.
            libRef.current.changeTab('edition', null);
            setTimeout(() => toolsRef.current.crop.toggleCrop(), 160);
          } else t.crop.toggleCrop();
          break;
        case 'applyCrop':
          if (cmpRef.current.cropping) void cmpRef.current.applyCrop();
          else void t.crop.applyCrop();
          break;
        case 'cancelCrop':
          if (cmpRef.current.cropping) cmpRef.current.cancelCrop();
          else t.crop.cancelCrop();
          break;
        case 'rotate':
          if (cmpRef.current.on) cmpRef.current.rotateCurrent(a.direction);
          else t.crop.rotate(a.direction);
          break;
        case 'flip':
          if (cmpRef.current.on) cmpRef.current.flipCurrent(a.axis);
          else t.crop.flip(a.axis);
          break;
        case 'comparison':
          cmpRef.current.toggle();
          break;
        case 'drawingTool':
          t.drawing.toggle();
          break;
        case 'clearDrawingSelection':
          t.drawing.clearSelection();
          break;
        case 'deleteDrawingSelection':
          t.drawing.deleteSelection();
          break;
        case 'leaveDrawing':
          t.drawing.escape();
          break;
        case 'leaveHealing':
          t.healing.leave();
          break;
        case 'deleteHealingSpot':
          t.healing.deleteSelected();
          break;
        case 'leaveMasking':
          t.masks.leave();
          break;
        case 'maskOverlay':
          t.masks.toggleOverlay();
          break;
        case 'brushSize':
          if (a.target === 'mask') t.masks.stepBrush(a.delta);
          else t.healing.stepSize(a.delta);
          break;
        case 'copyEdits':
          copyEdits();
          break;
        case 'pasteEdits':
          pasteEdits();
          break;
        case 'undo':
          if (a.drawing) t.drawing.undo();
          else if (!(t.crop.cropping && t.crop.undoLocal())) void undo();
          break;
        case 'redo':
          if (a.drawing) t.drawing.redo();
          else if (!(t.crop.cropping && t.crop.redoLocal())) void redo();
          break;
        case 'manualSave':
          logger.info(a.log);
          break;
        case 'export':
          void exportDisplayed();
          break;
        case 'copyPhotos': {
          const chosen = s.slots.filter((x) => list.some((v) => v.id === x.id));
          const cur = s.currentId ? sortedRef.current.find((x) => x.id === s.currentId) : null;
          copyDialog.open(chosen.length ? chosen : cur ? [cur] : []);
          break;
        }
        case 'toggleFullscreen':
          setFs(!fsRef.current);
          break;
        case 'leaveFullscreen':
          setFs(false);
          break;
        case 'navigate':
          dispatch({ type: 'arrow', dir: a.dir, vertical: a.vertical, visible: list, photos: sortedRef.current, lockedId: cmpRef.current.lockedId, ...(libRef.current.gridNav() ?? {}) });
          break;
        case 'rating': {
          const p = s.currentId ? sortedRef.current.find((x) => x.id === s.currentId) : null;
          if (p) void rate(p, a.value);
          break;
        }
        case 'deletePhotos':
          void deletePhotos(s.slots.filter((x) => list.some((v) => v.id === x.id)), true);
          break;
        case 'deleteCurrent': {
          const p = s.currentId ? sortedRef.current.find((x) => x.id === s.currentId) : null;
          if (p) void deletePhotos([p], true);
          break;
        }
        case 'beforeAfter':
          duo.toggle();
          break;
        case 'deleteBoard':
          void deleteBoard();
          break;
        case 'referenceGallery':
          gallery.open();
          break;
        case 'grid':
          setGrid((g) => ({ ...g, visible: !g.visible, type: a.gridType }));
          break;
        case 'clearMultiSelection':
          dispatch({ type: 'clearMultiSelection' });
          break;
        case 'selectAll':
          if (t.drawing.drawing) t.drawing.selectAll();
          else dispatch({ type: 'selectAll', visible: list, photos: sortedRef.current });
          break;
        case 'resetEdits':
          void reset();
          break;
        default:
          log('action inconnue de cet écran', { action: a as unknown });
      }
    },
    [copyEdits, pasteEdits, undo, redo, exportDisplayed, setFs, dispatch, rate, deletePhotos, deleteBoard, reset, duo.toggle, gallery.open, copyDialog.open],
  );
  const keyCtx = useCallback(
    () => ({
      fullscreen: fsRef.current,
      drawing: toolsRef.current.drawing.drawing,
      drawingSelection: toolsRef.current.drawing.hasSelection,
      cropping: toolsRef.current.crop.cropping || cmpRef.current.cropping,
      healing: toolsRef.current.healing.healing,
      masking: toolsRef.current.masks.masking,
      textSelected: !!window.getSelection()?.toString(),
      multiCount: selRef.current.viewMode === 'multi' ? selRef.current.slots.length : 0,
      tab,
      boardMode: !!libRef.current.board,
      libraryGrid: libRef.current.gridShown,
      hasPhoto: !!selRef.current.currentId,
    }),
    [tab],
  );
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (shouldIgnoreKey(e)) return;
      const a = keyAction(e, keyCtx());
      if (!a) return;
      e.preventDefault();
      runAction(a);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keyCtx, runAction]);
  useKeyboardShortcuts((s) => {
    const a = customShortcutAction(s, keyCtx());
    if (a) runAction(a);
  });

  // ---- menus --------------------------------------------------------------------
  const contextMenu = useCallback(
    (p: PhotoRecord): MenuEntry[] => {
      const isRef = sel.references.some((r) => r.id === p.id);
      const entries: MenuEntry[] = [...boardMenu(p), ...copyMenuEntries(p)];
      if (p.needsGeometryMigration) entries.push({ label: "Réparer l'aperçu", onClick: () => pipeline.requestManualMigration(p.id) });
      else if (p.proxyOversized) entries.push({ label: "Alléger l'aperçu", onClick: () => pipeline.requestManualMigration(p.id) });
      if (!isRef) {
        if (entries.length) entries.push('separator');
        entries.push({ label: 'Utiliser comme référence', onClick: () => dispatch({ type: 'useAsReference', photo: p, visible: visibleRef.current }) });
        entries.push({
          label: 'Ajouter à mes références',
          onClick: () =>
            void invoke('photo_set_is_reference', { photoId: p.id, isReference: true }).then(
              () => data.patchPhoto(p.id, { isReference: true }),
              (e: unknown) => onError(errorText(e)),
            ),
        });
        entries.push('separator');
        entries.push(...look.menuEntries(p));
        entries.push('separator');
        entries.push(libRef.current.moveEntry(p, displayedReal));
        entries.push({ label: 'Dupliquer (copie virtuelle)', onClick: () => void duplicate(p) });
      }
      entries.push('separator');
      entries.push({ label: 'Tout exporter', onClick: () => void exportDisplayed() });
      if (patientId && !isRef) entries.push({ label: 'Image de profil', onClick: () => setProfileFrom(p) });
      if (!isRef) entries.push({ label: 'Créer un cas clinique', onClick: () => setCaseFrom(displayedReal.some((x) => x.id === p.id) ? displayedReal : [p]) });
      entries.push('separator');
      entries.push({ label: 'Régénérer la vignette', onClick: () => void regeneratePhotoThumbnail(p.id) });
      entries.push({ label: 'Régénérer toutes les vignettes', onClick: () => void regenerateAll(visibleRef.current) });
      entries.push('separator');
      const inMulti = selRef.current.viewMode === 'multi' && selRef.current.slots.some((s) => s.id === p.id);
      entries.push({
        label: 'Supprimer la sélection',
        danger: true,
        onClick: () => void deletePhotos(inMulti ? selRef.current.slots : [p], true),
      });
      if (visibleRef.current.some(isRealPhoto)) entries.push({ label: 'Tout supprimer', danger: true, onClick: () => void deleteAll() });
      return entries;
    },
    [sel.references, pipeline, dispatch, data, onError, duplicate, exportDisplayed, regenerateAll, deletePhotos, deleteAll, patientId, look.menuEntries, displayedReal, boardMenu],
  );

  /** The viewer's own entries of a photo's menu: the clipboard copy. */
  const viewerMenu = useCallback((p: PhotoRecord): MenuEntry[] => [...boardMenu(p), ...copyMenuEntries(p)], [boardMenu]);

  // ---- profile picture cut from a photo -------------------------------------------
  const [profileFrom, setProfileFrom] = useState<PhotoRecord | null>(null);
  // ---- a clinical case made of the photos shown -------------------------------------
  const [caseFrom, setCaseFrom] = useState<PhotoRecord[] | null>(null);

  // ---- notes --------------------------------------------------------------------
  const [notesFor, setNotesFor] = useState<string | null>(null);
  // An open note follows the current photo when the current photo changes
  // (the notes button of another photo opens that photo's note).
  const notesCurrent = useRef(sel.currentId);
  useEffect(() => {
    if (notesCurrent.current === sel.currentId) return;
    notesCurrent.current = sel.currentId;
    setNotesFor((n) => (n && sel.currentId ? sel.currentId : n));
  }, [sel.currentId]);
  const viewerBox = useRef<HTMLDivElement>(null);
  const notesPhoto = notesFor ? byId.get(notesFor) ?? null : null;
  const notesAnchor = () => {
    const r = viewerBox.current?.getBoundingClientRect();
    return { left: r?.left ?? 0, top: r?.top ?? 0, width: r?.width ?? 800, height: r?.height ?? 600, multi: sel.viewMode === 'multi' };
  };

  // ---- white-balance and level picks from the viewer ----------------------------
  const pickSeq = useRef(0);
  const onPixelPick = useCallback((rgb: { r: number; g: number; b: number }) => {
    pickSeq.current += 1;
    setLastPick({ ...rgb, seq: pickSeq.current });
  }, []);

  // ---- rendering ------------------------------------------------------------------
  if (data.loading)
    return (
      <div className="se-root" data-testid="session-editor" data-loading="true">
        <div className="se-loading" role="status">
          <div className="spinner" />
          <div>Chargement de la séance...</div>
        </div>
      </div>
    );

  const multi = sel.viewMode === 'multi';
  const multiViewIds = multi ? slots.map((s) => s.id) : [];
  const currentBoardIds = current ? boardSourceIds(boardSources, current.id) : null;
  const shownBoard = lib.board && fromLibrary ? (data.photos.find((p) => p.id === lib.board!.boardId) ?? null) : null;
  const multiSelectedSet = new Set(sel.multiSelected);
  const references = sel.references;
  const stripItems = visible.filter((p) => !references.some((r) => r.id === p.id));
  const showHeader = !fullscreen || reveal.showHeader;
  const showSidebar = !fullscreen || reveal.showSidebar;
  const width = sidebarW ?? DEFAULT_SIDEBAR;
  const patientName = (params.patientName as string | undefined) ?? null;
  const patientNames = { nom: params.patientNom ?? null, prenom: params.patientPrenom ?? null };
  // The library grid (with the preview pane around the viewer) takes the viewer area.
  const libGrid = lib.gridShown && !fullscreen;
  const libHeader = lib.header(current);
  const libArea = (viewer: JSX.Element) =>
    libGrid
      ? lib.renderArea(viewer, {
          visible,
          currentId: sel.currentId,
          multiSelectedIds: multiSelectedSet,
          multiViewIds,
          onRate: (p: PhotoRecord, r: number) => void rate(p, r),
          onColor: (p: PhotoRecord, c: ColorKey) => void colour(p, c),
          onLabelChanged: (photoId: string, l: { labelId: string | null; labelText: string | null }) => lib.patchPhoto(photoId, l),
          notesPhotoId: notesFor,
          onToggleNotes: (id: string) => setNotesFor((n) => (n === id ? null : id)),
          contextMenu,
          sentTooltips,
        })
      : viewer;

  return (
    <div className={`se-root${fullscreen ? ' se-fullscreen' : ''}`} data-testid="session-editor" data-session-id={sessionId ?? ''}>
      <SessionHeader
        hidden={!showHeader}
        patientId={libHeader ? libHeader.patientId : patientId}
        sessionPatient={!libHeader}
        patientName={libHeader ? libHeader.patientName : patientName}
        patientNames={libHeader ? (libHeader.patientNames ?? null) : patientNames}
        title={libHeader ? libHeader.title : title}
        onTitleSave={saveTitle}
        sessionId={libHeader ? null : sessionId}
        specialtyId={specialtyId}
        onSpecialtyChange={(id) => void changeSpecialty(id)}
        onQuickSession={(c) => void chooseQuickSession(c)}
        libraryReturnLabel={lib.returnLabel}
        onReturnToLibrary={lib.onReturn}
        onBack={() => void leave()}
        canUndo={handle.canUndo}
        canRedo={handle.canRedo}
        onUndo={() => void undo()}
        onRedo={() => void redo()}
        onReset={() => void reset()}
        toolbar={
          current ? (
            <>
              {comparison ? cmp.toolbar : crop.toolbar}
              {drawing.toolbarButton}
              {healing.toolbarButton}
            </>
          ) : null
        }
        beforeAfter={beforeAfter}
        onBeforeAfter={duo.toggle}
        canBeforeAfter={!!current && (!multi || slots.length === 2)}
        comparisonButtons={cmp.headerButton}
        comparisonOn={comparison}
        rightButtons={
          <button type="button" title="Images de référence (R)" aria-label="Images de référence (R)" onClick={gallery.open}>
            <BookImage size={15} /> Références
          </button>
        }
        scenarioAvailable={!!sessionId && !virtualPhotos}
        scenarioMode={scenarioMode}
        onScenarioMode={() => void toggleScenarioMode()}
        captureBadge={tab === 'capture' ? null : captureBadgeLabel(capture.active, capture.method)}
        onTrash={() => void openTrash()}
        displayedCount={displayedReal.length}
        onExport={() => void exportDisplayed()}
        tablet={{ entry: tablet.menuEntry, dot: tablet.dot }}
        onLab={() => setLabPhotos(displayedReal.map((p) => ({ ...p, patientName: params.patientName ?? p.patientName ?? null })))}
        onColleague={sendOffer ? () => setColleague({ offer: sendOffer, photoIds: displayedReal.map((p) => p.id) }) : undefined}
        push={
          push.button
            ? { label: push.button.label, count: displayedReal.length, sending: push.sending, onSend: () => void push.send(displayedReal.map((p) => p.id)) }
            : null
        }
      />
      <div className="se-body">
        <div className="se-viewer" ref={viewerBox}>
          <div className="cap-card-host" ref={setGalleryElement} hidden={!galleryShown} />
          {galleryShown ? null : libArea(scenarioMode && scen.grid ? (
            scen.grid
          ) : cmp.viewerProps ? (
            <ComparisonViewer {...cmp.viewerProps} bgColor={bgColor} onProxyMissing={(p: PhotoRecord) => pipeline.startProxyCheck(p)} />
          ) : duo.pair && byId.get(duo.pair.before) && byId.get(duo.pair.after) ? (
            <BeforeAfterDuo
              before={byId.get(duo.pair.before)!}
              after={byId.get(duo.pair.after)!}
              sharedHandle={handle}
              sharedPhotoId={current?.id ?? null}
              bgColor={bgColor}
            />
          ) : multi ? (
            <MultiView
              slots={slots}
              visible={visible}
              activeIndex={sel.activeSlot}
              onActivate={(i: number) => dispatch({ type: 'slotClick', index: i })}
              onRemove={(i: number) => {
                const p = slots[i];
                if (p) dispatch({ type: 'toggleMulti', photo: p, visible: visibleRef.current });
              }}
              activeHandle={viewerHandle}
              onVisibleRect={(photoId: string, r: VisibleRect | null) =>
                setVisibleRects((m) => {
                  const next = { ...m };
                  if (r) next[photoId] = r;
                  else delete next[photoId];
                  return next;
                })
              }
              onEditedThumbnail={(photoId: string, url: string) => setEditedThumbs((m) => ({ ...m, [photoId]: url }))}
              onProxyMissing={(p: PhotoRecord) => pipeline.startProxyCheck(p)}
              menuEntriesFor={viewerMenu}
              viewResetSeq={paneResetSeq}
              bgColor={bgColor}
              fullscreen={fullscreen}
              activeTool={viewerTool}
              activeCropping={crop.cropping}
            />
          ) : (
            <SessionPhotoViewer
              photo={current}
              handle={viewerHandle}
              sectionVisibility={sectionVisibility}
              beforeAfter={beforeAfter}
              showHistogram={tab === 'edition'}
              onHistogram={setHistogram}
              onVisibleRect={(r: VisibleRect | null) => setVisibleRects(current && r ? { [current.id]: r } : {})}
              onProxyMissing={(p: PhotoRecord) => pipeline.startProxyCheck(p)}
              wbPicking={picker !== null}
              onPixelPick={onPixelPick}
              bgColor={bgColor}
              onBgColorChange={changeBg}
              loupe={loupe}
              grid={grid}
              onDeletePhoto={(p: PhotoRecord) => void deletePhotos([p], true)}
              onSetProfilePicture={patientId ? (p: PhotoRecord) => setProfileFrom(p) : undefined}
              extraMenuEntries={current ? viewerMenu(current) : undefined}
              fullscreen={fullscreen}
              tool={viewerTool}
              cropping={crop.cropping}
              hideGrid={crop.hideViewerGrid}
              drawing={drawing.drawing}
              onGeometry={tablet.onGeometry}
              neighbours={neighbours}
            />
          ))}
          {!fullscreen && !libGrid && !scenarioMode && !multi && current && currentBoardIds && (
            <button type="button" className="se-board-photos" title={BOARD_TEXT.buttonTitle} onClick={() => openBoardOf(current)}>
              <Layers size={15} /> {boardEntryLabel(currentBoardIds.length)}
            </button>
          )}
          <ProxyOverlay show={pipeline.overlay} />
          {fullscreen && <div className="se-fs-hint">{FULLSCREEN_HINT}</div>}
          {!fullscreen && !libGrid && !galleryShown && !scenarioMode && current && !multi && (
            <div className="se-viewer-tools">
              <button type="button" className={grid.visible ? 'selected' : ''} title="Grille de composition (G)" onClick={() => setGridOpen((o) => !o)}>
                Grille
              </button>
              <button type="button" className={loupe.enabled ? 'selected' : ''} title="Loupe" onClick={() => setLoupe((l) => ({ ...l, enabled: !l.enabled }))}>
                Loupe
              </button>
              {gridOpen && <GridPanel settings={grid} onChange={setGrid} onClose={() => setGridOpen(false)} />}
            </div>
          )}
        </div>
        {showSidebar && (
          <aside className="se-sidebar" style={{ width }}>
            <div
              className="se-handle"
              title="Tirer pour régler la largeur du panneau. Double clic : largeur d'origine"
              onPointerDown={startResize}
              onDoubleClick={() => {
                setSidebarW(null);
                storageRemove(SIDEBAR_KEY);
              }}
            />
            <div className="se-tabs" role="tablist">
              {(
                [
                  ['edition', 'Édition'],
                  ['capture', 'Capture'],
                  ['library', 'Bibliothèque'],
                  ...(sessionId ? [['scenario', 'Scénario']] : []),
                ] as [SidebarTab, string][]
              ).map(([key, label]) => (
                <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => {
                    if (key === 'scenario') cmp.stop();
                    lib.changeTab(key, current);
                  }}>
                  {label}
                </button>
              ))}
            </div>
            <div className="se-tab-body">
              {tab === 'edition' &&
                (cmp.panel ? (
                  cmp.panel
                ) : toolPanel ? (
                  toolPanel
                ) : loupe.enabled ? (
                  <LoupePanel
                    size={loupe.size}
                    zoom={loupe.zoom}
                    onSizeChange={(size) => setLoupe((l) => ({ ...l, size }))}
                    onZoomChange={(zoom) => setLoupe((l) => ({ ...l, zoom }))}
                    onClose={() => setLoupe((l) => ({ ...l, enabled: false }))}
                  />
                ) : (
                  <>
                    {duo.pair ? (
                      <DuoSidebar before={byId.get(duo.pair.before) ?? null} after={byId.get(duo.pair.after) ?? null} onSwap={duo.swap} />
                    ) : (
                    <AdjustmentsPanel
                      photo={current}
                      handle={handle}
                      histogram={histogram}
                      picker={picker}
                      onPickerChange={setPicker}
                      lastPick={lastPick}
                      sectionVisibility={sectionVisibility}
                      onSectionVisibilityChange={setSectionVisibility}
                      presetToolbar={<PresetToolbar handle={handle} photoId={current && isRealPhoto(current) ? current.id : null} />}
                      layers={masks.layersPanel}
                      zone={masks.zone}
                    />
                    )}
                    <FilterRow
                      filter={{ colors: filter.colors as ColorKey[], minRating: filter.minRating }}
                      stats={stats}
                      onChange={(f: { colors: ColorKey[]; minRating: number }) => setFilter({ ...EMPTY_FILTER, colors: f.colors, minRating: f.minRating })}
                    />
                  </>
                ))}
              {tab === 'library' && lib.panel}
              <SessionCaptureTab
                visible={tab === 'capture'}
                sessionId={sessionId}
                patientId={patientId}
                patientName={patientName ?? undefined}
                initialMethod={(params.acquisitionMethod as string | undefined) ?? null}
                photos={data.photos}
                scenario={data.scenario}
                guide={data.guide}
                onError={onError}
                reload={data.reload}
                pendingRef={capturePending}
                galleryHost={galleryHost}
                onCaptureState={onCaptureState}
              />
              {tab === 'scenario' && scen.panel}
            </div>
          </aside>
        )}
      </div>
      {!fullscreen && !libGrid && (
        <div className="se-strip">
          <Filmstrip
            items={stripItems}
            references={references}
            totalCount={sorted.length}
            filtered={visible.length !== sorted.length}
            currentId={sel.currentId}
            multiSelectedIds={multiSelectedSet}
            multiViewIds={multiViewIds}
            editedThumbnail={(current && (editedThumbs[current.id] ?? handle.editThumbnails[handle.historySequence])) || null}
            editedThumbnailPhotoId={handle.loaded ? (current?.id ?? null) : null}
            visibleRects={visibleRects}
            regenProgress={regen}
            progressive={progressive}
            scenarioMode={scenarioMode}
            sentTooltips={sentTooltips}
            captureMode={tab === 'capture'}
            onSelect={(p: PhotoRecord, mods: { ctrl: boolean; shift: boolean }) =>
              dispatch({
                type: 'click',
                photo: p,
                ctrl: mods.ctrl,
                shift: mods.shift,
                visible: visibleRef.current,
                photos: sortedRef.current,
                lockedId: cmpRef.current.lockedId,
                scenarioHasSteps: !!data.scenario?.steps.length,
              })
            }
            onBackgroundClick={() => {
              const s = selRef.current;
              const next: SelectionState = { ...s, multiSelected: [], currentId: null, slots: [], activeSlot: 0, viewMode: s.viewMode === 'scenario' ? 'scenario' : 'single' };
              selRef.current = next;
              setSel(next);
            }}
            onRate={(p: PhotoRecord, r: number) => void rate(p, r)}
            onColor={(p: PhotoRecord, c: ColorKey) => void colour(p, c)}
            onLabelChanged={(photoId: string, l: { labelId: string | null; labelText: string | null }) => lib.patchPhoto(photoId, l)}
            libraryMode={lib.stripMode}
            notesPhotoId={notesFor}
            onToggleNotes={(id: string) => setNotesFor((n) => (n === id ? null : id))}
            contextMenu={contextMenu}
            onReferenceClick={(ref: PhotoRecord) => dispatch({ type: 'referenceClick', ref, visible: visibleRef.current })}
            onRemoveReference={(ref: PhotoRecord) => dispatch({ type: 'removeReference', id: ref.id })}
            onDropReferenceImages={gallery.addImages}
            roles={mergeRoles(cmp.roles, duo.roles, look.roles)}
            onItemDoubleClick={openBoardOf}
            onThumbnailUnreadable={recheckThumbnail}
            pinnedBoard={
              lib.board && fromLibrary
                ? {
                    count: lib.board.sourceIds.length,
                    title: shownBoard ? photoDisplayName(shownBoard) : undefined,
                    thumbnail: shownBoard ? (shownBoard.cachedThumbnailPath || shownBoard.thumbPath || shownBoard.proxyPath || null) : null,
                    onClick: lib.selectBoardPhotos,
                    onClose: () => lib.closeBoard(),
                  }
                : null
            }
          />
        </div>
      )}
      {notesPhoto && (
        <PhotoNotesDialog
          key={notesPhoto.id}
          photo={notesPhoto}
          anchor={notesAnchor()}
          onClose={() => setNotesFor(null)}
          onHasMetadataChange={(id: string, has: boolean) => lib.patchPhoto(id, { hasMetadata: has })}
        />
      )}
      {copyDialog.dialog}
      {profileFrom && patientId && (
        <ProfilePictureDialog
          patientId={patientId}
          initialPhotoPath={profileFrom.proxyPath || profileFrom.rawPath || null}
          sourcePhotoId={profileFrom.id}
          onClose={() => setProfileFrom(null)}
          onSaved={() => setProfileFrom(null)}
        />
      )}
      {crop.dialogs}
      {masks.dialogs}
      {healing.dialogs}
      {drawing.dialogs}
      {tablet.dialog}
      {cmp.dialogs}
      {lib.dialogs}
      {placementFor && data.scenario && sessionId && byId.get(placementFor) && (
        <SlotPlacementDialog
          photo={byId.get(placementFor)!}
          steps={data.scenario.steps}
          photos={data.photos}
          onClose={() => setPlacementFor(null)}
          onPlace={(stepId) => {
            const id = placementFor;
            setPlacementFor(null);
            void scen.place(id, stepId);
          }}
        />
      )}
      {caseFrom && (
        <CaseDialog
          photos={caseFrom as TrayPhoto[]}
          editing={null}
          shownSessionSpecialty={specialtyId}
          onClose={() => setCaseFrom(null)}
          onSaved={() => setCaseFrom(null)}
        />
      )}
      {labPhotos && <LabSendPanel photos={labPhotos} onClose={() => setLabPhotos(null)} />}
      {colleague && <OpenSendDialog offer={colleague.offer} photoIds={colleague.photoIds} proposedTitle="" onClose={() => setColleague(null)} />}
      {look.dialog}
      {gallery.element}
      <ProxyRepairDialog
        state={pipeline.proxyCheck}
        photo={pipeline.proxyCheck?.photoId ? (byId.get(pipeline.proxyCheck.photoId) ?? null) : null}
        onClose={pipeline.closeProxyCheck}
        onRetry={pipeline.retryProxyCheck}
        onDeleteEntry={() => {
          const id = pipeline.proxyCheck?.photoId;
          pipeline.closeProxyCheck();
          const p = id ? byId.get(id) : null;
          if (p) void deletePhotos([p], false);
        }}
      />
    </div>
  );
}
