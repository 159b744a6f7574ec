import { useRef, useState } from 'react';
import { ArrowLeft, LogIn, LogOut, Trash2, User as UserIcon, Inbox } from 'lucide-react';
import { getConfig } from '../../foundation/config';
import { dispatchWindowEvent, WindowEvents } from '../../foundation/events';
import { useAuth } from '../auth/AuthContext';
import type { Page } from '../navigation';

function UserMenu({ onProfile, onTrash }: { onProfile: () => void; onTrash: () => void }) {
  const { user, isGuest, logout, leaveGuest } = useAuth();
  const [open, setOpen] = useState(false);
  const [photoFailed, setPhotoFailed] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pr = user?.practitioner;
  const name = isGuest ? 'Invité' : [pr?.first_name, pr?.last_name].filter(Boolean).join(' ') || user?.email || '';
  const photo = pr?.photo && !photoFailed ? `${getConfig('VITE_BACKEND_URL')}/assets/practitioners/${encodeURIComponent(pr.photo)}` : null;
  const enter = () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    setOpen(true);
  };
  const leave = () => {
    closeTimer.current = setTimeout(() => setOpen(false), 120);
  };
  return (
    <div className="user-menu" onMouseEnter={enter} onMouseLeave={leave}>
      <button type="button" className="user-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {photo ? <img src={photo} alt="" className="avatar" onError={() => setPhotoFailed(true)} /> : <UserIcon size={18} aria-hidden />}
        <span>{name}</span>
      </button>
      {open && (
        <div role="menu" className="menu">
          {isGuest ? (
            <button type="button" role="menuitem" onClick={leaveGuest}>
              <LogIn size={14} aria-hidden /> Se connecter
            </button>
          ) : (
            <button type="button" role="menuitem" onClick={onProfile}>
              <UserIcon size={14} aria-hidden /> Profil
            </button>
          )}
          <button type="button" role="menuitem" onClick={() => dispatchWindowEvent(WindowEvents.envoiReceive)}>
            <Inbox size={14} aria-hidden /> J'ai reçu un code de partage
          </button>
          <button type="button" role="menuitem" onClick={onTrash}>
            <Trash2 size={14} aria-hidden /> Corbeille
          </button>
          <button type="button" role="menuitem" onClick={isGuest ? leaveGuest : logout}>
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
        <UserMenu onProfile={onProfile} onTrash={onTrash} />
      </div>
    </header>
  );
}
