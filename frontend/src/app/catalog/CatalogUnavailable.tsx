import { useState } from 'react';
import { Modal } from '../ui/Modal';
import { useCatalog } from './CatalogContext';

export function CatalogUnavailable() {
  const { unavailablePath, error, checkCatalog, proceedToCatalogSetup } = useCatalog();
  const [retrying, setRetrying] = useState(false);
  return (
    <div className="wizard-page">
      <Modal role="alertdialog" labelledBy="unavailable-title" closeOnOutside={false} width={560}>
        <h2 id="unavailable-title">Catalogue inaccessible</h2>
        <p>Ostrel ne parvient pas à ouvrir le catalogue à l'emplacement enregistré :</p>
        <code className="path">{unavailablePath || '(chemin inconnu)'}</code>
        <p>Causes probables :</p>
        <ul>
          <li>le disque externe est débranché ;</li>
          <li>la lettre ou le nom du lecteur a changé ;</li>
          <li>le dossier a été déplacé ou renommé ;</li>
          <li>les autorisations d'accès manquent.</li>
        </ul>
        <p>
          <strong>Remettez le catalogue à son emplacement d'origine</strong>, puis réessayez, ou configurez un autre catalogue.
        </p>
        {error && (
          <details>
            <summary>Détails techniques</summary>
            <pre>{error}</pre>
          </details>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={() => void proceedToCatalogSetup()}>
            Configurer un autre catalogue
          </button>
          <button
            type="button"
            className="primary"
            data-autofocus
            disabled={retrying}
            onClick={async () => {
              setRetrying(true);
              try {
                await checkCatalog();
              } finally {
                setRetrying(false);
              }
            }}
          >
            {retrying ? 'Vérification…' : 'Réessayer'}
          </button>
        </div>
      </Modal>
    </div>
  );
}
