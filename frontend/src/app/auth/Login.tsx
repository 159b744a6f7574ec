// Sign-in screen with its password-change, forgotten-password and
// reset-password forms, and the guest entry of a fresh workstation.
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { AlertCircle, Eye, EyeOff, ServerCrash, WifiOff } from 'lucide-react';
import { invoke } from '../../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storageGet, storageRemove, storageSet, StorageKeys } from '../../foundation/storage';
import { useMessageDialog } from '../ui/MessageDialogs';
import { DEMO_EMAIL, postLogin, useAuth } from './AuthContext';
import { centralApi } from './centralApi';
import { diskMessage, loginErrorMessage, type LoginIcon } from './loginErrors';
import { heldResetToken } from './pending';
import { credentialDomain } from './session';

type Mode = 'login' | 'change' | 'forgot' | 'reset';

function PasswordField({ id, label, value, onChange, autoFocus }: { id: string; label: string; value: string; onChange: (v: string) => void; autoFocus?: boolean }) {
  const [shown, setShown] = useState(false);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <div className="password-row">
        <input id={id} type={shown ? 'text' : 'password'} value={value} autoFocus={autoFocus} onChange={(e) => onChange(e.target.value)} />
        <button
          type="button"
          className="icon"
          aria-label={shown ? 'Masquer le mot de passe' : 'Afficher le mot de passe'}
          title={shown ? 'Masquer le mot de passe' : 'Afficher le mot de passe'}
          onClick={() => setShown((s) => !s)}
        >
          {shown ? <EyeOff size={16} /> : <Eye size={16} />}
        </button>
      </div>
    </div>
  );
}

function ErrorLine({ icon, children }: { icon: LoginIcon; children: ReactNode }) {
  const Icon = icon === 'network' ? WifiOff : icon === 'server' ? ServerCrash : AlertCircle;
  return (
    <div className="form-error" role="alert">
      <Icon size={16} aria-hidden /> <span>{children}</span>
    </div>
  );
}

function NewPasswordFields({ pw, setPw, confirm, setConfirm, showMatch }: { pw: string; setPw: (v: string) => void; confirm: string; setConfirm: (v: string) => void; showMatch?: boolean }) {
  return (
    <>
      <PasswordField id="new-password" label="Nouveau mot de passe" value={pw} onChange={setPw} autoFocus />
      <PasswordField id="confirm-password" label="Confirmer le mot de passe" value={confirm} onChange={setConfirm} />
      {pw.length > 0 && pw.length < 6 && <div className="hint">Le mot de passe doit contenir au moins 6 caractères</div>}
      {confirm.length > 0 && pw !== confirm && <div className="hint">Les mots de passe ne correspondent pas</div>}
      {showMatch && confirm.length > 0 && pw === confirm && <div className="hint ok">Les mots de passe correspondent</div>}
    </>
  );
}

/** State and submission of the two new-password fields (change and reset forms). */
function useNewPasswordForm(save: (pw: string) => Promise<void>, fallback: string) {
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const problem = passwordProblem(pw, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await save(pw);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : fallback);
    } finally {
      setBusy(false);
    }
  };
  return { pw, setPw, confirm, setConfirm, busy, error, submit };
}

export function passwordProblem(pw: string, confirm: string): string | null {
  if (pw.length < 6) return 'Le mot de passe doit contenir au moins 6 caractères.';
  if (pw !== confirm) return 'Les mots de passe ne correspondent pas.';
  return null;
}

