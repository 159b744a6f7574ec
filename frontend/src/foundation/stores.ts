// The front end's key-value store files, loaded once per page through the
// shell's store facility (saved automatically after each change).
import { bridge, type ShellStore } from './bridge';

export const CATALOG_CONFIG_STORE = 'catalog-config.json';
export const EXPORT_SETTINGS_STORE = 'export-settings.json';

const loaded = new Map<string, Promise<ShellStore>>();

export function storeFile(name: string): Promise<ShellStore> {
  let p = loaded.get(name);
  if (!p) {
    const b = bridge();
    p = b ? b.store.load(name, { autoSave: true }) : Promise.reject('canal de commandes indisponible');
    p.catch(() => loaded.delete(name));
    loaded.set(name, p);
  }
  return p;
}

/** Test helper. */
export function forgetStores(): void {
  loaded.clear();
}
