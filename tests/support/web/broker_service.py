#!/usr/bin/env python3
"""The connector broker (REST API v3.1) for the broker tests, on one loopback HTTPS port. Run alone (under the
prefix "/api/v3.1"), or as the "/composio" part of cloud_service.py (which imports it).

usage: broker_service.py CERT KEY LOG API_KEY
Prints the port on its first line, then serves until stdin closes. Every request goes to LOG as one JSON line
(method, path, query, headers, body: JSON when it parses, else its first 2000 characters). Requests need the
header "x-api-key" with API_KEY (401 otherwise).

API under the prefix: GET /toolkits (paged: `page` items a page, "next_cursor" "c1", "c2", ... while more are
left; "cursor" picks the page), GET /tools?toolkit_slug=S (that toolkit's tools, {"items": [...]}),
GET /auth_configs?toolkit_slug=S (the toolkit's auth configs as {"items": [{"id": ...}]}), POST /auth_configs
(creates "ac_N": {"auth_config": {"id": "ac_N"}}), POST /connected_accounts/link (a new account "ca_N" in state
"INITIATED": {"redirect_url": "https://connect.example.com/link/ca_N", "connected_account_id": "ca_N"}),
GET /connected_accounts/ID ({"id", "status"}; 404 for an unknown one), DELETE /connected_accounts/ID (404 for an
unknown one), POST /tools/execute/SLUG ({"successful": true, "data": {"slug", "arguments"}, "error": null}, or
what `execute` set).

Commands on stdin, one a line, each answered with one line:
  toolkits JSON          the toolkit list (the items as the broker lists them)
  page N                 toolkits a page (default 200)
  cursor MODE            how "next_cursor" goes: normal; repeat (always "c1"); endless (always a new one);
                         number (a JSON number); empty ("")
  tools SLUG JSON        the tools of a toolkit (the items as the broker lists them)
  status ID STATE        an account's state from now on (ACTIVE, EXPIRED, FAILED, ...)
  link JSON              the answer of every later link request (none: the normal one)
  execute JSON           the answer of every later execute request (none: the normal one)
  fail SUBSTR STATUS [BODY]  requests whose path holds SUBSTR answer STATUS with BODY (none: clear all); a BODY
                         that is not JSON is sent as text, so "fail X 200 garbage" answers garbage
  endless SUBSTR         requests whose path holds SUBSTR answer 200 with a body that never ends
  huge SUBSTR BYTES      requests whose path holds SUBSTR answer 200 with a JSON string of exactly BYTES bytes
  declare SUBSTR BYTES   requests whose path holds SUBSTR announce a Content-Length of BYTES and send "{}"
  hang SUBSTR            requests whose path holds SUBSTR are never answered
  clear                  drops every endless, huge, declare, hang and fail knob
  wait SUBSTR            answers once a request whose path holds SUBSTR has come
  accounts               the accounts and their states as JSON"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

import daytona_service

DEFAULT_TOOLKITS = [
    {"slug": "github", "name": "GitHub", "composio_managed_auth_schemes": ["OAUTH2"],
     "meta": {"description": "Code hosting", "categories": [{"name": "developer tools"}],
              "logo": "https://logos.example.com/github.png"}},
    {"slug": "gmail", "name": "Gmail", "composio_managed_auth_schemes": ["OAUTH2"],
     "meta": {"description": "Mail", "categories": ["email"]}},
    {"slug": "local_files", "name": "Files", "composio_managed_auth_schemes": ["OAUTH2"],
     "is_local_toolkit": True},
]
DEFAULT_TOOLS = [
    {"slug": "GITHUB_LIST_REPOS", "name": "List repositories", "description": "Lists the repositories",
     "tags": ["readOnlyHint"], "input_parameters": {"type": "object", "properties": {"owner": {"type": "string"}}}},
    {"slug": "GITHUB_CREATE_ISSUE", "name": "Create an issue", "description": "Opens an issue",
     "input_parameters": {"type": "object", "properties": {"title": {"type": "string"}}}},
]


class Broker:
    """The service's state; `handle` answers one request under `prefix`."""

    def __init__(self, log, authorized):
        self.log = log
        self.authorized = authorized  # whether an "x-api-key" value may pass
        self.lock = threading.Condition()
        self.toolkits = list(DEFAULT_TOOLKITS)
        self.page = 200
        self.cursor_mode = "normal"
        self.tools = {"github": list(DEFAULT_TOOLS)}
        self.auth_configs = {}    # toolkit -> [ids]
        self.accounts = {}        # id -> status
        self.count = 0
        self.link_answer = None
        self.execute_answer = None
        self.fails = []           # (substr, status, body)
        self.knobs = []           # (kind, substr, arg)
        self.seen = []
        self.never = threading.Event()

    # The request log, written as the Daytona service writes its own (self.log, self.lock, self.seen).
    record = daytona_service.Daytona.record

    def next_id(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def toolkit_page(self, query):
        cursor = query.get("cursor", [None])[0]
        start = 0
        if cursor is not None:
            try:
                start = int(cursor.lstrip("c")) * self.page
            except ValueError:
                return 400, {"error": "bad cursor"}
        items = self.toolkits[start:start + self.page]
        number = start // self.page + 1
        more = start + self.page < len(self.toolkits)
        nxt = {"normal": "c%d" % number if more else None, "repeat": "c1", "endless": "c%d" % number,
               "number": 7, "empty": ""}[self.cursor_mode]
        return 200, {"items": items, "next_cursor": nxt}

    def api(self, method, rest, query, body):
        parts = [p for p in rest.split("/") if p]
        one = lambda name: query.get(name, [""])[0]
        with self.lock:
            if parts == ["toolkits"] and method == "GET":
                return self.toolkit_page(query)
            if parts == ["tools"] and method == "GET":
                return 200, {"items": self.tools.get(one("toolkit_slug"), [])}
            if parts == ["auth_configs"] and method == "GET":
                return 200, {"items": [{"id": i} for i in self.auth_configs.get(one("toolkit_slug"), [])]}
            if parts == ["auth_configs"] and method == "POST":
                slug = ((body or {}).get("toolkit") or {}).get("slug", "")
                new = self.next_id("ac")
                self.auth_configs.setdefault(slug, []).append(new)
                return 200, {"auth_config": {"id": new}}
            if parts == ["connected_accounts", "link"] and method == "POST":
                if self.link_answer is not None:
                    return 200, self.link_answer
                account = self.next_id("ca")
                self.accounts[account] = "INITIATED"
                return 200, {"redirect_url": "https://connect.example.com/link/" + account,
                             "connected_account_id": account}
            if len(parts) == 2 and parts[0] == "connected_accounts":
                if parts[1] not in self.accounts:
                    return 404, {"error": "no such account"}
                if method == "GET":
                    return 200, {"id": parts[1], "status": self.accounts[parts[1]]}
                if method == "DELETE":
                    self.accounts.pop(parts[1])
                    return 200, {"success": True}
            if len(parts) == 3 and parts[:2] == ["tools", "execute"] and method == "POST":
                if self.execute_answer is not None:
                    return 200, self.execute_answer
                return 200, {"successful": True, "error": None,
                             "data": {"slug": parts[2], "arguments": (body or {}).get("arguments")}}
        return 404, {"error": "not found"}

    def knob(self, path):
        with self.lock:
            for kind, substr, arg in self.knobs:
                if substr in path:
                    return kind, arg
            for substr, status, text in self.fails:
                if substr in path:
                    return "fail", (status, text)
        return None, None

    def handle(self, handler, prefix):
        """Answers one request, the answer written to the handler."""
        url = urllib.parse.urlsplit(handler.path)
        n = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(n) if n else b""
        self.record(handler, url, raw)
        kind, arg = self.knob(url.path)
        if kind == "hang":
            self.never.wait()
            return
        if kind == "endless":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            chunk = b"[" + b"0," * 8191 + b"\n"
            try:
                while True:
                    handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                return
        if kind == "huge":
            return answer(handler, 200, '"' + "x" * (int(arg) - 2) + '"')
        if kind == "declare":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", arg)
            handler.end_headers()
            handler.wfile.write(b"{}")
            handler.close_connection = True
            return
        if kind == "fail":
            return answer(handler, arg[0], arg[1])
        if not self.authorized(handler.headers.get("x-api-key", "")):
            return answer(handler, 401, {"error": "invalid api key"})
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            return answer(handler, 400, {"error": "bad JSON"})
        if not url.path.startswith(prefix + "/"):
            return answer(handler, 404, {"error": "not found"})
        status, body = self.api(handler.command, url.path[len(prefix):], urllib.parse.parse_qs(url.query), body)
        return answer(handler, status, body)

    def command(self, words):
        """One stdin command (its words); its answer line."""
        name, args = words[0], words[1:]
        if name == "wait":
            with self.lock:
                self.lock.wait_for(lambda: any(args[0] in p for p in self.seen))
            return "ok"
        with self.lock:
            if name == "toolkits":
                self.toolkits = json.loads(" ".join(args))
            elif name == "page":
                self.page = int(args[0])
            elif name == "cursor":
                self.cursor_mode = args[0]
            elif name == "tools":
                self.tools[args[0]] = json.loads(" ".join(args[1:]))
            elif name == "status":
                self.accounts[args[0]] = args[1]
            elif name == "link":
                self.link_answer = json.loads(" ".join(args)) if args else None
            elif name == "execute":
                self.execute_answer = json.loads(" ".join(args)) if args else None
            elif name == "fail":
                if args:
                    self.fails.append((args[0], int(args[1]), " ".join(args[2:])))
                else:
                    self.fails = []
            elif name in ("endless", "huge", "declare", "hang"):
                self.knobs.append((name, args[0], args[1] if len(args) > 1 else None))
            elif name == "clear":
                self.knobs, self.fails = [], []
            elif name == "accounts":
                return json.dumps(self.accounts)
            else:
                return "unknown command"
        return "ok"


def answer(handler, status, body):
    if isinstance(body, (dict, list)) or body is None:
        body, ctype = json.dumps(body).encode(), "application/json"
    else:
        text = str(body)
        try:
            json.loads(text)
            ctype = "application/json"
        except ValueError:
            ctype = "text/plain"
        body = text.encode()
    handler.send_response(status)
    if body:
        handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    try:
        handler.wfile.write(body)
    except OSError:  # a client that stopped reading (an answer over its bound)
        handler.close_connection = True


if __name__ == "__main__":
    CERT, KEY, LOG, API_KEY = sys.argv[1:5]
    broker = Broker(LOG, lambda key: key == API_KEY)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_any(self):
            broker.handle(self, "/api/v3.1")

        do_GET = do_POST = do_DELETE = do_any

    server = daytona_service.serve(CERT, KEY, Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        print(broker.command(line.rstrip("\n").split(" ")), flush=True)
    broker.never.set()
    server.shutdown()
