// The strip of channel tabs over the histogram, the curve and the levels: each
// tab shows its id, in its colour when it has one.
import './adjustments.css';

export interface TabStripProps<T extends { id: string; title?: string; color?: string }> {
  tabs: readonly T[];
  selected: (tab: T) => boolean;
  onSelect: (tab: T) => void;
}

export function TabStrip<T extends { id: string; title?: string; color?: string }>({ tabs, selected, onSelect }: TabStripProps<T>) {
  return (
    <div className="adj-tabs" role="tablist">
      {tabs.map((t) => {
        const on = selected(t);
        return (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={on}
            className={`adj-tab${on ? ' selected' : ''}`}
            title={t.title}
            style={t.color ? { color: t.color } : undefined}
            onClick={() => onSelect(t)}
          >
            {t.id}
          </button>
        );
      })}
    </div>
  );
}
