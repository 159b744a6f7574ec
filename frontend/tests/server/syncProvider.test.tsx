import { afterEach, beforeEach, expect, test } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { AuthProvider } from '../../src/app/auth/AuthContext';
import { resetCentralApi, setCentralApiDeps } from '../../src/app/auth/centralApi';
import { CatalogProvider, useCatalog } from '../../src/app/catalog/CatalogContext';
import { forgetStores } from '../../src/foundation/stores';
import { SyncProvider, useSync } from '../../src/sync/SyncProvider';
import { installFakeBridge, signInPractitioner } from '../fakeBridge';

function Probe() {
  const s = useSync();
  const c = useCatalog();
  return <div data-testid="probe">{`${c.state}|${s.lastVia ?? ''}|${s.receiverActif}|${s.progress?.stage ?? ''}`}</div>;
}

beforeEach(() => {
  localStorage.clear();
  resetCentralApi();
  forgetStores();
  return signInPractitioner();
});
afterEach(() => {
  cleanup();
  setCentralApiDeps(null);
});

test('the provider syncs once the catalog is ready, sends the window events, and follows sync:progress', async () => {
  const fake = installFakeBridge({
    get_credentials: () => null,
    catalog_owner: () => 'P1',
    catalog_open: () => true,
    catalog_get_stats: () => ({ patientsCount: 0, photosCount: 0, sessionsCount: 0 }),
    receiver_sync_now: () => ({ via: 'lan', pulled: 2, editedPhotoIds: ['ph9'] }),
  });
  fake.stores['catalog-config.json'] = { 'catalogPath:P1': '/cab/Ostrel' };
  const applied: unknown[] = [];
  const onApplied = (e: Event) => applied.push((e as CustomEvent).detail);
  window.addEventListener('catalog:sync-applied', onApplied);
  render(
    <AuthProvider>
      <CatalogProvider>
        <SyncProvider>
          <Probe />
        </SyncProvider>
      </CatalogProvider>
    </AuthProvider>,
  );
  await waitFor(() => expect(screen.getByTestId('probe').textContent).toBe('ready|lan|true|'));
  window.removeEventListener('catalog:sync-applied', onApplied);
  expect(applied).toEqual([{ pulled: 2, editedPhotos: ['ph9'] }]);
  expect(fake.calls.find((c) => c.cmd === 'receiver_sync_now')?.args).toMatchObject({ practitionerId: 'P1' });
  await waitFor(() => expect(fake.listenerCount('sync:progress')).toBe(1));
  act(() => fake.emit('sync:progress', { stage: 'media-pull', done: 1, total: 4, bytes: 10 }));
  expect(screen.getByTestId('probe').textContent).toBe('ready|lan|true|media-pull');
});
