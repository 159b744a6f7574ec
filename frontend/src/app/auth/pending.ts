// Small page-wide memories shared between layers that mount at different
// times: the reset token of a password-reset link, and a case to receive by
// code that the guest entry asked for.
let resetToken: string | null = null;
let pendingCode = false;

export const heldResetToken = {
  get: () => resetToken,
  set: (t: string) => {
    resetToken = t;
  },
  clear: () => {
    resetToken = null;
  },
};

export const pendingCaseCode = {
  get: () => pendingCode,
  mark: () => {
    pendingCode = true;
  },
  take: () => {
    const v = pendingCode;
    pendingCode = false;
    return v;
  },
};
