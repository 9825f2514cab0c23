// The studio worker: one task per engine that settles what the last process
// left mid-send, then works one due job per pass (claim under a lease, one
// exchange under a time limit, a fenced outcome write), waiting between
// passes for a submit, the idle time or the stop token.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "domain/json/writer.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/studio/jobs.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_hold.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// The notices are stored with the job. This one marks a send that was cut off before any outcome
// was written; NOT_CONFIRMED marks one whose exchange ended without a usable result in a running
// worker.
constexpr std::string_view NOT_RECEIVED =
    "Generation response was not received. The same request was not automatically retried.";
constexpr std::string_view NOT_CONFIRMED =
    "Generation could not be confirmed. The request was not retried to prevent duplicates.";
constexpr std::string_view CHECK_AGAIN = "Video status will be checked again.";
constexpr std::string_view TIMED_OUT =
    "Generation reached its time limit. The provider may still be processing it.";
constexpr std::string_view UNREADABLE_NOTICE = "The stored request could not be read; it was not sent again.";

Result<std::int64_t> push_state(Connection& c, const std::string& id, api::StudioJobState state) {
  return events::push(c, api::Event{api::Event::StudioJobChanged{.job_id = id, .state = state}});
}

// Runs before the first pass, when a row still in `submitting` can only come from an earlier run.
// Such a job may have reached the router, so it goes to `reconcile` instead of back to `queued`.
Result<void> recover_in_tx(Connection& c, std::int64_t now) {
  // Read before the update: afterwards these rows can no longer be told from jobs that were in
  // `reconcile` already, and the events need their ids.
  auto ids = TRY(c.query_column<std::string>("SELECT id FROM studio_jobs WHERE state = 'submitting'"));
  TRY(
      c.execute("UPDATE studio_jobs SET state = 'reconcile', notice = ?, owner = NULL, lease_until_ms = 0, "
                "updated_at_ms = ? WHERE state = 'submitting'",
                NOT_RECEIVED, now));
  // A generating job has been accepted, and polling it again sends nothing new. A lease of 0 makes
  // it due at once instead of after the old lease runs out; its state stays, so no event follows.
  TRY(c.execute("UPDATE studio_jobs SET owner = NULL, lease_until_ms = 0 WHERE state = 'generating'"));
  for (const auto& id : ids) TRY(push_state(c, id, api::StudioJobState::reconcile));
  return ok();
}

struct NextRow {
  std::string id;
  std::string request;
  std::optional<std::string> remote_id;
  std::int64_t epoch = 0;
  std::int64_t created_at_ms = 0;
};
TARN_ROW(NextRow, id, request, remote_id, epoch, created_at_ms);

// An empty `lease` means nothing was left to claim, though `unreadable` may still hold jobs
// settled on the way.
struct Claimed {
  std::optional<Lease> lease;
  // Jobs whose stored request did not read: settled, never sent.
  std::vector<std::string> unreadable;
};

