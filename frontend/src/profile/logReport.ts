// The assistance log report: the last 7 days of the application log (and of
// the practice-software bridge's log), cleaned of patient data, with a
// header, cut to 30 MiB and gzip-compressed.

export const WINDOW_DAYS = 7;
export const MAX_MIB = 30;
export const UPLOAD_TIMEOUT_MS = 90_000;
export const MESSAGE_MAX = 500;
const DAY = 86_400_000;

export const APP_STAMP = /^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]/;
export const VDDS_STAMP = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})/;
export const ARCHIVE_NAME = /^app_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$/;

export function stampMs(line: string, re: RegExp): number | null {
  const m = re.exec(line);
  if (!m) return null;
  const ms = Date.parse(`${m[1]}T${m[2]}Z`);
  return Number.isNaN(ms) ? null : ms;
}

export interface Selection {
  /** The file's newest stamp is older than the window: read no further files. */
  tooOld: boolean;
  lines: string[];
  first: number | null;
  last: number | null;
}

/**
 * Keeps the stamped lines within the window and the unstamped lines that
 * follow a kept one; empty lines and lines before the first stamp go.
 */
export function selectLines(text: string, re: RegExp, cutoffMs: number): Selection {
  const all = text.split(/\r?\n/);
  let newest: number | null = null;
  for (let i = all.length - 1; i >= 0; i--) {
    const ms = stampMs(all[i], re);
    if (ms !== null) {
      newest = ms;
      break;
    }
  }
  if (newest === null || newest < cutoffMs) return { tooOld: newest !== null, lines: [], first: null, last: null };
  const lines: string[] = [];
  let keeping = false;
  let first: number | null = null;
  let last: number | null = null;
  for (const line of all) {
    const ms = stampMs(line, re);
    if (ms !== null) {
      keeping = ms >= cutoffMs;
      if (keeping) {
        if (first === null || ms < first) first = ms;
        if (last === null || ms > last) last = ms;
      }
    }
    if (keeping && line.trim() !== '') lines.push(line);
  }
  return { tooOld: false, lines, first, last };
}

// ---- cleaning --------------------------------------------------------------

const KEPT_QUERY_KEYS = new Set(['id', 'system', 'prxnr', 'info']);

function filterQuery(query: string): { kept: string; dropped: number } {
  const pairs = query.split('&').filter((p) => p !== '');
  const kept = pairs.filter((p) => KEPT_QUERY_KEYS.has(p.split('=')[0]));
  return { kept: kept.join('&'), dropped: pairs.length - kept.length };
}

function cleanLinks(line: string): string {
  return line.replace(/ostrel:\/\/[^\s"'\])]*/g, (link) => {
    const q = link.indexOf('?');
    if (q < 0) return link;
    const { kept, dropped } = filterQuery(link.slice(q + 1));
    const base = link.slice(0, q) + (kept ? `?${kept}` : '');
    return dropped ? `${base} (${dropped} paramètre(s) masqué(s))` : base;
  });
}

function cleanDebugQuery(line: string): string {
  return line.replace(/query: Some\("([^"]*)"\)/g, (_m, q: string) => `query: Some("${filterQuery(q).kept}")`);
}

const PLAIN_FIELDS = new Set(['PVS', 'BVS', 'PRXNR', 'PATID', 'PATSHOWNR', 'DATE', 'TIME', 'PVSIMP', 'INFO', 'COUNT', 'THUMBNAILS', 'THUMBNAILSX', 'THUMBNAILSY', 'EXT', 'TYPE', 'TYPENR', 'COLORTYPE', 'READY', 'ERRORLEVEL', 'ERRORTEXT', 'STAGES', 'VERSION', 'SELECT', 'NEW']);

/** The stamp, level and target brackets (or the bridge log's date and time) that open a line, and the page's "[JS] " mark. */
const LINE_PREFIX = /^(?:\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\](?:\[[A-Z]+\])?(?:\[[^\]]*\])? ?|\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}\S*\s+)(?:\[JS\] )?/;

