// Sessions with configured servers: one per key, started on demand outside
// any lock, kept in the map until a caller drops them, ended at once when
// their server is removed or switched off. A local command is found on PATH
// and started on the blocking pool through the runtime's child start (its
// own process group, the parent-death signal, the child guard), so a killed
// engine leaves none running; its standard error feeds the server's log ring.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/connectors/transport/host_transport.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/mcp_hosts/internal.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/runtime/child_guard.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::mcp_hosts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::McpHostInfo;
using tarn_domain::api::McpHostRef;
using tarn_domain::api::McpHostStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using Descriptor = asio::posix::stream_descriptor;
using Answer = std::expected<json, std::pair<int, std::string>>;

namespace {

constexpr std::size_t READ_CHUNK = 65'536;
// Serves both as the size of one read and as the most that is kept of one line while it is
// gathered.
constexpr std::size_t STDERR_BUFFER = 8'192;
// Management keys end in "|{name}" like those of tasks, so closing a server by that suffix reaches
// its management session too.
constexpr std::string_view MGMT = "mgmt|";
// A listing has no limit of its own in the protocol; one that never ends
// must not hold a refresh for ever.
constexpr std::chrono::milliseconds LISTING_TIME_LIMIT{60'000};
// Exactly 512 tools are accepted; one more fails the whole refresh and nothing of the listing is
// recorded.
constexpr std::size_t MAX_TOOLS = 512;
// The JSON-RPC error of a form refused because too many wait already.
constexpr int FORMS_REFUSED = -32000;

// The server's output through one buffer per session: a fresh one per read
// costs an allocation, its zeroing and often its pages again, while a
// message is mostly a few hundred bytes.
struct ReadBuffer {
  // Left uninitialised on purpose: only the bytes a read has filled are copied out.
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
};

// Copies what arrived into a string of its own, so the buffer is free for the next read; two reads
// at once would overwrite each other. End of stream and a failed read both come back as none. The
// shared pointers keep descriptor and buffer alive while the read is pending.
asio::awaitable<std::optional<std::string>> read_some(std::shared_ptr<Descriptor> from,
                                                      std::shared_ptr<ReadBuffer> scratch) {
  auto [ec, n] = co_await from->async_read_some(asio::buffer(scratch->bytes.get(), READ_CHUNK),
                                                asio::as_tuple(asio::use_awaitable));
  if (n == 0) co_return std::nullopt;
  co_return std::string(scratch->bytes.get(), n);
}

// The bytes are taken by value because the write refers to them until it completes, and the
// coroutine's frame keeps them that long.
asio::awaitable<std::expected<void, std::string>> write_all(std::shared_ptr<Descriptor> to,
                                                            std::string bytes) {
  auto [ec, n] = co_await asio::async_write(*to, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Copies the server's standard error into its ring, a line at a time, to
// the end of the stream: a server whose log stops being read would block or
// die on its next write. A line past the buffer keeps its start only (the
// ring keeps less than that of any line); bytes that are not UTF-8 show as
// U+FFFD.
asio::awaitable<void> copy_stderr(std::shared_ptr<Descriptor> from, std::shared_ptr<LogRing> ring) {
  // Kept across reads, so a line that arrives in two chunks is still logged as one.
  std::string line;
  bool cut = false;
  std::vector<char> chunk(STDERR_BUFFER);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c != '\n') {
        if (line.size() < STDERR_BUFFER)
          line.push_back(c);
        else
          cut = true;
        continue;
      }
      // A line ending in CR LF loses both: "ready\r\n" is logged as "ready".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Decoding comes before clipping because it can lengthen the line: one invalid byte becomes
      // the three bytes of U+FFFD.
      std::string kept = tarn_domain::json::lossy_utf8(line);
      if (cut) kept = mcp::clip(kept, STDERR_BUFFER - 4).text;
      push_log(*ring, kept);
      line.clear();
      cut = false;
    }
    if (n == 0 || ec) co_return;
  }
}

// Plain numbers without an owner: whoever makes a pipe has to close both ends on every path.
struct Pipe {
  int read = -1, write = -1;
};

// Resetting to -1 makes a second call do nothing, instead of closing a number that may by then
// belong to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
  // write end would keep the reader from seeing the end of the stream after the server exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{fds[0], fds[1]};
}

