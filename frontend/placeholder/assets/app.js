// Placeholder front end: shows that the page reaches the back end (commands,
// events, facilities) until the React application replaces it.
const ostrel = window.__OSTREL__;
const root = document.getElementById('root');

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  Object.entries(attrs || {}).forEach(([k, v]) => (k === 'onclick' ? (e.onclick = v) : e.setAttribute(k, v)));
  children.forEach((c) => e.append(c));
  return e;
}

const results = el('pre', { id: 'results' });
const events = el('pre', { id: 'events' });

function show(target, cls, text) {
  const line = el('div', { class: cls }, text);
  target.prepend(line);
}

async function call(cmd, args) {
  try {
    const r = await ostrel.invoke(cmd, args || {});
    show(results, 'ok', `${cmd} → ${JSON.stringify(r)}`);
    return r;
  } catch (e) {
    show(results, 'err', `${cmd} ✗ ${e}`);
    return undefined;
  }
}

root.append(
  el('div', { class: 'shell' },
    el('h1', {}, 'Ostrel'),
    el('div', { class: 'sub', id: 'version' }, 'Interface provisoire'),
    el('div', { class: 'panel' },
      el('h2', {}, 'Commandes'),
      el('button', { onclick: () => call('get_startup_deeplink') }, 'get_startup_deeplink'),
      el('button', { onclick: () => call('perf_take') }, 'perf_take'),
      el('button', { onclick: () => call('get_gpu_status') }, 'get_gpu_status'),
      el('button', { onclick: () => call('nope') }, 'nope'),
      results),
    el('div', { class: 'panel' }, el('h2', {}, 'Événements'), events)));

['deep-link://new-url', 'envoi:fichier-ouvert', 'macos-native-fullscreen', 'store://change'].forEach((name) =>
  ostrel.event.listen(name, (e) => show(events, 'ok', `${e.event} ${JSON.stringify(e.payload)}`)));

ostrel.app.getVersion().then((v) => {
  document.getElementById('version').textContent = `Interface provisoire — version ${v}`;
});

// Start sequence: GPU initialisation (bounded), then the splash goes away.
(async () => {
  const timeout = new Promise((_, reject) => setTimeout(() => reject('init_gpu timeout'), 15000));
  try {
    await Promise.race([ostrel.invoke('init_gpu', {}), timeout]);
    console.log('[GPU] GPU initialisé avec succès');
  } catch (e) {
    console.warn('[GPU] Initialization failed or timed out, will initialize on first use:', e);
  }
  await new Promise((r) => setTimeout(r, 50));
  try {
    await ostrel.invoke('close_splashscreen', {});
    console.log('[Init] Splashscreen fermé, interface affichée');
  } catch (e) {
    console.warn('[Init] Erreur fermeture splashscreen:', e);
  }
})();
