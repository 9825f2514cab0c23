#!/usr/bin/env python3
"""The Corvane Cloud sign-in service and gateway for the cloud tests, on one loopback HTTPS port.

usage: cloud_service.py CERT KEY LOG ANON_KEY
Prints the port on its first line, then serves until stdin closes. Every request goes to LOG as one JSON line
(method, path, query, headers, body, and what the service issued for it: an e-mailed code, a link's code).
Commands on stdin, one a line, each answered with one line on stdout:
  mode NAME [ARG]   how later requests are answered: normal; slow SECONDS (answer after a pause); silent
                    (never answer); status N [BODY] (every sign-in request answers N with BODY); body TEXT
                    (every sign-in request answers 200 with TEXT)
  refresh FIELD=JSON  a member the refresh answer carries instead of the normal one (none to clear)
  external JSON     the "external" member of the settings answer
  session EMAIL EXPIRES_IN   a session as a sign-in gives it, printed as JSON (for a test to plant)
  visit URL         the browser's part of a provider sign-in: checks the authorization URL and prints the
                    code the redirect would carry (or "error WHY")
Sign-in routes, each needing the "apikey" header: POST /auth/v1/otp, /auth/v1/verify,
/auth/v1/token?grant_type=pkce (the S256 verifier checked), /auth/v1/token?grant_type=refresh_token (rotating:
a spent refresh token is refused), /auth/v1/logout (bearer needed); GET /auth/v1/settings. The gateway,
/openrouter/api/v1/..., answers like the scripted model provider (the studio's image lists, endpoints and one
generated PNG included) and needs a bearer the service issued; its
cloud sandbox service, /api/... with the toolbox at /toolbox/..., is daytona_service.py's with the same bearers
(sandbox homes under the log's folder, "sandboxes"), and "daytona WORDS" sends it one of its commands. Its
connector broker, /composio/..., is broker_service.py's with an issued access token as "x-api-key", and
"broker WORDS" sends it one of its commands."""
import base64
import hashlib
import json
import os
import secrets
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import ThreadingHTTPServer

import broker_service
import daytona_service
from json_handler import JsonHandler, serve_https

CERT, KEY, LOG, ANON = sys.argv[1:5]
lock = threading.Lock()
state = {
    "mode": ("normal", None),
    "refresh_extra": {},
    "external": {"github": True, "google": False, "apple": True, "email": True, "phone": False},
    "codes": {},       # e-mail -> one-time code
    "pkce": {},        # auth code -> (challenge, email, provider)
    "refresh": {},     # live refresh token -> email
    "access": set(),   # access tokens issued
}
never = threading.Event()


def bearer_issued(auth):
    with lock:
        return auth.startswith("Bearer ") and auth[7:] in state["access"]


port = [0]
def key_issued(key):
    with lock:
        return key in state["access"]


brokers = broker_service.Broker(LOG, key_issued)
sandboxes = daytona_service.Daytona(os.path.join(os.path.dirname(os.path.abspath(LOG)), "sandboxes"), LOG,
                                    bearer_issued, lambda: "https://127.0.0.1:%d" % port[0])


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def issue(email, provider, expires_in=3600):
    """A new session as the service answers it; its tokens become valid."""
    now = int(time.time())
    user = {"id": "user-" + hashlib.sha256(email.encode()).hexdigest()[:8], "email": email,
            "app_metadata": {"provider": provider},
            "user_metadata": {"full_name": "Ada Lovelace",
                              "avatar_url": "https://avatars.githubusercontent.com/u/1?v=4"}}
    claims = {"sub": user["id"], "email": email, "exp": now + expires_in, "app_metadata": user["app_metadata"],
              "user_metadata": user["user_metadata"]}
    access = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims).encode()) + "." + \
        b64url(secrets.token_bytes(16))
    refresh = b64url(secrets.token_bytes(12))
    state["access"].add(access)
    state["refresh"][refresh] = email
    return {"access_token": access, "token_type": "bearer", "expires_in": expires_in, "expires_at": now + expires_in,
            "refresh_token": refresh, "user": user}


