#!/usr/bin/env python3
"""The Daytona cloud sandbox service for the cloud sandbox tests: its REST API and the toolbox of its sandboxes on
one loopback HTTPS port. Run alone, or as the "/api" part of cloud_service.py (which imports it).

usage: daytona_service.py CERT KEY LOG HOMES KEY
Prints the port on its first line, then serves until stdin closes. Every request goes to LOG as one JSON line
(method, path, query, headers, body: JSON when it parses, else its first 2000 characters). Requests need the
header "Authorization: Bearer KEY".

API (under the prefix, "" alone): GET /sandbox?labels=JSON (sandboxes whose labels hold those; a list, or
{"items": [...]} in mode items), POST /sandbox (create), GET /sandbox/ID, POST /sandbox/ID/start,
POST /sandbox/ID/network-settings. States: a new sandbox is "started" (or what `create_state` says); a start moves
"stopped" or "archived" to "starting"; each read of a "starting" one counts down `reads` (default 1), then it is
"started"; a state set with `state` that is not one of those stays.
Toolbox, at /toolbox/ID/...: process/execute runs its command with real `sh` in HOMES/ID as $HOME and cwd, the
engine's temporary files ("/tmp/tarn-up-", "/tmp/tarn-down-") being in HOMES/ID/tmp/; files/upload-v2?path= (multipart, the part "file") and files/download?path=;
process/session (open), process/session/S/exec (runAsync: a background `sh`), process/session/S/command/C
({"exitCode": N or null}), .../logs (the output as text, or {"output": ...} in mode logs_json), DELETE
process/session/S.

Commands on stdin, one a line, each answered with one line:
  plant ID STATE [JSON]  a sandbox labelled with the project named in JSON's "project" (members merged into it)
  state ID STATE         set a sandbox's state
  create_state STATE     the state of sandboxes created from now on
  reads N                reads a "starting" sandbox takes before it is "started"
  mode NAME [ARG]        normal; items; logs_json; slow SECONDS (every answer after a pause)
  fail SUBSTR STATUS [BODY]  requests whose path holds SUBSTR answer STATUS with BODY (none: clear all)
  partial PATH           listings leave out the line of PATH and exit 1 (none: clear)
  cut PATH               listings end just before the line of PATH, exit 0 (none: clear)
  listing_extra TEXT     raw text (JSON string) added to every listing's output, before its end line
  archive JSON           downloads of "/tmp/tarn-down-" archives are rewritten: {"keep": false} drops the
                         packed entries, "extra" lists entries added after them ({"name", "text", "mode", or
                         "link" for a symbolic link}) (none: as packed)
  exit_code JSON         the "exitCode" every session command reports from now on, ended or not (none: its own)
  join                   answers once every session command has ended
  hold / release         session commands report no exit code while held
  wait SUBSTR            answers once a request whose path holds SUBSTR has come
  home ID                the sandbox's home folder"""
