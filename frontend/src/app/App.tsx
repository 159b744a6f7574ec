// The application root: contexts in their fixed order, the gates, the page
// state and the listeners that live as long as the window.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { dispatchWindowEvent, listenSafe, WindowEvents } from '../foundation/events';
import { logger } from '../foundation/logger';
import { raiseEditorOpen, toast } from '../foundation/toast';
import { armSentinel } from '../foundation/diagnostics';
import { AuthProvider, useAuth } from './auth/AuthContext';
import { LegalAcceptance } from './auth/LegalAcceptance';
import { Login } from './auth/Login';
import { CatalogProvider, useCatalog } from './catalog/CatalogContext';
import { CatalogUnavailable } from './catalog/CatalogUnavailable';
import { CatalogWizard } from './catalog/CatalogWizard';
import { CurrentPatientProvider, useCurrentPatient } from './CurrentPatient';
import { IdentityMismatchDialog, PatientChoiceDialog } from './deeplink/DeepLinkDialogs';
import { useDeepLink } from './deeplink/useDeepLink';
import { gateFor } from './gates';
import { TopBar } from './layout/TopBar';
import { ShareSessionProvider } from '../devices/ShareSession';
import { ShareLayer } from '../devices/ShareUi';
import { consolidateExportDir } from '../patient/patientService';
import { ExportProvider, type ExportPhoto } from '../export/ExportContext';
import { ExportPage } from '../export/ExportPage';
import { editorLeaveTarget, initialNav, isExportShortcut, withPage, type EditorParams, type NavState } from './navigation';
import { PatientsWorkspace } from '../patients/PatientsWorkspace';
import { PatientView } from '../patient/PatientView';
import { ProfilePage } from '../profile/ProfilePage';
import { Corbeille } from '../trash/Corbeille';
import { backfillHints } from '../profilePicture/geometry';
import { SessionEditor } from '../session/SessionEditor';
import { BrandingProvider } from '../branding/useBranding';
import { CaptureState, captureScopeEmail } from '../session/capture/CaptureState';
import { PhotoEditingProvider } from '../session/history/PhotoEditingContext';
import { SyncProvider } from '../sync/SyncProvider';
import { EnvoiLayer } from '../envoi/EnvoiLayer';
import { openPackageFile } from '../envoi/envoiShared';
import { MessageDialogProvider, MessageDialogRenderer, useMessageDialog } from './ui/MessageDialogs';
import { LeaveHoldContext, NavigationContext, leaveThrough, sortByCaseOrder, type LeaveHold, type Navigation } from './navigationContext';
import { isEditableTarget, modalOpen } from './ui/modalStack';
import { Toaster } from './ui/Toaster';
import { UpdateNotification } from './updates/UpdateNotification';
import { useAutoUpdate } from './updates/useAutoUpdate';
import { WhatsNew } from './updates/WhatsNew';
import { automationMode } from '../foundation/bridge';
import { patientDisplayName } from '../shared/patientName';
import './App.css';
import '../frontdesk.css';

const appLog = (m: string, d?: unknown) => logger.info(`[App] ${m}`, d);

interface RomexisPayload {
  status: string;
  patientId?: string;
  sessionId?: string;
  patientLabel?: string | null;
  imported?: number;
  message?: string;
}

export function romexisToast(p: RomexisPayload): { title: string; description?: string; variant?: 'destructive' } {
  const label = p.patientLabel || 'le patient';
  if (p.status === 'imported') {
    const n = p.imported ?? 0;
    const s = n > 1 ? 's' : '';
    return { title: `${n} radio${s} Romexis ajoutée${s}`, description: `${label} — séance « Radios Romexis »` };
  }
  if (p.status === 'already') return { title: 'Radio déjà dans Ostrel', description: label };
  return { title: 'Radio Romexis non rangée', description: p.message, variant: 'destructive' };
}

function Loading() {
  return (
    <div className="fullscreen center" role="status">
      <div className="spinner" />
      <div>Chargement...</div>
    </div>
  );
}

/** The session screen's place: while it is mounted the crash sentinel is
 *  armed and toast durations are capped. */
function SessionScreen({ params, restore }: { params: EditorParams; restore: unknown }) {
  useEffect(() => {
    const disarm = armSentinel();
    const lower = raiseEditorOpen();
    return () => {
      disarm();
      lower();
    };
  }, []);
  return <SessionEditor params={params} restoreState={restore} />;
}

