#!/usr/bin/env python3
"""The preview commands and the "preview" scheme in the real ostrel window
(Xvfb + WebKitWebDriver): commands through the page's bridge, frames and
histograms through the page's own fetch("preview://…").

usage: tests/preview/e2e_preview.py BINARY
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None

FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(async (r) => {
  const body = new Uint8Array(await r.arrayBuffer());
  const headers = {};
  r.headers.forEach((v, k) => { headers[k] = v; });
  let text = null;
  try { text = new TextDecoder().decode(body); } catch (e) {}
  done({status: r.status, headers, length: body.length, first: Array.from(body.slice(0, 4)), text});
}).catch((e) => done({error: String(e)}));
"""

# A frame asked with "body=page": the answer names a token and the pixels
# arrive through the page extension.
FETCH_PAGE_BODY = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(async (r) => {
  const own = new Uint8Array(await r.arrayBuffer());
  const token = r.headers.get('X-Body-Token');
  const body = token ? new Uint8Array(await window.__OSTREL__.bodies.take(token, 5000)) : own;
  done({status: r.status, token, ownLength: own.length, length: body.length, first: Array.from(body.slice(0, 4)),
        available: window.__OSTREL__.bodies.available()});
}).catch((e) => done({error: String(e)}));
"""


class PreviewInTheWindow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-preview-e2e-")
        self.proxy = os.path.join(self.dir, "proxy.png")
        subprocess.run(["convert", "-size", "64x48", "xc:rgb(120,100,80)", self.proxy], check=True)
        self.lut = os.path.join(self.dir, "look.cube")
        with open(self.lut, "w") as f:
            f.write("LUT_3D_SIZE 1\n0 0.5 1\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def fetch(self, s, url):
        return s.async_script(FETCH, url)

    def frame_until_ready(self, s, url):
        for _ in range(100):
            r = self.fetch(s, url)
            if r.get("status") != 202:
                return r
            time.sleep(0.1)
        return r

    def test_commands_and_scheme(self):
        with Session(BINARY) as s:
            info = s.ok("preview_pane_set_source", {"pane": "main", "photoId": "ph", "proxyPath": self.proxy})
            # (key order is checked by the C++ tests: the driver does not keep it)
            self.assertEqual(sorted(info), sorted(["proxyWidth", "proxyHeight", "originalWidth", "originalHeight",
                                                   "originalUseful"]))
            self.assertEqual((info["proxyWidth"], info["proxyHeight"]), (64, 48))
            self.assertEqual(s.call("preview_pane_set_active", {"pane": "main"}), {"ok": None})
            self.assertEqual(s.call("preview_pane_set_adjustments",
                                    {"pane": "main", "params": {"exposure": 0}, "version": 2}), {"ok": None})
            self.assertEqual(s.call("preview_prefetch_source", {"proxyPath": self.proxy}), {"ok": None})

            base = "preview://localhost/frame?pane=main&sx=0&sy=0&sw=64&sh=48&ow=32&oh=24&hist=1"
            r = self.frame_until_ready(s, base + "&seq=1")

            self.assertEqual(r.get("status"), 200, r)
            h = r["headers"]
            # (the page reads only exposed headers: the CORS ones are checked by the C++ tests)
            self.assertEqual(h["content-type"], "application/octet-stream")
            self.assertEqual(h["cache-control"], "no-store")
            self.assertEqual(h["x-frame-seq"], "1")
            self.assertEqual(h["x-src-rect"], "0,0,64,48")
            self.assertEqual(h["x-out"], "32,24")
            self.assertEqual(h["x-source-kind"], "proxy")
            self.assertEqual(h["x-source-scale"], "2.00000")
            self.assertEqual(h["x-proxy-dims"], "64,48")
            self.assertEqual(h["x-upgrade-pending"], "0")
            self.assertEqual(h["x-version"], "2")
            for name in ("x-render-ms", "x-mip", "x-apron"):
                self.assertTrue(h[name].isdigit(), (name, h))
            self.assertEqual(r["length"], 32 * 24 * 4)
            self.assertLessEqual(abs(r["first"][0] - 120), 3, r["first"])

            # The same frame through the page's body channel: nothing in the answer's own body.
            side = s.async_script(FETCH_PAGE_BODY, base + "&seq=2&body=page")
            self.assertEqual(side.get("status"), 200, side)
            self.assertTrue(side["available"], side)
            self.assertRegex(side["token"] or "", r"^[0-9a-f]{32}$")
            self.assertEqual((side["ownLength"], side["length"]), (0, 32 * 24 * 4))
            self.assertEqual(side["first"], r["first"])
            # A large body's buffer the page gives back takes the next body of its length.
            big = base.replace("ow=32&oh=24", "ow=1024&oh=768")
            reuse = s.async_script("""
                const done = arguments[arguments.length - 1];
                const b = window.__OSTREL__.bodies;
                const get = async (seq) => {
                  const r = await fetch(arguments[0] + '&seq=' + seq + '&body=page');
                  return b.take(r.headers.get('X-Body-Token'), 5000);
                };
                (async () => {
                  const first = await get(3);
                  const pixel = new Uint8Array(first)[0];
                  new Uint8Array(first).fill(7);
                  b.recycle(first);
                  const second = await get(4);
                  const small = new ArrayBuffer(1024);
                  b.recycle(small);
                  done({same: second === first, length: second.byteLength, pixel,
                        again: new Uint8Array(second)[0], small: window.__OSTREL__._spare(1024) === small});
                })().catch(e => done({error: String(e)}));""", big)
            self.assertEqual(reuse, {"same": True, "length": 1024 * 768 * 4, "pixel": r["first"][0],
                                     "again": r["first"][0], "small": False})
            # A frame naming settings not received yet waits for them, and is rendered with them.
            ahead = s.async_script("""
                const done = arguments[arguments.length - 1];
                const frame = fetch(arguments[0] + '&seq=5&v=3');
                window.__OSTREL__.invoke('preview_pane_set_adjustments',
                                         {pane: 'main', params: {exposure: 1}, version: 3});
                frame.then(r => done({status: r.status, version: r.headers.get('X-Version')}),
                           e => done({error: String(e)}));""", base)
            self.assertEqual(ahead, {"status": 200, "version": "3"})
            # Past the two buffers kept, a buffer given back is detached (its memory freed at once);
            # bodies nobody takes (aborted requests) go back to the pool once more than four wait.
            n = 1024 * 768 * 4
            pool = s.async_script("""
                const done = arguments[arguments.length - 1];
                const br = window.__OSTREL__, n = arguments[1];
                const drain = () => { while (br._spare(n)) {} };
                drain();
                const made = [new ArrayBuffer(n), new ArrayBuffer(n), new ArrayBuffer(n)];
                made.forEach((x) => br.bodies.recycle(x));
                const lengths = made.map((x) => x.byteLength);
                drain();
                (async () => {
                  for (let seq = 10; seq < 15; seq++) await fetch(arguments[0] + '&seq=' + seq + '&body=page');
                  let back = null;
                  for (let i = 0; i < 40 && !back; i++) {
                    back = br._spare(n);
                    if (!back) await new Promise((r) => setTimeout(r, 50));
                  }
                  done({lengths, back: back ? back.byteLength : 0, drawn: !!back && new Uint8Array(back)[0] > 0});
                })().catch((e) => done({error: String(e)}));""", big, n)
            self.assertEqual(pool, {"lengths": [0, n, n], "back": n, "drawn": True})
            # A request given up: a body not come yet is never read, one waiting goes back at once.
            given_up = s.async_script("""
                const done = arguments[arguments.length - 1];
                const br = window.__OSTREL__, n = arguments[1];
                while (br._spare(n)) {}
                (async () => {
                  const early = arguments[0] + '&seq=20&body=page';
                  br.bodies.abandon(early);
                  const r = await fetch(early);
                  const unread = await br.bodies.take(r.headers.get('X-Body-Token'), 300).then(() => 'got', (e) => e);
                  const late = arguments[0] + '&seq=21&body=page';
                  const r2 = await fetch(late);
                  while (br._spare(n)) {}
                  br.bodies.abandon(late);
                  const back = br._spare(n);
                  const taken = await br.bodies.take(r2.headers.get('X-Body-Token'), 300).then(() => 'got', (e) => e);
                  done({unread, back: back ? back.byteLength : 0, taken});
                })().catch((e) => done({error: String(e)}));""", big, n)
            self.assertEqual(given_up, {"unread": "corps non reçu", "back": n, "taken": "corps non reçu"})
            # A token nobody sent is refused after its wait.
            lost = s.async_script("const done = arguments[arguments.length - 1];"
                                  "window.__OSTREL__.bodies.take('nope', 50).then(() => done('got'), (e) => done(e));")
            self.assertEqual(lost, "corps non reçu")

            hist = self.fetch(s, "preview://localhost/histogram?pane=main")
            self.assertEqual(hist["status"], 200, hist)
            self.assertEqual(list(json.loads(hist["text"])), ["blue", "green", "luma", "red", "totalPixels"])

            stale = self.fetch(s, base + "&seq=0")
            self.assertEqual((stale["status"], stale["headers"].get("x-frame-seq")), (204, "0"))
            for url, status, text in [
                ("preview://localhost/frame?pane=main&sx=0&sy=0&sw=1&sh=1&ow=-5&oh=1", 400,
                 "paramètres frame manquants (pane, sx, sy, sw, sh, ow, oh)"),
                ("preview://localhost/frame?pane=main&sx=0&sy=0&sw=1&sh=1&ow=0&oh=1", 400, "région ou sortie vide"),
                ("preview://localhost/frame?pane=other&sx=0&sy=0&sw=1&sh=1&ow=1&oh=1", 404, "panneau inconnu other"),
                ("preview://localhost/histogram", 400, "pane manquant"),
                ("preview://localhost/histogram?pane=other", 404, "pas d'histogramme"),
                ("preview://localhost/frames", 404, "route inconnue /frames"),
            ]:
                r = self.fetch(s, url)
                self.assertEqual((r.get("status"), r.get("text")), (status, text), url)
                self.assertEqual(r["headers"]["cache-control"], "no-store")

            stats = s.ok("preview_engine_stats")
            self.assertEqual(sorted(stats), sorted(["panes", "sources", "residentMb", "budgetMb", "poolMb", "frames",
                                                    "stale"]))
            self.assertEqual(stats["panes"], 1)
            self.assertGreaterEqual(stats["frames"], 1)
            self.assertEqual(s.call("preview_pane_close", {"pane": "main"}), {"ok": None})
            self.assertEqual(s.ok("preview_engine_stats")["panes"], 0)

            self.assertEqual(len(s.ok("local_hsl_presence", {"proxyPath": self.proxy})), 8)
            url = s.ok("local_mask_preview", {"proxyPath": self.proxy, "mask": {"invert": True}, "contour": True})
            self.assertTrue(url.startswith("data:image/png;base64,"))
            lab = s.ok("local_mask_pick_color", {"proxyPath": self.proxy, "x": 0.5, "y": 0.5})
            self.assertEqual(len(lab), 3)
            spot = s.ok("healing_find_source", {"proxyPath": self.proxy, "spots": [], "x": 0.5, "y": 0.5, "r": 0.05})
            self.assertEqual(sorted(spot), ["r", "sx", "sy", "x", "y"])
            self.assertEqual(s.ok("load_and_parse_lut", {"path": self.lut}), {"size": 1, "path": self.lut})
            self.assertEqual(s.call("load_and_parse_lut", {"path": self.lut + ".txt"}),
                             {"err": "Erreur lors du chargement de la LUT: Unsupported LUT file format: txt"})
            events = s.events("preview-source-ready")
            self.assertIn({"pane": "main", "kind": "proxy", "ok": True}, [e.get("payload", e) for e in events])
            self.assertIn("[Engine] processeur GPU d'aperçu prêt en ", s.log_text())


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
