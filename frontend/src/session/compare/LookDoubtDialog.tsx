// The question asked when look matching found photos too far from the
// reference: the reference, each doubtful photo with its tags, and what to apply.
import { AlertTriangle } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import { photoDisplayName, type PhotoRecord } from '../types';
import { thumbnailUrl } from '../viewer/viewerAssets';
import { LOOK_TEXT, lookDoubtDialog } from './compareRules';
import './duoLook.css';

export interface LookDoubt {
  photoId: string;
  photo: PhotoRecord | null;
  tags: string[];
}

export interface LookDoubtDialogProps {
  reference: PhotoRecord | null;
  referenceId: string;
  doubtful: LookDoubt[];
  readyCount: number;
  /** The choice: only the ready photos, all usable ones, or nothing ("Annuler", Escape). */
  onChoose: (choice: 'ready' | 'all' | null) => void;
}

function Thumb({ photo }: { photo: PhotoRecord | null }) {
  const url = photo ? thumbnailUrl(photo) : null;
  return url ? <img className="lm-doubt-thumb" src={url} alt="" /> : <div className="lm-doubt-thumb" aria-hidden />;
}

export function LookDoubtDialog({ reference, referenceId, doubtful, readyCount, onChoose }: LookDoubtDialogProps) {
  const d = lookDoubtDialog(readyCount, doubtful.length);
  return (
    <Modal role="alertdialog" labelledBy="lm-doubt-title" onClose={() => onChoose(null)} closeOnOutside={false} width={500}>
      <div className="dialog-head">
        <AlertTriangle size={20} color="#f59e0b" aria-hidden />
        <h2 id="lm-doubt-title">{d.title}</h2>
      </div>
      <div className="dialog-body">
        <p>{d.text}</p>
        <div className="lm-doubt-list">
          <div className="lm-doubt-row" data-photo-id={referenceId}>
            <Thumb photo={reference} />
            <span className="lm-doubt-name">{reference ? photoDisplayName(reference) : referenceId}</span>
            <span className="lm-badge">{LOOK_TEXT.referenceBadge}</span>
            <span className="lm-tag lm-tag-ref">{LOOK_TEXT.referenceTag}</span>
          </div>
          {doubtful.map((x) => (
            <div key={x.photoId} className="lm-doubt-row" data-photo-id={x.photoId}>
              <Thumb photo={x.photo} />
              <span className="lm-doubt-name">{x.photo ? photoDisplayName(x.photo) : x.photoId}</span>
              {x.tags.map((t) => (
                <span key={t} className="lm-tag">
                  {t}
                </span>
              ))}
            </div>
          ))}
        </div>
      </div>
      <div className="dialog-actions">
        <button type="button" onClick={() => onChoose(null)}>
          {LOOK_TEXT.cancel}
        </button>
        {d.buttons.map((b, i) => (
          <button key={b.label} type="button" className={i === d.buttons.length - 1 ? 'primary' : undefined} onClick={() => onChoose(b.apply)}>
            {b.label}
          </button>
        ))}
      </div>
    </Modal>
  );
}
