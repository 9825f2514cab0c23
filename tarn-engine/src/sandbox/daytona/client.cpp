/*
 * Drives a sandbox's toolbox over HTTP: runs commands, moves files in and out, and follows
 * background sessions. Each request passes through auth, which adds the headers and a default
 * time-out. Answers read as JSON go through call and call_bytes, which bound their size, while
 * download and logs use accepted and then stream the body themselves. A background command is
 * begun by start, whose returned id goes with the session name to exit_code and logs, and stop
 * deletes the session. Failures come back as text built by fail rather than as exceptions, and
 * work that would hold the engine's thread is sent to the blocking pool.
 */
#include "tarn-engine/src/sandbox/daytona/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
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
    // The cast matters for bytes from 0x80 up: a signed char would be negative and print with a
    // minus sign. As unsigned bytes, the two of "é" become "%C3%A9".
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

// Lets a URL without a port compare equal to one that spells out its scheme's usual port. Other
// schemes have no default, so their port stays unset.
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
  // Kept apart from the host text, since a URL such as "mailto:x" parses without any authority and
  // its host is then just an empty string.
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
  // The JSON library keeps signed and unsigned integers apart. An unsigned value is taken up to
  // 9223372036854775807; one more would not fit the signed result, so it counts as absent.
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

// Counts code points, not bytes, so the cut never falls inside a character: 400 two-byte letters
// give the first 300 of them, which is 600 bytes. The text is repaired to valid UTF-8 first, which
// the byte test below relies on.
std::string excerpt(std::string_view text) {
  const std::string decoded = tarn_domain::json::lossy_utf8(text);
  std::size_t i = 0, chars = 0;
  while (i < decoded.size() && chars < EXCERPT_CHARS) {
    // Steps over the lead byte, then over its continuation bytes, which have the bit pattern
    // 10xxxxxx.
    ++i;
    while (i < decoded.size() && (static_cast<unsigned char>(decoded[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return decoded.substr(0, i);
}

// Adds the pairs after any query the URL already has, leaving that part's encoding as it was:
// "?a=1" with the pair path and "/x y" becomes "?a=1&path=%2Fx+y". A URL that does not parse comes
// back unchanged, without the pairs.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += form_encode(k) + "=" + form_encode(v);
  }
  // The encoded setter is used because form_encode has already escaped the pairs; the plain one
  // would escape their percent signs a second time.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

// Decides whether a toolbox URL may be used with a given API base. It passes if both have the same
// scheme, host and port, or if it is https on the service's domain or a host below it. A URL that
// does not parse, on either side, is refused.
bool toolbox_allowed(std::string_view api_base, std::string_view toolbox) {
  const auto api = origin_of(api_base);
  const auto box = origin_of(toolbox);
  if (!api || !box) return false;
  if (api->scheme == box->scheme && api->has_host == box->has_host && api->host == box->host &&
      api->port == box->port)
    return true;
  if (box->scheme != "https" || !box->has_host) return false;
  // The leading dot ties the match to a whole label: were the domain "d.example", "a.d.example"
  // would pass and "xd.example" would not.
  const std::string dotted = "." + std::string(SERVICE_DOMAIN);
  return box->host == SERVICE_DOMAIN || box->host.ends_with(dotted);
}

// Builds the HTTP client first, so a Client exists only once that has succeeded. Slashes at the
// end of the base are dropped.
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
  // Only a request without its own time-out gets the default. exec relies on this, as it sets a
  // longer one from the command's limit before calling.
  if (!request.timeout) request.timeout = REQUEST_LIMIT;
  return request;
}

// Drops the path's leading slashes so that the one in the format is the only one added:
// "files/download" and "/files/download" give the same URL. The path is not escaped here; values
// that need it go through with_query.
std::string Client::toolbox_url(const SandboxRef& sandbox, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", sandbox.toolbox, path);
}

namespace {

// What an error answer is read for: its reason. The rest is left unread.
constexpr std::size_t ERROR_BODY_CAP = 64u << 10;
// JSON answers larger than this are parsed on the blocking pool.
constexpr std::size_t PARSE_ON_THREAD = 64u << 10;
// An output answer that is a JSON object may be this large: the output and its escapes.
constexpr std::uint64_t LOG_JSON_LIMIT = 32ull << 20;

// A fast server can keep an answer's next chunk always ready, so that reading
// it never waits: the reader gives the thread to other work every this many bytes.
constexpr std::size_t YIELD_EVERY = 1u << 20;

struct Yield {
  std::size_t since = 0;
  // Says when the reader should give way. Chunks of 600 KiB give false, then true at 1200 KiB; the
  // count restarts at zero and the 176 KiB of excess is not carried over.
  bool due(std::size_t n) {
    since += n;
    if (since < YIELD_EVERY) return false;
    since = 0;
    return true;
  }
};

// Posting never resumes the coroutine inline: it goes to the back of the executor's queue, so
// handlers already waiting there get their turn first.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::string too_large(std::string_view label, std::uint64_t limit) {
  return fail(label, fmt::format("the answer is larger than {} MiB", limit >> 20));
}

// Prefers the answer's own "message" string and falls back to an excerpt of the body when there is
// none. A 403 with {"message":"no"} under the label "uploading files" reads "Daytona: uploading
// files: HTTP 403 (check the Daytona API key): no".
std::string error_of(std::string_view label, std::uint16_t status, std::string_view body) {
  const std::string decoded = tarn_domain::json::lossy_utf8(body);
  std::string reason;
  const auto parsed = tarn_domain::json::read_value(decoded);
  // The presence check must come before the lookup: the parsed value is const, and indexing a
  // const object by a missing key is undefined behaviour.
  if (parsed && parsed->is_object() && parsed->contains("message") && (*parsed)["message"].is_string())
    reason = (*parsed)["message"].get<std::string>();
  else
    reason = excerpt(decoded);
  const char* hint = status == 401 || status == 403 ? " (check the Daytona API key)" : "";
  return fail(label, fmt::format("HTTP {}{}: {}", status, hint, reason));
}

// The failure an answer outside 2xx stands for, its body read up to ERROR_BODY_CAP.
asio::awaitable<std::string> refusal(http::Response& sent, std::string_view label) {
  // A read that fails part-way simply ends the loop. The status already tells that the request was
  // refused, so whatever arrived by then is used for the reason.
  std::string body;
  while (body.size() < ERROR_BODY_CAP) {
    auto reading = sent.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk || !*chunk) break;
    body.append(**chunk, 0, ERROR_BODY_CAP - body.size());
  }
  co_return error_of(label, sent.status(), body);
}

// The answer to `request` when it is a 2xx, else the failure it stands for.
asio::awaitable<Answer<http::Response>> accepted(const http::Client& http, http::Request request,
                                                 std::string label) {
  auto sending = http.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(fail(label, sent.error().text));
  const std::uint16_t status = sent->status();
  if (status < 200 || status > 299) {
    auto refusing = refusal(*sent, label);
    co_return std::unexpected(co_await std::move(refusing));
  }
  // Hands the response over with its body still unread, so the caller can stream it.
  co_return std::move(*sent);
}

// Takes the whole body as one JSON value. Callers deal with a blank body first, since empty text
// is not valid JSON.
Answer<json> parse_answer(std::string& body, std::string& label) {
  auto parsed = tarn_domain::json::read_value(body);
  if (!parsed)
    return std::unexpected(fail(label, fmt::format("unreadable answer ({})", parsed.error().to_string())));
  return std::move(*parsed);
}

bool blank(std::string_view text) { return util::trim(text, " \t\n\f\r").empty(); }

// An output answer as it streams in: a JSON object is kept whole (up to its
// limit) to be parsed; plain text keeps only its last LOG_TAIL bytes.
struct LogSink {
  std::string kept;
  std::uint64_t dropped = 0;
  // Counts every byte received, including those since cut from the front, so the read limit holds
  // even though only a tail is kept.
  std::uint64_t seen = 0;
  // Unset until the first byte that is not white space arrives, then fixed for the rest of the
  // stream: '{' means JSON, anything else plain text.
  std::optional<bool> json_form;

  // False once the answer is too large to be read on.
  bool take(std::string_view chunk) {
    seen += chunk.size();
    if (!json_form) {
      // Growing by doubling would copy what is kept in one go; the room is
      // taken once, and its pages are touched only as they fill.
      kept.append(chunk);
      // Searches everything kept so far, because earlier chunks may have held nothing but white
      // space.
      const auto at = kept.find_first_not_of(" \t\n\r");
      if (at != std::string::npos) json_form = kept[at] == '{';
    } else {
      // Growing by doubling would copy what is kept in one go; the room is
      // taken once, past the first MiB, and its pages are touched only as they fill.
      if (kept.capacity() < 2 * Client::LOG_TAIL && kept.size() + chunk.size() > YIELD_EVERY)
        kept.reserve(2 * Client::LOG_TAIL + 2 * YIELD_EVERY);
      kept.append(chunk);
    }
    // Returns before the cut below: an object that lost its front could no longer be parsed, so
    // JSON is bounded by its size instead.
    if (json_form.value_or(false)) return kept.size() <= LOG_JSON_LIMIT;
    // Cut in large steps, so that the front is moved once per LOG_TAIL bytes.
    if (kept.size() > 2 * Client::LOG_TAIL) {
      // With a tail of T bytes, a buffer that reaches 2T + 5 loses T + 5 from the front and is
      // back to T. Between cuts it may hold up to 2T, and logs_of makes the last trim.
      const std::size_t cut = kept.size() - Client::LOG_TAIL;
      kept.erase(0, cut);
      dropped += cut;
    }
    return seen < Client::LOG_READ_LIMIT;
  }
};

// Turns the finished stream into the result. Text that began with '{' but is not a valid object
// falls through and is treated as plain output, tail limit included.
Client::Logs logs_of(LogSink& sink) {
  Client::Logs out;
  if (sink.json_form.value_or(false)) {
    const auto parsed = tarn_domain::json::read_value(sink.kept);
    if (parsed && parsed->is_object()) {
      const auto it = parsed->find("output");
      // An object without a string "output" gives empty output, not its raw JSON.
      if (it != parsed->end() && it->is_string()) out.output = it->get<std::string>();
      return out;
    }
  }
  if (sink.kept.size() > Client::LOG_TAIL) {
    sink.dropped += sink.kept.size() - Client::LOG_TAIL;
    sink.kept.erase(0, sink.kept.size() - Client::LOG_TAIL);
  }
  out.truncated = sink.dropped > 0;
  // The repair comes after the cut, which works on bytes and may have split a character at the new
  // front.
  out.output = tarn_domain::json::lossy_utf8(sink.kept);
  return out;
}

}  // namespace

asio::awaitable<Answer<std::string>> Client::call_bytes(http::Request request, std::string label,
                                                        std::uint64_t limit) const {
  auto sending = http_.send(auth(std::move(request)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(fail(label, sent.error().text));
  const std::uint16_t status = sent->status();
  const bool good = status >= 200 && status <= 299;
  // A good answer over its cap is an error, while a refused one is just cut short, since its
  // beginning is enough to find the reason.
  const std::uint64_t cap = good ? limit : ERROR_BODY_CAP;
  const auto length = sent->content_length();
  // Refuses by the announced length before reading any of the body. The check in the loop is still
  // needed for answers that announce none.
  if (good && length && *length > limit) co_return std::unexpected(too_large(label, limit));
  std::string body;
  Yield turns;
  while (true) {
    auto reading = sent->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(fail(label, chunk.error().text));
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > cap) {
      if (good) co_return std::unexpected(too_large(label, limit));
      // Fills up to the cap exactly: with 60000 bytes held and a cap of 65536, a chunk of 10000
      // adds its first 5536 and the reading ends.
      body.append(**chunk, 0, cap - body.size());
      break;
    }
    body += **chunk;
    if (turns.due((*chunk)->size())) co_await yield_now();
  }
  if (good) co_return body;
  co_return std::unexpected(error_of(label, status, body));
}

// Gives null for a blank body, so an answer with nothing in it counts as success. Callers that
// need a member must therefore check that they got an object.
asio::awaitable<Answer<json>> Client::call(http::Request request, std::string label) const {
  auto calling = call_bytes(std::move(request), label);
  auto body = co_await std::move(calling);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->size() <= PARSE_ON_THREAD) {
    if (blank(*body)) co_return json(nullptr);
    co_return parse_answer(*body, label);
  }
  // Large answers are outside input whose parse would hold the engine's thread.
  auto parsing = runtime::run_blocking(
      [](std::string& text, std::string& step) -> Answer<json> {
        if (blank(text)) return json(nullptr);
        return parse_answer(text, step);
      },
      std::move(*body), std::move(label));
  co_return co_await std::move(parsing);
}

asio::awaitable<Answer<Executed>> Client::exec(SandboxRef sandbox, std::string command,
                                               std::uint32_t timeout_s) const {
  json body;
  body["command"] = std::move(command);
  body["timeout"] = timeout_s;
  auto request = json_request("POST", toolbox_url(sandbox, "process/execute"), body.dump());
  // The HTTP wait has to outlast the command's own limit, or the answer telling of a time-out
  // would be lost: 60 seconds for the command gives 90 for the request.
  request.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeout_s) + ANSWER_MARGIN);
  auto calling = call(std::move(request), "running a command");
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Executed out;
  // An answer without a usable exit code still counts as executed, with -1 in its place.
  out.exit_code = int64_member(*answer, "exitCode").value_or(-1);
  // The object check comes first because indexing an array, number or string by name throws.
  if (answer->is_object() && answer->contains("result") && (*answer)["result"].is_string())
    out.output = (*answer)["result"].get<std::string>();
  co_return out;
}

