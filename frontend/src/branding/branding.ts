// The practice's identity for documents: the practice record and its logo from
// the central service, the footer and cover logos and the palette computed by
// the back end, kept in the PDF export settings so that the back end's
// documents and an offline start can use them.
import { bridge, errorText, invoke } from '../foundation/bridge';
import { getConfig } from '../foundation/config';
import { logger } from '../foundation/logger';
import { centralHeaders } from '../app/auth/centralApi';

export interface Cabinet {
  id?: string;
  name?: string | null;
  logo?: string | null;
  phone?: string | null;
  address?: string | null;
}
export interface BrandingPractitioner {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  cabinet_id?: string | null;
}
export interface BrandingData {
  logoBase64: string;
  logoCoverB64: string;
  colors: string[];
}
export interface PdfExportConfig {
  cabinetName: string;
  practitionerName: string;
  lastPatientName: string;
  logoPath: string;
  logoBase64: string;
  logoCoverBase64: string;
  colorPalette: string[];
  titleTemplate: string;
}
export interface BrandingResult {
  cabinet: Cabinet | null;
  branding: BrandingData;
  error: string | null;
}

export const EMPTY_BRANDING: BrandingData = { logoBase64: '', logoCoverB64: '', colors: [] };

/** The practice's logo shown in page heads: the cover logo made from its file, else the footer one; null without. */
export function practiceLogo(b: BrandingData): string | null {
  return b.logoCoverB64 || b.logoBase64 || null;
}
export const DEFAULT_TITLE = 'Compte-rendu de traitement';

/** What a pass needs from the outside; tests give their own. */
export interface BrandingDeps {
  readCache: () => Promise<Partial<PdfExportConfig> | null>;
  writeCache: (c: PdfExportConfig) => Promise<void>;
  fetchCabinet: (id: string) => Promise<{ ok: boolean; status: number; cabinet: Cabinet | null }>;
  fetchLogo: (fileName: string) => Promise<{ ok: boolean; status: number; dataUrl: string | null }>;
  processLogo: (dataUrl: string) => Promise<{ colors: string[]; footerBase64: string; coverBase64: string }>;
  log: (level: 'info' | 'warn' | 'error', msg: string, detail?: unknown) => void;
}

export interface BrandingAccount {
  isGuest: boolean;
  userCabinetId?: string | null;
  practitioner: BrandingPractitioner | null;
}

function fromCache(c: Partial<PdfExportConfig> | null): BrandingData | null {
  if (!c || !Array.isArray(c.colorPalette) || c.colorPalette.length === 0) return null;
  return { logoBase64: c.logoBase64 ?? '', logoCoverB64: c.logoCoverBase64 ?? '', colors: [...c.colorPalette] };
}

/** One pass: the practice record, the branding, and the cache written when a new logo was processed. */
export async function brandingPass(account: BrandingAccount, deps: BrandingDeps): Promise<BrandingResult | null> {
  const log = deps.log;
  if (account.isGuest) return null;
  const cabinetId = account.userCabinetId || account.practitioner?.cabinet_id || null;
  try {
    if (!cabinetId) {
      let cache: Partial<PdfExportConfig> | null = null;
      try {
        cache = await deps.readCache();
      } catch (e) {
        log('warn', '[Branding] Lecture du cache impossible', errorText(e));
      }
      return { cabinet: cache?.cabinetName ? { name: cache.cabinetName } : null, branding: fromCache(cache) ?? EMPTY_BRANDING, error: null };
    }
    let cache: Partial<PdfExportConfig> | null = null;
    try {
      cache = await deps.readCache();
    } catch (e) {
      log('warn', '[Branding] Lecture du cache impossible', errorText(e));
    }
    let cabinet: Cabinet | null = null;
    try {
      const r = await deps.fetchCabinet(cabinetId);
      if (r.ok) cabinet = r.cabinet;
      else log('warn', `[Branding] Cabinet indisponible : HTTP ${r.status}`);
    } catch (e) {
      log('warn', '[Branding] Cabinet injoignable', errorText(e));
    }
    const cached = fromCache(cache);
    const logo = cabinet?.logo || null;
    if (logo && logo === cache?.logoPath && cached) {
      log('info', '[Branding] Logo inchangé : branding du cache');
      return { cabinet, branding: cached, error: null };
    }
    if (logo) {
      try {
        const got = await deps.fetchLogo(logo);
        if (!got.ok || !got.dataUrl) throw new Error(`Logo download failed: ${got.status}`);
        const processed = await deps.processLogo(got.dataUrl);
        const branding: BrandingData = { logoBase64: processed.footerBase64 ?? '', logoCoverB64: processed.coverBase64 ?? '', colors: processed.colors ?? [] };
        const p = account.practitioner;
        await deps.writeCache({
          cabinetName: cabinet?.name ?? '',
          practitionerName: p ? `Dr. ${p.first_name ?? ''} ${p.last_name ?? ''}` : '',
          lastPatientName: cache?.lastPatientName ?? '',
          titleTemplate: cache?.titleTemplate || DEFAULT_TITLE,
          logoPath: logo,
          logoBase64: branding.logoBase64,
          logoCoverBase64: branding.logoCoverB64,
          colorPalette: branding.colors,
        });
        log('info', '[Branding] Logo traité et mis en cache');
        return { cabinet, branding, error: null };
      } catch (e) {
        log('warn', '[Branding] Logo indisponible, branding du cache', errorText(e));
        return { cabinet, branding: cached ?? EMPTY_BRANDING, error: null };
      }
    }
    const fallbackCabinet = cabinet ?? (cache?.cabinetName ? { name: cache.cabinetName } : null);
    return { cabinet: fallbackCabinet, branding: cached ?? EMPTY_BRANDING, error: null };
  } catch (e) {
    log('error', '[Branding] Erreur', errorText(e));
    return { cabinet: null, branding: EMPTY_BRANDING, error: errorText(e) };
  }
}

