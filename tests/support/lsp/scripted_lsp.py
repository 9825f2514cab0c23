#!/usr/bin/env python3
"""A scripted language server for the tests: Content-Length framed JSON-RPC
on stdin and stdout. Its behaviour comes from SCRIPTED_LSP_MODE, else from the
first line "// mode: A,B" of /workspace/mode.rs (a view's copy), else normal:
  utf8        answers initialize with positionEncoding utf-8
  silent      never answers initialize
  modified    answers every definition with -32801 (content modified)
  stall       never answers a definition
  held        holds its second definition, busy with progress token 8
              meanwhile, until a later request arrives; answers it then
  busy        begins progress token 7 after initialized and never ends it
  exit        exits right after initialized
  deep        answers every definition with a result nested 100,000 deep
  huge        answers every definition with a 20 MiB body
  diagnostics:N:M...
              before each definition's answer, publishes diagnostics in one
              message of exactly N bytes, then one of M, ...
  many        answers definitions and references with 3,000 copies of
              each location
  chatty      after initialized asks workspace/configuration (3 items),
              workspace/applyEdit and an unknown request, and sends
              progress 7 begin, report, end and an end for token 99
A request "test/frames" (params {"frames": [...]}) is answered with the
frames it lists, written at once: each frame's "body" ("$ID" in it becomes the
request's id; with "pad_to", its "$PAD" becomes x's up to that many bytes),
framed by a Content-Length of its size or of "length" when given (the body
then sent as it is; none when null), after the header lines "head" when given.
Every message it reads is appended as one JSON line to SCRIPTED_LSP_LOG when
set; every answer it gets to its own requests is logged too."""
import json
import os
import re
import sys
import threading

LOG = os.environ.get("SCRIPTED_LSP_LOG")
ROOT = "/workspace"


def modes():
    m = os.environ.get("SCRIPTED_LSP_MODE")
    if m is None:
        try:
            with open(os.path.join(ROOT, "mode.rs")) as f:
                first = f.readline()
            m = first.split("mode:", 1)[1] if "mode:" in first else ""
        except OSError:
            m = ""
    return {x.strip() for x in m.split(",") if x.strip()}


MODES = modes()
out_lock = threading.Lock()
docs = {}
definitions = 0
held = None  # the definition request held back


def log(msg):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(msg) + "\n")


def send(msg):
    send_body(json.dumps(msg).encode())


def send_body(body):
    with out_lock:
        sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        sys.stdout.buffer.flush()


def diagnostics_body(size):
    """A publishDiagnostics notification of exactly `size` bytes: many small diagnostics."""
    head = b'{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///workspace/' \
           b'src/main.rs","diagnostics":['
    tail = b']}}'
    item = b'{"range":{"start":{"line":%7d,"character":4},"end":{"line":%7d,"character":9}},"severity":2,' \
           b'"code":"unused_variables","source":"scripted","message":"unused variable: `v%07d`"}'
    width = len(item % (0, 0, 0)) + 1
    count = (size - len(head) - len(tail) + 1) // width
    items = b",".join(item % (i, i, i) for i in range(count))
    spare = size - len(head) - len(tail) - len(items)
    return head + items + b" " * spare + tail


def frames(mid, listed):
    out = b""
    for f in listed:
        body = f.get("body", "").replace("$ID", json.dumps(mid)).encode()
        if "pad_to" in f:
            body = body.replace(b"$PAD", b"x" * (f["pad_to"] - len(body) + 4))
        length = f.get("length", len(body))
        framing = b"" if length is None else b"Content-Length: %d\r\n" % length
        out += f.get("head", "").encode() + framing + b"\r\n" + body
    with out_lock:
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()


def read():
    length = None
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    data = sys.stdin.buffer.read(length)
    return json.loads(data)


def text_of(uri):
    if uri in docs:
        return docs[uri]
    path = uri[len("file://"):]
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def ident_at(text, line, ch):
    lines = text.split("\n")
    if line >= len(lines):
        return None
    s = lines[line]
    left = right = min(ch, len(s))
    while left > 0 and (s[left - 1].isalnum() or s[left - 1] == "_"):
        left -= 1
    while right < len(s) and (s[right].isalnum() or s[right] == "_"):
        right += 1
    return s[left:right] or None


def all_files():
    uris = set(docs)
    for d, _, files in os.walk(ROOT):
        for n in files:
            if n.endswith(".rs"):
                uris.add("file://" + os.path.join(d, n))
    return sorted(uris)


