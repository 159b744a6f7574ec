// Shown over the viewer while another photo's proxy is being regenerated.
import { Loader2 } from 'lucide-react';
import './pipeline.css';

export function ProxyOverlay({ show }: { show: boolean }) {
  if (!show) return null;
  return (
    <div className="pl-overlay" role="status" aria-live="polite">
      <Loader2 size={28} className="pl-spin" aria-hidden />
      <span>Régénération du proxy…</span>
    </div>
  );
}
