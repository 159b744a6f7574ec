// Pure rules of the local masks ("zones"): the mask record and its defaults,
// the layer list ("Calques") as plain list updates, the predicates the panel
// shows, the brush size keys and the brush strokes as they are sampled and
// kept. Positions are normalised to the proxy (x ÷ width, y ÷ height, in the
// proxy's own orientation); radii are fractions of its shorter side.
// No React, no DOM, no commands: a command answer is taken as an argument.
import { isIdentityCurve } from '../adjustments/curves';
import { isPlainObject } from '../history/replay';

export type MaskKind = 'brush' | 'color';

/** One brush stroke of a mask; `pts` is the flat list x0, y0, x1, y1, … */
export interface BrushStroke {
  erase: boolean;
  r: number;
  hardness: number;
  pts: number[];
  /** Only for a brush mask painted with "Respecter les couleurs". */
  tolerance?: number;
}

/** A picked colour: the point, its CIELAB colour, the tolerance and the feather. */
export interface ColorPick {
  x: number;
  y: number;
  l: number;
  a: number;
  b: number;
  tolerance: number;
  feather: number;
}

export interface LocalAdjustments {
  basic: { brightness: number; contrast: number; highlights: number; shadows: number; blacks: number; saturation: number; [k: string]: unknown };
  color: { temperature: number; tint: number; [k: string]: unknown };
  mixer: { hsl: unknown; [k: string]: unknown };
  curves: { curves: unknown; [k: string]: unknown };
  details: {
    sharpness: number;
    clarity: number;
    dehaze: number;
    structure: number;
    lumaNoiseReduction: number;
    colorNoiseReduction: number;
    [k: string]: unknown;
  };
}

export type ZoneSection = keyof LocalAdjustments;
export const ZONE_SECTIONS: readonly ZoneSection[] = ['basic', 'color', 'mixer', 'curves', 'details'];

export interface LocalMask {
  id: string;
  name: string;
  kind: MaskKind;
  visible: boolean;
  invert: boolean;
  strokes: BrushStroke[];
  color: ColorPick | null;
  opacity: number;
  adjustments: LocalAdjustments;
}

/** The masking tool's state, kept by the session screen for all photos. */
export interface MaskToolState {
  mode: 'paint' | 'pick';
  erase: boolean;
  size: number;
  hardness: number;
  showOverlay: boolean;
  respectColor: boolean;
  colorTolerance: number;
}

/** The preview engine renders at most this many masks; the panel adds no more. */
export const MAX_MASKS = 11;
/** Title of the disabled add buttons at the limit. */
export const MASK_LIMIT_TITLE = MAX_MASKS + ' zones au plus';
export const MASK_NAME_MAX = 40;
export const DEFAULT_COLOR_TOLERANCE = 14;
export const COLOR_FEATHER = 8;
export const BRUSH_SIZE_MIN = 0.5;
export const BRUSH_SIZE_MAX = 25;
/** "[" multiplies the size by 1 ÷ 1.15. */
export const BRUSH_SIZE_DOWN = 0.8695652173913044;
export const BRUSH_SIZE_UP = 1.15;
/** A point is appended once it is this many radii from the last one. */
export const STROKE_SPACING = 0.25;
export const STROKE_DECIMALS = 5;

export function defaultMaskToolState(): MaskToolState {
  return { mode: 'paint', erase: false, size: 6, hardness: 40, showOverlay: true, respectColor: true, colorTolerance: 14 };
}

/** The mode in effect: a brush mask has nothing to pick, so "pick" reads as "paint". */
export function effectiveMode(tool: MaskToolState, mask: LocalMask | null): 'paint' | 'pick' {
  return mask?.kind === 'brush' ? 'paint' : tool.mode;
}

/** Fresh zone adjustments with every default (new objects each call). */
export function defaultLocalAdjustments(): LocalAdjustments {
  return {
    basic: { brightness: 0, contrast: 0, highlights: 0, shadows: 0, blacks: 0, saturation: 0 },
    color: { temperature: 0, tint: 0 },
    mixer: { hsl: null },
    curves: { curves: null },
    details: { sharpness: 0, clarity: 0, dehaze: 0, structure: 0, lumaNoiseReduction: 0, colorNoiseReduction: 0 },
  };
}

