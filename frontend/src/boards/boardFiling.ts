// Filing a rendered board with its patient: the specialty and the session
// "Planches patient" (older names renamed), the import of the JPEG, its
// source photos and the window event that refreshes the screens.
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { BOARD_SESSION, LEGACY_BOARD_SESSION } from './boardRules';

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface SpecialtyRow {
  id: string;
  label: string;
}
interface SessionRow {
  id: string;
  title?: string | null;
}

/**
 * The read-only look-ups of the filing (specialties, the patient's sessions),
 * started while the board renders; each failure is met again when used.
 */
export interface FilingLookups {
  specialties: Promise<SpecialtyRow[]>;
  sessions: Promise<SessionRow[]>;
}

export function startLookups(patientId: string, call: Invoke = invoke): FilingLookups {
  const quiet = <T>(p: Promise<T>) => {
    p.catch(() => undefined);
    return p;
  };
  return {
    specialties: quiet(call<SpecialtyRow[]>('specialty_list').then((l) => l ?? [])),
    sessions: quiet(call<SessionRow[]>('session_list_by_patient', { patientId }).then((l) => l ?? [])),
  };
}

/** The specialty boards are filed under, found, renamed from its older name, or created. */
export async function boardSpecialty(call: Invoke = invoke, first?: Promise<SpecialtyRow[]>): Promise<string> {
  const list = (await (first ?? call<SpecialtyRow[]>('specialty_list'))) ?? [];
  const current = list.find((s) => s.label === BOARD_SESSION);
  if (current) return current.id;
  const legacy = list.find((s) => s.label === LEGACY_BOARD_SESSION);
  if (legacy) {
    await call('specialty_rename', { params: { id: legacy.id, label: BOARD_SESSION } });
    return legacy.id;
  }
  try {
    const created = await call<SpecialtyRow | string>('specialty_create', { params: { label: BOARD_SESSION, color: '#8B5CF6', sortOrder: 999, onArchived: 'restore' } });
    const id = typeof created === 'string' ? created : created?.id;
    if (id) return id;
    throw new Error('spécialité sans identifiant');
  } catch (e) {
    const again = (await call<SpecialtyRow[]>('specialty_list')) ?? [];
    const found = again.find((s) => s.label === BOARD_SESSION);
    if (found) return found.id;
    throw e;
  }
}

/** The patient's board session, found, renamed from its older title, or created. */
export async function boardSession(patientId: string, specialtyId: string, call: Invoke = invoke, first?: Promise<SessionRow[]>): Promise<string> {
  const sessions = (await (first ?? call<SessionRow[]>('session_list_by_patient', { patientId }))) ?? [];
  const current = sessions.find((s) => s.title === BOARD_SESSION);
  if (current) return current.id;
  const legacy = sessions.find((s) => s.title === LEGACY_BOARD_SESSION);
  if (legacy) {
    await call('session_update_title', { sessionId: legacy.id, title: BOARD_SESSION });
    return legacy.id;
  }
  const id = await call<string | { id: string }>('session_create', { params: { patientId, title: BOARD_SESSION, specialtyId } });
  return typeof id === 'string' ? id : id.id;
}

/** Imports the board into the patient's board session and records its sources; answers the new photo's id. */
export async function fileBoard(file: string, patientId: string, sources: string[], call: Invoke = invoke, lookups?: FilingLookups): Promise<{ photoId: string; sessionId: string }> {
  const specialtyId = await boardSpecialty(call, lookups?.specialties);
  const sessionId = await boardSession(patientId, specialtyId, call, lookups?.sessions);
  const imported = (await call<{ id: string }[]>('ingest_import_files', { paths: [file], patientId, sessionId, recursive: false, acquisitionMethod: 'export' })) ?? [];
  const first = imported[0];
  if (!first?.id) throw new Error('planche non importée');
  await call('photo_set_composition_sources', { photoId: first.id, sources });
  dispatchWindowEvent(WindowEvents.sessionCreated, { patientId, sessionId });
  return { photoId: first.id, sessionId };
}

/** Deletes a temporary board file; a failure is only logged. */
export async function discardTemp(path: string, call: Invoke = invoke): Promise<void> {
  try {
    await call('planche_temp_discard', { path });
  } catch (e) {
    logger.warn('[CompositionView] planche_temp_discard:', errorText(e));
  }
}
