// The session's scenario: the shared scenario list (useShootingScenarios),
// the slot grid of the viewer area, the scenario panel of the sidebar and
// its editor.
import { mediaServedLines, type MediaServed } from '../useSessionData';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { Pin, PinOff, Trash2 } from 'lucide-react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { dispatchWindowEvent, listenSafe, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { photoDisplayName, type PhotoRecord } from '../types';
import { Modal } from '../../app/ui/Modal';
import { pointIn, trackPointerDrag } from '../../cases/bandDrag';
import {
  choiceList,
  editorSave,
  gridHeader,
  gridShape,
  mirrorLine,
  moveFocus,
  offSlotCount,
  readSlotDrop,
  slotDropCommand,
  slotTitle,
  stepPhotos,
  type EditorStep,
  type SlotDrop,
  type MirrorStatus,
  type Step,
} from './scenarioRules';

export interface ScenarioRecord {
  id: string;
  name: string;
  specialtyId?: string | null;
  description?: string | null;
  isPredefined?: boolean;
  isArchived?: boolean;
  sortOrder?: number;
  stepCount?: number;
  sessionCount?: number;
  steps?: Step[];
}

// ---- the shared list ---------------------------------------------------------------------
/** The back end answers a new scenario's id, or the record: the id either way. */
function idOf(r: unknown): string {
  return typeof r === 'string' ? r : String((r as { id?: unknown } | null)?.id ?? '');
}

let cache: ScenarioRecord[] | null = null;

function changed(): void {
  cache = null;
  dispatchWindowEvent(WindowEvents.scenariosChanged);
}

export function useShootingScenarios(includeArchived = false) {
  const [scenarios, setScenarios] = useState<ScenarioRecord[]>(!includeArchived && cache ? cache : []);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(async () => {
    if (!includeArchived && cache) {
      setScenarios(cache);
      return cache;
    }
    setLoading(true);
    try {
      const list = (await invoke<ScenarioRecord[]>('scenario_list', { includeArchived })) ?? [];
      if (!includeArchived) cache = list;
      setScenarios(list);
      setError(null);
      return list;
    } catch (e) {
      setScenarios([]);
      setError(errorText(e));
      return [];
    } finally {
      setLoading(false);
    }
  }, [includeArchived]);
  useEffect(() => {
    void refresh();
    const on = () => void refresh();
    window.addEventListener(WindowEvents.scenariosChanged, on);
    return () => window.removeEventListener(WindowEvents.scenariosChanged, on);
  }, [refresh]);
  return {
    scenarios,
    isLoading,
    error,
    refresh,
    get: (id: string | null) => (id ? invoke<ScenarioRecord>('scenario_get', { id }) : Promise.resolve(null)),
    create: async (p: { name: string; specialtyId: string | null; description: string | null; steps: { name: string; hint: string | null }[] }) => {
      const id = idOf(await invoke<unknown>('scenario_create', { params: p }));
      changed();
      return id;
    },
    update: async (params: Record<string, unknown>) => {
      await invoke('scenario_update', { params });
      changed();
    },
    replaceSteps: async (scenarioId: string, steps: { id?: string; name: string; hint: string | null }[]) => {
      await invoke('scenario_steps_replace', { scenarioId, steps });
      changed();
    },
    duplicate: async (id: string, name: string) => {
      const copy = idOf(await invoke<unknown>('scenario_duplicate', { id, name }));
      changed();
      return copy;
    },
    archive: async (id: string, flag = true) => {
      await invoke('scenario_update', { params: { id, isArchived: flag } });
      changed();
    },
    resetPredefined: async (id: string) => {
      await invoke('scenario_reset_predefined', { id });
      changed();
    },
  };
}

// ---- the session-screen commands behind the grid and the panel -------------------------------
export interface ScenarioActions {
  run: (cmd: string, args: Record<string, unknown>) => Promise<boolean>;
}

