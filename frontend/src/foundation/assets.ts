import { bridge } from './bridge';

/** URL under which the web view loads a file of the disk (asset protocol). */
export function assetUrl(path: string): string {
  const b = bridge();
  if (b) return b.convertFileSrc(path);
  return `asset://localhost/${encodeURIComponent(path)}`;
}
