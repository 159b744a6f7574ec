// The page's deep-link layer: takes the start-up link and every later one,
// drops repeats, queues links until the catalog is ready, and routes
// password-reset, photo and patient links.
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, errorText, invoke } from '../../foundation/bridge';
import { dispatchWindowEvent, listenSafe, WindowEvents } from '../../foundation/events';
import { logger } from '../../foundation/logger';
import { storageGet, storageSet, StorageKeys } from '../../foundation/storage';
import { toast } from '../../foundation/toast';
import { heldResetToken } from '../auth/pending';
import {
  decide,
  identityDifference,
  identityFingerprint,
  keepFingerprint,
  linkedSystem,
  parsePatientLink,
  queryValue,
  redactLink,
  RepeatFilter,
  SCHEME,
  withoutQuery,
  type Candidate,
  type IdentityDifference,
  type LinkData,
} from './logic';

export interface PatientChoice {
  key: number;
  externalData: LinkData;
  candidates: Candidate[];
  reason: string;
}
export interface IdentityMismatch {
  patient: Candidate;
  externalData: LinkData;
  difference: IdentityDifference;
}
export interface PhotoToOpen {
  photoId: string;
  patientId: string;
  sessionId: string;
  patientNom?: string;
  patientPrenom?: string;
  sessionTitle?: string;
  capturedAt?: string;
}

export interface DeepLinkHandlers {
  catalogReady: boolean;
  /** The patient's export folder follows a rename (the patient form's own step). */
  afterRename?: (patientId: string, old: { nom: string; prenom: string }, now: { nom: string; prenom: string }) => Promise<void>;
}

const tag = (d: LinkData) => `[DeepLink] patient ${d.external_system}/${d.external_id}`;

