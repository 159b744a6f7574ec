// The "Fichier" section: size, quality and format of the exported files, and
// the pastilles ("Mes réglages") every workstation of the practice sees.
import { useEffect, useState } from 'react';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { errorText } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { useExport } from './ExportContext';
import { findPastilleByName, LIMITED_DIMENSIONS, pastilleSummary, QUALITY_CHOICES, type LimitedMode } from './rules';

export function FileSettingsTool({ board = false }: { board?: boolean }) {
  const ex = useExport();
  const { confirmDialog } = useMessageDialog();
  const fs = ex.fileSettings;
  const original = fs.format === 'original';
  const [lastDim, setLastDim] = useState<LimitedMode>(fs.scaleMode === 'none' ? 'long_edge' : fs.scaleMode);
  const [more, setMore] = useState(false);
  const [form, setForm] = useState<{ name: string; saving: boolean; error: string | null } | null>(null);
  const [value, setValue] = useState(String(fs.scaleValue));
  const { loadRecipes } = ex;

  useEffect(() => {
    void loadRecipes();
  }, [loadRecipes]);
  useEffect(() => setValue(String(fs.scaleValue)), [fs.scaleValue]);
  useEffect(() => {
    if (fs.scaleMode !== 'none') setLastDim(fs.scaleMode);
  }, [fs.scaleMode]);

  const qualityButtons = (
    <div className="exp-row">
      <span className="exp-label">Qualité</span>
      <div className="exp-seg">
        {QUALITY_CHOICES.map((q) => (
          <button
            key={q.value}
            type="button"
            title={`JPEG ${q.value} %`}
            className={fs.quality === q.value ? 'on' : ''}
            disabled={!board && original}
            onClick={() => ex.setFileSettings({ quality: q.value })}
          >
            {q.label}
          </button>
        ))}
      </div>
      {!QUALITY_CHOICES.some((q) => q.value === fs.quality) && <p className="hint">Qualité en cours : {fs.quality} %</p>}
    </div>
  );
  if (board)
    return (
      <div className="exp-file" data-testid="export-file">
        {qualityButtons}
        <p className="hint">La taille de la planche vient de son format de sortie.</p>
      </div>
    );

  const existing = form ? findPastilleByName(ex.pastilles, form.name) : null;
  const save = async () => {
    if (!form || form.saving) return;
    setForm({ ...form, saving: true, error: null });
    try {
      await ex.savePastille(form.name);
      setForm(null);
    } catch (e) {
      setForm({ ...form, saving: false, error: errorText(e) });
    }
  };
  // Reads the field itself: its text is what the user left, whatever was rendered last.
  const applyValue = (text: string) => {
    const n = Number(text);
    if (!text.trim() || !Number.isFinite(n)) setValue(String(fs.scaleValue));
    else ex.setFileSettings({ scaleValue: n });
  };
  const dim = LIMITED_DIMENSIONS.find((d) => d.mode === (fs.scaleMode === 'none' ? lastDim : fs.scaleMode))!;

  return (
    <div className="exp-file" data-testid="export-file">
      <div className="exp-row">
        <span className="exp-label">Mes réglages</span>
        <div className="exp-chips">
          {ex.pastilles.map((p) => (
            <span key={p.id} className={`exp-chip${ex.activePastille?.id === p.id ? ' on' : ''}`} data-pastille={p.name}>
              <span
                role="button"
                tabIndex={0}
                title={pastilleSummary(p)}
                onClick={() => ex.applyPastille(p)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    ex.applyPastille(p);
                  }
                }}
              >
                {p.name}
              </span>
              <button
                type="button"
                aria-label={`Supprimer « ${p.name} »`}
                onClick={async () => {
                  const ok = await confirmDialog({ title: `Supprimer « ${p.name} » ?`, message: 'Ces réglages disparaîtront sur tous les postes du cabinet.', confirmLabel: 'Supprimer', confirmKind: 'danger' });
                  if (ok !== true) return;
                  try {
                    await ex.deletePastille(p.id);
                  } catch (e) {
                    logger.warn(`[FileSettingsTool] Suppression impossible: ${errorText(e)}`);
                  }
                }}
              >
                ×
              </button>
            </span>
          ))}
          {!form && (
            <button
              type="button"
              className="exp-chip add"
              title="Enregistrer ces réglages pour les retrouver en un clic, sur tous les postes du cabinet"
              onClick={() => setForm({ name: ex.activePastille?.name ?? '', saving: false, error: null })}
            >
              Enregistrer
            </button>
          )}
        </div>
        {form && (
          <div className="exp-pastille-form">
            <input
              autoFocus
              maxLength={60}
              placeholder="Web, Impression, Instagram…"
              value={form.name}
              aria-label="Nom des réglages"
              onChange={(e) => setForm({ ...form, name: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
                if (e.key === 'Escape') setForm(null);
              }}
            />
            <button type="button" disabled={form.saving || !form.name.trim()} onClick={() => void save()}>
              {existing ? 'Remplacer' : 'Enregistrer'}
            </button>
            <button type="button" onClick={() => setForm(null)}>
              Annuler
            </button>
            {existing && <p className="hint">Remplacera les réglages « {existing.name} ».</p>}
            {form.error && <p className="exp-error">{form.error}</p>}
          </div>
        )}
        {!ex.pastilles.length && !form && <p className="hint">Réglez la taille et la qualité, puis enregistrez-les pour les retrouver en un clic.</p>}
      </div>
      {original && <p className="hint">Fichier d'origine : copie brute, sans recadrage, retouche, filigrane ni flou. À changer dans « Plus d'options ».</p>}
      <div className="exp-row">
        <span className="exp-label">Taille</span>
        <div className="exp-seg">
          <button type="button" title="Pleine résolution" disabled={original} className={fs.scaleMode === 'none' ? 'on' : ''} onClick={() => ex.setFileSettings({ scaleMode: 'none' })}>
            Taille réelle
          </button>
          <button type="button" title="Réduire les grandes photos" disabled={original} className={fs.scaleMode !== 'none' ? 'on' : ''} onClick={() => ex.setFileSettings({ scaleMode: lastDim })}>
            Limiter à
          </button>
        </div>
        {fs.scaleMode !== 'none' && !original && (
          <span className="exp-limit">
            <input
              type="number"
              min={100}
              max={20000}
              step={100}
              aria-label="Taille limite"
              value={value}
              onChange={(e) => setValue(e.target.value)}
              onBlur={(e) => applyValue(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') applyValue(e.currentTarget.value);
              }}
            />{' '}
            {dim.unit}
          </span>
        )}
      </div>
      {qualityButtons}
      <details className="exp-more" open={more} onToggle={(e) => setMore((e.target as HTMLDetailsElement).open)}>
        <summary>Plus d'options</summary>
        <div className="exp-row">
          <span className="exp-label">La taille limite</span>
          <div className="exp-seg">
            {LIMITED_DIMENSIONS.map((d) => (
              <button
                key={d.mode}
                type="button"
                className={(fs.scaleMode === 'none' ? lastDim : fs.scaleMode) === d.mode ? 'on' : ''}
                onClick={() => {
                  setLastDim(d.mode);
                  if (fs.scaleMode !== 'none') ex.setFileSettings({ scaleMode: d.mode });
                }}
              >
                {d.label}
              </button>
            ))}
          </div>
        </div>
        <label className="exp-check">
          <input type="checkbox" checked={fs.noUpscale} onChange={(e) => ex.setFileSettings({ noUpscale: e.target.checked })} />
          Ne jamais agrandir les petites photos
        </label>
        <div className="exp-row">
          <span className="exp-label">Format</span>
          <div className="exp-seg">
            <button type="button" className={!original ? 'on' : ''} onClick={() => ex.setFileSettings({ format: 'jpeg' })}>
              JPEG
            </button>
            <button type="button" title="Copie du fichier importé (RAW ou JPEG du boîtier)" className={original ? 'on' : ''} onClick={() => ex.setFileSettings({ format: 'original' })}>
              Fichier d'origine
            </button>
          </div>
          <p className="hint">Fichier d'origine : copie brute du fichier importé, sans recadrage, retouche, filigrane, noms ni flou des yeux.</p>
        </div>
      </details>
    </div>
  );
}
