#!/usr/bin/env python3
"""Public pages for the web-reading tests, on a loopback HTTPS port.

usage: https_pages.py CERT KEY LOG [PORT]
Prints the port (PORT, else one the system picks) on its first line, then serves until stdin closes. Each
request's Host, User-Agent, Accept and path go to LOG as one JSON line.
Routes: /page, /plain, /r0../r3 (a chain to /page), /http (to plain http),
/mib and /mib1 (1 MiB, one byte more; /mib1-stream without a length),
/html-mib (1 MiB of HTML: sections with tags, entities, comments and scripts),
/latin1 (text that is not UTF-8), /pdf, /notype, /script (text only in a script), /status/N,
/file/NAME (the file NAME beside LOG, as HTML, read at each request) and /never (headers, then no body)."""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, LOG = sys.argv[1:4]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
lock = threading.Lock()
MIB = 1024 * 1024
PAGE = (b"<html><head><title>Cache &amp; expiry</title></head><body><nav>menu</nav>"
        b"<main><h1>Expiry</h1><p>Sessions expire after ten minutes.</p></main></body></html>")


def html_mib():
    head = b"<html><head><title>Release &amp; notes</title><style>p { margin: 0 }</style></head><body>" \
           b"<nav>menu</nav><main>"
    tail = b"</main></body></html>"
    block = b'<div class="row"><h2>Section %06d</h2><p>Changes &amp; fixes &#169; in <a href="/s%06d">' \
            b'part %06d</a>.</p><!-- kept out --><script>var n = %06d;</script></div>\n'
    out = bytearray(head)
    i = 0
    while len(out) + len(block % (i, i, i, i)) + len(tail) <= MIB:
        out += block % (i, i, i, i)
        i += 1
    return bytes(out + b" " * (MIB - len(out) - len(tail)) + tail)


HTML_MIB = html_mib()


class Pages(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="text/html; charset=utf-8", headers=(), length=True):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        if not length:
            self.close_connection = True

    def do_GET(self):
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"host": self.headers.get("Host"), "user_agent": self.headers.get("User-Agent"),
                                "accept": self.headers.get("Accept"), "path": self.path,
                                "cookie": self.headers.get("Cookie")}) + "\n")
        p = self.path
        if p == "/page":
            self.send(200, PAGE, "Text/HTML; Charset=UTF-8")
        elif p == "/plain":
            self.send(200, b"  plain  text\n\nsecond line\n", "text/plain")
        elif p.startswith("/r") and p[2:].isdigit():
            n = int(p[2:])
            self.send(302, headers=[("Location", "/page" if n >= 3 else "/r%d" % (n + 1))])
        elif p == "/http":
            self.send(301, headers=[("Location", "http://docs.example.com/page")])
        elif p == "/mib":
            self.send(200, b"a" * MIB, "text/plain")
        elif p == "/html-mib":
            self.send(200, HTML_MIB)
        elif p == "/mib1":
            self.send(200, b"a" * (MIB + 1), "text/plain")
        elif p == "/mib1-stream":
            self.send(200, b"a" * (MIB + 1), "text/plain", length=False)
        elif p == "/latin1":
            self.send(200, b"caf\xe9 cr\xe8me", "text/plain; charset=iso-8859-1")
        elif p == "/pdf":
            self.send(200, b"%PDF-1.4", "application/pdf")
        elif p == "/notype":
            self.send(200, b"x", None)
        elif p == "/script":
            self.send(200, b"<script>var only = 1;</script><style>p{}</style>")
        elif p.startswith("/file/"):
            with open(os.path.join(os.path.dirname(LOG), os.path.basename(p[6:])), "rb") as f:
                self.send(200, f.read())
        elif p == "/never":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            threading.Event().wait()
        elif p.startswith("/status/"):
            self.send(int(p[8:]), b"gone", "text/plain")
        else:
            self.send(404, b"no such page", "text/plain")


server = ThreadingHTTPServer(("127.0.0.1", PORT), Pages)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
