// The sidebar notice of the comparison mode: the crop default ("Image du
// dessus" or "Les deux"), what it means, and the hint when the top photo
// leaves part of the bottom frame bare.
import type { MatchDefaultMode } from './compareRules';

interface Props {
  /** A bottom photo is locked ("Image du dessus"). */
  locked: boolean;
  onMode: (m: MatchDefaultMode) => void;
  /** Lock on and an edge of the bottom frame is not covered. */
  uncovered: boolean;
}

export function ComparisonNotice({ locked, onMode, uncovered }: Props) {
  return (
    <section className="cmp-notice" aria-label="Mode comparaison">
      <h3 className="cmp-title">Mode comparaison</h3>
      <div className="cmp-label">Recadrage par défaut</div>
      <div className="cmp-segments" role="radiogroup" aria-label="Recadrage par défaut">
        <button
          type="button"
          role="radio"
          aria-checked={locked}
          className={locked ? 'selected' : ''}
          title="Le recadrage ne s'applique qu'à l'image du dessus"
          onClick={() => onMode('locked')}
        >
          Image du dessus
        </button>
        <button
          type="button"
          role="radio"
          aria-checked={!locked}
          className={!locked ? 'selected' : ''}
          title="Le recadrage s'applique aux deux images"
          onClick={() => onMode('unlocked')}
        >
          Les deux
        </button>
      </div>
      {locked ? (
        <p className="cmp-text">
          <strong>Image du dessus</strong> : le recadrage ne s'applique qu'à l'image du dessus. L'image du dessous n'est jamais modifiée.
        </p>
      ) : (
        <p className="cmp-text">
          <strong>Les deux</strong> : le recadrage s'applique aux deux images.
        </p>
      )}
      {locked && uncovered && (
        <div className="cmp-hint" role="status">
          <p>
            L'image du dessus ne couvre pas tout le cadre : les zones hachurées sortiront en noir au recadrage. Zoomez-la ou déplacez-la pour les
            réduire.
          </p>
          <button type="button" onClick={() => onMode('unlocked')}>
            Passer en « Les deux »
          </button>
        </div>
      )}
    </section>
  );
}
