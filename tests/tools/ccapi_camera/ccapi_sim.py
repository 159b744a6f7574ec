"""Starts the CCAPI camera simulator (ccapi_camera.py) as a child process
for the Python tests, and drives it through its control routes.

    with CcapiProcess({"address": "198.18.0.2", "port": 8080}, prefix=[...]) as cam:
        cam.shoot("100CANON", "IMG_0002.JPG", path)
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "ccapi_camera.py")


class CcapiProcess:
    def __init__(self, config=None, prefix=()):
        self.config = dict(config or {})
        self.prefix = list(prefix)
        self.proc = None
        self.port = None

    def start(self):
        fd, path = tempfile.mkstemp(prefix="ccapi-camera-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(self.config, f)
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        self.proc = subprocess.Popen(self.prefix + [python, CAMERA, path], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        os.remove(path)
        if not line.startswith("READY"):
            raise RuntimeError("CCAPI simulator did not start: %r" % line)
        self.port = int(line.split()[1])
        return self

    @property
    def url(self):
        return "http://%s:%d" % (self.config.get("address", "127.0.0.1"), self.port)

    def control(self, route, body):
        req = urllib.request.Request(self.url + route, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def shoot(self, folder, name, file, storage="sd", announce=True, protected=False):
        return self.control("/_sim/shoot", {"storage": storage, "folder": folder, "name": name, "file": file,
                                            "announce": announce, "protected": protected})

    def card(self, storage="sd", folder="100CANON", version="ver100"):
        """The file names of a card folder, as the body lists them (none once the folder is gone)."""
        try:
            with urllib.request.urlopen(f"{self.url}/ccapi/{version}/contents/{storage}/{folder}?page=1",
                                        timeout=10) as r:
                return [p.rsplit("/", 1)[-1] for p in json.loads(r.read())["path"]]
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return []
            raise

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
