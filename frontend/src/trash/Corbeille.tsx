// The trash screen: what was deleted, its preview, restoring, destroying one
// item or emptying the whole trash.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Camera, FolderClosed, User } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { toast } from '../foundation/toast';
import { Modal } from '../app/ui/Modal';
import { modalOpen } from '../app/ui/modalStack';
import { assetUrl } from '../profilePicture/Avatar';
import { detailsLine, kindLabel, moveSelection, type TrashItem } from './trash';

const ALL = '__all__';
const fail = (title: string, e: unknown) => toast({ title, description: errorText(e), variant: 'destructive' });

export function Corbeille() {
  const [items, setItems] = useState<TrashItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [preview, setPreview] = useState<{ item: TrashItem; src: string; session?: string | null; patient?: string | null } | null>(null);
  const rows = useRef(new Map<string, HTMLLIElement>());

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await invoke<TrashItem[]>('trash_list');
      setItems(Array.isArray(r) ? r : []);
    } catch (e) {
      fail('Corbeille indisponible', e);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
    const on = () => void load();
    window.addEventListener(WindowEvents.syncApplied, on);
    return () => window.removeEventListener(WindowEvents.syncApplied, on);
  }, [load]);

  const restore = async (item: TrashItem) => {
    try {
      await invoke('trash_restore', { rootId: item.id });
      logger.info('[Corbeille] élément restauré', { kind: item.kind });
      toast({ title: 'Restauré', description: item.label });
    } catch (e) {
      fail('Restauration impossible', e);
    }
    await load();
  };
  const purge = async (id: string) => {
    const item = items.find((i) => i.id === id);
    try {
      if (id === ALL) {
        const n = await invoke<number>('trash_empty');
        toast({ title: 'Corbeille vidée', description: `${Number(n) || 0} élément(s) supprimé(s) définitivement.` });
      } else {
        await invoke('trash_purge', { rootId: id });
        toast({ title: 'Supprimé définitivement', description: item?.label });
      }
    } catch (e) {
      fail(id === ALL ? 'Vidage impossible' : 'Suppression impossible', e);
    }
    setConfirming(null);
    await load();
  };
  const openPreview = async (item: TrashItem) => {
    try {
      const r = await invoke<{ proxyPath?: string | null; thumbPath?: string | null; thumbnailPath?: string | null }[]>('photo_get_by_ids', { photoIds: [item.id] });
      const p = Array.isArray(r) ? r[0] : null;
      const path = p?.proxyPath || p?.thumbPath || p?.thumbnailPath || item.thumbPath;
      if (!path) {
        toast({ title: 'Aperçu indisponible', description: 'Fichier introuvable pour cette photo.', variant: 'destructive' });
        return;
      }
      setPreview({ item, src: assetUrl(path), patient: item.patientLabel, session: item.sessionLabel });
    } catch (e) {
      fail('Aperçu impossible', e);
    }
  };

  const stateRef = useRef({ items, selected, preview, confirming });
  stateRef.current = { items, selected, preview, confirming };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = stateRef.current;
      if (s.preview || s.confirming || modalOpen()) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const next = moveSelection(s.items, s.selected, e.key === 'ArrowDown' ? 1 : -1);
        setSelected(next);
        if (next) rows.current.get(next)?.scrollIntoView?.({ block: 'nearest' });
      } else if ((e.key === 'Enter' || e.key === ' ') && s.selected) {
        const item = s.items.find((i) => i.id === s.selected);
        if (item?.kind === 'photo' && !(t instanceof HTMLButtonElement)) {
          e.preventDefault();
          void openPreview(item);
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div className="page trash">
      <div className="page-head">
        <h1>Corbeille</h1>
        {items.length > 0 && (
          <button type="button" className="danger" onClick={() => setConfirming(ALL)}>
            Vider la corbeille
          </button>
        )}
      </div>
      <p className="muted">
        Les éléments supprimés sont conservés <strong>30 jours</strong>, puis supprimés définitivement de tous les postes du cabinet.
      </p>
      {loading && items.length === 0 ? (
        <div className="muted">Chargement…</div>
      ) : items.length === 0 ? (
        <div className="empty">La corbeille est vide.</div>
      ) : (
        <ul className="trash-list" data-testid="trash-list">
          {items.map((item) => {
            const Icon = item.kind === 'patient' ? User : item.kind === 'session' ? FolderClosed : Camera;
            return (
              <li
                key={item.id}
                ref={(el) => {
                  if (el) rows.current.set(item.id, el);
                  else rows.current.delete(item.id);
                }}
                className={`trash-row ${selected === item.id ? 'selected' : ''}`}
                onClick={() => {
                  setSelected(item.id);
                  if (item.kind === 'photo') void openPreview(item);
                }}
              >
                {item.kind === 'photo' && item.thumbPath ? <img className="thumb" alt="" src={assetUrl(item.thumbPath)} /> : <Icon size={28} />}
                <div className="grow">
                  <div>
                    <span className="tag">{kindLabel(item.kind)}</span> <strong>{item.label}</strong>
                  </div>
                  <div className="muted">{detailsLine(item)}</div>
                </div>
                <span className="row" onClick={(e) => e.stopPropagation()}>
                  <button type="button" onClick={() => void restore(item)}>
                    Restaurer
                  </button>
                  <button type="button" className="danger" onClick={() => setConfirming(item.id)}>
                    Supprimer définitivement
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {preview && (
        <Modal onClose={() => setPreview(null)} label="Aperçu" width={820}>
          <div
            onKeyDown={(e) => {
              if (e.key === ' ' && !(e.target instanceof HTMLButtonElement)) {
                e.preventDefault();
                setPreview(null);
              }
            }}
          >
            <img className="preview-image" alt={preview.item.label} src={preview.src} />
            <div>{preview.item.label}</div>
            {(preview.patient || preview.session) && <div className="muted">{[preview.patient, preview.session].filter(Boolean).join(' — ')}</div>}
            <div className="dialog-actions">
              <button
                type="button"
                data-autofocus
                onClick={() => {
                  const it = preview.item;
                  setPreview(null);
                  void restore(it);
                }}
              >
                Restaurer
              </button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  const it = preview.item;
                  setPreview(null);
                  setConfirming(it.id);
                }}
              >
                Supprimer définitivement
              </button>
              <button type="button" onClick={() => setPreview(null)}>
                Fermer
              </button>
            </div>
          </div>
        </Modal>
      )}
      {confirming && (
        <Modal onClose={() => setConfirming(null)} labelledBy="purge-title" role="alertdialog">
          <div className="dialog-head">
            <h2 id="purge-title">Suppression définitive</h2>
          </div>
          <div className="dialog-body">
            <p>{confirming === ALL ? 'Tout le contenu de la corbeille sera détruit sur ce poste, sur le serveur du cabinet et sur les autres postes.' : 'Cet élément sera détruit sur ce poste, sur le serveur du cabinet et sur les autres postes.'}</p>
            <p>
              <strong>Cette action est irréversible.</strong>
            </p>
          </div>
          <div className="dialog-actions">
            <button type="button" data-autofocus onClick={() => setConfirming(null)}>
              Annuler
            </button>
            <button type="button" className="danger" onClick={() => void purge(confirming)}>
              Supprimer définitivement
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
