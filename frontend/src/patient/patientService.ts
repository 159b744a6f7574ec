// The patient service used by every screen that reads or writes patients,
// and the move of a patient's export folder after a rename.
import { bridge, errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { storageGet, StorageKeys } from '../foundation/storage';
import { toast } from '../foundation/toast';
import { uuid } from '../foundation/uuid';

export interface Patient {
  id: string;
  nom: string;
  prenom: string;
  date_naissance: string | null;
  email: string | null;
  telephone: string | null;
  notes: string | null;
  external_id: string | null;
  external_system: string | null;
  sync_status?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
  profilPicture?: string | null;
  profilPicturePath?: string | null;
  profilVersion?: number | null;
  open_count?: number;
  last_specialty_id?: string | null;
  patient_type?: 'internal' | 'external';
}

type Raw = Record<string, unknown>;
const s = (v: unknown): string | null => (typeof v === 'string' ? v : v === null || v === undefined ? null : String(v));

export function mapPatient(r: Raw): Patient {
  return {
    id: String(r.id),
    nom: s(r.nom) ?? '',
    prenom: s(r.prenom) ?? '',
    date_naissance: s(r.dateNaissance),
    email: s(r.email),
    telephone: s(r.telephone),
    notes: s(r.notes),
    external_id: s(r.externalId),
    external_system: s(r.externalSystem),
    sync_status: s(r.syncStatus),
    created_at: s(r.createdAt),
    updated_at: s(r.updatedAt),
    profilPicture: s(r.profilPicture),
    profilPicturePath: s(r.profilPicturePath),
    profilVersion: typeof r.profilVersion === 'number' ? r.profilVersion : null,
    open_count: Number(r.openCount) || 0,
    last_specialty_id: s(r.lastSpecialtyId),
  };
}

const PAGE = 5000;

type RecordFields = { id: string; nom?: string | null; prenom?: string | null; dateNaissance?: string | null; email?: string | null; telephone?: string | null; notes?: string | null; externalId?: string | null; externalSystem?: string | null };

/** The record's fields in the order the commands take them, absent ones as null. */
function recordParams(p: RecordFields) {
  return {
    id: p.id,
    nom: p.nom ?? null,
    prenom: p.prenom ?? null,
    dateNaissance: p.dateNaissance ?? null,
    email: p.email ?? null,
    telephone: p.telephone ?? null,
    notes: p.notes ?? null,
    externalId: p.externalId ?? null,
    externalSystem: p.externalSystem ?? null,
  };
}

export const isDemo = () => storageGet(StorageKeys.demoMode) === 'true';

export const patientService = {
  /**
   * Every patient, read by pages of 5000 (a practice may hold more). The
   * first two pages are asked together (one message of the bridge), the
   * next ones only when the second is full.
   */
  async list(): Promise<Patient[]> {
    const page = (offset: number) =>
      invoke<Raw[]>('patient_list', { limit: PAGE, offset }).then((r) => (Array.isArray(r) ? r : []));
    const out: Patient[] = [];
    const [first, second] = await Promise.all([page(0), page(PAGE)]);
    out.push(...first.map(mapPatient));
    if (first.length < PAGE) return out;
    let rows = second;
    for (let offset = PAGE; ; ) {
      out.push(...rows.map(mapPatient));
      if (rows.length < PAGE) return out;
      offset += PAGE;
      rows = await page(offset);
    }
  },
  async create(p: { id?: string; nom: string; prenom: string; dateNaissance?: string | null; email?: string | null; telephone?: string | null; notes?: string | null; externalId?: string | null; externalSystem?: string | null }, demo = false): Promise<string> {
    const id = p.id ?? uuid();
    await invoke('patient_create', { params: { ...recordParams({ ...p, id }), isDemo: demo || isDemo() } });
    return id;
  },
  async get(id: string): Promise<Patient | null> {
    const r = await invoke<Raw | null>('patient_get', { id });
    return r ? mapPatient(r) : null;
  },
  update(p: { id: string; nom?: string | null; prenom?: string | null; dateNaissance?: string | null; email?: string | null; telephone?: string | null; notes?: string | null; externalId?: string | null; externalSystem?: string | null }) {
    return invoke('patient_update', { params: recordParams(p) });
  },
  setExternalLink: (patientId: string, externalId: string | null, externalSystem: string | null) => invoke('patient_set_external_link', { patientId, externalId, externalSystem }),
  delete: (patientId: string) => invoke('patient_delete', { patientId }),
};

export const PMS_CHOICES = [
  { value: 'logos', label: 'LOGOSw' },
  { value: 'julie', label: 'Julie' },
  { value: 'weclever', label: 'Weclever' },
  { value: 'vdds-ortholeader', label: 'Ortholeader' },
];

export function pmsLabel(system: string | null | undefined): string {
  return PMS_CHOICES.find((c) => c.value === system)?.label ?? system ?? '';
}

/** The stored link counts as none without number or system, or with a "manual", "internal" or "external" system. */
export function effectiveLink(system: string | null | undefined, id: string | null | undefined): { system: string; id: string } | null {
  const sys = (system ?? '').trim().toLowerCase();
  const num = (id ?? '').trim();
  if (!sys || !num || ['manual', 'internal', 'external'].includes(sys)) return null;
  return { system: sys, id: num };
}

/** Whether the edited link differs from the stored one (system compared in lower case). */
export function linkChange(stored: { system: string | null; id: string | null }, editedSystem: string, editedId: string): { changed: boolean; next: { system: string; id: string } | null } {
  const before = effectiveLink(stored.system, stored.id);
  const after = effectiveLink(editedSystem, editedId);
  const changed = (before?.system ?? '') !== (after?.system ?? '') || (before?.id ?? '') !== (after?.id ?? '');
  return { changed, next: after };
}

async function readExportSettings(): Promise<{ folder: string | null; flat: boolean }> {
  const b = bridge();
  if (!b) return { folder: null, flat: false };
  const store = await b.store.load('export-settings.json');
  const folder = await store.get('location_folder');
  const flat = await store.get('location_flatExport');
  return { folder: typeof folder === 'string' && folder ? folder : null, flat: flat === true };
}

export async function exportLocation(): Promise<string | null> {
  try {
    return (await readExportSettings()).folder;
  } catch {
    return null;
  }
}

/** After a rename, the patient's export folder follows the new name (asked first when folders would merge). */
export async function consolidateExportDir(patientId: string, old: { nom: string; prenom: string }, now: { nom: string; prenom: string }): Promise<void> {
  if (old.nom === now.nom && old.prenom === now.prenom) return;
  try {
    const { folder, flat } = await readExportSettings();
    if (!folder || flat) return;
    const params = { patientId, oldPrenom: old.prenom, oldNom: old.nom, exportRoot: folder };
    const dry = await invoke<{ status: string; newDir?: string; movedFiles?: number }>('patient_consolidate_export_dir', { params: { ...params, dryRun: true } });
    const status = dry?.status;
    if (status === 'would_move') {
      const r = await invoke<{ newDir?: string }>('patient_consolidate_export_dir', { params: { ...params, dryRun: false } });
      toast({ title: 'Exports déplacés', description: `Le dossier d'exports du patient suit le nouveau nom : ${r?.newDir ?? dry.newDir ?? ''}` });
    } else if (status === 'would_merge' || status === 'shared_new_name') {
      const text =
        status === 'shared_new_name'
          ? `Un dossier d'exports « ${now.prenom} ${now.nom} » existe déjà et un AUTRE patient porte ce nom.\n\nFusionner quand même les anciens exports dedans ?`
          : `Des exports existent déjà sous le nouveau nom.\n\nFusionner les anciens exports (« ${old.prenom} ${old.nom} ») dans ce dossier ?`;
      const yes = await bridge()?.dialog.ask(text, { title: 'Fusionner les dossiers d\'exports ?', kind: 'warning', okLabel: 'Fusionner', cancelLabel: 'Laisser tel quel' });
      if (!yes) return;
      const r = await invoke<{ newDir?: string; movedFiles?: number }>('patient_consolidate_export_dir', { params: { ...params, dryRun: false } });
      toast({ title: 'Exports fusionnés', description: `${r?.movedFiles ?? 0} fichier(s) déplacé(s) vers ${r?.newDir ?? ''}` });
    } else if (status === 'shared_old_name') {
      toast({ title: 'Exports non déplacés', description: "Un autre patient porte l'ancien nom : le dossier d'exports est partagé, il n'a pas été déplacé." });
    }
  } catch (e) {
    logger.warn('Consolidation des exports après renommage:', errorText(e));
  }
}

/** Quick presets of the creation form and the session dialogs. */
export const QUICK_PRESETS = [
  { label: 'Prise de teinte', specialty: 'Prothèse', scenarioId: null as string | null },
  { label: 'Bilan ortho', specialty: 'Orthodontie', scenarioId: 'scn_ortho_ol_debut' },
];

/** "Séance du {date}" with today's French short date. */
export function defaultSessionTitle(now = new Date()): string {
  return `Séance du ${now.toLocaleDateString('fr-FR')}`;
}
