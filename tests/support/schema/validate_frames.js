// Checks logged frames against the protocol schema (docs/protocol/schema.json):
// every frame the core wrote must be an Envelope, and for every request the
// core answered with "ok": true, the request's body must match the method's
// parameters and the answer's body its result. Requests the core refused are
// left alone: tests send bad bodies on purpose.
// The log folder holds one file per client, a JSON line per frame:
// {"sent": BODY_TEXT} or {"received": BODY_TEXT}.
// A record's array form lists fewer items than it may hold (strictTuples off).
// Usage: node validate_frames.js AJV_BUNDLE SCHEMA LOG_DIR
// Prints a count, and one line per frame that fails; exits 1 when any does.
"use strict";
const fs = require("fs");
const path = require("path");
const Ajv = require(process.argv[2]);
const schema = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const dir = process.argv[4];

const ajv = new (Ajv.default || Ajv)({strict: true, strictTuples: false, allowUnionTypes: true, allErrors: false});
ajv.addSchema(schema);
const cache = new Map();
function validator(name) {
  if (!cache.has(name)) cache.set(name, ajv.getSchema(`${schema.$id}#/definitions/${name}`) || null);
  return cache.get(name);
}
const envelope = validator("Envelope");

let checked = 0;
const failures = [];
function check(name, value, where) {
  const validate = validator(name);
  if (!validate) return;
  checked++;
  if (!validate(value)) failures.push(`${where}: not a ${name}: ${ajv.errorsText(validate.errors)}`);
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

const files = fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
for (const file of files) {
  const lines = fs.readFileSync(path.join(dir, file), "utf8").split("\n");
  const pending = new Map();  // request_id -> the request as sent
  lines.forEach((line, i) => {
    if (!line) return;
    const entry = parse(line);
    if (!entry) return;  // a line cut by a client that was killed
    const where = `${file}:${i + 1}`;
    if ("sent" in entry) {
      const frame = parse(entry.sent);
      if (frame && frame.kind === "request" && typeof frame.request_id === "string")
        pending.set(frame.request_id, frame);
      return;
    }
    const frame = parse(entry.received);
    if (frame === undefined) {
      failures.push(`${where}: the core wrote a frame that is not JSON`);
      return;
    }
    checked++;
    if (!envelope(frame)) {
      failures.push(`${where}: not an Envelope: ${ajv.errorsText(envelope.errors)}: ${entry.received.slice(0, 300)}`);
      return;
    }
    if (frame.kind !== "response") return;
    const request = pending.get(frame.request_id);
    pending.delete(frame.request_id);
    if (!request || frame.ok !== true) return;
    check(`params.${request.method}`, request.body, `${where} ${request.method} request`);
    check(`result.${request.method}`, frame.body, `${where} ${request.method} answer`);
  });
}

console.log(`${checked} frames and bodies checked in ${files.length} logs, ${failures.length} failed`);
for (const f of failures.slice(0, 200)) console.log(f);
if (failures.length > 200) console.log(`... and ${failures.length - 200} more`);
process.exit(failures.length ? 1 : 0);
