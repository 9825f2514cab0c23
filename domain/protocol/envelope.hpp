// The records of the stdio protocol: envelopes, responses, controls and the
// error body. Their JSON forms are declared with the record layer in
// envelope.cpp; reading and writing go through read_envelope / write_envelope.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/protocol/codes.hpp"

namespace tarn_domain::json {
struct Shape;
}

namespace tarn_domain::protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t MAX_FRAME_BYTES = 4194304;

struct ErrorBody {
  ErrorCode code{};
  std::string message;
  RetryClass retry_class{};
  std::optional<nlohmann::json> details;  // absent or null read as none; none is left out
};

struct Request {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string request_id;
  std::string method;
  nlohmann::json body;  // required; null is a value
};

// The two forms of a response, told apart by "ok".
struct ResponseOk {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string request_id;
  nlohmann::json body;
};
struct ResponseErr {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string request_id;
  ErrorBody error;
};
using Response = std::variant<ResponseOk, ResponseErr>;

struct Hello {
  std::string client;
  std::string app_version;
  std::vector<std::uint32_t> protocol_versions;
};
struct HelloAck {
  std::string core_version;
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::vector<std::string> capabilities;
  std::string max_frame_bytes;
  std::string epoch;
  bool storage_ready = false;
  std::optional<std::string> storage_error;
};
struct HelloReject {
  ErrorCode code{};
  std::string message;
};
struct ProtocolError {
  ErrorCode code{};
  std::string message;
};
struct Cancel {
  std::string request_id;
};
struct Shutdown {
  std::string reason;
};
using Control = std::variant<Hello, HelloAck, HelloReject, ProtocolError, Cancel, Shutdown>;

struct ControlEnvelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Control control;
};

using Envelope = std::variant<Request, Response, ControlEnvelope>;

// Reads one frame body; the failure is the reader's message, position included.
std::expected<Envelope, std::string> read_envelope(std::string_view body);

// A "core.ping" request's two texts, kept from ping to ping so their room is reused.
struct PingText {
  std::string request_id;
  std::string nonce;
};
// The pings past this size are read the general way: a fast answer's frame
// then stays far below the frame limit.
inline constexpr std::size_t PING_TEXT_MAX_BYTES = 64 * 1024;
// True when `body` is a request of this protocol version for "core.ping" whose
// body holds only its nonce: each member once, any order, any spacing and
// escapes, nothing else. It is read without building a tree. False says only
// "read it with read_envelope", which gives every error and every other form.
bool read_ping_request(std::string_view body, PingText& out);
// Compact JSON, "kind" first, members in declared order.
std::string write_envelope(const Envelope& envelope);
// The same text, appended to `out` (so a frame's body can be written in place).
void write_envelope(std::string& out, const Envelope& envelope);
// What an envelope's JSON form admits, for documents about the wire.
const json::Shape& envelope_shape();
// HelloReject { code: Busy, message: "no" }
std::string debug_text(const Control& control);

}  // namespace tarn_domain::protocol
