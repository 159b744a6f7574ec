// Check and repair of a photo whose proxy file is missing, one at a time.
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export type ProxyCheckStatus = 'checking' | 'repairing' | 'missing_both' | 'error';

export interface ProxyCheckState {
  photoId: string | null;
  status: ProxyCheckStatus | null;
  /** The back end's text when the check itself failed. */
  error: string | null;
}

export const PROXY_CHECK_IDLE: ProxyCheckState = { photoId: null, status: null, error: null };

/** While the check runs, the status line moves on to the regeneration after this delay. */
export const REPAIRING_AFTER_MS = 1200;

export function proxyCheckBusy(s: ProxyCheckState): boolean {
  return s.status === 'checking' || s.status === 'repairing';
}

export class ProxyChecker {
  state: ProxyCheckState = PROXY_CHECK_IDLE;
  private seq = 0;
  private stepTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(
    private readonly onState: (s: ProxyCheckState) => void,
    private readonly onRepaired: () => ((photoId: string, generation: number | null) => void) | undefined = () => undefined,
  ) {}

  private set(s: ProxyCheckState): void {
    this.state = s;
    if (!this.disposed) this.onState(s);
  }

  private clearStep(): void {
    if (this.stepTimer) clearTimeout(this.stepTimer);
    this.stepTimer = null;
  }

  /** Starts a check; ignored while another one runs. */
  start(photoId: string): void {
    if (this.disposed || !photoId || proxyCheckBusy(this.state)) return;
    void this.run(photoId);
  }

  /** Runs the failed check again. */
  retry(): void {
    if (this.disposed || this.state.status !== 'error' || !this.state.photoId) return;
    void this.run(this.state.photoId);
  }

  /** Closes the dialog; refused while the check runs. */
  close(): void {
    if (proxyCheckBusy(this.state)) return;
    this.seq += 1;
    this.set(PROXY_CHECK_IDLE);
  }

  dispose(): void {
    this.disposed = true;
    this.seq += 1;
    this.clearStep();
  }

  private async run(photoId: string): Promise<void> {
    const seq = ++this.seq;
    this.clearStep();
    this.set({ photoId, status: 'checking', error: null });
    this.stepTimer = setTimeout(() => {
      this.stepTimer = null;
      if (seq === this.seq && this.state.status === 'checking') this.set({ ...this.state, status: 'repairing' });
    }, REPAIRING_AFTER_MS);
    let result: { status?: string; proxyGeneration?: number | null } | null;
    try {
      result = await invoke<{ status?: string; proxyGeneration?: number | null } | null>('photo_check_and_repair_proxy', { photoId });
    } catch (e) {
      if (seq !== this.seq || this.disposed) return;
      this.clearStep();
      // The original may still be there: never offer to delete the entry on a failed check.
      this.set({ photoId, status: 'error', error: errorText(e) });
      return;
    }
    if (seq !== this.seq || this.disposed) return;
    this.clearStep();
    const status = result?.status;
    if (status === 'repaired') {
      this.onRepaired()?.(photoId, typeof result?.proxyGeneration === 'number' ? result.proxyGeneration : null);
      invoke('regenerate_photo_thumbnail', { photoId, force: true }).catch((e: unknown) =>
        logger.warn('[Proxy] vignette non refaite après réparation', { photoId, err: errorText(e) }),
      );
      this.set(PROXY_CHECK_IDLE);
    } else if (status === 'missing_both') {
      this.set({ photoId, status: 'missing_both', error: null });
    } else {
      this.set(PROXY_CHECK_IDLE);
    }
  }
}
