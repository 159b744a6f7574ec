// Collects, cleans, compresses and sends the assistance log report.
import { bridge, invoke } from '../foundation/bridge';
import { getRuntimeConfig } from '../foundation/config';
import { ApiError, centralApi } from '../app/auth/centralApi';
import { buildReport, collectLogs, gzip, MESSAGE_MAX, reportFileName, UPLOAD_TIMEOUT_MS, type ReportMeta } from './logReport';

export const DEFAULT_SUPPORT_EMAIL = 'assistance@ostrel.io';

/** The support address: "SUPPORT_EMAIL" of the runtime configuration, else the default. */
export function supportEmail(): string {
  const v = getRuntimeConfig().SUPPORT_EMAIL;
  return typeof v === 'string' && v.includes('@') ? v : DEFAULT_SUPPORT_EMAIL;
}

export type Step = 'read' | 'prepare' | 'compress' | 'send';
export const STEP_TEXT: Record<Step, string> = {
  read: 'Lecture du journal (7 jours)…',
  prepare: 'Préparation…',
  compress: 'Compression…',
  send: 'Envoi…',
};

export async function logFolder(): Promise<string> {
  const b = bridge();
  if (!b) throw new Error('canal de commandes indisponible');
  return (b.path as unknown as { appLogDir(): Promise<string> }).appLogDir();
}

const safe = async <T,>(p: () => Promise<T> | T | undefined): Promise<T | null> => {
  try {
    return (await p()) ?? null;
  } catch {
    return null;
  }
};

export interface SendResult {
  id: string;
  createdAt: string | null;
  truncated: boolean;
}

export async function sendLogReport(message: string, onStep: (s: Step) => void, now = new Date()): Promise<SendResult> {
  const b = bridge();
  if (!b) throw new Error('canal de commandes indisponible');
  const fs = b.fs as unknown as { readDir(p: string): Promise<{ name: string; isFile?: boolean }[]>; readTextFile(p: string): Promise<string> };
  onStep('read');
  await invoke('vdds_log_status').catch(() => undefined);
  const folder = await logFolder();
  const collected = await collectLogs(
    {
      list: async () => (await fs.readDir(folder)).filter((e) => e.isFile !== false).map((e) => e.name),
      read: (name) => fs.readTextFile(`${folder}/${name}`),
    },
    now.getTime(),
    folder,
  );
  onStep('prepare');
  const host = await safe(() => b.os.hostname());
  const meta: ReportMeta = {
    appVersion: await safe(() => b.app.getVersion()),
    hardwareId: await safe(() => invoke<string>('get_hardware_id')),
    hostname: host,
    platform: (await safe(() => b.os.platform())) ?? null,
    osVersion: (await safe(() => b.os.version())) ?? null,
    arch: (await safe(() => b.os.arch())) ?? null,
    systemInfo: await safe(() => invoke('get_system_info')),
  };
  const report = buildReport(meta, collected);
  onStep('compress');
  const gz = await gzip(new TextEncoder().encode(report.text));
  onStep('send');
  const form = new FormData();
  form.append('logs', new File([gz], reportFileName(host, now), { type: 'application/gzip' }));
  form.append('meta', JSON.stringify(meta));
  const text = message.trim().slice(0, MESSAGE_MAX);
  if (text) form.append('message', text);
  const answer = await centralApi.post<{ id?: string; createdAt?: string }>('/support/logs', form, { timeoutMs: UPLOAD_TIMEOUT_MS });
  return { id: String(answer?.id ?? ''), createdAt: answer?.createdAt ?? null, truncated: report.truncated };
}

/** The reason shown after "Envoi impossible : ". */
export function failureReason(e: unknown): string {
  if (e instanceof ApiError && e.code === 'TIMEOUT') return 'Le serveur n\'a pas répondu à temps.';
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  return 'Erreur inconnue';
}
