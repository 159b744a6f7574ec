// The library inside the session screen: the photo source, the grid with its
// preview pane in the viewer area, the filter panel of the library tab, the
// header texts, opening a photo's session or patient, capture for the library
// patient, and moving photos to another patient with what follows the move.
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type ReactNode } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../../foundation/storage';
import { toast } from '../../foundation/toast';
import { useAuth } from '../../app/auth/AuthContext';
import { useCatalog } from '../../app/catalog/CatalogContext';
import type { EditorParams } from '../../app/navigation';
import { useNavigation } from '../../app/navigationContext';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import { defaultSessionTitle } from '../../patient/patientService';
import { useSpecialites } from '../../specialties/hooks';
import type { MenuEntry } from '../menu';
import type { PatientNames } from '../../shared/patientName';
import type { SelectionAction, SelectionState } from '../rules/selection';
import { isRealPhoto, type ColorKey, type PhotoRecord, type SidebarTab } from '../types';
import type { Mods } from '../filmstrip/FilmstripItem';
import type { LabelChange } from '../filmstrip/LabelEditor';
import { initialLibraryFilters, type GalleryPhoto } from './libraryRules';
import {
  buildLibraryMenuItems,
  groupingFrom,
  isBoardPhoto,
  LIBRARY_KEYS,
  paneCompositionPhotos,
  libraryHeaderTexts,
  paneOpenFrom,
  patientFullName,
  photoNames,
  photoPatient,
  splitFrom,
  threadStep,
  tileSizeFrom,
  type TileSize,
} from './libraryView';
import { useLibrary, type LibrarySnapshot } from './useLibrary';
import { BOARD_TEXT, boardSelection, enterBoard, leaveBoard, readBoardView, type BoardView } from './boardView';
import { usePatientThread } from './usePatientThread';
import { LibraryGrid } from './LibraryGrid';
import { LibraryArea, LibraryPaneFooter, LibraryPaneHeader, LibraryPreviewPane } from './LibraryPreviewPane';
import { LibraryFilterPanel } from './LibraryFilterPanel';
import { MovePhotosDialog, type MoveDone } from './MovePhotosDialog';
import { CompositionBand } from '../../cases/CompositionBand';
import { addPhotos, caseTrayMemory, togglePhoto, type TrayPhoto } from '../../cases/caseRules';

export type PhotoSource = 'session' | 'library';

export const LIBRARY_RETURN_LABEL = 'Revenir à la bibliothèque';

/** Whether the library the screen returns to was showing a board's photos. */
function returnsToBoard(params: EditorParams): boolean {
  const snap = (params as { librarySnapshot?: { snapshot?: { board?: unknown } } }).librarySnapshot?.snapshot;
  return !!readBoardView(snap?.board);
}

/** The signed-in user's id, or null (the screen may be shown without the sign-in provider). */
function useUserId(): string | null {
  try {
    return useAuth().user?.id ?? null;
  } catch {
    return null;
  }
}
function useRefreshStats(): (() => Promise<void>) | null {
  try {
    return useCatalog().refreshStats;
  } catch {
    return null;
  }
}

interface SessionRecord {
  id: string;
  title?: string | null;
  capturedAt?: string | null;
  specialtyId?: string | null;
  scenarioId?: string | null;
}

export interface LibraryScreenOptions {
  params: EditorParams;
  restoreState: unknown;
  /** The screen's current photo id. */
  currentId: string | null;
  sessionId: string | null;
  patientId: string | null;
  virtual: boolean;
  tab: SidebarTab;
  setTab: (t: SidebarTab) => void;
  dispatch: (a: SelectionAction) => unknown;
  selRef: MutableRefObject<SelectionState>;
  setSelection: (s: SelectionState) => void;
  patchSessionPhoto: (id: string, patch: Partial<PhotoRecord>) => void;
  /** Writes the pending develop settings before leaving. */
  flush: () => Promise<void>;
}