class Service(JsonHandler):
    def record(self, body, **extra):
        url = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        entry.update(extra)
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode(errors="replace")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/composio/"):
            return brokers.handle(self, "/composio")
        if url.path.startswith("/api/") or url.path.startswith("/toolbox/"):
            status, answer = sandboxes.handle(self, "/api")
            return daytona_service.answer(self, status, answer)
        body = self.body()
        if url.path.startswith("/openrouter/api/v1"):
            return self.gateway(url, body)
        issued = {}
        with lock:
            mode, arg = state["mode"]
        if mode == "silent":
            self.record(body)
            never.wait()
            return
        if mode == "slow":
            time.sleep(float(arg))
        if self.headers.get("apikey") != ANON:
            self.record(body)
            return self.send(401, {"message": "No API key found in request"})
        if mode == "status":
            self.record(body)
            status, text = arg
            return self.send(status, text, ctype="text/html" if not text.startswith("{") else "application/json")
        if mode == "body":
            self.record(body)
            return self.send(200, arg)
        status, answer = self.route(url, body, issued)
        self.record(body, **issued)
        self.send(status, answer)

    def route(self, url, body, issued):
        query = urllib.parse.parse_qs(url.query)
        grant = (query.get("grant_type") or [""])[0]
        with lock:
            if url.path == "/auth/v1/settings" and self.command == "GET":
                return 200, {"external": state["external"], "disable_signup": False}
            if self.command != "POST":
                return 404, {"msg": "not found"}
            if url.path == "/auth/v1/otp":
                email = body.get("email", "")
                if body.get("code_challenge"):
                    if body.get("code_challenge_method") != "s256":
                        return 400, {"msg": "unsupported code challenge method"}
                    code = b64url(secrets.token_bytes(12))
                    state["pkce"][code] = (body["code_challenge"], email, "email")
                    issued["link_code"] = code
                else:
                    code = "%06d" % secrets.randbelow(1000000)
                    state["codes"][email] = code
                    issued["email_code"] = code
                return 200, {}
            if url.path == "/auth/v1/verify":
                email = body.get("email")
                if body.get("type") != "email" or state["codes"].pop(email, None) != body.get("token"):
                    return 403, {"code": 403, "error_code": "otp_expired", "msg": "Token has expired or is invalid"}
                return 200, issue(email, "email")
            if url.path == "/auth/v1/token" and grant == "pkce":
                entry = state["pkce"].pop(body.get("auth_code", ""), None)
                if entry is None:
                    return 404, {"code": 404, "error_code": "flow_state_not_found", "msg": "invalid flow state"}
                challenge, email, provider = entry
                if b64url(hashlib.sha256(body.get("code_verifier", "").encode()).digest()) != challenge:
                    return 400, {"code": 400, "error_code": "bad_code_verifier",
                                 "msg": "code challenge does not match previously saved code verifier"}
                return 200, issue(email, provider)
            if url.path == "/auth/v1/token" and grant == "refresh_token":
                email = state["refresh"].pop(body.get("refresh_token", ""), None)
                if email is None:
                    return 400, {"code": 400, "error_code": "refresh_token_already_used",
                                 "msg": "Invalid Refresh Token: Already Used"}
                answer = issue(email, "email")
                for k, v in state["refresh_extra"].items():
                    if v is None:
                        answer.pop(k, None)
                    else:
                        answer[k] = v
                return 200, answer
            if url.path == "/auth/v1/logout":
                auth = self.headers.get("Authorization", "")
                if not auth.startswith("Bearer ") or auth[7:] not in state["access"]:
                    return 401, {"msg": "invalid JWT"}
                state["access"].discard(auth[7:])
                return 204, b""
        return 404, {"msg": "not found"}

    def gateway(self, url, body):
        auth = self.headers.get("Authorization", "")
        self.record(body)
        with lock:
            known = auth.startswith("Bearer ") and auth[7:] in state["access"]
        if not known:
            return self.send(401, {"error": {"message": "No auth credentials found", "code": 401}})
        rest = url.path[len("/openrouter/api/v1"):]
        if rest.startswith("/models/") and rest.endswith("/endpoints"):
            return self.send(200, {"data": {"endpoints": [{"supported_parameters": ["tools"],
                                                           "context_length": 200000}]}})
        if rest == "/models":
            return self.send(200, {"data": []})
        if rest == "/images/models":
            return self.send(200, {"data": [{"id": STUDIO_IMAGE_MODEL}]})
        if rest == "/videos/models":
            return self.send(200, {"data": []})
        if rest == "/images/models/%s/endpoints" % STUDIO_IMAGE_MODEL:
            return self.send(200, {"endpoints": [{"provider_tag": "google-vertex"}]})
        if rest == "/images" and self.command == "POST":
            return self.send(200, {"data": [{"b64_json": base64.b64encode(one_pixel_png()).decode()}]})
        if rest == "/chat/completions":
            chunks = [{"choices": [{"index": 0, "delta": {"content": "hello"}}]},
                      {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}]
            text = "".join("data: %s\n\n" % json.dumps(c) for c in chunks) + "data: [DONE]\n\n"
            return self.send(200, text, ctype="text/event-stream")
        return self.send(404, {"error": {"message": "not found"}})


STUDIO_IMAGE_MODEL = "google/gemini-3-pro-image"


def one_pixel_png():
    """A real 1x1 PNG, as the studio's image generations answer."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def visit(url):
    """What the browser does with an authorization URL: the code its redirect carries."""
    parts = urllib.parse.urlsplit(url)
    if parts.path != "/auth/v1/authorize":
        return "error path " + parts.path
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    names = [k for k, _ in pairs]
    if names != ["provider", "redirect_to", "code_challenge", "code_challenge_method"]:
        return "error parameters " + ",".join(names)
    q = dict(pairs)
    if q["code_challenge_method"] != "s256" or q["provider"] not in ("github", "google", "apple"):
        return "error values"
    code = b64url(secrets.token_bytes(12))
    with lock:
        state["pkce"][code] = (q["code_challenge"], "person@example.com", q["provider"])
    return "code " + code


def commands():
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 2)
        reply = "ok"
        with lock:
            if words[0] == "mode":
                if words[1] == "status":
                    state["mode"] = ("status", (int(words[2].split(" ", 1)[0]),
                                                (words[2].split(" ", 1) + [""])[1]))
                elif words[1] == "slow":
                    state["mode"] = ("slow", words[2])
                elif words[1] == "body":
                    state["mode"] = ("body", words[2] if len(words) > 2 else "")
                else:
                    state["mode"] = (words[1], None)
            elif words[0] == "refresh":
                if len(words) == 1:
                    state["refresh_extra"] = {}
                else:
                    k, v = " ".join(words[1:]).split("=", 1)
                    state["refresh_extra"][k] = json.loads(v)
            elif words[0] == "external":
                state["external"] = json.loads(" ".join(words[1:]))
            elif words[0] == "session":
                reply = json.dumps(issue(words[1], "email", int(words[2])))
        if words[0] == "visit":
            reply = visit(words[1])
        if words[0] == "daytona":
            reply = sandboxes.command(line.rstrip("\n").split(" ")[1:])
        if words[0] == "broker":
            reply = brokers.command(line.rstrip("\n").split(" ")[1:])
        print(reply, flush=True)
    never.set()
    brokers.never.set()


server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
server.daemon_threads = True
port[0] = serve_https(server, CERT, KEY)
commands()
server.shutdown()
