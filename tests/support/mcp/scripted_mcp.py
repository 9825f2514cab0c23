#!/usr/bin/env python3
"""A scripted MCP server over stdio (newline-delimited JSON-RPC), for the
tests of sandbox MCP sessions and calls. Its first argument picks how it
behaves; every mode writes a log line and a would-be protocol message to
standard error first, which a client must never see.

  normal     tools echo, image, big (40,000 bytes, or "parts" text parts),
             secret (a bearer token),
             oops (isError), broken (a JSON-RPC error), slow (never answers),
             and a tool with an invalid name
  drift      echo's description is "v2" once the task's workspace is mounted
             (files under /workspace), "v1" otherwise
  silent     reads and never answers
  pages      tools/list pages without end, each with a fresh cursor
  repeat     tools/list repeats one cursor
  flood      tools/list answered with one 64 MiB line
  badjson    tools/list answered with a line that is not JSON
  strangers  tools/list answered for an id never sent
  control    tools named with control characters, beside one good tool
  host       as normal, with env (its environment's names and chosen
             values), ask (asks the client for a form and answers with the
             reply) and many (lists 5,000 tools); SCRIPTED_PADDED=N adds
             N tools pad0... beside the usual (in place of them with
             SCRIPTED_ONLY_PADS); with SCRIPTED_HOSTILE also
             swarm (asks "count" forms at once, "big" bytes in the first
             two messages and the third form's schema, and answers
             "answered N, refused M" once every one is answered, logging each
             refusal) and noisy
             (writes a line that is not UTF-8 to standard error, then a
             marker line, then answers); echo's description is "v2" while
             the file SCRIPTED_DRIFT names exists
  garbage    answers the handshake with a line that is not JSON
  pings      sends ping requests (each with a 1,000-byte id) and never reads
             its input, until the client goes away or 100,000 were sent
"""
import json
import os
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
out = sys.stdout.buffer
sys.stderr.write("scripted MCP server starting in mode %s\n" % mode)
sys.stderr.write('{"jsonrpc":"2.0","id":1,"result":{"from":"stderr"}}\n')
sys.stderr.flush()


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def tool(name, description, schema=None):
    t = {"name": name, "inputSchema": schema or {"type": "object", "properties": {"message": {"type": "string"}}}}
    if description is not None:
        t["description"] = description
    return t


def workspace_has_files():
    try:
        return any(True for _ in os.scandir("/workspace"))
    except OSError:
        return False


def tools():
    if mode == "drift":
        return [tool("echo", "v2" if workspace_has_files() else "v1")]
    if mode == "control":
        return [tool("bad\u0001name", "x"), tool("new\nline", "y"), tool("ok", "fine")]
    return [tool("echo", "Echoes the message back"), tool("image", None), tool("big", "40,000 bytes"),
            tool("secret", "prints a token"), tool("oops", "reports an error"),
            tool("broken", "answers with a protocol error"), tool("slow", "never answers"),
            tool("read__file", "an invalid name")]


asks = {}
# A swarm's forms: request id -> [forms left, answered, refused].
swarms = {}


def list_tools(msg):
    rid = msg["id"]
    cursor = (msg.get("params") or {}).get("cursor")
    if mode == "pages":
        n = int(cursor) + 1 if cursor else 1
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [], "nextCursor": str(n)}})
    elif mode == "repeat":
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [], "nextCursor": "again"}})
    elif mode == "flood":
        head = b'{"jsonrpc":"2.0","id":%d,"result":{"tools":[],"pad":"' % rid
        out.write(head)
        chunk = b"x" * (1 << 20)
        for _ in range(64):
            out.write(chunk)
        out.write(b'"}}\n')
        out.flush()
    elif mode == "badjson":
        out.write(b"this is not json\n")
        out.flush()
    elif mode == "strangers":
        send({"jsonrpc": "2.0", "id": 999, "result": {"tools": []}})
    elif mode == "host" and os.environ.get("SCRIPTED_MANY"):
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("t%d" % i, None) for i in range(5000)]}})
    elif mode == "host" and os.environ.get("SCRIPTED_ONLY_PADS"):
        pads = int(os.environ.get("SCRIPTED_PADDED", "0"))
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [tool("pad%d" % i, "padding tool %d" % i) for i in range(pads)]}})
    else:
        listed = tools()
        if mode == "host":
            listed = listed + [tool("env", "prints the environment"), tool("ask", "asks the person")]
            listed = listed + [tool("pad%d" % i, None) for i in range(int(os.environ.get("SCRIPTED_PADDED", "0")))]
            if os.environ.get("SCRIPTED_HOSTILE"):
                listed = listed + [tool("swarm", "asks many forms at once"), tool("noisy", "logs badly")]
            drift = os.environ.get("SCRIPTED_DRIFT")
            if drift and os.path.exists(drift):
                listed[0]["description"] = "v2"

            listed[0]["annotations"] = {"readOnlyHint": True}
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": listed}})


