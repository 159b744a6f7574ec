// The reference image gallery ("Images de référence"): the protocol images of
// the predefined labels and the practice's own reference photos, from which
// images are chosen (or dragged) into the session screen's reference strip.
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { Check, Search, X } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import { assetUrl } from '../../foundation/assets';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import type { SelectionAction } from '../rules/selection';
import type { PhotoRecord } from '../types';
import {
  draggedImages,
  dragPayload,
  dropSelected,
  GALLERY_TEXT,
  groupLabels,
  chosenImages,
  referencesFromImages,
  removalText,
  selectionFooter,
  toggleSelected,
  userEmptyText,
  userPhotoName,
  userThumbnail,
  type GalleryTab,
  type ProtocolLabel,
  type ReferenceImage,
  type ResolvedLabel,
  type UserReferenceGroup,
  type UserReferencePhoto,
} from './referenceRules';
import './reference.css';

const SEARCH_DELAY_MS = 300;

/** A path of the application's resource folder, made absolute by the shell. */
function resolveResource(path: string): Promise<string> {
  const paths = bridge()?.path as { resolveResource?: (p: string) => Promise<string> } | undefined;
  if (!paths?.resolveResource) return Promise.reject('résolution des ressources indisponible');
  return paths.resolveResource(path);
}

function isUrl(p: string): boolean {
  return /^(asset|https?|data|blob):/i.test(p);
}

export interface ReferenceGalleryProps {
  onClose: () => void;
  /** The images chosen with "Valider". */
  onChoose: (images: ReferenceImage[]) => void;
  /** A photo that stopped being one of the practice's references. */
  onRemoved: (photoId: string) => void;
}

interface TileProps {
  id: string;
  name: string;
  url: string | null;
  selected: boolean;
  onToggle: () => void;
  onDragStart: (e: DragEvent<HTMLDivElement>) => void;
  onImageError: (url: string) => void;
  onRemove?: () => void;
}

function Tile({ id, name, url, selected, onToggle, onDragStart, onImageError, onRemove }: TileProps) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  return (
    <div
      className={`rg-tile${selected ? ' rg-selected' : ''}`}
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      title={name}
      data-ref-id={id}
      draggable
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onToggle();
        }
      }}
      onDragStart={onDragStart}
    >
      <div className="rg-thumb">
        {url && !failed ? (
          <img
            src={url}
            alt=""
            draggable={false}
            onError={() => {
              setFailed(true);
              onImageError(url);
            }}
          />
        ) : (
          <span className="rg-placeholder" aria-hidden>
            ?
          </span>
        )}
        {selected && (
          <span className="rg-check" aria-hidden>
            <Check size={14} />
          </span>
        )}
        {onRemove && (
          <button
            type="button"
            className="rg-remove"
            title={GALLERY_TEXT.removeTitle}
            aria-label={GALLERY_TEXT.removeTitle}
            onClick={(e) => {
              e.stopPropagation();
              onRemove();
            }}
          >
            <X size={12} />
          </button>
        )}
      </div>
      <div className="rg-name">{name}</div>
    </div>
  );
}

