// The session screen's header: return buttons, the patient, the session
// title and specialty, history buttons, comparison and the right-hand actions.
// It folds what it must to fit its width (rules/headerFit.ts): the comparison
// buttons into the menu "Comparaison", then labels into icons; the title is
// shortened with an ellipsis, never below its least width.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { ArrowLeft, ChevronDown, Columns2, GitCompareArrows, Images, LayoutGrid, Redo2, RotateCcw, Send, Share2, Trash2, Undo2 } from 'lucide-react';
import { errorText, invoke } from '../foundation/bridge';
import { logger } from '../foundation/logger';
import { Avatar } from '../profilePicture/Avatar';
import { mapPatient } from '../patient/patientService';
import { ClassesTag } from '../specialties/ClassPicker';
import { useSpecialites } from '../specialties/hooks';
import { useDismiss } from '../shared/useDismiss';
import { QuickPresets } from '../shared/QuickPresets';
import { presetScenario } from '../patient/SessionDialog';
import { useShootingScenarios } from './capture/ScenarioViews';
import { FloatingPopover } from '../shared/FloatingPopover';
import { useHoverMenu } from '../shared/useHoverMenu';
import { headerPatient } from './sessionText';
import { HEADER_FIT_START, headerFitStep, headerFoldClasses, headerFolds, headerMeasure, titleLeastWidth, type HeaderFit } from './rules/headerFit';

interface Props {
  patientId: string | null;
  /** The session's own patient (not the library's): the name is read from the record. */
  sessionPatient?: boolean;
  patientName: string | null;
  /** The patient's names as the opening screen knew them, shown until the record is read. */
  patientNames?: { nom?: string | null; prenom?: string | null } | null;
  title: string;
  onTitleSave: (title: string) => Promise<boolean>;
  sessionId: string | null;
  specialtyId: string | null;
  onSpecialtyChange: (id: string | null) => void;
  /** The quick-session choice of the specialty chip. */
  onQuickSession?: (c: QuickSessionChoice) => void;
  libraryReturnLabel: string | null;
  onReturnToLibrary?: () => void;
  onBack: () => void;
  zoomControl?: ReactNode;
  /** The viewer's tool buttons (crop, straighten, orientation, drawing, healing). */
  toolbar?: ReactNode;
  /** Buttons added to the comparison group ("Superposition"). */
  comparisonButtons?: ReactNode;
  /** The superposition is on (the "Comparaison" menu shows it as chosen). */
  comparisonOn?: boolean;
  /** Buttons on the right before the trash ("Images de référence (R)"). */
  rightButtons?: ReactNode;
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  onReset: () => void;
  beforeAfter: boolean;
  onBeforeAfter: () => void;
  canBeforeAfter: boolean;
  scenarioAvailable: boolean;
  scenarioMode: boolean;
  onScenarioMode: () => void;
  onTrash: () => void;
  displayedCount: number;
  onExport: () => void;
  /** The tablet entry of the share menu and the share button's dot. */
  tablet?: { entry: ReactNode; dot: ReactNode };
  /** "Envoyer au laboratoire": the lab e-mail of the shown photos. */
  onLab?: () => void;
  /** "Envoyer à un confrère": the shown photos sent as a case (when sending is offered). */
  onColleague?: () => void;
  captureBadge?: string | null;
  /** The practice-software send button, when this workstation has a target for the patient. */
  push?: { label: string; count: number; sending: boolean; onSend: () => void } | null;
  hidden?: boolean;
}

const MAX_TITLE = 100;
/** The share menu closes this long after the pointer left it. */
const SHARE_MENU_CLOSE_MS = 200;

function TitleField({ title, onSave }: { title: string; onSave: (t: string) => Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(title);
  const cancelled = useRef(false);
  useEffect(() => setText(title), [title]);
  const commit = async () => {
    setEditing(false);
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    const t = text.trim();
    if (t === title.trim()) {
      setText(title);
      return;
    }
    if (!(await onSave(t))) setText(title);
  };
  if (!editing)
    return (
      <button type="button" className="se-title" data-header-title title="Modifier le titre" onClick={() => setEditing(true)}>
        {title || 'Séance'}
      </button>
    );
  return (
    <input
      className="se-title-input"
      autoFocus
      value={text}
      maxLength={MAX_TITLE}
      placeholder="Titre de la séance"
      onChange={(e) => setText(e.target.value.slice(0, MAX_TITLE))}
      onBlur={() => void commit()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
        else if (e.key === 'Escape') {
          cancelled.current = true;
          setText(title);
          (e.target as HTMLInputElement).blur();
        }
      }}
    />
  );
}

