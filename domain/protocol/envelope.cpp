/*
 * Declares the JSON form of the protocol's records and reads and writes envelopes through those
 * declarations. Reading tries a single pass over the text first and falls back to the general
 * reader, which supplies the error text. Beside it stands a hand-written reader for one shape of
 * request, which fills strings the caller keeps and answers false for everything else. The debug
 * text of a control is put together by a small string builder, apart from the JSON layer.
 */
#include "domain/protocol/envelope.hpp"

#include "domain/json/describe.hpp"
#include "domain/json/record.hpp"
#include "domain/json/shape.hpp"

namespace tarn_domain::protocol {

// The pointer is unnamed and never read: its type alone tells this overload from the one for
// RetryClass.
constexpr auto tarn_json_enum(const ErrorCode*) {
  return json::EnumDecl<ErrorCode, 34>{error_code_wire_texts};
}
constexpr auto tarn_json_enum(const RetryClass*) {
  return json::EnumDecl<RetryClass, 4>{retry_class_wire_texts};
}

TARN_JSON_RECORD(ErrorBody, TARN_FIELD(code), TARN_FIELD(message), TARN_FIELD(retry_class),
                 TARN_FIELD(details).optional().skip_none());

TARN_JSON_RECORD(Request, TARN_FIELD(protocol_version), TARN_FIELD(request_id), TARN_FIELD(method),
                 TARN_FIELD(body));

// The two response forms skip members they do not declare.
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ResponseOk, TARN_FIELD(protocol_version), TARN_FIELD(request_id),
                                  literal("ok", true), TARN_FIELD(body));
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ResponseErr, TARN_FIELD(protocol_version), TARN_FIELD(request_id),
                                  literal("ok", false), TARN_FIELD(error));
// No tag names the form. The "ok" literals differ, so a text fits at most one of the two, even
// though both forms pass over members they do not declare.
TARN_JSON_UNTAGGED(Response);

TARN_JSON_RECORD(Hello, TARN_FIELD(client), TARN_FIELD(app_version), TARN_FIELD(protocol_versions));
TARN_JSON_RECORD(HelloAck, TARN_FIELD(core_version), TARN_FIELD(protocol_version), TARN_FIELD(capabilities),
                 TARN_FIELD(max_frame_bytes), TARN_FIELD(epoch), TARN_FIELD(storage_ready),
                 TARN_FIELD(storage_error).optional().skip_none());
TARN_JSON_RECORD(HelloReject, TARN_FIELD(code), TARN_FIELD(message));
TARN_JSON_RECORD(ProtocolError, TARN_FIELD(code), TARN_FIELD(message));
TARN_JSON_RECORD(Cancel, TARN_FIELD(request_id));
TARN_JSON_RECORD(Shutdown, TARN_FIELD(reason));
// The names after "type" stand in the order of Control's alternatives, hello for the first and
// shutdown for the last, so a change to one order needs the same change in the other.
TARN_JSON_TAGGED(Control, "type", "hello", "hello_ack", "hello_reject", "protocol_error", "cancel",
                 "shutdown");

TARN_JSON_RECORD(ControlEnvelope, TARN_FIELD(protocol_version), TARN_FIELD(control));
TARN_JSON_TAGGED(Envelope, "kind", "request", "response", "control");

std::expected<Envelope, std::string> read_envelope(std::string_view body) {
  // Envelopes nearly always name their kind (and controls their type) first:
  // read those in one pass. Anything that fails is read again the buffered
  // way, whose failure is the one reported.
  // Read in place: every path returns `out`, so the envelope is built in the
  // caller's result instead of being moved there.
  std::expected<Envelope, std::string> out;
  {
    json::TextReader r(body);
    r.tag_first = true;
    // A default-constructed expected holds a value, so *out can be filled in place. The r.end()
    // test matters too: an envelope followed by more text goes on to the second reading instead of
    // being accepted.
    if (json::Codec<Envelope>::from_text(r, *out) && r.end()) return out;
  }
  // The first pass may have left `out` partly filled; both branches below replace its content
  // whole.
  auto r = json::from_text<Envelope>(body);
  if (!r) {
    out = std::unexpected(r.error().to_string());
  } else {
    *out = std::move(*r);
  }
  return out;
}

