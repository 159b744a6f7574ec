// The comparison mode's dialogs: the manual crop refused while the bottom
// photo is locked, and the references still pinned in the multi-view.
import { Info } from 'lucide-react';
import { Modal } from '../../app/ui/Modal';
import type { RefusalDialog } from '../crop/matchedCropRules';
import { pinnedReferencesDialog } from './compareRules';

export function ManualCropRefusalDialog({ dialog, onClose, onSwitch }: { dialog: RefusalDialog; onClose: () => void; onSwitch: () => void }) {
  return (
    <Modal labelledBy="cmp-refusal-title" onClose={onClose} width={460}>
      <div className="dialog-head">
        <Info size={20} color="#ffd100" aria-hidden />
        <h2 id="cmp-refusal-title">{dialog.title}</h2>
      </div>
      <div className="dialog-body">
        <p>{dialog.message.map((s, i) => (s.strong ? <strong key={i}>{s.text}</strong> : <span key={i}>{s.text}</span>))}</p>
      </div>
      <div className="dialog-actions">
        <button type="button" className="primary" data-autofocus onClick={onClose}>
          {dialog.ok}
        </button>
        <button type="button" onClick={onSwitch}>
          {dialog.switchToBoth}
        </button>
      </div>
    </Modal>
  );
}

export function PinnedReferencesDialog({ count, onCancel, onConfirm }: { count: number; onCancel: () => void; onConfirm: () => void }) {
  const d = pinnedReferencesDialog(count);
  return (
    <Modal labelledBy="cmp-pinned-title" onClose={onCancel} width={460}>
      <div className="dialog-head">
        <Info size={20} color="#ffd100" aria-hidden />
        <h2 id="cmp-pinned-title">{d.title}</h2>
      </div>
      <div className="dialog-body">
        <p>
          <strong>{d.count}</strong>
          {d.countRest}
        </p>
        <p>{d.text}</p>
      </div>
      <div className="dialog-actions">
        <button type="button" data-autofocus onClick={onCancel}>
          {d.cancel}
        </button>
        <button type="button" className="primary" onClick={onConfirm}>
          {d.confirm}
        </button>
      </div>
    </Modal>
  );
}
