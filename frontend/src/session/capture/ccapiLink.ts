// The Canon link of the capture view: connecting a stored profile (retries
// with growing time-outs, the serial check, the search for a body that
// moved), the connected camera with its event monitor, the import of the
// announced photos into the session, and the toasts of the link's events.
import { useSyncExternalStore } from 'react';
import { errorText, invoke } from '../../foundation/bridge';
import { listenSafe } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import { registerMethodDriver } from './controller';
import { makeClient, type AnnouncedImage, type CameraClient } from './ccapiClient';
import { monitorCameraEvents, type ImportStatus, type LinkEvent, type MonitorHandle, type MonitorOptions } from './ccapiMonitor';
import {
  cameraGet,
  ConnectionError,
  DEFAULT_PORT,
  discoverCameras,
  meaningfulSerial,
  pageRequestEnv,
  REQUEST_CONNECT_MS,
  REQUEST_TOTAL_MS,
  testConnection,
  updateDeviceInfo,
  updateProfile,
  type CcapiCamera,
  type CCAPIProfile,
  type DeviceInfo,
  type RequestEnv,
  type TestResult,
} from './ccapiProfiles';

export const ATTEMPT_CONNECT_MS = [3000, 5000, 7000, 10000];
export const CANCELLED = 'Connexion annulée';
export const LAST_PROFILE_KEY = 'ccapi_last_profile_id';

export class ProfileConnectionError extends ConnectionError {
  constructor(
    message: string,
    unreachable: boolean,
    readonly offNetwork = false,
    readonly hint: string | null = null,
  ) {
    super(message, unreachable);
  }
}

export interface ConnectResult {
  test: TestResult;
  profile: CCAPIProfile;
  client: CameraClient;
  relocation: { from: string; to: string } | null;
}

const cancelled = (signal?: AbortSignal) => {
  if (signal?.aborted) throw new Error(CANCELLED);
};

function candidateLabel(c: CcapiCamera): string {
  return `${c.model || c.nickname || 'Canon'} à ${c.ip}${c.port !== DEFAULT_PORT ? `:${c.port}` : ''}`;
}

async function recordSerial(profile: CCAPIProfile, info: DeviceInfo): Promise<CCAPIProfile> {
  const serial = info.serialnumber;
  if (!meaningfulSerial(serial) || profile.device_serial === serial) return profile;
  const model = info.productname || profile.device_model || '';
  try {
    await updateDeviceInfo(profile.id, model, serial!);
    return { ...profile, device_model: model, device_serial: serial };
  } catch (e) {
    logger.warn('[CCAPI] infos du boîtier non enregistrées', errorText(e));
    return profile;
  }
}

/** Searches the network for the body of a profile (by serial). */
export async function findProfileBody(
  env: RequestEnv,
  profile: CCAPIProfile,
): Promise<{ match: CcapiCamera | null; candidates: CcapiCamera[]; failed: boolean }> {
  let candidates: CcapiCamera[] = [];
  let failed = false;
  try {
    candidates = (await discoverCameras()) ?? [];
  } catch (e) {
    failed = true;
    logger.warn('[CCAPI] recherche réseau impossible', errorText(e));
  }
  const serial = profile.device_serial;
  if (!meaningfulSerial(serial)) return { match: null, candidates, failed };
  const direct = candidates.find((c) => c.serial === serial);
  if (direct) return { match: direct, candidates, failed };
  for (const c of candidates) {
    try {
      const info = await cameraGet(env, `http://${c.ip}:${c.port}/ccapi/ver100/deviceinformation`, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS);
      if (info.serialnumber === serial) return { match: c, candidates, failed };
    } catch (e) {
      logger.info('[CCAPI] candidat illisible', { ip: c.ip, error: errorText(e) });
    }
  }
  return { match: null, candidates, failed };
}

/** Connects a stored profile: up to four attempts, the serial check, then the search for a body that moved. */
export async function connectProfile(env: RequestEnv, profile: CCAPIProfile, kind: 'premiere' | 'manuelle', signal?: AbortSignal): Promise<ConnectResult> {
  const t0 = Date.now();
  logger.info('[CCAPI] Connexion au boîtier — début', { kind, profile: profile.name, ip: profile.ip, port: profile.port });
  let outcome = 'echec';
  try {
    const r = await connectInner(env, profile, kind, signal);
    outcome = r.relocation ? 'deplace' : 'ok';
    return r;
  } finally {
    logger.info('[CCAPI] Connexion au boîtier — fin', { kind, result: outcome, ms: Date.now() - t0 });
  }
}

