// Sessions: a container of the server's image started attached in the task's
// sandbox (its workspace read-only, no network), the MCP handshake over its
// standard streams, shared under "{task}|{server}" until it is dropped; and
// "mcp.refresh" through a task-less one.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/session.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::mcp {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::McpServerInfo;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Reads a test setting as a decimal count of milliseconds. "250" gives 250 ms; text without a
// leading number, zero and negative values give the fallback.
std::chrono::milliseconds knob_ms(std::string_view name, std::chrono::milliseconds fallback) {
  if (const auto v = util::test_knob(name)) {
    const long ms = std::strtol(v->c_str(), nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

}  // namespace

// Lets code that can't wait, such as a destructor, have a container removed. The coroutine runs
// detached and reports no result. It holds the engine weakly until it starts, so a pending removal
// doesn't keep the engine alive, and it does nothing if the engine is gone by then.
void remove_later(Engine& engine, std::string container) {
  auto remove = [](std::weak_ptr<Engine> weak, std::string container) -> asio::awaitable<void> {
    auto engine = weak.lock();
    if (!engine) co_return;
    auto docker = co_await engine->docker().sandbox();
    if (docker) (void)co_await (*docker)->remove_container(std::move(container));
  };
  asio::co_spawn(engine.executor(), remove(engine.weak_from_this(), std::move(container)), asio::detached);
}

// The same detached pattern for a whole session, found by its key; if the session has been dropped
// by the time this runs, mcp_drop_session returns at once.
void drop_later(Engine& engine, std::string key) {
  auto drop = [](std::weak_ptr<Engine> weak, std::string key) -> asio::awaitable<void> {
    if (auto engine = weak.lock()) co_await engine->mcp().mcp_drop_session(std::move(key));
  };
  asio::co_spawn(engine.executor(), drop(engine.weak_from_this(), std::move(key)), asio::detached);
}

// Seconds in their shortest decimal form: 600, 30, 0.5.
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Three decimals first, then the zeros are cut from the end: 500 ms gives "0.500" and then
  // "0.5". The point stops the loop, so 600000 ms goes from "600.000" to "600." and then "600",
  // keeping its own zeros.
  std::string out = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Task t1 and server files give "t1|files"; without a task it is "-|files". mcp_close_task relies
// on the task id standing first, followed by the bar.
std::string session_key(const std::optional<std::string>& task_id, std::string_view server) {
  return fmt::format("{}|{}", task_id ? std::string_view(*task_id) : std::string_view("-"), server);
}

// The test settings are read once, here. After that only use_call_timeout changes the call
// timeout, under timeout_mu_.
Mcp::Mcp(Engine& engine)
    : engine_(engine),
      call_timeout_(knob_ms("TARN_TEST_MCP_CALL_TIMEOUT_MS", CALL_TIMEOUT)),
      handshake_limit_(knob_ms("TARN_TEST_MCP_HANDSHAKE_MS", HANDSHAKE_LIMIT)) {}

Mcp::~Mcp() = default;

std::chrono::milliseconds Mcp::call_timeout() const {
  std::lock_guard lock(timeout_mu_);
  return call_timeout_;
}

void Mcp::use_call_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(timeout_mu_);
  call_timeout_ = timeout;
}

// Finds or starts the session for a task and server. The lock is held for the whole start,
// handshake included, so drops, task closing and shutdown wait for a start in progress as well.
// Every failure after the container has started must also get rid of that container.
asio::awaitable<Result<std::shared_ptr<McpSession>>> Mcp::mcp_session(std::optional<std::string> task_id,
                                                                      std::string server) {
  // 1-3. Starts are serialised: a second caller for the key waits and then
  // finds the first one's session.
  const std::string key = session_key(task_id, server);
  auto guard = co_await sessions_lock_.lock();
  if (auto it = sessions_.find(key); it != sessions_.end()) co_return it->second;
  // Checked after the look-up, so a running session is still handed out when the limit is reached;
  // only a new start is refused.
  if (sessions_.size() >= MAX_SESSIONS)
    co_return std::unexpected(
        EngineError(ErrorCode::LimitExceeded, RetryClass::AFTER_BACKOFF, "too many MCP servers running"));

  // 4. The server.
  auto server_read = [](Connection& c, const std::string& name) {
    return c.row<ServerRow>("SELECT image, command FROM mcp_servers WHERE name = ?", name);
  };
  auto server_r = co_await engine_.storage().read(server_read, server);
  auto row = CO_TRY(std::move(server_r));
  if (!row) co_return std::unexpected(EngineError::not_found(fmt::format("no MCP server named {}", server)));

  // 5. The task's workspace of its current attempt.
  std::optional<std::string> volume;
  // Without a task, as in mcp_refresh, the volume stays empty and the container starts without a
  // workspace.
  if (task_id) {
    auto task_r = co_await engine_.tasks().get_task(*task_id);
    auto task = CO_TRY(std::move(task_r));
    const TaskState state = task.info.state;
    if (state == TaskState::COMPLETED || state == TaskState::REJECTED || state == TaskState::CANCELLED)
      co_return std::unexpected(error::refused("the task has ended", RetryClass::NEVER));
    // The epoch ties the workspace to the current attempt, so one left from an earlier attempt
    // isn't used, nor is one that isn't ready.
    auto find = [](Connection& c, const std::string& id, std::int64_t epoch) {
      return c.query_optional<std::string>(
          "SELECT volume FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready'", id,
          epoch);
    };
    auto volume_r = co_await engine_.storage().read(find, *task_id, task.attempt_epoch);
    volume = CO_TRY(std::move(volume_r));
    if (!volume)
      co_return std::unexpected(
          EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION, "the task has no sandbox workspace"));
  }

  // 6-8. Docker, and the container.
  auto requiring = engine_.local_sandbox().require_docker_for(
      "This MCP server", "Start Docker to use it; plugins and remote servers work without it.");
  auto needs = co_await std::move(requiring);
  CO_TRY(std::move(needs));
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto session = std::make_shared<McpSession>();
  session->key = key;
  session->container = "tarn-" + util::new_id("mcp");
  // Named before it is made, so no clean-up takes it for a leftover.
  starting_.insert(session->container);
  struct Starting {
    std::set<std::string>& names;
    std::string name;
    // Runs on every way out. After a successful start the session is already in sessions_ by then,
    // so live_mcp_containers names the container without a gap.
    ~Starting() { names.erase(name); }
  } starting{starting_, session->container};
  // That is 1 GiB of memory (1024 × 1024 × 1024 bytes), two CPUs counted in billionths, and at
  // most 256 processes.
  const sandbox::Limits limits{.memory_bytes = 1'073'741'824, .nano_cpus = 2'000'000'000, .pids_limit = 256};
  // Every argument named first: GCC 12 destroys a temporary inside co_await twice.
  std::string kind = "mcp";
  std::vector<std::string> command = parse_command(row->command), env;
  auto starting_container = docker->start_attached(session->container, row->image, std::move(kind),
                                                   std::move(command), std::move(env), volume, true, limits);
  auto attached = co_await std::move(starting_container);
  if (!attached) co_return std::unexpected(unavailable(std::move(attached.error())));
  // A start cut short (its caller cancelled) leaves no container either.
  struct Started {
    Engine& engine;
    std::shared_ptr<McpSession> session;
    bool kept = false;
    // A destructor can't wait for Docker, so the removal is handed to remove_later. This guard is
    // declared after the one for starting_ and is destroyed before it, so the removal is queued
    // while the name is still listed.
    ~Started() {
      if (kept) return;
      session->stop();
      remove_later(engine, session->container);
    }
  } started{engine_, session};

  // 9-10. The pump, the client and the handshake.
  auto ex = co_await asio::this_coro::executor;
  session->pipe = std::make_shared<sandbox::docker::Pipe>(ex);
  // The session keeps the streams too, so that stop() can close the connection.
  session->streams = attached->streams;
  // The pump moves the container's output into the pipe, from which the client reads; the client's
  // own messages go straight to the container's input.
  sandbox::docker::spawn_pump(ex, attached->streams, session->pipe, session->pump);
  // The reader and writer capture the pipe and the streams, not the session. The session owns the
  // client, so capturing the session would form a cycle and it would never be released.
  client::ReadFn reader = [pipe = session->pipe]() { return pipe->read(); };
  client::WriteFn writer = [input = attached->streams](std::string bytes) mutable {
    return input.write(std::move(bytes));
  };
  session->client = client::Client::start(ex, std::move(reader), std::move(writer));
  const auto limit = handshake_limit_;
  client::Identity identity{.name = "tarn-core", .version = "0.4.0"};
  // The time limit begins here, after the container has started, so a slow start doesn't use up
  // the handshake's time.
  auto shaking =
      session->client->initialize(std::move(identity), json::object(), client::Clock::now() + limit);
  auto shaken = co_await std::move(shaking);
  if (!shaken) {
    // 11-12. Nothing of the start is left.
    started.kept = true;
    session->stop();
    (void)co_await docker->remove_container(session->container);
    if (shaken.error().kind == client::Error::Kind::Timeout)
      co_return std::unexpected(
          unavailable(fmt::format("{}: no MCP handshake within {} s", server, seconds_text(limit))));
    co_return std::unexpected(
        unavailable(fmt::format("{}: the MCP handshake failed: {}", server, shaken.error().text)));
  }
  // 13.
  started.kept = true;
  // Only a session whose handshake is done is entered, so nobody finds a half-started one. The key
  // is still free, since the lock has been held since the look-up.
  sessions_.emplace(key, session);
  co_return session;
}

