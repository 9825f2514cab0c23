#include "tarn-engine/src/sandbox/daytona/client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <limits>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::sandbox::daytona {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t EXCERPT_CHARS = 300;
// What a toolbox command may take beyond its own time-out for the answer.
constexpr std::chrono::seconds ANSWER_MARGIN{30};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// is "+", every other byte "%XX".
std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// (scheme, host, port) of a URL, lower-cased; none when it does not parse.
struct Origin {
  std::string scheme, host;
  std::optional<std::uint16_t> port;
  bool has_host = false;
};
std::optional<Origin> origin_of(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  Origin o;
  o.scheme = util::ascii_lower(parsed->scheme());
  o.has_host = parsed->has_authority() && !parsed->encoded_host().empty();
  o.host = util::ascii_lower(std::string(parsed->encoded_host()));
  if (parsed->has_port()) {
    if (parsed->port().empty()) return std::nullopt;
    o.port = parsed->port_number();
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

// An integer member that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const json& answer, std::string_view name) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(name);
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

http::Request json_request(std::string method, std::string url, std::string body) {
  http::Request r{.method = std::move(method), .url = std::move(url)};
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string fail(std::string_view label, std::string_view detail) {
  return fmt::format("Daytona: {}: {}", label, detail);
}

std::string excerpt(std::string_view text) {
  const std::string decoded = tarn_domain::json::lossy_utf8(text);
  std::size_t i = 0, chars = 0;
  while (i < decoded.size() && chars < EXCERPT_CHARS) {
    ++i;
    while (i < decoded.size() && (static_cast<unsigned char>(decoded[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return decoded.substr(0, i);
}

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += form_encode(k) + "=" + form_encode(v);
  }
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

bool toolbox_allowed(std::string_view api_base, std::string_view toolbox) {
  const auto api = origin_of(api_base);
  const auto box = origin_of(toolbox);
  if (!api || !box) return false;
  if (api->scheme == box->scheme && api->has_host == box->has_host && api->host == box->host &&
      api->port == box->port)
    return true;
  if (box->scheme != "https" || !box->has_host) return false;
  const std::string dotted = "." + std::string(SERVICE_DOMAIN);
  return box->host == SERVICE_DOMAIN || box->host.ends_with(dotted);
}

std::expected<Client, std::string> Client::create(boost::asio::any_io_executor executor, std::string base,
                                                  std::string key) {
  http::Settings settings;
  settings.connect_timeout = CONNECT_LIMIT;
  auto http = http::Client::create(std::move(executor), std::move(settings));
  if (!http) return std::unexpected(fail("client", http.error()));
  while (base.ends_with('/')) base.pop_back();
  return Client(std::move(base), std::move(key), std::move(*http));
}

http::Request Client::auth(http::Request request) const {
  request.headers.push_back({"authorization", "Bearer " + key_, true});
  request.headers.push_back({"x-daytona-source", "corvane"});
  if (!request.timeout) request.timeout = REQUEST_LIMIT;
  return request;
}

std::string Client::toolbox_url(const SandboxRef& sandbox, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", sandbox.toolbox, path);
}

asio::awaitable<Answer<std::string>> Client::call_bytes(http::Request request, std::string label) const {
  auto sending = http_.send(auth(std::move(request)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(fail(label, sent.error().text));
  std::string body;
  while (true) {
    auto chunk = co_await sent->next_chunk();
    if (!chunk) co_return std::unexpected(fail(label, chunk.error().text));
    if (!*chunk) break;
    body += **chunk;
  }
  const std::uint16_t status = sent->status();
  if (status >= 200 && status <= 299) co_return body;
  const std::string decoded = tarn_domain::json::lossy_utf8(body);
  std::string reason;
  const json parsed = json::parse(decoded, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
    reason = parsed["message"].get<std::string>();
  else
    reason = excerpt(decoded);
  const char* hint = status == 401 || status == 403 ? " (check the Daytona API key)" : "";
  co_return std::unexpected(fail(label, fmt::format("HTTP {}{}: {}", status, hint, reason)));
}

asio::awaitable<Answer<json>> Client::call(http::Request request, std::string label) const {
  auto calling = call_bytes(std::move(request), label);
  auto body = co_await std::move(calling);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (util::trim(*body, " \t\n\f\r").empty()) co_return json(nullptr);
  try {
    co_return json::parse(*body);
  } catch (const json::exception& e) {
    co_return std::unexpected(fail(label, fmt::format("unreadable answer ({})", e.what())));
  }
}

asio::awaitable<Answer<Executed>> Client::exec(SandboxRef sandbox, std::string command,
                                               std::uint32_t timeout_s) const {
  json body;
  body["command"] = std::move(command);
  body["timeout"] = timeout_s;
  auto request = json_request("POST", toolbox_url(sandbox, "process/execute"), body.dump());
  request.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeout_s) + ANSWER_MARGIN);
  auto calling = call(std::move(request), "running a command");
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Executed out;
  out.exit_code = int64_member(*answer, "exitCode").value_or(-1);
  if (answer->is_object() && answer->contains("result") && (*answer)["result"].is_string())
    out.output = (*answer)["result"].get<std::string>();
  co_return out;
}

asio::awaitable<Answer<void>> Client::upload(SandboxRef sandbox, std::string path, std::string bytes) const {
  const std::string boundary = "tarn-" + util::new_id("b");
  http::Request request{
      .method = "POST",
      .url = with_query(toolbox_url(sandbox, "files/upload-v2"), {{"path", std::move(path)}})};
  request.headers.push_back({"content-type", "multipart/form-data; boundary=" + boundary});
  std::string& b = request.body;
  b.reserve(bytes.size() + 256);
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  b += bytes;
  b += "\r\n--" + boundary + "--\r\n";
  auto calling = call(std::move(request), "uploading files");
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Answer<void>{};
}

asio::awaitable<Answer<std::string>> Client::download(SandboxRef sandbox, std::string path) const {
  http::Request request{
      .method = "GET",
      .url = with_query(toolbox_url(sandbox, "files/download"), {{"path", std::move(path)}})};
  auto calling = call_bytes(std::move(request), "downloading files");
  co_return co_await std::move(calling);
}

asio::awaitable<Answer<std::string>> Client::start(SandboxRef sandbox, std::string session,
                                                   std::string script) const {
  const json open{{"sessionId", session}};
  auto opening =
      call(json_request("POST", toolbox_url(sandbox, "process/session"), open.dump()), "opening a session");
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const json run{{"command", std::move(script)}, {"runAsync", true}, {"suppressInputEcho", true}};
  auto running = call(
      json_request("POST", toolbox_url(sandbox, fmt::format("process/session/{}/exec", session)), run.dump()),
      "starting the command");
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!ran->is_object() || !ran->contains("cmdId") || !(*ran)["cmdId"].is_string())
    co_return std::unexpected(fail("starting the command", "no command id"));
  co_return (*ran)["cmdId"].get<std::string>();
}

asio::awaitable<Answer<std::optional<std::int64_t>>> Client::exit_code(SandboxRef sandbox,
                                                                       std::string session,
                                                                       std::string command_id) const {
  http::Request request{
      .method = "GET",
      .url = toolbox_url(sandbox, fmt::format("process/session/{}/command/{}", session, command_id))};
  auto calling = call(std::move(request), "reading the command");
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return int64_member(*answer, "exitCode");
}

asio::awaitable<Answer<std::string>> Client::logs(SandboxRef sandbox, std::string session,
                                                  std::string command_id) const {
  http::Request request{
      .method = "GET",
      .url = toolbox_url(sandbox, fmt::format("process/session/{}/command/{}/logs", session, command_id))};
  auto calling = call_bytes(std::move(request), "reading the output");
  auto body = co_await std::move(calling);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const json parsed = json::parse(*body, nullptr, false);
  if (parsed.is_object()) {
    const auto it = parsed.find("output");
    co_return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  co_return tarn_domain::json::lossy_utf8(*body);
}

asio::awaitable<void> Client::stop(SandboxRef sandbox, std::string session) const {
  http::Request request{.method = "DELETE",
                        .url = toolbox_url(sandbox, fmt::format("process/session/{}", session))};
  auto calling = call(std::move(request), "closing the session");
  auto closed = co_await std::move(calling);
  (void)closed;
}

}  // namespace tarn_engine::sandbox::daytona
