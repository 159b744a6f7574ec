// Rules of the export screen that hold without React: the normalisation of
// the file settings and destination, the shared-settings canonical form, the
// naming and folder examples, the watermark geometry, the export request and
// the pastille matching.

export type ExportFormat = 'jpeg' | 'original';
export type ScaleMode = 'none' | 'long_edge' | 'fixed_width' | 'fixed_height';
export type LimitedMode = Exclude<ScaleMode, 'none'>;

export interface FileSettings {
  format: ExportFormat;
  quality: number;
  scaleMode: ScaleMode;
  scaleValue: number;
  sharpenAmount: number;
  noUpscale: boolean;
}

export const DEFAULT_FILE_SETTINGS: FileSettings = {
  format: 'jpeg',
  quality: 92,
  scaleMode: 'none',
  scaleValue: 2000,
  sharpenAmount: 0,
  noUpscale: true,
};

export const QUALITY_CHOICES = [
  { label: 'Standard', value: 85 },
  { label: 'Haute', value: 92 },
  { label: 'Maximale', value: 100 },
] as const;

export const LIMITED_DIMENSIONS: { mode: LimitedMode; label: string; unit: string }[] = [
  { mode: 'long_edge', label: 'Côté long', unit: 'px, côté le plus long' },
  { mode: 'fixed_width', label: 'Largeur', unit: 'px de largeur' },
  { mode: 'fixed_height', label: 'Hauteur', unit: 'px de hauteur' },
];