/**
 * The stored (renderer's) form of the zone adjustments is flat: the fifteen
 * settings by name, then `curves` ({luma, red, green, blue} point lists, or
 * null) and `hsl` (eight bands, or null). Each setting's panel section:
 */
export const ZONE_FLAT_FIELDS: readonly (readonly [string, ZoneSection])[] = [
  ['exposure', 'basic'],
  ['brightness', 'basic'],
  ['contrast', 'basic'],
  ['highlights', 'basic'],
  ['shadows', 'basic'],
  ['blacks', 'basic'],
  ['saturation', 'basic'],
  ['temperature', 'color'],
  ['tint', 'color'],
  ['sharpness', 'details'],
  ['clarity', 'details'],
  ['dehaze', 'details'],
  ['structure', 'details'],
  ['lumaNoiseReduction', 'details'],
  ['colorNoiseReduction', 'details'],
];

/** The channels of a zone's curves, in stored order (a zone has no combined RGB curve). */
export const ZONE_CURVE_CHANNELS = ['luma', 'red', 'green', 'blue'] as const;
export type ZoneCurveChannel = (typeof ZONE_CURVE_CHANNELS)[number];

const HSL_BAND_KEYS = ['reds', 'oranges', 'yellows', 'greens', 'aquas', 'blues', 'purples', 'magentas'] as const;

/**
 * A mask's adjustments as they are read: the defaults overlaid, section by
 * section, with what the mask holds, whether it holds the stored flat form
 * or the panel's form by section.
 */
export function maskAdjustments(mask: { adjustments?: unknown } | null | undefined): LocalAdjustments {
  const out = defaultLocalAdjustments();
  const sections = out as unknown as Record<string, Record<string, unknown>>;
  const held = mask && isPlainObject(mask.adjustments) ? mask.adjustments : {};
  // The flat form.
  for (const [key, section] of ZONE_FLAT_FIELDS) {
    if (typeof held[key] === 'number' && Number.isFinite(held[key])) sections[section][key] = held[key];
  }
  if (isPlainObject(held.hsl)) out.mixer.hsl = held.hsl;
  const curves = held.curves;
  const sectionedCurves = isPlainObject(curves) && 'curves' in curves;
  if (!sectionedCurves && (isPlainObject(curves) || Array.isArray(curves))) out.curves.curves = curves;
  // The form by section.
  for (const s of ZONE_SECTIONS) {
    const v = held[s];
    if (s === 'curves' && !sectionedCurves) continue;
    if (isPlainObject(v)) sections[s] = { ...sections[s], ...v };
  }
  return out;
}