// The program a name without "/" stands for in `path`; none when no
// directory of it holds an executable file of that name.
std::optional<fs::path> find_program(const std::string& command, const std::string& path) {
  // A command with a slash skips the search and is not checked here; if it does not exist, the
  // start itself reports it.
  if (command.find('/') != std::string::npos) return fs::path(command);
  std::string_view rest = path;
  // For "/a::/b" the loop tries /a, passes over the empty entry and tries /b. An empty path enters
  // once, finds no directory and leaves by the break. POSIX reads an empty entry as the current
  // directory; here it is skipped.
  while (!rest.empty() || path.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / command;
      struct stat st {};
      // stat follows symbolic links, so a link to a program counts. The regular-file test keeps
      // out a directory of that name, which usually has its execute bits set too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
  }
  return std::nullopt;
}

// A started local command: its pid and the engine's ends of its pipes. One
// whose caller stopped waiting for its start is killed and closed here.
struct Launched {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  Launched() = default;
  // The source is left with -1 everywhere, so its destructor neither kills the process nor closes
  // pipes that now belong to the new object.
  Launched(Launched&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        in(std::exchange(o.in, -1)),
        out(std::exchange(o.out, -1)),
        err(std::exchange(o.err, -1)) {}
  Launched& operator=(Launched&&) = delete;
  ~Launched() {
    // The test matters because kill gives 0 and negative numbers a wider meaning: 0 would signal
    // the engine's own process group.
    if (pid > 0) end_child(pid);
    close_fd(in), close_fd(out), close_fd(err);
  }
};

// Holds its own copies, as it is moved to a pool thread and must not refer to anything of the
// caller.
struct LaunchSpec {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  std::string path;
};

// On the blocking pool: the working folder checked, the program found on
// PATH (a stat per folder of it), started, and its exec report awaited.
std::expected<Launched, EngineError> launch(LaunchSpec& spec) {
  // 3.
  std::optional<fs::path> cwd;
  // Checked ahead of the start so that a missing folder gets its own message; as an ENOENT from
  // the start it would read as "command not found".
  if (spec.cwd) {
    std::error_code ec;
    if (!fs::is_directory(*spec.cwd, ec))
      return std::unexpected(unavailable(fmt::format("working directory not found: {}", *spec.cwd)));
    cwd = *spec.cwd;
  }
  // 4-5.
  const auto program = find_program(spec.command, spec.path);
  auto could_not = [&](int e) {
    if (e == ENOENT)
      return unavailable(
          fmt::format("command not found: {} (is it installed and on your PATH?)", spec.command));
    return unavailable(fmt::format("could not start {}: {}", spec.command, std::strerror(e)));
  };
  if (!program) return std::unexpected(could_not(ENOENT));
  auto in = make_pipe(), out = make_pipe(), err = make_pipe();
  if (!in || !out || !err) {
    // errno is saved first because the closes below may change it. Some of the three pipes may
    // exist and others not, hence the test of each.
    const int e = errno;
    for (auto* p : {&in, &out, &err})
      if (*p) close_fd((*p)->read), close_fd((*p)->write);
    return std::unexpected(could_not(e));
  }
  // The arguments and environment are moved away here, but the command is not: could_not still
  // needs it for its message.
  auto child = runtime::start_child({.program = *program,
                                     .args = std::move(spec.args),
                                     .env = std::move(spec.env),
                                     .cwd = cwd,
                                     .in = in->read,
                                     .out = out->write,
                                     .err = err->write});
  // The child's ends are closed here whether or not it started. If the engine kept its copy of the
  // output's write end, reading would not end when the server exits.
  close_fd(in->read), close_fd(out->write), close_fd(err->write);
  if (!child) {
    close_fd(in->write), close_fd(out->read), close_fd(err->read);
    return std::unexpected(could_not(child.error()));
  }
  // From here the pid and the three ends have an owner, so a result nobody takes is cleaned up by
  // its destructor.
  Launched started;
  started.pid = *child;
  started.in = in->write;
  started.out = out->read;
  started.err = err->read;
  return started;
}

Answer decline() { return json{{"action", "decline"}}; }

// An accepted form must carry an object, so missing content or something like [1,2] is sent as {}.
// Any action other than accept or decline, including none, becomes cancel.
json elicit_result(const tarn_domain::api::McpAnswerRequest& answer) {
  using tarn_domain::api::McpElicitAction;
  if (answer.action == McpElicitAction::accept)
    return {{"action", "accept"},
            {"content", answer.content && answer.content->is_object() ? *answer.content : json::object()}};
  if (answer.action == McpElicitAction::decline) return {{"action", "decline"}};
  return {{"action", "cancel"}};
}

// Answers what a server asks of the engine. ping and roots/list are settled on the spot, the
// latter with no folders; any other method except the form gets -32601, JSON-RPC's "method not
// found".
asio::awaitable<Answer> answer_server(Handler h, std::string method, json params) {
  if (method == "ping") co_return json::object();
  if (method == "roots/list") co_return json{{"roots", json::array()}};
  if (method != "elicitation/create") co_return std::unexpected(std::pair{-32601, std::move(method)});
  const bool url_mode = params.is_object() && params.contains("mode") && params["mode"] == "url";
  // The handler holds the engine weakly because the engine owns the sessions and a strong
  // reference would make a cycle. The pointer locked here keeps the engine alive while the person
  // is asked.
  auto engine = h.engine.lock();
  // A session without a context, as refresh starts it, has no task or conversation to show a
  // question in, so the form is declined at once.
  if (!h.context || url_mode || !engine) co_return decline();
  std::string message;
  json schema = nullptr;
  if (params.is_object()) {
    // A message that is not a string is treated as absent: the form is still shown, with empty
    // text.
    if (auto m = params.find("message"); m != params.end() && m->is_string()) message = m->get<std::string>();
    if (auto s = params.find("requestedSchema"); s != params.end()) schema = *s;
  }
  auto asking = engine->mcp_hosts().ask_elicitation(*h.context, h.server, std::move(message),
                                                    std::move(schema), h.turn);
  auto answer = co_await std::move(asking);
  // Three outcomes stay apart for the server: too many forms waiting is an error, a question that
  // ended unanswered is a cancel, and an answer carries the person's own action.
  if (!answer) co_return std::unexpected(std::pair{FORMS_REFUSED, std::move(answer.error())});
  if (!*answer) co_return json{{"action", "cancel"}};
  co_return elicit_result(**answer);
}

}  // namespace

