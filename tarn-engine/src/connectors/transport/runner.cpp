#include "tarn-engine/src/connectors/transport/runner.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/wake.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::connectors::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Outcome, RemoteError>;

namespace {

constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(100);
// How long a process's exit waits for the operations still running: past
// its deadline a thread needs its grace and the session's closing (1 s).
constexpr auto EXIT_WAIT = std::chrono::seconds(3);

// What the caller's thread and the operation's thread share: the result on
// its way back, and the stop signal on its way in. Tokens belong to one
// thread each, so each side wakes the other by posting to its executor.
struct Channel {
  std::mutex mu;
  bool listening = true;  // the caller still waits
  bool ended = false;     // the thread has sent, or ended without sending
  bool stopped = false;   // the caller's child token was cancelled
  std::optional<Result> result;
  asio::any_io_executor caller;
  std::function<void()> wake_caller;  // on the caller's executor
  std::optional<asio::any_io_executor> worker;
  std::function<void()> stop_worker;  // on the worker's executor

  void send(std::optional<Result> r) {
    std::lock_guard lock(mu);
    ended = true;
    if (!listening) return;
    result = std::move(r);
    asio::post(caller, wake_caller);
  }
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (worker) asio::post(*worker, stop_worker);
  }
  void hang_up() {
    std::lock_guard lock(mu);
    listening = false;
    result.reset();
  }
};