function finiteOr0(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function storedPoints(v: unknown): { x: number; y: number }[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((p): p is { x: unknown; y: unknown } => isPlainObject(p))
    .map((p) => ({ x: finiteOr0(p.x), y: finiteOr0(p.y) }));
}

/** A zone's curves as stored: {luma, red, green, blue} point lists, or null when there are none. */
export function storedZoneCurves(curves: unknown): Record<ZoneCurveChannel, { x: number; y: number }[]> | null {
  if (Array.isArray(curves)) {
    // One curve of points (older form): the luma curve.
    if (curves.length === 0 || !Array.isArray(curves[0])) return { luma: storedPoints(curves), red: [], green: [], blue: [] };
    return null;
  }
  if (!isPlainObject(curves)) return null;
  const out = { luma: [], red: [], green: [], blue: [] } as Record<ZoneCurveChannel, { x: number; y: number }[]>;
  let any = false;
  for (const c of ZONE_CURVE_CHANNELS) {
    if (Array.isArray(curves[c])) {
      out[c] = storedPoints(curves[c]);
      any = true;
    }
  }
  return any ? out : null;
}

/** A zone's colour mixer as stored: the eight bands {hue, saturation, luminance}, or null. */
export function storedZoneHsl(hsl: unknown): Record<string, { hue: number; saturation: number; luminance: number }> | null {
  if (!isPlainObject(hsl)) return null;
  return Object.fromEntries(
    HSL_BAND_KEYS.map((b) => {
      const v = isPlainObject(hsl[b]) ? hsl[b] : {};
      return [b, { hue: finiteOr0(v.hue), saturation: finiteOr0(v.saturation), luminance: finiteOr0(v.luminance) }];
    }),
  );
}

/** The zone adjustments in their stored flat form (what the renderer and the exports read). */
export function storedZoneAdjustments(adj: LocalAdjustments): Record<string, unknown> {
  const sections = adj as unknown as Record<string, Record<string, unknown>>;
  const out: Record<string, unknown> = {};
  for (const [key, section] of ZONE_FLAT_FIELDS) out[key] = finiteOr0(sections[section]?.[key]);
  out.curves = storedZoneCurves(adj.curves.curves);
  out.hsl = storedZoneHsl(adj.mixer.hsl);
  return out;
}

/** A mask as the develop record stores it and the preview engine reads it. */
export function storedMask(mask: LocalMask): Record<string, unknown> {
  return {
    id: mask.id,
    name: mask.name,
    kind: mask.kind,
    visible: mask.visible,
    invert: mask.invert,
    strokes: mask.strokes.map((s) => {
      const out: Record<string, unknown> = { erase: s.erase, r: s.r, hardness: s.hardness, pts: s.pts };
      if (typeof s.tolerance === 'number') out.tolerance = s.tolerance;
      return out;
    }),
    color: mask.color ? { ...mask.color } : null,
    opacity: mask.opacity,
    adjustments: storedZoneAdjustments(mask.adjustments),
  };
}

/** The develop record's `masks` in the stored form, whatever form it held (malformed entries dropped). */
export function storedMasks(raw: unknown): Record<string, unknown>[] {
  return readMasks(raw).map(storedMask);
}

/**
 * The stored masks as the viewer renders them: the zone sections switched
 * off for the selected mask read as their defaults (the record keeps them).
 */
export function masksWithZoneSwitches(
  raw: unknown,
  selectedId: string | null,
  switches: Record<ZoneSection, boolean>,
): Record<string, unknown>[] {
  return readMasks(raw).map((m) =>
    storedMask(m.id === selectedId ? { ...m, adjustments: shownZoneAdjustments(m.adjustments, switches) } : m),
  );
}

/**
 * The adjustments with `change` merged into one section (the panel's edit of
 * the selected mask).
 */
export function mergeZoneChange(
  current: LocalAdjustments,
  section: ZoneSection,
  change: Record<string, unknown>,
): LocalAdjustments {
  return { ...current, [section]: { ...current[section], ...change } } as LocalAdjustments;
}

/** The adjustments with one section back to its defaults (the section reset). */
export function resetZoneSection(current: LocalAdjustments, section: ZoneSection): LocalAdjustments {
  return { ...current, [section]: defaultLocalAdjustments()[section] } as LocalAdjustments;
}

/** The adjustments shown for the selected mask: a section switched off shows its defaults (the stored values stay). */
export function shownZoneAdjustments(current: LocalAdjustments, switches: Record<ZoneSection, boolean>): LocalAdjustments {
  const d = defaultLocalAdjustments();
  const out = { ...current } as Record<string, unknown>;
  for (const s of ZONE_SECTIONS) if (switches[s] === false) out[s] = d[s];
  return out as unknown as LocalAdjustments;
}

export function defaultZoneSwitches(): Record<ZoneSection, boolean> {
  return { basic: true, color: true, mixer: true, curves: true, details: true };
}

// ---------------------------------------------------------------------------
// Ids and names

/**
 * A new mask id: a random UUID, else "m-" + the time in base 36 + "-" + six
 * random base-36 characters. `uuid` and `random` are injectable for tests.
 */
export function newMaskId(
  uuid: (() => string) | null = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? () => crypto.randomUUID() : null,
  now: number = Date.now(),
  random: () => number = Math.random,
): string {
  if (uuid) {
    try {
      const id = uuid();
      if (id) return id;
    } catch {
      // fall through to the local form
    }
  }
  let tail = '';
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return 'm-' + now.toString(36) + '-' + tail;
}

/** The word a mask's default name starts with. */
export function maskKindWord(kind: MaskKind): string {
  return kind === 'color' ? 'Couleur' : 'Pinceau';
}

/**
 * The default name of a new mask: the kind's word, a space and the smallest
 * number from 1 up that no mask of the photo uses with that word.
 */
export function nextMaskName(masks: readonly Pick<LocalMask, 'name'>[], kind: MaskKind): string {
  const word = maskKindWord(kind);
  const used = new Set<number>();
  const re = new RegExp('^' + word + ' (\\d+)$');
  for (const m of masks) {
    const hit = re.exec(typeof m.name === 'string' ? m.name.trim() : '');
    if (hit) used.add(Number(hit[1]));
  }
  let n = 1;
  while (used.has(n)) n++;
  return word + ' ' + n;
}

/** A new empty mask of that kind, named for the list it joins. */
export function createMask(masks: readonly LocalMask[], kind: MaskKind, id: string = newMaskId()): LocalMask {
  return {
    id,
    name: nextMaskName(masks, kind),
    kind,
    visible: true,
    invert: false,
    strokes: [],
    color: null,
    opacity: 100,
    adjustments: defaultLocalAdjustments(),
  };
}

/** Whether another mask can be added (fewer than eleven). */
export function canAddMask(masks: readonly unknown[]): boolean {
  return masks.length < MAX_MASKS;
}

/**
 * Adds a mask of that kind at the end and selects it, with the tool mode it
 * starts in ("pick" for a colour mask, "paint" not erasing for a brush mask).
 * Null at the limit.
 */
export function addMask(
  masks: readonly LocalMask[],
  kind: MaskKind,
  id: string = newMaskId(),
): { masks: LocalMask[]; selectedId: string; mode: 'paint' | 'pick' } | null {
  if (!canAddMask(masks)) return null;
  const mask = createMask(masks, kind, id);
  return { masks: [...masks, mask], selectedId: mask.id, mode: kind === 'color' ? 'pick' : 'paint' };
}

/**
 * The list with a mask renamed: the text is trimmed and cut to 40
 * characters; an empty or unchanged name leaves the list as it is (same array).
 */
export function renameMask(masks: LocalMask[], id: string, text: string): LocalMask[] {
  const name = text.trim().slice(0, MASK_NAME_MAX).trim();
  const i = masks.findIndex((m) => m.id === id);
  if (i < 0 || !name || name === masks[i].name) return masks;
  return masks.map((m, k) => (k === i ? { ...m, name } : m));
}

/** The list with one mask changed by `fn` (same array when the id is unknown). */
export function updateMask(masks: LocalMask[], id: string, fn: (m: LocalMask) => LocalMask): LocalMask[] {
  if (!masks.some((m) => m.id === id)) return masks;
  return masks.map((m) => (m.id === id ? fn(m) : m));
}

/** Toggles whether a mask's effect is applied. */
export function toggleMaskVisible(masks: LocalMask[], id: string): LocalMask[] {
  return updateMask(masks, id, (m) => ({ ...m, visible: !m.visible }));
}

/** The hide/show button's title for a mask. */
export function visibilityTitle(mask: Pick<LocalMask, 'visible'>): string {
  return mask.visible ? "Masquer l'effet de cette zone" : "Afficher l'effet de cette zone";
}

/**
 * Removes a mask. When it was the selected one, the last remaining mask
 * becomes selected (none when the list is empty); otherwise the selection stays.
 */
export function deleteMask(
  masks: LocalMask[],
  id: string,
  selectedId: string | null,
): { masks: LocalMask[]; selectedId: string | null } {
  if (!masks.some((m) => m.id === id)) return { masks, selectedId };
  const rest = masks.filter((m) => m.id !== id);
  if (selectedId !== id) return { masks: rest, selectedId };
  return { masks: rest, selectedId: rest.length ? rest[rest.length - 1].id : null };
}

/** "Effacer la zone": no strokes, no colour, not inverted, opacity 100 and default adjustments; id, name, kind and visibility stay. */
export function clearMask(mask: LocalMask): LocalMask {
  return {
    id: mask.id,
    name: mask.name,
    kind: mask.kind,
    visible: mask.visible,
    invert: false,
    strokes: [],
    color: null,
    opacity: 100,
    adjustments: defaultLocalAdjustments(),
  };
}

/** The selected id once the photo's masks are known: kept when present, else the last mask, else none. */
export function resolveSelectedMask(masks: readonly LocalMask[], selectedId: string | null): string | null {
  if (selectedId !== null && masks.some((m) => m.id === selectedId)) return selectedId;
  return masks.length ? masks[masks.length - 1].id : null;
}

// ---------------------------------------------------------------------------
// Predicates

const EPS = 1e-6;
const nonZero = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) > EPS;