export function Login() {
  const auth = useAuth();
  const { confirmDialog } = useMessageDialog();
  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ message: string; icon: LoginIcon } | null>(null);
  const [disk, setDisk] = useState<{ low: boolean; free: number } | null>(null);
  const [saved, setSaved] = useState<{ email: string; password: string } | null>(null);
  const [changeToken, setChangeToken] = useState<string | null>(null);
  const [resetToken, setResetToken] = useState<string | null>(null);
  const accountSeen = storageGet(StorageKeys.workstationAccount) === '1';

  useEffect(() => {
    invoke<{ low: boolean; free: number }>('disk_space_status').then(setDisk, () => setDisk(null));
    invoke<{ email: string; password: string } | null>('get_credentials', { domain: credentialDomain() }).then(
      (c) => {
        if (c && typeof c.email === 'string') {
          setSaved(c);
          setEmail(c.email);
          setPassword(c.password ?? '');
        }
      },
      () => undefined,
    );
    const held = heldResetToken.get();
    if (held) {
      setResetToken(held);
      setMode('reset');
    }
    const onReset = (e: Event) => {
      const token = (e as CustomEvent<{ token?: string }>).detail?.token;
      if (token) {
        setResetToken(token);
        setMode('reset');
      }
    };
    window.addEventListener(WindowEvents.resetPassword, onReset);
    return () => window.removeEventListener(WindowEvents.resetPassword, onReset);
  }, []);

  /** Steps 2 to 6 of a sign-in; answers whether a user was made current. */
  const signIn = async (mail: string, pass: string): Promise<boolean> => {
    if (mail.trim().toLowerCase() === DEMO_EMAIL.toLowerCase()) storageSet(StorageKeys.demoMode, 'true');
    else storageRemove(StorageKeys.demoMode);
    const { answer, conflicts } = await postLogin(mail, pass);
    if (answer.must_change_password) {
      setChangeToken(answer.change_token ?? null);
      setMode('change');
      return false;
    }
    if (!answer.token) throw new Error('Réponse inattendue du serveur');
    auth.adoptTokens(answer.token, answer.refreshToken ?? null);
    if (conflicts > 0) invoke('capture_token_confirm_conflict_report', { count: conflicts }).catch(() => undefined);
    const same = saved && saved.email === mail && saved.password === pass;
    if (!same) {
      const keep = await confirmDialog({
        title: 'Identifiants',
        message: 'Voulez-vous sauvegarder ces identifiants ?',
        confirmLabel: 'Oui, sauvegarder',
        cancelLabel: 'Non, merci',
        confirmKind: 'primary',
      });
      if (keep === true) {
        await invoke('save_credentials', { domain: credentialDomain(), email: mail, password: pass }).catch((e: unknown) =>
          logger.warn('[Login] identifiants non sauvegardés', String(e)),
        );
      }
    }
    await auth.updateUser();
    return true;
  };

  const showFailure = (e: unknown) => {
    const err = e as { code?: string; status?: number; message?: string };
    if (err instanceof Error && err.message === 'Réponse inattendue du serveur') {
      setError({ message: err.message, icon: 'alert' });
      return;
    }
    setError(loginErrorMessage(err, disk, typeof navigator === 'undefined' ? true : navigator.onLine));
  };

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await signIn(email, password);
    } catch (err) {
      showFailure(err);
    } finally {
      setBusy(false);
    }
  };

  if (mode === 'change') return <ChangePasswordForm changeToken={changeToken} email={email} onSignIn={signIn} onBack={() => setMode('login')} />;
  if (mode === 'forgot') return <ForgotPasswordForm initialEmail={email} onBack={() => setMode('login')} />;
  if (mode === 'reset')
    return (
      <ResetPasswordForm
        token={resetToken}
        onDone={() => {
          setMode('login');
          setResetToken(null);
        }}
      />
    );

  return (
    <AuthFrame title="Connexion Praticien">
      <form onSubmit={onSubmit} className="auth-form" noValidate>
        <div className="field">
          <label htmlFor="login-email">Email</label>
          <input id="login-email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
        </div>
        <PasswordField id="login-password" label="Mot de passe" value={password} onChange={setPassword} />
        <button type="button" className="link" onClick={() => setMode('forgot')}>
          Mot de passe oublié ?
        </button>
        {error && <ErrorLine icon={error.icon}>{error.message}</ErrorLine>}
        {!error && disk?.low && (
          <div className="form-status" role="status">
            {diskMessage(disk.free)}
          </div>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Connexion...' : 'Se connecter'}
        </button>
      </form>
      {!accountSeen && (
        <div className="guest-entry">
          <div>Un confrère vous a envoyé un cas ?</div>
          <button
            type="button"
            title="Saisir le code donné par votre confrère, sans créer de compte"
            onClick={() => {
              setError(null);
              dispatchWindowEvent(WindowEvents.envoiOpen);
              auth.startGuest();
            }}
          >
            J'ai reçu un code de partage
          </button>
        </div>
      )}
    </AuthFrame>
  );
}

export function AuthFrame({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="auth-page">
      <div className="auth-card">
        <img src="/logo.png" alt="Ostrel" className="auth-logo" />
        <h1>{title}</h1>
        {children}
      </div>
    </div>
  );
}

function ChangePasswordForm({ changeToken, email, onSignIn, onBack }: { changeToken: string | null; email: string; onSignIn: (m: string, p: string) => Promise<boolean>; onBack: () => void }) {
  const auth = useAuth();
  const { pw, setPw, confirm, setConfirm, busy, error, submit } = useNewPasswordForm(async (pw) => {
    await auth.changePassword(changeToken ?? '', pw);
    const ok = await onSignIn(email, pw);
    if (!ok) throw new Error('Impossible de se connecter après changement de mot de passe.');
    setPw('');
    setConfirm('');
  }, 'Une erreur est survenue.');
  return (
    <AuthFrame title="Changer le mot de passe">
      <form onSubmit={submit} className="auth-form" noValidate>
        <p>Le mot de passe initial doit être changé avant de continuer.</p>
        <NewPasswordFields pw={pw} setPw={setPw} confirm={confirm} setConfirm={setConfirm} />
        {error && <ErrorLine icon="alert">{error}</ErrorLine>}
        <button type="submit" className="primary" disabled={busy || pw.length < 6 || pw !== confirm}>
          Changer le mot de passe
        </button>
        <button type="button" onClick={onBack}>
          Retour
        </button>
      </form>
    </AuthFrame>
  );
}

function ForgotPasswordForm({ initialEmail, onBack }: { initialEmail: string; onBack: () => void }) {
  const [email, setEmail] = useState(initialEmail);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await centralApi.post('/auth/forgot-password', { email });
      setSent(true);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : "Erreur lors de l'envoi de l'email");
    } finally {
      setBusy(false);
    }
  };
  if (sent)
    return (
      <AuthFrame title="Réinitialisation envoyée">
        <h2>Email envoyé !</h2>
        <p>Si l'adresse email existe dans notre système, vous recevrez un lien de réinitialisation dans quelques instants.</p>
        <p>
          Vérifiez votre boîte de réception et vos spams. Le lien est valide pendant <strong>30 minutes</strong>.
        </p>
        <button type="button" onClick={onBack}>
          Retour à la connexion
        </button>
      </AuthFrame>
    );
  return (
    <AuthFrame title="Mot de passe oublié ?">
      <form onSubmit={submit} className="auth-form" noValidate>
        <p>Entrez votre adresse email et nous vous enverrons un lien pour réinitialiser votre mot de passe.</p>
        <div className="field">
          <label htmlFor="forgot-email">Email</label>
          <input id="forgot-email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
        </div>
        {error && <ErrorLine icon="alert">{error}</ErrorLine>}
        <div className="row">
          <button type="button" onClick={onBack}>
            Retour
          </button>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? 'Envoi...' : 'Envoyer le lien'}
          </button>
        </div>
      </form>
    </AuthFrame>
  );
}

