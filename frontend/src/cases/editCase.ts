// Editing a clinical case: its photos loaded into the composition band, in
// case order, then the library opened on them.
import { invoke } from '../foundation/bridge';
import { sortByCaseOrder } from '../app/navigationContext';
import { caseTrayMemory, type TrayPhoto } from './caseRules';

type Confirm = (o: { title: string; message: string; confirmLabel?: string }) => Promise<boolean | 'alt'>;

/** Fills the band with the case (asking first when it holds something else) and opens the library. */
export async function editClinicalCase(caseId: string, confirm: Confirm, openLibrary: () => void): Promise<void> {
  const tray = caseTrayMemory.get();
  if (tray.editing?.id !== caseId && (tray.photos.length > 0 || tray.editing)) {
    const ok = await confirm({
      title: 'Modifier le cas clinique',
      message: "L'espace de composition contient d'autres photos : elles seront remplacées par celles du cas.",
      confirmLabel: 'Remplacer',
    });
    if (ok !== true) return;
  }
  if (tray.editing?.id !== caseId) {
    const c = await invoke<{ id: string; title: string; specialtyId?: string | null; photoIds?: string[] }>('clinical_case_get', { caseId });
    const ids = c?.photoIds ?? [];
    const photos = ids.length ? ((await invoke<TrayPhoto[]>('photo_get_by_ids', { photoIds: ids })) ?? []) : [];
    caseTrayMemory.set({ photos: sortByCaseOrder(photos, ids), editing: { id: c.id, title: c.title, specialtyId: c.specialtyId ?? null } });
  }
  openLibrary();
}
