declare const __OSTREL_VERSION__: string;
declare const __OSTREL_DEMO_EMAIL__: string;
declare const __OSTREL_BUILTIN_BACKEND_URL__: string;
declare const __OSTREL_BUILTIN_WEBSOCKET_URL__: string;
