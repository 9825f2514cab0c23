// The product worker: one task on the engine's executor that recovers what a
// previous process left mid-way, then ticks every two seconds after the last
// tick ended until its token is cancelled. A tick that has begun always runs
// to its end; the token is only looked at between ticks.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/product/tick.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::product {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using storage::Connection;

constexpr auto TICK_PAUSE = std::chrono::seconds(2);
constexpr std::size_t SAMPLES_PER_TICK = 4;
constexpr auto POLL = std::chrono::milliseconds(10);

// Waits the pause between ticks, or for the token. True: go on.
asio::awaitable<bool> pause_between_ticks(const CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, TICK_PAUSE);
  boost::system::error_code ec;
  co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || token.cancelled());
  co_return !token.is_cancelled();
}

// A test hook in place of that pause: step n waits until the file named by
// TARN_TEST_TICK_GATE with n appended exists, so a test lets the recovery
// (0) and the ticks run one at a time. True: go on.
asio::awaitable<bool> gate_open(const std::string& gate, std::uint64_t n, const CancellationToken& token) {
  const std::string file = gate + std::to_string(n);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::error_code ec;
  while (!token.is_cancelled() && !std::filesystem::exists(file, ec)) {
    timer.expires_after(POLL);
    boost::system::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
  co_return !token.is_cancelled();
}

asio::awaitable<void> run_worker(std::shared_ptr<Engine> engine) {
  Product& product = engine->product();
  const CancellationToken& token = product.worker_token();
  // Failures of the recovery and of whole ticks are dropped: the next tick
  // tries again.
  // Under the test gate the recovery waits for its file 0, tick n for file n.
  const std::optional<std::string> gate = util::test_knob("TARN_TEST_TICK_GATE");
  if (gate && !co_await gate_open(*gate, 0, token)) co_return;
  auto queue = co_await product.recover_queue();
  (void)queue;
  auto automations = co_await product.automations_after_restart();
  (void)automations;
  for (std::uint64_t n = 1;; ++n) {
    if (gate && !co_await gate_open(*gate, n, token)) break;
    auto indexed = co_await product.sync_product_index();
    (void)indexed;
    auto ticked = co_await product.product_tick();
    if (gate)
      util::log_line(ticked ? fmt::format("product tick {} ended", n)
                            : fmt::format("product tick {} ended: {}", n, ticked.error().message));
    if (!gate && !co_await pause_between_ticks(token)) break;
  }
}

}  // namespace

Product::Product(Engine& engine) : engine_(engine), clock_(&util::now_ms) {}

void Product::product_shutdown() {
  // Tests that step the worker wait for this before they let a tick end.
  if (util::test_knob("TARN_TEST_TICK_GATE")) util::log_line("product worker stopping");
  worker_token_.cancel();
}

asio::awaitable<void> Product::worker_stopped() {
  const auto done = worker_done_;
  if (!done) co_return;
  boost::system::error_code ec;
  while (done->expiry() != asio::steady_timer::time_point::min())
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void start_product_worker(std::shared_ptr<Engine> engine) {
  const auto executor = engine->executor();
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  engine->product().worker_done_ = done;
  asio::co_spawn(executor, run_worker(std::move(engine)), [done](std::exception_ptr e) {
    // The end is marked by the expiry, so a wait that begins later sees it.
    done->expires_at(asio::steady_timer::time_point::min());
    if (e) handle_panic(e);
  });
}

asio::awaitable<Result<void>> Product::recover_queue() {
  auto hold = [](Connection& c) -> Result<void> {
    TRY(c.execute(
        "UPDATE queued_messages SET state='held',error='The app closed while sending. Check the conversation "
        "before sending again.' WHERE state IN ('sending','ready') OR (state='pending' AND "
        "behavior='stop')"));
    return ok();
  };
  co_return co_await engine_.storage().read(hold);
}

asio::awaitable<Product::Samples> Product::sample_triggers(const std::vector<api::AutomationInfo>& all,
                                                           std::int64_t now) {
  std::vector<const api::AutomationInfo*> due;
  for (const auto& info : all)
    if (info.spec.enabled && info.spec.trigger && now >= due_of(info.next_at_ms)) due.push_back(&info);
  std::stable_sort(due.begin(), due.end(), [](const auto* a, const auto* b) {
    return due_of(a->next_at_ms) < due_of(b->next_at_ms);
  });
  if (due.size() > SAMPLES_PER_TICK) due.resize(SAMPLES_PER_TICK);
  Samples out;
  if (due.empty()) co_return out;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, automation_triggers::automation_trigger_sample(engine_, {}),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(due.size());
  for (const auto* info : due)
    ops.push_back(asio::co_spawn(executor, automation_triggers::automation_trigger_sample(engine_, *info),
                                 asio::deferred));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < due.size(); ++i) {
    Result<automation_triggers::Observation> result =
        errors[i] ? Result<automation_triggers::Observation>(
                        std::unexpected(error::EngineError::invalid("Cannot inspect watched file")))
                  : std::move(results[i]);
    out.insert_or_assign(due[i]->id, Sampled{tarn_domain::json::to_value(due[i]->spec), std::move(result)});
  }
  co_return out;
}

asio::awaitable<Result<void>> Product::product_tick() {
  // 1. Due triggers, sampled without the lock, so a slow page holds up no
  // request.
  auto listed_r = co_await readable_automations();
  const auto listed = CO_TRY(std::move(listed_r));
  Samples samples = co_await sample_triggers(listed, now());
  // 2-5. The automation pass and the queue pass, under the lock; their
  // results are checked against the definitions as they are now.
  auto guard = co_await product_lock_.lock();
  auto again_r = co_await readable_automations();
  const auto again = CO_TRY(std::move(again_r));
  for (const auto& info : again) {
    auto handled = co_await automation_pass(info, samples);
    if (handled) continue;
    // A failing database is no one automation's fault and ends the tick;
    // any other failure stays with its automation.
    if (database_failure(handled.error())) co_return std::unexpected(std::move(handled.error()));
    auto noted = co_await automation_failed(info, std::move(handled.error()));
    CO_TRY(std::move(noted));
  }
  co_return co_await queue_pass();
}

}  // namespace tarn_engine::product
