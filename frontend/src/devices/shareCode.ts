// The 8-character code of a screen share, as typed and as shown.
export const CODE_LENGTH = 8;

/** Letters and digits only, in upper case, at most 8. */
export function normalizeJoinCode(text: string): string {
  return text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
}

export const joinCodeComplete = (code: string) => code.length === CODE_LENGTH;

/** "ABCD-EFGH". */
export function formatShareCode(code: string): string {
  return code.length > 4 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}
