// The capture state that lives from sign-in on, not from the first capture
// view: the capture token tied to the account (its scope, the holder
// announced by another workstation, this workstation's name), the phone's
// connection and the FTP camera's. Rendered once by the application root.
import { useEffect } from 'react';
import { startMobileConnection } from './MobileConnection';
import { configureScope, startCaptureToken, startFtpContext } from './pageStores';

/** The e-mail the capture token's scope is made from: a signed-in account's, never a guest's. */
export function captureScopeEmail(user: { email?: string | null; guest?: boolean } | null | undefined): string | null {
  return user && !user.guest && user.email ? user.email : null;
}

export function CaptureState({ email }: { email: string | null }) {
  useEffect(() => {
    startCaptureToken();
    startMobileConnection();
    startFtpContext();
  }, []);
  useEffect(() => void configureScope(email), [email]);
  return null;
}