function readKept(): string[] {
  try {
    const v = JSON.parse(storageGet(StorageKeys.identityKept) ?? '[]') as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function isCatalogClosed(e: unknown): boolean {
  return errorText(e).toLowerCase().includes('catalogue non ouvert');
}

export function useDeepLink({ catalogReady, afterRename }: DeepLinkHandlers) {
  const [prefillData, setPrefillData] = useState<LinkData | null>(null);
  const [shouldOpenCreateForm, setShouldOpenCreateForm] = useState(false);
  const [existingPatient, setExistingPatient] = useState<Candidate | null>(null);
  const [shouldNavigateToPatient, setShouldNavigateToPatient] = useState(false);
  const [isSearching, setIsSearching] = useState(false);
  const [patientChoice, setPatientChoice] = useState<PatientChoice | null>(null);
  const [identityMismatch, setIdentityMismatch] = useState<IdentityMismatch | null>(null);
  const [photoToOpen, setPhotoToOpen] = useState<PhotoToOpen | null>(null);

  const ready = useRef(catalogReady);
  const pending = useRef<string[]>([]);
  const filter = useRef(new RepeatFilter());
  const choiceKey = useRef(0);
  const mounted = useRef(true);

  const queue = useCallback((url: string) => {
    if (!pending.current.includes(url)) pending.current.push(url);
  }, []);

  // A "catalogue non ouvert" answer: links wait until the catalog reports
  // ready again.
  const notReady = useCallback(() => {
    ready.current = false;
  }, []);

  const openPatient = useCallback((p: Candidate) => {
    setExistingPatient(p);
    setShouldNavigateToPatient(true);
  }, []);

  const attachLink = useCallback(async (d: LinkData, p: Candidate) => {
    try {
      await invoke('patient_update', {
        params: { id: p.id, externalId: d.external_id, externalSystem: d.external_system, nom: null, prenom: null, dateNaissance: null },
      });
    } catch (e) {
      logger.error(`${tag(d)} : lien non enregistré`, errorText(e));
      toast({ title: 'Lien non enregistré', description: "Le patient est ouvert, mais son lien avec le logiciel de gestion n'a pas pu être enregistré.", variant: 'destructive' });
    }
  }, []);

  const routePatient = useCallback(
    async (url: string) => {
      const parsed = parsePatientLink(url);
      if (!parsed.ok) {
        if (parsed.reason === 'illisible') console.error('❌ Deeplink patient illisible:', redactLink(url));
        else console.error('❌ Deeplink patient sans id/system:', redactLink(url));
        return;
      }
      const d = parsed.data;
      if (!ready.current) {
        logger.info('[DeepLink] catalogue pas encore ouvert, lien mis en attente:', redactLink(url));
        queue(url);
        return;
      }
      setIsSearching(true);
      try {
        const found = await invoke<Candidate | null>('patient_find_by_external', { externalId: d.external_id, externalSystem: d.external_system });
        if (found) {
          logger.info(`${tag(d)} : ouvert (déjà relié)`);
          const diff = identityDifference(d, found);
          if (diff) {
            const fp = identityFingerprint(d, found);
            const kept = readKept().includes(fp);
            const what = [diff.names ? 'noms' : null, diff.date ? 'date de naissance' : null].filter(Boolean).join(', ');
            logger.info(`${tag(d)} : identité différente de la fiche (${what})${kept ? ', déjà gardée telle quelle' : ''}`);
            if (!kept) setIdentityMismatch({ patient: found, externalData: d, difference: diff });
          }
          openPatient(found);
          return;
        }
        const candidates =
          (await invoke<Candidate[]>('patient_search_by_name', { nom: d.nom, prenom: d.prenom, dateNaissance: d.date_naissance || null, candidates: true })) ?? [];
        const r = decide(d, candidates);
        if (r.kind === 'navigate') {
          const replaced = r.attach?.replaced ? `, lien ${r.attach.replaced} remplacé` : '';
          logger.info(`${tag(d)} : ouvert+relié (${r.candidates} candidat(s)${replaced})`);
          if (r.attach) await attachLink(d, r.patient);
          openPatient(r.patient);
        } else if (r.kind === 'choose') {
          logger.info(`${tag(d)} : choix proposé (${r.candidates.length} proposé(s) sur ${r.total} candidat(s), motif ${r.reason})`);
          choiceKey.current += 1;
          setPatientChoice({ key: choiceKey.current, externalData: d, candidates: r.candidates, reason: r.reason });
        } else {
          logger.info(`${tag(d)} : création (${r.candidates} candidat(s))`);
          setPrefillData(d);
          setShouldOpenCreateForm(true);
        }
      } catch (e) {
        console.error('❌ Deeplink patient : recherche impossible', e);
        logger.warn(`${tag(d)} : recherche impossible`, errorText(e));
        if (isCatalogClosed(e)) {
          notReady();
          queue(url);
        } else {
          toast({
            title: 'Patient non ouvert',
            description: 'Impossible de vérifier ce patient dans le catalogue. Relancez l\'ouverture depuis votre logiciel de gestion.',
            variant: 'destructive',
          });
        }
      } finally {
        setIsSearching(false);
      }
    },
    [attachLink, notReady, openPatient, queue],
  );

  const routePhoto = useCallback(
    async (url: string) => {
      const id = queryValue(url, 'id');
      if (!id) return;
      if (!ready.current) {
        queue(url);
        return;
      }
      try {
        const found = await invoke<PhotoToOpen | null>('photo_locate', { photoId: id });
        if (!found) {
          toast({ title: 'Photo introuvable', description: "La photo demandée par votre logiciel de gestion n'est plus dans Ostrel. Elle a peut-être été supprimée." });
          return;
        }
        setPhotoToOpen(found);
      } catch (e) {
        if (isCatalogClosed(e)) {
          notReady();
          queue(url);
        } else {
          logger.warn('[DeepLink] photo non ouverte', errorText(e));
          toast({
            title: 'Photo non ouverte',
            description: 'Impossible de retrouver cette photo dans le catalogue. Relancez l\'ouverture depuis votre logiciel de gestion.',
            variant: 'destructive',
          });
        }
      }
    },
    [notReady, queue],
  );

  const route = useCallback(
    async (url: string) => {
      if (!url.startsWith(SCHEME)) {
        logger.info('[DeepLink] lien ignoré (schéma inconnu)');
        return;
      }
      try {
        const w = bridge()?.window.getCurrentWindow();
        if (w) {
          await w.unminimize();
          await w.show();
          await w.setFocus();
        }
      } catch (e) {
        logger.info('[DeepLink] fenêtre non mise au premier plan', errorText(e));
      }
      if (url.includes('reset-password')) {
        const token = queryValue(url, 'token');
        if (token) {
          heldResetToken.set(token);
          dispatchWindowEvent(WindowEvents.resetPassword, { token });
        }
        return;
      }
      if (url.startsWith(`${SCHEME}photo`)) await routePhoto(url);
      else await routePatient(url);
    },
    [routePatient, routePhoto],
  );

  const routeRef = useRef(route);
  routeRef.current = route;

  // Start-up link and later links.
  useEffect(() => {
    mounted.current = true;
    logger.info('[DeepLink] Appel get_startup_deeplink...');
    invoke<string | null>('get_startup_deeplink').then(
      (url) => {
        if (typeof url === 'string' && url.startsWith(SCHEME)) {
          logger.info(`🚀 URL deeplink de démarrage récupérée: ${redactLink(url)}`);
          filter.current.remember(url);
          if (mounted.current) void routeRef.current(url);
          else queue(url);
        } else {
          logger.info("[DeepLink] Pas d'URL de démarrage en attente");
        }
      },
      (e: unknown) => logger.warn('[DeepLink] get_startup_deeplink en échec', errorText(e)),
    );
    const off = listenSafe<string | string[]>('deep-link://new-url', (e) => {
      const urls = Array.isArray(e.payload) ? e.payload : [e.payload];
      urls.forEach((u) => {
        if (typeof u !== 'string' || !u.startsWith(SCHEME)) return;
        if (filter.current.isRepeat(u)) {
          logger.info(`[DeepLink] ${withoutQuery(u)} reçu en double (< 2 s), ignoré`);
          return;
        }
        void routeRef.current(u);
      });
    });
    return () => {
      mounted.current = false;
      off();
    };
  }, [queue]);

  // The catalog became ready: replay what waited, in arrival order.
  useEffect(() => {
    ready.current = catalogReady;
    if (!catalogReady || pending.current.length === 0) return;
    const waiting = pending.current;
    pending.current = [];
    logger.info(`[DeepLink] catalogue ouvert, rejeu de ${waiting.length} lien(s) en attente`);
    void (async () => {
      for (const u of waiting) await routeRef.current(u);
    })();
  }, [catalogReady]);

  const confirmPatientChoice = useCallback(
    async (c: Candidate) => {
      const d = patientChoice?.externalData;
      if (!d) return;
      const old = linkedSystem(c);
      const replaced = old && old !== d.external_system ? `, lien ${old} remplacé` : '';
      logger.info(`${tag(d)} : choix utilisateur patient existant, relié${replaced}`);
      await attachLink(d, c);
      setPatientChoice(null);
      openPatient(c);
    },
    [attachLink, openPatient, patientChoice],
  );

  const createFromPatientChoice = useCallback(() => {
    const d = patientChoice?.externalData;
    if (!d) return;
    logger.info(`${tag(d)} : choix utilisateur nouveau patient`);
    setPatientChoice(null);
    setPrefillData(d);
    setShouldOpenCreateForm(true);
  }, [patientChoice]);

  const dismissPatientChoice = useCallback(() => {
    const d = patientChoice?.externalData;
    if (d) logger.info(`${tag(d)} : choix utilisateur annulé`);
    setPatientChoice(null);
  }, [patientChoice]);

  const updateFromIdentityMismatch = useCallback(async () => {
    const m = identityMismatch;
    if (!m) return;
    const d = m.externalData;
    try {
      await invoke('patient_update', {
        params: { id: m.patient.id, nom: d.nom || null, prenom: d.prenom || null, dateNaissance: d.date_naissance || null, externalId: null, externalSystem: null },
      });
      logger.info(`${tag(d)} : fiche mise à jour avec l'identité reçue`);
      if (afterRename)
        await afterRename(m.patient.id, { nom: m.patient.nom, prenom: m.patient.prenom }, { nom: d.nom || m.patient.nom, prenom: d.prenom || m.patient.prenom }).catch(() => undefined);
      dispatchWindowEvent(WindowEvents.patientUpdated, { patientId: m.patient.id });
      setIdentityMismatch(null);
    } catch (e) {
      logger.error(`${tag(d)} : mise à jour de la fiche impossible`, errorText(e));
      toast({
        title: 'Fiche non mise à jour',
        description: "L'identité de la fiche n'a pas pu être modifiée. Réessayez depuis « Modifier le patient ».",
        variant: 'destructive',
      });
    }
  }, [afterRename, identityMismatch]);

  const keepIdentityMismatch = useCallback(() => {
    const m = identityMismatch;
    if (!m) return;
    storageSet(StorageKeys.identityKept, JSON.stringify(keepFingerprint(readKept(), identityFingerprint(m.externalData, m.patient))));
    logger.info(`${tag(m.externalData)} : fiche gardée telle quelle`);
    setIdentityMismatch(null);
  }, [identityMismatch]);

  return {
    prefillData,
    shouldOpenCreateForm,
    clearCreateForm: () => {
      setShouldOpenCreateForm(false);
      setPrefillData(null);
    },
    existingPatient,
    shouldNavigateToPatient,
    clearNavigateToPatient: () => {
      setShouldNavigateToPatient(false);
      setExistingPatient(null);
    },
    isSearching,
    patientChoice,
    confirmPatientChoice,
    createFromPatientChoice,
    dismissPatientChoice,
    identityMismatch,
    updateFromIdentityMismatch,
    keepIdentityMismatch,
    photoToOpen,
    clearPhotoToOpen: () => setPhotoToOpen(null),
  };
}

export type DeepLinkState = ReturnType<typeof useDeepLink>;
