// The client of the Daytona cloud sandbox service: its REST API base, the
// bearer key (the person's Daytona key, or a cloud access token when the
// service is reached through the Corvane gateway) and one connection pool.
// Every request carries the key and this application's source header; every
// failure is one line, "Daytona: {step}: {detail}". The same client speaks to
// the REST API (the project's sandbox, ensure.cpp) and to the toolbox of one
// running sandbox (commands, files, command sessions).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::sandbox::daytona {

// The service's own hosts: a toolbox under this domain may get the key over https.
inline constexpr std::string_view SERVICE_DOMAIN = "daytona.io";
// Where a sandbox's toolbox is when its record names none.
inline constexpr std::string_view DEFAULT_TOOLBOX_URL = "https://proxy.app.daytona.io/toolbox";

// A request with a JSON body.
http::Request json_request(std::string method, std::string url, std::string body);

// "Daytona: {label}: {detail}".
std::string fail(std::string_view label, std::string_view detail);

// The URL with the pairs appended to its query, form-encoded (a space as
// "+", "/" as "%2F"); a URL that does not parse comes back unchanged.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether a toolbox URL may receive the key: the API base's own origin (a
// missing port being the scheme's default), or an https host of the service's
// domain or under it.
bool toolbox_allowed(std::string_view api_base, std::string_view toolbox);

// The project's sandbox for one run.
struct SandboxRef {
  std::string id;
  // The toolbox base URL: the proxy address, "/", the id.
  std::string toolbox;
  // The project folder in the sandbox: absolute, never empty.
  std::string root;
};

// What a toolbox command answered: its exit code (-1 when the answer had
// none usable) and its output.
struct Executed {
  std::int64_t exit_code = -1;
  std::string output;
};

template <class T>
using Answer = std::expected<T, std::string>;

// A downloaded file held in an unnamed file on disk rather than in memory:
// an archive may be hundreds of MiB. Gone with the object (and with the
// process, whatever way it ends).
class Spooled {
 public:
  Spooled() = default;
  explicit Spooled(int fd) : fd_(fd) {}
  Spooled(Spooled&& o) noexcept;
  Spooled& operator=(Spooled&& o) noexcept;
  Spooled(const Spooled&) = delete;
  Spooled& operator=(const Spooled&) = delete;
  ~Spooled();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  void grew(std::uint64_t n) { size_ += n; }
  // The bytes, the file mapped on first use; it reads the disk: call it on
  // the blocking pool. Empty when the file cannot be mapped.
  std::string_view bytes();

 private:
  void release();
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
};

