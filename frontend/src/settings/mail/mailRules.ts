// E-mail accounts: the provider presets and profiles, what an address tells
// of its provider, the server fields and the password as it is stored.

export type PresetId = 'gmail' | 'yahoo' | 'outlook' | 'office365' | 'custom';
export type Security = 'starttls' | 'tls';

export interface PasswordHelp {
  label: string;
  intro?: string;
  steps?: string[];
  link?: string;
  hint?: string;
  placeholder?: string;
}
export interface Preset {
  id: PresetId;
  label: string;
  host: string;
  port: number;
  security: Security;
  domains: string[];
  help?: PasswordHelp;
}
export interface Profile {
  id: string;
  group: 'fai' | 'webmail' | 'hebergeur';
  label: string;
  host: string;
  port: number;
  security: Security;
  domains: string[];
  help?: PasswordHelp;
}

const APP_PASSWORD = 'Mot de passe d\'application';

export const PRESETS: Preset[] = [
  {
    id: 'gmail',
    label: 'Gmail',
    host: 'smtp.gmail.com',
    port: 587,
    security: 'starttls',
    domains: ['gmail.com', 'googlemail.com'],
    help: {
      label: APP_PASSWORD,
      placeholder: 'xxxx xxxx xxxx xxxx',
      intro: 'Google demande un mot de passe d\'application (la validation en 2 étapes doit être active).',
      steps: ['Ouvrez la page « Mots de passe des applications » de votre compte Google.', 'Nommez l\'application « Ostrel » et cliquez sur « Créer ».', 'Copiez les 16 caractères affichés ici.'],
      link: 'https://myaccount.google.com/apppasswords',
    },
  },
  {
    id: 'yahoo',
    label: 'Yahoo',
    host: 'smtp.mail.yahoo.com',
    port: 587,
    security: 'starttls',
    domains: [],
    help: {
      label: APP_PASSWORD,
      placeholder: 'xxxx xxxx xxxx xxxx',
      intro: 'Yahoo demande un mot de passe d\'application.',
      steps: ['Ouvrez « Sécurité du compte » de votre compte Yahoo.', 'Choisissez « Générer un mot de passe d\'application » et nommez-le « Ostrel ».', 'Copiez le mot de passe affiché ici.'],
      link: 'https://login.yahoo.com/account/security',
    },
  },
  {
    id: 'outlook',
    label: 'Outlook.com',
    host: 'smtp-mail.outlook.com',
    port: 587,
    security: 'starttls',
    domains: ['outlook.com', 'outlook.fr', 'hotmail.com', 'hotmail.fr', 'live.com', 'live.fr', 'msn.com'],
    help: {
      label: APP_PASSWORD,
      placeholder: 'xxxx xxxx xxxx xxxx',
      intro: 'Microsoft demande un mot de passe d\'application quand la vérification en deux étapes est active.',
      steps: ['Ouvrez « Sécurité » de votre compte Microsoft, puis « Options de sécurité avancées ».', 'Créez un mot de passe d\'application pour « Ostrel ».', 'Copiez-le ici.'],
      link: 'https://account.live.com/proofs/AppPassword',
    },
  },
  { id: 'office365', label: 'Office 365', host: 'smtp.office365.com', port: 587, security: 'starttls', domains: [] },
  { id: 'custom', label: 'Personnalisé', host: '', port: 587, security: 'starttls', domains: [] },
];

export const PROFILES: Profile[] = [
  { id: 'orange', group: 'fai', label: 'Orange / Wanadoo', host: 'smtp.orange.fr', port: 465, security: 'tls', domains: ['orange.fr', 'wanadoo.fr'] },
  { id: 'free', group: 'fai', label: 'Free', host: 'smtp.free.fr', port: 465, security: 'tls', domains: ['free.fr'] },
  { id: 'sfr', group: 'fai', label: 'SFR', host: 'smtp.sfr.fr', port: 465, security: 'tls', domains: ['sfr.fr', 'neuf.fr', 'cegetel.net'] },
  { id: 'bbox', group: 'fai', label: 'Bouygues Telecom', host: 'smtp.bbox.fr', port: 587, security: 'starttls', domains: ['bbox.fr'] },
  { id: 'laposte', group: 'fai', label: 'La Poste', host: 'smtp.laposte.net', port: 465, security: 'tls', domains: ['laposte.net'] },
  {
    id: 'yahoo',
    group: 'webmail',
    label: 'Yahoo (sans validation en 2 étapes)',
    host: 'smtp.mail.yahoo.com',
    port: 587,
    security: 'starttls',
    domains: [],
    help: { label: APP_PASSWORD, hint: 'Sans validation en 2 étapes, Yahoo peut refuser votre mot de passe habituel : l\'onglet Yahoo explique comment créer un mot de passe d\'application.', link: 'https://login.yahoo.com/account/security' },
  },
  {
    id: 'icloud',
    group: 'webmail',
    label: 'iCloud',
    host: 'smtp.mail.me.com',
    port: 587,
    security: 'starttls',
    domains: ['icloud.com', 'me.com', 'mac.com'],
    help: {
      label: 'Mot de passe pour app',
      intro: 'Apple demande un mot de passe pour app.',
      steps: ['Connectez-vous au site de votre identifiant Apple.', 'Dans « Connexion et sécurité », choisissez « Mots de passe pour app » et nommez-le « Ostrel ».', 'Copiez le mot de passe affiché ici.'],
      link: 'https://appleid.apple.com',
    },
  },
  { id: 'ovh', group: 'hebergeur', label: 'OVHcloud (MX Plan)', host: 'ssl0.ovh.net', port: 465, security: 'tls', domains: [] },
  { id: 'ionos', group: 'hebergeur', label: 'IONOS', host: 'smtp.ionos.fr', port: 587, security: 'starttls', domains: [] },
  { id: 'infomaniak', group: 'hebergeur', label: 'Infomaniak', host: 'mail.infomaniak.com', port: 465, security: 'tls', domains: [] },
];