/** Runs a command, then reads photos and guide again; a failure goes to the screen's error callback. */
export function useScenarioActions(reload: () => unknown, readGuide: () => unknown, onError: (t: string) => void): ScenarioActions {
  return useMemo(
    () => ({
      run: async (cmd, args) => {
        try {
          await invoke(cmd, args);
          return true;
        } catch (e) {
          logger.error(`[ScenarioPanel] ${cmd}`, errorText(e));
          onError(errorText(e));
          return false;
        } finally {
          await reload();
          await readGuide();
        }
      },
    }),
    [reload, readGuide, onError],
  );
}

function thumbSrc(p: PhotoRecord): string | null {
  const path = p.cachedThumbnailPath || p.thumbPath || p.proxyPath;
  if (!path) return null;
  const src = bridge()?.convertFileSrc(path) ?? path;
  return p.reloadStamp ? `${src}${src.includes('?') ? '&' : '?'}v=${p.reloadStamp}` : src;
}

// ---- the slot grid ----------------------------------------------------------------------------
interface GridProps {
  sessionId: string;
  scenario: { id: string; name: string; steps: Step[] } | null;
  photos: PhotoRecord[];
  pinnedStepId: string | null;
  disabled?: boolean;
  actions: ScenarioActions;
  onSelectPhoto: (p: PhotoRecord) => void;
  onOpenPhoto: (p: PhotoRecord) => void;
}

/** Presses that are not drags: buttons, fields and the strip's colour menu. */
const SLOT_DRAG_EXCLUDED = 'button, input, textarea, select, .fs-color-menu, .fs-label-editor';

