// The "Préréglages" section: choose, remove, create, save and delete develop
// presets. A chosen preset is one history step (a preset batch).
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Plus, Save, Trash2, X } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { toast } from '../../foundation/toast';
import { useMessageDialog } from '../../app/ui/MessageDialogs';
import type { PhotoHistoryHandle } from './handle';
import { applyPresetValues } from './replay';
import {
  presetFingerprint,
  presetLabel,
  presetParams,
  presetUndone,
  presetValues,
  readPresetList,
  type PresetSummary,
} from './presets';
import './history.css';

export interface PresetToolbarProps {
  handle: PhotoHistoryHandle;
  photoId: string | null;
}

function failureToast(title: string, e: unknown): void {
  toast({ title, description: errorText(e), variant: 'destructive' });
}

export function PresetToolbar({ handle, photoId }: PresetToolbarProps) {
  const { showDialog } = useMessageDialog();
  const [presets, setPresets] = useState<PresetSummary[]>([]);
  const [selected, setSelected] = useState('');
  const [appliedSeq, setAppliedSeq] = useState<number | null>(null);
  const [baseline, setBaseline] = useState<string | null>(null);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const handleRef = useRef(handle);
  handleRef.current = handle;
  /** The selection was just cleared by an undo: choosing "none" must not reset the photo again. */
  const clearedByUndoRef = useRef(false);
  const namingDoneRef = useRef(false);

  const loadPresets = useCallback(async (): Promise<PresetSummary[] | null> => {
    try {
      const list = readPresetList(await invoke('preset_list'));
      setPresets(list);
      return list;
    } catch (e) {
      logger.error('[PresetToolbar] Erreur chargement presets:', errorText(e));
      return null;
    }
  }, []);

  useEffect(() => {
    void loadPresets();
  }, [loadPresets]);

  const clearSelection = useCallback(() => {
    setSelected('');
    setAppliedSeq(null);
    setBaseline(null);
  }, []);

  // Another photo: the applied preset belongs to the previous one.
  useEffect(() => {
    clearSelection();
    clearedByUndoRef.current = false;
  }, [photoId, clearSelection]);

  // Going back past the preset's step undoes it: the selection follows.
  // Only a move of the history position counts (not a late render of it).
  const lastSeqRef = useRef(handle.historySequence);
  useEffect(() => {
    const moved = lastSeqRef.current !== handle.historySequence;
    lastSeqRef.current = handle.historySequence;
    if (!moved || !selected || !presetUndone(handle.historySequence, appliedSeq)) return;
    logger.info(`[AdjustmentsPanel] Undo détecté (historySeq=${handle.historySequence}, presetSeq=${appliedSeq})`);
    clearSelection();
    clearedByUndoRef.current = true;
  }, [handle.historySequence, appliedSeq, selected, clearSelection]);

  const chooseNone = useCallback(async () => {
    const skipReset = clearedByUndoRef.current;
    clearedByUndoRef.current = false;
    clearSelection();
    if (skipReset) return;
    logger.info("[PresetToolbar] Sélection manuelle de 'Aucun' - suppression des edits adjustment/preset");
    await handleRef.current.resetAdjustments();
  }, [clearSelection]);

  const choose = useCallback(
    async (presetId: string) => {
      if (!presetId) {
        await chooseNone();
        return;
      }
      setBusy(true);
      try {
        let preset: unknown;
        try {
          preset = await invoke('preset_get', { presetId });
        } catch (e) {
          logger.error('Erreur chargement preset:', errorText(e));
          failureToast('Préréglage introuvable', e);
          return;
        }
        const values = presetValues(preset);
        const sequence = await handleRef.current.applyPresetBatch(values);
        if (sequence === null) {
          toast({ title: 'Préréglage non appliqué', description: "La modification n'a pas pu être enregistrée.", variant: 'destructive' });
          return;
        }
        clearedByUndoRef.current = false;
        setSelected(presetId);
        setAppliedSeq(sequence);
        setBaseline(presetFingerprint(applyPresetValues(handleRef.current.adjustments, values)));
      } finally {
        setBusy(false);
      }
    },
    [chooseNone],
  );

  const create = useCallback(
    async (raw: string) => {
      const trimmed = raw.trim();
      setNaming(false);
      setName('');
      if (!trimmed) return;
      const h = handleRef.current;
      setBusy(true);
      try {
        const id = await invoke<string>('preset_create', { params: presetParams(trimmed, h.adjustments) });
        await loadPresets();
        clearedByUndoRef.current = false;
        setSelected(id);
        setAppliedSeq(h.historySequence);
        setBaseline(presetFingerprint(h.adjustments));
      } catch (e) {
        logger.error('[PresetToolbar] Erreur création preset:', errorText(e));
        failureToast('Création du préréglage impossible', e);
      } finally {
        setBusy(false);
      }
    },
    [loadPresets],
  );

  const save = useCallback(async () => {
    if (!selected) {
      showDialog({ title: 'Préréglages', message: 'Aucun préréglage sélectionné', type: 'warning' });
      return;
    }
    const h = handleRef.current;
    const current = presets.find((p) => p.id === selected);
    setBusy(true);
    try {
      await invoke('preset_update', { presetId: selected, params: presetParams(current?.name ?? '', h.adjustments) });
      setBaseline(presetFingerprint(h.adjustments));
      await loadPresets();
    } catch (e) {
      logger.error('Erreur sauvegarde preset:', errorText(e));
      failureToast('Enregistrement du préréglage impossible', e);
    } finally {
      setBusy(false);
    }
  }, [selected, presets, showDialog, loadPresets]);

  const remove = useCallback(async () => {
    if (!selected) return;
    setBusy(true);
    try {
      await invoke('preset_delete', { presetId: selected });
      await loadPresets();
      clearSelection();
    } catch (e) {
      logger.error('Erreur suppression preset:', errorText(e));
      failureToast('Suppression du préréglage impossible', e);
    } finally {
      setBusy(false);
    }
  }, [selected, loadPresets, clearSelection]);

  const startNaming = () => {
    namingDoneRef.current = false;
    setName('');
    setNaming(true);
  };

  const finishNaming = (commit: boolean) => {
    if (namingDoneRef.current) return;
    namingDoneRef.current = true;
    if (commit) void create(name);
    else {
      setNaming(false);
      setName('');
    }
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      finishNaming(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      finishNaming(false);
    }
  };

  const changed = !!selected && baseline !== null && presetFingerprint(handle.adjustments) !== baseline;
  const noPhoto = !photoId;

  return (
    <div className="ph-presets">
      <div className="ph-preset-row">
        <select
          className="ph-preset-select"
          aria-label="Préréglage"
          value={selected}
          disabled={busy || noPhoto}
          onChange={(e) => void choose(e.target.value)}
        >
          <option value="">Sélectionner un préréglage…</option>
          {presets.map((p) => (
            <option key={p.id} value={p.id}>
              {presetLabel(p)}
            </option>
          ))}
        </select>
        {selected && (
          <button
            type="button"
            className="icon ph-icon-btn"
            title="Retirer le préréglage"
            aria-label="Retirer le préréglage"
            disabled={busy}
            onClick={() => void chooseNone()}
          >
            <X size={14} />
          </button>
        )}
      </div>
      {naming && (
        <input
          className="ph-preset-name"
          autoFocus
          placeholder="Nom du nouveau préréglage…"
          aria-label="Nom du nouveau préréglage"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={onNameKey}
          onBlur={() => finishNaming(true)}
        />
      )}
      <div className="ph-preset-actions">
        <button
          type="button"
          className="ph-action"
          title="Créer un nouveau préréglage"
          aria-label="Créer un nouveau préréglage"
          disabled={busy || noPhoto || naming}
          onClick={startNaming}
        >
          <Plus size={14} />
        </button>
        <button
          type="button"
          className="ph-action"
          title="Enregistrer le préréglage"
          aria-label="Enregistrer le préréglage"
          disabled={busy || !changed}
          onClick={() => void save()}
        >
          <Save size={14} />
        </button>
        <button
          type="button"
          className="ph-action danger"
          title="Supprimer le préréglage"
          aria-label="Supprimer le préréglage"
          disabled={busy || !selected}
          onClick={() => void remove()}
        >
          <Trash2 size={14} />
        </button>
      </div>
    </div>
  );
}