export function ReferenceGallery({ onClose, onChoose, onRemoved }: ReferenceGalleryProps) {
  const [tab, setTab] = useState<GalleryTab>('protocol');
  const [selected, setSelected] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState<string | null>(null);
  const [labels, setLabels] = useState<ResolvedLabel[]>([]);
  const [groups, setGroups] = useState<UserReferenceGroup[]>([]);
  const [search, setSearch] = useState('');
  const [removing, setRemoving] = useState<UserReferencePhoto | null>(null);
  const loadSeq = useRef(0);
  const thumbLogged = useRef(false);
  const searchRef = useRef(search);
  searchRef.current = search;
  const latest = useRef({ onRemoved });
  latest.current = { onRemoved };

  const loadProtocol = useCallback(async () => {
    const seq = ++loadSeq.current;
    thumbLogged.current = false;
    try {
      const answer = await invoke<ProtocolLabel[]>('get_reference_labels');
      const list = Array.isArray(answer) ? answer : [];
      const resolved: ResolvedLabel[] = [];
      let failures = 0;
      for (const l of list) {
        let thumbnailFile: string | null = null;
        let proxyFile: string | null = null;
        try {
          if (l.thumbnailPath) thumbnailFile = await resolveResource(l.thumbnailPath);
          if (l.proxyPath) proxyFile = await resolveResource(l.proxyPath);
        } catch (e) {
          failures += 1;
          logger.warn(GALLERY_TEXT.logResolve, { libelle: l.labelText, chemin: l.thumbnailPath ?? null, erreur: errorText(e) });
        }
        const url = thumbnailFile ? (isUrl(thumbnailFile) ? thumbnailFile : assetUrl(thumbnailFile)) : null;
        resolved.push({ ...l, thumbnailFile, proxyFile, url });
      }
      const first = resolved.find((r) => r.thumbnailFile);
      let exists: boolean | null = null;
      if (first?.thumbnailFile) {
        try {
          exists = !!(await invoke<boolean>('path_exists', { path: first.thumbnailFile }));
        } catch {
          exists = null;
        }
      }
      logger.info(GALLERY_TEXT.logLoaded, {
        libelles: list.length,
        resolus: resolved.filter((r) => r.thumbnailFile).length,
        echecs: failures,
        premierChemin: first?.thumbnailFile ?? null,
        existe: exists,
        premiereUrl: first?.url ?? null,
      });
      if (seq !== loadSeq.current) return;
      setLabels(resolved);
      setLoading(false);
    } catch (e) {
      logger.error(GALLERY_TEXT.logFailed, errorText(e));
      if (seq !== loadSeq.current) return;
      setLabels([]);
      setMessage(GALLERY_TEXT.protocolFailed);
      setLoading(false);
    }
  }, []);

  const loadUser = useCallback(async (text: string) => {
    const seq = ++loadSeq.current;
    thumbLogged.current = false;
    const searchPatient = text.trim() || null;
    try {
      const answer = await invoke<UserReferenceGroup[]>('get_user_references', { searchPatient });
      if (seq !== loadSeq.current) return;
      setGroups(Array.isArray(answer) ? answer.filter((g) => g && Array.isArray(g.photos)) : []);
      setMessage(null);
    } catch (e) {
      if (seq !== loadSeq.current) return;
      setGroups([]);
      setMessage(GALLERY_TEXT.userFailed + errorText(e));
    }
    if (seq === loadSeq.current) setLoading(false);
  }, []);

  // Opening or changing tab: selection and message cleared, the tab loaded with the indicator.
  useEffect(() => {
    setSelected([]);
    setMessage(null);
    setLoading(true);
    if (tab === 'protocol') void loadProtocol();
    else void loadUser(searchRef.current);
  }, [tab, loadProtocol, loadUser]);

  // Typing in the search reloads 300 ms after the last key, without the indicator.
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const typeSearch = (text: string) => {
    setSearch(text);
    if (searchTimer.current) clearTimeout(searchTimer.current);
    searchTimer.current = setTimeout(() => void loadUser(text), SEARCH_DELAY_MS);
  };
  useEffect(
    () => () => {
      if (searchTimer.current) clearTimeout(searchTimer.current);
      loadSeq.current += 1;
    },
    [],
  );

  const onImageError = (name: string) => (url: string) => {
    if (thumbLogged.current) return;
    thumbLogged.current = true;
    logger.warn(GALLERY_TEXT.logThumb, { nom: name, url, schema: url.split(':')[0] ?? '' });
  };

  // While a tile is dragged the backdrop lets the drop reach the filmstrip under it.
  const dragStart = (id: string) => (e: DragEvent<HTMLDivElement>) => {
    const images = draggedImages(tab, id, selected, labels, groups);
    e.dataTransfer.setData('application/json', dragPayload(images));
    e.dataTransfer.effectAllowed = 'copy';
    document.body.classList.add('rg-dragging');
    const end = () => {
      document.body.classList.remove('rg-dragging');
      window.removeEventListener('dragend', end, true);
      window.removeEventListener('drop', end, true);
    };
    window.addEventListener('dragend', end, true);
    window.addEventListener('drop', end, true);
  };

  const confirmRemoval = async () => {
    const p = removing;
    if (!p) return;
    try {
      await invoke('photo_set_is_reference', { photoId: p.id, isReference: false });
      setSelected((s) => dropSelected(s, p.id));
      latest.current.onRemoved(p.id);
      void loadUser(searchRef.current);
    } catch (e) {
      logger.error('[Références] Retrait de la référence impossible :', { photoId: p.id, erreur: errorText(e) });
    } finally {
      setRemoving(null);
    }
  };

  const protocolGroups = groupLabels(labels);
  const userCount = groups.reduce((n, g) => n + g.photos.length, 0);
  let body: JSX.Element;
  if (loading) body = <div className="rg-state">{GALLERY_TEXT.loading}</div>;
  else if (message) body = <div className="rg-state rg-error">{message}</div>;
  else if (tab === 'protocol')
    body = labels.length ? (
      <>
        {protocolGroups.map((g) => (
          <section key={g.key} className="rg-group" data-group={g.key}>
            <h3>{g.title}</h3>
            <div className="rg-grid">
              {g.items.map((l) => (
                <Tile
                  key={l.id}
                  id={l.id}
                  name={l.labelText}
                  url={l.url}
                  selected={selected.includes(l.id)}
                  onToggle={() => setSelected((s) => toggleSelected(s, l.id))}
                  onDragStart={dragStart(l.id)}
                  onImageError={onImageError(l.labelText)}
                />
              ))}
            </div>
          </section>
        ))}
      </>
    ) : (
      <div className="rg-state">{GALLERY_TEXT.protocolEmpty}</div>
    );
  else
    body = userCount ? (
      <>
        {groups
          .filter((g) => g.photos.length)
          .map((g) => (
            <section key={g.patientId} className="rg-group" data-patient-id={g.patientId}>
              <h3>
                {g.patientName} ({g.photos.length})
              </h3>
              <div className="rg-grid">
                {g.photos.map((p) => {
                  const thumb = userThumbnail(p);
                  return (
                    <Tile
                      key={p.id}
                      id={p.id}
                      name={userPhotoName(p)}
                      url={thumb ? (isUrl(thumb) ? thumb : assetUrl(thumb)) : null}
                      selected={selected.includes(p.id)}
                      onToggle={() => setSelected((s) => toggleSelected(s, p.id))}
                      onDragStart={dragStart(p.id)}
                      onImageError={onImageError(userPhotoName(p))}
                      onRemove={() => setRemoving(p)}
                    />
                  );
                })}
              </div>
            </section>
          ))}
      </>
    ) : (
      <div className="rg-state">{userEmptyText(search.trim() !== '')}</div>
    );

  const removal = removing ? removalText(userPhotoName(removing)) : null;
  return (
    <>
      <Modal labelledBy="rg-title" onClose={onClose} width={860}>
        <div className="rg" data-testid="reference-gallery">
          <div className="dialog-head">
            <h2 id="rg-title">{GALLERY_TEXT.title}</h2>
            <button type="button" className="icon-btn" title={GALLERY_TEXT.close} aria-label={GALLERY_TEXT.close} onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          <div className="rg-tabs" role="tablist">
            {(
              [
                ['protocol', GALLERY_TEXT.protocol],
                ['user', GALLERY_TEXT.user],
              ] as [GalleryTab, string][]
            ).map(([key, label]) => (
              <button key={key} type="button" role="tab" aria-selected={tab === key} className={tab === key ? 'selected' : ''} onClick={() => key !== tab && setTab(key)}>
                {label}
              </button>
            ))}
          </div>
          {tab === 'user' && (
            <div className="rg-search">
              <Search size={14} aria-hidden />
              <input type="text" value={search} placeholder={GALLERY_TEXT.searchPlaceholder} onChange={(e) => typeSearch(e.target.value)} />
              {search && (
                <button type="button" className="icon-btn" title="Effacer la recherche" aria-label="Effacer la recherche" onClick={() => typeSearch('')}>
                  <X size={13} />
                </button>
              )}
            </div>
          )}
          <div className="rg-body">{body}</div>
          <div className="dialog-actions rg-foot">
            <span className="rg-count">{selectionFooter(selected.length)}</span>
            <button type="button" onClick={onClose}>
              {GALLERY_TEXT.cancel}
            </button>
            <button
              type="button"
              className="primary"
              disabled={!selected.length}
              onClick={() => {
                const images = chosenImages(tab, selected, labels, groups);
                onClose();
                onChoose(images);
              }}
            >
              {GALLERY_TEXT.confirm}
            </button>
          </div>
        </div>
      </Modal>
      {removal && (
        <Modal role="alertdialog" labelledBy="rg-remove-title" onClose={() => setRemoving(null)} width={420}>
          <div className="dialog-head">
            <h2 id="rg-remove-title">{GALLERY_TEXT.removeTitle}</h2>
          </div>
          <div className="dialog-body">
            <p>
              {removal.before}
              <strong>{removal.name}</strong>
              {removal.after}
            </p>
            <p className="rg-note">{GALLERY_TEXT.removeNote}</p>
          </div>
          <div className="dialog-actions">
            <button type="button" onClick={() => setRemoving(null)}>
              {GALLERY_TEXT.cancel}
            </button>
            <button type="button" className="danger" onClick={() => void confirmRemoval()}>
              {GALLERY_TEXT.remove}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}

/* ------------------------------------------------------------------ */
/* The screen's side                                                   */
/* ------------------------------------------------------------------ */

export interface ReferenceGalleryOptions {
  dispatch: (a: SelectionAction) => unknown;
  /** The reference strip now. */
  references: () => PhotoRecord[];
  visible: () => PhotoRecord[];
  photos: () => PhotoRecord[];
  /** Patches a record of the session (its `isReference` after a removal). */
  patchPhoto: (id: string, patch: Partial<PhotoRecord>) => void;
}

export interface ReferenceGalleryState {
  isOpen: boolean;
  open: () => void;
  /** Adds handed-over images (chosen, or dropped on the filmstrip) to the reference strip. */
  addImages: (images: readonly unknown[]) => void;
  element: JSX.Element | null;
}

export function useReferenceGallery(o: ReferenceGalleryOptions): ReferenceGalleryState {
  const [isOpen, setOpen] = useState(false);
  const latest = useRef(o);
  latest.current = o;
  const addImages = useCallback((images: readonly unknown[]) => {
    const cur = latest.current;
    const refs = referencesFromImages(images, cur.references());
    if (!refs.length) return;
    cur.dispatch({ type: 'addReferences', refs, visible: cur.visible(), photos: cur.photos() });
  }, []);
  const open = useCallback(() => setOpen(true), []);
  const element = isOpen ? (
    <ReferenceGallery
      onClose={() => setOpen(false)}
      onChoose={(images) => addImages(images)}
      onRemoved={(photoId) => latest.current.patchPhoto(photoId, { isReference: false })}
    />
  ) : null;
  return { isOpen, open, addImages, element };
}