function clampRound(v: unknown, lo: number, hi: number, fallback: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

export function normalizeFileSettings(raw: unknown): FileSettings {
  const s = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const mode = s.scaleMode;
  return {
    format: s.format === 'original' ? 'original' : 'jpeg',
    quality: clampRound(s.quality, 1, 100, 92),
    scaleMode: mode === 'long_edge' || mode === 'fixed_width' || mode === 'fixed_height' ? mode : 'none',
    scaleValue: clampRound(s.scaleValue, 100, 20000, 2000),
    sharpenAmount: 0,
    noUpscale: s.noUpscale !== false,
  };
}

// ---- destination -------------------------------------------------------------

export const FIXED_LEVELS = ['{{patient_name}}', '{{date}}'] as const;
export const DEFAULT_SUBFOLDER = FIXED_LEVELS.join('/');
export type ExistingFiles = 'add_suffix' | 'overwrite' | 'skip';

export interface LocationSettings {
  folder: string;
  subfolder: string;
  existingFiles: ExistingFiles;
  flatExport: boolean;
  flatFolderName: string;
  numbering: boolean;
}

export const DEFAULT_LOCATION: LocationSettings = {
  folder: '',
  subfolder: DEFAULT_SUBFOLDER,
  existingFiles: 'add_suffix',
  flatExport: false,
  flatFolderName: '',
  numbering: false,
};

/** The two fixed levels first, in their order, then the other non-empty levels. */
export function normalizeSubfolder(text: unknown): string {
  const levels = String(text ?? '')
    .split('/')
    .map((l) => l.trim())
    .filter((l) => l && !(FIXED_LEVELS as readonly string[]).includes(l));
  return [...FIXED_LEVELS, ...levels].join('/');
}

export function normalizeExistingFiles(v: unknown): ExistingFiles {
  return v === 'overwrite' || v === 'skip' ? v : 'add_suffix';
}

/**
 * The name of the single folder as written under the root: forbidden
 * characters become "_", and a name that would point at the root itself or
 * above it ("." or "..") becomes "_" as the back end's folder rule does.
 */
export function singleFolderName(name: string): string {
  const out = name.trim().replace(/[\\/:*?"<>|]+/g, '_');
  return out === '.' || out === '..' ? '_' : out;
}

/** The folder handed to the export: root + the single folder, or root + the sub-folder template. */
export function outputFolderFor(loc: LocationSettings): string {
  const root = loc.folder.replace(/[\\/]+$/, '');
  if (loc.flatExport) return `${root}/${singleFolderName(loc.flatFolderName)}`;
  return loc.subfolder ? `${root}/${loc.subfolder}` : root;
}

// ---- naming ------------------------------------------------------------------

export const NAMING_VARIABLES = [
  { token: '{{tag}}', label: 'Tag / Nom original' },
  { token: '{{patient_name}}', label: 'Patient' },
  { token: '{{date}}', label: 'Date' },
  { token: '{{time}}', label: 'Heure' },
  { token: '{{counter}}', label: 'Compteur' },
  { token: '{{original_name}}', label: 'Nom original' },
];

export interface NameTag {
  text: string;
  kind: 'variable' | 'separator' | 'text';
}

/** The template cut at each {{…}} token; runs of "_", "-" or "." alone are separators. */
export function namingTags(template: string): NameTag[] {
  const out: NameTag[] = [];
  for (const part of template.split(/(\{\{[^}]*\}\})/)) {
    if (!part) continue;
    if (/^\{\{[^}]*\}\}$/.test(part)) out.push({ text: part, kind: 'variable' });
    else out.push({ text: part, kind: /^[_.-]+$/.test(part) ? 'separator' : 'text' });
  }
  return out;
}

export function addNamingVariable(template: string, token: string): string {
  const tags = namingTags(template);
  const last = tags[tags.length - 1];
  return template + (last && last.kind !== 'separator' ? '_' : '') + token;
}

/** Removes one tag, then separators left at either end or doubled. */
export function removeNamingTag(template: string, index: number): string {
  const tags = namingTags(template).filter((_, i) => i !== index);
  const kept: NameTag[] = [];
  for (const t of tags) {
    if (t.kind === 'separator' && (!kept.length || kept[kept.length - 1].kind === 'separator')) continue;
    kept.push(t);
  }
  while (kept.length && kept[kept.length - 1].kind === 'separator') kept.pop();
  return kept.map((t) => t.text).join('');
}

/** A patient or tag value in a file name: forbidden characters (and spaces) as one "_". */
export function fileValue(v: string | null | undefined): string {
  const out = (v ?? '').replace(/[ /\\:*?"<>|]+/g, '_');
  return out || 'inconnu';
}

export interface ExamplePhoto {
  originalFilename?: string | null;
  filename?: string | null;
  scenarioStepName?: string | null;
  labelText?: string | null;
  rawPath?: string | null;
  patientFirstName?: string | null;
  patientLastName?: string | null;
  sessionTitle?: string | null;
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function stem(name: string): string {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(0, i) : name;
}

function extension(name: string): string {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1) : 'jpg';
}

export function exampleFileName(template: string, photo: ExamplePhoto, format: ExportFormat, recipe: string, now: Date): string {
  const original = photo.originalFilename || photo.filename || 'photo.jpg';
  const tag = photo.scenarioStepName || photo.labelText || stem(original);
  const patient = photo.patientLastName || photo.patientFirstName ? `${photo.patientLastName ?? ''}_${photo.patientFirstName ?? ''}` : '';
  const date = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
  const time = `${pad2(now.getHours())}-${pad2(now.getMinutes())}-${pad2(now.getSeconds())}`;
  const base = template
    .replaceAll('{{patient_name}}', fileValue(patient))
    .replaceAll('{{tag}}', fileValue(tag))
    .replaceAll('{{original_name}}', stem(original))
    .replaceAll('{{date}}', date)
    .replaceAll('{{time}}', time)
    .replaceAll('{{recipe}}', recipe)
    .replaceAll('{{counter}}', '001');
  const ext = format === 'original' ? extension(photo.rawPath ? photo.rawPath.split(/[\\/]/).pop()! : original) : 'jpg';
  return `${base}.${ext}`;
}

export function numberPrefix(position: number, count: number): string {
  return `${String(position).padStart(Math.max(2, String(count).length), '0')} - `;
}

/** A value put into a folder level: no separator inside, never "." or "..". */
export function folderSafe(value: string): string {
  const out = value.replace(/[\\/]/g, '_');
  return out === '.' || out === '..' ? '_' : out;
}

/** The patient's level of the export folders: first name, a space and last name, else "inconnu". */
export function patientFolderName(p: { prenom?: string | null; nom?: string | null } | null | undefined): string {
  const name = `${(p?.prenom ?? '').trim()} ${(p?.nom ?? '').trim()}`.trim();
  return name || 'inconnu';
}

/**
 * The sub-folder template with its variables replaced as the export writes
 * them: {{date}} day-month-year, {{year}}, {{month}}, {{recipe}},
 * {{patient_name}} and {{session}}.
 */
export function expandFolderTemplate(template: string, v: { patientName: string; recipe: string; session: string; now: Date }): string {
  const now = v.now;
  return template
    .replaceAll('{{date}}', `${pad2(now.getDate())}-${pad2(now.getMonth() + 1)}-${now.getFullYear()}`)
    .replaceAll('{{year}}', String(now.getFullYear()))
    .replaceAll('{{month}}', pad2(now.getMonth() + 1))
    .replaceAll('{{recipe}}', folderSafe(v.recipe))
    .replaceAll('{{patient_name}}', folderSafe(v.patientName))
    .replaceAll('{{session}}', folderSafe(v.session));
}

/**
 * The folder a board is exported to, by the ordinary export's rule: the
 * root and the single folder, or the root and the sub-folder template with
 * its variables replaced (the board's session is "Planches patient").
 */
export function boardOutputFolder(loc: LocationSettings, v: { patientName: string; recipe: string; now: Date }): string {
  if (loc.flatExport) return outputFolderFor(loc);
  return outputFolderFor({ ...loc, subfolder: expandFolderTemplate(loc.subfolder, { ...v, session: BOARD_SESSION_TITLE }) });
}

export const BOARD_SESSION_TITLE = 'Planches patient';

/**
 * The path separator of this system, read from the way a root folder is
 * written: a drive letter or a backslash is Windows' form, anything else the
 * forward slash.
 */
export function pathSeparatorOf(root: string): '/' | '\\' {
  return /^[A-Za-z]:/.test(root) || (root.includes('\\') && !root.includes('/')) ? '\\' : '/';
}

/** "Exemple" line: root, middle and file name joined with this system's separator. */
export function examplePath(loc: LocationSettings, photo: ExamplePhoto, fileName: string, recipe: string, now: Date, count: number): string {
  if (!loc.folder) return 'Sélectionnez un dossier...';
  const middle = loc.flatExport
    ? singleFolderName(loc.flatFolderName)
    : expandFolderTemplate(loc.subfolder, {
        patientName: photo.patientFirstName || photo.patientLastName ? patientFolderName({ prenom: photo.patientFirstName, nom: photo.patientLastName }) : 'inconnu',
        recipe,
        session: photo.sessionTitle || 'session',
        now,
      });
  const file = (loc.numbering ? numberPrefix(1, count) : '') + fileName;
  const sep = pathSeparatorOf(loc.folder);
  const root = loc.folder.replace(/(.)[\\/]+$/, '$1');
  const tail = [middle, file].filter((x) => x !== '').join('/');
  return `${root}${/[\\/]$/.test(root) ? '' : '/'}${tail}`.replaceAll('/', sep);
}

// ---- watermark ---------------------------------------------------------------

export const WATERMARK_ANCHORS = [
  ['top_left', 'Haut gauche'],
  ['top_center', 'Haut centre'],
  ['top_right', 'Haut droite'],
  ['middle_left', 'Milieu gauche'],
  ['center', 'Centre'],
  ['middle_right', 'Milieu droite'],
  ['bottom_left', 'Bas gauche'],
  ['bottom_center', 'Bas centre'],
  ['bottom_right', 'Bas droite'],
] as const;
export type WatermarkAnchor = (typeof WATERMARK_ANCHORS)[number][0];

export interface WatermarkSettings {
  enabled: boolean;
  type: 'text' | 'image';
  text: string;
  fontSize: number;
  imagePath: string;
  imageName: string;
  position: WatermarkAnchor;
  opacity: number;
  scale: number;
  x: number | null;
  y: number | null;
  band: boolean;
}

export const DEFAULT_WATERMARK: WatermarkSettings = {
  enabled: false,
  type: 'text',
  text: '© Mon Cabinet',
  fontSize: 24,
  imagePath: '',
  imageName: '',
  position: 'bottom_right',
  opacity: 50,
  scale: 100,
  x: null,
  y: null,
  band: true,
};

/** Fractions of the free area of each anchor. */
export function anchorFractions(anchor: string): { fx: number; fy: number } {
  const [v, h] = anchor === 'center' ? ['middle', 'center'] : anchor.split('_');
  const fx = h === 'left' ? 0 : h === 'center' ? 0.5 : 1;
  const fy = v === 'top' ? 0 : v === 'middle' ? 0.5 : 1;
  return { fx, fy };
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The watermark's box in output pixels of an image W × H (image aspect = width ÷ height of the picture). */
export function watermarkBox(wm: WatermarkSettings, W: number, H: number, imageAspect = 1): Box & { margin: number } {
  const margin = Math.max(2, Math.round(0.02 * W));
  let w: number;
  let h: number;
  if (wm.type === 'image') {
    w = Math.max(1, ((W * wm.scale) / 100) * 0.15);
    h = w / (imageAspect > 0 ? imageAspect : 1);
  } else {
    h = Math.max(6, (W * wm.fontSize) / 1000);
    w = [...(wm.text || ' ')].length * h * 0.6;
  }
  const anchor = anchorFractions(wm.position);
  const fx = wm.x != null && Number.isFinite(wm.x) ? wm.x : anchor.fx;
  const fy = wm.y != null && Number.isFinite(wm.y) ? wm.y : anchor.fy;
  const freeW = W - w - 2 * margin;
  const freeH = H - h - 2 * margin;
  const x = freeW < 0 ? (W - w) / 2 : margin + fx * freeW;
  const y = freeH < 0 ? (H - h) / 2 : margin + fy * freeH;
  return { x, y, w, h, margin };
}

/** A drag of the box to (left, top) in output pixels as the free position fractions. */
export function watermarkDragTo(wm: WatermarkSettings, W: number, H: number, left: number, top: number, imageAspect = 1): { x: number; y: number } {
  const b = watermarkBox(wm, W, H, imageAspect);
  const freeW = W - b.w - 2 * b.margin;
  const freeH = H - b.h - 2 * b.margin;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return { x: freeW > 0 ? clamp((left - b.margin) / freeW) : 0.5, y: freeH > 0 ? clamp((top - b.margin) / freeH) : 0.5 };
}

/** A corner resize to a box `width` output pixels wide (at least 2 % of W) as fontSize or scale. */
export function watermarkResize(wm: WatermarkSettings, W: number, width: number): Partial<WatermarkSettings> {
  const w = Math.max(0.02 * W, width);
  if (wm.type === 'image') return { scale: Math.min(660, Math.max(10, Math.round((w / W / 0.15) * 100))) };
  const chars = Math.max(1, [...(wm.text || ' ')].length);
  const h = w / (chars * 0.6);
  return { fontSize: Math.min(400, Math.max(8, Math.round((h * 1000) / W))) };
}

/** The watermark of an export request: null when plain or disabled. */
export function exportWatermark(wm: Partial<WatermarkSettings> | null | undefined, plain: boolean): Record<string, unknown> | null {
  if (plain || !wm || !wm.enabled) return null;
  const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  const free = finite(wm.x) && finite(wm.y);
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return {
    enabled: true,
    type: wm.type ?? 'text',
    text: wm.text ?? ' ',
    fontSize: wm.fontSize ?? 24,
    imagePath: wm.imagePath ?? '',
    position: wm.position ?? 'bottom_right',
    opacity: wm.opacity ?? 50,
    scale: wm.scale ?? 100,
    x: free ? clamp(wm.x as number) : null,
    y: free ? clamp(wm.y as number) : null,
  };
}

// ---- names on images -----------------------------------------------------------

export interface PatientNameSettings {
  enabled: boolean;
  placement: 'slot' | 'header' | 'footer';
  x: number;
  y: number;
  w: number;
  h: number;
  fontSize: number;
  color: string;
  fontFamily: string;
  align: 'left' | 'center' | 'right';
  simpleBand: boolean;
  background: string;
}

export interface CaptionSettings {
  enabled: boolean;
  fontSize: number;
  color: string;
  fontFamily: string;
  background: string;
}

export interface NameSettings {
  patient: PatientNameSettings;
  caption: CaptionSettings;
}

export const DEFAULT_NAMES: NameSettings = {
  patient: { enabled: false, placement: 'slot', x: 0.03, y: 0.03, w: 0.94, h: 0.12, fontSize: 0.07, color: '#ffffff', fontFamily: '', align: 'left', simpleBand: false, background: '#000000' },
  caption: { enabled: false, fontSize: 0.06, color: '#ffffff', fontFamily: '', background: '#000000' },
};

export const FONT_CHOICES = [
  { value: '', label: 'Roboto' },
  { value: 'Arial', label: 'Arial' },
  { value: 'Verdana', label: 'Verdana' },
  { value: 'Trebuchet MS', label: 'Trebuchet' },
  { value: 'Georgia', label: 'Georgia' },
  { value: 'Times New Roman', label: 'Times' },
  { value: 'Courier New', label: 'Courier' },
];

export function mergeNames(raw: unknown): NameSettings {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Partial<Record<'patient' | 'caption', unknown>>;
  const obj = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
  return {
    patient: { ...DEFAULT_NAMES.patient, ...obj(r.patient) } as PatientNameSettings,
    caption: { ...DEFAULT_NAMES.caption, ...obj(r.caption) } as CaptionSettings,
  };
}

/** Height of a caption or patient band above/below an image W × H. */
export function bandHeight(fontSize: number, W: number, H: number): number {
  return Math.min(fontSize * 2.2 * Math.min(W, H), H / 2);
}

// ---- shared settings -------------------------------------------------------------

/** JSON with object keys sorted at every level; undefined written as null. */
export function canonicalJson(v: unknown): string {
  if (v === undefined || v === null) return 'null';
  if (Array.isArray(v)) return `[${v.map(canonicalJson).join(',')}]`;
  if (typeof v === 'object') {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson(o[k])}`)
      .join(',')}}`;
  }
  if (typeof v === 'number' && !Number.isFinite(v)) return 'null';
  return JSON.stringify(v);
}

export interface SharedSource {
  location: LocationSettings;
  namingTemplate: string;
  watermark: WatermarkSettings;
  names: NameSettings;
  autoBlur: boolean;
  drawings: boolean;
  textSync: { size: boolean; color: boolean };
  /** The saved board layout (the board editor reads and writes its fields). */
  plancheLayout: Record<string, unknown> | null;
}

export const DEFAULT_NAMING = '{{tag}}';

/** The values of the shared keys (never the folder nor the watermark image). */
export function sharedValues(s: SharedSource): Record<string, unknown> {
  const { subfolder, existingFiles, flatExport, flatFolderName, numbering } = s.location;
  const { enabled, type, text, fontSize, position, opacity, scale, x, y, band } = s.watermark;
  return {
    location: { subfolder, existingFiles, flatExport, flatFolderName, numbering },
    naming_template: s.namingTemplate,
    watermark: { enabled, type, text, fontSize, position, opacity, scale, x, y, band },
    names: s.names,
    auto_blur: s.autoBlur,
    drawings: s.drawings,
    text_sync: s.textSync,
    planche_layout: s.plancheLayout,
  };
}

export const DEFAULT_SHARED = sharedValues({
  location: DEFAULT_LOCATION,
  namingTemplate: DEFAULT_NAMING,
  watermark: DEFAULT_WATERMARK,
  names: DEFAULT_NAMES,
  autoBlur: true,
  drawings: false,
  textSync: { size: false, color: false },
  plancheLayout: null,
});

/** A remote value applied to the local settings; null when refused. */
export function applyRemote(
  key: string,
  value: unknown,
  cur: SharedSource,
  opts?: { boardOccupied?: boolean },
): Partial<SharedSource> | 'ignored' | null {
  const obj = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  switch (key) {
    case 'location': {
      if (!obj) return null;
      const l = { ...cur.location };
      if ('subfolder' in obj) l.subfolder = normalizeSubfolder(obj.subfolder);
      if ('existingFiles' in obj) l.existingFiles = normalizeExistingFiles(obj.existingFiles);
      if ('flatExport' in obj) l.flatExport = obj.flatExport === true;
      if ('flatFolderName' in obj) l.flatFolderName = typeof obj.flatFolderName === 'string' ? obj.flatFolderName : '';
      if ('numbering' in obj) l.numbering = obj.numbering === true;
      return { location: l };
    }
    case 'naming_template':
      return typeof value === 'string' ? { namingTemplate: value } : null;
    case 'watermark': {
      if (!obj) return null;
      const w = { ...cur.watermark };
      for (const k of ['enabled', 'type', 'text', 'fontSize', 'position', 'opacity', 'scale', 'x', 'y', 'band'] as const) {
        if (k in obj) (w as Record<string, unknown>)[k] = obj[k];
      }
      if (!('x' in obj)) {
        w.x = null;
        w.y = null;
      }
      return { watermark: w };
    }
    case 'names':
      return obj ? { names: mergeNames(obj) } : null;
    case 'auto_blur':
      return typeof value === 'boolean' ? { autoBlur: value } : null;
    case 'drawings':
      return typeof value === 'boolean' ? { drawings: value } : null;
    case 'text_sync':
      return obj ? { textSync: { size: obj.size === true, color: obj.color === true } } : null;
    case 'planche_layout':
      // Kept off while the board holds photos: the user is composing on it.
      return obj && 'rows' in obj && !opts?.boardOccupied ? { plancheLayout: obj } : null;
    case 'selected_recipe':
      return 'ignored';
    default:
      return null;
  }
}

// ---- recipes and pastilles ---------------------------------------------------------

export interface Recipe {
  id: string;
  name: string;
  description?: string | null;
  format?: string;
  quality?: number | null;
  scaleMode?: string | null;
  scaleValue?: number | null;
  scaleHeight?: number | null;
  sharpenAmount?: number | null;
  noUpscale?: boolean;
  isBuiltin?: boolean;
  isEnabled?: boolean;
  includeMetadata?: boolean;
  stripGps?: boolean;
  namingTemplate?: string | null;
  sortOrder?: number | null;
}

const collator = new Intl.Collator('fr');

export function pastillesOf(recipes: Recipe[]): Recipe[] {
  return recipes.filter((r) => !r.isBuiltin && r.isEnabled !== false).sort((a, b) => collator.compare(a.name, b.name));
}

export function pastilleMatches(r: Recipe, fs: FileSettings): boolean {
  const format = r.format === 'original' ? 'original' : 'jpeg';
  if (format !== fs.format) return false;
  if (format === 'original') return true;
  if ((r.quality ?? 92) !== fs.quality) return false;
  const mode = r.scaleMode ?? 'none';
  if (mode !== fs.scaleMode) return false;
  return mode === 'none' || (r.scaleValue ?? 0) === fs.scaleValue;
}

export function activePastille(pastilles: Recipe[], fs: FileSettings): Recipe | null {
  return pastilles.find((r) => pastilleMatches(r, fs)) ?? null;
}

export function applyPastilleTo(r: Recipe, fs: FileSettings): FileSettings {
  return normalizeFileSettings({
    ...fs,
    format: r.format,
    quality: r.quality ?? fs.quality,
    scaleMode: r.scaleMode ?? 'none',
    scaleValue: r.scaleValue ?? fs.scaleValue,
  });
}

export function pastilleSummary(r: Recipe): string {
  if (r.format === 'original') return "Fichier d'origine";
  const mode = r.scaleMode ?? 'none';
  const dim = LIMITED_DIMENSIONS.find((d) => d.mode === mode);
  const size = dim ? `${dim.label.toLowerCase()} ${r.scaleValue ?? 0} px` : 'taille réelle';
  return `JPEG ${r.quality ?? 92} % · ${size}`;
}

/** The recipe input of a pastille save, keeping what the replaced one had. */
export function pastilleInput(name: string, fs: FileSettings, replaced: Recipe | null): Record<string, unknown> {
  const original = fs.format === 'original';
  const scaleMode = original ? 'none' : fs.scaleMode;
  return {
    name,
    description: replaced?.description ?? null,
    format: fs.format,
    quality: fs.quality,
    scaleMode,
    scaleValue: original || scaleMode === 'none' ? null : fs.scaleValue,
    sharpenAmount: fs.sharpenAmount,
    watermarkType: 'none',
    watermarkText: null,
    watermarkFontSize: 24,
    watermarkPosition: 'bottom_right',
    watermarkOpacity: 50,
    watermarkImagePath: null,
    watermarkScale: 100,
    includeMetadata: replaced?.includeMetadata ?? true,
    stripGps: replaced?.stripGps ?? false,
    namingTemplate: replaced?.namingTemplate ?? '{{original_name}}',
    isEnabled: true,
    sortOrder: replaced?.sortOrder ?? 0,
  };
}

export function pastilleName(raw: string): string {
  return raw.trim().slice(0, 60);
}

export function findPastilleByName(pastilles: Recipe[], name: string): Recipe | null {
  const n = name.trim().toLowerCase();
  return n ? (pastilles.find((p) => p.name.trim().toLowerCase() === n) ?? null) : null;
}

export interface CurrentRecipe extends FileSettings {
  id: 'settings';
  name: string;
}

export function currentRecipeOf(fs: FileSettings, active: Recipe | null): CurrentRecipe {
  return { id: 'settings', name: active?.name ?? 'Export', ...fs, scaleMode: fs.format === 'original' ? 'none' : fs.scaleMode };
}

// ---- anonymisation --------------------------------------------------------------

export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface ManualRegion extends Region {
  id: string;
}

export interface AnonEntry {
  anonymize: boolean;
  eyeRegions: Region[] | null | undefined;
  manualRegions: ManualRegion[];
  stamp: string;
}

export function newAnonEntry(stamp: string | null | undefined): AnonEntry {
  return { anonymize: false, eyeRegions: undefined, manualRegions: [], stamp: stamp ?? '' };
}

/**
 * Photos asked to be blurred that nothing would blur: no zone drawn and no
 * band found (detection finished empty, failed, or still running).
 */
export function unblurredPhotoIds(ids: string[], entries: Record<string, AnonEntry>): string[] {
  return ids.filter((id) => {
    const e = entries[id];
    return !!e && e.anonymize && !e.manualRegions.length && !(e.eyeRegions && e.eyeRegions.length);
  });
}

/** What the masking rules know of a photo of the export list. */
export interface AnonPhoto {
  id: string;
  lastEditedAt?: string | null;
  isPlaceholder?: boolean;
}

/**
 * Whether masking would look for this photo's eyes and the page's detection
 * has not answered yet for its present edits: automatic masking is on (or
 * blur was asked for the photo), no zone was drawn, and there is no entry,
 * its eye regions are still undefined, or they were found on older edits.
 * A placeholder (an empty scenario slot) has no eyes to look for.
 */
export function awaitsDetection(p: AnonPhoto, entry: AnonEntry | undefined, autoBlur: boolean): boolean {
  if (p.isPlaceholder) return false;
  if (!autoBlur && !entry?.anonymize) return false;
  if (entry?.manualRegions.length) return false;
  return !entry || entry.eyeRegions === undefined || entry.stamp !== String(p.lastEditedAt ?? '');
}

/**
 * What an export of these photos does next: `wait` while the eyes of some
 * are still looked for (their masking is not known yet), then `ask` about
 * the photos asked to be blurred that nothing would blur (a file copied as
 * it is cannot be blurred: the back end refuses it, nothing is asked), else
 * `go`.
 */
export type MaskingStep = { step: 'wait'; photoIds: string[] } | { step: 'ask'; photoIds: string[] } | { step: 'go' };

export function maskingStep(photos: AnonPhoto[], entries: Record<string, AnonEntry>, autoBlur: boolean, format: ExportFormat): MaskingStep {
  const waiting = photos.filter((p) => awaitsDetection(p, entries[p.id], autoBlur)).map((p) => p.id);
  if (waiting.length) return { step: 'wait', photoIds: waiting };
  const bare = format === 'original' ? [] : unblurredPhotoIds(photos.map((p) => p.id), entries);
  return bare.length ? { step: 'ask', photoIds: bare } : { step: 'go' };
}

/**
 * The anonymisation list of an export. A photo whose eyes are still looked
 * for (`awaitsDetection`) goes without regions, so that the renderer's own
 * detector looks for them: with automatic masking on, no photo leaves
 * without its eyes looked for, however the export was started.
 */
export function anonymizeList(ids: string[], entries: Record<string, AnonEntry>, autoBlur: boolean, photos: AnonPhoto[]): Record<string, unknown>[] | null {
  const byId = new Map(photos.map((p) => [p.id, p]));
  const out = ids.flatMap((id) => {
    const e = entries[id];
    // A photo not in the list is taken as of its entry's edits.
    const photo = byId.get(id) ?? { id, lastEditedAt: e?.stamp };
    if (awaitsDetection(photo, e, autoBlur)) return [{ photoId: id, anonymize: true, eyeRegions: null, manualRegions: [] }];
    if (!e?.anonymize) return [];
    return [
      {
        photoId: id,
        anonymize: true,
        eyeRegions: e.eyeRegions ?? null,
        manualRegions: e.manualRegions.map(({ x, y, w, h }) => ({ x, y, w, h })),
      },
    ];
  });
  return out.length ? out : null;
}

// ---- the export request ------------------------------------------------------------

export interface StartSettings {
  name?: string | null;
  format?: string;
  quality?: number;
  scaleMode?: string;
  scaleValue?: number | null;
  scaleHeight?: number | null;
  noUpscale?: boolean;
}

export function exportSettingsOf(r: StartSettings): Record<string, unknown> {
  const mode = r.scaleMode ?? 'none';
  return {
    name: r.name ?? null,
    format: r.format ?? 'jpeg',
    quality: r.quality,
    scaleMode: mode,
    scaleValue: mode !== 'none' ? (r.scaleValue ?? null) : null,
    scaleHeight: mode === 'fit_box' ? (r.scaleHeight ?? null) : null,
    sharpenAmount: 0,
    noUpscale: r.noUpscale,
  };
}

// ---- progress ---------------------------------------------------------------------

export interface QueueItem {
  id: string;
  photoId?: string;
  photoName?: string;
  recipeName?: string;
  status: 'pending' | 'processing' | 'completed' | 'failed';
  progress?: number;
  stage?: string;
  errorMessage?: string | null;
  outputPath?: string | null;
}

/** Longest common leading path of the produced files' folders. */
export function commonFolder(paths: string[], fallback: string): string {
  const dirs = paths.filter(Boolean).map((p) => p.slice(0, Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'))));
  if (!dirs.length) return fallback;
  const sep = dirs[0].includes('\\') && !dirs[0].includes('/') ? '\\' : '/';
  let parts = dirs[0].split(sep);
  for (const d of dirs.slice(1)) {
    const p = d.split(sep);
    let i = 0;
    while (i < parts.length && i < p.length && parts[i] === p[i]) i++;
    parts = parts.slice(0, i);
  }
  return parts.join(sep) || sep;
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n > 1 ? 's' : ''}`;
}

// ---- clipboard --------------------------------------------------------------------

export type CopyMode = 'original' | 'processed';
export const COPY_MODE_KEY = 'ostrel.copyPhotos.lastMode';

export function readCopyMode(v: string | null): CopyMode {
  return v === 'original' ? 'original' : 'processed';
}

/** The choice of a key in the copy dialog (no Ctrl, Cmd or Alt). */
export function copyDialogKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): CopyMode | 'next' | 'previous' | null {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === '1' || k === 'o') return 'original';
  if (k === '2' || k === 't') return 'processed';
  if (k === 'arrowdown' || k === 'arrowright') return 'next';
  if (k === 'arrowup' || k === 'arrowleft') return 'previous';
  return null;
}

export function canCopy(p: { id?: string | null; isSystemRef?: boolean; isPlaceholder?: boolean; isReference?: boolean }, keyboard: boolean): boolean {
  if (!p.id || p.id.startsWith('missing:') || p.isSystemRef || p.isPlaceholder) return false;
  return !(keyboard && p.isReference);
}

export function pasteShortcut(platform: string): string {
  return /mac|iphone|ipad/i.test(platform) ? 'Cmd+V' : 'Ctrl+V';
}

export interface CopyResult {
  copied: number;
  fileName?: string | null;
  skipped?: string[];
}

/** What a copy knows of a photo to name it as the user does. */
export interface CopyNamed {
  rawPath?: string | null;
  originalFilename?: string | null;
  filename?: string | null;
}

/**
 * The name a copy's toast gives the copied file: for an original, the
 * photo's own file name (IMG_2001.jpg) — the back end names the stored copy,
 * whose name is the catalog's — found by that stored name among the photos
 * copied, or the one photo of the copy; the back end's name otherwise (a
 * processed copy is already named after the photo, "IMG_2001_traitee.jpg").
 */
export function copiedFileName(mode: CopyMode, fileName: string | null | undefined, photos: readonly CopyNamed[]): string {
  const given = fileName ?? '';
  if (mode !== 'original') return given;
  const stored = (p: CopyNamed) => (p.rawPath ?? '').split(/[\\/]/).pop() ?? '';
  const photo = (given ? photos.find((p) => stored(p) === given) : undefined) ?? (photos.length === 1 ? photos[0] : undefined);
  return photo?.originalFilename || photo?.filename || given;
}

export function copyDoneToast(r: CopyResult, shortcut: string): { title: string; description: string; error: boolean; duration: number } {
  const skipped = r.skipped ?? [];
  const title = r.copied === 1 ? 'Image copiée' : `${r.copied} images copiées`;
  let description = r.copied === 1 ? `${r.fileName ?? ''} : collez-la avec ${shortcut}.` : `Collez-les avec ${shortcut}.`;
  if (skipped.length) description += ` ${skipped.length} non copiée${skipped.length > 1 ? 's' : ''} : ${skipped.join(', ')}.`;
  return { title, description, error: skipped.length > 0, duration: skipped.length ? 8000 : 3000 };
}

export function copyingText(count: number, mode: CopyMode): string {
  if (count > 1) return `Copie de ${count} images (${mode === 'original' ? 'originale' : 'traitée'})…`;
  return mode === 'original' ? "Copie de l'image originale…" : "Copie de l'image traitée…";
}

// ---- export screen keys ------------------------------------------------------------

export type ExportMode = 'standard' | 'planche';

/** The mode the screen opens in: "planche" opens the board editor, anything else the standard export. */
export function initialExportMode(mode: string | null | undefined): ExportMode {
  return mode === 'planche' ? 'planche' : 'standard';
}

/**
 * What a key does on the export screen: F (no Ctrl, Cmd or Alt, not while
 * typing in a field nor while a dialog is open) toggles full screen; Escape
 * leaves it, or first leaves the blur-zone drawing.
 */
export function exportScreenKey(
  e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>,
  s: { typing: boolean; dialogOpen: boolean; fullscreen: boolean; drawingZone: boolean },
): 'toggle-fullscreen' | 'leave-fullscreen' | 'leave-drawing' | null {
  if (e.key === 'Escape') {
    if (s.drawingZone) return 'leave-drawing';
    return s.fullscreen && !s.dialogOpen ? 'leave-fullscreen' : null;
  }
  if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.metaKey && !e.altKey && !s.typing && !s.dialogOpen) return 'toggle-fullscreen';
  return null;
}
