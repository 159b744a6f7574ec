"""Real pointer input on the session viewer, as W3C pointer actions, and
pixel reads of its canvases — shared by the session screen's e2e tests."""


def perform(s, actions, pointer="souris"):
    """Runs one mouse's action list through the WebDriver, then releases it."""
    s._request("POST", f"/session/{s.session_id}/actions",
               {"actions": [{"type": "pointer", "id": pointer, "parameters": {"pointerType": "mouse"},
                             "actions": actions}]})
    s._request("DELETE", f"/session/{s.session_id}/actions")


def drag_path(s, points, steps=8, duration=15):
    """A left-button drag through viewport points, each leg cut in `steps` moves."""
    acts = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(points[0][0]), "y": round(points[0][1])},
            {"type": "pointerDown", "button": 0}]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        for k in range(1, steps + 1):
            t = k / steps
            acts.append({"type": "pointerMove", "duration": duration, "origin": "viewport",
                         "x": round(x0 + (x1 - x0) * t), "y": round(y0 + (y1 - y0) * t)})
    acts.append({"type": "pointerUp", "button": 0})
    perform(s, acts)


class Viewer:
    """Pointer input on the viewer at fractions of a photo of photo_w × photo_h
    shown at zoom 1 (fitted and centred)."""

    def __init__(self, s, photo_w, photo_h, steps=8):
        self.s = s
        self.photo_w, self.photo_h = photo_w, photo_h
        self.steps = steps

    def image_rect(self):
        """The photo as shown at zoom 1: the viewer fits it, centred."""
        return self.s.script("""
            const r = document.querySelector('[data-testid=viewer]').getBoundingClientRect();
            const fit = Math.min(r.width / arguments[0], r.height / arguments[1]);
            const w = arguments[0] * fit, h = arguments[1] * fit;
            return {left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h};""",
                             self.photo_w, self.photo_h)

    def at(self, fx, fy):
        r = self.image_rect()
        return r["left"] + fx * r["width"], r["top"] + fy * r["height"]

    def drag(self, points, steps=None):
        """A left-button drag through image fractions."""
        drag_path(self.s, [self.at(fx, fy) for fx, fy in points], self.steps if steps is None else steps)

    def click(self, fx, fy):
        self.drag([(fx, fy)])

    def overlay_pixel(self, fx, fy, canvas="canvas.vw-overlay"):
        """A viewer canvas's pixel (RGBA) at an image fraction (the overlay by default)."""
        x, y = self.at(fx, fy)
        return self.s.script("""
            const c = document.querySelector('[data-testid=viewer] ' + arguments[2]);
            const r = c.getBoundingClientRect();
            const k = c.width / r.width;
            return Array.from(c.getContext('2d').getImageData(Math.round((arguments[0] - r.left) * k),
                                                             Math.round((arguments[1] - r.top) * k), 1, 1).data);""",
                             x, y, canvas)

    def photo_pixel(self, fx, fy):
        """The developed photo's pixel (RGBA) on the viewer's canvas."""
        return self.overlay_pixel(fx, fy, "canvas.vw-canvas")
