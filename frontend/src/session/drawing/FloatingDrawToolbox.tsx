// The drawing tools floating at the top of the screen in fullscreen: shown
// when the pointer comes near the top, hidden 2 s after it leaves (kept while
// hovered); "d" pins or unpins it.
import { useEffect, useRef, useState } from 'react';
import { isEditableTarget, modalOpen } from '../../app/ui/modalStack';
import { PANEL_TOOLS, type PanelTool } from './DrawingPanel';
import './drawing.css';

/** The box appears when the pointer is this close to the top of the window. */
export const TOOLBOX_REVEAL_PX = 80;
export const TOOLBOX_HIDE_MS = 2000;

const TITLES: Record<PanelTool, string> = {
  pan: "Main — déplacer l'image (Échap)",
  line: 'Ligne',
  circle: 'Cercle',
  rectangle: 'Rectangle',
  pencil: 'Crayon',
  eraser: 'Gomme',
};

interface Props {
  tool: PanelTool;
  onTool: (t: PanelTool) => void;
}

export function FloatingDrawToolbox({ tool, onTool }: Props) {
  const [near, setNear] = useState(false);
  const [pinned, setPinned] = useState(false);
  const hovered = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const stop = () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    const onMove = (e: PointerEvent) => {
      if (e.clientY <= TOOLBOX_REVEAL_PX || hovered.current) {
        stop();
        setNear(true);
      } else if (!timer.current) {
        timer.current = setTimeout(() => {
          timer.current = null;
          if (!hovered.current) setNear(false);
        }, TOOLBOX_HIDE_MS);
      }
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'd' && e.key !== 'D') return;
      if (e.ctrlKey || e.metaKey || e.altKey || modalOpen() || isEditableTarget(e.target)) return;
      e.preventDefault();
      setPinned((p) => !p);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('keydown', onKey);
    return () => {
      stop();
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const shown = pinned || near;
  return (
    <div
      className={`dr-floating${shown ? ' dr-floating-on' : ''}`}
      role="toolbar"
      aria-label="Outils de dessin"
      aria-hidden={!shown}
      data-testid="drawing-toolbox"
      data-pinned={pinned ? 'true' : 'false'}
      onPointerEnter={() => {
        hovered.current = true;
        setNear(true);
      }}
      onPointerLeave={() => {
        hovered.current = false;
      }}
    >
      {PANEL_TOOLS.map((t) => {
        const Icon = t.icon;
        return (
          <button
            key={t.id}
            type="button"
            className={`dr-tool${tool === t.id ? ' dr-tool-on' : ''}`}
            title={TITLES[t.id]}
            aria-pressed={tool === t.id}
            tabIndex={shown ? 0 : -1}
            onClick={() => onTool(t.id)}
          >
            <Icon size={18} aria-hidden />
          </button>
        );
      })}
    </div>
  );
}
