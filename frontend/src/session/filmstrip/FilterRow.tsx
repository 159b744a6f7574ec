// Filter row of the edition tab: colour keys with their counts, a minimum
// rating, and a reset.
import { Star } from 'lucide-react';
import { COLOR_LABELS } from '../colorLabels';
import type { ColorKey } from '../types';
import { STAR_COLOR, filterIsSet, minRatingAfterClick, toggleColor } from './filmstripRules';
import './filmstrip.css';

export interface PhotoFilter {
  colors: ColorKey[];
  minRating: number;
}

export interface FilterStats {
  total: number;
  filtered: number;
  byColor: Record<string, number>;
  byRating: Record<number, number>;
}

interface Props<F extends PhotoFilter> {
  filter: F;
  stats: FilterStats;
  /** Gets the whole filter back with the change (other fields of the screen's filter are kept). */
  onChange: (f: F) => void;
}

function atLeast(n: number): string {
  return `Au moins ${n} étoile${n > 1 ? 's' : ''}`;
}

export function FilterRow<F extends PhotoFilter>({ filter, stats, onChange }: Props<F>) {
  return (
    <div className="fs-filter" role="group" aria-label="Filtres">
      <div className="fs-filter-colors">
        {COLOR_LABELS.map((c) => {
          const count = stats.byColor[c.key] ?? 0;
          const on = filter.colors.includes(c.key);
          return (
            <button
              key={c.key}
              type="button"
              className="fs-filter-color"
              aria-pressed={on}
              title={c.label}
              aria-label={c.label}
              onClick={() => onChange({ ...filter, colors: toggleColor(filter.colors, c.key) })}
            >
              <span className="fs-swatch" style={{ background: c.color, borderColor: c.swatch }} />
              {count > 0 && <span className="fs-filter-count">{count}</span>}
            </button>
          );
        })}
      </div>
      <div className="fs-filter-stars">
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            className="fs-filter-star"
            aria-pressed={filter.minRating === n}
            title={atLeast(n)}
            aria-label={atLeast(n)}
            onClick={() => onChange({ ...filter, minRating: minRatingAfterClick(filter.minRating, n) })}
          >
            <Star size={13} fill={n <= filter.minRating ? STAR_COLOR : 'none'} color={n <= filter.minRating ? STAR_COLOR : '#666'} />
          </button>
        ))}
      </div>
      {filterIsSet(filter) && (
        <button type="button" className="fs-filter-reset" title="Réinitialiser les filtres" onClick={() => onChange({ ...filter, colors: [], minRating: 0 })}>
          ✕
        </button>
      )}
    </div>
  );
}
