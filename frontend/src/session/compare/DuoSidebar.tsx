// The sidebar of the before/after duo: one card per side and the swap button.
import type { PhotoRecord } from '../types';
import { duoCardFacts } from './compareRules';
import './duoLook.css';

export interface DuoSidebarProps {
  before: PhotoRecord | null;
  after: PhotoRecord | null;
  onSwap: () => void;
}

export function DuoSidebar({ before, after, onSwap }: DuoSidebarProps) {
  const cards = [duoCardFacts('Avant', before), duoCardFacts('Après', after)];
  return (
    <div className="duo-sidebar" data-testid="duo-sidebar">
      <div className="duo-sidebar-title">Avant / Après</div>
      {cards.map((c) => (
        <section key={c.side} className="duo-card" aria-label={c.side}>
          <h3>{c.side}</h3>
          <div className="duo-card-name" title={c.name}>
            {c.name}
          </div>
          {c.date && <div className="duo-card-line">{c.date}</div>}
          {c.camera && <div className="duo-card-line">{c.camera}</div>}
          {c.settings && <div className="duo-card-line duo-card-settings">{c.settings}</div>}
        </section>
      ))}
      <button type="button" className="duo-swap" onClick={onSwap}>
        ⇄ Permuter avant/après
      </button>
    </div>
  );
}
