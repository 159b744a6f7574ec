// The reset token of a password-reset link, held for the running session:
// the login screen takes it when it mounts after the link arrived.
let resetToken: string | null = null;

export const heldResetToken = {
  get: () => resetToken,
  set: (t: string) => {
    resetToken = t;
  },
  clear: () => {
    resetToken = null;
  },
};

