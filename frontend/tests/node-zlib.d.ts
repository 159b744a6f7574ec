// The one Node module the tests use (the page's own types hold no Node types).
declare module 'node:zlib' {
  export function gunzipSync(data: Uint8Array): { toString(encoding: string): string; length: number };
}