async function connectInner(env: RequestEnv, profile: CCAPIProfile, kind: string, signal?: AbortSignal): Promise<ConnectResult> {
  let first: ConnectionError | null = null;
  for (let i = 0; i < ATTEMPT_CONNECT_MS.length; i++) {
    cancelled(signal);
    const connectMs = ATTEMPT_CONNECT_MS[i];
    const startedAt = Date.now();
    try {
      const test = await testConnection(env, { ip: profile.ip, port: profile.port, version: profile.api_version, kind, connectMs });
      cancelled(signal);
      const found = test.deviceInfo.serialnumber;
      if (meaningfulSerial(profile.device_serial) && meaningfulSerial(found) && found !== profile.device_serial) {
        first ??= new ConnectionError(`Un autre boîtier Canon répond à ${profile.ip} (n° ${found}, attendu ${profile.device_serial}).`);
        break;
      }
      const p = await recordSerial(profile, test.deviceInfo);
      return { test, profile: p, client: makeClient(env, profile.ip, profile.port, test.detectedVersion, test.endpoints), relocation: null };
    } catch (e) {
      if (e instanceof Error && e.message === CANCELLED) throw e;
      const err = e instanceof ConnectionError ? e : new ConnectionError(errorText(e));
      first ??= err;
      if (!err.unreachable) break;
      if (i + 1 < ATTEMPT_CONNECT_MS.length) {
        logger.info('[CCAPI] boîtier pas encore joignable, nouvel essai', { attempt: i + 1 });
        const rest = connectMs - (Date.now() - startedAt);
        if (rest > 0) await new Promise<void>((res) => env.setTimer(() => res(), rest));
      }
    }
  }
  cancelled(signal);
  const { match, candidates, failed } = await findProfileBody(env, profile);
  cancelled(signal);
  if (!match) {
    if (candidates.length) {
      const hint = `Boîtier Canon détecté sur le réseau : ${candidates.map(candidateLabel).join(', ')}. S'il s'agit du vôtre, modifiez le profil et cliquez sur « Détecter » pour reprendre son adresse.`;
      throw new ProfileConnectionError(`${first?.message || 'Échec de la connexion'} ${hint}`, !!first?.unreachable, false, hint);
    }
    if (first?.unreachable && !failed)
      throw new ProfileConnectionError(
        "Le boîtier n'est plus sur le réseau : éteignez-le puis rallumez-le, et cliquez à nouveau sur Connecter.",
        true,
        true,
      );
    throw first ?? new ConnectionError('Échec de la connexion');
  }
  if (match.ip === profile.ip && match.port === profile.port) throw first ?? new ConnectionError('Échec de la connexion');
  const test = await testConnection(env, { ip: match.ip, port: match.port, version: profile.api_version, kind });
  cancelled(signal);
  let moved: CCAPIProfile = { ...profile, ip: match.ip, port: match.port };
  try {
    moved = await updateProfile(profile.id, { name: profile.name, description: profile.description, ip: match.ip, port: match.port, apiVersion: profile.api_version });
  } catch (e) {
    logger.warn('[CCAPI] nouvelle adresse non enregistrée', errorText(e));
  }
  moved = await recordSerial(moved, test.deviceInfo);
  return {
    test,
    profile: moved,
    client: makeClient(env, match.ip, match.port, test.detectedVersion, test.endpoints),
    relocation: { from: `${profile.ip}:${profile.port}`, to: `${match.ip}:${match.port}` },
  };
}

/** The selector's message for a failed connection. */
export function connectionMessage(e: unknown, fallback: string): string {
  if (e instanceof ProfileConnectionError && e.offNetwork) return e.message;
  if (e instanceof ConnectionError && e.unreachable) {
    const hint = e instanceof ProfileConnectionError && e.hint ? ` ${e.hint}` : '';
    return `Boîtier injoignable : vérifiez qu'il est allumé et sur le même réseau, puis cliquez sur Connecter.${hint}`;
  }
  return fallback;
}

