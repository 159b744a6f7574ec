import { useEffect, useState } from 'react';
import { Camera, FolderOpen, HardDrive, Share2, Users } from 'lucide-react';
import { bridge, errorText } from '../../foundation/bridge';
import { useCatalog } from './CatalogContext';

type Step = 'welcome' | 'location' | 'creating' | 'complete';

export function CatalogWizard() {
  const { state, catalogPath, createCatalog, setSetupInProgress } = useCatalog();
  const [step, setStep] = useState<Step>('welcome');
  const [folder, setFolder] = useState(catalogPath ?? '');
  const [error, setError] = useState<string | null>(null);
  const foreign = state === 'foreign_owner';

  useEffect(() => {
    if (catalogPath && !folder) setFolder(catalogPath);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [catalogPath]);

  const browse = async () => {
    try {
      const picked = await bridge()?.dialog.open({ directory: true, multiple: false, title: "Choisir l'emplacement du catalogue", defaultPath: folder || undefined });
      if (typeof picked === 'string' && picked) setFolder(picked);
    } catch (e) {
      setError(`Erreur lors de l'ouverture du sélecteur de dossier: ${errorText(e)}`);
    }
  };

  const create = async () => {
    const path = folder.trim();
    if (!path) {
      setError('Veuillez sélectionner un emplacement');
      return;
    }
    setError(null);
    setStep('creating');
    setSetupInProgress(true);
    try {
      await createCatalog(path);
      setFolder(path);
      setStep('complete');
    } catch (e) {
      setError(errorText(e));
      setSetupInProgress(false);
      setStep('location');
    }
  };

  const dots: Step[] = ['welcome', 'location', 'complete'];
  return (
    <div className="wizard-page">
      <div className="wizard-card">
        <header>
          <h1>Configuration du catalogue</h1>
          <div className="subtitle">Assistant de première configuration</div>
          {step !== 'creating' && (
            <div className="dots" aria-hidden>
              {dots.map((d) => (
                <span key={d} className={d === step ? 'dot active' : 'dot'} />
              ))}
            </div>
          )}
        </header>
        {step === 'welcome' && (
          <section>
            <h2>{foreign ? 'Votre catalogue personnel' : 'Bienvenue dans Ostrel !'}</h2>
            <p>
              {foreign
                ? 'Le catalogue de ce poste appartient à un autre praticien : ses patients ne vous sont pas accessibles. Créons le vôtre — vos dossiers et vos photos y seront strictement séparés des siens.'
                : 'Configurons votre catalogue photo pour commencer à gérer vos images dentaires de manière professionnelle.'}
            </p>
            <ul className="features">
              <li>
                <HardDrive size={18} aria-hidden /> Vos photos restent au cabinet
              </li>
              <li>
                <Camera size={18} aria-hidden /> Prise de vue directe
              </li>
              <li>
                <Share2 size={18} aria-hidden /> Retouche et partage
              </li>
              <li>
                <Users size={18} aria-hidden /> Tous les postes du cabinet
              </li>
            </ul>
            <div className="row end">
              <button type="button" className="primary" onClick={() => setStep('location')}>
                Commencer
              </button>
            </div>
          </section>
        )}
        {step === 'location' && (
          <section>
            <h2>Emplacement du catalogue</h2>
            <p>Choisissez où stocker votre catalogue photo. Nous vous recommandons un disque avec suffisamment d'espace pour vos photos RAW.</p>
            <label htmlFor="catalog-folder">Dossier du catalogue</label>
            <div className="row">
              <input id="catalog-folder" value={folder} placeholder="Sélectionnez un emplacement..." onChange={(e) => setFolder(e.target.value)} />
              <button type="button" onClick={browse}>
                <FolderOpen size={16} aria-hidden /> Parcourir...
              </button>
            </div>
            <div className="note">
              <strong>Ce qui sera créé</strong>
              <ul>
                <li>
                  un fichier <code>catalog.db</code>
                </li>
                <li>
                  un dossier <code>media/</code>
                </li>
              </ul>
            </div>
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
            <div className="row end">
              <button type="button" onClick={() => setStep('welcome')}>
                Retour
              </button>
              <button type="button" className="primary" disabled={!folder.trim()} onClick={create}>
                Créer le catalogue
              </button>
            </div>
          </section>
        )}
        {step === 'creating' && (
          <section className="center">
            <div className="spinner" />
            <p>Création du catalogue en cours...</p>
          </section>
        )}
        {step === 'complete' && (
          <section>
            <h2>Catalogue créé avec succès !</h2>
            <div className="note">
              <strong>Configuration terminée</strong>
              <div>
                Emplacement : <code>{folder}</code>
              </div>
            </div>
            <div className="row end">
              <button type="button" className="primary" onClick={() => window.location.reload()}>
                Commencer à utiliser Ostrel
              </button>
            </div>
          </section>
        )}
      </div>
    </div>
  );
}
