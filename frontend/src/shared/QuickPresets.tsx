// The "Accès rapide" buttons: a session title with its specialty.
import { presetSpecialty } from '../patient/SessionDialog';
import { QUICK_PRESETS } from '../patient/patientService';
import type { Specialty } from '../specialties/hooks';

type Preset = (typeof QUICK_PRESETS)[number];

export function QuickPresets({ specialities, title, disabled, onPick }: { specialities: Specialty[]; title: (p: Preset, s: Specialty | null) => string; disabled?: (s: Specialty | null) => boolean; onPick: (p: Preset, s: Specialty | null) => void }) {
  return (
    <div className="row wrap">
      <span className="label">Accès rapide</span>
      {QUICK_PRESETS.map((p) => {
        const s = presetSpecialty(specialities, p.specialty);
        return (
          <button key={p.label} type="button" className="small" disabled={disabled?.(s)} title={title(p, s)} onClick={() => onPick(p, s)}>
            {p.label}
          </button>
        );
      })}
    </div>
  );
}
