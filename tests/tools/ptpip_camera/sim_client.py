"""Starts the PTP/IP camera simulator (camera.py) as a child process and
drives its control port, for the Python tests.

    with CameraProcess({"objects": [...]}) as cam:
        cam.addr            # "127.0.0.1:<port>"
        cam.call({"op": "shoot", "file": path})
"""
import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "camera.py")


class CameraProcess:
    def __init__(self, config=None, prefix=()):
        self.config = dict(config or {})
        self.prefix = list(prefix)
        self.proc = None
        self.control = None
        self.port = None

    def start(self, timeout=30):
        fd, path = tempfile.mkstemp(prefix="ptpip-camera-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(self.config, f)
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        self.proc = subprocess.Popen(self.prefix + [python, CAMERA, path], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        os.remove(path)
        if not line.startswith("READY"):
            raise RuntimeError("camera simulator did not start: %r" % line)
        _, port, cport = line.split()
        self.port = int(port)
        host = self.config.get("control_host", "127.0.0.1")
        self.control = socket.create_connection((host, int(cport)), timeout=timeout)
        self.reader = self.control.makefile("r", encoding="utf-8")
        return self

    @property
    def addr(self):
        return "%s:%d" % (self.config.get("host", "127.0.0.1"), self.port)

    def call(self, command):
        self.control.sendall((json.dumps(command) + "\n").encode())
        answer = json.loads(self.reader.readline())
        if "error" in answer:
            raise RuntimeError("simulator: " + answer["error"])
        return answer

    def requests(self, opcode):
        return [r for r in self.call({"op": "log"})["requests"] if r["op"] == opcode]

    def stop(self):
        if self.control:
            try:
                self.control.sendall(b'{"op": "quit"}\n')
            except OSError:
                pass
            self.reader.close()
            self.control.close()
            self.control = None
        if self.proc:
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
