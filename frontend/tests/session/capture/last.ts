/** The last element (the page targets ES2021: no Array.prototype.at). */
export const last = <T,>(a: T[]): T | undefined => a[a.length - 1];
