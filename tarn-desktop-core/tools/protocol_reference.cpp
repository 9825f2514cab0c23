// tarn-protocol-reference: writes the reference for client writers from the
// code itself, so that it follows every change to a record or to the method
// table: OUT/schema.json (a JSON Schema of the envelopes and of every method's
// parameters and result) and OUT/reference.md (the protocol in prose, then
// each method's records). Prints the number of methods the table offers.
//   tarn-protocol-reference docs/protocol
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/shape.hpp"
#include "domain/protocol/codes.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-desktop-core/src/exit.hpp"
#include "tarn-desktop-core/src/session.hpp"

namespace {

using nlohmann::ordered_json;
using tarn_domain::json::Shape;
using tarn_domain::json::ShapeKind;
namespace proto = tarn_domain::protocol;

// Named shapes (records and unions) get one definition each, under their
// declared name; two different shapes with one name are told apart by a number.
class Names {
 public:
  std::string of(const Shape& s) {
    if (auto it = names_.find(&s); it != names_.end()) return it->second;
    const std::string base = clean(s.name);
    std::string name = base;
    for (int n = 2; taken_.contains(name); ++n) name = fmt::format("{}_{}", base, n);
    taken_.insert(name);
    names_.emplace(&s, name);
    order_.push_back(&s);
    return name;
  }
  // In the order they were first met, which the table's order fixes.
  const std::vector<const Shape*>& order() const { return order_; }

 private:
  // "variant Event::CoreStarted" -> "Event.CoreStarted": a name fit for a
  // JSON pointer and a heading.
  static std::string clean(std::string_view name) {
    for (std::string_view prefix : {"variant ", "struct "})
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (name.substr(i, 2) == "::") {
        out.push_back('.');
        ++i;
      } else {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        out.push_back(plain ? c : '_');
      }
    }
    return out;
  }

  std::map<const Shape*, std::string> names_;
  std::set<std::string> taken_;
  std::vector<const Shape*> order_;
};

bool named(const Shape& s) {
  return s.kind == ShapeKind::Record || s.kind == ShapeKind::Tagged || s.kind == ShapeKind::Untagged;
}

// ---------------------------------------------------------------- schema

class SchemaWriter {
 public:
  explicit SchemaWriter(Names& names) : names_(names) {}

  ordered_json ref(const Shape& s) {
    if (!named(s)) return inline_schema(s);
    return {{"$ref", "#/definitions/" + names_.of(s)}};
  }

  // Definitions of every named shape met so far, and of those they name.
  ordered_json definitions() {
    ordered_json out = ordered_json::object();
    for (std::size_t i = 0; i < names_.order().size(); ++i) {
      const Shape& s = *names_.order()[i];
      out[names_.of(s)] = definition(s, {}, {});
    }
    return out;
  }

 private:
  ordered_json inline_schema(const Shape& s) {
    switch (s.kind) {
      case ShapeKind::Any:
        return ordered_json::object();
      case ShapeKind::Nothing:
        return {{"anyOf", {{{"type", "null"}}, {{"type", "object"}, {"maxProperties", 0}}}}};
      case ShapeKind::Boolean:
        if (s.literal) return {{"type", "boolean"}, {"const", *s.literal}};
        return {{"type", "boolean"}};
      case ShapeKind::Integer: {
        ordered_json out = {{"type", "integer"}};
        if (s.bits < 64) {
          out["minimum"] = s.is_signed ? -(std::int64_t{1} << (s.bits - 1)) : 0;
          out["maximum"] =
              s.is_signed ? (std::int64_t{1} << (s.bits - 1)) - 1 : (std::int64_t{1} << s.bits) - 1;
        } else if (!s.is_signed) {
          out["minimum"] = 0;
        }
        return out;
      }
      case ShapeKind::Number:
        return {{"type", "number"}};
      case ShapeKind::String:
        return {{"type", "string"}};
      case ShapeKind::Optional:
        return {{"anyOf", {ref(s.item()), {{"type", "null"}}}}};
      case ShapeKind::Array:
        return {{"type", "array"}, {"items", ref(s.item())}};
      case ShapeKind::Map:
        return {{"type", "object"}, {"additionalProperties", ref(s.item())}};
      case ShapeKind::Enum: {
        ordered_json names = ordered_json::array();
        for (auto n : s.names) names.push_back(n);
        return {{"type", "string"}, {"enum", names}};
      }
      default:
        return ref(s);
    }
  }

