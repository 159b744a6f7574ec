// Where the central-service tokens live between runs: in the system's
// secure credential store (through the back end), never in page storage.
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export const SESSION_DOMAIN = 'ostrel-central-session';

export async function loadSavedSession(): Promise<{ token: string; refreshToken: string | null } | null> {
  try {
    const saved = await invoke<{ email: string; password: string } | null>('get_credentials', { domain: SESSION_DOMAIN });
    if (!saved || !saved.password) return null;
    const parsed = JSON.parse(saved.password) as { token?: unknown; refreshToken?: unknown };
    if (typeof parsed.token !== 'string' || !parsed.token) return null;
    return { token: parsed.token, refreshToken: typeof parsed.refreshToken === 'string' ? parsed.refreshToken : null };
  } catch {
    return null;
  }
}

export async function saveSession(token: string | null, refreshToken: string | null): Promise<void> {
  try {
    await invoke('save_credentials', {
      domain: SESSION_DOMAIN,
      email: '',
      password: token ? JSON.stringify({ token, refreshToken }) : '',
    });
  } catch (e) {
    logger.info('[AuthContext] session non conservée dans le trousseau', String(e));
  }
}

/** The credential domain of the login form: the page's host name. */
export function credentialDomain(): string {
  try {
    return window.location.hostname || 'localhost';
  } catch {
    return 'localhost';
  }
}

export async function deviceInfo(): Promise<{ hostname: string | null; platform: string | null; version: string | null; arch: string | null }> {
  const b = window.__OSTREL__;
  const safe = (f: () => string | undefined) => {
    try {
      return f() ?? null;
    } catch {
      return null;
    }
  };
  let hostname: string | null = null;
  try {
    hostname = b ? await b.os.hostname() : null;
  } catch {
    hostname = null;
  }
  return {
    hostname,
    platform: safe(() => b?.os.platform()),
    version: safe(() => b?.os.version()),
    arch: safe(() => b?.os.arch()),
  };
}
