#!/usr/bin/env python3
"""Files of made-up sites on one loopback HTTPS port, for the site icon and
link preview tests.

usage: site_files.py CERT KEY ROOT LOG [PORT]
Prints the port (PORT, else one the system picks) on its first line, then serves until stdin closes. A request
for https://HOST/PATH?QUERY answers ROOT/HOST/PATH (the query is ignored),
shaped by files beside it:
  PATH.location  answer 302 to the text it holds
  PATH.type      the content-type (else by the file's extension)
  PATH.delay     wait that many seconds first
  PATH.nolength  send no content-length and close after the body
A file named PATH@QUERY (each "/" of the query written "_") answers that
query only. Anything else is 404. Each request's host and path go to LOG as one JSON line."""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROOT, LOG = sys.argv[1:5]
PORT = int(sys.argv[5]) if len(sys.argv) > 5 else 0
lock = threading.Lock()
TYPES = {".png": "image/png", ".ico": "image/x-icon", ".gif": "image/gif", ".jpg": "image/jpeg",
         ".webp": "image/webp", ".html": "text/html; charset=utf-8"}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        path = self.path.split("?")[0]
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"host": host, "path": path, "target": self.path, "user_agent": self.headers.get("User-Agent")}) + "\n")
        base = os.path.normpath(os.path.join(ROOT, host, path.lstrip("/")))
        if not base.startswith(os.path.normpath(ROOT) + os.sep):
            return self.answer(404, b"")
        # A file for one query: its name carries the query, "/" written "_".
        if "?" in self.path:
            named = base + "@" + self.path.split("?", 1)[1].replace("/", "_")
            if os.path.exists(named) or os.path.exists(named + ".location"):
                base = named
        if os.path.exists(base + ".delay"):
            time.sleep(float(read(base + ".delay")))
        if os.path.exists(base + ".location"):
            self.send_response(302)
            self.send_header("Location", read(base + ".location").decode().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(base):
            return self.answer(404, b"")
        ctype = read(base + ".type").decode().strip() if os.path.exists(base + ".type") else \
            TYPES.get(os.path.splitext(base)[1], "application/octet-stream")
        self.answer(200, read(base), ctype, length=not os.path.exists(base + ".nolength"))

    def answer(self, status, body, ctype="text/plain", length=True):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            if length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            if not length:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Files)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
