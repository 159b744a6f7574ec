export type LoginIcon = 'network' | 'server' | 'alert';

export function diskMessage(freeBytes: number): string {
  const mo = Math.round(freeBytes / (1024 * 1024));
  return `Le disque de cet ordinateur est presque plein (${mo} Mo libres) : Ostrel ne peut pas fonctionner correctement ni enregistrer votre connexion. Libérez au moins 1 Go (corbeille, téléchargements, fichiers volumineux), puis réessayez.`;
}

/** What the login form says about a failed sign-in. */
export function loginErrorMessage(
  err: { code?: string; status?: number; message?: string } | null | undefined,
  disk: { low: boolean; free: number } | null,
  online: boolean,
): { message: string; icon: LoginIcon } {
  const status = err?.status;
  if (status === undefined && disk?.low) return { message: diskMessage(disk.free), icon: 'alert' };
  if (err?.code === 'TIMEOUT') return { message: 'Le serveur met trop de temps à répondre. Vérifiez votre connexion.', icon: 'server' };
  if (err?.code === 'NETWORK_ERROR' || err?.message === 'Failed to fetch') {
    return online
      ? { message: 'Le serveur ne répond pas. Vérifiez votre connexion ou réessayez.', icon: 'server' }
      : { message: "Vous n'êtes pas connecté à internet.", icon: 'network' };
  }
  if (status === 400) return { message: 'Veuillez renseigner votre email et mot de passe.', icon: 'alert' };
  if (status === 401) return { message: 'Identifiant ou mot de passe invalide.', icon: 'alert' };
  if (status === 403) return { message: 'Accès non autorisé. Contactez votre administrateur.', icon: 'alert' };
  if (status !== undefined && status >= 500) return { message: 'Erreur serveur. Veuillez réessayer dans quelques instants.', icon: 'server' };
  return { message: 'Une erreur est survenue. Veuillez réessayer.', icon: 'alert' };
}