export const PROFILE_GROUPS: { id: Profile['group']; label: string }[] = [
  { id: 'fai', label: 'Fournisseur d\'accès' },
  { id: 'webmail', label: 'Messagerie' },
  { id: 'hebergeur', label: 'Hébergeur (adresse au nom du cabinet)' },
];
export const MANUAL = 'manual';

export function presetById(id: string): Preset {
  return PRESETS.find((p) => p.id === id) ?? PRESETS[PRESETS.length - 1];
}
export function profileById(id: string | null | undefined): Profile | null {
  return PROFILES.find((p) => p.id === id) ?? null;
}

/** The text after the last "@", trimmed and in lower case. */
export function domainOf(address: string): string {
  const at = address.lastIndexOf('@');
  return at < 0 ? '' : address.slice(at + 1).trim().toLowerCase();
}

const isYahoo = (d: string) => /(^|\.)yahoo\.[a-z.]+$/.test(d) || d === 'ymail.com';

/** The preset (gmail, yahoo, outlook) an address belongs to. */
export function presetOfDomain(d: string): PresetId | null {
  if (!d) return null;
  if (isYahoo(d)) return 'yahoo';
  for (const p of PRESETS) if (p.domains.includes(d)) return p.id;
  return null;
}

/** The custom profile that recognises a domain. */
export function profileOfDomain(d: string): Profile | null {
  if (!d) return null;
  if (isYahoo(d)) return profileById('yahoo');
  return PROFILES.find((p) => p.domains.includes(d)) ?? null;
}

export type Proposal = { kind: 'preset'; preset: PresetId; label: string } | { kind: 'custom'; profile: Profile } | null;

/** What the form proposes for the typed address under the chosen preset. */
export function detectProvider(address: string, chosen: PresetId): Proposal {
  const d = domainOf(address);
  const preset = presetOfDomain(d);
  if (preset) {
    if (preset === chosen) return null;
    if (chosen === 'office365' && preset === 'outlook') return null;
    if (chosen === 'custom' && preset === 'yahoo') return null;
    return { kind: 'preset', preset, label: presetById(preset).label };
  }
  if (chosen !== 'custom') {
    const profile = profileOfDomain(d);
    if (profile) return { kind: 'custom', profile };
  }
  return null;
}

/** Under "Personnalisé": the profile that follows the address while none was chosen by hand. */
export function followedProfile(address: string): string {
  return profileOfDomain(domainOf(address))?.id ?? MANUAL;
}

/** The port after switching the security: 587 → 465 for SSL/TLS, 465 → 587 for STARTTLS. */
export function portForSecurity(security: Security, port: number): number {
  if (security === 'tls' && port === 587) return 465;
  if (security === 'starttls' && port === 465) return 587;
  return port;
}

/** Application passwords are shown in groups of four: every white space is removed for those presets. */
export function normalisePassword(preset: string, password: string): string {
  return preset === 'gmail' || preset === 'yahoo' || preset === 'outlook' ? password.replace(/\s+/g, '') : password;
}

export function serverSummary(host: string, port: number, security: Security, recognised: boolean): string {
  return `${host} · port ${port} · ${security === 'tls' ? 'SSL/TLS' : 'STARTTLS'}${recognised ? ' — d\'après votre adresse' : ''}`;
}

export interface CreateForm {
  preset: PresetId;
  profileId: string;
  name: string;
  email: string;
  password: string;
  fromName: string;
  host: string;
  port: string | number;
  security: Security;
  isDefault: boolean;
}

/** The input of `smtp_config_create`, or the error to show. */
export function accountInput(f: CreateForm): { input: Record<string, unknown> } | { error: string } {
  const email = f.email.trim();
  if (!email || !f.password) return { error: 'Email et mot de passe requis' };
  const preset = presetById(f.preset);
  const profile = f.preset === 'custom' ? profileById(f.profileId) : null;
  const host = (f.preset === 'custom' ? (profile && !String(f.host).trim() ? profile.host : f.host) : preset.host).trim();
  const portNum = Number(f.port);
  if (!host || !Number.isInteger(portNum) || portNum <= 0) return { error: 'Serveur SMTP et port requis' };
  const security = f.preset === 'custom' ? f.security : preset.security;
  const label = profile?.label ?? preset.label;
  return {
    input: {
      name: f.name.trim() || `${label} - ${email}`,
      preset: f.preset,
      host,
      port: portNum,
      username: email,
      password: normalisePassword(f.preset, f.password),
      useStarttls: security === 'starttls',
      useTls: security === 'tls',
      fromName: f.fromName.trim() || null,
      fromEmail: email,
      isDefault: f.isDefault,
    },
  };
}