function curvesChanged(curves: unknown): boolean {
  if (curves === null || curves === undefined) return false;
  if (Array.isArray(curves)) {
    // One curve of points, or a list of curves.
    if (curves.length > 0 && Array.isArray(curves[0])) return curves.some((c) => !isIdentityCurve(c));
    return !isIdentityCurve(curves);
  }
  if (isPlainObject(curves)) return Object.values(curves).some((c) => c !== null && !isIdentityCurve(c));
  return false;
}

function hslChanged(hsl: unknown): boolean {
  if (!isPlainObject(hsl)) return false;
  return Object.values(hsl).some((b) => isPlainObject(b) && Object.values(b).some(nonZero));
}

/** Whether one zone section differs from its defaults (the section header's mark). */
export function zoneSectionChanged(adj: LocalAdjustments, section: ZoneSection): boolean {
  if (section === 'curves') return curvesChanged(adj.curves.curves);
  if (section === 'mixer') return hslChanged(adj.mixer.hsl);
  return Object.values(adj[section]).some(nonZero);
}

/** A non-zero value among the exposure and the section values, a curve that is not the identity, or a non-zero HSL band. */
export function maskHasAdjustments(mask: Pick<LocalMask, 'adjustments'>): boolean {
  const adj = maskAdjustments(mask);
  return ZONE_SECTIONS.some((s) => zoneSectionChanged(adj, s));
}