// ---- the texts of the link's events -----------------------------------------------------
const s = (n: number) => (n > 1 ? 's' : '');

export function leftSentence(n: number, anchorReached: boolean): string {
  return `${anchorReached ? '' : 'Au moins '}${n} photo${s(n)} prise${s(n)} pendant la coupure ${n > 1 ? 'sont restées' : 'est restée'} sur la carte : importez-les depuis la carte SD en choisissant le patient.`;
}

export interface LinkToast {
  title: string;
  description: string;
  destructive: boolean;
  lasting: boolean;
}

export function recoveryToast(e: { coupureMs: number; rattrapees: number; restees: number; ancreAtteinte: boolean }, patientName: string | null): LinkToast | null {
  if (e.coupureMs <= 30000 && e.rattrapees === 0 && e.restees === 0) return null;
  const lines: string[] = [];
  const n = e.rattrapees;
  if (n > 0) lines.push(`${n} photo${s(n)} prise${s(n)} pendant la coupure ${n > 1 ? 'ont été récupérées' : 'a été récupérée'}.`);
  if (e.restees > 0) lines.push(leftSentence(e.restees, e.ancreAtteinte));
  const long = e.coupureMs > 15 * 60000;
  if (long) lines.push(patientName ? `Les photos sont rangées chez ${patientName}.` : 'Les photos sont rangées dans la séance ouverte.');
  return { title: 'Boîtier reconnecté', description: lines.join('\n'), destructive: e.restees > 0, lasting: e.restees > 0 || long };
}

export function earlierPhotosText(n: number): string {
  return n === 1
    ? "1 photo prise avant cette connexion est restée sur la carte du boîtier : elle peut appartenir à un autre patient. Pour l'ajouter ici, utilisez « Importer depuis la carte SD » en vérifiant le patient."
    : `${n} photos prises avant cette connexion sont restées sur la carte du boîtier : elles peuvent appartenir à un autre patient. Pour les ajouter ici, utilisez « Importer depuis la carte SD » en vérifiant le patient.`;
}

// ---- the connected camera ------------------------------------------------------------------
export interface CanonImport {
  filename: string;
  stage: string;
  progress: number;
  error?: string | null;
}

export interface CanonLinkState {
  connected: boolean;
  link: 'connected' | 'reconnecting';
  client: CameraClient | null;
  profile: CCAPIProfile | null;
  deviceInfo: Record<string, unknown> | null;
  settings: Record<string, unknown> | null;
  canonImport: CanonImport | null;
  error: string | null;
}

const IDLE: CanonLinkState = { connected: false, link: 'connected', client: null, profile: null, deviceInfo: null, settings: null, canonImport: null, error: null };

export interface CanonSession {
  sessionId: string | null;
  patientId: string | null;
  patientName: string | null;
  enabled: boolean;
  refreshPhotos?: () => void;
  onStatsChanged?: () => void;
  onPhotoReceived?: (row: Record<string, unknown>) => void;
  onError?: (text: string) => void;
}

export interface LinkDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  toast: (t: LinkToast) => { dismiss: () => void };
  setTimer: (f: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
  now: () => number;
  monitor?: Partial<MonitorOptions>;
}

const DUPLICATE_WINDOW_MS = 30000;

/** One Canon link per page: the camera, its monitor and the import of what it announces. */
export class CanonLink {
  private st: CanonLinkState = IDLE;
  private subs = new Set<(s: CanonLinkState) => void>();
  private monitor: MonitorHandle | null = null;
  private offDuplicates: (() => void) | null = null;
  private duplicates = new Map<string, number>();
  private outageToast: { dismiss: () => void } | null = null;
  private offNetworkToast: { dismiss: () => void } | null = null;
  private lastSearchEmpty = false;
  private clearTimer: unknown = null;
  session: CanonSession = { sessionId: null, patientId: null, patientName: null, enabled: false };

  constructor(
    private readonly d: LinkDeps,
    readonly env: RequestEnv,
  ) {}

  get state(): CanonLinkState {
    return this.st;
  }
  subscribe(l: (s: CanonLinkState) => void): () => void {
    this.subs.add(l);
    return () => this.subs.delete(l);
  }
  private set(p: Partial<CanonLinkState>): void {
    this.st = { ...this.st, ...p };
    this.subs.forEach((l) => l(this.st));
  }