def definition(params):
    uri = params["textDocument"]["uri"]
    pos = params["position"]
    name = ident_at(text_of(uri), pos["line"], pos["character"])
    if not name:
        return None
    for u in all_files():
        for i, line in enumerate(text_of(u).split("\n")):
            m = re.search(r"\bfn\s+(%s)\b" % re.escape(name), line)
            if m:
                r = {"start": {"line": i, "character": m.start(1)}, "end": {"line": i, "character": m.end(1)}}
                return [{"uri": u, "range": r}]
    return []


def references(params):
    uri = params["textDocument"]["uri"]
    pos = params["position"]
    name = ident_at(text_of(uri), pos["line"], pos["character"])
    out = []
    if not name:
        return out
    for u in all_files():
        for i, line in enumerate(text_of(u).split("\n")):
            for m in re.finditer(r"\b%s\b" % re.escape(name), line):
                if u == uri and i == pos["line"]:
                    continue
                out.append({"uri": u, "range": {"start": {"line": i, "character": m.start()},
                                                "end": {"line": i, "character": m.end()}}})
    return out


def after_initialized():
    if "exit" in MODES:
        os._exit(0)
    if "busy" in MODES:
        send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": 7, "value": {"kind": "begin", "title": "x"}}})
    if "chatty" in MODES:
        send({"jsonrpc": "2.0", "id": "c1", "method": "workspace/configuration",
              "params": {"items": [{"section": "a"}, {"section": "b"}, {}]}})
        send({"jsonrpc": "2.0", "id": "c2", "method": "workspace/applyEdit",
              "params": {"edit": {"changes": {}}}})
        send({"jsonrpc": "2.0", "id": "c3", "method": "workspace/semanticTokens/refresh"})
        send({"jsonrpc": "2.0", "id": "c4", "method": "client/registerCapability", "params": {"registrations": []}})
        send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": 7, "value": {"kind": "begin", "title": "x"}}})


def progress(kind, token=7):
    send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": token, "value": {"kind": kind}}})


def main():
    global definitions, held
    while True:
        msg = read()
        if msg is None:
            return
        log(msg)
        method = msg.get("method")
        mid = msg.get("id")
        if method is None:
            continue  # an answer to one of ours
        if held is not None and mid is not None:
            progress("end", 8)
            send({"jsonrpc": "2.0", "id": held["id"], "result": definition(held["params"])})
            held = None
        if method == "initialize":
            if "silent" in MODES:
                continue
            caps = {"definitionProvider": True, "referencesProvider": True, "callHierarchyProvider": True,
                    "textDocumentSync": 1}
            if "utf8" in MODES:
                caps["positionEncoding"] = "utf-8"
            send({"jsonrpc": "2.0", "id": mid,
                  "result": {"capabilities": caps, "serverInfo": {"name": "scripted-lsp", "version": "1"}}})
        elif method == "initialized":
            after_initialized()
        elif method == "textDocument/didOpen":
            td = msg["params"]["textDocument"]
            docs[td["uri"]] = td["text"]
        elif method == "textDocument/didChange":
            docs[msg["params"]["textDocument"]["uri"]] = msg["params"]["contentChanges"][-1]["text"]
        elif method == "test/progress":
            # A test's own switch: "begin", "report" or "end" of a token.
            p = msg.get("params", {})
            progress(p.get("kind", "begin"), p.get("token", 7))
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        elif method == "test/frames":
            frames(mid, msg["params"]["frames"])
        elif method == "textDocument/definition":
            for m in MODES:
                if m.startswith("diagnostics:"):
                    for size in m.split(":")[1:]:
                        send_body(diagnostics_body(int(size)))
            if "stall" in MODES:
                continue
            if "modified" in MODES:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32801, "message": "content modified"}})
                continue
            if "deep" in MODES:
                head = b'{"jsonrpc":"2.0","id":%d,"result":' % mid
                send_body(head + b"[" * 100000 + b"]" * 100000 + b"}")
                continue
            if "huge" in MODES:
                send({"jsonrpc": "2.0", "id": mid, "result": [], "padding": "x" * (20 << 20)})
                continue
            definitions += 1
            if "held" in MODES and definitions == 2:
                held = msg
                progress("begin", 8)
                continue
            found = definition(msg["params"])
            if "many" in MODES and found:
                found = found * 3000
            send({"jsonrpc": "2.0", "id": mid, "result": found})
        elif method == "textDocument/references":
            found = references(msg["params"])
            if "many" in MODES:
                found = found * 3000
            send({"jsonrpc": "2.0", "id": mid, "result": found})
        elif method == "shutdown":
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        elif method == "exit":
            return
        elif mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown " + method}})


main()
