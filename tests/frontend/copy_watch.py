"""The timeline of a copy from a photo's menu, noted in the page: the click
on the menu's entry, when the lasting toast ("Copie de l'image traitée…")
showed and went, and when the copy's own toast ("Image copiée" or "Copie
impossible") came. Shared by the window test of the copy and its bench."""
from ostrel_e2e import wait_until

_WATCH = """
const lasting = arguments[0];
const w = {click: null, shown: null, gone: null, done: null, text: null, toasts: []};
window.__copyWatch = w;
const toastText = () => [...document.querySelectorAll('.toaster .toast')].map((e) => e.innerText).join('\\n');
const note = () => {
  const now = performance.now(), text = toastText();
  if (text && w.toasts[w.toasts.length - 1] !== text) w.toasts.push(text);
  if (text.includes(lasting)) { if (w.shown === null) w.shown = now; }
  else if (w.shown !== null && w.gone === null) w.gone = now;
  if (w.done === null && (text.includes('Image copiée') || text.includes('Copie impossible'))) { w.done = now; w.text = text; }
  if (w.done !== null && w.gone !== null) o.disconnect();
};
const o = new MutationObserver(note);
o.observe(document.body, {childList: true, subtree: true, characterData: true});
document.addEventListener('click', (e) => {
  if (w.click === null && e.target.closest && e.target.closest('[role=menuitem]')) w.click = performance.now();
}, true);
"""


def watch(s, lasting="Copie de l'image traitée…"):
    """Starts noting; call before the click on the menu's entry."""
    s.script(_WATCH, lasting)


def timeline(s, timeout=300):
    """Waits for the copy's end; answers, in ms after the click: `shown` and
    `gone` of the lasting toast (gone None while it still shows), `done`,
    with the final toast's `text` and every toast text seen in order."""
    w = wait_until(lambda: s.script("const w = window.__copyWatch; return w && w.done !== null ? w : null"),
                   timeout, 0.1, what="the copy's toast")
    since = lambda t: None if t is None else t - w["click"]  # noqa: E731
    return {"shown": since(w["shown"]), "gone": since(w["gone"]), "done": since(w["done"]), "text": w["text"],
            "toasts": w["toasts"]}
