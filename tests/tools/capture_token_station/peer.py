"""The station of station.py started in the peer namespace of
tests/nikon/netns_pair.sh (OSTREL_PEER_NETNS), holding the token for a scope
and broadcasting on the pair's subnet; the datagrams it hears from the
program are kept, in order."""
import json
import os
import queue
import subprocess
import sys
import threading

STATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "station.py")


class PeerStation:
    def __init__(self, scope, device_id="poste-accueil", device_name="Poste Accueil", broadcast="198.18.0.255",
                 lifetime=300):
        self.proc = subprocess.Popen(
            ["nsenter", "--net=" + os.environ["OSTREL_PEER_NETNS"], sys.executable, STATION, "--role", "holder",
             "--scope", scope, "--device-id", device_id, "--device-name", device_name,
             "--broadcast", broadcast, "--lifetime", str(lifetime)],
            stdout=subprocess.PIPE, text=True)
        self._lines = queue.Queue()
        self._heard = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))

    def heard(self, kind):
        """Every datagram of this type heard so far, parsed."""
        while True:
            try:
                self._heard.append(self._lines.get_nowait())
            except queue.Empty:
                break
        return [json.loads(h["raw"]) for h in self._heard if "raw" in h and json.loads(h["raw"]).get("type") == kind]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