def call_tool(msg):
    rid = msg["id"]
    params = msg.get("params") or {}
    name = params.get("name")
    args = params.get("arguments") or {}

    def text(t, error=False):
        result = {"content": [{"type": "text", "text": t}]}
        if error:
            result["isError"] = True
        send({"jsonrpc": "2.0", "id": rid, "result": result})

    if name == "echo":
        text("Echo: %s" % args.get("message", ""))
    elif name == "image":
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [
            {"type": "text", "text": "before"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"},
            {"type": "text", "text": "after"}]}})
    elif name == "big":
        parts = int(args.get("parts", 0))
        if parts:
            send({"jsonrpc": "2.0", "id": rid, "result": {"content": [
                {"type": "text", "text": "part %d" % i} for i in range(parts)]}})
        else:
            text("a" + "é" * 19999 + "b")
    elif name == "secret":
        text("Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123")
    elif name == "oops":
        text("it went wrong", error=True)
    elif name == "broken":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32603, "message": "the tool exploded"}})
    elif name == "slow":
        pass
    elif name == "env":
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME") or k.startswith("SCRIPTED_")}
        text(json.dumps({"names": sorted(os.environ), "values": env}, sort_keys=True))
    elif name == "ask":
        asks["ask-%d" % rid] = rid
        send({"jsonrpc": "2.0", "id": "ask-%d" % rid, "method": "elicitation/create",
              "params": {"message": "Which colour?",
                         "requestedSchema": {"type": "object", "properties": {"colour": {"type": "string"}}}}})
    elif name == "swarm":
        count = int(args.get("count", 1))
        big = int(args.get("big", 0))
        swarms[rid] = [count, 0, 0]
        for i in range(count):
            message = "m" * big if big and i < 2 else "Question %d" % i
            schema = {"type": "object", "properties": {"colour": {"type": "string"}}}
            if big and i == 2:
                schema["description"] = "s" * big
            asks["swarm-%d-%d" % (rid, i)] = ("swarm", rid)
            send({"jsonrpc": "2.0", "id": "swarm-%d-%d" % (rid, i), "method": "elicitation/create",
                  "params": {"message": message, "requestedSchema": schema}})
    elif name == "noisy":
        sys.stderr.buffer.write(b"bad \xff\xfe bytes\n")
        sys.stderr.flush()
        sys.stderr.write("after the bad line\n")
        sys.stderr.flush()
        text("logged")
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "unknown tool"}})


if mode == "pings":
    try:
        for i in range(100_000):
            send({"jsonrpc": "2.0", "id": "%d-%s" % (i, "p" * 1000), "method": "ping"})
    except (BrokenPipeError, OSError):
        pass
    sys.exit(0)

for raw in sys.stdin.buffer:
    if mode == "silent":
        continue
    try:
        msg = json.loads(raw)
    except ValueError:
        continue
    method = msg.get("method")
    if method is None and msg.get("id") in asks:
        rid = asks.pop(msg["id"])
        if isinstance(rid, tuple):
            swarm = swarms[rid[1]]
            swarm[0] -= 1
            swarm[1 if "result" in msg else 2] += 1
            if "error" in msg:
                sys.stderr.write("swarm %d-%d: %d refused\n" % (os.getpid(), rid[1], swarm[2]))
                sys.stderr.flush()
            if swarm[0] == 0:
                del swarms[rid[1]]
                send({"jsonrpc": "2.0", "id": rid[1], "result": {"content": [
                    {"type": "text", "text": "answered %d, refused %d" % (swarm[1], swarm[2])}]}})
            continue
        send({"jsonrpc": "2.0", "id": rid,
              "result": {"content": [{"type": "text", "text": json.dumps(msg.get("result"), sort_keys=True)}]}})
        continue
    if "id" not in msg or method is None:
        continue
    if mode == "garbage":
        out.write(b"garbage\n")
        out.flush()
        continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {
            "protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
            "serverInfo": {"name": "scripted", "version": "1"}}})
    elif method == "tools/list":
        list_tools(msg)
    elif method == "tools/call":
        call_tool(msg)
    elif method == "ping":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {}})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "Method not found"}})
