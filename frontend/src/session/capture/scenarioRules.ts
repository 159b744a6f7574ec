// The scenario's slot rules: grid shape, the photo of each step, counts and
// texts of the slot grid and scenario panel, and the editor's checks.
import { plural } from '../../specialties/text';

export interface Step {
  id: string;
  name: string;
  position?: number | null;
  hint?: string | null;
}

export interface SlotPhoto {
  id: string;
  scenarioStepId?: string | null;
  deletedAt?: unknown;
  createdAt?: string | null;
  parentId?: string | null;
  isReference?: boolean;
  isPlaceholder?: boolean;
}

/** Rows × columns of the slot grid for n steps. */
export function gridShape(n: number): { rows: number; cols: number } {
  if (n <= 1) return { rows: 1, cols: 1 };
  if (n === 2) return { rows: 1, cols: 2 };
  if (n <= 4) return { rows: 2, cols: 2 };
  if (n <= 6) return { rows: 2, cols: 3 };
  if (n <= 8) return { rows: 2, cols: 4 };
  if (n <= 10) return { rows: 2, cols: 5 };
  if (n <= 12) return { rows: 3, cols: 4 };
  if (n <= 15) return { rows: 3, cols: 5 };
  const cols = Math.ceil(Math.sqrt(1.5 * n));
  return { rows: Math.ceil(n / cols), cols };
}

/** For each step, the live photo on it created last (createdAt compared as text). */
export function stepPhotos<P extends SlotPhoto>(steps: Step[], photos: P[]): Map<string, P> {
  const ids = new Set(steps.map((s) => s.id));
  const out = new Map<string, P>();
  for (const p of photos) {
    if (!p.scenarioStepId || !ids.has(p.scenarioStepId) || p.deletedAt) continue;
    const prev = out.get(p.scenarioStepId);
    if (!prev || String(p.createdAt ?? '') > String(prev.createdAt ?? '')) out.set(p.scenarioStepId, p);
  }
  return out;
}

export function scenarioCounter(steps: Step[], photos: SlotPhoto[], currentStep: unknown): { filled: number; total: number; nextStepName: string | null } {
  const filled = stepPhotos(steps, photos).size;
  const cs = currentStep as { stepName?: string } | null | undefined;
  return { filled, total: steps.length, nextStepName: cs && typeof cs.stepName === 'string' ? cs.stepName : null };
}

export function gridHeader(name: string, filled: number, total: number): string {
  return `${name} — ${filled} / ${total} slot${plural(total)}`;
}

export function slotTitle(index: number, name: string, filled: boolean): string {
  return filled
    ? `${index + 1}. ${name} — clic : sélectionner, double-clic : éditer`
    : `${index + 1}. ${name} — vide. Clic : la prochaine photo ira ici. Glissez une vignette de la galerie pour la placer.`;
}

/** Arrow-key move inside the grid; stays inside [0, n). */
export function moveFocus(index: number, key: string, n: number, cols: number): number {
  const d = key === 'ArrowLeft' ? -1 : key === 'ArrowRight' ? 1 : key === 'ArrowUp' ? -cols : key === 'ArrowDown' ? cols : 0;
  const next = index + d;
  return next >= 0 && next < n ? next : index;
}

/** Photos on no step (originals, not references). */
export function offSlotCount(photos: SlotPhoto[]): number {
  return photos.filter((p) => !p.deletedAt && !p.scenarioStepId && !p.parentId && !p.isReference && !p.isPlaceholder).length;
}

export interface EditorStep {
  id?: string;
  name: string;
  hint: string;
}

/** The steps to save (trimmed, nameless dropped), or the refusal text. */
export function editorSave(name: string, steps: EditorStep[]): { name: string; steps: { id?: string; name: string; hint: string | null }[] } | { error: string } {
  const n = name.trim();
  if (!n) return { error: 'Donnez un nom au scénario.' };
  const kept = steps
    .map((s) => ({ ...(s.id ? { id: s.id } : {}), name: s.name.trim(), hint: s.hint.trim() || null }))
    .filter((s) => s.name);
  if (!kept.length) return { error: 'Ajoutez au moins une étape.' };
  return { name: n, steps: kept };
}