function cleanFields(message: string): string {
  const m = /^(\[[A-Za-z0-9_ ]+\] )([A-Za-z0-9_]+=.*)$/.exec(message);
  if (!m) return message;
  const fields = m[2].split(' | ').map((f) => {
    const eq = f.indexOf('=');
    if (eq < 0) return f;
    const name = f.slice(0, eq);
    const value = f.slice(eq + 1);
    if (!/^[A-Za-z0-9_]+$/.test(name) || value === '') return f;
    const up = name.toUpperCase();
    return PLAIN_FIELDS.has(up) || up.startsWith('MMOID') ? f : `${name}=***`;
  });
  return m[1] + fields.join(' | ');
}

export function redactLine(line: string): string {
  let out = cleanDebugQuery(cleanLinks(line));
  const prefix = LINE_PREFIX.exec(out)?.[0] ?? '';
  out = prefix + cleanFields(out.slice(prefix.length));
  out = out.replace(/LASTNAME « [^»]* » \/ FIRSTNAME « [^»]* »/g, 'LASTNAME / FIRSTNAME (masqués)');
  out = out.replace(/BIRTHDAY « [^»]* » illisible/g, 'BIRTHDAY illisible (masquée)');
  out = out.replace(/(\[gallery_search\] Patient: \S+ ).*?(is_demo=)/, '$1(nom masqué) $2');
  const tag = out.indexOf('[Consolidate]');
  if (tag >= 0) {
    const colon = out.indexOf(': ', tag);
    if (colon >= 0 && out.slice(colon + 2).includes(' -> ')) out = `${out.slice(0, colon)} (dossiers masqués)`;
  }
  return out;
}

// ---- collection ------------------------------------------------------------

export interface LogFiles {
  /** Names in the log folder. */
  list(): Promise<string[]>;
  read(name: string): Promise<string>;
}

export interface Collected {
  lines: string[];
  first: number | null;
  last: number | null;
  sources: string[];
}

/** "app.log" then the archives newest first, stopping at a file older than the window; joined oldest first. */
export async function collectLogs(files: LogFiles, nowMs: number, folder: string): Promise<Collected> {
  const cutoff = nowMs - WINDOW_DAYS * DAY;
  const names = await files.list();
  const order = [...(names.includes('app.log') ? ['app.log'] : []), ...names.filter((n) => ARCHIVE_NAME.test(n)).sort().reverse()];
  const chunks: { name: string; sel: Selection }[] = [];
  for (const name of order) {
    let text: string;
    try {
      text = await files.read(name);
    } catch {
      continue;
    }
    const sel = selectLines(text, APP_STAMP, cutoff);
    if (sel.tooOld) break;
    if (sel.lines.length) chunks.push({ name, sel });
  }
  chunks.reverse();
  const lines: string[] = [];
  let first: number | null = null;
  let last: number | null = null;
  const sources: string[] = [];
  const take = (name: string, sel: Selection) => {
    sources.push(name);
    lines.push(...sel.lines);
    if (sel.first !== null && (first === null || sel.first < first)) first = sel.first;
    if (sel.last !== null && (last === null || sel.last > last)) last = sel.last;
  };
  for (const c of chunks) take(c.name, c.sel);
  if (names.includes('vdds.log')) {
    try {
      const sel = selectLines(await files.read('vdds.log'), VDDS_STAMP, cutoff);
      if (sel.lines.length) {
        lines.push('', '===== vdds.log — passerelle VDDS (logiciel de gestion), horodatages UTC =====');
        take('vdds.log', sel);
      }
    } catch {
      /* the bridge log is optional */
    }
  }
  if (!lines.some((l) => l !== '' && !l.startsWith('====='))) throw new Error(`Aucune ligne de journal datée de moins de 7 jours dans ${folder}`);
  return { lines: lines.map((l) => (l === '' || l.startsWith('===== ') ? l : redactLine(l))), first, last, sources };
}