// The negative pid signals the whole process group, so helpers the server started die with it; the
// second call covers the process itself. Until waitpid reaps it the number cannot be reused, which
// is why the signals and release_group come first. The reaping blocks, so it runs on the pool and
// is retried when a signal interrupts it.
void end_child(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  runtime::release_group(pid);
  asio::post(runtime::blocking_pool(), [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

void HostSession::end() {
  // end_host_server and the destructor both come here, so only the first call does the work.
  if (std::exchange(ended, true)) return;
  // Set for local commands only; an HTTP session, or one whose command did not start, has no
  // reader to stop.
  if (reader) reader->emit(asio::cancellation_type::terminal);
  std::optional<pid_t> pid;
  {
    std::lock_guard lock(child_mu);
    // The pid is taken out under the lock so that it is signalled once; a second signal could hit
    // another process after the number is reused.
    pid = std::exchange(child, std::nullopt);
  }
  if (pid) end_child(*pid);
  if (client) client->close();
  if (on_end) on_end();
}

// Dropping the last reference is what ends a session: a caller only lets go of its pointer, and a
// call still holding one keeps the server running.
HostSession::~HostSession() { end(); }

asio::awaitable<Result<std::shared_ptr<HostSession>>> McpHosts::host_session(
    std::string name, std::string key, std::optional<SessionContext> context) {
  // 1-2.
  {
    auto guard = co_await sessions_lock_.lock();
    // An existing session is returned without looking at the configuration again; that holds
    // because end_host_server takes a server's sessions out of the map when it is switched off or
    // removed.
    if (auto it = sessions_.find(key); it != sessions_.end()) co_return it->second;
  }
  // 3-5.
  auto config_r = co_await load_hosts();
  auto config = CO_TRY(std::move(config_r));
  const StoredServer* found = config.find(name);
  if (!found) co_return std::unexpected(not_found(name));
  if (!found->enabled) co_return std::unexpected(EngineError::invalid(fmt::format("{} is turned off", name)));
  const StoredServer server = *found;

  // 6-7.
  auto session = std::make_shared<HostSession>();
  Handler handler{engine_.weak_from_this(), name, std::move(context), session->turn};
  Result<void> started = ok();
  if (server.is_http()) {
    auto starting = start_http(server, session, std::move(handler));
    started = co_await std::move(starting);
  } else {
    auto starting = start_stdio(server, session, std::move(handler));
    started = co_await std::move(starting);
  }
  // 8-9.
  if (!started) {
    // Only start_http reports Unauthorized, on a 401. It becomes a status of its own because the
    // remedy is a sign-in rather than another attempt.
    const bool sign_in = started.error().code == ErrorCode::Unauthorized;
    set_host_status(name, sign_in ? McpHostStatus::needs_sign_in : McpHostStatus::failed,
                    started.error().message);
    co_return std::unexpected(std::move(started.error()));
  }
  set_host_status(name, McpHostStatus::connected, std::nullopt);
  {
    // Stored only after the handshake, so a key found in the map stands for a server that has
    // answered. The lock is taken anew because the start may last as long as the startup limit.
    auto guard = co_await sessions_lock_.lock();
    sessions_[key] = session;
  }
  co_return session;
}

asio::awaitable<Result<void>> McpHosts::start_stdio(const StoredServer& server,
                                                    std::shared_ptr<HostSession> session, Handler handler) {
  // 2. The environment, from nothing.
  std::vector<std::string> env;
  // Built in order: PATH, HOME, the variables passed through, then the server's own entries. The
  // child gets only these and not the engine's whole environment.
  auto pathing = engine_.git().host_path();
  std::string path = co_await std::move(pathing);
  runtime::set_env(env, "PATH", path);
  if (const char* home = std::getenv("HOME")) runtime::set_env(env, "HOME", std::string_view(home));
  if (!server.env_passthrough.empty()) {
    auto asking = git::host_env(server.env_passthrough);
    auto values = co_await std::move(asking);
    // A variable that has no value is left out rather than passed as an empty one.
    for (const auto& name : server.env_passthrough)
      if (auto it = values.find(name); it != values.end()) runtime::set_env(env, name, it->second);
  }
  for (const auto& e : server.env) runtime::set_env(env, e.key, e.value);
  // Read back after all entries are in: a PATH configured for the server then decides where its
  // command is looked up, the same PATH the child will see.
  if (auto p = runtime::env_value(env, "PATH")) path = *p;

  // 3-5.
  LaunchSpec spec{server.command, server.args, std::move(env), server.cwd, std::move(path)};
  auto launching = runtime::run_blocking([](LaunchSpec& s) { return launch(s); }, std::move(spec));
  auto launched_r = co_await std::move(launching);
  auto launched = CO_TRY(std::move(launched_r));
  {
    std::lock_guard lock(session->child_mu);
    // The pid moves to the session and launched keeps -1, so from here the session's end kills the
    // process and the destructor of launched does not.
    session->child = std::exchange(launched.pid, -1);
  }
  auto ex = co_await asio::this_coro::executor;
  // Each descriptor takes over its file number and leaves -1 behind; otherwise launched would
  // close the same number a second time.
  auto to_server = std::make_shared<Descriptor>(ex, std::exchange(launched.in, -1));
  auto from_server = std::make_shared<Descriptor>(ex, std::exchange(launched.out, -1));
  auto errors = std::make_shared<Descriptor>(ex, std::exchange(launched.err, -1));

  // 6. The standard-error reader.
  // The signal is shared with the reader's completion, so it outlives the reader's frame.
  auto stop_reader = std::make_shared<asio::cancellation_signal>();
  session->reader = stop_reader;
  // Once this function returns, the reader alone holds the error descriptor, so it is closed when
  // the reader finishes. That is why on_end below does not mention it.
  asio::co_spawn(ex, copy_stderr(errors, log_ring(server.name)),
                 asio::bind_cancellation_slot(stop_reader->slot(), [stop_reader](std::exception_ptr) {}));

  // 7. The handshake.
  mcp::client::ReadFn reader = [from_server, scratch = std::make_shared<ReadBuffer>()] {
    return read_some(from_server, scratch);
  };
  mcp::client::WriteFn writer = [to_server](std::string bytes) {
    return write_all(to_server, std::move(bytes));
  };
  mcp::client::AsyncServerRequestFn on_request = [handler](std::string method, json params) {
    return answer_server(handler, std::move(method), std::move(params));
  };
  session->client =
      mcp::client::Client::start_async(ex, std::move(reader), std::move(writer), std::move(on_request));
  // Captures the two descriptors and not the session: the session stores this function, so a
  // reference back to it would keep the session alive for ever.
  session->on_end = [to_server, from_server] {
    boost::system::error_code ignored;
    to_server->close(ignored);
    from_server->close(ignored);
  };
  auto shaken_r = co_await handshake(server, session);
  co_return shaken_r;
}

asio::awaitable<Result<void>> McpHosts::handshake(const StoredServer& server,
                                                  std::shared_ptr<HostSession> session) {
  const auto limit = std::chrono::milliseconds(server.startup_timeout_ms);
  mcp::client::Identity identity{.name = "Vireo", .version = "0.4.0"};
  // Only the form kind of elicitation is announced, which matches answer_server, where a request
  // in url mode is declined.
  json capabilities = {{"elicitation", {{"form", json::object()}}}};
  auto shaking = session->client->initialize(std::move(identity), std::move(capabilities),
                                             mcp::client::Clock::now() + limit);
  auto shaken = co_await std::move(shaking);
  if (shaken) {
    // The server's reply is not needed any more; it can be large, so it is freed away from this
    // thread.
    mcp::client::free_on_pool(std::move(*shaken));
    co_return ok();
  }
  // Nothing of the start is left: the session's end stops the reader and the process.
  if (shaken.error().kind == mcp::client::Error::Kind::Timeout)
    co_return std::unexpected(
        unavailable(fmt::format("no MCP handshake within {} ms", server.startup_timeout_ms)));
  co_return std::unexpected(unavailable(fmt::format("the MCP handshake failed: {}", shaken.error().text)));
}

// The texts are shown to the person as the server's status and in its log. Transport leaves the
// switch and shares the last return with any value the cases do not name.
std::string host_remote_error(connectors::transport::RemoteError e) {
  using connectors::transport::RemoteError;
  switch (e) {
    case RemoteError::Endpoint:
      return "a header or the token has characters an HTTP request cannot carry";
    case RemoteError::Address:
      return "the URL is not a valid http or https address";
    case RemoteError::AuthorizationRequired:
      return "the server needs a sign-in";
    case RemoteError::Protocol:
      return "the server's answer was not valid MCP over Streamable HTTP";
    case RemoteError::Limit:
      return "the server's answer was too large";
    case RemoteError::Canceled:
      return "canceled";
    case RemoteError::Timeout:
      return "no answer in time";
    case RemoteError::Transport:
      break;
  }
  return "could not reach the server (is it running at this address?)";
}

asio::awaitable<Result<void>> McpHosts::start_http(const StoredServer& server,
                                                   std::shared_ptr<HostSession> session, Handler handler) {
  namespace transport = connectors::transport;
  // 1-2.
  if (!server.url) co_return std::unexpected(unavailable("the server has no URL"));
  auto ring = log_ring(server.name);
  // 3.
  transport::Headers headers;
  for (const auto& h : server.headers) headers.emplace_back(h.key, h.value);
  // The longer of the two limits plus ten seconds: 30,000 ms to start and 60,000 ms per tool give
  // 70 seconds. The handshake's own limit therefore runs out before the transport's, and its more
  // exact message is the one reported.
  const auto per_request =
      std::chrono::milliseconds(std::max(server.startup_timeout_ms, server.tool_timeout_ms)) +
      std::chrono::seconds(10);
  auto ex = co_await asio::this_coro::executor;
  auto built = transport::BoundedClient::for_host(ex, *server.url, headers, per_request);
  if (!built) co_return std::unexpected(unavailable(host_remote_error(built.error())));
  // 4. The stored sign-in first; any trouble with it just leaves no token.
  std::optional<std::string> token;
  // A stored sign-in is looked up only for a public endpoint and wins over the configured
  // variable. When it is missing or fails, the variable is tried next.
  if (connectors::guard::public_endpoint(*server.url)) {
    if (auto store = engine_.connector_store(host_credential_key(server.name))) {
      auto asking =
          connectors::oauth::access_token(std::move(*store), *server.url, connectors::oauth::guarded_reach());
      auto answered = co_await std::move(asking);
      if (answered && *answered) token = std::move(**answered);
    }
  }
  if (token) {
    // with_bearer consumes the client and returns another or an error, so built has to be checked
    // again before it is used.
    built = transport::BoundedClient::with_bearer(std::move(*built), *token);
    if (!built)
      co_return std::unexpected(unavailable("the bearer token has characters an HTTP header cannot carry"));
  } else if (server.bearer_token_env_var) {
    const std::string& var = *server.bearer_token_env_var;
    auto asking = git::host_env({var});
    auto values = co_await std::move(asking);
    auto it = values.find(var);
    // An empty variable counts as unset, and the start stops here with a clear reason instead of
    // connecting without a token. The log line carries the variable's name, not a value.
    if (it == values.end() || it->second.empty()) {
      push_log(*ring, fmt::format("{} is not set in your shell", var));
      co_return std::unexpected(unavailable(fmt::format("the variable {} is not set in your shell", var)));
    }
    built = transport::BoundedClient::with_bearer(std::move(*built), it->second);
    if (!built)
      co_return std::unexpected(unavailable("the bearer token has characters an HTTP header cannot carry"));
  }
  // 5-6.
  push_log(*ring, fmt::format("connecting to {}", shown_url(*server.url)));
  // Fetched before the client is moved into the stream on the next line, after which built can no
  // longer be asked for it.
  const transport::ErrorSlot errors = built->errors();
  // Reader, writer and on_end share this one stream, so closing it on the session's end stops both
  // directions.
  auto stream = transport::into_host_transport(std::move(*built));
  mcp::client::ReadFn reader = [stream] { return stream->read(); };
  mcp::client::WriteFn writer = [stream](std::string bytes) { return stream->write(std::move(bytes)); };
  mcp::client::AsyncServerRequestFn on_request = [handler](std::string method, json params) {
    return answer_server(handler, std::move(method), std::move(params));
  };
  session->client =
      mcp::client::Client::start_async(ex, std::move(reader), std::move(writer), std::move(on_request));
  session->on_end = [stream] { stream->close(); };
  auto shaken = co_await handshake(server, session);
  if (shaken) {
    push_log(*ring, "connected");
    co_return ok();
  }
  // The timeout is recognised by the beginning of the text handshake gives it. The two must be
  // changed together, or a timeout falls through to the transport's reason or the general message.
  if (shaken.error().message.starts_with("no MCP handshake within")) {
    push_log(*ring, shaken.error().message);
    co_return shaken;
  }
  // The transport's own reason is preferred to the handshake's text, which would not say, for
  // instance, that the server could not be reached.
  const auto kind = errors.take();
  if (kind == transport::RemoteError::AuthorizationRequired) {
    push_log(*ring, "the server answered 401: it needs a sign-in");
    // The code matters more than the text here: host_session turns Unauthorized into the status
    // needs_sign_in.
    co_return std::unexpected(
        EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION, "This server needs sign-in."));
  }
  std::string text = kind ? host_remote_error(*kind) : std::string("the MCP handshake failed");
  push_log(*ring, text);
  co_return std::unexpected(unavailable(std::move(text)));
}

asio::awaitable<void> McpHosts::drop_host_session(std::string key) {
  // Declared outside the locked block so that the session is destroyed after the lock is released,
  // as its end kills a process and closes streams.
  std::shared_ptr<HostSession> session;
  {
    auto guard = co_await sessions_lock_.lock();
    auto it = sessions_.find(key);
    if (it == sessions_.end()) co_return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
}

asio::awaitable<void> McpHosts::close_host_server(std::string name) {
  std::vector<std::string> keys;
  {
    auto guard = co_await sessions_lock_.lock();
    // The bar makes the match exact: "|files" fits "t1|files" and "mgmt|files" but not
    // "t1|myfiles". Keys are collected first because drop_host_session takes the same lock, and
    // calling it from inside the loop would wait for ever.
    const std::string suffix = "|" + name;
    for (const auto& [key, s] : sessions_)
      if (key.ends_with(suffix)) keys.push_back(key);
  }
  for (auto& key : keys) co_await drop_host_session(std::move(key));
}

// Unlike close_host_server, which only lets go of the sessions, this ends them even while calls
// still hold them.
asio::awaitable<void> McpHosts::end_host_server(std::string name, std::string why) {
  std::vector<std::shared_ptr<HostSession>> ending;
  {
    auto guard = co_await sessions_lock_.lock();
    const std::string suffix = "|" + name;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!it->first.ends_with(suffix)) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->second));
      it = sessions_.erase(it);
    }
  }
  // A call still holding one sees its client closed and reads why.
  for (auto& session : ending) {
    // Set before end() closes the client: a call woken by that close reads the reason right away.
    session->stopped = why;
    session->end();
  }
  withdraw_forms(name);
}