export function SlotGrid({ sessionId, scenario, photos, pinnedStepId, disabled, actions, onSelectPhoto, onOpenPhoto }: GridProps) {
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  const [over, setOver] = useState<string | null>(null);
  const steps = scenario?.steps ?? [];
  const byStep = useMemo(() => stepPhotos(steps, photos), [steps, photos]);
  const drop = (what: SlotDrop, stepId: string) => {
    const c = sessionId ? slotDropCommand(what, sessionId, stepId) : null;
    if (c) void actions.run(c.cmd, c.args);
  };
  // Pointer drags onto a slot: a strip photo is placed there, a slot's photo
  // swaps with it. They start after 6 px with a ghost of the thumbnail; the
  // click that ends one is swallowed; Escape cancels.
  const dropRef = useRef({ drop, disabled: !!disabled });
  dropRef.current = { drop, disabled: !!disabled };
  useEffect(() => {
    const slotAt = (x: number, y: number) => refs.current.find((el) => pointIn(el, x, y)) ?? null;
    const down = (e: PointerEvent) => {
      if (e.button !== 0 || dropRef.current.disabled || !(e.target instanceof Element)) return;
      if (e.target.closest(SLOT_DRAG_EXCLUDED)) return;
      const item = e.target.closest('.fs-strip .fs-item[data-photo-id]') as HTMLElement | null;
      const slot = item ? null : (e.target.closest('.cap-slot[data-step-id]') as HTMLElement | null);
      const what: SlotDrop = item
        ? { kind: 'photo', photoId: item.dataset.photoId! }
        : slot && slot.dataset.photoId
          ? { kind: 'slot', stepId: slot.dataset.stepId! }
          : null;
      if (!what) return;
      trackPointerDrag({
        x: e.clientX,
        y: e.clientY,
        ghostSrc: (item ?? slot)?.querySelector('img')?.getAttribute('src') ?? null,
        onMove: (x, y) => setOver(slotAt(x, y)?.dataset.stepId ?? null),
        onEnd: () => setOver(null),
        onDrop: (x, y) => {
          const target = slotAt(x, y)?.dataset.stepId;
          if (target) dropRef.current.drop(what, target);
        },
      });
    };
    document.addEventListener('pointerdown', down, true);
    return () => document.removeEventListener('pointerdown', down, true);
  }, []);
  if (!scenario) {
    return (
      <div className="cap-slots" data-testid="slot-grid">
        <p>Cette séance ne suit aucun scénario.</p>
        <p>Choisissez-en un dans le panneau de droite.</p>
      </div>
    );
  }
  const { rows, cols } = gridShape(steps.length);
  const select = (step: Step) => {
    const p = byStep.get(step.id);
    if (p) onSelectPhoto(p);
    else void actions.run('capture_guide_pin_slot', { sessionId, stepId: pinnedStepId === step.id ? null : step.id });
  };
  const onKey = (e: ReactKeyboardEvent, i: number, step: Step) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      select(step);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && byStep.get(step.id) && !disabled) {
      e.preventDefault();
      void actions.run('photo_set_scenario_step', { photoId: byStep.get(step.id)!.id, stepId: null });
    } else if (e.key.startsWith('Arrow')) {
      e.preventDefault();
      refs.current[moveFocus(i, e.key, steps.length, cols)]?.focus();
    }
  };
  const onDrop = (e: React.DragEvent, step: Step) => {
    e.preventDefault();
    setOver(null);
    if (disabled) return;
    drop(readSlotDrop((t) => e.dataTransfer.getData(t)), step.id);
  };
  return (
    <div className="cap-slots" data-testid="slot-grid">
      <div className="cap-slots-head">{gridHeader(scenario.name, byStep.size, steps.length)}</div>
      <div className="cap-slot-grid" style={{ gridTemplateColumns: `repeat(${cols}, 1fr)`, gridTemplateRows: `repeat(${rows}, 1fr)` }}>
        {steps.map((step, i) => {
          const p = byStep.get(step.id) ?? null;
          const src = p ? thumbSrc(p) : null;
          return (
            <div
              key={step.id}
              ref={(el) => (refs.current[i] = el)}
              tabIndex={0}
              role="button"
              className={`cap-slot${pinnedStepId === step.id ? ' pinned' : ''}${over === step.id ? ' over' : ''}`}
              data-step-id={step.id}
              data-photo-id={p?.id ?? ''}
              title={slotTitle(i, step.name, !!p)}
              onDragOver={(e) => {
                if (disabled) return;
                e.preventDefault();
                setOver(step.id);
              }}
              onDragLeave={() => setOver((o) => (o === step.id ? null : o))}
              onDrop={(e) => onDrop(e, step)}
              onClick={() => select(step)}
              onDoubleClick={() => p && onOpenPhoto(p)}
              onKeyDown={(e) => onKey(e, i, step)}
            >
              <span className="cap-slot-num">{i + 1}</span>
              {pinnedStepId === step.id && (
                <span className="cap-slot-pin" title="La prochaine photo capturée ira dans ce slot">
                  <Pin size={14} />
                </span>
              )}
              {p && !disabled && (
                <button
                  type="button"
                  className="cap-slot-remove"
                  title="Retirer la photo de ce slot (elle reste dans la séance)"
                  onClick={(e) => {
                    e.stopPropagation();
                    void actions.run('photo_set_scenario_step', { photoId: p.id, stepId: null });
                  }}
                >
                  ×
                </button>
              )}
              {p ? (
                src ? <img src={src} alt={step.name} draggable={false} /> : <div className="cap-slot-empty">{step.name}</div>
              ) : (
                <div className="cap-slot-empty">
                  <strong>{step.name}</strong>
                  {step.hint && <small>{step.hint}</small>}
                </div>
              )}
              <div className="cap-slot-name">{step.name}</div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

// ---- the panel ---------------------------------------------------------------------------------
interface PanelProps {
  sessionId: string | null;
  specialtyId: string | null;
  scenario: (ScenarioRecord & { steps: Step[] }) | null;
  photos: PhotoRecord[];
  guide: { enabled: boolean; pinnedStepId?: string | null; currentStep?: unknown } | null;
  selectedPhotoId: string | null;
  captureLive?: boolean;
  /** The practice software's last listing of this session's images. */
  mediaServed?: MediaServed | null;
  actions: ScenarioActions;
  onSelectPhoto: (p: PhotoRecord) => void;
  onError: (t: string) => void;
  reloadScenario: () => unknown;
  /** The session now follows that scenario (or none). */
  onScenarioSet: (id: string | null) => void;
}

// ---- the scenario mirror's line ---------------------------------------------------------
/** The mirror's status: read once, then followed through its event (a newer event wins over the read). */
export function useScenarioMirrorStatus(): MirrorStatus | null {
  const [st, setSt] = useState<MirrorStatus | null>(null);
  useEffect(() => {
    let live = true;
    let heard = false;
    const off = listenSafe<MirrorStatus>('scenario_mirror:status', (e) => {
      heard = true;
      setSt(e.payload);
    });
    invoke<MirrorStatus>('scenario_mirror_status').then(
      (r) => live && !heard && setSt(r),
      (e: unknown) => logger.warn('[ScenarioPanel] état du dossier d’échange illisible', errorText(e)),
    );
    return () => {
      live = false;
      off();
    };
  }, []);
  return st;
}

export function ScenarioMirrorLine({ sessionId }: { sessionId: string | null }) {
  const line = mirrorLine(useScenarioMirrorStatus(), sessionId);
  if (!line) return null;
  return (
    <div className="cap-mirror" data-testid="scenario-mirror" title={line.tooltip || undefined}>
      <span>{line.label}</span>
      {line.bar && (
        <div className="cap-mirror-bar" role="progressbar" aria-valuenow={line.percent} aria-valuemin={0} aria-valuemax={100}>
          <div style={{ width: `${line.percent}%` }} />
        </div>
      )}
      {line.error && <div className="cap-mirror-error">{line.error}</div>}
    </div>
  );
}

export function ScenarioPanel(p: PanelProps) {
  const list = useShootingScenarios();
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<'new' | 'edit' | null>(null);
  const [confirm, setConfirm] = useState<null | 'archive' | 'fill' | 'clear'>(null);
  const scenarioId = p.scenario?.id ?? null;
  useEffect(() => {
    setEditing(null);
    setConfirm(null);
  }, [scenarioId]);
  const steps = p.scenario?.steps ?? [];
  const byStep = useMemo(() => stepPhotos(steps, p.photos), [steps, p.photos]);
  const choices = choiceList(list.scenarios, p.specialtyId);
  const current = (p.guide?.currentStep as { stepId?: string } | null | undefined)?.stepId ?? null;
  const pinned = p.guide?.pinnedStepId ?? null;
  const live = p.photos.filter((x) => !x.isPlaceholder && !x.isSystemRef);
  const withBusy = async (f: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await f();
    } catch (e) {
      logger.error('[ScenarioPanel]', errorText(e));
      p.onError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const setOnSession = async (id: string | null) => {
    if (await p.actions.run('session_set_scenario', { params: { sessionId: p.sessionId, scenarioId: id } })) p.onScenarioSet(id);
  };

  return (
    <div className="cap-scenario" data-testid="scenario-panel">
      <h4>Scénario de la séance</h4>
      <label>
        <span>Scénario suivi par la séance</span>
        <select
          value={scenarioId ?? ''}
          disabled={!p.sessionId || busy}
          onChange={(e) => void withBusy(async () => {
            await setOnSession(e.target.value || null);
            await p.reloadScenario();
          })}
          data-testid="scenario-select"
        >
          <option value="">— Aucun scénario —</option>
          {choices.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name} ({s.stepCount ?? 0})
            </option>
          ))}
          {p.scenario && !choices.some((s) => s.id === scenarioId) && <option value={p.scenario.id}>{p.scenario.name} (archivé)</option>}
        </select>
      </label>
      <button type="button" disabled={busy || !p.sessionId} onClick={() => setEditing('new')}>
        Nouveau scénario
      </button>
      {editing && (
        <ScenarioEditor
          mode={editing}
          scenario={editing === 'edit' ? p.scenario : null}
          filledStepIds={new Set(byStep.keys())}
          onCancel={() => setEditing(null)}
          onSave={(name, saved) =>
            withBusy(async () => {
              if (editing === 'new') {
                const s = await list.create({ name, specialtyId: p.specialtyId, description: null, steps: saved.map(({ name: n, hint }) => ({ name: n, hint })) });
                await setOnSession(s);
              } else if (p.scenario) {
                if (name !== p.scenario.name) await list.update({ id: p.scenario.id, name });
                await list.replaceSteps(p.scenario.id, saved);
              }
              setEditing(null);
              await p.reloadScenario();
            })
          }
          onError={p.onError}
        />
      )}
      {p.scenario ? (
        <>
          <div className="cap-row">
            <button type="button" title="Modifier le nom et les étapes" disabled={busy} onClick={() => setEditing('edit')}>
              Modifier
            </button>
            <button
              type="button"
              title="Dupliquer ce scénario (la séance suivra la copie)"
              disabled={busy}
              onClick={() =>
                void withBusy(async () => {
                  const c = await list.duplicate(p.scenario!.id, `${p.scenario!.name} (copie)`);
                  await setOnSession(c);
                  await p.reloadScenario();
                })
              }
            >
              Dupliquer
            </button>
            {p.scenario.isPredefined ? (
              <button type="button" title="Remettre le scénario prédéfini dans son état d'origine" disabled={busy} onClick={() => void withBusy(async () => {
                await list.resetPredefined(p.scenario!.id);
                await p.reloadScenario();
              })}>
                Restaurer
              </button>
            ) : confirm === 'archive' ? (
              <button type="button" title="Confirmer l'archivage" disabled={busy} onClick={() => void withBusy(async () => {
                setConfirm(null);
                await list.archive(p.scenario!.id, true);
                await setOnSession(null);
                await p.reloadScenario();
              })}>
                Confirmer
              </button>
            ) : (
              <button type="button" title="Archiver (les séances qui le suivent restent lisibles)" disabled={busy} onClick={() => setConfirm('archive')}>
                Archiver
              </button>
            )}
          </div>
          <div data-testid="scenario-progress">
            {byStep.size}/ {steps.length} slots remplis
            {p.captureLive && <span title="La capture est active : chaque photo prend le slot courant"> capture</span>}
          </div>
          <ScenarioMirrorLine sessionId={p.sessionId} />
          {p.mediaServed && (
            <div className="cap-served" data-testid="scenario-served">
              {mediaServedLines(p.mediaServed).map((line) => (
                <div key={line}>{line}</div>
              ))}
            </div>
          )}
          <label>
            <input
              type="checkbox"
              checked={p.guide?.enabled !== false}
              disabled={busy}
              onChange={(e) => void p.actions.run('capture_guide_set_enabled', { sessionId: p.sessionId, enabled: e.target.checked })}
            />
            Affecter automatiquement les photos capturées
          </label>
          <ol className="cap-steps" data-testid="scenario-steps">
            {steps.map((s, i) => {
              const photo = byStep.get(s.id);
              const at = photo ? String(photo.capturedAtExif || photo.createdAt || '') : '';
              const time = at ? new Date(at).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' }) : '';
              return (
                <li key={s.id} className={current === s.id ? 'current' : undefined} data-step-id={s.id}>
                  <span>{i + 1}</span>
                  <span
                    className="cap-step-name"
                    title={photo ? 'Sélectionner la photo de ce slot' : 'La prochaine photo capturée ira dans ce slot'}
                    onClick={() => (photo ? p.onSelectPhoto(photo) : void p.actions.run('capture_guide_pin_slot', { sessionId: p.sessionId, stepId: pinned === s.id ? null : s.id }))}
                  >
                    {s.name}
                  </span>
                  <span className="cap-step-state">{photo ? `✓ ${time}` : 'vide'}</span>
                  <button
                    type="button"
                    disabled={busy}
                    title={pinned === s.id ? 'Désépingler' : 'La prochaine photo capturée ira ici'}
                    onClick={() => void p.actions.run('capture_guide_pin_slot', { sessionId: p.sessionId, stepId: pinned === s.id ? null : s.id })}
                  >
                    {pinned === s.id ? <PinOff size={13} /> : <Pin size={13} />}
                  </button>
                  <button type="button" disabled={busy} title="Décaler à partir d'ici vers la fin (la photo de ce slot passe au suivant…)" onClick={() => void p.actions.run('session_scenario_shift', { sessionId: p.sessionId, fromPosition: i, delta: 1 })}>
                    ↓
                  </button>
                  <button type="button" disabled={busy || i === 0} title="Décaler à partir d'ici vers le début (la photo de ce slot passe au précédent…)" onClick={() => void p.actions.run('session_scenario_shift', { sessionId: p.sessionId, fromPosition: i, delta: -1 })}>
                    ↑
                  </button>
                  {photo && (
                    <button type="button" disabled={busy} title="Retirer la photo de ce slot (elle reste dans la galerie de miniatures)" onClick={() => void p.actions.run('photo_set_scenario_step', { photoId: photo.id, stepId: null })}>
                      ×
                    </button>
                  )}
                </li>
              );
            })}
          </ol>
          <div className="cap-row">
            {confirm === 'fill' ? (
              <button type="button" disabled={busy} onClick={() => {
                setConfirm(null);
                void p.actions.run('session_scenario_autofill', { sessionId: p.sessionId, startPhotoId: p.selectedPhotoId });
              }}>
                Confirmer le remplissage
              </button>
            ) : (
              <button
                type="button"
                disabled={busy || live.length === 0}
                title="Remplace les affectations : les photos remplissent les slots dans l'ordre de prise de vue, à partir de la photo sélectionnée"
                onClick={() => setConfirm('fill')}
              >
                Remplir dans l’ordre de prise de vue
              </button>
            )}
            {confirm === 'clear' ? (
              <button type="button" disabled={busy} onClick={() => {
                setConfirm(null);
                void p.actions.run('session_scenario_clear', { sessionId: p.sessionId });
              }}>
                Confirmer : vider les slots
              </button>
            ) : (
              <button type="button" disabled={busy || byStep.size === 0} title="Toutes les photos retournent dans la galerie de miniatures, hors slot" onClick={() => setConfirm('clear')}>
                Vider les slots
              </button>
            )}
            {confirm && (
              <button type="button" onClick={() => setConfirm(null)}>
                Annuler
              </button>
            )}
          </div>
          <div className="cap-hint">
            Hors slot : {offSlotCount(live)}
            {offSlotCount(live) > 0 && <div>Glissez une vignette du filmstrip sur un slot pour la placer.</div>}
          </div>
          {p.scenario.isArchived && <div className="cap-hint">Ce scénario est archivé : il n’est plus proposé aux nouvelles séances.</div>}
        </>
      ) : (
        <>
          <p className="cap-hint">Choisissez un scénario : la séance affichera un slot par vue, et chaque photo capturée prendra le slot suivant.</p>
          <button type="button" disabled={busy || !p.sessionId} onClick={() => setEditing('new')}>
            Créer un scénario
          </button>
        </>
      )}
    </div>
  );
}

interface EditorProps {
  mode: 'new' | 'edit';
  scenario: (ScenarioRecord & { steps: Step[] }) | null;
  filledStepIds: Set<string>;
  onCancel: () => void;
  onSave: (name: string, steps: { id?: string; name: string; hint: string | null }[]) => Promise<void>;
  onError: (t: string) => void;
}

export function ScenarioEditor({ mode, scenario, filledStepIds, onCancel, onSave, onError }: EditorProps) {
  const [name, setName] = useState(scenario?.name ?? '');
  const [steps, setSteps] = useState<EditorStep[]>(
    scenario ? scenario.steps.map((s) => ({ id: s.id, name: s.name, hint: s.hint ?? '' })) : [{ name: '', hint: '' }],
  );
  const [confirmDelete, setConfirmDelete] = useState<number | null>(null);
  const nameRefs = useRef<(HTMLInputElement | null)[]>([]);
  const focusNext = useRef<number | null>(null);
  useEffect(() => {
    if (focusNext.current !== null) nameRefs.current[focusNext.current]?.focus();
    focusNext.current = null;
  });
  const patch = (i: number, v: Partial<EditorStep>) => setSteps((l) => l.map((s, j) => (j === i ? { ...s, ...v } : s)));
  const move = (i: number, d: number) =>
    setSteps((l) => {
      const j = i + d;
      if (j < 0 || j >= l.length) return l;
      const next = [...l];
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
  const remove = (i: number) => {
    const s = steps[i];
    if (s.id && filledStepIds.has(s.id) && confirmDelete !== i) {
      setConfirmDelete(i);
      return;
    }
    setConfirmDelete(null);
    setSteps((l) => l.filter((_, j) => j !== i));
  };
  const save = () => {
    const r = editorSave(name, steps);
    if ('error' in r) {
      onError(r.error);
      return;
    }
    void onSave(r.name, r.steps);
  };
  return (
    <div className="cap-editor" data-testid="scenario-editor">
      <h5>{mode === 'new' ? 'Nouveau scénario' : 'Modifier le scénario'}</h5>
      <label>
        Nom du scénario
        <input value={name} placeholder="Ex. Bilan ortho, Suivi implant…" onChange={(e) => setName(e.target.value)} />
      </label>
      {mode === 'edit' && (scenario?.sessionCount ?? 0) > 1 && (
        <div className="cap-hint">Ce scénario est partagé : {scenario!.sessionCount} séances le suivent. Les changements s’appliquent à toutes.</div>
      )}
      <div>Étapes (dans l’ordre de prise de vue)</div>
      {steps.map((s, i) => (
        <div key={i} className="cap-editor-step">
          <div className="cap-row">
            <span>{i + 1}</span>
            <input
              ref={(el) => (nameRefs.current[i] = el)}
              value={s.name}
              placeholder="Nom de la vue"
              onChange={(e) => patch(i, { name: e.target.value })}
              onKeyDown={(e) => {
                if (e.key !== 'Enter') return;
                e.preventDefault();
                if (i === steps.length - 1) setSteps((l) => [...l, { name: '', hint: '' }]);
                focusNext.current = i + 1;
                nameRefs.current[i + 1]?.focus();
              }}
            />
            <button type="button" title="Monter" disabled={i === 0} onClick={() => move(i, -1)}>
              ↑
            </button>
            <button type="button" title="Descendre" disabled={i === steps.length - 1} onClick={() => move(i, 1)}>
              ↓
            </button>
            <button
              type="button"
              title={
                confirmDelete === i
                  ? 'Confirmer : la photo de ce slot retournera dans la galerie de miniatures'
                  : s.id && filledStepIds.has(s.id)
                    ? 'Supprimer (un slot occupé : confirmation demandée)'
                    : 'Supprimer'
              }
              onClick={() => remove(i)}
            >
              {confirmDelete === i ? 'Confirmer' : <Trash2 size={13} />}
            </button>
          </div>
          <textarea rows={5} value={s.hint} placeholder="Note (réglages, consigne) — facultatif" onChange={(e) => patch(i, { hint: e.target.value })} />
        </div>
      ))}
      <button type="button" onClick={() => setSteps((l) => [...l, { name: '', hint: '' }])}>
        Ajouter une étape
      </button>
      <div className="cap-row">
        <button type="button" className="primary" onClick={save}>
          Enregistrer
        </button>
        <button type="button" onClick={onCancel}>
          Annuler
        </button>
      </div>
    </div>
  );
}

// ---- the session screen's side ---------------------------------------------------------------
interface ViewsInput {
  sessionId: string | null;
  scenarioId: string | null;
  onScenarioSet: (id: string | null) => void;
  specialtyId: string | null;
  scenario: { id: string; name: string; steps: Step[] } | null;
  photos: PhotoRecord[];
  guide: { enabled: boolean; pinnedStepId?: string | null; currentStep?: unknown } | null;
  selectedPhotoId: string | null;
  reload: () => unknown;
  readGuide: () => unknown;
  onError: (t: string) => void;
  onSelectPhoto: (p: PhotoRecord) => void;
  onOpenPhoto: (p: PhotoRecord) => void;
  /** The capture method brings photos right now (the " capture" mark). */
  captureLive?: boolean;
  mediaServed?: MediaServed | null;
}

/** The slot grid (viewer area) and the scenario panel (sidebar) of the session screen. */
export function useScenarioViews(o: ViewsInput) {
  const actions = useScenarioActions(o.reload, o.readGuide, o.onError);
  // The session follows another scenario: the screen reads it again.
  const firstId = useRef(o.scenarioId);
  useEffect(() => {
    if (o.scenarioId === firstId.current) return;
    firstId.current = o.scenarioId;
    dispatchWindowEvent(WindowEvents.scenariosChanged);
  }, [o.scenarioId]);
  const reloadScenario = useCallback(() => {
    dispatchWindowEvent(WindowEvents.scenariosChanged);
    return o.readGuide();
  }, [o]);
  const grid = o.sessionId ? (
    <div className="cap-grid-layer">
      <SlotGrid
        sessionId={o.sessionId}
        scenario={o.scenario}
        photos={o.photos}
        pinnedStepId={o.guide?.pinnedStepId ?? null}
        actions={actions}
        onSelectPhoto={o.onSelectPhoto}
        onOpenPhoto={o.onOpenPhoto}
      />
    </div>
  ) : null;
  const panel = (
    <ScenarioPanel
      sessionId={o.sessionId}
      specialtyId={o.specialtyId}
      scenario={o.scenario as (ScenarioRecord & { steps: Step[] }) | null}
      photos={o.photos}
      guide={o.guide}
      selectedPhotoId={o.selectedPhotoId}
      captureLive={o.captureLive}
      mediaServed={o.mediaServed}
      actions={actions}
      onSelectPhoto={o.onSelectPhoto}
      onError={o.onError}
      reloadScenario={reloadScenario}
      onScenarioSet={o.onScenarioSet}
    />
  );
  const place = useCallback((photoId: string, stepId: string) => actions.run('photo_set_scenario_step', { photoId, stepId }), [actions]);
  return { grid, panel, place };
}

/** The slot-placement dialog: a strip photo that sits on no step, put on the chosen one. */
export function SlotPlacementDialog({ photo, steps, photos, onPlace, onClose }: { photo: PhotoRecord; steps: Step[]; photos: PhotoRecord[]; onPlace: (stepId: string) => void; onClose: () => void }) {
  const byStep = stepPhotos(steps, photos);
  return (
    <Modal onClose={onClose} label="Placer la photo sur un slot" width={420}>
      <div className="cap-placement" data-testid="slot-placement">
        <h3>Placer la photo sur un slot</h3>
        <p className="muted">{photoDisplayName(photo)}</p>
        <ul>
          {steps.map((s, i) => (
            <li key={s.id}>
              <button type="button" onClick={() => onPlace(s.id)} title={byStep.get(s.id) ? 'Ce slot a déjà une photo : elle retournera dans la galerie de miniatures' : undefined}>
                <span>{i + 1}.</span> <strong>{s.name}</strong> <span className="muted">{byStep.get(s.id) ? 'occupé' : 'vide'}</span>
              </button>
            </li>
          ))}
        </ul>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            Annuler
          </button>
        </div>
      </div>
    </Modal>
  );
}
