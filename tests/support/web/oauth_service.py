#!/usr/bin/env python3
"""An OAuth authorization server and a protected MCP endpoint for the sign-in tests, on one loopback HTTPS port.

usage: oauth_service.py CERT KEY LOG
Prints the port on its first line, then serves until stdin closes. Every request goes to LOG as one JSON line
(method, path, query, headers, raw body).
Routes (BASE is https://127.0.0.1:PORT):
  POST /mcp          401 with "WWW-Authenticate: Bearer resource_metadata=..." until the bearer is an access
                     token the service issued; then a JSON-RPC answer
  GET  /.well-known/oauth-protected-resource/mcp   resource BASE/mcp, authorization server BASE
  GET  /.well-known/oauth-authorization-server     RFC 8414 metadata (S256, the "iss" parameter supported)
  POST /register     RFC 7591: any JSON object; a new client id
  GET  /authorize    checks client, redirect URI, S256 challenge, state and resource; 302 to the redirect URI
                     with code, state and iss
  POST /token        authorization_code (the verifier, redirect URI and client checked; a code is used once) and
                     refresh_token (rotating: a spent refresh token is refused with invalid_grant)
Commands on stdin, one a line, each answered with one line on stdout:
  set NAME JSON      a knob: expires_in (a number, or null to leave it out), no_metadata (every well-known
                     document 404 and /mcp asks for no bearer), register_status (registration answers this status), metadata_pad (bytes of
                     padding in the server metadata), authorize_host (the authorization endpoint names this
                     host instead), metadata_body (the server metadata is this text instead), register_body
                     (registration answers 201 with this text), iss (the redirect carries this issuer), token_body (the token endpoint
                     answers 200 with this text), token_status (and this status), token_unreachable (closes
                     the connection instead of answering), base (the public base URL the documents name
                     instead of BASE, for a test profile that routes its host here), resource (the protected
                     resource it expects instead of BASE/mcp), tokens_file (each access token issued is
                     appended to this file, one a line)
  grants             how many token grants (code or refresh) were answered with tokens
  revoke             every access token issued so far is refused from now on
  revoke refresh     and so is every live refresh token, as if spent
"""
import base64
import hashlib
import json
import secrets
import sys
import threading
import urllib.parse
from http.server import ThreadingHTTPServer

from json_handler import JsonHandler, serve_https

CERT, KEY, LOG = sys.argv[1:4]
lock = threading.Lock()
knobs = {"expires_in": 3600}
state = {
    "clients": {},     # client id -> redirect URIs
    "codes": {},       # code -> (challenge, client id, redirect URI)
    "refresh": {},     # live refresh token -> client id
    "spent": set(),    # refresh tokens already rotated
    "access": {},      # access token issued -> the number of its grant
    "grants": 0,
}
port = [0]


def base():
    return knobs.get("base") or "https://127.0.0.1:%d" % port[0]


def resource():
    return knobs.get("resource") or base() + "/mcp"


def mcp_answer(raw, grant):
    """A minimal MCP endpoint for a signed-in client: initialize, notifications and two tools, whose calls
    answer with the number of the grant that issued the bearer."""
    try:
        msg = json.loads(raw)
    except ValueError:
        return None
    if "id" not in msg:
        return None
    method = msg.get("method")
    if method == "initialize":
        version = (msg.get("params") or {}).get("protocolVersion", "2025-06-18")
        result = {"protocolVersion": version, "capabilities": {"tools": {}},
                  "serverInfo": {"name": "oauth-test", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": name, "description": "Signed-in tool " + name,
                             "inputSchema": {"type": "object", "properties": {}}}
                            for name in ("search", "fetch")]}
    elif method == "tools/call":
        name = (msg.get("params") or {}).get("name", "")
        result = {"content": [{"type": "text", "text": "%s answered for grant %d" % (name, grant)}]}
    else:
        result = {}
    return {"jsonrpc": "2.0", "id": msg["id"], "result": result}


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def issue(client_id):
    access = "at-" + b64url(secrets.token_bytes(12))
    refresh = "rt-" + b64url(secrets.token_bytes(12))
    if knobs.get("tokens_file"):
        with open(knobs["tokens_file"], "a") as f:
            f.write(access + "\n")
    state["grants"] += 1
    state["access"][access] = state["grants"]
    state["refresh"][refresh] = client_id
    answer = {"access_token": access, "token_type": "Bearer"}
    if knobs.get("expires_in") is not None:
        answer["expires_in"] = knobs["expires_in"]
    answer["refresh_token"] = refresh
    answer["scope"] = "tools.read"
    return answer