/** What the screen hands the grid at render time (its own callbacks and selection). */
export interface GridRenderContext {
  visible: PhotoRecord[];
  currentId: string | null;
  multiSelectedIds: ReadonlySet<string>;
  multiViewIds: readonly string[];
  onRate: (p: PhotoRecord, r: number) => void;
  onColor: (p: PhotoRecord, c: ColorKey) => void;
  onLabelChanged: (id: string, l: LabelChange) => void;
  notesPhotoId: string | null;
  onToggleNotes: (id: string) => void;
  /** The filmstrip's entries of a photo's menu. */
  contextMenu: (p: PhotoRecord) => MenuEntry[];
  sentTooltips?: Readonly<Record<string, string>>;
}

export function useLibraryScreen(o: LibraryScreenOptions) {
  const nav = useNavigation();
  const { showDialog } = useMessageDialog();
  const userId = useUserId();
  const refreshStats = useRefreshStats();
  const { specialities } = useSpecialites();
  const opts = useRef(o);
  opts.current = o;

  const snap = (o.restoreState && typeof o.restoreState === 'object' ? o.restoreState : null) as { sessionId?: string | null; library?: LibrarySnapshot; selectedPhotoId?: string | null; board?: unknown } | null;
  const sameSession = !!snap && (snap.sessionId ?? null) === o.sessionId;
  const restored = sameSession ? (snap!.library ?? null) : null;
  // A board's photos being looked at; brought back with the screen's snapshot.
  const [board, setBoard] = useState<BoardView | null>(() => (sameSession ? readBoardView(snap!.board) : null));
  const [source, setSource] = useState<PhotoSource>(() =>
    o.params.initialTab === 'library' || (!o.sessionId && !o.virtual) || board || (restored && (snap as { sidebarTab?: string }).sidebarTab === 'library') ? 'library' : 'session',
  );
  const libraryOpen = o.tab === 'library';
  useEffect(() => {
    if (libraryOpen) setSource('library');
  }, [libraryOpen]);
  useEffect(() => {
    if (o.tab === 'scenario') setSource('session');
  }, [o.tab]);

  const [initialFilters] = useState(() =>
    initialLibraryFilters({
      libraryPatientId: o.params.initialLibraryPatientId ?? null,
      sessionPatientId: o.patientId,
      initialSpecialtyId: o.params.initialSpecialtyId ?? null,
    }),
  );
  const library = useLibrary({
    active: libraryOpen || !!board,
    initialFilters,
    restore: restored,
    restoreSelectedId: snap?.selectedPhotoId ?? null,
    initialPhotoIds: board?.sourceIds ?? null,
  });

  // ---- settings in local storage ----------------------------------------------------
  const [paneOpen, setPaneOpen] = useState(() => paneOpenFrom(storageGet(LIBRARY_KEYS.pane)));
  const [tileSize, setTileSize] = useState<TileSize>(() => tileSizeFrom(storageGet(LIBRARY_KEYS.tile)));
  const [grouping, setGrouping] = useState(() => groupingFrom(storageGet(LIBRARY_KEYS.group)));
  const [split, setSplit] = useState<number | null>(() => splitFrom(storageGet(LIBRARY_KEYS.split)));
  const changePane = useCallback((open: boolean) => {
    setPaneOpen(open);
    storageSet(LIBRARY_KEYS.pane, open ? 'open' : 'closed');
  }, []);
  const changeTile = (s: TileSize) => {
    setTileSize(s);
    storageSet(LIBRARY_KEYS.tile, s);
  };
  const changeGrouping = (on: boolean) => {
    setGrouping(on);
    storageSet(LIBRARY_KEYS.group, on ? 'patient' : 'none');
  };
  const changeSplit = (v: number | null) => {
    setSplit(v);
    if (v === null) storageRemove(LIBRARY_KEYS.split);
    else storageSet(LIBRARY_KEYS.split, String(v));
  };

  const [statsToken, setStatsToken] = useState(0);
  /** The grid takes the viewer area (the screen shows the viewer alone in full screen). */
  const gridShown = libraryOpen;

  /** Rating, colour and label changes land in both lists; the counts are read again. */
  const patchPhoto = useCallback(
    (id: string, patch: Partial<PhotoRecord>) => {
      opts.current.patchSessionPhoto(id, patch);
      library.patchPhoto(id, patch);
      if ('rating' in patch || 'colorLabel' in patch || 'labelId' in patch || 'labelText' in patch) setStatsToken((n) => n + 1);
    },
    [library],
  );

  // ---- the screen's snapshot ----------------------------------------------------------
  const boardRef = useRef(board);
  boardRef.current = board;
  /** The library part of the screen's snapshot (while the library tab is open), and the board view. */
  const snapshotPart = useCallback(
    () => ({ ...(opts.current.tab === 'library' ? { library: library.snapshot() } : {}), ...(boardRef.current ? { board: boardRef.current } : {}) }),
    [library],
  );
  const screenSnapshot = useCallback(() => {
    const s = opts.current.selRef.current;
    return {
      sessionId: opts.current.sessionId,
      selectedPhotoId: s.currentId,
      viewMode: s.viewMode,
      sidebarTab: opts.current.tab,
      multiViewPhotoIds: s.slots.map((x) => x.id),
      multiSelectedPhotoIds: s.multiSelected,
      activeSlotIndex: s.activeSlot,
      ...snapshotPart(),
    };
  }, [snapshotPart]);

  // ---- a composite board's photos ------------------------------------------------------
  // Entering saves the filters and shows the library on the board's photos
  // alone; once they are all loaded they are selected (the first 16 in the
  // multi-view). Leaving brings the filters back and selects the board.
  const boardPending = useRef(!!board && !snap?.selectedPhotoId);
  const openBoard = useCallback(
    (boardId: string, sourceIds: string[]) => {
      const c = opts.current;
      const entered = enterBoard(boardId, sourceIds, boardRef.current ? boardRef.current.savedFilters : library.filters);
      boardPending.current = true;
      setBoard(entered.view);
      library.setFilters(entered.filters);
      setSource('library');
      changePane(true);
      c.setTab('library');
    },
    [library, changePane],
  );
  const selectBoardPhotos = useCallback(() => {
    const b = boardRef.current;
    if (!b) return;
    const next = boardSelection(b, library.photos, opts.current.selRef.current.references);
    if (next) opts.current.setSelection(next);
    else boardPending.current = true;
  }, [library.photos]);
  useEffect(() => {
    if (!board || !boardPending.current || !library.loaded) return;
    const next = boardSelection(board, library.photos, opts.current.selRef.current.references);
    if (!next) return;
    boardPending.current = false;
    opts.current.setSelection(next);
  }, [board, library.loaded, library.photos]);
  const closeBoard = useCallback(
    (selectBoard = true) => {
      const b = boardRef.current;
      if (!b) return;
      const left = leaveBoard(b, opts.current.selRef.current.references);
      boardPending.current = false;
      setBoard(null);
      library.setFilters(left.filters);
      setSource('session');
      opts.current.setSelection(selectBoard ? left.selection : { ...left.selection, currentId: null });
      opts.current.setTab('edition');
    },
    [library],
  );

  // ---- opening from the library -------------------------------------------------------
  const selectSingle = useCallback((id: string) => {
    const s = opts.current.selRef.current;
    opts.current.setSelection({ ...s, currentId: id, viewMode: 'single', slots: [], activeSlot: 0, multiSelected: [] });
  }, []);

  const openSession = useCallback(
    async (p: GalleryPhoto) => {
      const c = opts.current;
      if (c.sessionId && p.sessionId === c.sessionId) {
        setSource('session');
        selectSingle(p.id);
        c.setTab('edition');
        changePane(true);
        return;
      }
      let rec: SessionRecord | null = null;
      try {
        const list = await invoke<SessionRecord[]>('session_list_by_patient', { patientId: p.patientId });
        rec = (Array.isArray(list) ? list : []).find((s) => s.id === p.sessionId) ?? null;
      } catch (e) {
        logger.warn('[SessionEditor] Lecture de la séance impossible:', errorText(e));
      }
      await c.flush();
      nav.openSessionFromEditor({
        id: p.sessionId ?? undefined,
        patientId: p.patientId ?? null,
        patientType: p.patientType === 'external' ? 'external' : 'internal',
        ...photoNames(p),
        title: (rec?.title ?? p.sessionTitle) || undefined,
        date: (rec?.capturedAt ?? p.sessionDate) || undefined,
        specialtyId: rec?.specialtyId ?? null,
        scenarioId: rec?.scenarioId ?? null,
        initialPhotoId: p.id,
        initialTab: 'edition',
        acquisitionMethod: c.params.acquisitionMethod,
        fromLibrary: true,
        librarySnapshot: { session: c.params, snapshot: screenSnapshot() },
      });
    },
    [nav, screenSnapshot, selectSingle, changePane],
  );

  const openPatient = useCallback(
    async (p: GalleryPhoto) => {
      if (!p.patientId) return;
      await opts.current.flush();
      nav.openPatientFromEditor(p.patientId, p.patientType === 'external' ? 'external' : 'internal', { ...screenSnapshot(), fromLibrary: true });
    },
    [nav, screenSnapshot],
  );

  // ---- capture for the library patient ----------------------------------------------------
  const captureFor = useCallback(
    async (patientId: string, photo: GalleryPhoto | null) => {
      const c = opts.current;
      try {
        const fromList = library.photos.find((x) => x.patientId === patientId && (x.patientName ?? '').trim());
        let names = photoNames(photo ?? fromList ?? {});
        if (!names.patientName) {
          const pat = await invoke<{ nom?: string; prenom?: string }>('patient_get', { id: patientId });
          names = { patientName: patientFullName(pat), patientNom: pat?.nom ?? null, patientPrenom: pat?.prenom ?? null };
        }
        const sessions = await invoke<SessionRecord[]>('session_list_by_patient', { patientId });
        let id = photo && !isBoardPhoto(photo) ? (photo.sessionId ?? null) : null;
        let rec = id ? ((Array.isArray(sessions) ? sessions : []).find((s) => s.id === id) ?? null) : null;
        if (!id) {
          const title = defaultSessionTitle();
          id = await invoke<string>('session_create', { params: { patientId, title } });
          rec = { id, title, capturedAt: new Date().toISOString() };
        }
        await c.flush();
        nav.openSessionFromEditor({
          id,
          patientId,
          ...names,
          title: (rec?.title ?? photo?.sessionTitle) || undefined,
          date: (rec?.capturedAt ?? photo?.sessionDate) || undefined,
          specialtyId: rec?.specialtyId ?? null,
          scenarioId: rec?.scenarioId ?? null,
          initialTab: 'capture',
          acquisitionMethod: c.params.acquisitionMethod,
          fromLibrary: true,
          librarySnapshot: { session: c.params, snapshot: screenSnapshot() },
        });
      } catch (e) {
        logger.error('[SessionEditor] Capture sur le patient de la Bibliothèque:', errorText(e));
        showDialog({ title: 'Capture', type: 'error', message: `Capture impossible sur ce patient : ${errorText(e)}` });
      }
    },
    [library.photos, nav, screenSnapshot, showDialog],
  );

  /** The tabs go through here: "capture" from the library source may open another patient's session. */
  const changeTab = useCallback(
    (t: SidebarTab, current: PhotoRecord | null) => {
      const c = opts.current;
      if (t === 'capture' && source === 'library') {
        const cur = current && !current.isSystemRef ? (current as GalleryPhoto) : null;
        const target = library.filters.patientId ?? cur?.patientId ?? null;
        if (target && target !== c.patientId) {
          void captureFor(target, cur && cur.patientId === target ? cur : null);
          return;
        }
        if (!target && !c.sessionId) {
          showDialog({
            title: 'Aucune séance ouverte',
            type: 'info',
            message: (
              <>
                <p>
                  La capture a besoin d'une <strong>séance ouverte</strong> pour savoir où ranger les photos. Ici (vue « toutes les images »), aucune séance n'est sélectionnée.
                </p>
                <p>Ouvrez ou créez une séance depuis la gestion des patients, puis lancez la capture.</p>
              </>
            ),
            buttons: [{ label: 'Annuler', variant: 'secondary' }, { label: 'Aller à la gestion des patients', variant: 'primary', action: () => nav.leaveSessionEditor() }],
          });
          return;
        }
        if (target === c.patientId) setSource('session');
      }
      c.setTab(t);
    },
    [source, library.filters.patientId, captureFor, showDialog, nav],
  );

  // ---- moving photos -------------------------------------------------------------------------
  const [moving, setMoving] = useState<{ photos: PhotoRecord[] } | null>(null);
  const moveEntry = useCallback(
    (p: PhotoRecord, displayed: PhotoRecord[]): MenuEntry => ({
      label: 'Déplacer vers un autre patient...',
      onClick: () => {
        const real = displayed.filter(isRealPhoto);
        setMoving({ photos: real.some((x) => x.id === p.id) ? real : [p] });
      },
    }),
    [],
  );
  const afterMove = useCallback(
    async (r: MoveDone, photos: PhotoRecord[]) => {
      const c = opts.current;
      setMoving(null);
      if (r.warning) toast({ title: 'Photos déplacées', description: r.warning, variant: 'destructive' });
      void refreshStats?.().catch(() => undefined);
      library.removePhotos(photos.map((p) => p.id));
      setStatsToken((n) => n + 1);
      // A session left without photos goes to the trash.
      const sources = [...new Set(photos.map((p) => p.sessionId ?? c.sessionId).filter((s): s is string => !!s))];
      for (const sid of sources) {
        if (sid === r.sessionId) continue;
        try {
          const left = await invoke<unknown[]>('photo_list_by_session', { sessionId: sid });
          if (Array.isArray(left) && left.length === 0) {
            await invoke('session_delete', { sessionId: sid });
            dispatchWindowEvent(WindowEvents.sessionDeleted, { sessionId: sid });
          }
        } catch (e) {
          logger.warn('[SessionEditor] séance vidée non supprimée :', errorText(e));
        }
      }
      await c.flush();
      nav.openSessionFromEditor({
        id: r.sessionId,
        patientId: r.patientId,
        patientName: r.patientName,
        title: r.sessionTitle ?? undefined,
        specialtyId: r.specialtyId,
        date: new Date().toISOString(),
        openKey: `${r.sessionId}:${Date.now()}`,
      });
    },
    [library, nav, refreshStats],
  );

  // ---- the band's "Planche": the export screen in board mode --------------------------------
  const openBandBoard = useCallback(
    async (photos: TrayPhoto[]) => {
      if (!photos.length) return;
      await opts.current.flush();
      nav.exportPhotos(
        photos.map((p) => ({ ...p, patientId: p.patientId ?? null, sourceSessionId: p.sessionId ?? null })),
        'planche',
        screenSnapshot(),
      );
    },
    [nav, screenSnapshot],
  );

  // ---- thread of the preview pane -----------------------------------------------------------
  const [threadStart, setThreadStart] = useState<string | null>(null);

  // ---- header ---------------------------------------------------------------------------------
  const header = useCallback(
    (current: PhotoRecord | null): { patientId: string | null; patientName: string; patientNames?: PatientNames | null; title: string } | null => {
      const f = library.filters;
      if (board && (libraryOpen || source === 'library'))
        return { patientId: o.patientId, patientName: o.params.patientName ?? '', patientNames: { nom: o.params.patientNom, prenom: o.params.patientPrenom }, title: BOARD_TEXT.header };
      if (libraryOpen) {
        const named = f.patientId ? library.photos.find((p) => p.patientId === f.patientId && (p.patientName ?? '').trim()) : null;
        const name = named?.patientName ?? (f.patientId && f.patientId === o.patientId ? (o.params.patientName ?? null) : null);
        const t = libraryHeaderTexts({
          patientFilter: f.patientId,
          patientName: name,
          specialtyNames: f.specialtyIds.map((id) => specialities.find((s) => s.id === id)?.label).filter((x): x is string => !!x),
        });
        return { patientId: f.patientId, patientName: named ? photoPatient(named).name || t.name : t.name, patientNames: named ? { nom: named.patientNom, prenom: named.patientPrenom } : null, title: t.title };
      }
      if (source === 'library' && !f.patientId && current && !current.isSystemRef) {
        const g = current as GalleryPhoto;
        return { patientId: g.patientId ?? null, patientName: photoPatient(g).name, patientNames: { nom: g.patientNom, prenom: g.patientPrenom }, title: g.sessionTitle ?? '' };
      }
      return null;
    },
    [board, libraryOpen, source, library.filters, library.photos, specialities, o.patientId, o.params.patientName, o.params.patientNom, o.params.patientPrenom],
  );

  // ---- rendering -----------------------------------------------------------------------------
  const libraryMenu = (p: GalleryPhoto): MenuEntry[] =>
    buildLibraryMenuItems(p, {
      patientFilter: library.filters.patientId,
      dayFilter: library.filters.capturedDay,
      onOpenPatient: () => void openPatient(p),
      onOpenSession: () => void openSession(p),
      onDrillPatient: () => p.patientId && library.drill('patientId', p.patientId),
      onDrillDay: (day) => library.drill('capturedDay', day),
    });

  const gridNav = useRef<{ order: GalleryPhoto[]; columns: number }>({ order: [], columns: 1 });

  const selectedPatient = o.currentId ? (library.photos.find((p) => p.id === o.currentId)?.patientId ?? null) : null;
  const thread = usePatientThread(libraryOpen && paneOpen ? selectedPatient : null, library.photos);

  // A plain function (not a component), so that the viewer inside keeps its state.
  const paneBody = (photo: GalleryPhoto, viewer: ReactNode) => {
    return (
      <LibraryPreviewPane
        head={
          <LibraryPaneHeader
            photo={photo}
            thread={thread}
            loading={thread.loading}
            actions={{
              onOpenPatient: () => void openPatient(photo),
              onOpenSession: () => void openSession(photo),
              onAddToComposition: () => {
                const s = opts.current.selRef.current;
                caseTrayMemory.set(addPhotos(caseTrayMemory.get(), paneCompositionPhotos(s.viewMode, s.slots as GalleryPhoto[], s.references, photo)));
              },
              onHide: () => changePane(false),
            }}
          />
        }
        viewer={viewer}
        foot={
          <LibraryPaneFooter
            photo={photo}
            thread={thread}
            startId={threadStart}
            onStep={(dir) => {
              const next = threadStep(thread.photos, photo.id, dir);
              if (!next) return;
              library.pull(next);
              opts.current.dispatch({ type: 'select', id: next.id });
            }}
            onStart={() => threadStart && opts.current.dispatch({ type: 'select', id: threadStart })}
            onRate={(n) => {
              void invoke('photo_set_rating', { photoId: photo.id, rating: n }).then(
                () => patchPhoto(photo.id, { rating: n }),
                (e: unknown) => {
                  logger.error('Erreur mise à jour rating:', errorText(e));
                  toast({ title: 'Note non enregistrée', description: errorText(e), variant: 'destructive' });
                },
              );
            }}
          />
        }
      />
    );
  };

  const renderArea = (viewer: ReactNode, g: GridRenderContext): ReactNode => {
    const current = g.currentId ? (g.visible.find((p) => p.id === g.currentId) as GalleryPhoto | undefined) : undefined;
    const grid = (
      <LibraryGrid
        visible={g.visible as GalleryPhoto[]}
        currentId={g.currentId}
        multiSelectedIds={g.multiSelectedIds}
        multiViewIds={g.multiViewIds}
        patientFilter={library.filters.patientId}
        dayFilter={library.filters.capturedDay}
        totalCount={library.totalCount}
        loading={library.loading}
        loaded={library.loaded}
        hasMore={library.hasMore}
        loadingMore={library.loadingMore}
        onLoadMore={() => void library.loadMore()}
        tileSize={tileSize}
        onTileSize={changeTile}
        grouping={grouping}
        onGrouping={changeGrouping}
        paneOpen={paneOpen}
        onTogglePane={() => changePane(!paneOpen)}
        onBackPatient={() => library.back('patientId')}
        onBackDay={() => library.back('capturedDay')}
        onDrillPatient={(id) => library.drill('patientId', id)}
        onSelect={(p: PhotoRecord, mods: Mods) => {
          setThreadStart(p.id);
          opts.current.dispatch({ type: 'click', photo: p, ctrl: mods.ctrl, shift: mods.shift, visible: g.visible, photos: g.visible });
        }}
        onDoubleClick={(p: PhotoRecord) => {
          setThreadStart(p.id);
          opts.current.dispatch({ type: 'select', id: p.id });
          changePane(true);
        }}
        onRate={g.onRate}
        onColor={g.onColor}
        onLabelChanged={g.onLabelChanged}
        notesPhotoId={g.notesPhotoId}
        onToggleNotes={g.onToggleNotes}
        contextMenu={(p) => [
          ...libraryMenu(p as GalleryPhoto),
          {
            label: caseTrayMemory.get().photos.some((x) => x.id === p.id) ? 'Retirer de la composition' : 'Ajouter à la composition',
            onClick: () => caseTrayMemory.set(togglePhoto(caseTrayMemory.get(), p as GalleryPhoto)),
          },
          ...g.contextMenu(p),
        ]}
        sentTooltips={g.sentTooltips}
        pendingScroll={library.pendingScroll}
        onScrollApplied={library.consumeScroll}
        registerPosition={library.registerPosition}
        onLayout={(l) => {
          gridNav.current = l;
        }}
        rememberedId={library.rememberedId}
        onRemembered={(id) => {
          library.consumeRemembered();
          if (id) {
            setThreadStart(id);
            opts.current.dispatch({ type: 'select', id });
          }
        }}
        autoSelect={paneOpen && !board}
      />
    );
    const showPane = paneOpen && !!current;
    const picked = (g.visible as GalleryPhoto[]).filter((p) => g.multiSelectedIds.has(p.id));
    return (
      <div style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}>
        <div style={{ flex: '1 1 auto', minHeight: 0, display: 'flex' }}>
          <LibraryArea grid={grid} pane={showPane && current ? paneBody(current, viewer) : null} split={split} onSplit={changeSplit} />
        </div>
        <CompositionBand
          onBoard={(photos) => void openBandBoard(photos)}
          selection={picked.length ? picked : current ? [current] : []}
          shownSessionSpecialty={(o.params.specialtyId as string | null | undefined) ?? null}
          onSelectPhoto={(id, ctrl) => opts.current.dispatch(ctrl ? { type: 'click', photo: { id } as PhotoRecord, ctrl: true, shift: false, visible: g.visible, photos: g.visible } : { type: 'select', id })}
        />
      </div>
    );
  };

  const panel = libraryOpen ? (
    <LibraryFilterPanel
      filters={library.filters}
      onChange={library.setFilters}
      userId={userId}
      refreshToken={statsToken}
      board={board ? { count: board.sourceIds.length, onReturn: () => closeBoard() } : null}
    />
  ) : null;

  const dialogs = moving ? (
    <MovePhotosDialog
      photoIds={moving.photos.map((p) => p.id)}
      currentPatientId={(moving.photos[0]?.patientId as string | null | undefined) ?? o.patientId}
      onClose={() => setMoving(null)}
      onDone={(r) => void afterMove(r, moving.photos)}
    />
  ) : null;

  return {
    library,
    source,
    setSource,
    gridShown,
    /** The preview pane (with its viewer) is beside the grid. */
    paneShown: gridShown && paneOpen && !!o.currentId,
    patchPhoto,
    header,
    returnLabel: o.params.fromLibrary ? (returnsToBoard(o.params) ? BOARD_TEXT.returnLabel : LIBRARY_RETURN_LABEL) : null,
    board,
    openBoard,
    closeBoard,
    selectBoardPhotos,
    onReturn: () => {
      void opts.current.flush().then(() => nav.returnToLibrary());
    },
    changeTab,
    stripMode: source === 'library' ? { hasMore: library.hasMore, loading: library.loading || library.loadingMore, onLoadMore: () => void library.loadMore() } : undefined,
    /** The arrow keys in the grid move by tile, up and down by the column count. */
    gridNav: (): { visible: PhotoRecord[]; gridColumns: number } | null => (gridShown && gridNav.current.order.length ? { visible: gridNav.current.order, gridColumns: gridNav.current.columns } : null),
    renderArea,
    panel,
    dialogs,
    moveEntry,
    snapshotPart,
  };
}

export type LibraryScreen = ReturnType<typeof useLibraryScreen>;
