// "Copier": photos put on the system clipboard, as the camera's file or as
// the developed photo, from a photo's context menu or from the copy dialog
// of the session screen's copy shortcut.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Modal } from '../app/ui/Modal';
import { assetUrl } from '../foundation/assets';
import { bridge, errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { storageGet, storageSet } from '../foundation/storage';
import { toast } from '../foundation/toast';
import type { MenuEntry } from '../session/menu';
import { canCopy, COPY_MODE_KEY, copiedFileName, copyDialogKey, copyDoneToast, copyingText, pasteShortcut, readCopyMode, type CopyMode, type CopyNamed, type CopyResult } from './rules';

export interface CopyPhoto extends CopyNamed {
  id: string;
  isSystemRef?: boolean;
  isPlaceholder?: boolean;
  isReference?: boolean;
  cachedThumbnailPath?: string | null;
  thumbPath?: string | null;
  proxyPath?: string | null;
}

let pendingSaver: (() => Promise<void>) | null = null;

/** The session screen registers how to write develop settings not saved yet; null unregisters. */
export function setPendingSettingsSaver(f: (() => Promise<void>) | null): void {
  pendingSaver = f;
}

async function savePending(mode: CopyMode): Promise<void> {
  if (mode !== 'processed' || !pendingSaver) return;
  try {
    await pendingSaver();
  } catch (e) {
    logger.warn(`[Copier] enregistrement des réglages en attente : ${errorText(e)}`);
  }
}

// The toast of a copy under way lasts until the copy's answer dismisses it,
// even in the session editor; its guard closes it after ten minutes.
const COPYING = { duration: 600_000, lasting: true } as const;

function shortcut(): string {
  return pasteShortcut(bridge()?.os.platform() ?? (typeof navigator !== 'undefined' ? navigator.platform : ''));
}

/** One photo from a context menu. */
export async function copyPhoto(photo: CopyPhoto, mode: CopyMode): Promise<void> {
  await savePending(mode);
  const t = toast({ title: mode === 'original' ? "Copie de l'image originale…" : "Copie de l'image traitée…", ...COPYING });
  try {
    const r = await invoke<{ fileName?: string }>('photo_copy_to_clipboard', { photoId: photo.id, mode });
    t.dismiss();
    toast({ title: 'Image copiée', description: `${copiedFileName(mode, r?.fileName, [photo])} — collez-la avec ${shortcut()}.`, duration: 3000 });
  } catch (e) {
    t.dismiss();
    toast({ title: 'Copie impossible', description: errorText(e), variant: 'destructive', duration: 8000 });
  }
}

/** Several photos (or one) from the dialog. */
export async function copyPhotos(photos: CopyPhoto[], mode: CopyMode): Promise<void> {
  if (!photos.length) return;
  await savePending(mode);
  const t = toast({ title: copyingText(photos.length, mode), ...COPYING });
  try {
    const r = await invoke<CopyResult>('photos_copy_to_clipboard', { photoIds: photos.map((p) => p.id), mode });
    t.dismiss();
    const copied = r ?? { copied: 0 };
    const d = copyDoneToast({ ...copied, fileName: copied.copied === 1 ? copiedFileName(mode, copied.fileName, photos) : copied.fileName }, shortcut());
    toast({ title: d.title, description: d.description, variant: d.error ? 'destructive' : 'default', duration: d.duration });
  } catch (e) {
    t.dismiss();
    toast({ title: 'Copie impossible', description: errorText(e), variant: 'destructive', duration: 8000 });
  }
}

/** The "Copier" lines of a photo's context menu (none for a photo that cannot be copied). */
export function copyMenuEntries(p: CopyPhoto): MenuEntry[] {
  if (!canCopy(p, false)) return [];
  return [
    {
      label: 'Copier',
      submenu: [
        { label: 'Image originale', onClick: () => void copyPhoto(p, 'original') },
        { label: 'Image traitée', onClick: () => void copyPhoto(p, 'processed') },
      ],
    },
    'separator',
  ];
}

const CHOICES: { mode: CopyMode; label: string; key: string; hint: string }[] = [
  { mode: 'original', label: 'Originale', key: '1', hint: "Le fichier de l'appareil, sans retouche" },
  { mode: 'processed', label: 'Traitée', key: '2', hint: 'Avec réglages, recadrage et retouches' },
];

export function CopyDialog({ photos, onClose }: { photos: CopyPhoto[]; onClose: () => void }) {
  const [focus, setFocus] = useState<CopyMode>(() => readCopyMode(storageGet(COPY_MODE_KEY)));
  const refs = useRef<Record<CopyMode, HTMLButtonElement | null>>({ original: null, processed: null });
  const n = photos.length;
  const choose = useCallback(
    (mode: CopyMode) => {
      storageSet(COPY_MODE_KEY, mode);
      onClose();
      void copyPhotos(photos, mode);
    },
    [photos, onClose],
  );
  useEffect(() => refs.current[focus]?.focus(), [focus]);
  // The keys are listened to from the commit that shows the dialog until it
  // goes, by one listener that calls the latest choice: a listener put back
  // at each render missed the key whose listeners were running then (a
  // render started between two of them, by an answer of the back end,
  // removed the old one and the new one was not called for that key).
  const chooseRef = useRef(choose);
  useLayoutEffect(() => {
    chooseRef.current = choose;
  }, [choose]);
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = copyDialogKey(e);
      if (!k) return;
      e.preventDefault();
      e.stopPropagation();
      if (k === 'next' || k === 'previous') setFocus((f) => (f === 'original' ? 'processed' : 'original'));
      else chooseRef.current(k);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  return (
    <Modal onClose={onClose} labelledBy="copy-dialog-title">
      <div className="exp-copy-dialog" data-testid="copy-dialog">
        <h2 id="copy-dialog-title">{n > 1 ? `Copier ${n} photos` : 'Copier la photo'}</h2>
        <p className="hint">{n > 1 ? 'Dans le presse-papier, à coller dans un dossier, un mail ou un logiciel.' : 'Dans le presse-papier, à coller où vous voulez.'}</p>
        <div className="exp-copy-stack">
          {photos.slice(0, 3).map((p) => {
            const src = p.cachedThumbnailPath || p.thumbPath || p.proxyPath;
            return src ? <img key={p.id} src={assetUrl(src)} alt="" /> : null;
          })}
        </div>
        {CHOICES.map((c) => (
          <button
            key={c.mode}
            ref={(el) => (refs.current[c.mode] = el)}
            type="button"
            className="exp-copy-choice"
            data-mode={c.mode}
            onFocus={() => setFocus(c.mode)}
            onClick={() => choose(c.mode)}
          >
            <strong>
              {c.label} <kbd>{c.key}</kbd>
            </strong>
            <span className="hint">{c.hint}</span>
          </button>
        ))}
      </div>
    </Modal>
  );
}

/** The copy shortcut of the session screen: the dialog for the copyable photos, or nothing. */
export function useCopyDialog(): { open: (photos: CopyPhoto[]) => void; dialog: JSX.Element | null } {
  const [photos, setPhotos] = useState<CopyPhoto[] | null>(null);
  const open = useCallback((list: CopyPhoto[]) => {
    const ok = list.filter((p) => canCopy(p, true));
    if (ok.length) setPhotos(ok);
  }, []);
  const close = useCallback(() => setPhotos(null), []);
  const dialog = photos ? <CopyDialog photos={photos} onClose={close} /> : null;
  return { open, dialog };
}