  // A record or union; `tag`/`tag_value`: the member that chose it within a
  // tagged union, which it admits beside its own.
  ordered_json definition(const Shape& s, std::string_view tag, std::string_view tag_value) {
    if (s.kind == ShapeKind::Record) {
      ordered_json props = ordered_json::object();
      ordered_json required = ordered_json::array();
      if (!tag.empty()) {
        props[std::string(tag)] = {{"type", "string"}, {"const", tag_value}};
        required.push_back(tag);
      }
      for (const auto& m : s.members) {
        props[std::string(m.key)] = ref(m.shape());
        if (m.required) required.push_back(m.key);
      }
      ordered_json out = {{"type", "object"}, {"properties", props}};
      if (!required.empty()) out["required"] = required;
      if (s.deny_unknown) out["additionalProperties"] = false;
      if (!tag.empty() || s.members.empty()) return out;
      // The reader also takes the members' values in declared order, the
      // trailing defaulted ones left out; the core writes objects only.
      ordered_json items = ordered_json::array();
      std::size_t least = 0;
      for (std::size_t i = 0; i < s.members.size(); ++i) {
        items.push_back(ref(s.members[i].shape()));
        if (!s.members[i].may_end) least = i + 1;
      }
      ordered_json array = {
          {"type", "array"}, {"items", items}, {"minItems", least}, {"maxItems", s.members.size()}};
      return {{"anyOf", {out, array}}};
    }
    if (s.kind == ShapeKind::Tagged) {
      ordered_json names = ordered_json::array();
      for (auto n : s.names) names.push_back(n);
      ordered_json alts = ordered_json::array();
      for (std::size_t i = 0; i < s.alternatives.size(); ++i)
        alts.push_back(definition(s.alternatives[i](), s.tag, s.names[i]));
      return {{"type", "object"},
              {"required", {s.tag}},
              {"properties", {{std::string(s.tag), {{"type", "string"}, {"enum", names}}}}},
              {"oneOf", alts}};
    }
    if (s.kind == ShapeKind::Untagged) {
      ordered_json alts = ordered_json::array();
      for (const auto& alt : s.alternatives)
        alts.push_back(tag.empty() ? ref(alt()) : definition(alt(), tag, tag_value));
      return {{"anyOf", alts}};
    }
    // An alternative that is not an object: the tag cannot sit beside it.
    return inline_schema(s);
  }

  Names& names_;
};

// ---------------------------------------------------------------- prose

// The anchor a Markdown viewer gives a heading: lower case, letters, digits,
// '_' and '-' kept, the rest dropped.
std::string anchor(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out.push_back(c);
  }
  return out;
}

class Prose {
 public:
  explicit Prose(Names& names) : names_(names) {}

