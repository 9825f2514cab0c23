#!/usr/bin/env python3
"""A client of tarn-core written from docs/protocol/reference.md alone: starts
the core, completes the handshake, pings, reads the preferences, pulls the
event log, and shuts the core down. Prints one JSON object with what came
back and exits 0 when every step was answered as the reference says.
Usage: reference_client.py TARN_CORE [ARGS...]   (e.g. --data-dir /tmp/d)"""
import json
import struct
import subprocess
import sys

MAX_FRAME = 4 * 1024 * 1024


class Session:
    def __init__(self, argv):
        self.core = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.held = {}  # responses that came while another was awaited

    def send(self, envelope):
        body = json.dumps(envelope, separators=(",", ":")).encode("utf-8")
        if len(body) > MAX_FRAME:
            raise ValueError("frame too large")
        self.core.stdin.write(struct.pack(">I", len(body)) + body)
        self.core.stdin.flush()

    def receive(self):
        head = self.core.stdout.read(4)
        if len(head) < 4:
            raise EOFError("the core closed its output")
        (length,) = struct.unpack(">I", head)
        if length > MAX_FRAME:
            raise ValueError("frame too large")
        body = self.core.stdout.read(length)
        if len(body) < length:
            raise EOFError("the core closed its output inside a frame")
        return json.loads(body)

    def control(self, control):
        self.send({"kind": "control", "protocol_version": 1, "control": control})

    def call(self, method, body):
        self.next_id += 1
        request_id = "ref-%d" % self.next_id
        self.send({"kind": "request", "protocol_version": 1, "request_id": request_id,
                   "method": method, "body": body})
        while request_id not in self.held:
            envelope = self.receive()
            if envelope["kind"] == "control" and envelope["control"]["type"] == "protocol_error":
                raise RuntimeError("protocol error: %s" % envelope["control"]["message"])
            if envelope["kind"] == "response":
                self.held[envelope["request_id"]] = envelope
        response = self.held.pop(request_id)
        if not response["ok"]:
            error = response["error"]
            raise RuntimeError("%s failed: %s (%s, %s)" % (method, error["message"], error["code"],
                                                          error["retry_class"]))
        return response["body"]

    def close(self):
        self.control({"type": "shutdown", "reason": "reference client done"})
        self.core.stdin.close()
        return self.core.wait(timeout=20)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    session = Session(sys.argv[1:])
    out = {}
    session.control({"type": "hello", "client": "reference-client", "app_version": "0",
                     "protocol_versions": [1]})
    ack = session.receive()
    if ack["kind"] != "control" or ack["control"]["type"] != "hello_ack":
        raise RuntimeError("no hello_ack: %s" % json.dumps(ack))
    ack = ack["control"]
    out["hello_ack"] = {"methods": len(ack["capabilities"]), "epoch": ack["epoch"],
                        "storage_ready": ack["storage_ready"],
                        "max_frame_bytes": ack["max_frame_bytes"]}
    out["ping"] = session.call("core.ping", {"nonce": "from the reference client"})
    out["preferences"] = session.call("preferences.get", None)
    # The log from the start; 64-bit sequence numbers travel as decimal text.
    events = session.call("events.list", {"after_seq": "0", "limit": 16})
    out["events"] = {"epoch": events["epoch"], "gap": events["gap"],
                     "types": [record["event"]["type"] for record in events["events"]],
                     "latest_seq": events["latest_seq"]}
    out["exit"] = session.close()
    print(json.dumps(out))
    return 0 if out["exit"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