// First settles sends whose lease ran out, then claims the oldest due job. Everything happens in
// the caller's transaction, so a claim and its event become visible together, and the caller must
// commit before it contacts the router.
Result<Claimed> claim_in_tx(Connection& c, const std::string& owner, std::int64_t now,
                            std::int64_t lease_ms) {
  auto lost = TRY(c.query_column<std::string>(
      "SELECT id FROM studio_jobs WHERE state = 'submitting' AND lease_until_ms < ?", now));
  for (const auto& id : lost) {
    TRY(
        c.execute("UPDATE studio_jobs SET state = 'reconcile', notice = ?, owner = NULL, updated_at_ms = ? "
                  "WHERE id = ?",
                  NOT_RECEIVED, now, id));
    TRY(push_state(c, id, api::StudioJobState::reconcile));
  }
  Claimed out;
  // Each unreadable job leaves the `queued` and `generating` states before the next turn, so the
  // same query then finds the next oldest one and the loop ends.
  for (;;) {
    auto next = TRY(c.row<NextRow>(
        "SELECT id, request, remote_id, epoch, created_at_ms FROM studio_jobs WHERE state IN ('queued', "
        "'generating') AND lease_until_ms < ? ORDER BY created_at_ms LIMIT 1",
        now));
    if (!next) return out;
    auto request = stored_request(next->request);
    if (!request) {
      // Settled rather than left to fail every claim: a queued job was never
      // sent; a generating one may still be running at the router.
      const auto settled = next->remote_id ? api::StudioJobState::reconcile : api::StudioJobState::failed;
      TRY(
          c.execute("UPDATE studio_jobs SET state = ?, notice = ?, owner = NULL, lease_until_ms = 0, "
                    "updated_at_ms = ? WHERE id = ?",
                    state_str(settled), UNREADABLE_NOTICE, now, next->id));
      TRY(push_state(c, next->id, settled));
      out.unreadable.push_back(next->id);
      continue;
    }
    // No remote id means the router has not accepted this job as far as the row knows, so the
    // claim is for a send. With an id the claim is for a status poll and the state stays
    // `generating`.
    const bool submitting = !next->remote_id;
    // The new epoch separates this claim from earlier ones by the same owner. If the row held 3,
    // the lease carries 4, and an outcome still carrying 3 no longer matches in finish_in_tx.
    const std::int64_t epoch = next->epoch + 1;
    TRY(c.execute(
        "UPDATE studio_jobs SET owner = ?, epoch = ?, lease_until_ms = ?, state = ?, updated_at_ms = ? "
        "WHERE id = ?",
        owner, epoch, now + lease_ms, submitting ? "submitting" : "generating", now, next->id));
    if (submitting) TRY(push_state(c, next->id, api::StudioJobState::submitting));
    out.lease = Lease{next->id, owner, std::move(*request), next->remote_id, epoch, next->created_at_ms};
    return out;
  }
}

// The values an outcome writes; none keeps the column.
struct Write {
  api::StudioJobState state = api::StudioJobState::failed;
  std::string notice;
  std::optional<std::string> remote_id;
  std::optional<std::string> media_type;
  std::optional<std::string> digest;
  std::optional<std::int64_t> bytes;
  // The text "null" stands for no usage: the update compares with it and then keeps the stored
  // value.
  std::string usage = "null";
  // Stays 0 for final states. Only a job in progress gets a later time, which serves as its next
  // poll time.
  std::int64_t lease_until_ms = 0;
};

// Leaves `digest` empty even for a completed job, since it is known only once the blob is stored.
// Must run before the media bytes are moved out, because it takes their size.
Write write_of(PassOutcome& outcome, std::int64_t now, const StudioTiming& timing) {
  Write w;
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Completed>) {
          w.state = api::StudioJobState::completed;
          w.media_type = o.media_type;
          w.bytes = static_cast<std::int64_t>(o.bytes.size());
          w.usage = tarn_domain::json::write_value(o.usage);
        } else if constexpr (std::is_same_v<T, outcome::InProgress>) {
          w.state = api::StudioJobState::generating;
          w.notice = o.notice;
          w.remote_id = o.remote_id;
          // The lease column doubles as a delay: claims need a lease earlier than now, so with the
          // default 15,000 ms an outcome at 1,000,000 can be claimed again from 1,015,001.
          w.lease_until_ms = now + timing.poll.count();
        } else if constexpr (std::is_same_v<T, outcome::Failed>) {
          w.state = api::StudioJobState::failed;
          w.notice = o.notice;
        } else if constexpr (std::is_same_v<T, outcome::Reconcile>) {
          w.state = api::StudioJobState::reconcile;
          w.notice = o.notice;
        } else {
          w.state = api::StudioJobState::timed_out;
          w.notice = std::string(TIMED_OUT);
        }
      },
      outcome);
  return w;
}