// The operations' threads still running. They use what the process's exit
// tears down (the TLS library's state, the pools' statics), so the exit
// stops them and waits for them, within EXIT_WAIT; the engine ends by
// _Exit, which tears nothing down.
class LiveOperations {
 public:
  void started(const std::shared_ptr<Channel>& c) {
    std::lock_guard lock(mu_);
    live_.emplace(c.get(), c);
  }
  // The thread's last step: it holds nothing of the process after this.
  void ended(const Channel* c) {
    std::lock_guard lock(mu_);
    live_.erase(c);
    if (live_.empty()) none_.notify_all();
  }
  // Tells every operation to stop; true once all threads have ended.
  bool stop_all(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    for (auto& [_, weak] : live_)
      if (auto c = weak.lock()) c->stop();
    return none_.wait_for(lock, bound, [this] { return live_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable none_;
  std::map<const Channel*, std::weak_ptr<Channel>> live_;
};

// Never destroyed: a thread may end after every static is gone.
LiveOperations& live_operations() {
  static auto* live = new LiveOperations();
  return *live;
}

// Once, before the first thread: what the threads use is set up first, so
// the exit runs this hook before it tears that down.
void stop_at_exit() {
  static const bool registered = [] {
    (void)runtime::blocking_pool();
    OPENSSL_init_ssl(0, nullptr);
    return std::atexit([] { live_operations().stop_all(EXIT_WAIT); }) == 0;
  }();
  (void)registered;
}

// The mapping of the guard's failures to the operation's.
RemoteError from_guard(guard::GuardError e) {
  switch (e) {
    case guard::GuardError::Endpoint:
      return RemoteError::Endpoint;
    case guard::GuardError::Address:
      return RemoteError::Address;
    case guard::GuardError::Timeout:
      return RemoteError::Timeout;
    case guard::GuardError::Transport:
      return RemoteError::Transport;
  }
  return RemoteError::Transport;
}

struct Work {
  std::string url;
  std::optional<std::string> bearer;
  Operation operation;
  Clock::time_point deadline;
};

asio::awaitable<Result> body(Work& w, CancellationToken token) {
  auto checked = guard::public_endpoint(w.url);
  if (!checked) co_return Result(std::unexpected(RemoteError::Endpoint));
  auto pinning = guard::pinned_client(HTTP_LIMIT, *checked, false);
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return Result(std::unexpected(from_guard(pinned.error())));
  auto client = BoundedClient::for_connector(*pinned, *checked);
  if (w.bearer) {
    auto with = BoundedClient::with_bearer(std::move(client), *w.bearer);
    if (!with) co_return Result(std::unexpected(with.error()));
    client = std::move(*with);
  }
  auto connecting = connect(std::move(client), token, w.deadline);
  auto session = co_await std::move(connecting);
  if (!session) co_return Result(std::unexpected(session.error()));
  remember_notes(w.url, **session);
  Result out = std::unexpected(RemoteError::Protocol);
  if (auto* call = std::get_if<Operation::Call>(&w.operation.value)) {
    auto calling = call_with_client(**session, std::move(call->name), std::move(call->arguments),
                                    std::move(call->accept), token);
    auto done = co_await std::move(calling);
    out = done ? Result(Outcome{std::move(*done)}) : Result(std::unexpected(done.error()));
  } else {
    auto listing = list_with_client(**session, token);
    auto tools = co_await std::move(listing);
    out = tools ? Result(Outcome{std::move(*tools)}) : Result(std::unexpected(tools.error()));
  }
  (*session)->close();
  co_return out;
}

// The operation's thread: its own io_context, the stop signal wired to a
// token of its own, the result sent back, then the permit given back.
void work_off(std::shared_ptr<Channel> channel, Work work, Permits::Permit permit) {
  util::pause_point("connector.operation");
  std::optional<Result> result;
  try {
    asio::io_context io(1);
    CancellationToken token;
    // The caller's stop reaches this io_context only while it exists.
    struct Attached {
      Channel& c;
      Attached(Channel& ch, asio::io_context& io, CancellationToken t) : c(ch) {
        std::lock_guard lock(c.mu);
        c.worker = io.get_executor();
        c.stop_worker = [t] { t.cancel(); };
        if (c.stopped) t.cancel();
      }
      ~Attached() {
        std::lock_guard lock(c.mu);
        c.worker.reset();
        c.stop_worker = nullptr;
      }
    } attached(*channel, io, token);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, work.deadline);
          auto working = body(work, token);
          auto raced =
              co_await (std::move(working) || token.cancelled() || timer.async_wait(asio::use_awaitable));
          if (token.is_cancelled())
            result = Result(std::unexpected(RemoteError::Canceled));
          else if (raced.index() == 0)
            result = std::move(std::get<0>(raced));
          else
            result = Result(std::unexpected(RemoteError::Timeout));
        },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    util::pause_point("connector.operation.closing");
    // What the session left running (its deletion, open streams) gets a moment.
    io.restart();
    io.run_for(SHUTDOWN_GRACE);
  } catch (...) {
    result.reset();
  }
  channel->send(std::move(result));
  permit.release();
}

void operate(std::shared_ptr<Channel> channel, Work work, Permits::Permit permit) {
  // Its own signal stack, so that a fatal signal here (a stack overflow too)
  // is still reported, as this thread's.
  install_alternate_signal_stack();
  ::pthread_setname_np(::pthread_self(), "tarn-plugin-mcp");
  const Channel* key = channel.get();
  work_off(std::move(channel), std::move(work), std::move(permit));
  // The TLS library's state of this thread goes now, not after the exit
  // stopped waiting.
  OPENSSL_thread_stop();
  util::pause_point("connector.operation.ended");
  live_operations().ended(key);
}

}  // namespace

const Permits& operation_permits() {
  static const Permits permits(OPERATIONS_LIMIT);
  return permits;
}

