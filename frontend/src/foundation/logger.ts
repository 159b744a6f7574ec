// The page logger: a console line, and the same line in the application log
// through `log_from_frontend` ("[JS] " + message). It never throws.
import { invoke } from './bridge';

export type LogLevel = 'info' | 'warn' | 'error' | 'debug';

function dataText(data: unknown): string {
  try {
    const t = JSON.stringify(data);
    return t === undefined ? String(data) : t;
  } catch {
    return String(data);
  }
}

/** JSON-safe form of the data for the back end (errors keep their message). */
function jsonData(data: unknown): unknown {
  if (data instanceof Error) return { message: data.message, stack: data.stack };
  try {
    const t = JSON.stringify(data, (_k, v: unknown) => (v instanceof Error ? { message: v.message, stack: v.stack } : v));
    return t === undefined ? String(data) : (JSON.parse(t) as unknown);
  } catch {
    return String(data);
  }
}

function write(level: LogLevel, message: string, data?: unknown): void {
  const hasData = data !== undefined;
  const line = `[${level.toUpperCase()}] ${message}${hasData ? ` | ${dataText(data)}` : ''}`;
  try {
    const c = console[level === 'debug' ? 'debug' : level] ?? console.log;
    c(line);
  } catch {
    /* ignored */
  }
  try {
    const args: Record<string, unknown> = { level, message };
    if (hasData) args.data = jsonData(data);
    invoke('log_from_frontend', args).catch(() => undefined);
  } catch {
    /* ignored */
  }
}

export const logger = {
  info: (message: string, data?: unknown) => write('info', message, data),
  warn: (message: string, data?: unknown) => write('warn', message, data),
  error: (message: string, data?: unknown) => write('error', message, data),
  debug: (message: string, data?: unknown) => write('debug', message, data),
};
