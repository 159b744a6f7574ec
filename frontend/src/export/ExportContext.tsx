// The state behind the output screens: recipes and pastilles, this
// workstation's file settings, the photos to export with their
// anonymisation, the destination / naming / watermark / names settings
// (store file "export-settings.json", shared with the practice through the
// catalog's export_settings table), the export queue mirror and the start
// of an export.
import { followOutbox } from '../devices/remoteDevices';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bridge, errorText, invoke, type ShellStore } from '../foundation/bridge';
import { listenSafe, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { storageGet, storageRemove, storageSet } from '../foundation/storage';
import { EXPORT_SETTINGS_STORE } from '../foundation/stores';
import { uuid } from '../foundation/uuid';
import { readEntries, replayEntries } from '../session/history/replay';
import type { PhotoRecord } from '../session/types';
import { photoDrawings, type PhotoDrawings } from './drawings';
import {
  activePastille,
  anonymizeList,
  applyPastilleTo,
  applyRemote,
  canonicalJson,
  currentRecipeOf,
  DEFAULT_FILE_SETTINGS,
  DEFAULT_LOCATION,
  DEFAULT_NAMES,
  DEFAULT_NAMING,
  DEFAULT_SHARED,
  DEFAULT_WATERMARK,
  exportSettingsOf,
  exportWatermark,
  findPastilleByName,
  mergeNames,
  newAnonEntry,
  normalizeExistingFiles,
  normalizeFileSettings,
  normalizeSubfolder,
  pastilleInput,
  pastilleName,
  pastillesOf,
  sharedValues,
  type AnonEntry,
  type CurrentRecipe,
  type FileSettings,
  type LocationSettings,
  type ManualRegion,
  type NameSettings,
  type QueueItem,
  type Recipe,
  type Region,
  type SharedSource,
  type StartSettings,
  type WatermarkSettings,
} from './rules';

const TAG = '[ExportContext]';
export const FILE_SETTINGS_KEY = 'ostrel.export.fileSettings';
export const AUTO_BLUR_KEY = 'ostrel.export.autoBlurEyes';
export const DRAWINGS_KEY = 'ostrel.export.drawings';
export const TEXT_SYNC_KEY = 'ostrel.export.textSync';
/** Page storage of the saved board layout, shared with the practice as `planche_layout`. */
export const BOARD_LAYOUT_KEY = 'ostrel.export.boardDefault';
export const SHARED_FLUSH_MS = 400;

export interface ExportPhoto extends PhotoRecord {
  lastEditedAt?: string | null;
}

export interface CurrentBatch {
  itemIds: string[];
  imagesKey: string;
  outputFolder: string;
  sendTo: { deviceId: string; batchId: string; deviceName?: string } | null;
  isExporting: boolean;
  isComplete: boolean;
  completedCount: number;
  failedCount: number;
}

export const EMPTY_BATCH: CurrentBatch = {
  itemIds: [],
  imagesKey: '',
  outputFolder: '',
  sendTo: null,
  isExporting: false,
  isComplete: false,
  completedCount: 0,
  failedCount: 0,
};

export interface StartOptions {
  sansHabillage?: boolean;
  photos?: ExportPhoto[];
  drawingsAllowed?: boolean;
  sendToDevice?: { deviceId: string; batchId: string; deviceName?: string } | null;
}

export interface ExportContextValue {
  recipes: Recipe[];
  recipesError: string | null;
  pastilles: Recipe[];
  activePastille: Recipe | null;
  currentRecipe: CurrentRecipe;
  selectedRecipes: CurrentRecipe[];
  loadRecipes: () => Promise<void>;
  createRecipe: (input: Record<string, unknown>) => Promise<Recipe>;
  updateRecipe: (id: string, input: Record<string, unknown>) => Promise<Recipe>;
  deleteRecipe: (id: string) => Promise<void>;
  toggleRecipe: (id: string, enabled: boolean) => Promise<void>;
  fileSettings: FileSettings;
  setFileSettings: (p: Partial<FileSettings> | ((f: FileSettings) => Partial<FileSettings>)) => void;
  applyPastille: (r: Recipe) => void;
  savePastille: (name: string) => Promise<string>;
  deletePastille: (id: string) => Promise<void>;
  exportPhotos: ExportPhoto[];
  setPhotosToExport: (p: ExportPhoto[]) => void;
  addPhotosToExport: (p: ExportPhoto[]) => void;
  removePhotosFromExport: (ids: string[]) => void;
  reorderExportPhotos: (from: number, to: number) => void;
  clearExportPhotos: () => void;
  exportAnonymize: Record<string, AnonEntry>;
  togglePhotoAnonymize: (id: string) => void;
  setAnonymizeAllExport: (ids: string[], on: boolean) => void;
  markEyeRegionsDetected: (id: string, regions: Region[] | null, stamp: string) => void;
  resetPhotoAnonEntry: (id: string, stamp: string) => void;
  pruneAnonEntries: (ids: string[]) => void;
  addExportManualRegion: (id: string, r: Region) => string;
  updateExportManualRegion: (id: string, regionId: string, r: Region) => void;
  removeExportManualRegion: (id: string, regionId: string) => void;
  updateExportEyeRegion: (id: string, index: number, r: Region) => void;
  removeExportEyeRegion: (id: string, index: number) => void;
  exportBlurStrength: number;
  setExportBlurStrength: (v: number) => void;
  exportBlurDrawMode: boolean;
  setExportBlurDrawMode: (v: boolean) => void;
  exportAutoBlur: boolean;
  setExportAutoBlur: (v: boolean) => void;
  exportDrawings: boolean;
  setExportDrawings: (v: boolean) => void;
  locationSettings: LocationSettings;
  updateLocationSettings: (p: Partial<LocationSettings>) => void;
  namingTemplate: string;
  setNamingTemplate: (t: string) => void;
  watermarkSettings: WatermarkSettings;
  updateWatermarkSettings: (p: Partial<WatermarkSettings>) => void;
  selectWatermarkImage: (path: string) => Promise<string>;
  nameSettings: NameSettings;
  updateNameSettings: (kind: 'patient' | 'caption', p: Record<string, unknown>) => void;
  queue: QueueItem[];
  queueStats: { pending: number; processing: number; completed: number; failed: number };
  currentBatch: CurrentBatch;
  loadQueue: () => Promise<void>;
  startExport: (
    ids: string[],
    recipe: StartSettings,
    outputFolder: string,
    numbering?: boolean,
    existingFiles?: string,
    options?: StartOptions,
  ) => Promise<string[]>;
  resetBatch: () => void;
  settingsLoaded: boolean;
  /** "Même taille" and "Même couleur" of the board's texts. */
  textSync: { size: boolean; color: boolean };
  setTextSync: (v: { size: boolean; color: boolean }) => void;
  /** The saved board layout (page storage, shared). */
  plancheLayout: Record<string, unknown> | null;
  setPlancheLayout: (layout: Record<string, unknown>) => void;
  /** A layout received from another workstation, to apply to the board; `seq` grows with each. */
  remoteLayout: { layout: Record<string, unknown>; seq: number } | null;
  /** Whether a cell of the board holds a photo (a received layout then waits). */
  setBoardOccupied: (occupied: boolean) => void;
}

const Ctx = createContext<ExportContextValue | null>(null);

export function useExport(): ExportContextValue {
  const c = useContext(Ctx);
  if (!c) throw new Error('useExport must be used within an ExportProvider');
  return c;
}

function readFileSettings(): FileSettings {
  try {
    const raw = storageGet(FILE_SETTINGS_KEY);
    return raw ? normalizeFileSettings(JSON.parse(raw)) : DEFAULT_FILE_SETTINGS;
  } catch {
    return DEFAULT_FILE_SETTINGS;
  }
}

function readBoardLayout(): Record<string, unknown> | null {
  try {
    const o = JSON.parse(storageGet(BOARD_LAYOUT_KEY) ?? 'null') as unknown;
    return o && typeof o === 'object' && !Array.isArray(o) ? (o as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function readTextSync(): { size: boolean; color: boolean } {
  try {
    const o = JSON.parse(storageGet(TEXT_SYNC_KEY) ?? 'null') as { size?: unknown; color?: unknown } | null;
    return { size: o?.size === true, color: o?.color === true };
  } catch {
    return { size: false, color: false };
  }
}

function statsOf(q: QueueItem[]) {
  const s = { pending: 0, processing: 0, completed: 0, failed: 0 };
  for (const i of q) if (i.status in s) s[i.status] += 1;
  return s;
}

/** Display name of a patient record: first name then last name. */
export function patientDisplay(p: unknown): string | null {
  const r = (p ?? {}) as Record<string, unknown>;
  const t = [r.prenom ?? r.firstName, r.nom ?? r.lastName].filter((x) => typeof x === 'string' && x.trim()).join(' ');
  return t || null;
}

function shapeRegion(r: Region): Region {
  return { x: r.x, y: r.y, w: r.w, h: r.h };
}

export interface ExportProviderProps {
  children: ReactNode;
  /** Whether a catalog is open (the shared settings follow it); its path restarts the sync when it changes. */
  catalogReady: boolean;
  catalogPath?: string | null;
}

function canonicalValues(source: SharedSource): Record<string, string> {
  return Object.fromEntries(Object.entries(sharedValues(source)).map(([k, v]) => [k, canonicalJson(v)]));
}

export function ExportProvider({ children, catalogReady, catalogPath }: ExportProviderProps) {
  const [recipes, setRecipes] = useState<Recipe[]>([]);
  const [recipesError, setRecipesError] = useState<string | null>(null);
  const [fileSettings, setFs] = useState<FileSettings>(readFileSettings);
  const [exportPhotos, setExportPhotos] = useState<ExportPhoto[]>([]);
  const [exportAnonymize, setAnon] = useState<Record<string, AnonEntry>>({});
  const [exportBlurStrength, setStrength] = useState(0.9);
  const [exportBlurDrawMode, setExportBlurDrawMode] = useState(false);
  const [shared, setShared] = useState<SharedSource>(() => ({
    location: DEFAULT_LOCATION,
    namingTemplate: DEFAULT_NAMING,
    watermark: DEFAULT_WATERMARK,
    names: DEFAULT_NAMES,
    autoBlur: storageGet(AUTO_BLUR_KEY) !== '0',
    drawings: storageGet(DRAWINGS_KEY) === '1',
    textSync: readTextSync(),
    plancheLayout: readBoardLayout(),
  }));
  const [remoteLayout, setRemoteLayout] = useState<{ layout: Record<string, unknown>; seq: number } | null>(null);
  const boardOccupied = useRef(false);
  const [queue, setQueue] = useState<QueueItem[]>([]);
  const [currentBatch, setBatch] = useState<CurrentBatch>(EMPTY_BATCH);
  const [settingsLoaded, setLoaded] = useState(false);
  const storeRef = useRef<ShellStore | null>(null);
  const sharedRef = useRef(shared);
  sharedRef.current = shared;
  const photosRef = useRef(exportPhotos);
  photosRef.current = exportPhotos;
  const anonRef = useRef(exportAnonymize);
  anonRef.current = exportAnonymize;
  const exportBlurStrengthRef = useRef(exportBlurStrength);
  exportBlurStrengthRef.current = exportBlurStrength;
  // Last status seen per queue item: an item may finish before export_start answers.
  const statusSeen = useRef(new Map<string, QueueItem['status']>());

  // ---- store file -------------------------------------------------------------
  const writeStore = useCallback((entries: Record<string, unknown>) => {
    const s = storeRef.current;
    if (!s) return;
    void (async () => {
      try {
        for (const [k, v] of Object.entries(entries)) await s.set(k, v === undefined ? null : v);
        await s.save();
      } catch (e) {
        logger.warn(`${TAG} Réglage non enregistré: ${errorText(e)}`);
      }
    })();
  }, []);

  useEffect(() => {
    storageRemove('ostrel.export.lastRecipeId');
    storageRemove('ostrel.export.fileAdvanced');
    let cancelled = false;
    void (async () => {
      try {
        const b = bridge();
        if (!b) throw new Error('canal de commandes indisponible');
        const store = await b.store.load(EXPORT_SETTINGS_STORE, { autoSave: false });
        const entries = Object.fromEntries(await store.entries());
        if (cancelled) return;
        storeRef.current = store;
        const has = (k: string) => k in entries && entries[k] !== null && entries[k] !== undefined;
        setShared((cur) => {
          const location = { ...cur.location };
          for (const k of Object.keys(DEFAULT_LOCATION) as (keyof LocationSettings)[]) {
            if (has(`location_${k}`)) (location as Record<string, unknown>)[k] = entries[`location_${k}`];
          }
          location.folder = typeof location.folder === 'string' ? location.folder : '';
          location.subfolder = normalizeSubfolder(location.subfolder);
          location.existingFiles = normalizeExistingFiles(location.existingFiles);
          const watermark = { ...cur.watermark };
          for (const k of Object.keys(DEFAULT_WATERMARK) as (keyof WatermarkSettings)[]) {
            if (has(`watermark_${k}`)) (watermark as Record<string, unknown>)[k] = entries[`watermark_${k}`];
          }
          return {
            ...cur,
            location,
            watermark,
            namingTemplate: typeof entries.naming_template === 'string' ? entries.naming_template : cur.namingTemplate,
            names: mergeNames({ patient: entries.names_patient, caption: entries.names_caption }),
          };
        });
      } catch (e) {
        logger.warn(`${TAG} Réglages locaux illisibles: ${errorText(e)}`);
      } finally {
        if (!cancelled) setLoaded(true);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  // ---- recipes -----------------------------------------------------------------
  const loadRecipes = useCallback(async () => {
    try {
      const open = await invoke<boolean>('catalog_is_open');
      if (!open) {
        setRecipes([]);
        return;
      }
      setRecipes((await invoke<Recipe[]>('export_recipe_list')) ?? []);
      setRecipesError(null);
    } catch (e) {
      const t = errorText(e);
      if (t.includes('Catalogue non ouvert')) return;
      logger.warn(`${TAG} Recettes illisibles: ${t}`);
      setRecipesError(t);
    }
  }, []);

  const createRecipe = useCallback(
    async (input: Record<string, unknown>) => {
      const r = await invoke<Recipe>('export_recipe_create', { input });
      await loadRecipes();
      return r;
    },
    [loadRecipes],
  );
  const updateRecipe = useCallback(
    async (id: string, input: Record<string, unknown>) => {
      const r = await invoke<Recipe>('export_recipe_update', { id, input });
      await loadRecipes();
      return r;
    },
    [loadRecipes],
  );
  const deleteRecipe = useCallback(
    async (id: string) => {
      await invoke('export_recipe_delete', { id });
      await loadRecipes();
    },
    [loadRecipes],
  );
  const toggleRecipe = useCallback(
    async (id: string, enabled: boolean) => {
      await invoke('export_recipe_toggle', { id, enabled });
      await loadRecipes();
    },
    [loadRecipes],
  );

  useEffect(() => {
    if (catalogReady) void loadRecipes();
  }, [catalogReady, catalogPath, loadRecipes]);

  // ---- file settings and pastilles ---------------------------------------------
  const setFileSettings = useCallback((p: Partial<FileSettings> | ((f: FileSettings) => Partial<FileSettings>)) => {
    setFs((cur) => {
      const next = normalizeFileSettings({ ...cur, ...(typeof p === 'function' ? p(cur) : p) });
      storageSet(FILE_SETTINGS_KEY, JSON.stringify(next));
      return next;
    });
  }, []);

  const pastilles = useMemo(() => pastillesOf(recipes), [recipes]);
  const active = useMemo(() => activePastille(pastilles, fileSettings), [pastilles, fileSettings]);
  const currentRecipe = useMemo(() => currentRecipeOf(fileSettings, active), [fileSettings, active]);

  const applyPastille = useCallback((r: Recipe) => setFileSettings((f) => applyPastilleTo(r, f)), [setFileSettings]);

  const savePastille = useCallback(
    async (raw: string) => {
      const name = pastilleName(raw);
      if (!name) throw new Error('Donnez un nom à ces réglages');
      const replaced = findPastilleByName(pastilles, name);
      const input = pastilleInput(name, fileSettings, replaced);
      if (replaced) {
        await updateRecipe(replaced.id, input);
        return replaced.id;
      }
      return (await createRecipe(input)).id;
    },
    [pastilles, fileSettings, updateRecipe, createRecipe],
  );

  // ---- export photos and anonymisation ------------------------------------------
  const stampOf = (id: string) => String(photosRef.current.find((p) => p.id === id)?.lastEditedAt ?? '');
  const editAnon = useCallback((id: string, f: (e: AnonEntry) => AnonEntry) => {
    setAnon((cur) => ({ ...cur, [id]: f(cur[id] ?? newAnonEntry(stampOf(id))) }));
  }, []);

  const setPhotosToExport = useCallback((p: ExportPhoto[]) => setExportPhotos(p), []);
  const addPhotosToExport = useCallback(
    (p: ExportPhoto[]) => setExportPhotos((cur) => [...cur, ...p.filter((x) => !cur.some((c) => c.id === x.id))]),
    [],
  );
  const removePhotosFromExport = useCallback((ids: string[]) => setExportPhotos((cur) => cur.filter((p) => !ids.includes(p.id))), []);
  const reorderExportPhotos = useCallback((from: number, to: number) => {
    setExportPhotos((cur) => {
      if (from < 0 || to < 0 || from >= cur.length || to >= cur.length) return cur;
      const next = [...cur];
      const [m] = next.splice(from, 1);
      next.splice(to, 0, m);
      return next;
    });
  }, []);
  const clearExportPhotos = useCallback(() => {
    setExportPhotos([]);
    setAnon({});
    setExportBlurDrawMode(false);
  }, []);

  const togglePhotoAnonymize = useCallback((id: string) => editAnon(id, (e) => ({ ...e, anonymize: !e.anonymize })), [editAnon]);
  const setAnonymizeAllExport = useCallback(
    (ids: string[], on: boolean) =>
      setAnon((cur) => {
        const next = { ...cur };
        for (const id of ids) next[id] = { ...(cur[id] ?? newAnonEntry(stampOf(id))), anonymize: on };
        return next;
      }),
    [],
  );
  const markEyeRegionsDetected = useCallback(
    (id: string, regions: Region[] | null, stamp: string) =>
      setAnon((cur) => {
        const e = cur[id] ?? newAnonEntry(stamp);
        const auto = sharedRef.current.autoBlur && !!regions && regions.length > 0;
        return { ...cur, [id]: { ...e, eyeRegions: regions, stamp, anonymize: e.anonymize || auto } };
      }),
    [],
  );
  const resetPhotoAnonEntry = useCallback(
    (id: string, stamp: string) => editAnon(id, (e) => ({ ...e, eyeRegions: undefined, manualRegions: [], stamp })),
    [editAnon],
  );
  const pruneAnonEntries = useCallback(
    (ids: string[]) => setAnon((cur) => Object.fromEntries(Object.entries(cur).filter(([k]) => ids.includes(k)))),
    [],
  );
  const addExportManualRegion = useCallback(
    (id: string, r: Region) => {
      let rid: string;
      try {
        rid = uuid();
      } catch {
        rid = `b-${id}-${Date.now()}`;
      }
      editAnon(id, (e) => ({ ...e, anonymize: true, manualRegions: [...e.manualRegions, { id: rid, ...shapeRegion(r) }] }));
      return rid;
    },
    [editAnon],
  );
  const updateExportManualRegion = useCallback(
    (id: string, regionId: string, r: Region) =>
      editAnon(id, (e) => ({ ...e, manualRegions: e.manualRegions.map((m): ManualRegion => (m.id === regionId ? { id: m.id, ...shapeRegion(r) } : m)) })),
    [editAnon],
  );
  const removeExportManualRegion = useCallback(
    (id: string, regionId: string) => editAnon(id, (e) => ({ ...e, manualRegions: e.manualRegions.filter((m) => m.id !== regionId) })),
    [editAnon],
  );
  const updateExportEyeRegion = useCallback(
    (id: string, index: number, r: Region) =>
      editAnon(id, (e) => ({ ...e, eyeRegions: (e.eyeRegions ?? []).map((m, i) => (i === index ? shapeRegion(r) : m)) })),
    [editAnon],
  );
  const removeExportEyeRegion = useCallback(
    (id: string, index: number) => editAnon(id, (e) => ({ ...e, eyeRegions: (e.eyeRegions ?? []).filter((_, i) => i !== index) })),
    [editAnon],
  );
  const setExportBlurStrength = useCallback((v: number) => setStrength(Math.min(1, Math.max(0.3, v))), []);

  // ---- settings ------------------------------------------------------------------
  const setExportAutoBlur = useCallback((v: boolean) => {
    storageSet(AUTO_BLUR_KEY, v ? '1' : '0');
    setShared((s) => ({ ...s, autoBlur: v }));
  }, []);
  const setExportDrawings = useCallback((v: boolean) => {
    storageSet(DRAWINGS_KEY, v ? '1' : '0');
    setShared((s) => ({ ...s, drawings: v }));
  }, []);
  const setTextSync = useCallback((v: { size: boolean; color: boolean }) => {
    storageSet(TEXT_SYNC_KEY, JSON.stringify(v));
    setShared((s) => ({ ...s, textSync: { size: v.size, color: v.color } }));
  }, []);
  const setPlancheLayout = useCallback((layout: Record<string, unknown>) => {
    storageSet(BOARD_LAYOUT_KEY, JSON.stringify(layout));
    setShared((s) => (canonicalJson(s.plancheLayout) === canonicalJson(layout) ? s : { ...s, plancheLayout: layout }));
  }, []);
  const setBoardOccupied = useCallback((occupied: boolean) => {
    boardOccupied.current = occupied;
  }, []);
  const updateLocationSettings = useCallback(
    (p: Partial<LocationSettings>) => {
      const patch = { ...p };
      if ('subfolder' in patch) patch.subfolder = normalizeSubfolder(patch.subfolder);
      if ('existingFiles' in patch) patch.existingFiles = normalizeExistingFiles(patch.existingFiles);
      setShared((s) => ({ ...s, location: { ...s.location, ...patch } }));
      writeStore(Object.fromEntries(Object.entries(patch).map(([k, v]) => [`location_${k}`, v])));
    },
    [writeStore],
  );
  const setNamingTemplate = useCallback(
    (t: string) => {
      setShared((s) => ({ ...s, namingTemplate: t }));
      writeStore({ naming_template: t });
    },
    [writeStore],
  );
  const updateWatermarkSettings = useCallback(
    (p: Partial<WatermarkSettings>) => {
      setShared((s) => ({ ...s, watermark: { ...s.watermark, ...p } }));
      writeStore(Object.fromEntries(Object.entries(p).map(([k, v]) => [`watermark_${k}`, v])));
    },
    [writeStore],
  );
  const selectWatermarkImage = useCallback(
    async (path: string) => {
      const imageName = path.split(/[\\/]/).pop() ?? path;
      try {
        const shared = await invoke<string>('export_settings_set_watermark_image', { path });
        updateWatermarkSettings({ imagePath: shared || path, imageName });
        return '';
      } catch (e) {
        updateWatermarkSettings({ imagePath: path, imageName });
        return `Image utilisée sur ce poste seulement : ${errorText(e)}`;
      }
    },
    [updateWatermarkSettings],
  );
  const updateNameSettings = useCallback(
    (kind: 'patient' | 'caption', p: Record<string, unknown>) => {
      setShared((s) => {
        const names = { ...s.names, [kind]: { ...DEFAULT_NAMES[kind], ...s.names[kind], ...p } } as NameSettings;
        writeStore({ [`names_${kind}`]: names[kind] });
        return { ...s, names };
      });
    },
    [writeStore],
  );

  // ---- shared settings with the practice -------------------------------------------
  const known = useRef<Record<string, string>>({});
  const pending = useRef<Set<string>>(new Set());
  const syncing = useRef(false);
  // The shared values as last read or applied while the catalog's are being read: a key
  // changed here meanwhile is pending, so the catalog's older value does not replace it.
  const loadBase = useRef<Record<string, string> | null>(null);
  const lastImageSha = useRef<string | null>(null);
  const flushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const applyRemoteObject = useCallback(
    async (remote: Record<string, unknown>) => {
      const prev = sharedRef.current;
      let next = prev;
      for (const [key, value] of Object.entries(remote)) {
        if (key === 'watermark_image' || value === null || value === undefined || pending.current.has(key)) continue;
        const canon = canonicalJson(value);
        if (known.current[key] === canon) continue;
        const before = known.current[key];
        known.current[key] = canon;
        const patch = applyRemote(key, value, next, { boardOccupied: boardOccupied.current });
        if (patch === null) {
          if (before === undefined) delete known.current[key];
          else known.current[key] = before;
          continue;
        }
        if (patch !== 'ignored') next = { ...next, ...patch };
      }
      if (next !== sharedRef.current) {
        sharedRef.current = next;
        if (loadBase.current) loadBase.current = canonicalValues(next);
        setShared(next);
        if (storageGet(AUTO_BLUR_KEY) !== (next.autoBlur ? '1' : '0')) storageSet(AUTO_BLUR_KEY, next.autoBlur ? '1' : '0');
        storageSet(DRAWINGS_KEY, next.drawings ? '1' : '0');
        storageSet(TEXT_SYNC_KEY, JSON.stringify(next.textSync));
        if (next.plancheLayout && next.plancheLayout !== prev.plancheLayout) {
          const layout = next.plancheLayout;
          storageSet(BOARD_LAYOUT_KEY, JSON.stringify(layout));
          setRemoteLayout((r) => ({ layout, seq: (r?.seq ?? 0) + 1 }));
        }
        const { folder: _f, ...loc } = next.location;
        void _f;
        const { imagePath: _i, imageName: _n, ...wm } = next.watermark;
        void _i;
        void _n;
        writeStore({
          ...Object.fromEntries(Object.entries(loc).map(([k, v]) => [`location_${k}`, v])),
          ...Object.fromEntries(Object.entries(wm).map(([k, v]) => [`watermark_${k}`, v])),
          naming_template: next.namingTemplate,
          names_patient: next.names.patient,
          names_caption: next.names.caption,
        });
      }
      const img = remote.watermark_image as { sha256?: string; name?: string } | undefined;
      if (img?.sha256 && img.sha256 !== lastImageSha.current) {
        lastImageSha.current = img.sha256;
        try {
          const path = await invoke<string>('export_settings_watermark_image_path');
          if (path && path !== sharedRef.current.watermark.imagePath) updateWatermarkSettings({ imagePath: path, imageName: img.name ?? path.split(/[\\/]/).pop() ?? '' });
        } catch (e) {
          logger.warn(`${TAG} Image du filigrane partagée illisible: ${errorText(e)}`);
        }
      }
    },
    [writeStore, updateWatermarkSettings],
  );

  useEffect(() => {
    if (!settingsLoaded || !catalogReady) return;
    let cancelled = false;
    syncing.current = false;
    loadBase.current = canonicalValues(sharedRef.current);
    void (async () => {
      let remote: Record<string, unknown>;
      try {
        remote = (await invoke<Record<string, unknown>>('export_settings_get')) ?? {};
      } catch (e) {
        logger.warn(`${TAG} Réglages partagés illisibles: ${errorText(e)}`);
        return;
      }
      if (cancelled) return;
      // What was known is forgotten; keys changed here and not written yet stay
      // pending, so the catalog's older values never replace them.
      known.current = {};
      lastImageSha.current = null;
      await applyRemoteObject(remote);
      if (cancelled) return;
      const local = sharedValues(sharedRef.current);
      for (const [k, v] of Object.entries(local)) {
        if (k in known.current) continue;
        const canon = canonicalJson(v);
        if ((k in remote && remote[k] !== null) || canon === canonicalJson(DEFAULT_SHARED[k])) known.current[k] = canon;
      }
      const img = remote.watermark_image as { sha256?: string } | undefined;
      const localImage = sharedRef.current.watermark.imagePath;
      if (!img?.sha256 && localImage) {
        try {
          const path = await invoke<string>('export_settings_set_watermark_image', { path: localImage });
          if (path && path !== localImage) updateWatermarkSettings({ imagePath: path });
        } catch (e) {
          logger.warn(`${TAG} Image du filigrane non partagée: ${errorText(e)}`);
        }
      }
      if (!cancelled) {
        syncing.current = true;
        loadBase.current = null;
        setShared((s) => ({ ...s }));
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [settingsLoaded, catalogReady, catalogPath, applyRemoteObject, updateWatermarkSettings]);

  const flush = useCallback(async () => {
    flushTimer.current = null;
    const values = sharedValues(sharedRef.current);
    for (const key of [...pending.current]) {
      const value = values[key];
      const canon = canonicalJson(value);
      try {
        await invoke('export_settings_set', { key, value });
        known.current[key] = canon;
        if (canonicalJson(sharedValues(sharedRef.current)[key]) === canon) pending.current.delete(key);
      } catch (e) {
        logger.warn(`${TAG} Réglage partagé non enregistré: ${errorText(e)}`);
      }
    }
  }, []);

  useEffect(() => {
    if (!syncing.current) {
      const base = loadBase.current;
      if (base) for (const [k, v] of Object.entries(canonicalValues(shared))) if (v !== base[k]) pending.current.add(k);
      return;
    }
    const values = sharedValues(shared);
    let changed = false;
    for (const [k, v] of Object.entries(values)) {
      if (canonicalJson(v) !== known.current[k]) {
        pending.current.add(k);
        changed = true;
      }
    }
    if (!changed && !pending.current.size) return;
    if (flushTimer.current) clearTimeout(flushTimer.current);
    flushTimer.current = setTimeout(() => void flush(), SHARED_FLUSH_MS);
  }, [shared, flush]);

  useEffect(
    () => () => {
      if (flushTimer.current) clearTimeout(flushTimer.current);
    },
    [],
  );

  useEffect(() => {
    const onSync = () => {
      if (!syncing.current) return;
      invoke<Record<string, unknown>>('export_settings_get')
        .then((r) => applyRemoteObject(r ?? {}))
        .catch((e) => logger.warn(`${TAG} Réglages partagés non relus: ${errorText(e)}`));
    };
    window.addEventListener(WindowEvents.syncApplied, onSync);
    return () => window.removeEventListener(WindowEvents.syncApplied, onSync);
  }, [applyRemoteObject]);

  // ---- queue mirror ------------------------------------------------------------------
  const loadQueue = useCallback(async () => {
    try {
      setQueue((await invoke<QueueItem[]>('export_queue_list')) ?? []);
    } catch (e) {
      logger.warn(`${TAG} File d'export illisible: ${errorText(e)}`);
    }
  }, []);

  useEffect(() => {
    const offProgress = listenSafe<{ queueItemId: string; progress: number; stage: string }>('export_progress', (e) => {
      const p = e.payload;
      setQueue((q) => q.map((i) => (i.id === p.queueItemId ? { ...i, progress: p.progress, stage: p.stage } : i)));
    });
    const offStatus = listenSafe<{ queueItemId: string; status: QueueItem['status']; errorMessage?: string | null; outputPath?: string | null }>(
      'export_status',
      (e) => {
        const p = e.payload;
        statusSeen.current.set(p.queueItemId, p.status);
        setQueue((q) => {
          const found = q.some((i) => i.id === p.queueItemId);
          const item = { id: p.queueItemId, status: p.status, errorMessage: p.errorMessage ?? null, outputPath: p.outputPath ?? null };
          return found ? q.map((i) => (i.id === p.queueItemId ? { ...i, ...item } : i)) : [...q, item];
        });
        setBatch((b) => {
          if (!b.itemIds.includes(p.queueItemId) || (p.status !== 'completed' && p.status !== 'failed')) return b;
          const completedCount = b.completedCount + (p.status === 'completed' ? 1 : 0);
          const failedCount = b.failedCount + (p.status === 'failed' ? 1 : 0);
          const isComplete = completedCount + failedCount >= b.itemIds.length;
          return { ...b, completedCount, failedCount, isComplete, isExporting: !isComplete };
        });
      },
    );
    const offThumb = listenSafe<{ photoId: string; cachedThumbnailPath: string }>('thumbnail-generated', (e) => {
      const p = e.payload;
      setExportPhotos((cur) => (cur.some((x) => x.id === p.photoId) ? cur.map((x) => (x.id === p.photoId ? { ...x, cachedThumbnailPath: p.cachedThumbnailPath } : x)) : cur));
    });
    return () => {
      offProgress();
      offStatus();
      offThumb();
    };
  }, []);

  const queueStats = useMemo(() => statsOf(queue), [queue]);

  // ---- starting an export --------------------------------------------------------------
  const startExport = useCallback(
    async (
      ids: string[],
      recipe: StartSettings,
      outputFolder: string,
      numbering = false,
      existingFiles = 'overwrite',
      options: StartOptions = {},
    ): Promise<string[]> => {
      const plain = !!options.sansHabillage;
      const s = sharedRef.current;
      const photos = options.photos ?? photosRef.current;
      const byId = new Map(photos.map((p) => [p.id, p]));
      const watermark = exportWatermark(s.watermark, plain);
      const anonymize = plain ? null : anonymizeList(ids, anonRef.current, s.autoBlur, photos);
      let imageTexts: Record<string, unknown> | null = null;
      const { patient, caption } = s.names;
      if (!plain && (patient.enabled || caption.enabled)) {
        const names = new Map<string, string>();
        if (patient.enabled) {
          const patientIds = [...new Set(ids.map((id) => byId.get(id)?.patientId).filter((x): x is string => !!x))];
          for (const pid of patientIds) {
            try {
              const n = patientDisplay(await invoke('patient_get', { id: pid }));
              if (n) names.set(pid, n);
            } catch {
              /* a patient that cannot be read keeps the photo's own name */
            }
          }
        }
        const list = ids
          .map((id) => {
            const p = byId.get(id);
            const patientName = patient.enabled ? ((p?.patientId && names.get(p.patientId)) || p?.patientName || null) : null;
            const cap = caption.enabled ? p?.scenarioStepName || p?.labelText || null : null;
            return { photoId: id, patientName, caption: cap };
          })
          .filter((x) => x.patientName || x.caption);
        if (list.length)
          imageTexts = {
            patient: patient.enabled
              ? { x: patient.x, y: patient.y, w: patient.w, h: patient.h, fontSize: patient.fontSize, color: patient.color, fontFamily: patient.fontFamily || null, align: patient.align ?? 'left', band: patient.simpleBand, background: patient.background }
              : null,
            caption: caption.enabled ? { fontSize: caption.fontSize, color: caption.color, fontFamily: caption.fontFamily || null, background: caption.background } : null,
            photos: list,
          };
      }
      // Drawings: kept strokes mapped into each exported image (read from the photo's history).
      const drawingsAllowed = options.drawingsAllowed ?? recipe.format !== 'original';
      let drawings: PhotoDrawings[] | null = null;
      if (drawingsAllowed && (plain || s.drawings)) {
        const list = await Promise.all(
          ids.map(async (id) => {
            const photo = byId.get(id) ?? { id };
            if (id.startsWith('missing:')) return null;
            const state = replayEntries(readEntries(await invoke('photo_get_edits', { photoId: id })).entries);
            return photoDrawings(photo, state.annotations, state.transforms);
          }),
        ).catch((e: unknown) => {
          logger.error(`${TAG} Dessins illisibles: ${errorText(e)}`);
          throw e;
        });
        const kept = list.filter((d): d is PhotoDrawings => d !== null);
        drawings = kept.length ? kept : null;
      }
      const sendToDevice = options.sendToDevice ? { deviceId: options.sendToDevice.deviceId, batchId: options.sendToDevice.batchId } : null;
      // The batch's states are followed before the send is asked for.
      if (sendToDevice) await followOutbox();
      const input = {
        photoIds: ids,
        recipeIds: [],
        settings: exportSettingsOf(recipe),
        outputFolder,
        watermark,
        namingTemplate: s.namingTemplate,
        numbering,
        existingFiles,
        anonymize,
        anonymizeStrength: exportBlurStrengthRef.current,
        imageTexts,
        drawings,
        sendToDevice,
      };
      try {
        const itemIds = (await invoke<string[]>('export_start', { input })) ?? [];
        const seen = itemIds.map((i) => statusSeen.current.get(i));
        const completedCount = seen.filter((x) => x === 'completed').length;
        const failedCount = seen.filter((x) => x === 'failed').length;
        const isComplete = completedCount + failedCount >= itemIds.length;
        setBatch({
          ...EMPTY_BATCH,
          itemIds,
          imagesKey: [...ids].sort().join('|'),
          outputFolder,
          sendTo: options.sendToDevice ?? null,
          isExporting: !isComplete,
          isComplete,
          completedCount,
          failedCount,
        });
        await loadQueue();
        return itemIds;
      } catch (e) {
        logger.error(`${TAG} Export impossible: ${errorText(e)}`);
        throw e;
      }
    },
    [loadQueue],
  );
  const resetBatch = useCallback(() => setBatch(EMPTY_BATCH), []);

  const value: ExportContextValue = {
    recipes,
    recipesError,
    pastilles,
    activePastille: active,
    currentRecipe,
    selectedRecipes: [currentRecipe],
    loadRecipes,
    createRecipe,
    updateRecipe,
    deleteRecipe,
    toggleRecipe,
    fileSettings,
    setFileSettings,
    applyPastille,
    savePastille,
    deletePastille: deleteRecipe,
    exportPhotos,
    setPhotosToExport,
    addPhotosToExport,
    removePhotosFromExport,
    reorderExportPhotos,
    clearExportPhotos,
    exportAnonymize,
    togglePhotoAnonymize,
    setAnonymizeAllExport,
    markEyeRegionsDetected,
    resetPhotoAnonEntry,
    pruneAnonEntries,
    addExportManualRegion,
    updateExportManualRegion,
    removeExportManualRegion,
    updateExportEyeRegion,
    removeExportEyeRegion,
    exportBlurStrength,
    setExportBlurStrength,
    exportBlurDrawMode,
    setExportBlurDrawMode,
    exportAutoBlur: shared.autoBlur,
    setExportAutoBlur,
    exportDrawings: shared.drawings,
    setExportDrawings,
    locationSettings: shared.location,
    updateLocationSettings,
    namingTemplate: shared.namingTemplate,
    setNamingTemplate,
    watermarkSettings: shared.watermark,
    updateWatermarkSettings,
    selectWatermarkImage,
    nameSettings: shared.names,
    updateNameSettings,
    queue,
    queueStats,
    currentBatch,
    loadQueue,
    startExport,
    resetBatch,
    settingsLoaded,
    textSync: shared.textSync,
    setTextSync,
    plancheLayout: shared.plancheLayout,
    setPlancheLayout,
    remoteLayout,
    setBoardOccupied,
  };
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