// Writes everything that precedes the file's bytes. The caller appends the data to the body and
// then calls multipart_end; the spare 256 bytes of room are for the text around the data.
Client::Multipart Client::multipart_start(std::size_t data_bytes) {
  Multipart part{.boundary = "tarn-" + util::new_id("b")};
  std::string& b = part.body;
  b.reserve(data_bytes + 256);
  b += "--" + part.boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  return part;
}

// The line break before the boundary belongs to the delimiter, not to the file, so the data
// arrives without an extra line end. The two dashes after the boundary close the form.
void Client::multipart_end(Multipart& part) { part.body += "\r\n--" + part.boundary + "--\r\n"; }

asio::awaitable<Answer<void>> Client::upload(SandboxRef sandbox, std::string path, std::string bytes) const {
  Multipart part = multipart_start(bytes.size());
  part.body += bytes;
  multipart_end(part);
  auto uploading = upload_body(std::move(sandbox), std::move(path), std::move(part));
  co_return co_await std::move(uploading);
}

// Expects a form already closed by multipart_end. The header must name the same boundary as the
// body, so it is read before the body is moved out.
asio::awaitable<Answer<void>> Client::upload_body(SandboxRef sandbox, std::string path,
                                                  Multipart part) const {
  http::Request request{
      .method = "POST",
      .url = with_query(toolbox_url(sandbox, "files/upload-v2"), {{"path", std::move(path)}})};
  request.headers.push_back({"content-type", "multipart/form-data; boundary=" + part.boundary});
  request.body = std::move(part.body);
  auto calling = call(std::move(request), "uploading files");
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Answer<void>{};
}

