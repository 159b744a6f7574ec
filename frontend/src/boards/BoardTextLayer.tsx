// The free texts over the board: moved by dragging, resized by their corner,
// edited by double click (Escape cancels), and the format bar of the
// selected one (size, colour, font, delete).
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { FONT_CHOICES } from '../export/rules';
import { dragStarted, fontSizeFromPercent, moveText, resizeText, type TextStyle } from './boardEdit';
import type { BoardText, Rect } from './boardRules';

interface Props {
  texts: BoardText[];
  /** cell rectangles in percent, for texts tied to a cell */
  rects: Rect[];
  /** the canvas's size on screen, px */
  size: { w: number; h: number };
  selected: string | null;
  onSelect: (id: string | null) => void;
  onBox: (id: string, box: Partial<Pick<BoardText, 'x' | 'y' | 'w' | 'h'>>) => void;
  onText: (id: string, text: string) => void;
  onStyle: (id: string, patch: TextStyle) => void;
  onDelete: (id: string) => void;
  /** a move or resize ended (the click that follows is not a click on the board) */
  onDragEnd?: () => void;
}

/** The frame of a text in percent of the board: the board, or its cell. */
function frameOf(t: BoardText, rects: Rect[]): Rect {
  return t.slot !== undefined && t.slot !== null && rects[t.slot] ? rects[t.slot] : { x: 0, y: 0, w: 100, h: 100 };
}

export function BoardTextLayer({ texts, rects, size, selected, onSelect, onBox, onText, onStyle, onDelete, onDragEnd }: Props) {
  const [editing, setEditing] = useState<{ id: string; draft: string } | null>(null);
  const drag = useRef<{ id: string; kind: 'move' | 'resize'; x: number; y: number; box: BoardText; started: boolean } | null>(null);

  const start = (e: ReactPointerEvent, t: BoardText, kind: 'move' | 'resize') => {
    if (e.button !== 0 || editing?.id === t.id) return;
    e.stopPropagation();
    onSelect(t.id);
    drag.current = { id: t.id, kind, x: e.clientX, y: e.clientY, box: t, started: kind === 'resize' };
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
  };
  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    place(d, e);
  };
  // The box follows the pointer from where the drag started; the release places it too,
  // since the last moves before it may not have been delivered.
  const place = (d: NonNullable<typeof drag.current>, e: ReactPointerEvent) => {
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.started && !dragStarted(dx, dy)) return;
    d.started = true;
    const f = frameOf(d.box, rects);
    const fw = (size.w * f.w) / 100 || 1;
    const fh = (size.h * f.h) / 100 || 1;
    onBox(d.id, d.kind === 'move' ? moveText(d.box, dx / fw, dy / fh) : resizeText(d.box, dx / fw, dy / fh));
  };
  const end = (e: ReactPointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (d && e.type === 'pointerup') place(d, e);
    if (d?.started) onDragEnd?.();
  };
  const commit = () => {
    if (editing) onText(editing.id, editing.draft);
    setEditing(null);
  };

  return (
    <>
      {texts.map((t) => {
        const f = frameOf(t, rects);
        const left = f.x + t.x * f.w;
        const top = f.y + t.y * f.h;
        const isSel = selected === t.id;
        return (
          <div
            key={t.id}
            className={`board-text ${isSel ? 'selected' : ''}`}
            data-text-id={t.id}
            style={{
              left: `${left}%`,
              top: `${top}%`,
              width: `${t.w * f.w}%`,
              height: `${t.h * f.h}%`,
              color: t.color ?? '#ffffff',
              fontSize: `${Math.max(6, (t.fontSize ?? 0.06) * size.h)}px`,
              fontFamily: t.fontFamily || undefined,
              justifyContent: t.align === 'left' ? 'flex-start' : t.align === 'right' ? 'flex-end' : 'center',
              textAlign: t.align ?? 'center',
            }}
            onPointerDown={(e) => start(e, t, 'move')}
            onPointerMove={move}
            onPointerUp={end}
            onPointerCancel={end}
            onClick={(e) => e.stopPropagation()}
            onDoubleClick={() => setEditing({ id: t.id, draft: t.text })}
          >
            {editing?.id === t.id ? (
              <input
                className="board-text-input"
                aria-label="Texte de la zone"
                autoFocus
                value={editing.draft}
                onFocus={(e) => e.currentTarget.select()}
                onChange={(e) => setEditing({ id: t.id, draft: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') commit();
                  if (e.key === 'Escape') {
                    e.stopPropagation();
                    setEditing(null);
                  }
                }}
                onBlur={commit}
              />
            ) : (
              <span className="board-text-value">{t.text}</span>
            )}
            {isSel && editing?.id !== t.id && (
              <>
                <span className="board-text-handle" aria-label="Redimensionner le texte" onPointerDown={(e) => start(e, t, 'resize')} onPointerMove={move} onPointerUp={end} onPointerCancel={end} />
                <TextFormatBar
                  fontSize={t.fontSize ?? 0.06}
                  color={t.color ?? '#ffffff'}
                  fontFamily={t.fontFamily ?? null}
                  onStyle={(patch) => onStyle(t.id, patch)}
                  deleteTitle="Supprimer la zone de texte"
                  onDelete={() => onDelete(t.id)}
                />
              </>
            )}
          </div>
        );
      })}
    </>
  );
}

/** The format bar of a text on the board: size (2 to 20 %), colour, font, and its delete button. */
export function TextFormatBar({
  fontSize,
  color,
  fontFamily,
  onStyle,
  deleteTitle,
  onDelete,
}: {
  fontSize: number;
  color: string;
  fontFamily: string | null;
  onStyle: (patch: TextStyle) => void;
  deleteTitle: string;
  onDelete: () => void;
}) {
  return (
    <div className="board-text-bar" role="toolbar" aria-label="Format du texte" onPointerDown={(e) => e.stopPropagation()} onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      <label>
        Taille
        <input
          type="number"
          aria-label="Taille du texte"
          min={2}
          max={20}
          step={0.5}
          value={Math.round(fontSize * 1000) / 10}
          onChange={(e) => e.target.value !== '' && onStyle({ fontSize: fontSizeFromPercent(Number(e.target.value)) })}
        />
        %
      </label>
      <input type="color" aria-label="Couleur du texte" value={color} onChange={(e) => onStyle({ color: e.target.value })} />
      <select aria-label="Police du texte" value={fontFamily ?? ''} onChange={(e) => onStyle({ fontFamily: e.target.value || null })}>
        {FONT_CHOICES.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      <button type="button" title={deleteTitle} aria-label={deleteTitle} onClick={onDelete}>
        ×
      </button>
    </div>
  );
}
