"""A loopback HTTP server whose answers wait until the test releases them:
a call of the page through `plugin:http|fetch_send` is then answered at the
moment the test chooses (after WebKit's idle delay, say).

    held = HeldServer()                      # on 127.0.0.1, a free port: held.port
    # GET /<group>/... waits for held.release(group), then answers 200 with
    # reply(path) -> (headers, body), {"tard":true} by default; a path with
    # "?drop" closes the connection instead (the call fails).
    held.release("alone"); held.stop()
"""
import http.server
import threading

BODY = b'{"tard":true}'


class HeldServer:
    def __init__(self, reply=None):
        self.events = {}
        self.lock = threading.Lock()
        self.reply = reply or (lambda path: ([("Content-Type", "application/json")], BODY))
        held = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                held.event(self.path.split("/")[1].split("?")[0]).wait(600)
                if self.path.endswith("?drop"):
                    self.close_connection = True
                    return
                headers, body = held.reply(self.path)
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def event(self, group):
        with self.lock:
            return self.events.setdefault(group, threading.Event())

    def release(self, group):
        self.event(group).set()

    def stop(self):
        for e in list(self.events.values()):
            e.set()
        self.server.shutdown()
        self.server.server_close()
