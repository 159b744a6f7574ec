// Copy and paste of adjustments between photos, application-wide. A paste is
// one preset batch on the target, so one undo removes it; the target keeps
// its healing spots, masks and geometry.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import type { DevelopRecord } from '../develop';
import type { Transforms } from '../types';
import type { PhotoHistoryHandle } from './handle';
import { copiedRecord, deepCopy, pasteValues } from './replay';

export interface PhotoEditingValue {
  hasCopy: boolean;
  copy(adjustments: DevelopRecord, transforms: Transforms): void;
  paste(handle: PhotoHistoryHandle): Promise<boolean>;
}

const PhotoEditingContext = createContext<PhotoEditingValue | null>(null);

interface Clipboard {
  adjustments: Record<string, unknown>;
  transforms: Transforms;
}

export function PhotoEditingProvider({ children }: { children: ReactNode }) {
  const clipRef = useRef<Clipboard | null>(null);
  const [hasCopy, setHasCopy] = useState(false);

  const copy = useCallback((adjustments: DevelopRecord, transforms: Transforms) => {
    logger.info('[PhotoEditingContext] Copie des ajustements et transformations');
    clipRef.current = { adjustments: copiedRecord(adjustments), transforms: deepCopy(transforms) };
    setHasCopy(true);
    toast({
      title: 'Réglages copiés',
      description: 'Sélectionnez une autre photo puis Ctrl + Maj + V (Cmd + Maj + V sur Mac) pour les coller.',
      duration: 2500,
    });
  }, []);

  const paste = useCallback(async (handle: PhotoHistoryHandle): Promise<boolean> => {
    const clip = clipRef.current;
    if (!clip) {
      toast({
        title: 'Aucun réglage copié',
        description: "Copiez d'abord les réglages d'une photo : Ctrl + Maj + C (Cmd + Maj + C sur Mac).",
        duration: 3000,
      });
      return false;
    }
    // The copied geometry stays behind: only the develop values travel.
    const values = pasteValues(clip.adjustments);
    logger.info('[PhotoEditingContext] Collage des ajustements', { keys: Object.keys(values).length });
    const sequence = await handle.applyPresetBatch(values);
    if (sequence === null) {
      logger.error('[PhotoEditingContext] Collage impossible');
      toast({
        title: 'Collage impossible',
        description: "Les réglages n'ont pas pu être appliqués à cette photo.",
        variant: 'destructive',
      });
      return false;
    }
    toast({ title: 'Réglages collés', description: 'Ctrl + Z (Cmd + Z sur Mac) annule le collage en une fois.', duration: 2500 });
    return true;
  }, []);

  const value = useMemo(() => ({ hasCopy, copy, paste }), [hasCopy, copy, paste]);
  return <PhotoEditingContext.Provider value={value}>{children}</PhotoEditingContext.Provider>;
}

export function usePhotoEditing(): PhotoEditingValue {
  const c = useContext(PhotoEditingContext);
  if (!c) throw new Error('usePhotoEditing doit être utilisé dans PhotoEditingProvider');
  return c;
}