/** A quick session: its title, specialty and (when the choice names one) scenario in one pick. */
export interface QuickSessionChoice {
  title: string;
  specialtyId: string;
  scenarioId: string | null;
}

function SpecialtyChip({ specialtyId, onChange, onQuick }: { specialtyId: string | null; onChange: (id: string | null) => void; onQuick?: (c: QuickSessionChoice) => void }) {
  const { specialities } = useSpecialites();
  const { scenarios } = useShootingScenarios();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss([anchor, box], close, open);
  const current = specialities.find((s) => s.id === specialtyId);
  return (
    <>
      <button ref={anchor} type="button" className="tag se-spec" style={current?.color ? { borderColor: current.color } : undefined} onClick={() => setOpen(!open)}>
        {current?.label ?? 'Spécialité'}
      </button>
      {open && (
        <FloatingPopover anchor={anchor} boxRef={box} className="popover se-menu" role="menu" testId="session-specialty-menu">
          {onQuick && (
            <div className="se-quick">
              <QuickPresets
                specialities={specialities}
                disabled={(s) => !s}
                title={(p, s) => (s ? `Renommer la séance « ${p.label} » et passer la spécialité en ${p.specialty}` : `Spécialité « ${p.specialty} » introuvable dans le cabinet`)}
                onPick={(p, s) => {
                  if (!s) return;
                  setOpen(false);
                  onQuick({ title: p.label, specialtyId: s.id, scenarioId: presetScenario(scenarios, p.scenarioId)?.id ?? null });
                }}
              />
            </div>
          )}
          {specialities.map((s) => (
            <button
              key={s.id}
              type="button"
              role="menuitem"
              className={s.id === specialtyId ? 'selected' : ''}
              onClick={() => {
                setOpen(false);
                if (s.id !== specialtyId) onChange(s.id);
              }}
            >
              {s.label}
            </button>
          ))}
        </FloatingPopover>
      )}
    </>
  );
}

