/// <reference types="vitest" />
// Build of the page: the index page with its entry module, the application
// module loaded on demand, and the static files the shell embeds, with
// "config.json" holding the central-service origins of this build
// (OSTREL_CENTRAL_URL and OSTREL_CENTRAL_WS_URL, else the production
// origins). The splash page (splashscreen.html) is made by the shell's
// embedding step, with its version and inline logo. The face landmarker's
// WebAssembly runtime is copied from its npm package under "mediapipe/wasm/"
// and its model from models/ as "mediapipe/face_landmarker.task". The image
// library canvas-plus is its pinned browser build, copied from
// third_party/canvas-plus as "js/canvas-plus.js".
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

const here = import.meta.dirname ?? process.cwd();
const pkg = JSON.parse(readFileSync(resolve(here, 'package.json'), 'utf8')) as { version: string };

export const DEFAULT_BACKEND_URL = 'https://api.ostrel.io';
export const DEFAULT_WEBSOCKET_URL = 'wss://ws.ostrel.io';

function staticPages(): Plugin {
  return {
    name: 'ostrel-static-pages',
    apply: 'build',
    generateBundle() {
      const config = {
        VITE_BACKEND_URL: process.env.OSTREL_CENTRAL_URL || DEFAULT_BACKEND_URL,
        VITE_WEBSOCKET_URL: process.env.OSTREL_CENTRAL_WS_URL || DEFAULT_WEBSOCKET_URL,
      };
      this.emitFile({ type: 'asset', fileName: 'config.json', source: JSON.stringify(config) });
    },
  };
}

// The face landmarker's files: its runtime, which it loads from
// "/mediapipe/wasm" (the loader and WebAssembly of each build the pinned
// package provides, SIMD and without SIMD; the landmarker picks one itself),
// and its model bundle, which ships with the program in models/ at the top
// of the source tree.
export const LANDMARKER_RUNTIME = [
  'vision_wasm_internal.js',
  'vision_wasm_internal.wasm',
  'vision_wasm_nosimd_internal.js',
  'vision_wasm_nosimd_internal.wasm',
];
export const LANDMARKER_MODEL_FILE = resolve(here, '..', 'models', 'face_landmarker.task');

function landmarkerFiles(): Plugin {
  const pkgDir = dirname(createRequire(resolve(here, 'package.json')).resolve('@mediapipe/tasks-vision'));
  return {
    name: 'ostrel-landmarker-files',
    apply: 'build',
    generateBundle() {
      for (const name of LANDMARKER_RUNTIME)
        this.emitFile({ type: 'asset', fileName: `mediapipe/wasm/${name}`, source: readFileSync(resolve(pkgDir, 'wasm', name)) });
      this.emitFile({ type: 'asset', fileName: 'mediapipe/face_landmarker.task', source: readFileSync(LANDMARKER_MODEL_FILE) });
    },
  };
}

// The prebuilt browser build of canvas-plus (its npm tree is installed by
// scripts/setup from its lock file, install scripts off).
export const CANVAS_PLUS_FILE = resolve(here, '..', 'third_party', 'canvas-plus', 'node_modules', 'pixl-canvas-plus', 'canvas-plus.js');

function canvasPlus(): Plugin {
  return {
    name: 'ostrel-canvas-plus',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'js/canvas-plus.js', source: readFileSync(CANVAS_PLUS_FILE) });
    },
  };
}

// Roboto Regular comes from the Debian package fonts-roboto-unhinted.
const ROBOTO_DIR = '/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF';

export default defineConfig({
  plugins: [react(), staticPages(), landmarkerFiles(), canvasPlus()],
  resolve: { alias: { '@roboto': ROBOTO_DIR } },
  define: {
    __OSTREL_VERSION__: JSON.stringify(pkg.version),
    __OSTREL_DEMO_EMAIL__: JSON.stringify(process.env.OSTREL_DEMO_EMAIL || 'demo@ostrel.io'),
    __OSTREL_BUILTIN_BACKEND_URL__: JSON.stringify(process.env.OSTREL_CENTRAL_URL || DEFAULT_BACKEND_URL),
    __OSTREL_BUILTIN_WEBSOCKET_URL__: JSON.stringify(process.env.OSTREL_CENTRAL_WS_URL || DEFAULT_WEBSOCKET_URL),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari15',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The page is served from the program's own memory, not over a network:
    // the web's 500 kB advice for a chunk does not apply; 1.5 MB still
    // flags a bundle that grew by accident.
    chunkSizeWarningLimit: 1536,
    rollupOptions: {
      input: resolve(here, 'index.html'),
      output: {
        entryFileNames: 'assets/main-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) =>
          info.names?.some((n) => n.endsWith('.css')) && info.names.some((n) => n.startsWith('index'))
            ? 'assets/main-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // A test waits up to 5 s for one thing to show (tests/setup.ts); its own
    // budget must hold a few such waits on a loaded machine, not one.
    testTimeout: 20_000,
    onConsoleLog: () => false,
    pool: 'forks',
    poolOptions: { forks: { minForks: 1, maxForks: 2 } },
  },
});