export interface ReportMeta {
  appVersion: string | null;
  hardwareId: string | null;
  hostname: string | null;
  platform: string | null;
  osVersion: string | null;
  arch: string | null;
  systemInfo: unknown;
}

const iso = (ms: number | null) => (ms === null ? '?' : new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z'));

export function headerLines(meta: ReportMeta, c: Collected): string[] {
  return [
    `# Ostrel Desktop v${meta.appVersion ?? '?'} — journal des 7 derniers jours (horodatages UTC)`,
    `# Poste : ${meta.hostname ?? '?'} · ${meta.platform ?? '?'} ${meta.osVersion ?? ''} (${meta.arch ?? '?'})`,
    `# Fenêtre : ${iso(c.first)} → ${iso(c.last)} · ${c.lines.filter((l) => l !== '' && !l.startsWith('===== ')).length} lignes · sources : ${c.sources.join(', ')}`,
  ];
}

/** The whole text: header, optional truncation line, empty line, body cut to the last bytes that fit. */
export function buildReport(meta: ReportMeta, c: Collected, maxBytes = MAX_MIB * 1024 * 1024): { text: string; truncated: boolean } {
  const header = headerLines(meta, c);
  const headerText = `${header.join('\n')}\n\n`;
  let body = c.lines.join('\n');
  const limit = maxBytes - headerText.length;
  const bytes = new TextEncoder().encode(body);
  let truncated = false;
  if (bytes.length > limit) {
    truncated = true;
    const tail = bytes.subarray(bytes.length - Math.max(0, limit));
    const nl = tail.indexOf(10);
    body = new TextDecoder().decode(nl >= 0 ? tail.subarray(nl + 1) : tail);
    header.push(`# (début tronqué : limite ${MAX_MIB} Mo)`);
  }
  return { text: `${header.join('\n')}\n\n${body}\n`, truncated };
}

export function reportFileName(host: string | null, now: Date): string {
  const h = host ? host.replace(/[^A-Za-z0-9_-]+/g, '_') : 'poste';
  return `ostrel-logs-7j_${h || 'poste'}_${now.toISOString().slice(0, 10)}.log.gz`;
}

// ---- gzip ------------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(data: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < data.length; i++) c = CRC_TABLE[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A gzip member of stored (uncompressed) deflate blocks: the fallback without CompressionStream. */
export function gzipStored(data: Uint8Array): Uint8Array {
  const blocks = Math.max(1, Math.ceil(data.length / 65535));
  const out = new Uint8Array(10 + data.length + blocks * 5 + 8);
  out.set([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255]);
  let o = 10;
  for (let b = 0; b < blocks; b++) {
    const start = b * 65535;
    const len = Math.min(65535, data.length - start);
    out[o++] = b === blocks - 1 ? 1 : 0;
    out[o++] = len & 0xff;
    out[o++] = len >>> 8;
    out[o++] = ~len & 0xff;
    out[o++] = (~len >>> 8) & 0xff;
    out.set(data.subarray(start, start + len), o);
    o += len;
  }
  const view = new DataView(out.buffer);
  view.setUint32(o, crc32(data), true);
  view.setUint32(o + 4, data.length >>> 0, true);
  return out;
}

export async function gzip(data: Uint8Array): Promise<Uint8Array> {
  const CS = (globalThis as { CompressionStream?: new (f: string) => TransformStream<Uint8Array, Uint8Array> }).CompressionStream;
  if (CS) {
    try {
      const stream = new Blob([data]).stream().pipeThrough(new CS('gzip'));
      return new Uint8Array(await new Response(stream).arrayBuffer());
    } catch {
      /* falls back to stored blocks */
    }
  }
  return gzipStored(data);
}

/** "dd/mm hh:mm" of a date-time, for the success line. */
export function shortStamp(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getDate())}/${p(d.getMonth() + 1)} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
