// The office-server sync indicator of the top bar: the state of the last
// cycle, the progress of a running one, and the way to the
// "Serveur du cabinet" pane.
import { useContext } from 'react';
import { AlertTriangle, Cloud, CloudOff, RefreshCw } from 'lucide-react';
import { LeaveHoldContext, NavigationContext, leaveThrough } from '../app/navigationContext';
import { useSync } from './SyncProvider';
import { indicatorFor } from './indicatorRules';
import './sync.css';

export const SERVER_PANE_TAB = 'settings:server';

export function SyncIndicator() {
  const sync = useSync();
  const nav = useContext(NavigationContext);
  const hold = useContext(LeaveHoldContext);
  const ind = indicatorFor(sync);
  if (ind.kind === 'hidden') return null;
  const Icon = ind.kind === 'syncing' ? RefreshCw : ind.kind === 'ok' ? Cloud : ind.kind === 'disk' ? AlertTriangle : CloudOff;
  const open = () => {
    if (!nav) return;
    const go = () => nav.openProfile(SERVER_PANE_TAB);
    if (hold) leaveThrough(hold, go);
    else go();
  };
  return (
    <button type="button" className={`sync-indicator ${ind.kind}`} data-testid="sync-indicator" data-kind={ind.kind} title={ind.title} aria-label={`Serveur du cabinet : ${ind.label}`} onClick={open}>
      <Icon size={15} aria-hidden className={ind.kind === 'syncing' ? 'spin' : undefined} />
      <span>{ind.label}</span>
      {ind.percent !== null && (
        <span className="sync-indicator-bar" aria-hidden>
          <span style={{ width: `${ind.percent}%` }} />
        </span>
      )}
    </button>
  );
}