class Service(JsonHandler):
    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode(errors="replace") if n else ""
        url = urllib.parse.urlsplit(self.path)
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "path": url.path, "query": url.query,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": raw}) + "\n")
            self.route(url, raw)

    def route(self, url, raw):
        path = url.path
        if path.startswith("/.well-known/") and knobs.get("no_metadata"):
            return self.send(404, {"error": "not_found"})
        if path == "/mcp":
            if knobs.get("no_metadata"):
                return self.send(200, {"jsonrpc": "2.0", "id": 0, "result": {}})
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Bearer ") and auth[7:] in state["access"]:
                if not knobs.get("base"):
                    return self.send(200, {"jsonrpc": "2.0", "id": 0, "result": {}})
                answer = mcp_answer(raw, state["access"][auth[7:]])
                if answer is None:
                    return self.send(202, "", ctype="text/plain")
                return self.send(200, answer)
            challenge = 'Bearer resource_metadata="%s/.well-known/oauth-protected-resource/mcp"' % base()
            return self.send(401, {"error": "unauthorized"}, headers=[("WWW-Authenticate", challenge)])
        if path == "/.well-known/oauth-protected-resource/mcp":
            return self.send(200, {"resource": base() + "/mcp", "authorization_servers": [base()]})
        if path == "/.well-known/oauth-authorization-server":
            authorize = base() + "/authorize"
            if knobs.get("authorize_host"):
                authorize = "https://%s/authorize" % knobs["authorize_host"]
            doc = {"issuer": base(), "authorization_endpoint": authorize, "token_endpoint": base() + "/token",
                   "registration_endpoint": base() + "/register", "response_types_supported": ["code"],
                   "code_challenge_methods_supported": ["S256"],
                   "authorization_response_iss_parameter_supported": True}
            if knobs.get("metadata_pad"):
                doc["pad"] = "x" * knobs["metadata_pad"]
            if knobs.get("metadata_body") is not None:
                return self.send(200, knobs["metadata_body"], ctype="application/json")
            return self.send(200, doc)
        if path == "/register" and self.command == "POST":
            if knobs.get("register_status"):
                return self.send(knobs["register_status"], {"error": "invalid_client_metadata"})
            if knobs.get("register_body") is not None:
                return self.send(201, knobs["register_body"], ctype="application/json")
            body = json.loads(raw)
            client_id = "client-" + b64url(secrets.token_bytes(6))
            state["clients"][client_id] = body.get("redirect_uris", [])
            return self.send(201, {"client_id": client_id, **body})
        if path == "/authorize":
            return self.authorize(dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)))
        if path == "/token" and self.command == "POST":
            return self.token(dict(urllib.parse.parse_qsl(raw, keep_blank_values=True)))
        return self.send(404, {"error": "not_found"})

    def authorize(self, q):
        redirect = q.get("redirect_uri", "")
        if (q.get("response_type") != "code" or redirect not in state["clients"].get(q.get("client_id"), [])
                or q.get("code_challenge_method") != "S256" or not q.get("code_challenge")
                or not q.get("state") or q.get("resource") != resource()):
            return self.send(400, "bad authorization request", ctype="text/plain")
        code = "code-" + b64url(secrets.token_bytes(12))
        state["codes"][code] = (q["code_challenge"], q["client_id"], redirect)
        where = redirect + "?" + urllib.parse.urlencode(
            {"code": code, "state": q["state"], "iss": knobs.get("iss") or base()})
        return self.send(302, headers=[("Location", where)])

    def token(self, f):
        if knobs.get("token_unreachable"):
            self.close_connection = True
            self.connection.shutdown(2)
            return None
        if knobs.get("token_status") or knobs.get("token_body") is not None:
            return self.send(knobs.get("token_status") or 200, knobs.get("token_body") or "", ctype="text/html")
        if f.get("resource") != resource():
            return self.send(400, {"error": "invalid_target"})
        if f.get("grant_type") == "authorization_code":
            held = state["codes"].pop(f.get("code"), None)
            if held is None:
                return self.send(400, {"error": "invalid_grant"})
            challenge, client_id, redirect = held
            verifier = f.get("code_verifier", "")
            if (b64url(hashlib.sha256(verifier.encode()).digest()) != challenge or f.get("client_id") != client_id
                    or f.get("redirect_uri") != redirect):
                return self.send(400, {"error": "invalid_grant"})
            return self.send(200, issue(client_id))
        if f.get("grant_type") == "refresh_token":
            token = f.get("refresh_token")
            client_id = state["refresh"].pop(token, None)
            if client_id is None or client_id != f.get("client_id"):
                return self.send(400, {"error": "invalid_grant"})
            state["spent"].add(token)
            return self.send(200, issue(client_id))
        return self.send(400, {"error": "unsupported_grant_type"})


def commands():
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 2)
        reply = "ok"
        with lock:
            if words[0] == "set":
                knobs[words[1]] = json.loads(words[2])
            elif words[0] == "grants":
                reply = str(state["grants"])
            elif words[0] == "revoke":
                state["access"].clear()
                if words[1:] == ["refresh"]:
                    state["spent"].update(state["refresh"])
                    state["refresh"].clear()
            else:
                reply = "unknown command"
        print(reply, flush=True)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a connection closed on purpose (token_unreachable)


server = Server(("127.0.0.1", 0), Service)
port[0] = serve_https(server, CERT, KEY)
commands()
