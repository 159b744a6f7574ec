// `Branding`: the practice, the signed-in practitioner and the practice's
// document branding, computed once per account and shared by every screen.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { useAuth } from '../app/auth/AuthContext';
import { brandingPass, EMPTY_BRANDING, liveBrandingDeps, type BrandingData, type BrandingPractitioner, type Cabinet } from './branding';

export interface BrandingValue {
  cabinet: Cabinet | null;
  practitioner: BrandingPractitioner | null;
  branding: BrandingData;
  loading: boolean;
  error: string | null;
}

const EMPTY: BrandingValue = { cabinet: null, practitioner: null, branding: EMPTY_BRANDING, loading: true, error: null };
const BrandingContext = createContext<BrandingValue | null>(null);

export function BrandingProvider({ children }: { children: ReactNode }) {
  const value = useBrandingPass();
  return <BrandingContext.Provider value={value}>{children}</BrandingContext.Provider>;
}

/** The shared branding (empty branding outside the provider). */
export function useBranding(): BrandingValue {
  return useContext(BrandingContext) ?? { ...EMPTY, loading: false };
}

function useBrandingPass(): BrandingValue {
  const auth = useAuth();
  const [state, setState] = useState<BrandingValue>(EMPTY);
  const user = auth.user;
  const practitioner = (user?.practitioner as BrandingPractitioner | null | undefined) ?? null;
  const cabinetId = user?.cabinet_id || practitioner?.cabinet_id || null;
  const practitionerKey = practitioner ? `${practitioner.id}|${practitioner.first_name ?? ''}|${practitioner.last_name ?? ''}` : '';
  const isGuest = auth.isGuest;
  const lastKey = useRef<string | null>(null);
  const latest = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (auth.loading) return;
    // One pass per account state: a loading flicker with the same practice and practitioner does not run it again.
    const key = `${isGuest}|${cabinetId ?? ''}|${practitionerKey}`;
    if (lastKey.current === key) return;
    lastKey.current = key;
    const id = ++latest.current;
    if (isGuest) {
      setState({ cabinet: null, practitioner: null, branding: EMPTY_BRANDING, loading: false, error: null });
      return;
    }
    setState((s) => ({ ...s, practitioner, loading: true }));
    void brandingPass({ isGuest, userCabinetId: user?.cabinet_id ?? null, practitioner }, liveBrandingDeps()).then((r) => {
      // A pass whose screen has gone away, or that a newer pass replaced, changes nothing.
      if (!mounted.current || id !== latest.current) return;
      setState({ cabinet: r?.cabinet ?? null, practitioner, branding: r?.branding ?? EMPTY_BRANDING, loading: false, error: r?.error ?? null });
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [auth.loading, cabinetId, practitionerKey, isGuest]);
  return state;
}
