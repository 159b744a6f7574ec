// What the top bar's sync indicator shows, from the sync state.
import { activityItems, diskFullText, pathText, progressPercent, stageLabel, timeText } from '../settings/server/serverRules';
import type { SyncSnapshot } from './syncLoop';

export type IndicatorKind = 'hidden' | 'syncing' | 'ok' | 'disk' | 'error';

export interface Indicator {
  kind: IndicatorKind;
  label: string;
  title: string;
  percent: number | null;
}

const HIDDEN: Indicator = { kind: 'hidden', label: '', title: '', percent: null };

/**
 * Hidden until a cycle reached a paired office server or failed with an
 * error (an unpaired workstation shows nothing); then, in this order: a
 * running cycle with its stage and share, this computer's full disk, the
 * last error, the last successful cycle.
 */
export function indicatorFor(s: Pick<SyncSnapshot, 'progress' | 'syncing' | 'receiverActif' | 'lastError' | 'lastSyncAt' | 'lastVia' | 'lastActivity' | 'diskFull'>): Indicator {
  const known = s.receiverActif || !!s.lastError;
  if (!known && !s.syncing && !s.progress) return HIDDEN;
  if (s.progress) {
    const total = Number(s.progress.total) || 0;
    const pct = total > 0 ? progressPercent(s.progress) : null;
    return {
      kind: 'syncing',
      label: pct === null ? 'Synchronisation…' : `${stageLabel(s.progress.stage)} ${pct} %`,
      title: `${stageLabel(s.progress.stage)} : ${Number(s.progress.done) || 0} / ${total}`,
      percent: pct,
    };
  }
  if (s.syncing) return { kind: 'syncing', label: 'Synchronisation…', title: 'Synchronisation avec le serveur du cabinet', percent: null };
  if (s.diskFull) return { kind: 'disk', label: 'Disque plein', title: diskFullText(s.diskFull), percent: null };
  if (s.lastError) return { kind: 'error', label: 'Serveur injoignable', title: s.lastError, percent: null };
  const parts = ['Synchronisé avec le serveur du cabinet'];
  if (s.lastSyncAt) parts.push(`Dernière vérification à ${timeText(s.lastSyncAt)}`);
  if (s.lastVia) parts.push(pathText(s.lastVia));
  if (s.lastActivity) parts.push(`Dernière activité : ${activityItems(s.lastActivity).map((i) => i.text).join(', ')}`);
  return { kind: 'ok', label: 'Synchronisé', title: parts.join('\n'), percent: null };
}
