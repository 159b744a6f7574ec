// Rules of the comparison mode (two photos one over the other), the
// before/after duo and look matching. Plain functions: the session screen
// keeps the state, runs the commands and passes their answers in.
import type { ViewMode, ViewState } from '../types';

/* ------------------------------------------------------------------ */
/* Comparison mode: lock, swap, the pair                               */
/* ------------------------------------------------------------------ */

/** Local storage key of the reference lock default. */
export const MATCH_DEFAULT_MODE_KEY = 'ostrel_match_default_mode';

/** "locked": the bottom photo is locked ("Image du dessus"); "unlocked": "Les deux". */
export type MatchDefaultMode = 'locked' | 'unlocked';

/** Default opacity of the top photo, in percent. */
export const MATCH_DEFAULT_OPACITY = 70;

/** Reads the stored default: only "unlocked" unlocks, anything else (or nothing) is "locked". */
export function parseMatchDefaultMode(raw: string | null | undefined): MatchDefaultMode {
  return raw === 'unlocked' ? 'unlocked' : 'locked';
}

/** The sidebar segment that offers a mode. */
export function matchModeLabel(mode: MatchDefaultMode): 'Image du dessus' | 'Les deux' {
  return mode === 'locked' ? 'Image du dessus' : 'Les deux';
}

/** Comparison is allowed only in multi mode with exactly two photos. */
export function comparisonAvailable(viewMode: ViewMode, multiCount: number): boolean {
  return viewMode === 'multi' && multiCount === 2;
}

/** Title of the header entry "Superposition". */
export function comparisonEntryTitle(available: boolean): string {
  return available
    ? 'Mode Match — superposer les 2 images (M)'
    : 'Mode Match (disponible en multi-vue avec 2 images)';
}

/** State of a running comparison. */
export interface CompareState {
  /** The locked (bottom) photo, or null without a lock. */
  lockedId: string | null;
  /** Used without a lock: reverses the multi-view order. */
  swapped: boolean;
}

/** The state at each start: the stored default is read again; "locked" locks the first multi-view photo. */
export function startComparison(mode: MatchDefaultMode, multiIds: readonly string[]): CompareState {
  return { lockedId: mode === 'locked' ? (multiIds[0] ?? null) : null, swapped: false };
}

/**
 * The ordered pair [bottom, top]: with a lock [locked, the other]; otherwise the
 * multi-view order, reversed when swapped. Null unless the multi-view holds two photos.
 */
export function comparisonPair(multiIds: readonly string[], state: CompareState): [string, string] | null {
  if (multiIds.length !== 2) return null;
  const [a, b] = multiIds as [string, string];
  if (state.lockedId && multiIds.includes(state.lockedId)) {
    return state.lockedId === a ? [a, b] : [b, a];
  }
  return state.swapped ? [b, a] : [a, b];
}

/** Swap: with a lock the lock moves to the other photo; without, the swap flag toggles. */
export function swapComparison(multiIds: readonly string[], state: CompareState): CompareState {
  const pair = comparisonPair(multiIds, state);
  if (state.lockedId && pair) return { ...state, lockedId: pair[1] };
  return { ...state, swapped: !state.swapped };
}

/**
 * Choosing "Image du dessus" or "Les deux" while comparison is on: locks the
 * current bottom photo, or removes the lock. (The caller also stores the mode.)
 */
export function chooseMatchMode(mode: MatchDefaultMode, multiIds: readonly string[], state: CompareState): CompareState {
  if (mode === 'unlocked') return { ...state, lockedId: null };
  const pair = comparisonPair(multiIds, state);
  return { ...state, lockedId: pair ? pair[0] : state.lockedId };
}

/** A locked photo that leaves the multi-view loses its lock. */
export function keepLock(lockedId: string | null, multiIds: readonly string[]): string | null {
  return lockedId && multiIds.includes(lockedId) ? lockedId : null;
}

/**
 * Arrow keys with a lock: the next (+1) or previous (−1) photo of the session in
 * display order, skipping the bottom photo; null at either end.
 */
export function stepTopPhoto(orderIds: readonly string[], pair: readonly [string, string], dir: 1 | -1): string | null {
  const list = orderIds.filter((id) => id !== pair[0]);
  const i = list.indexOf(pair[1]);
  if (i < 0) return null;
  return list[i + dir] ?? null;
}