  std::string type_text(const Shape& s) {
    switch (s.kind) {
      case ShapeKind::Any:
        return "any JSON value";
      case ShapeKind::Nothing:
        return "null or {}";
      case ShapeKind::Boolean:
        return s.literal ? (*s.literal ? "`true`" : "`false`") : "boolean";
      case ShapeKind::Integer:
        return fmt::format("integer ({})", s.name);
      case ShapeKind::Number:
        return "number";
      case ShapeKind::String:
        return "string";
      case ShapeKind::Optional:
        return type_text(s.item()) + " or null";
      case ShapeKind::Array:
        return "array of " + type_text(s.item());
      case ShapeKind::Map:
        return "object of string to " + type_text(s.item());
      case ShapeKind::Enum: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < s.names.size(); ++i)
          out += fmt::format("{}`\"{}\"`", i ? ", " : "", s.names[i]);
        return out;
      }
      default: {
        const std::string name = names_.of(s);
        return fmt::format("[{}](#{})", name, anchor(name));
      }
    }
  }

  // The section of one named shape.
  std::string section(const Shape& s) {
    std::string out = fmt::format("### {}\n\n", names_.of(s));
    if (s.kind == ShapeKind::Record) {
      if (s.members.empty()) {
        out += "An object without members.\n\n";
        return out;
      }
      out += s.deny_unknown ? "An object; other members are refused.\n\n"
                            : "An object; other members are skipped.\n\n";
      out += "| member | type | required |\n|---|---|---|\n";
      for (const auto& m : s.members)
        out += fmt::format("| `{}` | {} | {} |\n", m.key, type_text(m.shape()), m.required ? "yes" : "no");
      out += "\n";
    } else if (s.kind == ShapeKind::Tagged) {
      out += fmt::format("An object whose member `\"{}\"` names its form, beside that form's members:\n\n",
                         s.tag);
      out += fmt::format("| `\"{}\"` | form |\n|---|---|\n", s.tag);
      for (std::size_t i = 0; i < s.alternatives.size(); ++i)
        out += fmt::format("| `\"{}\"` | {} |\n", s.names[i], type_text(s.alternatives[i]()));
      out += "\n";
    } else {
      out += "The first of these forms that reads:\n\n";
      for (const auto& alt : s.alternatives) out += fmt::format("- {}\n", type_text(alt()));
      out += "\n";
    }
    return out;
  }

 private:
  Names& names_;
};

constexpr std::string_view PROTOCOL_TEXT = R"text(## Starting the core

