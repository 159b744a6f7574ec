import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, LogIn, LogOut, Trash2, User as UserIcon, Inbox, Send } from 'lucide-react';
import { getConfig } from '../../foundation/config';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { useAuth } from '../auth/AuthContext';
import type { Page } from '../navigation';
import { ShareButton } from '../../devices/ShareUi';
import { useHoverMenu } from '../../shared/useHoverMenu';
import { SyncIndicator } from '../../sync/SyncIndicator';
import { useMySendingsOffered } from '../../envoi/EnvoiLayer';
import { MY_SENDINGS_EVENT } from '../../envoi/envoiRules';

function UserMenu({ onProfile, onTrash }: { onProfile: () => void; onTrash: () => void }) {
  const { user, isGuest, logout, leaveGuest } = useAuth();
  const [photoFailed, setPhotoFailed] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menu = useHoverMenu([box], 120);
  const mySendings = useMySendingsOffered();
  const pr = user?.practitioner;
  const name = isGuest ? 'Invité' : [pr?.first_name, pr?.last_name].filter(Boolean).join(' ') || user?.email || '';
  const photo = pr?.photo && !photoFailed ? `${getConfig('VITE_BACKEND_URL')}/assets/practitioners/${encodeURIComponent(pr.photo)}` : null;
  return (
    <div className="user-menu" ref={box} onMouseEnter={menu.anchor.onMouseEnter} onMouseLeave={menu.anchor.onMouseLeave}>
      <button type="button" className="user-button" aria-haspopup="menu" aria-expanded={menu.open} onClick={menu.anchor.onClick}>
        {photo ? <img src={photo} alt="" className="avatar" onError={() => setPhotoFailed(true)} /> : <UserIcon size={18} aria-hidden />}
        <span>{name}</span>
      </button>
      {menu.open && (
        <div role="menu" className="menu" onPointerDown={menu.panel.onPointerDown} onClick={menu.panel.onClick}>
          {isGuest ? (
            <button type="button" role="menuitem" onClick={() => leaveGuest()}>
              <LogIn size={14} aria-hidden /> Se connecter
            </button>
          ) : (
            <button type="button" role="menuitem" onClick={() => onProfile()}>
              <UserIcon size={14} aria-hidden /> Profil
            </button>
          )}
          <button type="button" role="menuitem" onClick={() => dispatchWindowEvent(WindowEvents.envoiReceive)}>
            <Inbox size={14} aria-hidden /> J'ai reçu un code de partage
          </button>
          {mySendings && (
            <button type="button" role="menuitem" onClick={() => dispatchWindowEvent(MY_SENDINGS_EVENT)}>
              <Send size={14} aria-hidden /> Mes envois
            </button>
          )}
          <button type="button" role="menuitem" onClick={() => onTrash()}>
            <Trash2 size={14} aria-hidden /> Corbeille
          </button>
          <button type="button" role="menuitem" onClick={() => (isGuest ? leaveGuest() : logout())}>
            <LogOut size={14} aria-hidden /> {isGuest ? 'Quitter le mode invité' : 'Se déconnecter'}
          </button>
        </div>
      )}
    </div>
  );
}

export function TopBar({
  page,
  libraryReturn,
  onBack,
  onReturnToLibrary,
  onProfile,
  onTrash,
}: {
  page: Page;
  libraryReturn: boolean;
  onBack: () => void;
  onReturnToLibrary: () => void;
  onProfile: () => void;
  onTrash: () => void;
}) {
  const back = page === 'profile' || page === 'patient-detail' || page === 'trash';
  const { isGuest } = useAuth();
  // The moment the main layout first shows: the home page's load is timed from it.
  useEffect(() => {
    if (!performance.getEntriesByName?.('ostrel:layout').length) performance.mark?.('ostrel:layout');
  }, []);
  return (
    <header className="topbar">
      <div className="left">
        {libraryReturn && page === 'patient-detail' && (
          <button type="button" title="Revenir à la bibliothèque, avec les mêmes filtres et la même photo" onClick={onReturnToLibrary}>
            Revenir à la bibliothèque
          </button>
        )}
        {back && (
          <button type="button" className="icon" title="Retour" aria-label="Retour" onClick={onBack}>
            <ArrowLeft size={18} />
          </button>
        )}
        <img src="/logo.png" alt="Ostrel" className="topbar-logo" />
      </div>
      <div className="right">
        <ShareButton />
        {!isGuest && <SyncIndicator />}
        <UserMenu onProfile={onProfile} onTrash={onTrash} />
      </div>
    </header>
  );
}
