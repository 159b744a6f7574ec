#!/usr/bin/env python3
"""Romexis as the bridge sees it: writes X-ray files into a hand-over folder,
then posts their paths to POST /romexis/import of the loopback bridge, with
the port and token read from the bridge file.

    romexis.py BRIDGE_FILE ORDER.json

ORDER: {"dir": hand-over folder,
        "files": [{"name": n, "from": path} | {"name": n, "text": content}],
        "extra": [paths posted as they are],
        "request": {"ext_id", "birth", "romexis_id"}}
Prints one JSON line: {"status": HTTP status, "answer": the JSON answer,
"left": names still in the hand-over folder}.
"""
import http.client
import json
import os
import shutil
import sys


def main():
    bridge = json.load(open(sys.argv[1]))
    order = json.load(open(sys.argv[2]))
    folder = order["dir"]
    os.makedirs(folder, exist_ok=True)
    paths = []
    for f in order.get("files", []):
        target = os.path.join(folder, f["name"])
        if "from" in f:
            shutil.copyfile(f["from"], target)
        else:
            with open(target, "w") as out:
                out.write(f.get("text", ""))
        paths.append(target)
    paths += order.get("extra", [])
    body = dict(order.get("request", {}))
    body["files"] = paths
    conn = http.client.HTTPConnection("127.0.0.1", bridge["port"], timeout=120)
    conn.request("POST", "/romexis/import", body=json.dumps(body).encode(),
                 headers={"Content-Type": "application/json", "x-ostrel-token": bridge["token"]})
    res = conn.getresponse()
    raw = res.read().decode()
    try:
        answer = json.loads(raw)
    except ValueError:
        answer = raw
    left = sorted(os.listdir(folder))
    print(json.dumps({"status": res.status, "answer": answer, "left": left}))


if __name__ == "__main__":
    main()