A client starts `tarn-core --data-dir DIR`, DIR being an absolute path, as a
child process with its standard input and output as pipes; one core serves
one data directory at a time, and it keeps everything it stores there. A
data directory the core cannot use (a relative path, a file, a folder it
cannot create, one another core holds) does not stop it: it serves without
storage and says why in `hello_ack` (see [Handshake](#handshake)). The core's
exit code tells how the session ended:

| exit code | session |
|---|---|
| {exit_clean} | ended by `shutdown` or by the end of its standard input |
| {exit_io} | its standard input or output failed, or it could not start |
| {exit_version} | the `hello` was refused with `hello_reject` (see [Handshake](#handshake)) |
| {exit_protocol} | the core sent a `protocol_error` (see [What ends the session](#what-ends-the-session)) |
| {exit_usage} | the command line was refused |

## Framing

The core is a child process. It reads frames on its standard input and writes
frames on its standard output; standard error carries diagnostic lines that
begin `[tarn-core] ` and nothing a client should parse.

A frame is a 4-byte unsigned length, big-endian, followed by that many bytes
of UTF-8 JSON: one envelope. A frame's body is at most {max_frame} bytes (4 MiB)
in both directions. A longer length prefix from the client ends the session
with a `protocol_error` of code `FRAME_TOO_LARGE`, "invalid frame: frame size
too big" (JSON typed at the core's input reads as such a prefix). A response
that would be longer is not sent: the request gets an ordinary error response
in its place, `FRAME_TOO_LARGE`, `NEVER`, "response exceeds the frame limit",
and the session goes on. Every member named in this reference is
case-sensitive.

## Handshake

The first frame a client sends is a `hello` control:

```json
{{"kind":"control","protocol_version":{version},"control":{{"type":"hello","client":"my-client","app_version":"1.0","protocol_versions":[{version}]}}}}
```

When the envelope's `protocol_version` is {version} and `protocol_versions`
holds {version}, the core answers with a `hello_ack` control: `capabilities`
lists every method it serves, in the order of the method table below;
`max_frame_bytes` is the frame limit as a decimal string; `epoch` names the
event log (see [Events](#events)); `storage_ready` is false, and
`storage_error` says why, when the data directory could not be opened
("data directory must be an absolute path", "cannot create data directory:
Not a directory (os error 20)", "another TARN core is already using this data
directory", "no data directory was given"); every method but `core.ping` then
fails with `STORAGE_UNAVAILABLE`, "storage is unavailable: " and that text.

Otherwise the core answers `hello_reject` with `PROTOCOL_VERSION_MISMATCH` and
exits. Its message says what was wrong: "core speaks protocol {version}, client
offered [2, 3]" when `protocol_versions` lacks {version}, with " in an envelope of
protocol_version 2" after it when the envelope's own `protocol_version` is
not {version} (such a `hello` is refused even when it offers [{version}]).

A request sent before the handshake is answered with `PROTOCOL_NOT_READY`
(retry class `AFTER_BACKOFF`, message "handshake not complete"), and the
session goes on.

## Envelopes

Every frame holds one [Envelope](#envelope): an object whose member `"kind"`
is `"request"`, `"response"` or `"control"`, with `"protocol_version": {version}`.

- A request carries a `request_id` the client chooses (unique among its
  requests in flight), the `method` and its `body`: the method's parameter
  record, or `null`/`{{}}` for a method that takes none. The body member is
  required.
- A response carries the same `request_id` and either `"ok": true` with the
  method's result record as `body`, or `"ok": false` with an `error`: `code`,
  `message`, `retry_class` and, sometimes, `details`. A response may come in
  any order relative to others; match it by `request_id`.
- A control carries a `control` object tagged by `"type"`: `hello`,
  `hello_ack`, `hello_reject`, `protocol_error`, `cancel`, `shutdown`.

Requests and controls refuse members they do not declare; responses skip them,
so a client should too.

### What ends the session

The core sends a `protocol_error` control and exits when a frame's length
prefix is above the limit (`FRAME_TOO_LARGE`), when a body is not a valid
envelope (not JSON, an unknown kind or control type, a missing or undeclared member:
`MALFORMED_PAYLOAD`, "malformed payload: ..."), when the client sends a
response, a second `hello`, or a control other than `hello`, `cancel` and
`shutdown` (`MALFORMED_PAYLOAD`). A `shutdown` control, or the end of the
core's standard input, ends the session cleanly.

### What is an ordinary error

These are answered as `"ok": false` responses, and the session goes on:

- a request before the handshake: `PROTOCOL_NOT_READY`, `AFTER_BACKOFF`;
- a request envelope whose `protocol_version` is not {version}:
  `PROTOCOL_VERSION_MISMATCH`, `NEVER`;
- a `request_id` already in flight: `INVALID_REQUEST`, `NEVER`;
- more than {in_flight} requests in flight: `BACKPRESSURE`, `AFTER_BACKOFF`;
- a method the core does not serve: `UNKNOWN_METHOD`, `NEVER`;
- a body that is not an object, or that the method's record refuses:
  `INVALID_REQUEST`, `NEVER`, "invalid {{method}} body: ...". A missing or an
  undeclared member is named ("missing field `nonce`", "unknown field `x`,
  expected `nonce`"); a member of the wrong type or out of range is not, the
  message says what was found and what was expected ("invalid type: integer
  `5`, expected a string"). A record nested in a body may also be given as the
  array of its members' values in declared order; the core itself writes
  objects only;
- a response that would exceed the frame limit: `FRAME_TOO_LARGE`, `NEVER`,
  "response exceeds the frame limit";
- any failure of the method itself, with the code and retry class it chose.

## Cancellation

A client cancels a request in flight with a `cancel` control naming its
`request_id`:

```json
{{"kind":"control","protocol_version":{version},"control":{{"type":"cancel","request_id":"r-7"}}}}
```

The request still gets exactly one response, and a client relies on three
rules:

- `CANCELLED` ("request was cancelled", `NEVER`) means nothing the request
  did is kept.
- An answer after a cancel is what was kept, as it stands: the saved
  document, a worktree whose setup step says "cancelled", a task still in
  `PREPARING`. A request stopped after part of its work was kept and that
  cannot say what it kept answers `CORE_UNAVAILABLE`, `NEVER`, telling the
  client to read the state again; never `CANCELLED`.
- A cancel always stops the waiting: a child process is stopped, a call to
  Docker, a server or the network is abandoned. Only local steps that must be
  whole once begun (a transaction, a file written and renamed into place, a
  git command that changes refs, a backup) run to their end.

At the session's end every request in flight is answered by the same rules
within the stop sequence; work still running then is settled by the next
open. A cancel for an id that is not in flight is ignored.

## Events

The core does not push events. A client pulls them with `events.list`:
`after_seq` is the decimal text of the last sequence number it holds (`"0"` at
first), `limit` caps the events in one answer (default 256; a `limit` above
1024 is taken as 1024 and 0 as 1, neither is refused), and `wait_ms` lets the
request wait that many milliseconds for the next event instead of answering
at once with none (a `wait_ms` above 30000 is taken as 30000, not refused:
with no event the answer comes after 30 seconds). Each answer holds the log's `epoch`,
the events in increasing `seq`, `oldest_seq` and `latest_seq`. The client
keeps the `seq` of the last event it received and asks again from there.
`gap` is true when events the client has not seen were dropped from the log
(it keeps the last 10,000) or the client is ahead of the log; an `epoch`
other than the one of `hello_ack` means a new database. In both cases the
client reloads what it shows through the methods that list it, then goes on
from the events of that answer, which start at the oldest one the log holds.

## 64-bit values as strings

JSON numbers lose precision above 2^53 in many clients, so 64-bit values
travel as decimal strings: sequence numbers (`seq`, `after_seq`,
`oldest_seq`, `latest_seq`), times in milliseconds (`*_unix_ms`), the
terminal read `offset`, `max_frame_bytes`. The records below show which
members are strings; a member typed `integer (u64)` or `integer (i64)` is an
exact JSON integer, which a client must read without rounding.

## Paths in a workspace

The workspace methods take paths relative to the workspace's root, with `/`
between names ("calc/ops.py"). The root itself is the empty path `""`: the
top folder of `workspace.list_dir` is `{{"workspace_id":"…","path":""}}`. An
absolute path is refused ("path must be relative to the workspace"), and so is
a path with a `.` or `..` part, `"."` itself included ("path may not contain
'.' or '..'"), both `PATH_REJECTED`, `NEVER`. `workspace.list_dir` of a file
fails with `IO_ERROR`, `AFTER_BACKOFF`, "listing: Not a directory (os error
20)": its retry class is that of a file-system failure, and repeating the
request does not help.

## Repeat-safe requests

`preferences.update`, `task.create`, `agent.start`, `agent.continue`,
`agent.retry`, `candidate.apply` and `candidate.undo` carry a
`client_command_id`: a text the client chooses, 1 to 128 bytes ("client_command_id
must be 1..=128 bytes", `INVALID_REQUEST`, otherwise), one for each action.
The core performs a request once per id:

- the same request again under its id (the same body, its members in any
  order) is answered with the answer stored the first time, and nothing is
  done again, even when the state has changed since; this is how a client
  repeats a request whose answer it lost;
- a different request under an id already used fails with
  `COMMAND_CONFLICT`, `NEVER`, "client_command_id was already used with a
  different request";
- a request that failed is not stored: sent again under its id, it runs
  again.

The core keeps the newest 10,000 ids; an older one counts as new again.
`operation.run` follows the same rules with a record of its own: the same
command again under its id answers the same operation.

## Agent runs

### Reaching a model

An agent run calls its model through the model router, with the key stored by
`credentials.set` under the `provider_id` `"openrouter"`:

```json
{{"kind":"request","protocol_version":{version},"request_id":"r-1","method":"credentials.set","body":{{"provider_id":"openrouter","secret":"sk-or-…"}}}}
```

(A `provider_id` is lower-case letters, digits and dashes; the answer is the
key's state, `"stored"`, never the key.) `agent.start` and the other requests
that start a turn read the key first; without one they fail with `NOT_FOUND`,
`NEVER`, "no key stored for openrouter": store the key, then send the request
again (a failed start is not stored under its `client_command_id`). When the
credential store itself cannot be used they fail with
`CREDENTIAL_STORE_UNAVAILABLE` or `CREDENTIAL_STORE_LOCKED`, `USER_ACTION`.
The runs of a person signed in to the cloud account go through the plan's
gateway instead, unless the preference `models` is `"own_key"` and a key is
stored.

`model_id` names the model as the router does, "vendor/model" (letters,
digits and `-._:/`, at most 128 bytes; without it, "anthropic/claude-sonnet-5.5").
The core asks the router for the model's endpoints before it records the run:
a model the router does not offer, or one without an endpoint that takes tool
calls, fails the start with `MODEL_UNAVAILABLE`, `USER_ACTION` ("model
unavailable: x/y is not offered (404)").

For tests, `tarn-core --scripted-provider http://127.0.0.1:PORT --data-dir
DIR` (the host 127.0.0.1, localhost or [::1], then a port) sends every model
call to that address in place of the router: `GET /models/{{model_id}}/endpoints`
and `POST /chat/completions`, streamed as server-sent events. Keys then live
in memory for the session only; a run still needs one stored (any text).

### Following a run

`agent.start` answers at once with the run's [AgentRunInfo](#agentruninfo),
`state` `"RUNNING"`; the run goes on in the core, and [Events](#events) tell
its progress: `agent_run_changed` with the whole `AgentRunInfo` at each change,
`task_state_changed` for its task, `agent_delta`, `agent_text`,
`agent_tool_call`, `agent_tool_result`, `operation_finished`,
`check_recorded` and `candidate_created`.

A run's `state` is `RUNNING` or `VERIFYING` while it works (`VERIFYING`: the
core checks the result after the model has called `finish`; a repair takes
the run back to `RUNNING`). `SUCCEEDED`, `UNVERIFIED`, `FAILED` and
`CANCELLED` are final. `INTERRUPTED` is final too, unless `agent.resume`
takes the run back to `RUNNING`: a run is interrupted when the core stopped
while it worked, or when its model provider kept failing with an error worth
retrying. A client
follows a run until an `agent_run_changed` names a state other than
`RUNNING` and `VERIFYING`.

An answer's text comes twice. While the model streams, `agent_delta` events
of `kind` `"text"` carry its pieces (`"reasoning"`: the model's reasoning;
`"status"`: a notice such as "Reconnecting… 1" when a call is repeated). When
the answer is whole, one `agent_text` carries the turn's text. A client that
shows the answer as it streams appends the pieces and, at the `agent_text` of
the same `task_id` and `turn`, shows its text in their place; one that does
not stream shows `agent_text` alone.

`agent_tool_result`'s `summary` is the first line of the tool's result; the
whole result is the `content` of the item with the same `call_id` in
`agent.transcript`. The core's own test runs come as an `operation_finished`
followed by a `check_recorded` whose `operation_id` names that operation:
`kind` `"baseline"` is the project before the agent's changes, `"verify"` the
check after `finish`.

### Applying the change

When the run changed files, its `candidate_id` names the change
(`candidate_created`; `candidate.diff` shows it) and its task waits in
`READY_FOR_REVIEW`. `candidate.apply` writes the change into the project and
answers the `applied_paths`; from then on the run's `apply_state` is
`"applied"` (`"rejected"` after `candidate.reject`), and that member is what
tells that the change was applied. The task follows the run's verdict: a
`SUCCEEDED` run's task goes on to `COMPLETED`, an `UNVERIFIED` run's task
stays in `READY_FOR_REVIEW`.

)text";

std::string protocol_text() {
  using tarn_desktop_core::Exit;
  using tarn_desktop_core::exit_code;
  return fmt::format(fmt::runtime(PROTOCOL_TEXT), fmt::arg("max_frame", proto::MAX_FRAME_BYTES),
                     fmt::arg("version", proto::PROTOCOL_VERSION),
                     fmt::arg("in_flight", tarn_desktop_core::MAX_IN_FLIGHT),
                     fmt::arg("exit_clean", exit_code(Exit::Clean)), fmt::arg("exit_io", exit_code(Exit::Io)),
                     fmt::arg("exit_version", exit_code(Exit::VersionMismatch)),
                     fmt::arg("exit_protocol", exit_code(Exit::ProtocolError)),
                     fmt::arg("exit_usage", tarn_desktop_core::EXIT_BAD_COMMAND_LINE));
}

constexpr std::string_view RETRY_MEANINGS[] = {
    "do not repeat the request unchanged",
    "repeat it as it is; it is safe to send again",
    "repeat it after waiting, longer each time, a few times at most",
    "the person must act first (sign in, unlock the credential store, free space, fix the data directory)",
};

std::string error_text() {
  std::string out = "## Errors\n\nAn error's `code` is one of these texts:\n\n| code |\n|---|\n";
  for (auto code : proto::error_code_wire_texts) out += fmt::format("| `{}` |\n", code);
  out +=
      "\nEvery error also carries its `retry_class`, chosen by the failure, which tells the client what it "
      "may do next:\n\n| retry class | meaning |\n|---|---|\n";
  for (std::size_t i = 0; i < proto::retry_class_wire_texts.size(); ++i)
    out += fmt::format("| `{}` | {} |\n", proto::retry_class_wire_texts[i], RETRY_MEANINGS[i]);
  out += R"text(
The retry class follows the kind of failure, not whether a repeat can mend
this one: a file-system failure without a kind of its own is `AFTER_BACKOFF`
even where the same request will fail again, so a client bounds its retries.
A missing key for a model is `NOT_FOUND`, `NEVER` ("no key stored for
openrouter"; see [Reaching a model](#reaching-a-model)): the client asks the
person for a key and sends the request anew.

A `message` is a short phrase, mostly lower case, that names the failure and
carries the system's own words for its cause ("storage is unavailable: cannot
create data directory: Not a directory (os error 20)"). It is written for the
person and the log; a client acts on the code and the retry class. `details`,
when present, is structured data for the client.

)text";
  return out;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto table = tarn_desktop_core::method_table();

  Names names;
  SchemaWriter schema(names);
  Prose prose(names);
  const Shape& envelope = proto::envelope_shape();

  ordered_json methods = ordered_json::object();
  ordered_json envelope_ref = schema.ref(envelope);
  std::string method_text = fmt::format(
      "## Methods\n\nThe core serves {} methods, in this order (the order of `hello_ack`'s `capabilities`). "
      "Each takes the parameter record as the request's `body` and answers the result record as the "
      "response's `body`.\n\n| method | parameters | result |\n|---|---|---|\n",
      table.size());
  std::vector<std::string> undescribed;
  for (const auto& row : table) {
    if (!row.params || !row.result) {
      undescribed.emplace_back(row.method);
      method_text += fmt::format("| `{}` | not described | not described |\n", row.method);
      continue;
    }
    // A body is read as an object only.
    ordered_json params = schema.ref(row.params());
    if (row.params().kind == ShapeKind::Record) params = {{"type", "object"}, {"allOf", {params}}};
    methods[std::string(row.method)] = {{"params", params}, {"result", schema.ref(row.result())}};
    method_text += fmt::format("| `{}` | {} | {} |\n", row.method, prose.type_text(row.params()),
                               prose.type_text(row.result()));
  }

  ordered_json defs = schema.definitions();
  for (auto& [method, pair] : methods.items()) {
    defs["params." + method] = pair["params"];
    defs["result." + method] = pair["result"];
  }
  ordered_json doc = {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"$id", "tarn-core-protocol"},
      {"title", "tarn-core stdio protocol"},
      {"description",
       "Generated by tarn-protocol-reference; do not edit. #/definitions/Envelope is every frame's body; "
       "#/definitions/params.METHOD and #/definitions/result.METHOD are a method's request and answer "
       "bodies."},
      {"definitions", defs},
  };

  std::string md =
      "# The tarn-core protocol\n\n"
      "Generated from the code by `tarn-protocol-reference docs/protocol` (the build's "
      "`build/bin/tarn-protocol-reference`); do not edit. `schema.json` beside this file is the JSON Schema "
      "of the same records: `#/definitions/Envelope` for every frame, `#/definitions/params.METHOD` and "
      "`#/definitions/result.METHOD` for each method's bodies.\n\n";
  md += protocol_text();
  md += error_text();
  md += method_text;
  md += "\n## Records\n\n";
  // Sections are written after every name has been met, so that each record
  // appears once, in the order first named.
  std::string records;
  for (std::size_t i = 0; i < names.order().size(); ++i) records += prose.section(*names.order()[i]);
  md += records;

  if (!write_file(dir + "/schema.json", doc.dump(1) + "\n") || !write_file(dir + "/reference.md", md)) {
    std::fprintf(stderr, "tarn-protocol-reference: cannot write into %s\n", dir.c_str());
    return 1;
  }
  for (const auto& m : undescribed)
    std::fprintf(stderr, "tarn-protocol-reference: %s names no records (use serve<> or described<>)\n",
                 m.c_str());
  std::printf("%zu methods\n", table.size());
  return undescribed.empty() ? 0 : 1;
}
