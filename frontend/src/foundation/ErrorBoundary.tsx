import { Component, type ErrorInfo, type ReactNode } from 'react';
import { boundaryReport, cutReport, reportError } from './diagnostics';

interface State {
  error: unknown;
  failed: boolean;
}

/** Catches render failures of the application and shows a reload screen. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const report = boundaryReport(error, info.componentStack);
    try {
      console.error(report);
    } catch {
      /* ignored */
    }
    reportError(cutReport(report));
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div
        role="alert"
        style={{
          minHeight: '100vh',
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          justifyContent: 'center',
          gap: 16,
          background: '#070707',
          color: '#e5e5e5',
          fontFamily: 'system-ui, -apple-system, sans-serif',
          padding: 32,
          boxSizing: 'border-box',
          textAlign: 'center',
        }}
      >
        <div style={{ fontSize: 40 }}>⚠️</div>
        <div style={{ fontSize: 18, fontWeight: 600 }}>Une erreur inattendue s'est produite</div>
        <div style={{ fontSize: 13, color: '#9a9a9a', maxWidth: 560 }}>
          L'incident a été enregistré dans le journal de l'application. Vos photos et votre catalogue ne sont pas affectés.
        </div>
        <button
          type="button"
          onClick={() => window.location.reload()}
          style={{ marginTop: 8, padding: '10px 24px', borderRadius: 8, fontSize: 14 }}
        >
          Recharger l'application
        </button>
      </div>
    );
  }
}