/** Quarter turns added by `rotateSide`. */
export function rotateSideTurns(current: number, side: 'left' | 'right' | '180'): number {
  const d = side === 'left' ? -1 : side === 'right' ? 1 : 2;
  return (((current + d) % 4) + 4) % 4;
}

/** `flipSide`: toggles flipH or flipV, exchanged when the photo has an odd number of quarter turns. */
export function flipSideFlags(
  t: { orientationQuarterTurns: number; flipH: boolean; flipV: boolean },
  axis: 'H' | 'V',
): { flipH: boolean; flipV: boolean } {
  const odd = Math.abs(t.orientationQuarterTurns) % 2 === 1;
  const horizontal = (axis === 'H') !== odd;
  return horizontal ? { flipH: !t.flipH, flipV: t.flipV } : { flipH: t.flipH, flipV: !t.flipV };
}

/* ------------------------------------------------------------------ */
/* Alignment of the top photo                                          */
/* ------------------------------------------------------------------ */

export const ALIGN_ZOOM_MIN = 0.2;
export const ALIGN_ZOOM_MAX = 10;
export const MAGNIFICATION_MIN = 1;
export const MAGNIFICATION_MAX = 5;
export const MAGNIFICATION_STEP = 1.12;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const round1 = (v: number) => Math.round(v * 10) / 10;

/** The zoom offset in percent: (zoom − stored zoom) × 100, one decimal. */
export function zoomOffsetPercent(zoom: number, storedZoom: number): number {
  return round1((zoom - storedZoom) * 100);
}

/** A step s (±1 or ±0.1) multiplies the zoom by (1 + s ÷ 100), clamped to 0.2..10. */
export function stepAlignZoom(zoom: number, step: number): number {
  return clamp(zoom * (1 + step / 100), ALIGN_ZOOM_MIN, ALIGN_ZOOM_MAX);
}

/** A typed offset v sets the zoom to stored zoom + v ÷ 100, clamped to 0.2..10. */
export function typedAlignZoom(storedZoom: number, offset: number): number {
  return clamp(storedZoom + offset / 100, ALIGN_ZOOM_MIN, ALIGN_ZOOM_MAX);
}

/** A rotation step adds to the angle, rounded to 0.1. */
export function stepFineRotation(angle: number, step: number): number {
  return round1(angle + step);
}