class Client {
 public:
  // Connect limit 20 s; a request takes at most 600 s unless it sets its own.
  static constexpr std::chrono::milliseconds CONNECT_LIMIT{20'000};
  static constexpr std::chrono::milliseconds REQUEST_LIMIT{600'000};
  // How long ensure waits for the sandbox to start, and how often it looks.
  static constexpr std::chrono::milliseconds START_WAIT{180'000};
  static constexpr std::chrono::milliseconds START_POLL{800};

  // The base without its trailing "/"s; the key as it is. Fails with
  // "Daytona: client: {cause}" when the HTTP client cannot be built.
  static std::expected<Client, std::string> create(boost::asio::any_io_executor executor, std::string base,
                                                   std::string key);

  const std::string& base() const { return base_; }
  const http::Client& http() const { return http_; }
  // The request with the bearer key (kept out of every debug output) and the
  // source header added.
  http::Request auth(http::Request request) const;
  // "{toolbox}/{path}", the path's leading "/"s dropped.
  static std::string toolbox_url(const SandboxRef& sandbox, std::string_view path);
  // How long ensure waits for a start; the tests shorten it.
  void set_start_wait(std::chrono::milliseconds wait) { start_wait_ = wait; }

  // What one answer may hold: a JSON answer, and a downloaded archive (one
  // byte past the archive limit ends it: such an archive is never taken back).
  static constexpr std::uint64_t JSON_LIMIT = 8ull << 20;
  static constexpr std::uint64_t DOWNLOAD_LIMIT = (256ull << 20) + 1;
  // The command output kept while its answer streams in: its last bytes.
  static constexpr std::size_t LOG_TAIL = 8u << 20;
  // How much output is read at most; a command that writes without end
  // would hold the run otherwise.
  static constexpr std::uint64_t LOG_READ_LIMIT = 256ull << 20;

  // The body of a 2xx answer, at most `limit` bytes (more fails with "the
  // answer is larger than N MiB"); any other status is "HTTP
  // {status}{hint}: {reason}", the reason being the answer's "message" or its
  // first 300 characters.
  boost::asio::awaitable<Answer<std::string>> call_bytes(http::Request request, std::string label,
                                                         std::uint64_t limit = JSON_LIMIT) const;
  // The same, parsed as JSON (on the blocking pool when large); an empty or
  // blank body is null.
  boost::asio::awaitable<Answer<nlohmann::json>> call(http::Request request, std::string label) const;

  // --- the toolbox of one sandbox
  // A shell command, answered within `timeout_s` (+30 s for the answer); a
  // non-zero exit is no failure.
  boost::asio::awaitable<Answer<Executed>> exec(SandboxRef sandbox, std::string command,
                                                std::uint32_t timeout_s) const;
  boost::asio::awaitable<Answer<void>> upload(SandboxRef sandbox, std::string path, std::string bytes) const;
  // An upload's multipart body built in place: `multipart_start` writes the
  // part's head with room for `data_bytes` more, the caller appends the data,
  // `multipart_end` closes it; `upload_body` sends it as it is. Large data
  // is then never held twice.
  struct Multipart {
    std::string boundary;
    std::string body;
  };
  static Multipart multipart_start(std::size_t data_bytes);
  static void multipart_end(Multipart& part);
  boost::asio::awaitable<Answer<void>> upload_body(SandboxRef sandbox, std::string path,
                                                   Multipart part) const;
  // At most DOWNLOAD_LIMIT bytes, spooled to an unnamed file in the spool
  // folder (the system's temporary folder unless set).
  boost::asio::awaitable<Answer<Spooled>> download(SandboxRef sandbox, std::string path) const;
  void set_spool_dir(std::string dir) { spool_dir_ = std::move(dir); }

  // --- command sessions (the run)
  // Opens the session and starts the script in it, asynchronously; its command id.
  boost::asio::awaitable<Answer<std::string>> start(SandboxRef sandbox, std::string session,
                                                    std::string script) const;
  // The command's exit code once it has one.
  boost::asio::awaitable<Answer<std::optional<std::int64_t>>> exit_code(SandboxRef sandbox,
                                                                        std::string session,
                                                                        std::string command_id) const;
  // The command's output text: its last LOG_TAIL bytes, and whether more
  // came before them. Output past LOG_READ_LIMIT is not read: what was kept
  // comes back with `unread` saying so.
  struct Logs {
    std::string output;
    bool truncated = false;
    std::optional<std::string> unread;
  };
  boost::asio::awaitable<Answer<Logs>> logs(SandboxRef sandbox, std::string session,
                                            std::string command_id) const;
  // Closes the session; whatever happens is ignored.
  boost::asio::awaitable<void> stop(SandboxRef sandbox, std::string session) const;

  // --- the project's sandbox (ensure.cpp)
  // The sandbox labelled with the project: found or created, started, its
  // network set, its project folder made. SANDBOX_UNAVAILABLE, USER_ACTION.
  boost::asio::awaitable<Result<SandboxRef>> ensure(std::string project, bool allow_network) const;

 private:
  Client(std::string base, std::string key, http::Client http)
      : base_(std::move(base)), key_(std::move(key)), http_(std::move(http)) {}
  std::string base_;
  // Never logged or shown.
  std::string key_;
  http::Client http_;
  std::chrono::milliseconds start_wait_ = START_WAIT;
  std::string spool_dir_;
};

// What a failure quotes of a text: its first 300 characters (not bytes), read
// as UTF-8 with invalid sequences replaced.
std::string excerpt(std::string_view text);

}  // namespace tarn_engine::sandbox::daytona
