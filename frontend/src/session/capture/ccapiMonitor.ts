// The event monitor of a connected Canon body: polls "/event/polling",
// hands newly announced files to the import, retries failed imports,
// survives Wi-Fi cuts (retry schedule, search for the body at a new
// address) and catches up the shots taken during a cut from the card.
import { errorText } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { listNewerThan, newCounters } from './ccapiCard';
import { CameraRequestError, timedFetch } from './ccapiProfiles';
import { compareFiles, compareFilesAndKinds, fileFolder, fileKey, fileName, fileNumber, shotKey, type AnnouncedImage, type CameraClient } from './ccapiClient';

export interface MonitorSettings {
  pollTimeoutMs: number;
  pollConnectTimeoutMs: number;
  busyRetryMs: number;
  failuresBeforeOutage: number;
  outageRetryScheduleMs: number[];
  longOutageMs: number;
  rediscoveryEveryMs: number;
  summaryEveryMs: number;
  importRetryDelayMs: number;
  importRetries: number;
  catchUpMaxShots: number;
  catchUpMaxPages: number;
  catchUpRetryDelayMs: number;
  catchUpMaxAttempts: number;
}

export const MONITOR_DEFAULTS: MonitorSettings = {
  pollTimeoutMs: 10000,
  pollConnectTimeoutMs: 5000,
  busyRetryMs: 750,
  failuresBeforeOutage: 2,
  outageRetryScheduleMs: [1000, 2000, 3000, 5000],
  longOutageMs: 30000,
  rediscoveryEveryMs: 60000,
  summaryEveryMs: 60000,
  importRetryDelayMs: 5000,
  importRetries: 2,
  catchUpMaxShots: 10,
  catchUpMaxPages: 3,
  catchUpRetryDelayMs: 15000,
  catchUpMaxAttempts: 3,
};

export type ImportStatus = 'importee' | 'deja' | 'echec' | 'ignore';
export interface ImportContext {
  source: 'evenement' | 'rattrapage';
  essai: number;
}
export type LinkEvent =
  | { type: 'coupure'; depuisMs: number }
  | { type: 'coupure-longue'; depuisMs: number }
  | { type: 'recherche-vaine'; coupureMs: number; essai: number }
  | { type: 'reprise'; coupureMs: number }
  | { type: 'bilan-reprise'; coupureMs: number; rattrapees: number; restees: number; ancreAtteinte: boolean }
  | { type: 'photos-anterieures'; nb: number }
  | { type: 'photos-restees'; nb: number; ancreAtteinte: boolean };

export interface MonitorOptions {
  context?: Record<string, unknown>;
  onLinkEvent?: (e: LinkEvent) => void;
  rediscover?: () => Promise<{ ip: string; port: number } | null | undefined>;
  onRelocated?: (body: { ip: string; port: number }) => Promise<void> | void;
  settings?: Partial<MonitorSettings>;
  now?: () => number;
}

export type OnImages = (images: AnnouncedImage[], ctx: ImportContext) => Promise<{ image: AnnouncedImage; statut: ImportStatus }[]>;

export interface MonitorHandle {
  stop: (reason?: string) => void;
  linkState: () => 'connected' | 'reconnecting';
  counters: () => Record<string, number>;
}

interface Outage {
  since: number;
  anchor: string | null;
  retry: number;
  rediscoveries: number;
  relocations: number;
  timers: unknown[];
  searching: boolean;
}
interface CatchUp {
  reasons: string[];
  anchor: string;
  recovery: number | null;
  attempts: number;
}

