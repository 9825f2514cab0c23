/*
 * Asks an outside classifier what kind of coding task a request is and turns the answer into an
 * IntentSignal or a JevError. JevClient::create checks the address and builds the HTTP client;
 * classify then posts the output of request_body, collects the answer chunk by chunk and gives a
 * complete body with status 200 to parse_intent. The label table serves both directions: its rows
 * are the choices offered, and an answer outside them is refused. Failures travel as std::expected
 * values, not as exceptions thrown here.
 */
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "domain/json/value.hpp"
#include "tarn-engine/src/jev/jev.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::jev {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// An answer is a few hundred bytes; anything past this is not one.
constexpr std::size_t max_answer_bytes = 1 << 20;

struct Label {
  std::string_view name;
  std::string_view description;
};
// The names are the same five words that baseline_intent returns, so verdict and baseline can be
// compared as text. Renaming one here alone would break that.
constexpr std::array<Label, 5> labels{{
    {"bugfix", "Fix incorrect existing behaviour"},
    {"feature", "Add new behaviour or new code"},
    {"refactor", "Restructure code without changing behaviour"},
    {"tests", "Write, fix or improve tests"},
    {"question", "Asks for information; no change to the code"},
}};

// Accepts null and non-objects, so lookups can be chained without checks: if answers is missing,
// the lookups of intent and choice below it yield null too. The result points into the document
// and lives only as long as it does.
const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Absent or null: none. A number in 0..1: that number. Anything else: unusable.
std::expected<std::optional<double>, JevError> unit_interval(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return std::unexpected(JevError::schema());
  const double v = value->get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(v >= 0.0 && v <= 1.0)) return std::unexpected(JevError::schema());
  return std::optional<double>(v);
}

// An integer within signed 64 bits, else 0.
std::int64_t token_count(const json* value) {
  if (value == nullptr) return 0;
  // Must come before the signed test, because nlohmann's is_number_integer is also true for
  // unsigned values. 9223372036854775808, one past the signed maximum, gives 0 here instead of
  // wrapping to a negative count.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// The transport's two ways of running out of time become one outcome; every other kind counts as a
// transport failure.
JevError from_transport(const http::Error& e) {
  if (e.kind == http::ErrorKind::Timeout || e.kind == http::ErrorKind::Deadline) return JevError::timeout();
  return JevError::transport();
}

}  // namespace

std::string JevError::outcome() const {
  switch (kind_) {
    case Kind::Timeout:
      return "TIMEOUT";
    case Kind::Http:
      return fmt::format("HTTP_{}", status_);
    case Kind::Transport:
      return "TRANSPORT";
    case Kind::Schema:
      return "SCHEMA";
  }
  // Reached only if kind_ holds none of the enumerators; it also gives every path a return value.
  return "TRANSPORT";
}

std::expected<JevClient, std::string> JevClient::create(asio::any_io_executor executor, std::string url,
                                                        std::chrono::milliseconds timeout) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid JEV url");
  const std::string scheme = util::ascii_lower(parsed->scheme());
  const std::string_view host = parsed->encoded_host();
  const bool loopback = host == "127.0.0.1" || host == "localhost";
  if (!(scheme == "https" || (scheme == "http" && loopback)))
    return std::unexpected("the JEV url must use https");

  http::Settings settings;
  settings.user_agent = std::string(user_agent);
  settings.connect_timeout = timeout;
  // The check above lets http through only for the two loopback hosts, so this is never set for
  // another host.
  settings.allow_loopback_http = scheme == "http";
  auto client = http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  // parsed and host are views into url, so it is moved only here, after their last use.
  return JevClient(std::move(url), timeout, std::move(*client));
}

asio::awaitable<std::expected<IntentSignal, JevError>> JevClient::classify(std::string key,
                                                                           std::string state) const {
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"authorization", fmt::format("Bearer {}", key), true},
                     {"content-type", "application/json"}};
  request.body = request_body(state);

  auto sending = http_.send(std::move(request), http::Clock::now() + timeout_);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(from_transport(sent.error()));
  http::Response& response = *sent;

  // The whole body shares one time-out of its own.
  const auto deadline = http::Clock::now() + timeout_;
  std::string body;
  bool oversized = false;
  while (true) {
    auto chunk = co_await response.next_chunk(deadline);
    if (!chunk) co_return std::unexpected(from_transport(chunk.error()));
    // An empty optional marks the end of the body; a failed read was handled just above.
    if (!*chunk) break;
    body += **chunk;
    // Stops reading but does not return yet, so that the status is still looked at first.
    if (body.size() > max_answer_bytes) {
      oversized = true;
      break;
    }
  }
  // Status goes before size: a 500 with an endless body is reported as HTTP_500, not SCHEMA. A
  // read that fails midway has already returned its own error, whatever the status was.
  if (response.status() != 200) co_return std::unexpected(JevError::http(response.status()));
  if (oversized) co_return std::unexpected(JevError::schema());
  co_return parse_intent(body);
}

std::string request_body(std::string_view state) {
  json intent_criteria = json::object();
  for (const Label& l : labels) intent_criteria[std::string(l.name)] = l.description;
  // nlohmann's objects are ordered maps, so dump() writes keys in ascending byte order.
  const json body = {
      {"mode", "jev-latest"},
      {"questions",
       {{"intent",
         {{"criteria", std::move(intent_criteria)},
          {"instructions", "What kind of coding task is this request?"},
          {"type", "choice"}}},
        {"needs_run",
         {{"criteria",
           {{"false", "Reading and editing is enough"},
            {"true", "Running code or tests is needed to be sure"}}},
          {"instructions", "Does doing this well require running code or tests?"},
          {"type", "noul"}}}}},
      {"state", std::string(state)},
  };
  // Indent -1 gives the compact form. The replace handler turns ill-formed UTF-8 in the state into
  // U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Strict about the verdict and lenient about the rest: a missing or unknown label fails the whole
// answer, while a missing model or usage only leaves defaults.
std::expected<IntentSignal, JevError> parse_intent(std::string_view body) {
  const auto parsed = tarn_domain::json::read_value(body);
  if (!parsed) return std::unexpected(JevError::schema());
  const json& doc = *parsed;
  const json* answers = member(&doc, "answers");
  const json* intent = member(answers, "intent");
  const json* choice = member(intent, "choice");
  if (choice == nullptr || !choice->is_string()) return std::unexpected(JevError::schema());

  IntentSignal signal;
  signal.label = choice->get<std::string>();
  bool known = false;
  for (const Label& l : labels) known = known || l.name == signal.label;
  if (!known) return std::unexpected(JevError::schema());

  // May be absent, but a present value must be usable: a confidence of 1.2 rejects the answer even
  // if the label is good.
  auto confidence = unit_interval(member(intent, "confidence"));
  if (!confidence) return std::unexpected(confidence.error());
  signal.confidence = *confidence;
  auto needs_run = unit_interval(member(member(answers, "needs_run"), "noul"));
  if (!needs_run) return std::unexpected(needs_run.error());
  signal.needs_run = *needs_run;

  if (const json* model = member(&doc, "model"); model != nullptr && model->is_string())
    signal.model = model->get<std::string>();
  const json* usage = member(&doc, "usage");
  signal.input_tokens = token_count(member(usage, "input_tokens"));
  signal.output_tokens = token_count(member(usage, "output_tokens"));
  return signal;
}

}  // namespace tarn_engine::jev
