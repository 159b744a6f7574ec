// Geometry check made before a crop is applied: the crop's source size must
// be the photo's recorded size. A mismatch is logged, or refused outright
// while `ostrelStrictGeometry` holds "1".
import { logger } from '../../foundation/logger';
import { storageGet } from '../../foundation/storage';
import type { PhotoRecord } from '../types';

export const STRICT_GEOMETRY_KEY = 'ostrelStrictGeometry';

export function assertCropSource(photo: Pick<PhotoRecord, 'id' | 'width' | 'height'>, sourceWidth: number, sourceHeight: number): void {
  const w = photo.width;
  const h = photo.height;
  if (!w || !h) return;
  if (Math.round(sourceWidth) === w && Math.round(sourceHeight) === h) return;
  const message = '[GeometryAssert] CROP_SOURCE_NE_DB';
  const details = { photoId: photo.id, sourceWidth, sourceHeight, dbWidth: w, dbHeight: h };
  if (storageGet(STRICT_GEOMETRY_KEY) === '1') throw new Error(`${message} ${JSON.stringify(details)}`);
  logger.warn(message, details);
}