// Gives false when the job is no longer held under this claim. The blob row may already be
// inserted by then, so the caller must not commit after false.
Result<bool> finish_in_tx(Connection& c, const Lease& lease, const Write& w, std::int64_t now) {
  if (w.digest)
    TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", *w.digest,
                  *w.bytes, now));
  auto before = TRY(c.query_optional<std::string>("SELECT state FROM studio_jobs WHERE id = ?", lease.id));
  const std::string_view state = state_str(w.state);
  // The WHERE clause is the fence: owner and epoch must be those of the claim, and the lease must
  // still run. COALESCE keeps a column when the outcome has no value for it, so a poll without a
  // remote id does not erase the stored one.
  const auto changed =
      TRY(c.execute("UPDATE studio_jobs SET state = ?, notice = ?, remote_id = COALESCE(?, remote_id), "
                    "media_type = COALESCE(?, media_type), digest = COALESCE(?, digest), "
                    "bytes = COALESCE(?, bytes), usage = CASE WHEN ? = 'null' THEN usage ELSE ? END, "
                    "owner = NULL, lease_until_ms = ?, updated_at_ms = ? "
                    "WHERE id = ? AND owner = ? AND epoch = ? AND lease_until_ms > ?",
                    state, w.notice, w.remote_id, w.media_type, w.digest, w.bytes, w.usage, w.usage,
                    w.lease_until_ms, now, lease.id, lease.owner, lease.epoch, now));
  if (changed == 0) return false;
  // A repeated poll that leaves the job `generating` changes only the notice and times, and sends
  // no event.
  if (!before || *before != state) TRY(push_state(c, lease.id, w.state));
  return true;
}

// Holds the engine strongly only during recovery and each pass. While it waits it has just the
// stop token and the notifier, so an idle worker does not keep the engine alive. A failed recovery
// is logged and the passes start anyway.
asio::awaitable<void> run_worker(std::weak_ptr<Engine> weak, CancellationToken stop,
                                 std::shared_ptr<events::Notifier> wake) {
  const std::string owner = util::new_id("studio");
  if (auto engine = weak.lock()) {
    auto recovered = co_await engine->studio().studio_recover();
    if (!recovered) util::log_line("studio recovery failed: " + recovered.error().message);
  } else {
    co_return;
  }
  for (;;) {
    if (stop.is_cancelled()) co_return;
    std::chrono::milliseconds idle{0};
    // Registered before the pass, so a submit during it is not lost.
    auto registration = wake->register_waiter();
    {
      auto engine = weak.lock();
      if (!engine) co_return;
      auto passing = engine->studio().studio_pass(owner);
      auto passed = co_await std::move(passing);
      // A pass that worked on a job is followed by another at once, so a backlog is worked through
      // without idle waits. The stop check at the top still comes first.
      if (passed && *passed) continue;
      if (!passed) util::log_line("studio worker: " + passed.error().message);
      idle = engine->studio().studio_timing().idle;
    }
    co_await wake->wait(std::move(registration), MonoClock::now() + idle, stop);
  }
}

}  // namespace

