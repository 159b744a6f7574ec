// Filing a rendered board with its patient: the specialty and the session
// "Planches patient" (older names renamed), the import of the JPEG, its
// source photos and the window event that refreshes the screens.
import { bridge, errorText, invoke } from '../foundation/bridge';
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

/** The bytes of a file of the disk. */
export type ReadBytes = (path: string) => Promise<Uint8Array>;

/** Read through the shell's file access (the page may not fetch files itself). */
export const readFileBytes: ReadBytes = async (path) => {
  const fsApi = bridge()?.fs;
  if (!fsApi?.readFile) throw new Error('lecture des fichiers indisponible');
  return fsApi.readFile(path);
};

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);

/**
 * The photo of the session that already holds these very bytes: the import
 * skips a file whose content the session has, and answers nothing for it.
 * Photos of another size are not read.
 */
export async function findFiledCopy(file: string, sessionId: string, call: Invoke = invoke, read: ReadBytes = readFileBytes): Promise<string | null> {
  const bytes = await read(file);
  const photos = (await call<{ id: string; rawPath?: string | null; byteSize?: number | null }[]>('photo_list_by_session', { sessionId })) ?? [];
  for (const p of photos) {
    if (!p.rawPath || (p.byteSize != null && p.byteSize !== bytes.length)) continue;
    try {
      if (sameBytes(await read(p.rawPath), bytes)) return p.id;
    } catch (e) {
      logger.warn('[CompositionView] lecture de la planche déjà rangée:', errorText(e));
    }
  }
  return null;
}

/**
 * Imports the board into the patient's board session and records its sources;
 * answers the board's photo id. A board identical to one already filed is
 * not imported twice: the photo that holds it is the board's.
 */
export async function fileBoard(
  file: string,
  patientId: string,
  sources: string[],
  call: Invoke = invoke,
  lookups?: FilingLookups,
  read: ReadBytes = readFileBytes,
): Promise<{ photoId: string; sessionId: string }> {
  const specialtyId = await boardSpecialty(call, lookups?.specialties);
  const sessionId = await boardSession(patientId, specialtyId, call, lookups?.sessions);
  const imported = (await call<{ id: string }[]>('ingest_import_files', { paths: [file], patientId, sessionId, recursive: false, acquisitionMethod: 'export' })) ?? [];
  const photoId = imported[0]?.id || (await findFiledCopy(file, sessionId, call, read));
  if (!photoId) throw new Error('planche non importée');
  await call('photo_set_composition_sources', { photoId, sources });
  dispatchWindowEvent(WindowEvents.sessionCreated, { patientId, sessionId });
  return { photoId, sessionId };
}

/** Deletes a temporary board file; a failure is only logged. */
export async function discardTemp(path: string, call: Invoke = invoke): Promise<void> {
  try {
    await call('planche_temp_discard', { path });
  } catch (e) {
    logger.warn('[CompositionView] planche_temp_discard:', errorText(e));
  }
}