asio::awaitable<Result> run(std::string url, std::optional<std::string> bearer, Operation operation,
                            CancellationToken cancel, std::chrono::milliseconds limit) {
  // 1-2.
  const auto deadline = Clock::now() + limit;
  const CancellationToken child = cancel.child();
  struct CancelOnExit {
    CancellationToken token;
    ~CancelOnExit() { token.cancel(); }
  } guard_child{child};
  if (child.is_cancelled()) co_return Result(std::unexpected(RemoteError::Canceled));
  // 3.
  auto waited = co_await (operation_permits().acquire(deadline) || child.cancelled());
  if (waited.index() == 1 || child.is_cancelled()) co_return Result(std::unexpected(RemoteError::Canceled));
  auto& permit = std::get<0>(waited);
  if (!permit) co_return Result(std::unexpected(RemoteError::Timeout));
  // 4.
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>();
  auto wake = std::make_shared<runtime::Wake>(ex);
  channel->caller = ex;
  // Only a weak hold: the thread may drop the channel last, and the wake's
  // timer belongs to this thread's io_context, which may be gone by then.
  channel->wake_caller = [weak = std::weak_ptr<runtime::Wake>(wake)] {
    if (auto w = weak.lock()) w->notify();
  };
  // However this ends (an answer, cancelled, the deadline, the wait dropped),
  // a thread still working is told to stop and its late answer is dropped.
  struct HangUp {
    std::shared_ptr<Channel> c;
    ~HangUp() {
      c->hang_up();
      c->stop();
    }
  } hang_up{channel};
  // Threads take the name of the thread that starts them: the blocking pool
  // that the operation's lookups use is made here, not on the named thread.
  (void)runtime::blocking_pool();
  stop_at_exit();
  live_operations().started(channel);
  try {
    std::thread(operate, channel, Work{std::move(url), std::move(bearer), std::move(operation), deadline},
                std::move(*permit))
        .detach();
  } catch (const std::system_error&) {
    live_operations().ended(channel.get());
    co_return Result(std::unexpected(RemoteError::Transport));
  }
  // 5.
  for (;;) {
    {
      std::lock_guard lock(channel->mu);
      if (channel->ended) {
        if (!channel->result) co_return Result(std::unexpected(RemoteError::Transport));
        co_return std::move(*channel->result);
      }
    }
    if (Clock::now() >= deadline) co_return Result(std::unexpected(RemoteError::Timeout));
    auto woke = co_await (wake->wait(deadline) || child.cancelled());
    if (woke.index() == 1 || child.is_cancelled()) co_return Result(std::unexpected(RemoteError::Canceled));
  }
}

asio::awaitable<std::expected<Tools, RemoteError>> list_tools(std::string url,
                                                              std::optional<std::string> bearer,
                                                              CancellationToken cancel) {
  using Out = std::expected<Tools, RemoteError>;
  auto running =
      run(std::move(url), std::move(bearer), Operation{Operation::List{}}, std::move(cancel), LIST_LIMIT);
  auto r = co_await std::move(running);
  if (!r) co_return Out(std::unexpected(r.error()));
  auto* tools = std::get_if<Tools>(&r->value);
  if (!tools) co_return Out(std::unexpected(RemoteError::Protocol));
  co_return std::move(*tools);
}

asio::awaitable<std::expected<CallOutcome, RemoteError>> call_tool(std::string url,
                                                                   std::optional<std::string> bearer,
                                                                   std::string name, nlohmann::json arguments,
                                                                   Accept accept, CancellationToken cancel,
                                                                   std::chrono::milliseconds limit) {
  using Out = std::expected<CallOutcome, RemoteError>;
  if (name.empty() || name.size() > TOOL_NAME_LIMIT) co_return Out(std::unexpected(RemoteError::Endpoint));
  try {
    if (arguments.dump().size() > ARGUMENTS_LIMIT) co_return Out(std::unexpected(RemoteError::Limit));
  } catch (const nlohmann::json::exception&) {
    co_return Out(std::unexpected(RemoteError::Limit));
  }
  Operation operation{Operation::Call{std::move(name), std::move(arguments), std::move(accept)}};
  auto running = run(std::move(url), std::move(bearer), std::move(operation), std::move(cancel), limit);
  auto r = co_await std::move(running);
  if (!r) co_return Out(std::unexpected(r.error()));
  auto* done = std::get_if<CallOutcome>(&r->value);
  if (!done) co_return Out(std::unexpected(RemoteError::Protocol));
  co_return std::move(*done);
}

}  // namespace tarn_engine::connectors::transport