function resetReason(reason: unknown): string {
  if (reason === 'already_used') return 'Ce lien a déjà été utilisé';
  if (reason === 'expired') return 'Ce lien a expiré';
  return "Ce lien n'est pas valide";
}

function ResetPasswordForm({ token, onDone }: { token: string | null; onDone: () => void }) {
  const auth = useAuth();
  const [state, setState] = useState<'checking' | 'invalid' | 'valid' | 'success'>(token ? 'checking' : 'invalid');
  const [reason, setReason] = useState<string>(token ? '' : 'Token manquant');
  const [verifiedEmail, setVerifiedEmail] = useState<string | null>(null);
  useEffect(() => {
    if (!token) return;
    let alive = true;
    centralApi.get<{ valid?: boolean; email?: string; reason?: string }>(`/auth/verify-reset-token/${encodeURIComponent(token)}`).then(
      (r) => {
        if (!alive) return;
        if (r?.valid) {
          setVerifiedEmail(r.email ?? null);
          setState('valid');
        } else {
          setReason(resetReason(r?.reason));
          setState('invalid');
        }
      },
      () => {
        if (!alive) return;
        setReason('Erreur lors de la validation du lien');
        setState('invalid');
      },
    );
    return () => {
      alive = false;
    };
  }, [token]);

  const { pw, setPw, confirm, setConfirm, busy, error, submit } = useNewPasswordForm(async (pw) => {
    const r = await centralApi.post<{ email?: string }>(`/auth/reset-password/${encodeURIComponent(token ?? '')}`, { new_password: pw });
    const mail = r?.email || verifiedEmail;
    let signedIn = false;
    if (mail) {
      try {
        const answer = await centralApi.post<{ token?: string; refreshToken?: string }>('/auth/login', { email: mail, password: pw });
        if (answer?.token) {
          auth.adoptTokens(answer.token, answer.refreshToken ?? null);
          await invoke('save_credentials', { domain: credentialDomain(), email: mail, password: pw }).catch(() => undefined);
          heldResetToken.clear();
          signedIn = true;
        }
      } catch {
        signedIn = false;
      }
    }
    setState('success');
    if (signedIn) {
      setTimeout(() => {
        onDone();
        auth.updateUser().catch(() => undefined);
      }, 1500);
    } else {
      setTimeout(onDone, 3000);
    }
  }, 'Erreur lors de la réinitialisation');

  if (state === 'checking')
    return (
      <AuthFrame title="Vérification...">
        <p>Vérification du lien de réinitialisation...</p>
      </AuthFrame>
    );
  if (state === 'invalid')
    return (
      <AuthFrame title="Lien invalide">
        <p>{reason}</p>
        <p>Veuillez demander un nouveau lien de réinitialisation.</p>
        <button
          type="button"
          onClick={() => {
            heldResetToken.clear();
            onDone();
          }}
        >
          Retour à la connexion
        </button>
      </AuthFrame>
    );
  if (state === 'success')
    return (
      <AuthFrame title="Mot de passe changé">
        <h2>Succès !</h2>
        <p>Votre mot de passe a été réinitialisé avec succès.</p>
        <p>Connexion en cours...</p>
      </AuthFrame>
    );
  return (
    <AuthFrame title="Nouveau mot de passe">
      <form onSubmit={submit} className="auth-form" noValidate>
        <p>Choisissez un nouveau mot de passe pour votre compte.</p>
        <NewPasswordFields pw={pw} setPw={setPw} confirm={confirm} setConfirm={setConfirm} showMatch />
        {error && <ErrorLine icon="alert">{error}</ErrorLine>}
        <button type="submit" className="primary" disabled={busy || pw.length < 6 || pw !== confirm}>
          {busy ? 'Réinitialisation...' : 'Réinitialiser'}
        </button>
      </form>
    </AuthFrame>
  );
}