function Provisional({ title }: { title: string }) {
  return (
    <div className="page">
      <h1>{title}</h1>
      <p className="muted">Cet écran arrive dans une prochaine version.</p>
    </div>
  );
}

function AppContent() {
  const auth = useAuth();
  const catalog = useCatalog();
  const current = useCurrentPatient();
  const [nav, setNav] = useState<NavState>(initialNav);
  const navRef = useRef(nav);
  navRef.current = nav;
  const currentRef = useRef(current);
  currentRef.current = current;
  const catalogReady = catalog.state === 'ready';

  const go = useCallback((patch: Partial<NavState>) => setNav((s) => withPage(s, patch)), []);
  const { showDialog } = useMessageDialog();
  const isGuest = auth.isGuest;
  const setPatient = current.setPatient;

  // The open screen's hold on the top bar's routes out of it (the session
  // screen waits for photos still arriving).
  const leaveHold = useRef<LeaveHold | null>(null);
  const navigation = useMemo<Navigation>(() => {
    const edit = (patch: (s: NavState) => Partial<NavState>) => setNav((s) => withPage(s, patch(s)));
    const loadCase = async (caseId: string) => {
      const c = await invoke<{ id: string; title: string; specialtyId?: string | null; createdAt?: string; photoIds?: string[] }>('clinical_case_get', { caseId });
      const ids = c?.photoIds ?? [];
      const photos = ids.length ? ((await invoke<{ id: string }[]>('photo_get_by_ids', { photoIds: ids })) ?? []) : [];
      return { c, photos: sortByCaseOrder(photos, ids) };
    };
    return {
      viewPatient: (id, type = 'internal') => {
        appLog('ouverture du patient');
        setPatient(id, type);
        edit(() => ({ page: 'patient-detail' }));
      },
      startCapture: (payload) => {
        if (isGuest) {
          appLog('prise de vue refusée en mode invité');
          return;
        }
        appLog('prise de vue', { acquisitionMethod: payload.acquisitionMethod });
        if (payload.patientId) setPatient(payload.patientId, payload.patientType ?? 'internal');
        edit((s) => ({ returnPage: s.page, editorParams: { ...payload, initialTab: 'capture' }, page: 'session-editor' }));
      },
      openSessionEditor: (payload) => {
        appLog('ouverture de la séance');
        edit(() => ({ editorRestore: null, editorParams: payload, page: 'session-editor' }));
      },
      openGlobalLibrary: (specialtyId = null) => {
        appLog('bibliothèque globale');
        edit((s) => ({ returnPage: s.page, editorRestore: null, libraryReturn: null, editorParams: { initialTab: 'library', initialSpecialtyId: specialtyId, openKey: `library:${Date.now()}` }, page: 'session-editor' }));
      },
      openPatientLibrary: (patientId) => {
        appLog('bibliothèque du patient');
        edit((s) => ({ returnPage: s.page, editorRestore: null, libraryReturn: null, editorParams: { initialTab: 'library', initialLibraryPatientId: patientId, openKey: `library:${Date.now()}` }, page: 'session-editor' }));
      },
      openClinicalCase: async (caseId) => {
        try {
          const { c, photos } = await loadCase(caseId);
          appLog('ouverture du cas clinique', { photos: photos.length });
          edit((s) => ({
            returnPage: s.page,
            editorParams: {
              virtualPhotos: photos,
              patientName: c.title,
              title: c.title,
              date: c.createdAt,
              specialtyId: c.specialtyId ?? null,
              initialTab: 'edition',
              isClinicalCase: true,
              clinicalCaseId: c.id,
              openKey: `case:${c.id}:${Date.now()}`,
            },
            page: 'session-editor',
          }));
        } catch (e) {
          showDialog({ title: 'Cas clinique', type: 'error', message: `Impossible d'ouvrir ce cas clinique : ${errorText(e)}` });
        }
      },
      openSessionFromEditor: (payload) => {
        if (payload.fromLibrary) {
          if (payload.patientId) setPatient(payload.patientId, payload.patientType ?? 'internal');
          edit(() => ({ libraryReturn: payload.librarySnapshot ?? null, editorRestore: null, editorParams: { ...payload, openKey: `${payload.id}:${Date.now()}` }, page: 'session-editor' }));
        } else {
          edit(() => ({ editorRestore: null, editorParams: payload, page: 'session-editor' }));
        }
      },
      leaveSessionEditor: () => {
        appLog('fermeture de la séance');
        const s = navRef.current;
        const to = editorLeaveTarget(s);
        if (to.patientId && to.patientId !== currentRef.current.patientId) setPatient(to.patientId, (s.editorParams?.patientType as 'internal' | 'external' | undefined) ?? 'internal');
        edit(() => ({ editorParams: null, editorRestore: null, page: to.page }));
      },
      openPatientFromEditor: (id, type = 'internal', snapshot = null) => {
        const fromLibrary = !!snapshot?.fromLibrary;
        edit((s) => ({
          libraryReturn: fromLibrary ? { session: s.editorParams, snapshot, patientId: id, patientType: type } : s.libraryReturn,
          editorParams: null,
          editorRestore: null,
          page: 'patient-detail',
        }));
        setPatient(id, type);
      },
      returnToLibrary: () => {
        const r = navRef.current.libraryReturn as { session?: Record<string, unknown>; snapshot?: unknown; patientId?: string; patientType?: 'internal' | 'external' } | null;
        if (!r?.session) return;
        if (r.patientId) setPatient(r.patientId, r.patientType ?? 'internal');
        edit(() => ({ editorRestore: r.snapshot ?? null, editorParams: { ...r.session, openKey: `library:${Date.now()}` }, libraryReturn: null, page: 'session-editor' }));
      },
      exportPhotos: (photos, mode, restore) => edit(() => ({ exportPhotos: photos, exportMode: mode, editorRestore: restore, returnPage: 'session-editor', page: 'export' })),
      openTrashFromEditor: (restore) => edit(() => ({ editorRestore: restore, returnPage: 'session-editor', page: 'trash' })),
      openExport: () => edit((s) => ({ returnPage: s.page, page: 'export' })),
      openProfile: (tab = null) => edit(() => ({ page: 'profile', profileTab: tab })),
      openTrash: () => edit((s) => ({ returnPage: s.page === 'trash' ? s.returnPage : s.page, page: 'trash' })),
      goHome: () => edit(() => ({ page: 'patients' })),
    };
  }, [isGuest, setPatient, showDialog]);

  const deepLink = useDeepLink({ catalogReady, afterRename: consolidateExportDir });

  // Updates: every 5 minutes, and once 3 s after a user is known. Sessions
  // driven by the test automation never look for updates.
  const updatesEnabled = !automationMode();
  const updates = useAutoUpdate({
    checkOnMount: false,
    checkIntervalMinutes: 5,
    checkDelaySeconds: 3,
    enabled: updatesEnabled,
    onUpdateDownloaded: (u) => appLog('Mise à jour téléchargée:', u.version),
    onError: (e) => appLog('Erreur auto-update:', e),
  });
  const loginCheckDone = useRef(false);
  useEffect(() => {
    if (auth.loading || !auth.user) return;
    if (!loginCheckDone.current && updatesEnabled) {
      loginCheckDone.current = true;
      appLog('Utilisateur connecté, démarrage vérification des mises à jour dans 3s');
      const t = setTimeout(() => void updates.checkForUpdates(), 3000);
      return () => clearTimeout(t);
    }
    return undefined;
  }, [auth.loading, auth.user, updates, updatesEnabled]);
  // The what's-new toast (WhatsNew), once per run, once the working screens show.
  const newsDone = useRef(false);
  const gate = gateFor({
    authLoading: auth.loading,
    isChecking: catalog.isChecking,
    hasUser: !!auth.user,
    legalPending: auth.legalPending.length,
    catalogState: catalog.state,
    isGuest: auth.isGuest,
    setupInProgress: catalog.setupInProgress,
  });
  const screensShown = gate === 'layout' && catalogReady;

  // Profile pictures: tell the back end which photo each stored crop came from.
  useEffect(() => {
    if (!catalogReady) return;
    const entries: [string, string | null][] = [];
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k && k.startsWith('profile-crop-')) entries.push([k, localStorage.getItem(k)]);
      }
    } catch {
      /* page storage unavailable */
    }
    const hints = backfillHints(entries);
    if (!hints.length) return;
    invoke<number>('patient_profile_source_backfill', { hints }).then(
      (n) => {
        if (Number(n) > 0) logger.info(`[Profil] ${n} photo(s) source retrouvée(s)`);
      },
      (e: unknown) => logger.warn('[Profil] photos source non retrouvées :', errorText(e)),
    );
  }, [catalogReady]);

  // Romexis X-rays filed by the practice-software bridge.
  useEffect(
    () =>
      listenSafe<RomexisPayload>('romexis:imported', (e) => {
        const p = e.payload ?? { status: '' };
        if (p.status === 'imported') dispatchWindowEvent(WindowEvents.sessionCreated, { patientId: p.patientId, sessionId: p.sessionId });
        toast(romexisToast(p));
      }),
    [],
  );

  // Received case packages: one pending item (a file or a code). Until the
  // start-up package is known, and while one is opened, the news waits.
  const [pendingCase, setPendingCase] = useState<string | null>(null);
  const [startupCaseKnown, setStartupCaseKnown] = useState(false);
  const [openingCase, setOpeningCase] = useState(false);
  useEffect(() => {
    invoke<string | null>('envoi_fichier_demarrage')
      .then(
        (p) => {
          if (typeof p === 'string' && p) setPendingCase(p);
        },
        (e: unknown) => logger.info('[App] envoi au démarrage indisponible', errorText(e)),
      )
      .finally(() => setStartupCaseKnown(true));
    const off = listenSafe<string>('envoi:fichier-ouvert', (e) => {
      if (typeof e.payload === 'string' && e.payload) setPendingCase(e.payload);
    });
    const onOpen = () => setPendingCase('ostrel:code');
    window.addEventListener(WindowEvents.envoiOpen, onOpen);
    return () => {
      off();
      window.removeEventListener(WindowEvents.envoiOpen, onOpen);
    };
  }, []);
  useEffect(() => {
    if (!pendingCase || auth.loading) return;
    if (!auth.user) {
      const item = pendingCase;
      if (item === 'ostrel:code') {
        auth.startGuest();
        return;
      }
      invoke('envoi_lire_manifeste', { chemin: item }).then(
        () => auth.startGuest(),
        (e: unknown) => {
          toast({ title: 'Impossible d\'ouvrir cet envoi', description: errorText(e), variant: 'destructive' });
          setPendingCase(null);
        },
      );
      return;
    }
    if (!catalogReady) return;
    setPendingCase(null);
    if (pendingCase === 'ostrel:code') dispatchWindowEvent(WindowEvents.envoiReceive);
    else {
      setOpeningCase(true);
      void openPackageFile(pendingCase, (caseId) => void navigation.openClinicalCase(caseId)).finally(() => setOpeningCase(false));
    }
  }, [pendingCase, auth, catalogReady, navigation]);

  // Deep-link requests.
  useEffect(() => {
    if (deepLink.shouldOpenCreateForm) go({ page: 'patients' });
  }, [deepLink.shouldOpenCreateForm, go]);
  useEffect(() => {
    if (!deepLink.shouldNavigateToPatient || !deepLink.existingPatient) return;
    current.setPatient(deepLink.existingPatient.id, 'external');
    appLog('ouverture du patient demandé par le lien');
    go({ page: 'patient-detail' });
    deepLink.clearNavigateToPatient();
  }, [deepLink, current, go]);
  useEffect(() => {
    if (deepLink.patientChoice) go({ page: 'patients' });
  }, [deepLink.patientChoice, go]);
  useEffect(() => {
    const p = deepLink.photoToOpen;
    if (!p) return;
    current.setPatient(p.patientId, 'external');
    const params: EditorParams = {
      id: p.sessionId,
      patientId: p.patientId,
      patientName: patientDisplayName({ nom: p.patientNom, prenom: p.patientPrenom }),
      patientNom: p.patientNom ?? null,
      patientPrenom: p.patientPrenom ?? null,
      title: p.sessionTitle,
      date: p.capturedAt,
      initialTab: 'edition',
      initialPhotoId: p.photoId,
      openKey: `${p.sessionId}:${Date.now()}`,
    };
    setNav((s) => withPage(s, { returnPage: s.page, editorParams: params, editorRestore: null, page: 'session-editor' }));
    deepLink.clearPhotoToOpen();
  }, [deepLink, current]);

  // Ctrl+E / Cmd+E: the export page.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isExportShortcut(e) || modalOpen() || isEditableTarget(e.target)) return;
      if (navRef.current.page === 'session-editor') return;
      e.preventDefault();
      appLog('raccourci export');
      setNav((s) => withPage(s, { returnPage: s.page, page: 'export' }));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);


  if (gate === 'loading') return <Loading />;
  if (gate === 'login') return <Login />;
  if (gate === 'legal') return <LegalAcceptance />;
  if (gate === 'unavailable') return <CatalogUnavailable />;
  if (gate === 'guest-error')
    return (
      <div className="fullscreen center">
        <p>Impossible de préparer le dossier des envois reçus sur cet ordinateur.</p>
        <button type="button" onClick={auth.leaveGuest}>
          Retour à la connexion
        </button>
      </div>
    );
  if (gate === 'wizard') return <CatalogWizard />;

  const back = () => {
    if (nav.page === 'patient-detail') {
      current.setPatient(null);
      go({ page: 'patients' });
    } else if (nav.page === 'trash' || nav.page === 'export') go({ page: nav.returnPage ?? 'patients', returnPage: null });
    else go({ page: 'patients' });
  };

  let content: JSX.Element;
  switch (nav.page) {
    case 'patient-detail':
      content = <PatientView key={current.patientId ?? ''} patientId={current.patientId} patientType={current.patientType} />;
      break;
    case 'profile':
      content = <ProfilePage initialTab={nav.profileTab} />;
      break;
    case 'trash':
      content = <Corbeille />;
      break;
    case 'export':
      content = <ExportPage initialPhotos={nav.exportPhotos as ExportPhoto[]} initialMode={nav.exportMode} onBack={back} />;
      break;
    case 'session-editor':
      content = nav.editorParams ? <SessionScreen key={nav.editorParams.openKey} params={nav.editorParams} restore={nav.editorRestore} /> : <Provisional title="Séance" />;
      break;
    default:
      content = (
        <PatientsWorkspace
          prefill={deepLink.shouldOpenCreateForm ? deepLink.prefillData : null}
          onPrefillUsed={deepLink.clearCreateForm}
        />
      );
  }

  return (
    <NavigationContext.Provider value={navigation}>
    <LeaveHoldContext.Provider value={leaveHold}>
    <ExportProvider catalogReady={catalogReady} catalogPath={catalog.catalogPath}>
    <div className="layout">
      <CaptureState email={captureScopeEmail(auth.user as { email?: string | null; guest?: boolean } | null)} />
      <TopBar
        page={nav.page}
        libraryReturn={!!nav.libraryReturn}
        onBack={back}
        onReturnToLibrary={navigation.returnToLibrary}
        onProfile={() => leaveThrough(leaveHold, () => navigation.openProfile(null))}
        onTrash={() => leaveThrough(leaveHold, navigation.openTrash)}
      />
      <main className="content">{content}</main>
      <ShareLayer />
      <EnvoiLayer />
      <WhatsNew
        done={newsDone}
        screensShown={screensShown}
        guest={auth.isGuest}
        waiting={!startupCaseKnown || pendingCase !== null || openingCase}
        onOpen={() => go({ page: 'profile', profileTab: 'nouveautes' })}
      />
      <UpdateNotification
        state={updates.state}
        progress={updates.progress}
        updateInfo={updates.updateInfo}
        reminderTick={updates.reminderTick}
        practitionerId={auth.user?.practitioner?.id ?? null}
        onInstall={() => void updates.restartApp()}
      />
      {deepLink.patientChoice && (
        <PatientChoiceDialog
          key={deepLink.patientChoice.key}
          choice={deepLink.patientChoice}
          onConfirm={deepLink.confirmPatientChoice}
          onCreate={deepLink.createFromPatientChoice}
          onCancel={deepLink.dismissPatientChoice}
        />
      )}
      {deepLink.identityMismatch && (
        <IdentityMismatchDialog mismatch={deepLink.identityMismatch} onUpdate={deepLink.updateFromIdentityMismatch} onKeep={deepLink.keepIdentityMismatch} />
      )}
    </div>
    </ExportProvider>
    </LeaveHoldContext.Provider>
    </NavigationContext.Provider>
  );
}

export default function App() {
  return (
    <AuthProvider>
      <MessageDialogProvider>
        <Toaster />
        <CatalogProvider>
          <MessageDialogRenderer />
          <SyncProvider>
          <PhotoEditingProvider>
            <CurrentPatientProvider>
              <BrandingProvider>
                <ShareSessionProvider>
                  <AppContent />
                </ShareSessionProvider>
              </BrandingProvider>
            </CurrentPatientProvider>
          </PhotoEditingProvider>
          </SyncProvider>
        </CatalogProvider>
      </MessageDialogProvider>
    </AuthProvider>
  );
}