// Walks the members once and gives up at the first thing that does not fit. The texts are stored
// as they are met, so after false `out` may mix parts of this body with an earlier ping's; use it
// only after true.
bool read_ping_request(std::string_view body, PingText& out) {
  if (body.size() > PING_TEXT_MAX_BYTES) return false;
  json::TextReader r(body);
  if (r.skip_ws() != '{') return false;
  r.eat();
  // One bit for each required member, 1 + 2 + 4 + 8 + 16 = 31 together. A repeated member is
  // caught by its bit already being in `seen`, a missing one by the comparison with ALL at the
  // end.
  constexpr unsigned KIND = 1, VERSION = 2, ID = 4, METHOD = 8, BODY = 16, ALL = 31;
  unsigned seen = 0;
  bool first = true, has = false;
  std::string_view key, text;
  for (;;) {
    if (!r.map_next_key(first, has, key)) return false;
    if (!has) break;
    // The key becomes a bit at once because the body branch below reuses `key` for the inner
    // object's keys.
    const unsigned member = key == "kind"               ? KIND
                            : key == "protocol_version" ? VERSION
                            : key == "request_id"       ? ID
                            : key == "method"           ? METHOD
                            : key == "body"             ? BODY
                                                        : 0u;
    if (member == 0 || (seen & member) != 0 || !r.object_colon()) return false;
    seen |= member;
    const int c = r.skip_ws();
    if (member == VERSION) {
      json::Number n;
      // The first character must be a digit, so a negative number or a quoted "1" is refused
      // before any number is parsed.
      if (c < '0' || c > '9' || !r.parse_number(true, n)) return false;
      if (n.kind != json::Number::U64 || n.u != PROTOCOL_VERSION) return false;
    } else if (member == BODY) {
      if (c != '{') return false;
      r.eat();
      bool body_first = true, body_has = false;
      // The body must open with the key "nonce"; an empty object fails on body_has.
      if (!r.map_next_key(body_first, body_has, key) || !body_has || key != "nonce") return false;
      if (!r.object_colon() || r.skip_ws() != '"') return false;
      r.eat();
      if (!r.parse_string(text)) return false;
      out.nonce.assign(text);
      // Asking for another key must find none, so {"nonce":"a","x":1} is left to the general
      // reader.
      if (!r.map_next_key(body_first, body_has, key) || body_has || !r.end_map()) return false;
    } else {
      if (c != '"') return false;
      r.eat();
      if (!r.parse_string(text)) return false;
      if (member == KIND && text != "request") return false;
      if (member == METHOD && text != "core.ping") return false;
      if (member == ID) out.request_id.assign(text);
    }
  }
  // Without request_id, for example, `seen` is 27 and the answer is false. Text after the closing
  // brace is refused as well.
  return seen == ALL && r.end_map() && r.end();
}

const json::Shape& envelope_shape() { return json::shape_of<Envelope>(); }

std::string write_envelope(const Envelope& envelope) { return json::to_text(envelope); }

void write_envelope(std::string& out, const Envelope& envelope) {
  json::Codec<Envelope>::to_text(out, envelope);
}

namespace {

// Builds text such as Cancel { request_id: ... }: the constructor writes the name and the opening
// brace, each field call appends one member and returns the builder for chaining, and done() adds
// the closing brace.
struct Debug {
  std::string out;
  bool first = true;

  explicit Debug(std::string_view variant) : out(variant) { out.append(" { "); }
  // Writes the label, with a comma before every field but the first. The other field methods go
  // through it, so the separators stay right in any mix of calls.
  Debug& name(std::string_view n) {
    if (!first) out.append(", ");
    first = false;
    out.append(n);
    out.append(": ");
    return *this;
  }
  Debug& text(std::string_view n, std::string_view v) {
    name(n).out.append(json::quoted_debug(v));
    return *this;
  }
  Debug& number(std::string_view n, std::uint64_t v) {
    name(n).out.append(std::to_string(v));
    return *this;
  }
  Debug& flag(std::string_view n, bool v) {
    name(n).out.append(v ? "true" : "false");
    return *this;
  }
  Debug& code(std::string_view n, ErrorCode c) {
    name(n).out.append(debug_name(c));
    return *this;
  }
  // `each` receives only the item and must append its text to this builder's `out` itself. An
  // empty vector gives [].
  template <class T, class F>
  Debug& list(std::string_view n, const std::vector<T>& items, F each) {
    name(n).out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.append(", ");
      each(items[i]);
    }
    out.push_back(']');
    return *this;
  }
  // Returns a closed copy; `out` itself stays without the brace.
  std::string done() { return out + " }"; }
};

}  // namespace

std::string debug_text(const Control& control) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Hello>) {
          // A named builder, not a chained temporary, because the list callback has to capture it.
          Debug d("Hello");
          d.text("client", c.client).text("app_version", c.app_version);
          d.list("protocol_versions", c.protocol_versions,
                 [&](std::uint32_t v) { d.out.append(std::to_string(v)); });
          return d.done();
        } else if constexpr (std::is_same_v<T, HelloAck>) {
          Debug d("HelloAck");
          d.text("core_version", c.core_version).number("protocol_version", c.protocol_version);
          d.list("capabilities", c.capabilities,
                 [&](const std::string& v) { d.out.append(json::quoted_debug(v)); });
          d.text("max_frame_bytes", c.max_frame_bytes)
              .text("epoch", c.epoch)
              .flag("storage_ready", c.storage_ready);
          // name() writes only the label, so the optional's value is appended by hand: None when
          // empty, otherwise the quoted text inside Some( ).
          d.name("storage_error")
              .out.append(c.storage_error ? "Some(" + json::quoted_debug(*c.storage_error) + ")"
                                          : std::string("None"));
          return d.done();
        } else if constexpr (std::is_same_v<T, HelloReject>) {
          return Debug("HelloReject").code("code", c.code).text("message", c.message).done();
        } else if constexpr (std::is_same_v<T, ProtocolError>) {
          return Debug("ProtocolError").code("code", c.code).text("message", c.message).done();
        } else if constexpr (std::is_same_v<T, Cancel>) {
          return Debug("Cancel").text("request_id", c.request_id).done();
        } else {
          // The last branch takes whatever the tests above did not, which is Shutdown alone today.
          // A new alternative in Control needs its own branch, or it would be labelled Shutdown if
          // it has a `reason` text and fail to compile if it has no such member.
          return Debug("Shutdown").text("reason", c.reason).done();
        }
      },
      control);
}

}  // namespace tarn_domain::protocol
