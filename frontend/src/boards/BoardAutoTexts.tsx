// The texts a board writes by itself, drawn where the export draws them: the
// patient name (on each cell, in the header or in the footer) and the
// captions in their band at the foot of the cells. A name on a cell is
// dragged (one position for every cell); a click offers the format bar,
// whose delete button switches the feature off.
import { useRef, type PointerEvent as ReactPointerEvent } from 'react';
import { dragStarted, moveText, type TextStyle } from './boardEdit';
import type { Rect, RenderText, TextOwner } from './boardRules';
import { TextFormatBar } from './BoardTextLayer';

export type AutoKind = 'name' | 'caption';
export interface AutoSelection {
  kind: AutoKind;
  /** the position of the selected text among the board's texts */
  at: number;
}
export interface AutoStyle {
  fontSize: number;
  color: string;
  fontFamily: string | null;
}

interface Props {
  texts: RenderText[];
  owners: TextOwner[];
  /** cell rectangles in percent */
  rects: Rect[];
  /** the canvas's size on screen, px */
  size: { w: number; h: number };
  captionBackground: string | null;
  /** the name's box inside a cell (cell fractions), when names are drawn on each cell */
  nameBox: Rect | null;
  styles: Record<AutoKind, AutoStyle>;
  selected: AutoSelection | null;
  onSelect: (s: AutoSelection | null) => void;
  /** a name dragged: `done` is false while the pointer moves, true on release */
  onNameMove: (pos: { x: number; y: number }, done: boolean) => void;
  onStyle: (kind: AutoKind, patch: TextStyle) => void;
  onOff: (kind: AutoKind) => void;
}

const OFF_TITLE: Record<AutoKind, string> = { name: 'Ne plus afficher le nom du patient', caption: 'Ne plus afficher le nom des images' };

export function BoardAutoTexts({ texts, owners, rects, size, captionBackground, nameBox, styles, selected, onSelect, onNameMove, onStyle, onOff }: Props) {
  const drag = useRef<{ x: number; y: number; cell: { w: number; h: number }; box: Rect; started: boolean } | null>(null);

  const follow = (e: ReactPointerEvent, done: boolean) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.started && !dragStarted(dx, dy)) return;
    d.started = true;
    onNameMove(moveText(d.box, dx / (d.cell.w || 1), dy / (d.cell.h || 1)), done);
  };

  return (
    <>
      {owners.map((o, k) => {
        if (o.kind !== 'caption' || !rects[o.slot]) return null;
        const r = rects[o.slot];
        const t = texts[k];
        return (
          <div
            key={`band-${k}`}
            className="board-caption-band"
            data-slot={o.slot}
            style={{ left: `${r.x}%`, width: `${r.w}%`, top: `${t.y * 100}%`, height: `${t.h * 100}%`, background: captionBackground ?? 'transparent' }}
          />
        );
      })}
      {owners.map((o, k) => {
        if (o.kind === 'free') return null;
        const t = texts[k];
        const isSel = selected?.kind === o.kind && selected.at === k;
        const onCell = o.kind === 'name' && o.slot !== null && nameBox !== null && !!rects[o.slot];
        const style = styles[o.kind];
        return (
          <div
            key={`auto-${k}`}
            className={`board-text board-auto ${isSel ? 'selected' : ''} ${onCell ? '' : 'fixed'}`}
            data-auto={o.kind}
            data-slot={o.slot ?? ''}
            title={onCell ? 'Glisser pour déplacer le nom du patient' : undefined}
            style={{
              left: `${t.x * 100}%`,
              top: `${t.y * 100}%`,
              width: `${t.w * 100}%`,
              height: `${t.h * 100}%`,
              color: t.color,
              fontSize: `${Math.max(6, t.fontSize * size.h)}px`,
              fontFamily: t.fontFamily || undefined,
              justifyContent: t.align === 'left' ? 'flex-start' : t.align === 'right' ? 'flex-end' : 'center',
              textAlign: t.align as 'left' | 'center' | 'right',
            }}
          >
            <span
              className="board-text-value board-auto-value"
              onPointerDown={(e) => {
                if (e.button > 0) return;
                e.stopPropagation();
                onSelect({ kind: o.kind, at: k });
                if (!onCell || o.slot === null) return;
                const r = rects[o.slot];
                drag.current = { x: e.clientX, y: e.clientY, cell: { w: (size.w * r.w) / 100, h: (size.h * r.h) / 100 }, box: nameBox!, started: false };
                e.currentTarget.setPointerCapture?.(e.pointerId);
              }}
              onPointerMove={(e) => follow(e, false)}
              onPointerUp={(e) => {
                follow(e, true);
                drag.current = null;
              }}
              onPointerCancel={() => {
                drag.current = null;
              }}
              onClick={(e) => e.stopPropagation()}
            >
              {t.text}
            </span>
            {isSel && (
              <TextFormatBar
                fontSize={style.fontSize}
                color={style.color}
                fontFamily={style.fontFamily}
                onStyle={(patch) => onStyle(o.kind as AutoKind, patch)}
                deleteTitle={OFF_TITLE[o.kind]}
                onDelete={() => {
                  onSelect(null);
                  onOff(o.kind as AutoKind);
                }}
              />
            )}
          </div>
        );
      })}
    </>
  );
}