/** Scenarios for a session: its specialty's first, each group in list order. */
export function choiceList<S extends { specialtyId?: string | null; isArchived?: boolean }>(list: S[], specialtyId: string | null): S[] {
  const live = list.filter((s) => !s.isArchived);
  return [...live.filter((s) => specialtyId && s.specialtyId === specialtyId), ...live.filter((s) => !specialtyId || s.specialtyId !== specialtyId)];
}

// ---- the scenario mirror ----------------------------------------------------------------
/** The mirror's status as the back end publishes it. */
export interface MirrorStatus {
  state: string;
  sessionId: string | null;
  done: number;
  total: number;
  current: string | null;
  dir: string | null;
  error: string | null;
}

export interface MirrorLine {
  label: string;
  percent: number;
  /** A progress bar, unless the folder is up to date. */
  bar: boolean;
  error: string | null;
  tooltip: string;
}

/** Last segment of a folder path, either separator, trailing ones ignored. */
function lastSegment(dir: string): string {
  const parts = dir.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : dir;
}

/** The exchange-folder line of the scenario panel; null when there is nothing to show for this session. */
export function mirrorLine(st: MirrorStatus | null | undefined, sessionId: string | null): MirrorLine | null {
  if (!st || st.state === 'off' || !sessionId || st.sessionId !== sessionId) return null;
  const done = Number(st.done) || 0;
  const total = Number(st.total) || 0;
  const percent = total === 0 ? 100 : Math.round((done / total) * 100);
  const label =
    st.state === 'error'
      ? 'Dossier d’échange : erreur'
      : st.state === 'done'
        ? `Dossier d’échange à jour · ${total} image${plural(total)}`
        : `Dossier d’échange : ${done} / ${total}`;
  const tip: string[] = [];
  if (st.dir) tip.push(lastSegment(st.dir));
  if (st.state === 'syncing' && st.current) tip.push(`En cours : ${st.current}`);
  if (st.error) tip.push(st.error);
  return { label, percent, bar: st.state !== 'done', error: st.state === 'error' ? (st.error ?? null) : null, tooltip: tip.join('\n') };
}

/** What was dropped on a slot: a photo of the strip (either drag type), or another slot. */
export type SlotDrop = { kind: 'photo'; photoId: string } | { kind: 'slot'; stepId: string } | null;

export const PHOTO_DRAG_TYPE = 'application/x-ostrel-photo';

export function readSlotDrop(getData: (type: string) => string): SlotDrop {
  try {
    const raw = getData('application/json');
    if (raw) {
      const d = JSON.parse(raw) as { type?: string; photoId?: string; stepId?: string };
      if (d.type === 'filmstrip-photo' && typeof d.photoId === 'string' && d.photoId) return { kind: 'photo', photoId: d.photoId };
      if (d.type === 'scenario-slot' && typeof d.stepId === 'string' && d.stepId) return { kind: 'slot', stepId: d.stepId };
    }
  } catch {
    /* not ours */
  }
  const id = getData(PHOTO_DRAG_TYPE);
  return id ? { kind: 'photo', photoId: id } : null;
}

/** The command a drop on `stepId` runs, or null when it changes nothing. */
export function slotDropCommand(drop: SlotDrop, sessionId: string, stepId: string): { cmd: string; args: Record<string, unknown> } | null {
  if (!drop) return null;
  if (drop.kind === 'photo') return { cmd: 'photo_set_scenario_step', args: { photoId: drop.photoId, stepId } };
  if (drop.stepId === stepId) return null;
  return { cmd: 'session_scenario_swap', args: { sessionId, stepA: drop.stepId, stepB: stepId } };
}
