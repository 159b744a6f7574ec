// The question asked for drawings left unkept when the drawing tool was
// turned off or the photo changed: keep them on the photo or drop them. A
// keep that failed leaves the dialog up with its error, ready to try again.
import { AlertTriangle, Loader2 } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import { DROP_LABEL, KEEP_LABEL, PENDING_DIALOG_TITLE, pendingDialogMessage, type PendingDrawing } from './drawingRules';
import './drawing.css';

interface Props {
  entry: PendingDrawing;
  busy: boolean;
  onKeep: () => void;
  onDrop: () => void;
}

export function PendingDrawingsDialog({ entry, busy, onKeep, onDrop }: Props) {
  const m = pendingDialogMessage(entry.fileName);
  return (
    <Modal role="alertdialog" labelledBy="dr-pending-title" closeOnOutside={false} width={480}>
      <div className="dialog-head">
        <AlertTriangle size={20} color="#f59e0b" aria-hidden />
        <h2 id="dr-pending-title">{PENDING_DIALOG_TITLE}</h2>
      </div>
      <div className="dialog-body dr-pending-body" data-testid="pending-drawings" data-photo-id={String(entry.photoId)}>
        <p>
          {m.before}
          <strong>{m.name}</strong>
          {m.after}
        </p>
        {busy && (
          <p className="dr-pending-status" role="status">
            <Loader2 size={14} className="dr-spin" aria-hidden /> Enregistrement des dessins…
          </p>
        )}
        {entry.error && !busy && (
          <p className="dr-pending-error" role="alert">
            Les dessins n'ont pas pu être gardés : {entry.error}
            <br />
            Vous pouvez réessayer, ou ne pas les garder.
          </p>
        )}
      </div>
      <div className="dialog-actions">
        <button type="button" className="danger" disabled={busy} onClick={onDrop}>
          {DROP_LABEL}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={onKeep} data-autofocus>
          {KEEP_LABEL}
        </button>
      </div>
    </Modal>
  );
}