asio::awaitable<Result<void>> Studio::studio_recover() {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto recovered = co_await tx.run(&recover_in_tx, now_ms());
  CO_TRY(std::move(recovered));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

// Commits before it returns the lease, so the row already says `submitting` when the exchange
// starts. If the commit fails, the caller gets an error and sends nothing.
asio::awaitable<Result<std::optional<Lease>>> Studio::studio_claim(std::string owner, std::int64_t now) {
  const StudioTiming timing = studio_timing();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto claimed_r = co_await tx.run(&claim_in_tx, std::move(owner), now, std::int64_t{timing.lease.count()});
  auto claimed = CO_TRY(std::move(claimed_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  for (const auto& id : claimed.unreadable)
    util::log_line(fmt::format("studio job {}: {}", id, UNREADABLE_REQUEST));
  co_return std::move(claimed.lease);
}

// Stores the media before it opens the write transaction, so the slow blob write does not hold
// that up and no committed row names a digest whose blob was not stored.
asio::awaitable<Result<void>> Studio::studio_finish(Lease lease, PassOutcome outcome) {
  const std::int64_t now = now_ms();
  Write w = write_of(outcome, now, studio_timing());
  if (auto* done = std::get_if<outcome::Completed>(&outcome)) {
    auto put = [](std::shared_ptr<Engine>& self, std::string& bytes) {
      return self->storage().blobs().put(std::string_view(bytes));
    };
    // The pool task gets its own shared pointer to the engine, which keeps the blob store alive
    // until the write is done.
    auto putting = runtime::run_blocking(put, engine_.shared_from_this(), std::move(done->bytes));
    auto digest_r = co_await std::move(putting);
    w.digest = CO_TRY(std::move(digest_r));
  }
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto written_r = co_await tx.run(&finish_in_tx, std::move(lease), std::move(w), now);
  const bool written = CO_TRY(std::move(written_r));
  // Returns without a commit, so neither the blob row nor an event is kept for an outcome that
  // came too late.
  if (!written)
    co_return std::unexpected(
        EngineError(ErrorCode::ObsoleteAttempt, RetryClass::NEVER, "Studio worker lease expired"));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return ok();
}

// Goes from a cheap check through access, claim and exchange to the outcome. False sends the
// worker into its idle wait; errors do too, after a log line.
asio::awaitable<Result<bool>> Studio::studio_pass(std::string owner) {
  using namespace asio::experimental::awaitable_operators;
  const std::int64_t now = now_ms();
  // A plain read, so an idle engine takes no write transaction and reads no model access.
  // `submitting` is included because claim_in_tx also settles sends whose lease ran out.
  auto probe = [](Connection& c, std::int64_t now) {
    return c.query_optional<std::int64_t>(
        "SELECT 1 FROM studio_jobs WHERE state IN ('queued', 'generating', 'submitting') AND lease_until_ms "
        "< ? "
        "LIMIT 1",
        now);
  };
  auto due_r = co_await engine_.storage().read(probe, now);
  auto due = CO_TRY(std::move(due_r));
  if (!due) co_return false;
  auto access = co_await studio_access();
  // Comes before the claim: without a credential the job stays as it is, instead of being marked
  // `submitting` for a send that cannot happen.
  if (!access || access->secret.empty()) co_return false;
  // A test holds the pass here, after its one model-access read.
  co_await util::hold_for_file("TARN_TEST_STUDIO_HOLD", "studio access holding");
  auto claiming = studio_claim(owner, now);
  auto claimed_r = co_await std::move(claiming);
  auto claimed = CO_TRY(std::move(claimed_r));
  // Possible even though a job was due, when the claim only settled lapsed or unreadable ones.
  if (!claimed) co_return false;
  Lease lease = std::move(*claimed);

  const StudioTiming timing = studio_timing();
  const CancellationToken stop = state_.stop_token;
  // The limit has to stay below the lease, or the outcome would fail the fence. The defaults of
  // 270 s and 300 s leave at most 30 s for model access, storing the media and the final write.
  asio::steady_timer limit(co_await asio::this_coro::executor, timing.process);
  boost::system::error_code ec;
  // The first to finish cancels the others: index 0 is the exchange, 1 the time limit, 2 shutdown.
  // The lease is passed as a copy because studio_finish needs it afterwards.
  auto raced = co_await (studio_process(lease, std::move(*access)) ||
                         limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || stop.cancelled());
  if (raced.index() == 2) co_return true;  // shutdown: nothing written; the next start deals with the job
  std::optional<PassOutcome> outcome;
  if (raced.index() == 0) {
    auto& exchanged = std::get<0>(raced);
    if (exchanged)
      outcome = std::move(*exchanged);
    else
      util::log_line(fmt::format("studio job {}: {}", lease.id, exchanged.error().text));
  }
  // Reached after a time-out or an exchange error. A known remote id makes another poll harmless,
  // so the job stays in progress; without one the send may have gone through, so it ends in
  // `reconcile`.
  if (!outcome) {
    if (lease.remote_id)
      outcome = outcome::InProgress{std::nullopt, std::string(CHECK_AGAIN)};
    else
      outcome = outcome::Reconcile{std::string(NOT_CONFIRMED)};
  }
  auto finishing = studio_finish(std::move(lease), std::move(*outcome));
  auto finished = co_await std::move(finishing);
  CO_TRY(std::move(finished));
  co_return true;
}

void start_studio_worker(std::shared_ptr<Engine> engine) {
  StudioState& state = engine->studio().state_;
  // The atomic exchange lets exactly one caller pass, even when two start the worker at the same
  // time.
  if (state.started.exchange(true)) return;
  const auto executor = engine->executor();
  // The engine converts to a weak pointer here, so the task itself does not own it. An exception
  // that escapes the worker goes to handle_panic.
  asio::co_spawn(executor, run_worker(engine, state.stop_token, state.wake), [](std::exception_ptr e) {
    if (e) handle_panic(e);
  });
}

}  // namespace tarn_engine::studio