// Of several drops for one key, the first takes the session out of the map and the others find
// nothing and return.
asio::awaitable<void> Mcp::mcp_drop_session(std::string key) {
  std::shared_ptr<McpSession> session;
  {
    auto guard = co_await sessions_lock_.lock();
    auto it = sessions_.find(key);
    if (it == sessions_.end()) co_return;
    // The session leaves the map under the lock, but it is stopped and its container removed after
    // the lock is released, so other servers can start meanwhile.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Stops the session even if others still hold it; their pointers stay valid, but requests under
  // way fail.
  session->stop();
  // Removal goes on whatever the caller does next: the container must not stay.
  auto docker = co_await engine_.docker().sandbox();
  if (!docker) co_return;
  (void)co_await (*docker)->remove_container(session->container);
}

asio::awaitable<void> Mcp::mcp_close_task(std::string task_id) {
  std::vector<std::string> keys;
  {
    auto guard = co_await sessions_lock_.lock();
    // The bar belongs to the prefix: "t1|" matches "t1|files" but not "t12|files".
    const std::string prefix = task_id + "|";
    for (const auto& [key, session] : sessions_)
      if (key.starts_with(prefix)) keys.push_back(key);
  }
  // Done after the lock is released, because mcp_drop_session takes the same lock.
  for (auto& key : keys) co_await mcp_drop_session(std::move(key));
}

// Names the containers that clean-up must spare: those of running sessions and those still being
// started, which aren't in sessions_ yet.
std::set<std::string> Mcp::live_mcp_containers() const {
  std::set<std::string> out = starting_;
  for (const auto& [key, session] : sessions_) out.insert(session->container);
  return out;
}

// Drops every session one after another, with or without a task. The keys are copied first because
// each drop changes the map.
asio::awaitable<void> Mcp::mcp_shutdown() {
  std::vector<std::string> keys;
  {
    auto guard = co_await sessions_lock_.lock();
    for (const auto& [key, session] : sessions_) keys.push_back(key);
  }
  for (auto& key : keys) co_await mcp_drop_session(std::move(key));
}

// Starts a session without a task, lists the server's tools, drops the session, and records the
// listing. If the listing fails nothing is recorded, so the tools and approvals from before
// remain.
asio::awaitable<Result<McpServerInfo>> Mcp::mcp_refresh(std::string name) {
  auto starting = mcp_session(std::nullopt, name);
  auto session_r = co_await std::move(starting);
  auto session = CO_TRY(std::move(session_r));
  // The session lives for this one listing, whatever becomes of the caller.
  struct Drop {
    Engine& engine;
    std::string key;
    bool done = false;
    // Covers the case where the coroutine is destroyed while the listing is still running.
    ~Drop() {
      if (!done) drop_later(engine, key);
    }
  } drop{engine_, session_key(std::nullopt, name)};
  auto listed = co_await session->client->list_tools(client::Clock::now() + LISTING_TIME_LIMIT);
  // Set before the drop is awaited, so the guard doesn't queue a second one.
  drop.done = true;
  co_await mcp_drop_session(drop.key);
  // Looked at only after the drop, so a failed listing leaves no session behind either.
  if (!listed)
    co_return std::unexpected(
        unavailable(fmt::format("{}: listing tools failed: {}", name, listed.error().text)));
  auto recorded = co_await mcp_record_tools(name, std::move(*listed));
  CO_TRY(std::move(recorded));
  co_return co_await mcp_server_info(std::move(name));
}

}  // namespace tarn_engine::mcp
