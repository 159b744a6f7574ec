// Context-menu entries of the strip: the session screen builds them, the
// strip renders them.
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export type MenuEntry = { label: string; danger?: boolean; onClick: () => void } | 'separator';

/** Drops leading, trailing and doubled separators (entries that do not apply are left out by the caller). */
export function tidyMenu(entries: readonly MenuEntry[]): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const e of entries) {
    if (e === 'separator') {
      if (out.length && out[out.length - 1] !== 'separator') out.push(e);
    } else out.push(e);
  }
  while (out.length && out[out.length - 1] === 'separator') out.pop();
  return out;
}

/** "Régénérer la vignette": queues the photo's thumbnail; the new one arrives as `thumbnail-generated`. */
export async function regeneratePhotoThumbnail(photoId: string): Promise<boolean> {
  try {
    await invoke('regenerate_photo_thumbnail', { photoId, force: true });
    return true;
  } catch (e) {
    logger.error('[Filmstrip] regenerate_photo_thumbnail:', e);
    return false;
  }
}