/** The patient's record as the header shows it: the picture and the name's parts. */
function useHeaderPatient(patientId: string | null) {
  const [rec, setRec] = useState<{ id: string; nom: string; prenom: string; path: string | null; version: number | null } | null>(null);
  useEffect(() => {
    if (!patientId) return;
    let cancelled = false;
    invoke<Record<string, unknown> | null>('patient_get', { id: patientId }).then(
      (p) => {
        if (cancelled || !p) return;
        const m = mapPatient(p);
        setRec({ id: patientId, nom: m.nom, prenom: m.prenom, path: m.profilPicturePath ?? null, version: m.profilVersion ?? null });
      },
      (e: unknown) => logger.warn('[SessionEditor] patient illisible :', errorText(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [patientId]);
  return rec && rec.id === patientId ? rec : null;
}

function ShareMenu({ count, onExport, onLab, onColleague, tablet }: { count: number; onExport: () => void; onLab?: () => void; onColleague?: () => void; tablet?: { entry: ReactNode; dot: ReactNode } }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const menu = useHoverMenu([anchor, box], SHARE_MENU_CLOSE_MS);
  return (
    <>
      <button ref={anchor} type="button" className="se-share" aria-haspopup="menu" aria-expanded={menu.open} {...menu.anchor}>
        <Share2 size={15} /> Partager{count > 0 ? ` (${count})` : ''}
        {tablet?.dot}
      </button>
      {menu.open && (
        <FloatingPopover anchor={anchor} boxRef={box} align="right" className="popover se-menu" role="menu" testId="share-menu" {...menu.panel}>
          <button type="button" role="menuitem" onClick={onExport} disabled={count === 0}>
            Exporter
          </button>
          {tablet?.entry}
          {onLab && (
            <button type="button" role="menuitem" onClick={onLab} disabled={count === 0}>
              Envoyer au laboratoire <span className="muted">Par e-mail, photos jointes</span>
            </button>
          )}
          {onColleague && (
            <button type="button" role="menuitem" onClick={onColleague} disabled={count === 0}>
              Envoyer à un confrère <span className="muted">Par code, photos d'origine</span>
            </button>
          )}
        </FloatingPopover>
      )}
    </>
  );
}

const COMPARISON_TITLE = 'Comparaison : Avant/après, Superposition, Mode scénario';

/** The comparison buttons gathered in one menu when the header is narrow. */
function ComparisonMenu({ active, children }: { active: boolean; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss([anchor, box], close, open);
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className={`se-comparison${active ? ' selected' : ''}`}
        title={COMPARISON_TITLE}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <GitCompareArrows size={15} /> Comparaison <ChevronDown size={13} />
      </button>
      {open && (
        // A choice closes the menu once the button has acted.
        <FloatingPopover
          anchor={anchor}
          boxRef={box}
          className="popover se-menu se-comparison-menu"
          role="menu"
          testId="comparison-menu"
          onClick={(e) => {
            if ((e.target as HTMLElement).closest('button:not(:disabled)')) setOpen(false);
          }}
        >
          {children}
        </FloatingPopover>
      )}
    </>
  );
}

/** What the header holds, the same however it folds: the texts and buttons outside the comparison, and how many comparison buttons. */
function headerContent(el: HTMLElement, comparisonButtons: number): string {
  let buttons = 0;
  let text = '';
  for (const child of Array.from(el.children)) {
    if (child.classList.contains('se-comparison-group') || child.classList.contains('se-comparison')) continue;
    buttons += child.matches('button, input, .tag') ? 1 : 0;
    buttons += child.querySelectorAll('button, input, .tag').length;
    text += `${child.textContent ?? ''}|`;
  }
  return `${comparisonButtons}|${buttons}|${text}`;
}

/**
 * The header's fold level, measured after each render whose content or width
 * changed: a few passes may follow one another before the frame is painted
 * (a level whose width is not known yet is laid out to be measured). What its
 * parts show once their own data arrives (the specialty chip, the classes,
 * a badge) changes its content without a render of the header: the header
 * watches its whole content for that, not only the widths of its box and of
 * its free room, which stay the same once nothing is free (a late label then
 * ran past the window's edge). `data-fold-settled` names the width at which
 * the last measure kept the level: the header has settled there.
 */
function useHeaderFit(header: RefObject<HTMLElement>, spacer: RefObject<HTMLElement>, shown: boolean, comparisonButtons: number): number {
  const [fit, setFit] = useState<HeaderFit>(HEADER_FIT_START);
  const [resized, setResized] = useState(0);
  const seen = useRef<string | null>(null);
  const passes = useRef({ count: 0, frame: 0 });
  useLayoutEffect(() => {
    const el = header.current;
    const gap = spacer.current;
    if (!el || !gap) return;
    // What the content is at this level and size: unchanged, nothing to measure (read without laying the page out).
    const content = headerContent(el, comparisonButtons);
    const signature = `${fit.level}|${resized}|${content}`;
    if (signature === seen.current) return;
    seen.current = signature;
    // Not laid out (no width yet): nothing to fold.
    if (el.clientWidth === 0) return;
    const title = el.querySelector<HTMLElement>('[data-header-title]');
    if (title) {
      title.style.minWidth = '0px';
      title.style.minWidth = `${titleLeastWidth(title.scrollWidth)}px`;
    }
    const next = headerFitStep(fit, headerMeasure({
      clientWidth: el.clientWidth,
      scrollWidth: el.scrollWidth,
      spacerWidth: gap.offsetWidth,
      titleWhole: title?.scrollWidth ?? 0,
      titleNow: title?.offsetWidth ?? 0,
      content,
    }));
    if (next.level === fit.level) el.dataset.foldSettled = String(el.clientWidth);
    else delete el.dataset.foldSettled;
    // Never more than a few changes in one frame, whatever the measures say.
    const p = passes.current;
    if (next.level !== fit.level) {
      if (!p.frame) p.frame = requestAnimationFrame(() => (passes.current = { count: 0, frame: 0 }));
      p.count += 1;
      if (p.count > 16) return;
    }
    setFit(next);
  });
  useEffect(() => {
    const el = header.current;
    if (!el) return undefined;
    const again = () => setResized((n) => n + 1);
    // The header's width, and the spacer's: what the content takes changed (a font, an image).
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(again) : null;
    ro?.observe(el);
    if (spacer.current) ro?.observe(spacer.current);
    // Texts and elements its parts show later (their data arrived), however much room is left.
    const mo = typeof MutationObserver === 'function' ? new MutationObserver(again) : null;
    mo?.observe(el, { childList: true, subtree: true, characterData: true });
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    fonts?.addEventListener?.('loadingdone', again);
    return () => {
      ro?.disconnect();
      mo?.disconnect();
      fonts?.removeEventListener?.('loadingdone', again);
    };
  }, [header, spacer, shown]);
  return fit.level;
}

export function SessionHeader(p: Props) {
  const patient = useHeaderPatient(p.patientId);
  const header = useRef<HTMLElement>(null);
  const spacer = useRef<HTMLDivElement>(null);
  const level = useHeaderFit(header, spacer, !p.hidden, p.scenarioAvailable ? 3 : 2);
  if (p.hidden) return null;
  const folds = headerFolds(level);
  const shown = headerPatient(p.patientId && p.sessionPatient ? patient : null, p.patientId ? (p.patientNames ?? null) : null, p.patientName);
  const name = shown.name;
  const comparison = (
    <>
      <button type="button" className={p.beforeAfter ? 'selected' : ''} title="Comparer Avant/Après (B)" disabled={!p.canBeforeAfter} onClick={p.onBeforeAfter}>
        <Columns2 size={15} /> Avant/après
      </button>
      {p.comparisonButtons}
      {p.scenarioAvailable && (
        <button type="button" className={p.scenarioMode ? 'selected' : ''} title={p.scenarioMode ? 'Quitter le mode scénario' : 'Mode scénario : slots de prise de vue'} onClick={p.onScenarioMode}>
          <LayoutGrid size={15} /> Mode scénario
        </button>
      )}
    </>
  );
  return (
    <header
      ref={header}
      className={`se-header ${headerFoldClasses(folds)}`.trim()}
      data-fold-level={level}
    >
      {p.libraryReturnLabel && p.onReturnToLibrary && (
        <button
          type="button"
          className="se-return"
          title={`${p.libraryReturnLabel}, avec les mêmes filtres et la même photo`}
          aria-label={p.libraryReturnLabel}
          onClick={p.onReturnToLibrary}
        >
          <Images size={15} /> {p.libraryReturnLabel}
        </button>
      )}
      <button type="button" className="icon-btn" title="Retour à la liste des séances" aria-label="Retour à la liste des séances" onClick={p.onBack}>
        <ArrowLeft size={18} />
      </button>
      {p.patientId && <Avatar patientId={p.patientId} path={patient?.path ?? null} version={patient?.version ?? null} initials={shown.initials} size={32} />}
      <span className="se-patient" data-testid="session-patient-name" title={name}>
        {name}
      </span>
      {p.sessionId ? (
        <TitleField title={p.title} onSave={p.onTitleSave} />
      ) : (
        <span className="se-title static" data-header-title title={p.title}>
          {p.title}
        </span>
      )}
      {p.sessionId && <SpecialtyChip specialtyId={p.specialtyId} onChange={p.onSpecialtyChange} onQuick={p.onQuickSession} />}
      {p.sessionId && <ClassesTag sessionId={p.sessionId} />}
      <div className="se-spacer" ref={spacer} />
      {p.zoomControl}
      {p.toolbar && <div className="se-group se-toolbar">{p.toolbar}</div>}
      <div className="se-group">
        <button type="button" className="icon-btn" title="Annuler (Ctrl+Z)" aria-label="Annuler (Ctrl+Z)" disabled={!p.canUndo} onClick={p.onUndo}>
          <Undo2 size={17} />
        </button>
        <button type="button" className="icon-btn" title="Refaire (Ctrl+Y)" aria-label="Refaire (Ctrl+Y)" disabled={!p.canRedo} onClick={p.onRedo}>
          <Redo2 size={17} />
        </button>
        <button type="button" className="icon-btn" title="Réinitialiser tous les ajustements" aria-label="Réinitialiser tous les ajustements" onClick={p.onReset}>
          <RotateCcw size={17} />
        </button>
      </div>
      {folds.comparisonMenu ? (
        <ComparisonMenu active={p.beforeAfter || p.scenarioMode || !!p.comparisonOn}>{comparison}</ComparisonMenu>
      ) : (
        <div className="se-group se-comparison-group">{comparison}</div>
      )}
      {p.captureBadge && (
        <span className="se-capture-badge" title="Une séance de capture est en cours en arrière-plan — les nouvelles photos arrivent automatiquement">
          Capture active<span className="se-badge-method"> · {p.captureBadge}</span>
        </span>
      )}
      <div className="se-group se-right">
        {p.rightButtons}
        <button type="button" title="Ouvrir la corbeille" onClick={p.onTrash}>
          <Trash2 size={15} /> Corbeille
        </button>
      </div>
      {p.push && (
        <button
          type="button"
          className="se-push"
          title={p.push.sending ? `Envoi vers ${p.push.label} en cours…` : `Envoyer vers ${p.push.label} (logiciel de gestion)`}
          disabled={p.push.sending || p.push.count === 0}
          onClick={p.push.onSend}
        >
          <Send size={15} /> {p.push.sending ? 'Envoi…' : `${p.push.label} (${p.push.count})`}
        </button>
      )}
      <ShareMenu count={p.displayedCount} onExport={p.onExport} onLab={p.onLab} onColleague={p.onColleague} tablet={p.tablet} />
    </header>
  );
}
