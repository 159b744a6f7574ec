// Entry module: global error reporting first, then the start sequence —
// runtime configuration, bounded GPU initialisation, crash check, the
// application under its error boundary, and the splash goes away.
import './main.css';
import { installGlobalErrorReporting, checkCrash } from './foundation/diagnostics';
import { invoke } from './foundation/bridge';
import { loadConfig, loadLocalOverride, setRuntimeConfig } from './foundation/config';
import { StrictMode, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './foundation/ErrorBoundary';

installGlobalErrorReporting();

export const GPU_INIT_TIMEOUT_MS = 15_000;

export function withTimeout<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const t = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([p, t]).finally(() => clearTimeout(timer));
}

async function start(): Promise<void> {
  const config = { ...(await loadConfig()), ...(await loadLocalOverride()) };
  setRuntimeConfig(config);
  console.log('Loaded config:', config);

  console.log('[Init] Initialisation du GPU...');
  try {
    await withTimeout(invoke('init_gpu'), GPU_INIT_TIMEOUT_MS, 'init_gpu timeout');
    console.log('[GPU] GPU initialisé avec succès');
  } catch (e) {
    console.warn('[GPU] Initialization failed or timed out, will initialize on first use:', e);
  }

  checkCrash();

  const { default: App } = await import('./app/App');
  const rootEl = document.getElementById('root');
  if (rootEl) {
    createRoot(rootEl).render(createElement(StrictMode, null, createElement(ErrorBoundary, null, createElement(App))));
  }

  await new Promise((r) => setTimeout(r, 50));
  try {
    await invoke('close_splashscreen');
    console.log('[Init] Splashscreen fermé, interface affichée');
  } catch (e) {
    console.warn('[Init] Erreur fermeture splashscreen:', e);
  }
}

void start();