  /** A connected body: read its state, start the monitor. */
  connected(client: CameraClient, profile: CCAPIProfile): void {
    this.set({ client, profile, connected: true, link: 'connected', error: null });
    client.getDeviceinformation().then(
      (i) => this.st.client === client && this.set({ deviceInfo: i }),
      (e: unknown) => logger.warn('[CCAPI] informations du boîtier illisibles', errorText(e)),
    );
    client.getShootingSettings().then(
      (v) => this.st.client === client && this.set({ settings: v }),
      (e: unknown) => logger.warn('[CCAPI] réglages de prise de vue illisibles', errorText(e)),
    );
    this.monitor?.stop('nouvelle connexion');
    this.offDuplicates?.();
    this.offDuplicates = this.d.listen('ingest:duplicate', (p) => {
      const f = (p as { filename?: unknown } | null)?.filename;
      if (typeof f === 'string') this.duplicates.set(f.toLowerCase(), this.d.now());
    });
    this.lastSearchEmpty = false;
    const { sessionId, patientId } = this.session;
    this.monitor = monitorCameraEvents(client, (images, ctx) => this.importImages(images, ctx.essai >= 3), 1000, {
      context: { sessionId, patientId },
      onLinkEvent: (e) => this.onLinkEvent(e),
      rediscover: async () => {
        const r = await findProfileBody(this.env, this.st.profile ?? profile);
        this.lastSearchEmpty = !r.failed && r.candidates.length === 0;
        if (r.failed) throw new Error('recherche impossible');
        return r.match;
      },
      onRelocated: async (body) => {
        const p = this.st.profile ?? profile;
        const moved = await updateProfile(p.id, { name: p.name, description: p.description, ip: body.ip, port: body.port, apiVersion: p.api_version });
        this.set({ profile: moved });
      },
      ...this.d.monitor,
    });
  }

  /** Stops the monitor and forgets the camera. */
  cleanup(reason: string): void {
    this.monitor?.stop(reason);
    this.monitor = null;
    this.offDuplicates?.();
    this.offDuplicates = null;
    this.outageToast?.dismiss();
    this.offNetworkToast?.dismiss();
    this.outageToast = this.offNetworkToast = null;
    if (this.clearTimer !== null) this.d.clearTimer(this.clearTimer);
    this.clearTimer = null;
    this.set({ ...IDLE, error: this.st.error });
  }

  failed(text: string): void {
    this.cleanup('échec de connexion');
    this.set({ error: text || 'Erreur de connexion CCAPI' });
  }

  private onLinkEvent(e: LinkEvent): void {
    switch (e.type) {
      case 'coupure':
        this.set({ link: 'reconnecting' });
        return;
      case 'coupure-longue':
        this.outageToast = this.d.toast({ title: 'Boîtier injoignable — reconnexion automatique en cours', description: '', destructive: false, lasting: false });
        return;
      case 'reprise':
        this.set({ link: 'connected' });
        this.offNetworkToast?.dismiss();
        this.offNetworkToast = null;
        return;
      case 'recherche-vaine':
        if (e.coupureMs >= 60000 && this.lastSearchEmpty && !this.offNetworkToast) {
          logger.warn("[CCAPI] Boîtier hors réseau — consigne affichée : l'éteindre et le rallumer");
          this.outageToast?.dismiss();
          this.outageToast = null;
          this.offNetworkToast = this.d.toast({
            title: "Le boîtier n'est plus sur le réseau",
            description: "Éteignez le boîtier puis rallumez-le.\nLa capture reprend d'elle-même dès qu'il revient.",
            destructive: true,
            lasting: true,
          });
        }
        return;
      case 'bilan-reprise': {
        const t = recoveryToast(e, this.session.patientName);
        if (t) this.d.toast(t);
        return;
      }
      case 'photos-anterieures':
        this.d.toast({ title: 'Photos laissées sur la carte', description: earlierPhotosText(e.nb), destructive: true, lasting: true });
        return;
      case 'photos-restees':
        this.d.toast({ title: 'Photos restées sur la carte', description: leftSentence(e.nb, e.ancreAtteinte), destructive: true, lasting: true });
        return;
    }
  }

