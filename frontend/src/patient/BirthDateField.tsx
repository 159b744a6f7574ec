// The birth-date field: JJ/MM/AAAA typed as digits, stepped with the arrow
// keys, with a French month calendar beside it.
import { useEffect, useRef, useState } from 'react';
import { Calendar } from 'lucide-react';
import { displayOf, fieldState, keyAllowed, onlyDigits, parseField, stepField, toDisplay, todayYmd } from './birthDate';

const MONTHS = ['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre'];

export function BirthDateField({ id, value, onChange, futureInvalid = true }: { id?: string; value: string; onChange: (v: string) => void; futureInvalid?: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const state = fieldState(value);
  const invalid = state === 'invalid' || (futureInvalid && state === 'future');
  const today = todayYmd();
  const current = parseField(value);
  const [view, setView] = useState({ y: current?.y ?? today.y, m: current?.m ?? today.m });
  const [pos, setPos] = useState({ top: 0, left: 0 });

  useEffect(() => {
    if (!open) return;
    const out = (e: MouseEvent) => {
      if (panel.current?.contains(e.target as Node) || button.current?.contains(e.target as Node)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', out);
    return () => document.removeEventListener('mousedown', out);
  }, [open]);

  const openPanel = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setPos({ top: r.bottom + 6, left: Math.max(8, r.right - 260) });
    const c = parseField(value);
    setView({ y: c?.y ?? today.y, m: c?.m ?? today.m });
    setOpen(!open);
  };
  const first = new Date(view.y, view.m - 1, 1);
  const offset = (first.getDay() + 6) % 7;
  const days = new Date(view.y, view.m, 0).getDate();
  const cells: (number | null)[] = [...Array(offset).fill(null), ...Array.from({ length: days }, (_, i) => i + 1)];

  return (
    <div className="birth-field">
      <input
        id={id}
        ref={input}
        inputMode="numeric"
        placeholder="JJ/MM/AAAA"
        aria-invalid={invalid}
        className={invalid ? 'invalid' : ''}
        value={value}
        onChange={(e) => onChange(displayOf(e.target.value))}
        onKeyDown={(e) => {
          const el = e.currentTarget;
          if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
            e.preventDefault();
            const r = stepField(el.value, el.selectionStart ?? 0, e.key === 'ArrowUp' ? 1 : -1);
            onChange(r.text);
            requestAnimationFrame(() => el.setSelectionRange(r.start, r.end));
            return;
          }
          const selected = (el.selectionEnd ?? 0) > (el.selectionStart ?? 0);
          if (!keyAllowed(e, onlyDigits(el.value).length, selected)) e.preventDefault();
        }}
      />
      <button ref={button} type="button" className="icon" title="Ouvrir le calendrier" onClick={openPanel}>
        <Calendar size={16} />
      </button>
      {open && (
        <div ref={panel} className="calendar" style={{ position: 'fixed', top: pos.top, left: pos.left, width: 260 }}>
          <div className="row">
            <select aria-label="Mois" value={view.m} onChange={(e) => setView({ ...view, m: Number(e.target.value) })}>
              {MONTHS.map((m, i) => (
                <option key={m} value={i + 1}>
                  {m}
                </option>
              ))}
            </select>
            <select aria-label="Année" value={view.y} onChange={(e) => setView({ ...view, y: Number(e.target.value) })}>
              {Array.from({ length: today.y - 1899 }, (_, i) => today.y - i).map((y) => (
                <option key={y} value={y}>
                  {y}
                </option>
              ))}
            </select>
          </div>
          <div className="cal-grid">
            {['L', 'M', 'M', 'J', 'V', 'S', 'D'].map((d, i) => (
              <span key={i} className="muted">
                {d}
              </span>
            ))}
            {cells.map((d, i) =>
              d === null ? (
                <span key={i} />
              ) : (
                <button
                  key={i}
                  type="button"
                  className="small"
                  disabled={view.y > today.y || (view.y === today.y && (view.m > today.m || (view.m === today.m && d > today.d)))}
                  onClick={() => {
                    onChange(toDisplay({ y: view.y, m: view.m, d }));
                    setOpen(false);
                    input.current?.focus();
                  }}
                >
                  {d}
                </button>
              ),
            )}
          </div>
        </div>
      )}
    </div>
  );
}