import email.parser
import email.policy
import io
import json
import os
import re
import ssl
import subprocess
import sys
import tarfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Daytona:
    """The service's state; `handle` answers one request under `prefix`."""

    def __init__(self, homes, log, authorized, base):
        self.homes = homes
        self.log = log
        self.authorized = authorized  # whether an Authorization header may pass
        self.base = base          # a function giving "https://127.0.0.1:PORT"
        self.lock = threading.Condition()
        self.sandboxes = {}       # id -> record
        self.sessions = {}        # (id, session) -> {cmd_id: (Popen, output path)}
        self.count = 0
        self.create_state = "started"
        self.reads = 1
        self.mode = ("normal", None)
        self.fails = []           # (substr, status, body)
        self.partial = None
        self.listing_extra = ""
        self.cut = None
        self.archive = None
        self.exit_code = None
        self.held = False
        self.seen = []

    # --- the log
    def record(self, handler, url, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw[:2000].decode(errors="replace")
        entry = {"method": handler.command, "path": url.path, "query": url.query,
                 "headers": {k.lower(): v for k, v in handler.headers.items()}, "body": body}
        with self.lock:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            self.seen.append(url.path)
            self.lock.notify_all()

    # --- sandboxes
    def home(self, sid):
        path = os.path.join(self.homes, sid)
        os.makedirs(os.path.join(path, "tmp"), exist_ok=True)
        return path

    def new_sandbox(self, labels, state):
        self.count += 1
        sid = "sb-%d" % self.count
        record = {"id": sid, "state": state, "labels": labels, "toolboxProxyUrl": self.base() + "/toolbox/"}
        self.sandboxes[sid] = record
        self.home(sid)
        return record

    def api(self, method, rest, query, body):
        parts = [p for p in rest.split("/") if p]
        with self.lock:
            if parts == ["sandbox"] and method == "GET":
                want = json.loads(query.get("labels", ["{}"])[0])
                found = [r for r in self.sandboxes.values()
                         if all(r.get("labels", {}).get(k) == v for k, v in want.items())]
                return 200, {"items": found} if self.mode[0] == "items" else found
            if parts == ["sandbox"] and method == "POST":
                return 200, self.new_sandbox((body or {}).get("labels", {}), self.create_state)
            if len(parts) >= 2 and parts[0] == "sandbox" and parts[1] in self.sandboxes:
                record = self.sandboxes[parts[1]]
                if len(parts) == 2 and method == "GET":
                    if record.get("state") == "starting":
                        record["countdown"] = record.get("countdown", self.reads) - 1
                        if record["countdown"] <= 0:
                            record["state"] = "started"
                            record.pop("countdown")
                    return 200, record
                if parts[2:] == ["start"] and method == "POST":
                    if record.get("state") in ("stopped", "archived"):
                        record["state"] = "starting"
                    return 200, {}
                if parts[2:] == ["network-settings"] and method == "POST":
                    record["networkBlockAll"] = (body or {}).get("networkBlockAll")
                    return 200, {}
        return 404, {"message": "no such sandbox"}

    # --- the toolbox
    def local(self, sid, text):
        return re.sub(r"/tmp/(tarn-(?:up|down)-)", lambda m: self.home(sid) + "/tmp/" + m.group(1), text)

    def run_sh(self, sid, command, timeout):
        home = self.home(sid)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        try:
            done = subprocess.run(["sh", "-c", self.local(sid, command)], cwd=home, env=env, capture_output=True,
                                  timeout=timeout or None)
            out, code = done.stdout + done.stderr, done.returncode
        except subprocess.TimeoutExpired:
            return -1, "timed out"
        text = out.decode(errors="replace")
        if "sha256sum" in command and "-print0" in command:
            lines = text.splitlines(True)
            end = lines.pop() if lines and lines[-1].startswith("tarn-listing-end") else ""
            if self.partial is not None:
                lines = [line for line in lines if not line.endswith("  ./" + self.partial + "\n")]
                code = 1
            text = "".join(lines) + self.listing_extra + end
            if self.cut is not None:
                at = text.find("  ./" + self.cut + "\n")
                if at >= 0:
                    text = text[:text.rfind("\n", 0, at) + 1]
        return code, text

    def rewrite(self, data):
        """The archive as the `archive` command says."""
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as w:
            if self.archive.get("keep", True):
                with tarfile.open(fileobj=io.BytesIO(data)) as r:
                    for member in r.getmembers():
                        w.addfile(member, r.extractfile(member) if member.isfile() else None)
            for e in self.archive.get("extra", []):
                info = tarfile.TarInfo(e["name"])
                if "link" in e:
                    info.type, info.linkname = tarfile.SYMTYPE, e["link"]
                    w.addfile(info)
                    continue
                body = e.get("text", "").encode()
                info.size, info.mode = len(body), e.get("mode", 0o644)
                w.addfile(info, io.BytesIO(body))
        return out.getvalue()

    def toolbox(self, method, sid, rest, query, body, raw, ctype):
        if sid not in self.sandboxes:
            return 404, {"message": "no such sandbox"}
        if rest == "process/execute" and method == "POST":
            code, text = self.run_sh(sid, body["command"], body.get("timeout"))
            return 200, {"exitCode": code, "result": text}
        if rest == "files/upload-v2" and method == "POST":
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + raw)
            for part in msg.iter_parts():
                if part.get_param("name", header="content-disposition") == "file":
                    path = self.local(sid, query["path"][0])
                    with open(path, "wb") as f:
                        f.write(part.get_payload(decode=True))
                    return 200, {}
            return 400, {"message": "no file part"}
        if rest == "files/download" and method == "GET":
            path = self.local(sid, query["path"][0])
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                return 404, {"message": "no such file"}
            with self.lock:
                if self.archive is not None and "/tarn-down-" in path:
                    data = self.rewrite(data)
            return 200, data
        m = re.fullmatch(r"process/session(?:/([^/]+)(/exec|/command/([^/]+)(/logs)?)?)?", rest)
        if not m:
            return 404, {"message": "unknown toolbox path"}
        session, what, cmd, logs = m.groups()
        with self.lock:
            if session is None and method == "POST":
                self.sessions[(sid, body["sessionId"])] = {}
                return 200, {}
            commands = self.sessions.get((sid, session))
            if commands is None:
                return 404, {"message": "no such session"}
            if what is None and method == "DELETE":
                self.sessions.pop((sid, session))
                return 200, {}
            if what == "/exec" and method == "POST":
                cmd_id = "cmd-%d" % (len(commands) + 1)
                home = self.home(sid)
                out_path = os.path.join(home, "tmp", "%s-%s.out" % (session, cmd_id))
                out = open(out_path, "wb")
                env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
                proc = subprocess.Popen(["sh", "-c", self.local(sid, body["command"])], cwd=home, env=env,
                                        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                out.close()
                commands[cmd_id] = (proc, out_path)
                return 200, {"cmdId": cmd_id}
            if cmd not in commands:
                return 404, {"message": "no such command"}
            proc, out_path = commands[cmd]
        if logs:
            with open(out_path, "rb") as f:
                text = f.read()
            if self.mode[0] == "logs_json":
                return 200, {"output": text.decode(errors="replace")}
            return 200, text
        code = proc.poll()
        with self.lock:
            if self.held:
                return 200, {"id": cmd, "exitCode": None}
            if self.exit_code is not None:
                return 200, '{"id": "%s", "exitCode": %s}' % (cmd, self.exit_code)
        return 200, {"id": cmd, "exitCode": code}

    def handle(self, handler, prefix):
        url = urllib.parse.urlsplit(handler.path)
        n = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(n) if n else b""
        self.record(handler, url, raw)
        with self.lock:
            mode, arg = self.mode
            fails = list(self.fails)
        if mode == "slow":
            time.sleep(float(arg))
        for substr, status, text in fails:
            if substr in url.path:
                return status, text
        if not self.authorized(handler.headers.get("Authorization", "")):
            return 401, {"message": "Invalid credentials"}
        try:
            body = json.loads(raw) if raw and handler.headers.get("Content-Type", "").startswith(
                "application/json") else None
        except ValueError:
            return 400, {"message": "bad JSON"}
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/toolbox/"):
            sid, _, rest = path[len("/toolbox/"):].partition("/")
            return self.toolbox(handler.command, sid, rest, query, body, raw, handler.headers.get("Content-Type", ""))
        if path.startswith(prefix + "/"):
            return self.api(handler.command, path[len(prefix):], query, body)
        return 404, {"message": "not found"}

    def command(self, words):
        """One stdin command (its words); its answer line."""
        name, args = words[0], words[1:]
        if name == "join":
            with self.lock:
                procs = [p for commands in self.sessions.values() for p, _ in commands.values()]
            for p in procs:
                p.wait()
            return "ok"
        if name == "wait":
            with self.lock:
                self.lock.wait_for(lambda: any(args[0] in p for p in self.seen))
            return "ok"
        with self.lock:
            if name == "plant":
                extra = json.loads(" ".join(args[2:])) if len(args) > 2 else {}
                record = self.new_sandbox({"tarn-project": extra.pop("project", "")}, args[1])
                record.update(extra)
                if args[0] != "-":
                    self.sandboxes[args[0]] = self.sandboxes.pop(record["id"])
                    record["id"] = args[0]
                    self.home(args[0])
                return record["id"]
            if name == "state":
                self.sandboxes[args[0]]["state"] = args[1]
            elif name == "create_state":
                self.create_state = args[0]
            elif name == "reads":
                self.reads = int(args[0])
            elif name == "mode":
                self.mode = (args[0], args[1] if len(args) > 1 else None)
            elif name == "fail":
                if args:
                    self.fails.append((args[0], int(args[1]), " ".join(args[2:])))
                else:
                    self.fails = []
            elif name == "partial":
                self.partial = args[0] if args else None
            elif name == "cut":
                self.cut = args[0] if args else None
            elif name == "archive":
                self.archive = json.loads(" ".join(args)) if args else None
            elif name == "listing_extra":
                self.listing_extra = json.loads(" ".join(args))
            elif name == "exit_code":
                self.exit_code = args[0] if args else None
            elif name == "hold":
                self.held = True
            elif name == "release":
                self.held = False
            elif name == "home":
                return self.home(args[0])
            else:
                return "unknown command"
        return "ok"


def answer(handler, status, body):
    if isinstance(body, (dict, list)):
        body, ctype = json.dumps(body).encode(), "application/json"
    elif isinstance(body, str):
        body, ctype = body.encode(), ("application/json" if body.startswith("{") else "text/plain")
    else:
        ctype = "application/octet-stream"
    handler.send_response(status)
    if body:
        handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def serve(cert, key_file, make_handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key_file)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


if __name__ == "__main__":
    CERT, KEY, LOG, HOMES, BEARER = sys.argv[1:6]
    port = [0]
    service = Daytona(HOMES, LOG, lambda auth: auth == "Bearer " + BEARER, lambda: "https://127.0.0.1:%d" % port[0])

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_any(self):
            status, body = service.handle(self, "")
            answer(self, status, body)

        do_GET = do_POST = do_DELETE = do_any

    server = serve(CERT, KEY, Handler)
    port[0] = server.server_address[1]
    print(port[0], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        print(service.command(line.rstrip("\n").split(" ")), flush=True)
    server.shutdown()
