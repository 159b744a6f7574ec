import type { CatalogState } from './catalog/CatalogContext';

export type Gate = 'loading' | 'login' | 'legal' | 'unavailable' | 'guest-error' | 'wizard' | 'layout';

/** Which full-screen gate (or the layout) the application shows; first match wins. */
export function gateFor(s: {
  authLoading: boolean;
  isChecking: boolean;
  hasUser: boolean;
  legalPending: number;
  catalogState: CatalogState;
  isGuest: boolean;
  setupInProgress?: boolean;
}): Gate {
  if (s.authLoading || s.isChecking) return 'loading';
  if (!s.hasUser) return 'login';
  if (s.legalPending > 0) return 'legal';
  if (s.catalogState === 'unavailable') return 'unavailable';
  if (s.isGuest && s.catalogState !== 'ready') return 'guest-error';
  if (s.setupInProgress) return 'wizard';
  if (s.catalogState === 'not_configured' || s.catalogState === 'error' || s.catalogState === 'foreign_owner') return 'wizard';
  return 'layout';
}