asio::awaitable<void> McpHosts::close_host_task(std::string task_id) {
  std::vector<std::string> keys;
  {
    auto guard = co_await sessions_lock_.lock();
    // With the bar, task t1 does not match the sessions of t12.
    const std::string prefix = task_id + "|";
    for (const auto& [key, s] : sessions_)
      if (key.starts_with(prefix)) keys.push_back(key);
  }
  for (auto& key : keys) co_await drop_host_session(std::move(key));
  // A call waiting for the person may hold its own reference to a session, so dropping the map's
  // would not wake it; withdrawing its question does.
  withdraw_requests(task_id);
}

asio::awaitable<void> McpHosts::mcp_hosts_shutdown() {
  // Declared before the guard's block, so the sessions are destroyed only after the lock is free
  // again.
  std::map<std::string, std::shared_ptr<HostSession>> all;
  {
    auto guard = co_await sessions_lock_.lock();
    all.swap(sessions_);
  }
}

asio::awaitable<Result<McpHostInfo>> McpHosts::mcp_hosts_refresh(McpHostRef r) {
  // 1-2. Always a fresh management session.
  const std::string key = std::string(MGMT) + r.name;
  // Without this, host_session could hand back a running session started from an earlier
  // configuration.
  co_await drop_host_session(key);
  // No context is given: the session belongs to no task, so a form the server sends during the
  // listing is declined.
  auto starting = host_session(r.name, key, std::nullopt);
  auto session_r = co_await std::move(starting);
  auto session = CO_TRY(std::move(session_r));
  // 3-4. The listing, then the session ends whatever came of it.
  auto listing = session->client->list_tools(mcp::client::Clock::now() + LISTING_TIME_LIMIT);
  auto listed = co_await std::move(listing);
  if (listed && listed->size() > MAX_TOOLS)
    listed = std::unexpected(mcp::client::Error{
        mcp::client::Error::Kind::Protocol, fmt::format("the server listed more than {} tools", MAX_TOOLS)});
  // Two references keep the session alive, the map's and the local one; the server ends only when
  // the reset below drops the second.
  co_await drop_host_session(key);
  session.reset();
  // 5-6.
  if (!listed) {
    // On this path nothing is recorded, so the tools stored from an earlier listing stay as they
    // are.
    set_host_status(r.name, McpHostStatus::failed,
                    fmt::format("listing tools failed: {}", listed.error().text));
    co_return std::unexpected(
        unavailable(fmt::format("{}: listing tools failed: {}", r.name, listed.error().text)));
  }
  set_host_status(r.name, McpHostStatus::connected, std::nullopt);
  // Reached only with a complete listing within the limit, since recording drops stored tools that
  // the listing lacks.
  auto recording = record_host_tools(r.name, std::move(*listed));
  auto recorded = co_await std::move(recording);
  CO_TRY(std::move(recorded));
  // 7.
  co_return co_await info_of(r.name);
}

}  // namespace tarn_engine::mcp_hosts
