// What's new, newest first: one record per published release.
export interface ReleaseNotes {
  version: string;
  date: string;
  features: string[];
  fixes: string[];
}

export const RELEASES: ReleaseNotes[] = [
  {
    version: '0.15.1',
    date: 'Décembre 2026',
    features: [
      "Ostrel fonctionne désormais sous Linux : la même interface, les mêmes catalogues et les mêmes liens depuis votre logiciel de gestion.",
      'Le choix du catalogue se fait par praticien : chaque compte retrouve son propre catalogue sur le poste.',
    ],
    fixes: ['Une erreur inattendue de la fenêtre est enregistrée dans le journal et se règle en rechargeant l\'application.'],
  },
];

export function releaseFor(version: string): ReleaseNotes | undefined {
  return RELEASES.find((r) => r.version === version);
}

/**
 * The version the "Quoi de neuf" toast announces, or null. It waits for the
 * working screens (never over sign-in, the terms or the catalog wizard), and
 * for a quiet moment: while a received package is looked for, opened or
 * announced, or any other toast shows, it would replace that toast (one toast
 * at a time). It never greets a guest (someone opening a received case
 * without an account), nor a version already seen: the "Nouveautés" tab
 * opened, or the toast closed, on that version.
 */
export function whatsNewVersion(o: {
  version: string | null | undefined;
  lastSeen: string | null;
  screensShown: boolean;
  guest: boolean;
  waiting: boolean;
}): string | null {
  if (!o.screensShown || o.guest || o.waiting || !o.version || o.lastSeen === o.version || !releaseFor(o.version)) return null;
  return o.version;
}

/** Whether the toast is no longer owed this run: decided for a signed-in user's working screens, quiet. */
export function whatsNewSettled(o: { version: string | null | undefined; screensShown: boolean; guest: boolean; waiting: boolean }): boolean {
  return o.version !== undefined && o.screensShown && !o.guest && !o.waiting;
}