export function monitorCameraEvents(client: CameraClient, onImages: OnImages, intervalMs: number, o: MonitorOptions = {}): MonitorHandle {
  const cfg: MonitorSettings = { ...MONITOR_DEFAULTS, ...o.settings };
  const env = client.env;
  const now = o.now ?? (() => Date.now());
  const ctx = o.context ?? {};
  const log = (m: string, d: Record<string, unknown> = {}) => logger.info(m, { ...ctx, ...d });
  const warn = (m: string, d: Record<string, unknown> = {}) => logger.warn(m, { ...ctx, ...d });
  const started = now();
  let stopped = false;
  let pollTimer: unknown = null;
  let polling = false;
  let summaryTimer: unknown = null;
  const retryTimers = new Set<unknown>();
  const known = new Set<string>();
  const lastInFolder = new Map<string, string>();
  let anchor: string | null = null;
  let firstDone = false;
  let failures = 0;
  let firstFailureAt = 0;
  let outage: Outage | null = null;
  let pending: CatchUp | null = null;
  let catchUpRunning = false;
  let catchUpNotBefore = 0;
  let catchUpAbort: AbortController | null = null;
  let durations: number[] = [];
  const c = { cycles: 0, lots: 0, imagesAnnoncees: 0, timeouts: 0, erreurs: 0, occupe503: 0, coupures: 0, rattrapages: 0, photosRattrapees: 0 };

  const emit = (e: LinkEvent) => {
    if (stopped) return;
    try {
      o.onLinkEvent?.(e);
    } catch (err) {
      warn('[CCAPI] événement de liaison — erreur', { error: errorText(err) });
    }
  };
  const later = (f: () => void, ms: number) => env.setTimer(f, ms);

  const schedulePoll = (ms: number) => {
    if (stopped) return;
    if (pollTimer !== null) env.clearTimer(pollTimer);
    pollTimer = later(() => {
      pollTimer = null;
      void poll();
    }, ms);
  };

  const noteFiles = (files: string[]) => {
    for (const f of [...files].sort(compareFiles)) {
      known.add(fileKey(f));
      lastInFolder.set(fileFolder(f), f);
      if (!anchor || compareFiles(f, anchor) > 0) anchor = f;
    }
  };

  const requestCatchUp = (reason: string, from: string | null, recovery: number | null = null) => {
    if (!from) return;
    if (!pending) pending = { reasons: [reason], anchor: from, recovery, attempts: 0 };
    else {
      if (!pending.reasons.includes(reason)) pending.reasons.push(reason);
      if (compareFiles(from, pending.anchor) < 0) pending.anchor = from;
      if (recovery !== null && (pending.recovery === null || recovery > pending.recovery)) pending.recovery = recovery;
    }
  };

  const handOver = async (images: AnnouncedImage[], context: ImportContext) => {
    try {
      return await onImages(images, context);
    } catch (e) {
      warn('[CCAPI] Import — erreur inattendue', { error: errorText(e) });
      return null;
    }
  };

  const retryFailed = (results: { image: AnnouncedImage; statut: ImportStatus }[] | null, attempt: number, source: ImportContext['source']) => {
    for (const r of results ?? []) {
      if (r.statut !== 'echec' || attempt > cfg.importRetries) continue;
      const key = fileKey(r.image.path);
      known.delete(key);
      const t = later(() => {
        retryTimers.delete(t);
        if (stopped || known.has(key)) return;
        known.add(key);
        log("[CCAPI] Nouvel essai d'import", { file: r.image.filename, essai: attempt + 1 });
        void handOver([r.image], { source, essai: attempt + 1 }).then((res) => retryFailed(res, attempt + 1, source));
      }, cfg.importRetryDelayMs);
      retryTimers.add(t);
    }
  };

  const newPhotos = async (announced: string[]) => {
    const fresh: string[] = [];
    for (const f of [...announced].sort(compareFiles)) {
      const k = fileKey(f);
      if (known.has(k)) continue;
      known.add(k);
      fresh.push(f);
    }
    if (!fresh.length) return;
    for (const f of fresh) {
      const folder = fileFolder(f);
      const last = lastInFolder.get(folder);
      if (last && fileNumber(last) >= 0 && fileNumber(f) > fileNumber(last) + 1) {
        log('[CCAPI] Numéro sauté', { after: fileName(last), file: fileName(f) });
        requestCatchUp('numero-saute', last);
      }
      lastInFolder.set(folder, f);
    }
    const greatest = fresh[fresh.length - 1];
    if (!anchor || compareFiles(greatest, anchor) > 0) anchor = greatest;
    c.lots++;
    c.imagesAnnoncees += fresh.length;
    log('[CCAPI] Lot annoncé par le boîtier', { files: fresh.map(fileName) });
    const images = fresh.map((f) => client.announced(f));
    const res = await handOver(images, { source: 'evenement', essai: 1 });
    retryFailed(res, 1, 'evenement');
  };

  const beforeCapture = (announced: string[]) => {
    if (!announced.length) return;
    noteFiles(announced);
    const shots = new Set(announced.map(shotKey)).size;
    warn('[CCAPI] Photos prises avant la capture, laissées sur la carte', { nb: shots, names: announced.map(fileName).slice(-40) });
    emit({ type: 'photos-anterieures', nb: shots });
  };

  const tryCatchUp = () => {
    if (!pending || catchUpRunning || stopped || outage || now() < catchUpNotBefore) return;
    const job = pending;
    pending = null;
    catchUpRunning = true;
    void runCatchUp(job).finally(() => {
      catchUpRunning = false;
    });
  };

  const runCatchUp = async (job: CatchUp) => {
    c.rattrapages++;
    log('[CCAPI] Rattrapage — début', { reasons: job.reasons, anchor: fileName(job.anchor), essai: job.attempts + 1 });
    let listed: { files: string[]; anchorReached: boolean };
    catchUpAbort = new AbortController();
    try {
      listed = await listNewerThan({ env, origin: client.origin, counters: newCounters(), signal: catchUpAbort.signal }, job.anchor, cfg.catchUpMaxPages);
    } catch (e) {
      if (stopped) return;
      job.attempts++;
      warn('[CCAPI] Rattrapage — lecture de la carte impossible', { error: errorText(e), essai: job.attempts });
      if (job.attempts < cfg.catchUpMaxAttempts) {
        pending = pending ? { ...job, reasons: [...new Set([...job.reasons, ...pending.reasons])] } : job;
        catchUpNotBefore = now() + cfg.catchUpRetryDelayMs;
        const t = later(() => {
          retryTimers.delete(t);
          tryCatchUp();
        }, cfg.catchUpRetryDelayMs);
        retryTimers.add(t);
        return;
      }
      return finish(job, 0, 0, false);
    } finally {
      catchUpAbort = null;
    }
    if (stopped) return;
    const seen = new Set<string>();
    const files = listed.files.filter((f) => {
      const k = fileKey(f);
      if (known.has(k) || seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    const shots = new Set(files.map(shotKey)).size;
    if (shots > cfg.catchUpMaxShots) {
      noteFiles(files);
      warn('[CCAPI] Rattrapage — trop de photos, aucune importée automatiquement', { max: cfg.catchUpMaxShots, nb: shots });
      return finish(job, 0, shots, listed.anchorReached);
    }
    if (!files.length) {
      log('[CCAPI] Rattrapage — rien à récupérer');
      return finish(job, 0, 0, listed.anchorReached);
    }
    files.sort(compareFilesAndKinds);
    noteFiles(files);
    log('[CCAPI] Rattrapage — import', { files: files.map(fileName) });
    const images = files.map((f) => client.announced(f));
    const res = await handOver(images, { source: 'rattrapage', essai: 1 });
    const caught = res ? res.filter((r) => r.statut === 'importee').length : images.length;
    c.photosRattrapees += caught;
    log('[CCAPI] Rattrapage — terminé', { rattrapees: caught });
    retryFailed(res, 1, 'rattrapage');
    finish(job, caught, 0, listed.anchorReached);
  };

  const finish = (job: CatchUp, caught: number, left: number, anchorReached: boolean) => {
    if (job.recovery !== null) emit({ type: 'bilan-reprise', coupureMs: job.recovery, rattrapees: caught, restees: left, ancreAtteinte: anchorReached });
    else if (left > 0) emit({ type: 'photos-restees', nb: left, ancreAtteinte: anchorReached });
  };

  // ---- outage ----
  const beginOutage = () => {
    c.coupures++;
    const o2: Outage = { since: firstFailureAt, anchor, retry: 0, rediscoveries: 0, relocations: 0, timers: [], searching: false };
    outage = o2;
    logger.error('[CCAPI] Capture interrompue — tentatives de reprise', { ...ctx, since: o2.since });
    emit({ type: 'coupure', depuisMs: now() - o2.since });
    o2.timers.push(
      later(() => {
        if (outage !== o2 || stopped) return;
        warn('[CCAPI] Coupure prolongée — reconnexion automatique en cours');
        emit({ type: 'coupure-longue', depuisMs: now() - o2.since });
        void search(o2);
      }, Math.max(0, o2.since + cfg.longOutageMs - now())),
    );
  };

  const search = async (o2: Outage) => {
    if (!o.rediscover || o2.searching) return;
    o2.searching = true;
    o2.rediscoveries++;
    let body: { ip: string; port: number } | null | undefined = null;
    let failed = false;
    try {
      body = await o.rediscover();
    } catch (e) {
      failed = true;
      warn('[CCAPI] Recherche du boîtier — erreur', { error: errorText(e) });
    }
    o2.searching = false;
    if (outage !== o2 || stopped) return;
    const base = new URL(client.baseUrl);
    const moved = !!body && (body.ip !== base.hostname || String(body.port) !== (base.port || '80'));
    log('[CCAPI] Recherche du boîtier pendant la coupure', { essai: o2.rediscoveries, trouve: !!body, nouvelleAdresse: moved });
    if (!body && !failed) emit({ type: 'recherche-vaine', coupureMs: now() - o2.since, essai: o2.rediscoveries });
    if (body && moved) {
      client.relocate(body.ip, body.port);
      o2.relocations++;
      warn('[CCAPI] Boîtier retrouvé à une nouvelle adresse pendant la coupure', { ip: body.ip, port: body.port });
      try {
        await o.onRelocated?.(body);
      } catch (e) {
        warn('[CCAPI] nouvelle adresse non enregistrée dans le profil', { error: errorText(e) });
      }
      if (outage === o2 && !stopped && !polling) schedulePoll(0);
    }
    if (outage !== o2 || stopped) return;
    const at = o2.since + cfg.longOutageMs + cfg.rediscoveryEveryMs * o2.rediscoveries;
    o2.timers.push(later(() => void search(o2), Math.max(0, at - now())));
  };

  const endOutage = () => {
    const o2 = outage!;
    const length = now() - o2.since;
    warn('[CCAPI] Capture reprise après interruption', { coupureMs: length, erreursConsecutives: failures, recherches: o2.rediscoveries, relocalisations: o2.relocations, ...c });
    o2.timers.forEach((t) => env.clearTimer(t));
    outage = null;
    emit({ type: 'reprise', coupureMs: length });
    if (!o2.anchor && !anchor) {
      log('[CCAPI] Rattrapage non tenté — aucune photo encore reçue dans cette capture');
      emit({ type: 'bilan-reprise', coupureMs: length, rattrapees: 0, restees: 0, ancreAtteinte: true });
      return;
    }
    requestCatchUp('reprise', o2.anchor ?? anchor, length);
  };

  const failure = (timedOut: boolean, why: string) => {
    c.erreurs++;
    if (timedOut) {
      c.timeouts++;
      requestCatchUp('sondage-interrompu', anchor);
    }
    if (failures === 0) firstFailureAt = now();
    failures++;
    logger.warn('[CCAPI] Sondage en échec', { ...ctx, error: why, consecutives: failures });
    if (!outage && failures >= cfg.failuresBeforeOutage) beginOutage();
    if (outage) {
      const sched = cfg.outageRetryScheduleMs;
      const ms = sched[Math.min(outage.retry, sched.length - 1)];
      outage.retry++;
      schedulePoll(ms);
    } else schedulePoll(intervalMs);
  };

  const poll = async () => {
    if (stopped || polling) return;
    polling = true;
    c.cycles++;
    const t0 = now();
    let r: Response;
    try {
      r = await timedFetch(env, `${client.baseUrl}/event/polling`, { method: 'GET' }, cfg.pollConnectTimeoutMs, cfg.pollTimeoutMs);
    } catch (e) {
      polling = false;
      if (!stopped) failure(e instanceof CameraRequestError && e.timedOut, errorText(e));
      return;
    }
    if (stopped) return;
    if (r.status === 503) {
      polling = false;
      c.occupe503++;
      if (!outage) failures = 0;
      schedulePoll(cfg.busyRetryMs);
      return;
    }
    let body: Record<string, unknown>;
    try {
      if (r.status < 200 || r.status > 299) throw new Error(`HTTP ${r.status}`);
      const t = await r.text();
      body = t.trim() ? (JSON.parse(t) as Record<string, unknown>) : {};
      if (typeof body !== 'object' || body === null) throw new Error('réponse illisible');
    } catch (e) {
      polling = false;
      if (!stopped) failure(false, errorText(e));
      return;
    }
    polling = false;
    if (stopped) return;
    durations.push(now() - t0);
    if (outage) endOutage();
    failures = 0;
    const added = Array.isArray(body.addedcontents) ? body.addedcontents.filter((x): x is string => typeof x === 'string') : [];
    if (!firstDone) {
      firstDone = true;
      beforeCapture(added);
    } else await newPhotos(added);
    tryCatchUp();
    schedulePoll(intervalMs);
  };

  const summary = () => {
    const sorted = [...durations].sort((x, y) => x - y);
    log('[CCAPI] Résumé de capture', {
      ...c,
      medianeMs: sorted.length ? sorted[Math.floor(sorted.length / 2)] : null,
      maxMs: sorted.length ? sorted[sorted.length - 1] : null,
      depuisMs: now() - started,
      coupure: !!outage,
    });
    durations = [];
    summaryTimer = later(summary, cfg.summaryEveryMs);
  };

  log('[CCAPI] Surveillance du boîtier démarrée', { baseUrl: client.baseUrl, intervalMs });
  summaryTimer = later(summary, cfg.summaryEveryMs);
  void poll();

  return {
    stop: (reason = 'non précisé') => {
      if (stopped) return;
      stopped = true;
      for (const t of [pollTimer, summaryTimer, ...retryTimers, ...(outage?.timers ?? [])]) if (t !== null) env.clearTimer(t);
      retryTimers.clear();
      catchUpAbort?.abort();
      log('[CCAPI] Surveillance arrêtée', { reason, coupure: !!outage, ...c });
    },
    linkState: () => (outage ? 'reconnecting' : 'connected'),
    counters: () => ({ ...c }),
  };
}
