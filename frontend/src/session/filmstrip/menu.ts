// The strip's own menu action; the entries' type is the screen's (`../menu`).
import { invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';

export type { MenuEntry } from '../menu';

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
