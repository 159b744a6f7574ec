// The two list editors of the settings section "Libellés / Classes".
import { useCallback, useEffect, useState } from 'react';
import { errorText, invoke } from '../foundation/bridge';
import { useMessageDialog } from '../app/ui/MessageDialogs';
import { useClasses } from './hooks';
import { fold } from './text';

export interface ListItem {
  id: string;
  label: string;
  count: number;
}

interface EditorProps {
  groups: { title: string; items: ListItem[]; readOnly?: boolean }[];
  placeholder: string;
  emptyText: string;
  countTitle: string;
  onAdd: (label: string) => Promise<void>;
  onRename: (id: string, label: string) => Promise<void>;
  onDelete: (item: ListItem) => Promise<void>;
}

/** Search-and-add field, grouped rows, rename in place and delete. */
export function ListEditor(p: EditorProps) {
  const [search, setSearch] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const q = fold(search.trim());
  const all = p.groups.flatMap((g) => g.items);
  const exists = !!q && all.some((i) => fold(i.label.trim()) === q);
  const groups = p.groups.map((g) => ({ ...g, items: g.items.filter((i) => !q || fold(i.label).includes(q)) })).filter((g) => g.items.length);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const add = () =>
    run(async () => {
      await p.onAdd(search.trim());
      setSearch('');
    });
  return (
    <div className="list-editor">
      <div className="row">
        <input
          maxLength={80}
          placeholder={p.placeholder}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && q && !groups.length && !busy) void add();
            if (e.key === 'Escape') {
              e.stopPropagation();
              setSearch('');
            }
          }}
        />
        {search && (
          <button type="button" className="small" aria-label="Effacer" title="Effacer la recherche" onClick={() => setSearch('')}>
            Effacer
          </button>
        )}
        <button type="button" className="small" disabled={!q || exists || busy} title={exists ? 'Existe déjà' : undefined} onClick={() => void add()}>
          Ajouter
        </button>
      </div>
      {error && <div className="form-error">{error}</div>}
      {!groups.length && <div className="muted">{q ? 'Aucun résultat' : p.emptyText}</div>}
      {groups.map((g) => (
        <section key={g.title}>
          <h4>{g.title}</h4>
          <ul className="plain-list">
            {g.items.map((i) => (
              <li key={i.id} className="row list-row">
                {renaming?.id === i.id ? (
                  <>
                    <input
                      autoFocus
                      value={renaming.text}
                      maxLength={80}
                      data-escape-local
                      onChange={(e) => setRenaming({ id: i.id, text: e.target.value })}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter' && renaming.text.trim()) void run(async () => (await p.onRename(i.id, renaming.text.trim()), setRenaming(null)));
                        if (e.key === 'Escape') setRenaming(null);
                      }}
                    />
                    <button type="button" className="small" onClick={() => void run(async () => (await p.onRename(i.id, renaming.text.trim()), setRenaming(null)))}>
                      Enregistrer
                    </button>
                    <button type="button" className="small" onClick={() => setRenaming(null)}>
                      Annuler
                    </button>
                  </>
                ) : (
                  <>
                    <span className="grow">{i.label}</span>
                    {i.count > 0 && (
                      <span className="count" title={p.countTitle}>
                        {i.count}
                      </span>
                    )}
                    {!g.readOnly && (
                      <>
                        <button type="button" className="small" onClick={() => setRenaming({ id: i.id, text: i.label })}>
                          Renommer
                        </button>
                        <button type="button" className="small danger" onClick={() => void run(() => p.onDelete(i))}>
                          Supprimer
                        </button>
                      </>
                    )}
                  </>
                )}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

interface LabelRow {
  id: string;
  labelText: string;
  usageCount?: number;
}

export function LabelsEditor() {
  const { confirmDialog } = useMessageDialog();
  const [data, setData] = useState<{ predefined: LabelRow[]; custom: LabelRow[] } | null>(null);
  const [failed, setFailed] = useState(false);
  const [resetting, setResetting] = useState(false);
  const load = useCallback(async () => {
    try {
      const r = await invoke<{ predefined?: LabelRow[]; custom?: LabelRow[] }>('custom_label_list');
      setData({ predefined: r?.predefined ?? [], custom: r?.custom ?? [] });
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  if (failed) return <div className="form-error">Impossible de charger les libellés</div>;
  if (!data) return <div className="muted">Chargement…</div>;
  const rows = (l: LabelRow[]) => l.map((x) => ({ id: x.id, label: x.labelText, count: Number(x.usageCount) || 0 }));
  return (
    <div>
      <h3>Libellés</h3>
      <ListEditor
        groups={[
          { title: 'Prédéfinis', items: rows(data.predefined), readOnly: true },
          { title: 'Personnalisés', items: rows(data.custom) },
        ]}
        placeholder="Rechercher ou ajouter un libellé"
        emptyText="Aucun libellé"
        countTitle="Photos qui portent ce libellé"
        onAdd={async (labelText) => {
          await invoke('custom_label_create', { labelText });
          await load();
        }}
        onRename={async (id, labelText) => {
          await invoke('custom_label_update', { id, labelText });
          await load();
        }}
        onDelete={async (item) => {
          const usage = await invoke<{ photoCount?: number }>('custom_label_check_usage', { id: item.id });
          const n = Number(usage?.photoCount) || 0;
          const ok = await confirmDialog({
            title: `Supprimer « ${item.label} » ?`,
            message: n > 0 ? `Il est posé sur ${n} photo(s).\n\nIl ne sera plus proposé, mais ces photos le gardent.` : '',
          });
          if (ok !== true) return;
          await invoke('custom_label_delete', { id: item.id });
          await load();
        }}
      />
      <button
        type="button"
        className="small"
        disabled={resetting}
        title="Rendre aux libellés prédéfinis leur nom d'origine"
        onClick={async () => {
          const ok = await confirmDialog({
            title: 'Rétablir les libellés prédéfinis ?',
            message: "Les libellés prédéfinis retrouvent leur nom, leur image et leur groupe d'origine.\n\nVos libellés personnalisés et ceux des photos ne changent pas.",
            confirmLabel: 'Rétablir',
            confirmKind: 'primary',
          });
          if (ok !== true) return;
          setResetting(true);
          try {
            await invoke('custom_labels_reset_predefined');
            await load();
          } finally {
            setResetting(false);
          }
        }}
      >
        {resetting ? 'Réinitialisation…' : 'Réinitialiser les prédéfinis'}
      </button>
    </div>
  );
}

export function ClassesEditor() {
  const cls = useClasses();
  const { confirmDialog } = useMessageDialog();
  const [err, setErr] = useState<string | null>(null);
  return (
    <div>
      <h3>Classes</h3>
      <div className="row">
        <label className="check">
          <input
            type="checkbox"
            role="switch"
            checked={cls.enabled}
            onChange={async (e) => {
              setErr(null);
              try {
                await cls.setEnabled(e.target.checked);
              } catch (x) {
                setErr(errorText(x));
              }
            }}
          />
          {cls.enabled ? 'Activées' : 'Désactivées'}
        </label>
        <span className="hint">Orthodontie. Réglage commun à tous les postes du cabinet.</span>
      </div>
      {err && <div className="form-error">{err}</div>}
      {cls.enabled && (
        <ListEditor
          groups={[{ title: 'Classes', items: cls.activeClasses.map((c) => ({ id: c.id, label: c.label, count: Number(c.sessionCount) || 0 })) }]}
          placeholder="Rechercher ou ajouter une classe"
          emptyText="Aucune classe"
          countTitle="Séances qui portent cette classe"
          onAdd={async (label) => void (await cls.create(label))}
          onRename={cls.rename}
          onDelete={async (item) => {
            const ok = await confirmDialog({
              title: `Supprimer « ${item.label} » ?`,
              message: item.count > 0 ? `Elle est posée sur ${item.count} séance(s).\n\nElle ne sera plus proposée, mais ces séances la gardent.` : '',
            });
            if (ok === true) await cls.delete(item.id);
          }}
        />
      )}
    </div>
  );
}
