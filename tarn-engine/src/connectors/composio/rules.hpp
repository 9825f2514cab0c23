// What the connector code applies to what the person pastes and to what the
// connector broker answers: the failure kinds of broker operations, cleaning a
// pasted key, the id and slug checks, the bounded text reader, the read-only
// rule of broker tools, the toolkit reader and the order of broker tools.
// Pure and bounded: none of these fails, they answer none or false.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::connectors::composio {

// The failure kind of every broker operation; connectors::broker_error words it.
enum class BrokerError : std::uint8_t {
  NoKey = 0,         // no usable key
  KeyRefused = 1,    // HTTP 401, 403
  NotOffered = 2,    // HTTP 400, 404, 422; an id or slug refused before a request
  NotConnected = 3,  // the account ended FAILED, EXPIRED or INACTIVE
  TimedOut = 4,      // a wait's deadline, or the base URL's name lookup
  Canceled = 5,
  Unexpected = 6,   // over 2 MiB, a 2xx that is not JSON, a missing or bad member
  Unreachable = 7,  // a transport failure or any other HTTP status
};

// A key as copied from a terminal, a web page or a ".env" line, made usable:
// control characters and terminal escape sequences dropped, white space
// trimmed, an upper-case "NAME=" prefix removed.
std::string clean_pasted_key(std::string_view pasted);
// The cleaned key when it is 1 to 4096 bytes of visible ASCII (no space).
std::optional<std::string> usable_key(std::string_view pasted);

// Broker ids (accounts, the broker user): 1-128 of A-Z a-z 0-9 "_" "-".
bool id_ok(std::string_view id);
// Tool slugs: 1-128 of A-Z a-z 0-9 "_".
bool slug_ok(std::string_view slug);
// Toolkit slugs: 1-64 of a-z 0-9 "_".
bool toolkit_ok(std::string_view slug);

// The string at `pointer` (RFC 6901) when it is 1 to 256 bytes without a
// control character (below U+0020, U+007F to U+009F).
std::optional<std::string> text(const nlohmann::json& value, std::string_view pointer);

// The string elements of a tool's "tags" in order; none when absent or not an array.
std::vector<std::string> tags_of(const nlohmann::json& tool);
// Whether a broker tool only reads: its hints first, else the verb after the toolkit prefix.
bool read_only(std::string_view slug, const std::vector<std::string>& tags);

// One app the broker can connect and sign the person in to.
struct Toolkit {
  std::string slug;  // 1-64 of a-z 0-9 "_"
  std::string name;
  std::string description;              // at most 200 characters
  std::vector<std::string> categories;  // at most 4
  std::optional<std::string> logo;      // an https URL

  bool operator==(const Toolkit&) const = default;
};
// One element of the broker's toolkit list as a Toolkit; none for a toolkit
// the engine cannot offer (no broker-managed OAuth, deprecated, local-only)
// or one without a usable slug.
std::optional<Toolkit> toolkit_of(const nlohmann::json& item);

// One tool of a toolkit as the tool listing keeps it.
struct BrokerTool {
  std::string slug;  // passes slug_ok
  std::string name;
  std::string description;      // at most 1024 characters
  nlohmann::json input_schema;  // an object
  bool read_only = false;

  bool operator==(const BrokerTool&) const = default;
};
// Sorted by slug, byte for byte; equal slugs keep their order.
void sort_tools(std::vector<BrokerTool>& tools);

// The first `n` characters (UTF-8 code points) of `s`.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace tarn_engine::connectors::composio
