// Shared lists of specialties and classes. Every workstation of the practice
// shares them through the catalog, so each hook reloads after a sync that
// pulled rows.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { plural } from './text';

export interface Specialty {
  id: string;
  label: string;
  color: string;
  sortOrder?: number | null;
  isArchived?: boolean;
  patientCount?: number;
  sessionCount?: number;
}

export interface SessionClass {
  id: string;
  label: string;
  isArchived?: boolean;
  sessionCount?: number;
}

export const PALETTE = ['#7C9CFF', '#FFB86B', '#F5A4D4', '#A78BFA', '#5EEAD4', '#94A3B8', '#FBBF24', '#86EFAC', '#FCA5A5', '#67E8F9'];
export const BOARD_SPECIALTIES = new Set(['Planches patient', 'Planches exportées']);

export function paletteColor(count: number): string {
  return PALETTE[((count % PALETTE.length) + PALETTE.length) % PALETTE.length];
}

/** Listens to `catalog:sync-applied` and calls `reload` when the sync pulled rows. */
export function useSyncPulled(reload: () => void): void {
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent<{ pulled?: number } | null>).detail;
      if (d && typeof d.pulled === 'number' && d.pulled > 0) reload();
    };
    window.addEventListener(WindowEvents.syncApplied, on);
    return () => window.removeEventListener(WindowEvents.syncApplied, on);
  }, [reload]);
}

export function restoreQuestion(label: string, n: number): { title: string; message: string } {
  const one = n <= 1;
  return {
    title: `Restaurer « ${label} » ?`,
    message:
      `Cette spécialité a été retirée de la liste. ${n} séance${plural(n)} la porte${one ? '' : 'nt'} encore.\n\n` +
      `« Restaurer » la remet avec ${one ? 'sa séance' : 'ses séances'}. « Recréer vide » la remet sans ${one ? "elle : cette séance n'aura" : "elles : ces séances n'auront"} plus de spécialité.`,
  };
}

export function useSpecialites() {
  const [list, setList] = useState<Specialty[]>([]);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const { confirmDialog } = useMessageDialog();

  const refresh = useCallback(async () => {
    try {
      const r = await invoke<Specialty[]>('specialty_list');
      setList((Array.isArray(r) ? r : []).filter((s) => !BOARD_SPECIALTIES.has(s.label)));
      setError(null);
    } catch (e) {
      logger.warn('[useSpecialites] specialty_list failed:', errorText(e));
      setList([]);
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  useSyncPulled(refresh);

  const create = useCallback(
    async (label: string, color: string, sortOrder?: number | null): Promise<Specialty | null> => {
      const params = { label, color, sortOrder: sortOrder ?? null, onArchived: null as string | null };
      let r = await invoke<Specialty & { needsChoice?: boolean; sessionCount?: number; revived?: boolean }>('specialty_create', { params });
      if (r?.needsChoice) {
        const q = restoreQuestion(label, Number(r.sessionCount) || 0);
        const choice = await confirmDialog({ ...q, confirmLabel: 'Restaurer', confirmKind: 'primary', altLabel: 'Recréer vide' });
        if (choice === false) return null;
        r = await invoke('specialty_create', { params: { ...params, onArchived: choice === 'alt' ? 'empty' : 'restore' } });
      }
      if (r?.revived) await refresh();
      else if (r?.id) setList((l) => [...l, r]);
      return r ?? null;
    },
    [confirmDialog, refresh],
  );
  const rename = useCallback(async (id: string, label: string) => {
    await invoke('specialty_rename', { params: { id, label } });
    setList((l) => l.map((s) => (s.id === id ? { ...s, label } : s)));
  }, []);
  const remove = useCallback(async (id: string) => {
    const r = await invoke<{ archived?: boolean; sessionsAffected?: number }>('specialty_delete', { id });
    setList((l) => l.filter((s) => s.id !== id));
    return r ?? {};
  }, []);
  return { specialities: list, isLoading, error, refresh, create, rename, delete: remove };
}

export function useClasses() {
  const [classes, setClasses] = useState<SessionClass[]>([]);
  const [enabled, setEnabledState] = useState(false);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(async () => {
    try {
      const [list, on] = await Promise.all([invoke<SessionClass[]>('class_list'), invoke<boolean>('classes_get_enabled')]);
      setClasses(Array.isArray(list) ? list : []);
      setEnabledState(!!on);
      setError(null);
    } catch (e) {
      logger.warn('[useClasses] chargement impossible :', errorText(e));
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
    const on = () => void refresh();
    window.addEventListener(WindowEvents.classesChanged, on);
    return () => window.removeEventListener(WindowEvents.classesChanged, on);
  }, [refresh]);
  useSyncPulled(refresh);
  const changed = () => dispatchWindowEvent(WindowEvents.classesChanged);
  const activeClasses = useMemo(() => classes.filter((c) => !c.isArchived), [classes]);
  const labelById = useMemo(() => new Map(classes.map((c) => [c.id, c.label])), [classes]);
  return {
    classes,
    activeClasses,
    labelById,
    enabled,
    isLoading,
    error,
    refresh,
    setEnabled: async (v: boolean) => {
      await invoke('classes_set_enabled', { enabled: v });
      changed();
    },
    create: async (label: string) => {
      const r = await invoke<SessionClass>('class_create', { label });
      changed();
      return r;
    },
    rename: async (id: string, label: string) => {
      await invoke('class_rename', { id, label });
      changed();
    },
    delete: async (id: string) => {
      await invoke('class_delete', { id });
      changed();
    },
  };
}

/** Managing form: by patient count (descending), then label; choosing form: by sort order, then label. */
/**
 * Patients shown under a specialty: the page's own count of live patients
 * when it gives counts (a specialty it does not name has none), else the
 * back end's count.
 */
export function specialtyPatientCount(s: Specialty, counts?: Record<string, number>): number {
  return counts ? counts[s.id] ?? 0 : s.patientCount ?? 0;
}

export function orderSpecialties(list: Specialty[], form: 'managing' | 'choosing', counts?: Record<string, number>): Specialty[] {
  const cmp = (a: string, b: string) => a.localeCompare(b, 'fr', { sensitivity: 'base' });
  return [...list].sort((a, b) =>
    form === 'managing'
      ? specialtyPatientCount(b, counts) - specialtyPatientCount(a, counts) || cmp(a.label, b.label)
      : (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || cmp(a.label, b.label),
  );
}