/** A colour mask with a colour; a brush mask with at least one stroke that adds, or inverted. */
export function maskHasZone(mask: LocalMask): boolean {
  if (mask.kind === 'color') return mask.color !== null && mask.color !== undefined;
  return mask.invert || (mask.strokes ?? []).some((s) => !s.erase);
}

/** No strokes, no colour, not inverted, no zone adjustment and opacity 100 ("Effacer la zone" is disabled). */
export function isMaskEmpty(mask: LocalMask): boolean {
  return (
    (mask.strokes ?? []).length === 0 &&
    !mask.color &&
    !mask.invert &&
    !maskHasAdjustments(mask) &&
    mask.opacity === 100
  );
}

/** Whether the mask changes nothing yet (its row is shown inactive). */
export function maskIsInactive(mask: LocalMask): boolean {
  return !maskHasZone(mask) || !maskHasAdjustments(mask);
}

/** The title of a mask's row. */
export function maskRowTitle(mask: LocalMask): string {
  return maskIsInactive(mask) ? 'Sans zone ou sans réglage : ne change rien encore' : mask.name + ' — double-clic pour renommer';
}

/** The opacity shown after a row's name: "" at 100, else the value and " %". */
export function maskOpacityText(mask: Pick<LocalMask, 'opacity'>): string {
  return mask.opacity === 100 ? '' : mask.opacity + ' %';
}