  private record(r: CanonImport | null, clearAfter?: number): void {
    if (this.clearTimer !== null) this.d.clearTimer(this.clearTimer);
    this.clearTimer = null;
    this.set({ canonImport: r });
    if (clearAfter !== undefined)
      this.clearTimer = this.d.setTimer(() => {
        this.clearTimer = null;
        this.set({ canonImport: null });
      }, clearAfter);
  }

  /** Imports announced images one by one into the open session. */
  async importImages(images: AnnouncedImage[], final: boolean): Promise<{ image: AnnouncedImage; statut: ImportStatus }[]> {
    const ses = this.session;
    if (!ses.enabled || !ses.sessionId || !ses.patientId) {
      logger.error('[CCAPI] Lot IGNORÉ — capture désactivée entre le sondage et l\u2019import', { files: images.map((i) => i.filename) });
      return images.map((image) => ({ image, statut: 'ignore' as const }));
    }
    const out: { image: AnnouncedImage; statut: ImportStatus }[] = [];
    for (const image of images) {
      const t0 = this.d.now();
      this.record({ filename: image.filename, stage: 'receiving', progress: 10 });
      this.record({ filename: image.filename, stage: 'processing', progress: 50 });
      try {
        const rows =
          (await this.d.invoke<Record<string, unknown>[]>('ingest_import_files', {
            paths: [image.fullImage],
            patientId: ses.patientId,
            sessionId: ses.sessionId,
            acquisitionMethod: 'ccapi',
          })) ?? [];
        if (rows.length) {
          logger.info('[CCAPI] Photo importée', { photoId: rows[rows.length - 1].id, ms: this.d.now() - t0 });
          this.record({ filename: image.filename, stage: 'done', progress: 100 }, 2000);
          ses.refreshPhotos?.();
          for (const r of rows) {
            ses.onStatsChanged?.();
            ses.onPhotoReceived?.(r);
          }
          out.push({ image, statut: 'importee' });
          continue;
        }
        const name = image.filename.toLowerCase();
        if (!this.duplicates.has(name)) await new Promise((res) => this.d.setTimer(() => res(null), 250));
        this.record(null);
        const at = this.duplicates.get(name);
        if (at !== undefined && this.d.now() - at <= DUPLICATE_WINDOW_MS) {
          this.duplicates.delete(name);
          logger.info('[CCAPI] Photo déjà dans la séance', { file: image.filename });
          out.push({ image, statut: 'deja' });
        } else {
          logger.warn(final ? '[CCAPI] Import sans résultat — photo perdue' : '[CCAPI] Import sans résultat — nouvel essai dans 5 s', { file: image.filename });
          out.push({ image, statut: 'echec' });
        }
      } catch (e) {
        const t = errorText(e);
        logger.warn('[CCAPI] Échec import', { file: image.filename, error: t });
        this.record({ filename: image.filename, stage: 'error', progress: 0, error: t }, 3000);
        if (final) ses.onError?.(t);
        out.push({ image, statut: 'echec' });
      }
    }
    return out;
  }
}

let pageLink: CanonLink | null = null;

/** The page's Canon link; the capture controller's cleanup stops it. */
export function canonLink(): CanonLink {
  if (pageLink) return pageLink;
  const link = new CanonLink(
    {
      invoke: (cmd, args) => invoke(cmd, args ?? {}),
      listen: (event, handler) => listenSafe(event, (e) => handler(e.payload)),
      toast: (t) =>
        toast({ title: t.title, description: t.description || undefined, variant: t.destructive ? 'destructive' : 'default', duration: t.lasting ? Infinity : undefined }),
      setTimer: (f, ms) => setTimeout(f, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      now: () => Date.now(),
    },
    pageRequestEnv(),
  );
  registerMethodDriver('ccapi', { cleanup: (reason) => link.cleanup(reason), importStage: () => link.state.canonImport?.stage });
  pageLink = link;
  return link;
}

/** The page's Canon link state, for the capture view. */
export function useCanonLink(): CanonLinkState {
  const link = canonLink();
  return useSyncExternalStore(
    (l) => link.subscribe(l),
    () => link.state,
  );
}