// Leaves the source with no descriptor and no mapping, so its destructor frees nothing. The mapped
// address does not change, so views from bytes stay valid across the move.
Spooled::Spooled(Spooled&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)), map_(std::exchange(o.map_, nullptr)) {}

Spooled& Spooled::operator=(Spooled&& o) noexcept {
  if (this != &o) {
    // Must run before the fields are overwritten: unmapping needs the old size along with the old
    // address.
    release();
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    map_ = std::exchange(o.map_, nullptr);
  }
  return *this;
}

Spooled::~Spooled() { release(); }

void Spooled::release() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
}

// Maps the file on first use and reuses the mapping afterwards; the view lasts until release. An
// empty view stands for an empty file, no file or a failed mapping. The size is tested first
// because a mapping of length zero is an error.
std::string_view Spooled::bytes() {
  if (size_ == 0 || fd_ < 0) return {};
  if (map_ == nullptr) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return {};
    map_ = m;
  }
  return {static_cast<const char*>(map_), static_cast<std::size_t>(size_)};
}

namespace {

// Bytes gathered before each write to the spool file.
constexpr std::size_t SPOOL_BATCH = 4u << 20;

struct SpoolFile {
  Spooled file;
};

// Writes the whole batch at the file's end; false on a failure.
bool spool_write(std::shared_ptr<SpoolFile>& to, std::string& batch) {
  std::size_t at = 0;
  while (at < batch.size()) {
    const ssize_t n = ::write(to->file.fd(), batch.data() + at, batch.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::shared_ptr<SpoolFile>, std::string> spool_open(std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean unnamed files are not supported lead to the fallback. Others, such
  // as a missing directory or no permission, go straight to the failure below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/.tarn-download-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  // errno still belongs to the last attempt here, as the unlink runs only after a successful one.
  if (fd < 0)
    return std::unexpected(fmt::format("cannot make a temporary file in {}: {}", dir, std::strerror(errno)));
  return std::make_shared<SpoolFile>(SpoolFile{Spooled(fd)});
}

}  // namespace

// Streams the file to a temporary one in batches, so memory holds about one batch however large
// the file is. On a failure the partial file goes away with its descriptor, as it has no name
// left.
asio::awaitable<Answer<Spooled>> Client::download(SandboxRef sandbox, std::string path) const {
  const std::string label = "downloading files";
  http::Request request{
      .method = "GET",
      .url = with_query(toolbox_url(sandbox, "files/download"), {{"path", std::move(path)}})};
  auto sending = accepted(http_, auth(std::move(request)), label);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const auto length = sent->content_length();
  if (length && *length > DOWNLOAD_LIMIT) co_return std::unexpected(too_large(label, DOWNLOAD_LIMIT));
  std::string dir = spool_dir_.empty() ? std::filesystem::temp_directory_path().string() : spool_dir_;
  auto opening = runtime::run_blocking(&spool_open, std::move(dir));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fail(label, opened.error()));
  std::shared_ptr<SpoolFile> spool = std::move(*opened);
  // Closing a large unnamed file frees its blocks, which takes the disk's time: on the pool.
  runtime::FreedOnPool closing{spool};
  std::string batch;
  std::uint64_t total = 0;
  Yield turns;
  const auto flush = [&]() -> asio::awaitable<bool> {
    // The size is taken before the batch is moved into the job. It is added to the file's count
    // only after the write succeeded.
    const std::size_t n = batch.size();
    auto writing = runtime::run_blocking(&spool_write, spool, std::exchange(batch, std::string()));
    const bool written = co_await std::move(writing);
    if (written) spool->file.grew(n);
    co_return written;
  };
  while (true) {
    auto reading = sent->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(fail(label, chunk.error().text));
    if (!*chunk) break;
    total += (*chunk)->size();
    if (turns.due((*chunk)->size())) co_await yield_now();
    // Stops a body that runs past the limit without having announced its length.
    if (total > DOWNLOAD_LIMIT) co_return std::unexpected(too_large(label, DOWNLOAD_LIMIT));
    // Each flush moves the buffer away, so room is taken again for every batch. The extra 2 MiB
    // hold the chunk that crosses the 4 MiB mark without another copy.
    if (batch.empty()) batch.reserve(SPOOL_BATCH + 2 * YIELD_EVERY);
    batch += **chunk;
    if (batch.size() >= SPOOL_BATCH) {
      auto flushing = flush();
      if (!co_await std::move(flushing))
        co_return std::unexpected(fail(label, "cannot write the temporary file"));
    }
  }
  // The last batch is usually below the flush size and would be lost without this.
  if (!batch.empty()) {
    auto flushing = flush();
    if (!co_await std::move(flushing))
      co_return std::unexpected(fail(label, "cannot write the temporary file"));
  }
  // The job that wrote last has ended: this is the one holder left.
  co_return std::move(spool->file);
}

// Opens the session, then runs the script in it without waiting for its end. If the second request
// fails, the session is not closed here; that is left to stop.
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
  // Without the id the command could not be asked about later, so an answer that lacks it is a
  // failure even with a 2xx status.
  if (!ran->is_object() || !ran->contains("cmdId") || !(*ran)["cmdId"].is_string())
    co_return std::unexpected(fail("starting the command", "no command id"));
  co_return (*ran)["cmdId"].get<std::string>();
}

// Has three outcomes: an error when the request failed, an empty value when the answer holds no
// integer exit code, and otherwise the code.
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

asio::awaitable<Answer<Client::Logs>> Client::logs(SandboxRef sandbox, std::string session,
                                                   std::string command_id) const {
  const std::string label = "reading the output";
  http::Request request{
      .method = "GET",
      .url = toolbox_url(sandbox, fmt::format("process/session/{}/command/{}/logs", session, command_id))};
  auto sending = accepted(http_, auth(std::move(request)), label);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  LogSink sink;
  std::optional<std::string> unread;
  Yield turns;
  while (true) {
    auto reading = sent->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(fail(label, chunk.error().text));
    if (!*chunk) break;
    if (turns.due((*chunk)->size())) co_await yield_now();
    if (!sink.take(**chunk)) {
      // Half a JSON object is of no use, so that is an error. Plain text cut off at the read limit
      // still has a tail worth returning, with a note of why the rest is missing.
      if (sink.json_form.value_or(false)) co_return std::unexpected(too_large(label, LOG_JSON_LIMIT));
      unread = fail(label, fmt::format("the output is longer than {} MiB; the rest was not read",
                                       LOG_READ_LIMIT >> 20));
      break;
    }
  }
  // Parsing and UTF-8 repair of up to the kept size: on the pool.
  auto finishing = runtime::run_blocking([](LogSink& s) { return logs_of(s); }, std::move(sink));
  auto out = co_await std::move(finishing);
  if (unread) {
    // Set even if nothing was cut from the front, since the end of the output was left unread.
    out.truncated = true;
    out.unread = std::move(unread);
  }
  co_return out;
}

// A failure to close is dropped, so callers cannot tell from the return whether the session is
// gone.
asio::awaitable<void> Client::stop(SandboxRef sandbox, std::string session) const {
  http::Request request{.method = "DELETE",
                        .url = toolbox_url(sandbox, fmt::format("process/session/{}", session))};
  auto calling = call(std::move(request), "closing the session");
  auto closed = co_await std::move(calling);
  (void)closed;
}

}  // namespace tarn_engine::sandbox::daytona