/** The hint under the tool buttons for the selected mask. */
export function maskToolHint(mask: LocalMask, tool: MaskToolState): string {
  if (mask.kind === 'color') {
    if (!mask.color) return 'Cliquez sur la photo sur la couleur à retoucher (gencive, lèvre…).';
    return tool.mode === 'paint'
      ? 'Peignez pour limiter la couleur à une zone. Alt ou Gomme pour retirer.'
      : 'Couleur choisie. Cliquez ailleurs sur la photo pour en choisir une autre.';
  }
  return tool.erase ? 'Peignez pour retirer de la zone.' : 'Peignez la zone à retoucher. Alt maintenu pour gommer, [ et ] pour la taille.';
}

/** The hint under a selected mask's controls. */
export function selectedMaskHint(name: string): string {
  return 'Les sections ci-dessous règlent « ' + name + ' ». Échap ou « Photo entière » pour revenir à toute la photo.';
}

// ---------------------------------------------------------------------------
// Colour pick

/**
 * The list with the mask's colour set from a pick answer [l, a, b] at the
 * normalised point; the tolerance of an earlier pick is kept (else 14).
 */
export function applyColorPick(masks: LocalMask[], id: string, x: number, y: number, lab: readonly number[]): LocalMask[] {
  if (lab.length < 3 || !lab.slice(0, 3).every((v) => typeof v === 'number' && Number.isFinite(v))) return masks;
  return updateMask(masks, id, (m) => ({
    ...m,
    color: {
      x,
      y,
      l: lab[0],
      a: lab[1],
      b: lab[2],
      tolerance: m.color && typeof m.color.tolerance === 'number' ? m.color.tolerance : DEFAULT_COLOR_TOLERANCE,
      feather: COLOR_FEATHER,
    },
  }));
}

// ---------------------------------------------------------------------------
// Brush size and strokes

/** "[" (dir −1) or "]" (dir +1): the size times 1 ÷ 1.15 or 1.15, rounded to 0.5 and kept within 0.5..25. */
export function stepBrushSize(size: number, dir: -1 | 1): number {
  const next = Math.round(size * (dir < 0 ? BRUSH_SIZE_DOWN : BRUSH_SIZE_UP) * 2) / 2;
  return Math.min(BRUSH_SIZE_MAX, Math.max(BRUSH_SIZE_MIN, next));
}

/** A stroke starting at the point: erase from the tool or Alt, r and hardness from the tool, the tolerance when the brush follows colours. */
export function startStroke(
  tool: MaskToolState,
  mask: Pick<LocalMask, 'kind'>,
  altKey: boolean,
  x: number,
  y: number,
): BrushStroke {
  const stroke: BrushStroke = { erase: tool.erase || altKey, r: tool.size / 100, hardness: tool.hardness / 100, pts: [x, y] };
  if (mask.kind === 'brush' && tool.respectColor) stroke.tolerance = tool.colorTolerance;
  return stroke;
}

/**
 * The distance between two normalised points in units of the proxy's shorter
 * side (`aspect` = proxy width ÷ height).
 */
export function shorterSideDistance(x0: number, y0: number, x1: number, y1: number, aspect: number): number {
  const dx = (x1 - x0) * Math.max(1, aspect);
  const dy = (y1 - y0) * Math.max(1, 1 / aspect);
  return Math.hypot(dx, dy);
}

/** The stroke with the point appended when it is at least a quarter radius from the last one (same object otherwise). */
export function extendStroke(stroke: BrushStroke, x: number, y: number, aspect: number): BrushStroke {
  const n = stroke.pts.length;
  if (n >= 2 && shorterSideDistance(stroke.pts[n - 2], stroke.pts[n - 1], x, y, aspect) < stroke.r * STROKE_SPACING) return stroke;
  return { ...stroke, pts: [...stroke.pts, x, y] };
}

