// Requests to local servers that the page's own rules refuse (plain http):
// they go through the shell's HTTP client, and through the page's fetch only
// where no shell runs (the unit tests).
import { bridge } from './bridge';

export type ShellFetchInit = RequestInit & { connectTimeout?: number };

export function shellFetch(url: string, init: ShellFetchInit = {}): Promise<Response> {
  const http = bridge()?.http;
  return http ? http.fetch(url, init) : fetch(url, init);
}
