"""The request handler base of the loopback test services: HTTP/1.1, quiet, and one call to answer."""
import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler


class JsonHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="application/json", headers=()):
        """One answer: a dict or list goes as JSON, text as UTF-8; Content-Type only with a body."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype and body:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_https(server, cert, key):
    """Serves `server` over TLS on a thread of its own; its port, printed as the first line for the test."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    print(port, flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return port