/** Whether one point of the stroke lies inside the image enlarged by the radius. */
export function strokeTouchesImage(stroke: BrushStroke, aspect: number): boolean {
  const mx = stroke.r * Math.min(1, 1 / aspect);
  const my = stroke.r * Math.min(1, aspect);
  for (let i = 0; i + 1 < stroke.pts.length; i += 2) {
    const x = stroke.pts[i];
    const y = stroke.pts[i + 1];
    if (x >= -mx && x <= 1 + mx && y >= -my && y <= 1 + my) return true;
  }
  return false;
}

const roundTo = (v: number, digits: number) => {
  const f = 10 ** digits;
  const r = Math.round(v * f) / f;
  return Object.is(r, -0) ? 0 : r;
};

/** The stroke as kept at release: its points rounded to 5 decimals, or null when it never touches the image. */
export function finishStroke(stroke: BrushStroke, aspect: number): BrushStroke | null {
  if (stroke.pts.length < 2 || !strokeTouchesImage(stroke, aspect)) return null;
  return { ...stroke, pts: stroke.pts.map((v) => roundTo(v, STROKE_DECIMALS)) };
}

/** The list with a finished stroke appended to a mask's strokes. */
export function appendMaskStroke(masks: LocalMask[], id: string, stroke: BrushStroke): LocalMask[] {
  return updateMask(masks, id, (m) => ({ ...m, strokes: [...(m.strokes ?? []), stroke] }));
}

// ---------------------------------------------------------------------------
// Request keys

/**
 * The key of the overlay and colour-presence requests: the proxy path and the
 * zone's geometry only (kind, invert, strokes, colour), so that a new name,
 * opacity, visibility or adjustments asks for nothing again.
 */
export function maskGeometryKey(proxyPath: string, mask: LocalMask | null): string {
  if (!mask) return JSON.stringify([proxyPath, null]);
  return JSON.stringify([proxyPath, mask.kind, !!mask.invert, mask.strokes ?? [], mask.color ?? null]);
}

// ---------------------------------------------------------------------------
// Reading stored masks

function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function readStroke(v: unknown): BrushStroke | null {
  if (!isPlainObject(v) || !Array.isArray(v.pts)) return null;
  const pts = v.pts.filter((p): p is number => typeof p === 'number' && Number.isFinite(p));
  if (pts.length < 2) return null;
  const s: BrushStroke = { erase: v.erase === true, r: num(v.r, 0.06), hardness: num(v.hardness, 0.4), pts: pts.slice(0, pts.length - (pts.length % 2)) };
  if (typeof v.tolerance === 'number') s.tolerance = v.tolerance;
  return s;
}

function readPick(v: unknown): ColorPick | null {
  if (!isPlainObject(v)) return null;
  const keys = ['x', 'y', 'l', 'a', 'b'] as const;
  if (!keys.every((k) => typeof v[k] === 'number')) return null;
  return {
    x: v.x as number,
    y: v.y as number,
    l: v.l as number,
    a: v.a as number,
    b: v.b as number,
    tolerance: num(v.tolerance, DEFAULT_COLOR_TOLERANCE),
    feather: num(v.feather, COLOR_FEATHER),
  };
}

/**
 * The develop record's `masks` as mask records: entries without an id or a
 * known kind are dropped, missing fields take their defaults.
 */
export function readMasks(raw: unknown): LocalMask[] {
  if (!Array.isArray(raw)) return [];
  const out: LocalMask[] = [];
  for (const v of raw) {
    if (!isPlainObject(v) || typeof v.id !== 'string' || (v.kind !== 'brush' && v.kind !== 'color')) continue;
    const kind = v.kind;
    out.push({
      id: v.id,
      name: typeof v.name === 'string' && v.name.trim() ? v.name : nextMaskName(out, kind),
      kind,
      visible: v.visible !== false,
      invert: v.invert === true,
      strokes: Array.isArray(v.strokes) ? v.strokes.map(readStroke).filter((s): s is BrushStroke => s !== null) : [],
      color: readPick(v.color),
      opacity: Math.min(100, Math.max(0, num(v.opacity, 100))),
      adjustments: maskAdjustments(v),
    });
  }
  return out;
}
