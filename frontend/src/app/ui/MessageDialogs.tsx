// Message dialogs and confirmations shared by every screen.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { AlertTriangle, CheckCircle2, Info, X, XCircle } from 'lucide-react';
import { Modal } from './Modal';

export type DialogType = 'info' | 'success' | 'warning' | 'error';
export interface DialogButton {
  label: string;
  variant?: 'primary' | 'secondary' | 'danger';
  action?: () => void;
}
export interface DialogOptions {
  title?: string;
  message: ReactNode;
  type?: DialogType;
  buttons?: DialogButton[];
}
export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  confirmKind?: 'danger' | 'primary';
  tone?: 'normal' | 'danger';
  altLabel?: string;
}

interface Entry extends DialogOptions {
  id: number;
}
interface ConfirmEntry extends ConfirmOptions {
  id: number;
  resolve: (v: boolean | 'alt') => void;
}

interface Ctx {
  showDialog: (o: DialogOptions) => number;
  closeDialog: (id: number) => void;
  confirmDialog: (o: ConfirmOptions) => Promise<boolean | 'alt'>;
}

const MessageDialogContext = createContext<Ctx | null>(null);
const RendererContext = createContext<{ dialogs: Entry[]; confirms: ConfirmEntry[]; close: (id: number) => void; settle: (id: number, v: boolean | 'alt') => void } | null>(null);

let lastId = 0;
function nextId(): number {
  lastId = Math.max(Date.now(), lastId + 1);
  return lastId;
}

export function MessageDialogProvider({ children }: { children: ReactNode }) {
  const [dialogs, setDialogs] = useState<Entry[]>([]);
  const [confirms, setConfirms] = useState<ConfirmEntry[]>([]);
  const closeDialog = useCallback((id: number) => setDialogs((d) => d.filter((x) => x.id !== id)), []);
  const showDialog = useCallback((o: DialogOptions) => {
    const id = nextId();
    setDialogs((d) => [...d, { ...o, id }]);
    return id;
  }, []);
  const confirmDialog = useCallback(
    (o: ConfirmOptions) =>
      new Promise<boolean | 'alt'>((resolve) => {
        const id = nextId();
        setConfirms((c) => [...c, { ...o, id, resolve }]);
      }),
    [],
  );
  const settle = useCallback((id: number, v: boolean | 'alt') => {
    setConfirms((c) => {
      c.find((x) => x.id === id)?.resolve(v);
      return c.filter((x) => x.id !== id);
    });
  }, []);
  const value = useMemo(() => ({ showDialog, closeDialog, confirmDialog }), [showDialog, closeDialog, confirmDialog]);
  const renderer = useMemo(() => ({ dialogs, confirms, close: closeDialog, settle }), [dialogs, confirms, closeDialog, settle]);
  return (
    <MessageDialogContext.Provider value={value}>
      <RendererContext.Provider value={renderer}>{children}</RendererContext.Provider>
    </MessageDialogContext.Provider>
  );
}

export function useMessageDialog(): Ctx {
  const c = useContext(MessageDialogContext);
  if (!c) throw new Error('useMessageDialog must be used within a MessageDialogProvider');
  return c;
}

const ICONS = { info: Info, success: CheckCircle2, warning: AlertTriangle, error: XCircle };
const COLORS = { info: '#3b82f6', success: '#22c55e', warning: '#f59e0b', error: '#ef4444' };

export function MessageDialogRenderer() {
  const r = useContext(RendererContext);
  if (!r) return null;
  return (
    <>
      {r.dialogs.map((d) => {
        const type = d.type ?? 'info';
        const Icon = ICONS[type];
        const buttons = d.buttons && d.buttons.length ? d.buttons : [{ label: 'OK', variant: 'primary' as const }];
        const titleId = `dlg-${d.id}`;
        return (
          <Modal key={d.id} onClose={() => r.close(d.id)} labelledBy={titleId}>
            <div className="dialog-head">
              <Icon size={20} color={COLORS[type]} aria-hidden />
              <h2 id={titleId}>{d.title ?? 'Message'}</h2>
              <button type="button" className="icon" aria-label="Fermer" title="Fermer" onClick={() => r.close(d.id)}>
                <X size={16} />
              </button>
            </div>
            <div className="dialog-body">{d.message}</div>
            <div className="dialog-actions">
              {buttons.map((b, i) => (
                <button
                  key={i}
                  type="button"
                  className={b.variant === 'danger' ? 'danger' : b.variant === 'primary' ? 'primary' : ''}
                  data-autofocus={i === buttons.findIndex((x) => x.variant !== 'danger') ? true : undefined}
                  onClick={() => {
                    b.action?.();
                    r.close(d.id);
                  }}
                >
                  {b.label}
                </button>
              ))}
            </div>
          </Modal>
        );
      })}
      {r.confirms.map((c) => {
        const titleId = `cfm-${c.id}`;
        const kind = c.confirmKind ?? 'danger';
        return (
          <Modal key={c.id} onClose={() => r.settle(c.id, false)} labelledBy={titleId} role="alertdialog">
            <div className="dialog-head">
              <h2 id={titleId} style={c.tone === 'danger' ? { color: '#ef4444' } : undefined}>
                {c.title}
              </h2>
            </div>
            <div className="dialog-body">
              {c.message.split(/\n\s*\n/).map((p, i) => (
                <p key={i}>{p}</p>
              ))}
            </div>
            <div className="dialog-actions">
              <button type="button" data-autofocus onClick={() => r.settle(c.id, false)}>
                {c.cancelLabel ?? 'Annuler'}
              </button>
              {c.altLabel && (
                <button type="button" onClick={() => r.settle(c.id, 'alt')}>
                  {c.altLabel}
                </button>
              )}
              <button type="button" className={kind === 'danger' ? 'danger' : 'primary'} onClick={() => r.settle(c.id, true)}>
                {c.confirmLabel ?? 'Supprimer'}
              </button>
            </div>
          </Modal>
        );
      })}
    </>
  );
}