function centralOrigin(): string {
  return (getConfig('VITE_BACKEND_URL') || '').replace(/\/+$/, '');
}


/** GET through the shell's HTTP client, then the page's own fetch if that throws. */
export async function centralGet(url: string, headers: Record<string, string>): Promise<Response> {
  const b = bridge();
  if (b) {
    try {
      return await b.http.fetch(url, { method: 'GET', headers });
    } catch (e) {
      logger.debug('[Branding] fetch du shell en échec, essai avec le fetch de la page', errorText(e));
    }
  }
  return fetch(url, { method: 'GET', headers });
}

export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) s += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(s);
}

/** A logo answer as a data URL (its type from the answer, else PNG). */
export async function responseToDataUrl(res: Response): Promise<string> {
  const type = (res.headers.get('Content-Type') || 'image/png').split(';')[0].trim() || 'image/png';
  const buf = new Uint8Array(await res.arrayBuffer());
  return `data:${type};base64,${bytesToBase64(buf)}`;
}

export const liveBrandingDeps = (): BrandingDeps => ({
  readCache: () => invoke<Partial<PdfExportConfig>>('get_pdf_export_config'),
  writeCache: async (config) => {
    await invoke('update_pdf_export_config', { config });
  },
  fetchCabinet: async (id) => {
    const res = await centralGet(`${centralOrigin()}/api/cabinets/${encodeURIComponent(id)}`, await centralHeaders());
    if (!res.ok) return { ok: false, status: res.status, cabinet: null };
    const body = (await res.json().catch(() => null)) as { cabinet?: Cabinet } | null;
    return { ok: true, status: res.status, cabinet: body?.cabinet ?? null };
  },
  fetchLogo: async (name) => {
    const res = await centralGet(`${centralOrigin()}/assets/logos/${encodeURIComponent(name)}?t=${Date.now()}`, await centralHeaders());
    if (!res.ok) return { ok: false, status: res.status, dataUrl: null };
    return { ok: true, status: res.status, dataUrl: await responseToDataUrl(res) };
  },
  processLogo: (imageBase64) => invoke('process_logo_base64', { imageBase64 }),
  log: (level, msg, detail) => logger[level](msg, detail),
});

/** The practice record (for documents and e-mails): the central service's, fetched with the bearer token. */
export async function fetchCabinetRecord(id: string): Promise<Cabinet | null> {
  const r = await liveBrandingDeps().fetchCabinet(id);
  return r.ok ? r.cabinet : null;
}

/** A practice logo of /assets/cabinets/ as a data URL. */
export async function fetchCabinetLogo(name: string): Promise<string | null> {
  const res = await centralGet(`${centralOrigin()}/assets/cabinets/${encodeURIComponent(name)}`, await centralHeaders());
  if (!res.ok) return null;
  return responseToDataUrl(res);
}
