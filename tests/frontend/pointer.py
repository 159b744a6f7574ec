"""Real pointer input on page elements, as a user reaches them: the element's
centre is hit-tested first (an element clipped by its container or covered by
another one is not reachable), then W3C pointer actions move, press and
release the mouse there."""
from ostrel_e2e import wait_until
from viewer_actions import perform

_FIND = """
const [css, text, scope] = [arguments[0], arguments[1], arguments[2]];
const root = scope ? document.querySelector(scope) : document;
if (!root) return null;
const el = [...root.querySelectorAll(css)].find(e => text === null || e.textContent.trim().startsWith(text));
if (!el) return null;
el.scrollIntoView({block: 'nearest', inline: 'nearest'});
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
const hit = document.elementFromPoint(x, y);
return {x, y, width: r.width, height: r.height, reachable: !!hit && (hit === el || el.contains(hit)),
        disabled: !!el.disabled, hit: hit ? hit.outerHTML.slice(0, 160) : null};
"""


def locate(s, css, text=None, scope=None):
    """The centre of the first element of `css` (whose trimmed text starts with `text`), and whether a
    pointer there reaches it."""
    return s.script(_FIND, css, text, scope)


def wait_reachable(s, css, text=None, scope=None, timeout=15):
    """Waits until the element is laid out, enabled and reachable at its centre; answers its place."""
    last = {}

    def ready():
        at = locate(s, css, text, scope)
        last["at"] = at
        return at if at and at["width"] > 0 and at["height"] > 0 and at["reachable"] and not at["disabled"] else None
    try:
        return wait_until(ready, timeout, 0.1, what=f"{css} {text!r} reachable")
    except TimeoutError:
        raise AssertionError(f"{css} {text!r} is not reachable by the pointer: {last.get('at')}") from None


def hover(s, css, text=None, scope=None):
    at = wait_reachable(s, css, text, scope)
    perform(s, [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(at["x"]), "y": round(at["y"])}])
    return at


def click(s, css, text=None, scope=None, button=0):
    """Moves the mouse onto the element (reachable) and clicks it there."""
    at = wait_reachable(s, css, text, scope)
    x, y = round(at["x"]), round(at["y"])
    perform(s, [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                {"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}])
    return at


def open_menu_at(s, css):
    """The context menu of the element `css`, opened where a right click at its centre opens it (hit-tested)."""
    at = wait_reachable(s, css)
    s.script("const el = document.querySelector(arguments[0]);"
             "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
             " clientX: arguments[1], clientY: arguments[2]}))", css, at["x"], at["y"])
    return at
