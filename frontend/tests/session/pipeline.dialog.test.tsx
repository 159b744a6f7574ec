import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ProxyRepairDialog } from '../../src/session/pipeline/ProxyRepairDialog';
import { ProxyOverlay } from '../../src/session/pipeline/ProxyOverlay';
import { usePhotoPipeline } from '../../src/session/pipeline/usePhotoPipeline';
import type { PhotoRecord } from '../../src/session/types';
import { flush, installFakeBridge } from '../fakeBridge';

const photo: PhotoRecord = { id: 'p1', originalFilename: 'IMG_0042.CR3', filename: 'p1.jpg' };

function Screen({ onRepaired, onDeleteEntry }: { onRepaired?: (id: string, g: number | null) => void; onDeleteEntry: (id: string) => void }) {
  const pipe = usePhotoPipeline({
    sessionId: null,
    captureTabOpen: true,
    currentPhotoId: 'p1',
    slotPhotoIds: [],
    shownPhotos: [photo],
    reloadPhotos: () => undefined,
    reloadHistory: () => undefined,
    cropUndoInFlight: () => false,
    onRepaired,
  });
  return (
    <>
      <button type="button" onClick={() => pipe.startProxyCheck(photo)}>
        proxy manquant
      </button>
      <ProxyOverlay show={pipe.overlay} />
      <ProxyRepairDialog
        state={pipe.proxyCheck}
        photo={pipe.proxyCheck.photoId === photo.id ? photo : null}
        onClose={pipe.closeProxyCheck}
        onRetry={pipe.retryProxyCheck}
        onDeleteEntry={() => onDeleteEntry(pipe.proxyCheck.photoId ?? '')}
      />
    </>
  );
}

function deferred<T>() {
  let resolve: (v: T) => void = () => undefined;
  let reject: (e: unknown) => void = () => undefined;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

const lists = { catalog_list_color_unmanaged_proxies: () => [], catalog_list_oversize_proxies: () => [] };

describe('missing proxy dialog', () => {
  test('checking, then repaired: buttons disabled and not dismissable meanwhile; the generation is reported', async () => {
    const answer = deferred<unknown>();
    const fake = installFakeBridge({
      ...lists,
      photo_check_and_repair_proxy: () => answer.promise,
      regenerate_photo_thumbnail: () => null,
    });
    const onRepaired = vi.fn();
    render(<Screen onRepaired={onRepaired} onDeleteEntry={() => undefined} />);
    fireEvent.click(screen.getByText('proxy manquant'));
    const dialog = await screen.findByRole('alertdialog');
    expect(text(dialog)).toContain('Fichier image introuvable');
    expect(text(dialog)).toContain('Le fichier proxy de IMG_0042.CR3 a été supprimé manuellement du dossier.');
    expect(screen.getByText('IMG_0042.CR3').tagName).toBe('STRONG');
    expect(text(screen.getByRole('status'))).toContain('Vérification des fichiers…');
    expect((screen.getByRole('button', { name: 'Fermer' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: "Supprimer l'entrée" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(document.body.contains(screen.getByRole('alertdialog'))).toBe(true);
    await act(async () => answer.resolve({ status: 'repaired', proxyGeneration: 4 }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(onRepaired).toHaveBeenCalledWith('p1', 4);
    expect(fake.calls.find((c) => c.cmd === 'regenerate_photo_thumbnail')?.args).toEqual({ photoId: 'p1', force: true });
  });

  test('missing_both: proxy and RAW absent, "Supprimer l\'entrée" deletes the entry and closes', async () => {
    installFakeBridge({ ...lists, photo_check_and_repair_proxy: () => ({ status: 'missing_both' }) });
    const onDeleteEntry = vi.fn();
    render(<Screen onDeleteEntry={onDeleteEntry} />);
    fireEvent.click(screen.getByText('proxy manquant'));
    const dialog = await screen.findByRole('alertdialog');
    await waitFor(() => expect(text(dialog)).toContain('Le fichier proxy et le RAW sont absents.'));
    expect(screen.getByText('et').tagName).toBe('EM');
    expect(text(dialog)).toContain(
      "L'entrée dans le catalogue peut être supprimée (thumbnail et métadonnées uniquement — aucun fichier physique ne sera supprimé).",
    );
    expect((screen.getByRole('button', { name: 'Fermer' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: "Supprimer l'entrée" }));
    expect(onDeleteEntry).toHaveBeenCalledWith('p1');
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
  });

  test('a failing check shows the back end\'s text with "Réessayer" and "Fermer", never "Supprimer l\'entrée"', async () => {
    let calls = 0;
    installFakeBridge({
      ...lists,
      photo_check_and_repair_proxy: () => {
        calls += 1;
        if (calls === 1) throw 'Catalogue verrouillé par une autre opération';
        return { status: 'missing_both' };
      },
    });
    render(<Screen onDeleteEntry={() => undefined} />);
    fireEvent.click(screen.getByText('proxy manquant'));
    await waitFor(() => expect(text(screen.getByRole('alert'))).toContain('Catalogue verrouillé par une autre opération'));
    const dialog = screen.getByRole('alertdialog');
    expect(text(dialog)).not.toContain('le RAW sont absents');
    expect(screen.queryByRole('button', { name: "Supprimer l'entrée" })).toBeNull();
    expect((screen.getByRole('button', { name: 'Fermer' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    await waitFor(() => expect(text(screen.getByRole('alertdialog'))).toContain('Le fichier proxy et le RAW sont absents.'));
    expect(calls).toBe(2);
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
  });

  test('"Fermer" closes the error state', async () => {
    installFakeBridge({
      ...lists,
      photo_check_and_repair_proxy: () => {
        throw 'erreur disque';
      },
    });
    render(<Screen onDeleteEntry={() => undefined} />);
    fireEvent.click(screen.getByText('proxy manquant'));
    await screen.findByText('erreur disque');
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    await flush();
  });
});

test('the regeneration overlay', () => {
  const { rerender } = render(<ProxyOverlay show={false} />);
  expect(screen.queryByText('Régénération du proxy…')).toBeNull();
  rerender(<ProxyOverlay show />);
  expect(document.body.contains(screen.getByText('Régénération du proxy…'))).toBe(true);
});