/** Reads a typed value (a comma is a decimal point); null for an invalid number. */
export function parseTypedValue(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

/** The shown value: one decimal, "+" before positive values. */
export function formatSignedValue(v: number): string {
  const r = round1(v);
  const s = (Object.is(r, -0) ? 0 : r).toFixed(1);
  return r > 0 ? `+${s}` : s;
}

/** Ctrl + wheel: up (deltaY < 0) multiplies by 1.12, down divides, clamped to 1..5. */
export function wheelMagnification(mag: number, deltaY: number): number {
  if (deltaY === 0) return mag;
  const next = deltaY < 0 ? mag * MAGNIFICATION_STEP : mag / MAGNIFICATION_STEP;
  return clamp(next, MAGNIFICATION_MIN, MAGNIFICATION_MAX);
}

/**
 * A view multiplied by the global magnification. The viewer's pan is counted before the zoom
 * (the zoom scales it on screen), so multiplying the zoom alone magnifies the whole picture,
 * pan included, about the centre of the viewer: both photos grow together and stay aligned.
 */
export function magnifiedView(view: ViewState, mag: number): ViewState {
  return { zoom: view.zoom * mag, pan: { x: view.pan.x, y: view.pan.y } };
}

/** A view change made in the top pane, divided by the magnification: the new alignment view. */
export function alignmentFromPaneView(paneView: ViewState, mag: number): ViewState {
  return { zoom: paneView.zoom / mag, pan: { x: paneView.pan.x, y: paneView.pan.y } };
}

/** The top layer's drawn rotation: edit rotation + quarter turns × 90 + fine rotation. */
export function topLayerRotation(editRotation: number, quarterTurns: number, fineRotation: number): number {
  return editRotation + quarterTurns * 90 + fineRotation;
}

/* ------------------------------------------------------------------ */
/* Hatching of the uncovered part of the bottom frame                  */
/* ------------------------------------------------------------------ */

export interface Pt {
  x: number;
  y: number;
}

/** Size of the hatching pattern, in pixels. */
export const HATCH_SPACING = 12;

/** Whether the uncovered part is hatched: outside the crop sub-mode, lock on and an uncovered edge. */
export function showHatching(cropSubMode: boolean, locked: boolean, uncoveredEdges: readonly boolean[] | null): boolean {
  return !cropSubMode && locked && !!uncoveredEdges && uncoveredEdges.some(Boolean);
}

/** The edges of the bottom quad (edge i from corner i to corner i + 1), each with its warning flag. */
export function frameEdges(quad: readonly Pt[], uncovered: readonly boolean[] | null): { from: Pt; to: Pt; uncovered: boolean }[] {
  return quad.map((from, i) => ({ from, to: quad[(i + 1) % quad.length]!, uncovered: !!uncovered?.[i] }));
}

/**
 * The hatching lines (turned by 45°, 12 px apart) that cross a box, clipped to it.
 * The caller clips them further to the uncovered zone (bottom quad minus top quad).
 */
export function hatchSegments(box: { x: number; y: number; w: number; h: number }, spacing = HATCH_SPACING): [Pt, Pt][] {
  const out: [Pt, Pt][] = [];
  if (box.w <= 0 || box.h <= 0 || spacing <= 0) return out;
  // Lines x + y = c, with c on the pattern's grid.
  const cMin = box.x + box.y;
  const cMax = box.x + box.w + box.y + box.h;
  for (let c = Math.ceil(cMin / spacing) * spacing; c <= cMax; c += spacing) {
    const x0 = Math.max(box.x, c - (box.y + box.h));
    const x1 = Math.min(box.x + box.w, c - box.y);
    if (x1 < x0) continue;
    out.push([{ x: x0, y: c - x0 }, { x: x1, y: c - x1 }]);
  }
  return out;
}

/* ------------------------------------------------------------------ */
/* Before/after duo                                                    */
/* ------------------------------------------------------------------ */

export const DUO_DEFAULT_CURTAIN = 50;
export const DUO_ZOOM_MIN = 1;
export const DUO_ZOOM_MAX = 8;

/** The curtain under the pointer, in percent of the width, kept within 2..98. */
export function curtainPercent(pointerX: number, left: number, width: number): number {
  if (width <= 0) return DUO_DEFAULT_CURTAIN;
  return clamp(((pointerX - left) / width) * 100, 2, 98);
}

/** The duo's two photos: [before, after] in multi-view order, or swapped. "Après" is drawn left of the curtain. */
export function duoPhotos(multiIds: readonly string[], swapped: boolean): { before: string; after: string } | null {
  if (multiIds.length !== 2) return null;
  const [a, b] = multiIds as [string, string];
  return swapped ? { before: b, after: a } : { before: a, after: b };
}

/**
 * Wheel zoom of the duo about a pointer given relative to the centre of the
 * view: factor e^(−deltaY × 0.0015), zoom clamped to 1..8; back at 1 the pan is reset.
 */
export function duoWheelZoom(view: ViewState, deltaY: number, pointer: Pt): ViewState {
  const zoom = clamp(view.zoom * Math.exp(-deltaY * 0.0015), DUO_ZOOM_MIN, DUO_ZOOM_MAX);
  if (zoom <= DUO_ZOOM_MIN) return { zoom: DUO_ZOOM_MIN, pan: { x: 0, y: 0 } };
  const k = zoom / view.zoom;
  return {
    zoom,
    pan: { x: pointer.x - (pointer.x - view.pan.x) * k, y: pointer.y - (pointer.y - view.pan.y) * k },
  };
}

/* ------------------------------------------------------------------ */
/* Look matching                                                       */
/* ------------------------------------------------------------------ */

export const LOOK_TEXT = {
  entry: 'Répliquer le rendu',
  referenceSet: 'Référence de rendu choisie',
  referenceSetHint: 'Clic droit sur une ou plusieurs photos, puis « Répliquer le rendu ».',
  referenceRemoved: 'Référence de rendu retirée',
  progressStart: 'Répliquer le rendu…',
  failedTitle: "Le rendu n'a pas pu être répliqué",
  logFlush: '[Répliquer le rendu] enregistrement des réglages en attente :',
  logCompute: '[Répliquer le rendu] calcul impossible :',
  logWrite: '[Répliquer le rendu] écriture impossible pour',
  tagFrame: 'Cadrage différent',
  referenceBadge: 'RENDU',
  referenceTag: 'Référence',
  cancel: 'Annuler',
} as const;

/** Duration of the reference toasts, in ms. */
export const LOOK_REFERENCE_TOAST_MS = 2500;

/** One answer of `look_match_compute`. */
export interface LookMatchResult {
  photoId: string;
  /** [kelvin, tint, shot kelvin] */
  wb?: number[] | null;
  /** The develop record's tone setting: exposure first, contrast second. */
  tone?: number[] | null;
  coherence?: { coherent?: boolean | null } | null;
  expositionExtreme?: boolean | null;
  portee?: number | null;
}

/** Choosing the reference again removes it. */
export function toggleLookReference(current: string | null, photoId: string): string | null {
  return current === photoId ? null : photoId;
}

/** The targets: the multi-selection when it holds the photo, else the photo alone, without the reference. */
export function lookMatchTargets(photoId: string, multiSelection: readonly string[], referenceId: string): string[] {
  const base = multiSelection.includes(photoId) ? [...multiSelection] : [photoId];
  return base.filter((id) => id !== referenceId);
}

/** The job id: time in ms, "-", random base-36 characters (`random` in [0, 1)). */
export function lookMatchJobId(nowMs: number, random: number): string {
  const tail = random.toString(36).slice(2, 10) || '0';
  return `${nowMs}-${tail}`;
}

/** The progress toast of a job: its text and bar (percent; null = indeterminate). */
export function lookMatchProgress(done: number | null, count: number): { text: string; percent: number | null } {
  if (done === null) return { text: LOOK_TEXT.progressStart, percent: null };
  return {
    text: `Répliquer le rendu : ${done} / ${count}`,
    percent: Math.max(4, count > 0 ? (done / count) * 100 : 0),
  };
}

/**
 * Before the run the displayed photo's pending save is flushed. A failed flush
 * stops the run: fitting the look on top of settings that were not written
 * would record entries over a history that does not hold them.
 */
export function lookMatchAfterFlush(
  flushed: boolean,
  saveError: string | null,
): { go: true } | { go: false; log: string; toast: { title: string; description: string; destructive: true } } {
  if (flushed) return { go: true };
  return {
    go: false,
    log: LOOK_TEXT.logFlush,
    toast: {
      title: LOOK_TEXT.failedTitle,
      description: saveError || 'Les réglages en attente de la photo affichée ne sont pas enregistrés.',
      destructive: true,
    },
  };
}

/** French number with a decimal comma. */
function frNumber(v: number): string {
  return String(v).replace('.', ',');
}

/** A usable result has both `wb` and `tone`. */
export function isUsableLookResult(r: LookMatchResult): r is LookMatchResult & { wb: number[]; tone: number[] } {
  return Array.isArray(r.wb) && Array.isArray(r.tone);
}

/** The tags of a usable result; empty when it is not doubtful. */
export function lookDoubtTags(r: LookMatchResult & { tone: number[] }): string[] {
  const tags: string[] = [];
  if (r.coherence?.coherent !== true) tags.push(LOOK_TEXT.tagFrame);
  if (r.expositionExtreme) {
    const ev = r.tone[0] ?? 0;
    tags.push(`${ev > 0 ? 'Trop sombre' : 'Trop claire'} · ${frNumber(Math.round(Math.abs(ev) * 10) / 10)} IL`);
  }
  return tags;
}

export interface LookMatchSplit {
  /** Usable and not doubtful. */
  ready: (LookMatchResult & { wb: number[]; tone: number[] })[];
  /** Usable but doubtful, with their tags. */
  doubtful: { result: LookMatchResult & { wb: number[]; tone: number[] }; tags: string[] }[];
  /** Results without `wb` or `tone` (plus targets that got no answer). */
  notProcessed: number;
}

/** Sorts the answers for the given targets into ready, doubtful and not processed. */
export function splitLookResults(results: readonly LookMatchResult[], targetCount = results.length): LookMatchSplit {
  const split: LookMatchSplit = { ready: [], doubtful: [], notProcessed: 0 };
  let usable = 0;
  for (const r of results) {
    if (!isUsableLookResult(r)) continue;
    usable++;
    const tags = lookDoubtTags(r);
    if (tags.length) split.doubtful.push({ result: r, tags });
    else split.ready.push(r);
  }
  split.notProcessed = Math.max(0, targetCount - usable);
  return split;
}

export interface LookDoubtDialog {
  title: string;
  text: string;
  /** Buttons after "Annuler", each with what it applies. */
  buttons: { label: string; apply: 'ready' | 'all' }[];
}

/** The dialog for doubtful results, given r ready and d doubtful photos. */
export function lookDoubtDialog(readyCount: number, doubtfulCount: number): LookDoubtDialog {
  const title = doubtfulCount === 1 ? '1 photo à vérifier' : `${doubtfulCount} photos à vérifier`;
  const far = ' trop loin de la référence : le rendu risque de ne pas être fidèle.';
  if (readyCount > 0) {
    const readyPart = `${readyCount} photo${readyCount === 1 ? ' est prête' : 's sont prêtes'}. `;
    const who = doubtfulCount === 1 ? 'Celle-ci est' : 'Ces photos sont';
    return {
      title,
      text: readyPart + who + far,
      buttons: [
        { label: `Appliquer aux ${readyCount > 1 ? `${readyCount} photos prêtes` : 'photo prête'}`, apply: 'ready' },
        { label: `Appliquer aux ${readyCount + doubtfulCount} photos`, apply: 'all' },
      ],
    };
  }
  return {
    title,
    text: (doubtfulCount === 1 ? 'Cette photo est' : 'Ces photos sont') + far,
    buttons: [{ label: 'Appliquer quand même', apply: 'all' }],
  };
}

/** The "preset" entry written for one result. */
export function lookPresetValues(r: { wb: number[]; tone: number[] }): { wb: number[]; tone: number[] } {
  return { wb: [...r.wb], tone: [...r.tone] };
}

/** The `photo_add_edit` arguments for a photo that is not displayed. */
export function lookPresetEdit(r: { photoId: string; wb: number[]; tone: number[] }): {
  photoId: string;
  editType: 'preset';
  parameterPath: null;
  parameterValue: string;
} {
  return { photoId: r.photoId, editType: 'preset', parameterPath: null, parameterValue: JSON.stringify(lookPresetValues(r)) };
}

export interface LookSummaryToast {
  title: string;
  description: string;
  durationMs: number;
  destructive?: boolean;
}

/**
 * The closing toast: `written` are the results written, `notProcessed` counts the
 * unusable results and the failed writes, `firstError` the first write error.
 * Null when nothing was written and nothing failed (e.g. "Annuler").
 */
export function lookMatchSummary(
  written: readonly (LookMatchResult & { wb: number[]; tone: number[] })[],
  notProcessed: number,
  firstError: string | null,
): LookSummaryToast | null {
  const k = written.length;
  if (k === 0) {
    if (!firstError) return null;
    return { title: LOOK_TEXT.failedTitle, description: firstError, durationMs: 4000, destructive: true };
  }
  const title = k > 1 ? `Rendu répliqué sur ${k} photos` : 'Rendu répliqué';
  let description: string;
  if (k === 1) {
    const { wb, tone } = written[0]!;
    const exposure = Math.round((tone[0] ?? 0) * 100) / 100;
    description = `Balance des blancs ${wb[0]} K, teinte ${wb[1]}, exposition ${exposure}, contraste ${tone[1]}. Ctrl + Z annule.`;
  } else if (notProcessed > 0) {
    const s = notProcessed > 1 ? 's' : '';
    description = `${notProcessed} photo${s} non traitée${s}.`;
  } else {
    description = 'Balance des blancs, exposition et contraste réglés. Ctrl + Z annule sur chaque photo.';
  }
  const short = written.filter((r) => typeof r.portee === 'number' && r.portee < 0.95);
  if (short.length > 0) {
    if (k === 1) {
      description += ` Les couleurs d'origine sont trop loin de la référence : correction faite à ${Math.round(
        (short[0]!.portee as number) * 100,
      )} %, il reste une dominante.`;
    } else {
      const n = short.length;
      description += ` ${n} photo${n > 1 ? 's partent' : ' part'} de couleurs trop loin de la référence : il reste une dominante.`;
    }
    return { title, description, durationMs: 8000 };
  }
  return { title, description, durationMs: 4000 };
}

/** The `look_match_compute` arguments; `shotKelvin` is each target's shot colour temperature. */
export function lookMatchComputeArgs(
  referenceId: string,
  targets: readonly { photoId: string; shotKelvin: number | null }[],
  jobId: string,
): { referenceId: string; targets: { photoId: string; shotKelvin: number | null }[]; jobId: string } {
  return { referenceId, targets: targets.map((t) => ({ photoId: t.photoId, shotKelvin: t.shotKelvin })), jobId };
}

/** The results a choice of the dialog applies (without doubtful results everything ready is applied). */
export function lookResultsToApply(split: LookMatchSplit, choice: 'ready' | 'all'): LookMatchSplit['ready'] {
  return choice === 'ready' ? [...split.ready] : [...split.ready, ...split.doubtful.map((d) => d.result)];
}

/** The dialog "Photos en référence" shown when entering comparison with n pinned references. */
export function pinnedReferencesDialog(n: number): {
  title: string;
  count: string;
  countRest: string;
  text: string;
  cancel: string;
  confirm: string;
} {
  const plural = n > 1;
  return {
    title: 'Photos en référence',
    count: String(n),
    countRest: ` photo${plural ? 's' : ''} encore épinglée${plural ? 's' : ''} en référence.`,
    text: `Le mode comparaison (match) compare deux photos : retirez${plural ? ' les références' : ' la référence'} pour continuer.`,
    cancel: 'Annuler',
    confirm: `Retirer ${plural ? 'les références' : 'la référence'} et continuer`,
  };
}

/* ------------------------------------------------------------------ */
/* Before/after duo: the panes' views and the sidebar cards            */
/* ------------------------------------------------------------------ */
// (Imports of this section; ES modules hoist them.)
import { parseExif, type PhotoRecord, type Transforms } from '../types';
import { applyVec, invert, mul, rotateDeg, scale, shotDateText, shutterText } from '../viewer/viewerMath';

/** The duo at rest: whole photos, centred. Its pan is the screen offset (CSS px) of the photos' centre. */
export const DUO_DEFAULT_VIEW: ViewState = { zoom: 1, pan: { x: 0, y: 0 } };

/** Keeps a photo that fills the pane inside it: |pan| ≤ half the pane × (zoom − 1). */
export function clampDuoPan(view: ViewState, paneW: number, paneH: number): ViewState {
  const lx = Math.max(0, (paneW / 2) * (view.zoom - 1));
  const ly = Math.max(0, (paneH / 2) * (view.zoom - 1));
  return { zoom: view.zoom, pan: { x: clamp(view.pan.x, -lx, lx), y: clamp(view.pan.y, -ly, ly) } };
}

/** A pan drag of (dx, dy) screen pixels moves both photos by as much. */
export function duoDragPan(view: ViewState, dx: number, dy: number, paneW: number, paneH: number): ViewState {
  return clampDuoPan({ zoom: view.zoom, pan: { x: view.pan.x + dx, y: view.pan.y + dy } }, paneW, paneH);
}

/**
 * The view handed to one side's pane. A pane pans along its own axes (turned
 * by the photo's quarter turns and fine rotation, mirrored by its flips; a
 * shown crop keeps only the flips) and multiplies its pan by the zoom, so the
 * duo's screen offset is turned back into those axes: both photos then move
 * together on screen whatever their geometry.
 */
export function duoPaneView(
  view: ViewState,
  t: Pick<Transforms, 'orientationQuarterTurns' | 'rotation' | 'flipH' | 'flipV' | 'crop'>,
): ViewState {
  const c = t.crop;
  const cropShown = !!c && c.width > 0 && c.height > 0 && [c.x, c.y, c.width, c.height].every(Number.isFinite);
  const deg = cropShown ? 0 : Math.round(t.orientationQuarterTurns) * 90 + (t.rotation || 0);
  const basis = mul(scale(t.flipH ? -1 : 1, t.flipV ? -1 : 1), rotateDeg(deg));
  const z = view.zoom > 0 ? view.zoom : 1;
  const p = applyVec(invert(basis), view.pan.x / z, view.pan.y / z);
  // `|| 0`: no negative zero from the mirrors.
  return { zoom: view.zoom, pan: { x: p.x || 0, y: p.y || 0 } };
}

export type DuoSide = 'Avant' | 'Après';

/** One card of the sidebar "Avant / Après". */
export interface DuoCardFacts {
  side: DuoSide;
  /** The file name, else "—". */
  name: string;
  /** French short date and time of the shot; empty when unknown. */
  date: string;
  /** The camera model; empty when unknown. */
  camera: string;
  /** ISO, speed, aperture and focal length joined by " · "; empty when none is known. */
  settings: string;
}

function positiveNumber(v: unknown): number | null {
  const n = typeof v === 'string' ? Number.parseFloat(v) : typeof v === 'number' ? v : NaN;
  return Number.isFinite(n) && n > 0 ? n : null;
}

function oneDecimal(n: number): string {
  const s = n.toFixed(1);
  return s.endsWith('.0') ? s.slice(0, -2) : s;
}

/** The facts of one side's card, in the formats of the viewer's information line. */
export function duoCardFacts(side: DuoSide, photo: PhotoRecord | null | undefined): DuoCardFacts {
  if (!photo) return { side, name: '—', date: '', camera: '', settings: '' };
  const exif = parseExif(photo);
  const parts: string[] = [];
  const iso = positiveNumber(exif?.iso);
  if (iso !== null) parts.push(`ISO ${Math.round(iso)}`);
  const t = positiveNumber(exif?.exposureTime);
  if (t !== null) parts.push(shutterText(t));
  const f = positiveNumber(exif?.fNumber);
  if (f !== null) parts.push(`f/${oneDecimal(f)}`);
  const focal = positiveNumber(exif?.focalLength);
  if (focal !== null) parts.push(`${Math.round(focal)}mm`);
  const model = typeof exif?.model === 'string' ? exif.model.trim() : '';
  return {
    side,
    name: photo.originalFilename || photo.filename || '—',
    date: shotDateText(photo),
    camera: model,
    settings: parts.join(' · '),
  };
}

/** The filmstrip badges of the duo: "Avant" and "Après" on its two photos. */
export function duoRoles(pair: { before: string; after: string } | null): Record<string, string[]> {
  return pair ? { [pair.before]: ['Avant'], [pair.after]: ['Après'] } : {};
}

/** The comparison's filmstrip badges: the bottom photo "Dessous", the top one "Dessus". */
export function comparisonRoles(pair: readonly [string, string] | null): Record<string, string[]> {
  return pair ? { [pair[0]]: ['Dessous'], [pair[1]]: ['Dessus'] } : {};
}

/** Whether the viewer area is the duo: before/after on, comparison off, multi mode with exactly two photos. */
export function duoShown(beforeAfter: boolean, comparison: boolean, viewMode: ViewMode, multiCount: number): boolean {
  return beforeAfter && !comparison && viewMode === 'multi' && multiCount === 2;
}

/** Before/after is turned off by a multi-view that does not hold two photos, and by the scenario tab. */
export function beforeAfterEnds(viewMode: ViewMode, multiCount: number, tab: string): boolean {
  return (viewMode === 'multi' && multiCount !== 2) || tab === 'scenario';
}

/* ------------------------------------------------------------------ */
/* Look matching: a run where nothing could be fitted                  */
/* ------------------------------------------------------------------ */

/** Said when no target could be fitted and the back end gave no reason. */
export const LOOK_NOTHING_FITTED = "Aucune photo n'a pu être ajustée sur la référence.";

/**
 * A run whose answers hold no usable result writes nothing; it must still say
 * so (else the user waits for a change that never comes): the failure toast
 * with the first reason the back end gave. Null when some result is usable.
 */
export function lookNothingUsable(
  results: readonly (LookMatchResult & { erreur?: string | null })[],
): { title: string; description: string; destructive: true } | null {
  if (results.some(isUsableLookResult)) return null;
  const reason = results.map((r) => r.erreur).find((e): e is string => typeof e === 'string' && e.trim() !== '');
  return { title: LOOK_TEXT.failedTitle, description: reason ?? LOOK_NOTHING_FITTED, destructive: true };
}

/** The filmstrip badges of several features, per photo, in the given order. */
export function mergeRoles(...maps: readonly Record<string, readonly string[]>[]): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const m of maps) for (const [id, roles] of Object.entries(m)) out[id] = [...(out[id] ?? []), ...roles];
  return out;
}
