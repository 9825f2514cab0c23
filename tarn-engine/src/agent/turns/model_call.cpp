// The one model call of a turn: the request built once, then attempts, each
// with its own receipt, its streamed pieces forwarded as events in short
// batches, its settlement, and a jittered pause before a retry of a transient
// failure.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <utility>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/compaction.hpp"
#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/agent/turns/images.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/request.hpp"
#include "tarn-engine/src/agent/turns/settlement.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/messages.hpp"
#include "tarn-engine/src/provider/spend_store.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/deadline.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using provider::ProviderError;
using tarn_domain::api::Event;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t MAX_ALLOWANCE = 128'000;
constexpr std::chrono::seconds LOST_CONNECTION_WINDOW{900};
constexpr std::chrono::milliseconds BATCH{200};

// The pieces of one attempt between the stream's callback and the forwarder.
struct DeltaChannel {
  explicit DeltaChannel(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  std::deque<std::pair<bool, std::string>> pieces;
  bool closed = false;
  asio::steady_timer wake;
  std::optional<Clock::time_point> first_reasoning;
  Clock::time_point last_reasoning;
};

// Waits for a piece, the end of the stream or `until`, whichever is first.
asio::awaitable<void> wait_for(DeltaChannel& ch, Clock::time_point until) {
  if (!ch.pieces.empty() || ch.closed) co_return;
  ch.wake.expires_at(until);
  boost::system::error_code ec;
  co_await ch.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Turns the pieces into agent_delta events, batched by 200 ms from a batch's
// first piece, adjacent pieces of one kind merged. Ends with the channel.
asio::awaitable<void> forward_deltas(Engine& engine, std::shared_ptr<DeltaChannel> ch, std::string task_id,
                                     std::uint32_t turn) {
  for (;;) {
    while (ch->pieces.empty() && !ch->closed) co_await wait_for(*ch, Clock::time_point::max());
    if (ch->pieces.empty()) co_return;
    const auto deadline = Clock::now() + BATCH;
    // Merged as they are taken: a fast stream's batch is held once.
    std::vector<std::pair<bool, std::string>> merged;
    for (;;) {
      while (!ch->pieces.empty()) {
        auto& [reasoning, text] = ch->pieces.front();
        if (!merged.empty() && merged.back().first == reasoning)
          merged.back().second += text;
        else
          merged.emplace_back(reasoning, std::move(text));
        ch->pieces.pop_front();
      }
      if (ch->closed || Clock::now() >= deadline) break;
      co_await wait_for(*ch, deadline);
    }
    for (auto& [reasoning, text] : merged) {
      Event event = Event::AgentDelta{.task_id = task_id,
                                      .turn = turn,
                                      .kind = reasoning ? "reasoning" : "text",
                                      .text = std::move(text)};
      auto stored = co_await engine.emit(std::move(event));
      (void)stored;  // a lost delta never fails the call
    }
    if (ch->closed && ch->pieces.empty()) co_return;
  }
}

bool transient(const ProviderError& e) {
  return e.kind == ProviderError::Kind::Retryable || e.kind == ProviderError::Kind::Incomplete;
}

// The opening of one attempt's receipt and its policy row, after the rows the
// turn held back: a refused opening leaves those rows alone, and a policy
// row that fails leaves the receipt open for its settlement.
struct Opened {
  Result<void> receipt;
  Result<void> noted;
};

Result<Opened> open_receipt(storage::Connection& c, std::vector<BatchJob>& pending, const BatchStop& stop,
                            const std::string& task, const std::string& call_id, std::uint32_t turn,
                            const std::string& model, std::int64_t now, const std::string& digest,
                            const std::string& policy) {
  Opened out;
  // A refused checkpoint row held back: the call is not opened.
  if (auto stopped = TRY(run_held(c, pending, stop))) {
    out.receipt = std::unexpected(std::move(*stopped));
    return out;
  }
  TRY(c.execute("SAVEPOINT receipt"));
  out.receipt = spend::open_call(c, task, call_id, turn, model, std::nullopt, now);
  if (out.receipt) {
    TRY(c.execute("SAVEPOINT policy"));
    out.noted = insert_efficiency_event(c, task, static_cast<std::int64_t>(turn), "model_request_policy",
                                        digest, policy);
    if (!out.noted) TRY(c.execute("ROLLBACK TO policy"));
  } else {
    TRY(c.execute("ROLLBACK TO receipt"));
  }
  TRY(c.execute("RELEASE receipt"));
  return out;
}

}  // namespace

asio::awaitable<Result<std::optional<std::uint32_t>>> Turns::output_limit(const RunCtx& ctx) {
  const std::string key = fmt::format("{}|{}", ctx.client->base(), ctx.binding.model_id);
  {
    std::lock_guard lock(max_output_mu_);
    if (auto it = max_output_cache_.find(key); it != max_output_cache_.end()) {
      if (!it->second) co_return std::optional<std::uint32_t>();
      co_return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(*it->second, 1), UINT32_MAX));
    }
  }
  auto secret = co_await engine_.credentials().model_key(ctx.access_key, ctx.via_gateway);
  if (!secret) co_return std::optional<std::uint32_t>();  // unknown for this call, not stored
  auto limit = co_await ctx.client->max_output(*secret, ctx.binding.model_id);
  if (!limit) co_return std::optional<std::uint32_t>();
  {
    std::lock_guard lock(max_output_mu_);
    max_output_cache_.insert_or_assign(key, *limit);
  }
  if (!*limit) co_return std::optional<std::uint32_t>();
  co_return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(**limit, 1), UINT32_MAX));
}

Result<std::vector<std::optional<std::string>>> Turns::recent_finishes(storage::Connection& c,
                                                                       const std::string& task) {
  return c.query_column<std::optional<std::string>>(
      "SELECT finish_reason FROM model_calls WHERE task_id=? AND outcome='OK' ORDER BY started_at_ms DESC, "
      "rowid "
      "DESC LIMIT 3",
      task);
}

asio::awaitable<Result<std::uint32_t>> Turns::output_allowance(
    const RunFacts& ctx, std::optional<std::uint32_t> model_limit,
    std::optional<std::vector<std::optional<std::string>>> read) {
  if (!read) {
    auto recent = [](storage::Connection& c, auto& task) { return recent_finishes(c, task); };
    auto rows_r = co_await engine_.storage().read(recent, ctx.task_id);
    read = CO_TRY(std::move(rows_r));
  }
  const auto& rows = *read;
  unsigned cut_off = 0;
  for (const auto& reason : rows) {
    if (!reason || *reason != "length") break;
    ++cut_off;
  }
  std::uint64_t allowance =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(ctx.max_output_tokens) << cut_off, MAX_ALLOWANCE);
  if (model_limit) allowance = std::min<std::uint64_t>(allowance, *model_limit);
  co_return static_cast<std::uint32_t>(allowance);
}

asio::awaitable<Result<ModelAnswer>> Turns::call_model(const RunCtx& ctx, Work& work) {
  const auto& storage = engine_.storage();
  // Steps 1-9 are taken again when a server call's finish, still committing
  // as the turn went on, failed meanwhile: its result was mended (see
  // finish_committed) and the request is written from what is stored.
  std::size_t prompt_bytes = 0;
  std::uint32_t allowance = 0;
  provider::ChatOptions options;
  json policy_base;
  std::string tools_digest;
  std::shared_ptr<const std::string> body;
  bool noted_removed = false;
  for (;;) {
    const std::uint64_t mends = work.mends;
    // 1.
    auto compacted = co_await maybe_compact(engine_, ctx, work);
    CO_TRY(std::move(compacted));
    // 2. The conversation, folded and written as messages once (on the pool
    // when large): each later pass reads the texts.
    auto folded = co_await request::fold(work);
    // A server call's result takes no part in what is removed: noted once.
    if (folded.removed != 0 && !noted_removed) {
      noted_removed = true;
      json detail = json::object();
      detail["bytes"] = folded.removed;
      auto noted = co_await efficiency_event(ctx, work, "duplicate_read_bytes_removed", std::move(detail));
      CO_TRY(std::move(noted));
    }
    if (work.mends != mends) continue;
    // 3.
    auto loaded = co_await load_attachment_images(engine_, ctx, work);
    CO_TRY(std::move(loaded));
    // 5. (The images of 4 are merged in when the messages are written.)
    std::vector<json> evidence_messages;
    auto evidence = co_await add_evidence_images(engine_, ctx, work.turns, folded.items, evidence_messages);
    CO_TRY(std::move(evidence));
    // 6.
    auto tools = offered_tools(ctx, work);
    work.sent_tools = tools->names;
    // Named: GCC 12 destroys a temporary inside co_await twice.
    auto writing =
        request::write(ctx, std::move(folded), work, std::move(evidence_messages), std::move(tools));
    auto written = co_await std::move(writing);
    prompt_bytes = written.messages_text.size() + written.tools->text.size();
    // 8-9.
    auto limit_r = co_await output_limit(ctx);
    auto limit = CO_TRY(std::move(limit_r));
    auto allowance_r =
        co_await output_allowance(ctx, limit, std::exchange(work.recent_finishes, std::nullopt));
    allowance = CO_TRY(std::move(allowance_r));
    options = provider::ChatOptions{};
    options.effort = std::string(effort_str(ctx.reasoning_effort));
    options.max_tokens = allowance;
    policy_base = std::move(written.policy);
    tools_digest = written.tools->digest;
    // The request's body, the same bytes for every attempt.
    auto assembling = request::body(written, ctx.binding.model_id, options);
    body = co_await std::move(assembling);
    // Nothing below stores or sends the request before that finish is stored.
    auto finished = co_await finish_committed(work);
    CO_TRY(std::move(finished));
    if (work.mends == mends) break;
  }
  // 7. After the held checkpoint's blobs: a turn whose blobs fail writes
  // nothing past its tool calls.
  if (work.manifest_seq) {
    auto ready = co_await held_blobs_ready(work);
    CO_TRY(std::move(ready));
    const auto estimate = static_cast<std::int64_t>((prompt_bytes + 3) / 4);
    auto update = [](storage::Connection& c, auto& task, auto& seq, auto& estimate) -> Result<void> {
      TRY(c.execute("UPDATE context_manifests SET estimated_prompt_tokens = ? WHERE task_id = ? AND seq = ?",
                    estimate, task, seq));
      return ok();
    };
    auto updated = co_await storage.read(update, ctx.task_id, *work.manifest_seq, estimate);
    CO_TRY(std::move(updated));
  }

  // 10. Every attempt and every pause between them ends at the run's deadline.
  const DeadlineCancel bound(co_await asio::this_coro::executor, ctx.cancel, work.deadline_at_ms);
  const auto past_deadline = [&] { return bound.expired() && !ctx.cancel.is_cancelled(); };
  std::uint32_t attempt = 0;
  std::optional<Clock::time_point> window;
  for (;;) {
    if (past_deadline()) co_return ModelAnswer{.stopped = std::string(DEADLINE_REACHED)};
    // 1-3. The receipt opens in one transaction with the turn's rows held
    // back and the request's policy row.
    const std::string call_id = util::new_id("mc");
    json policy = policy_base;
    policy["call_id"] = call_id;
    policy["model"] = ctx.binding.model_id;
    policy["tools_digest"] = tools_digest;
    policy["attempt"] = attempt;
    policy["max_output_tokens"] = allowance;
    std::string digest = co_await snapshots::digest(work.tree);
    // The held checkpoint's row commits here, so its blobs are on disk first.
    auto ready = co_await held_blobs_ready(work);
    CO_TRY(std::move(ready));
    // One pool job for the whole transaction: everything it writes is at hand.
    auto open = [](storage::Connection& c, auto& pending, auto& stop, auto& task, auto& call_id, auto& turn,
                   auto& model, auto& now, auto& digest, auto& policy) {
      return open_receipt(c, pending, stop, task, call_id, turn, model, now, digest, policy);
    };
    const BatchStop stop = work.batch_stop;
    auto opened_r = co_await storage.write(
        open, std::exchange(work.batch, {}), std::exchange(work.batch_stop, {}), ctx.task_id, call_id,
        work.turns, ctx.binding.model_id, util::now_ms(), std::move(digest), policy.dump());
    batch_committed(work, stop, opened_r.has_value());
    auto opened = CO_TRY(std::move(opened_r));
    if (!opened.receipt) co_return std::unexpected(std::move(opened.receipt.error()));
    // From here the receipt is open: every way out settles it first.
    auto settle_error = [&](const EngineError& e) -> asio::awaitable<void> {
      CallReceipt receipt{.task_id = ctx.task_id, .call_id = call_id, .outcome = "ERROR: " + e.message};
      auto closed = co_await finish_model_call(engine_, std::move(receipt));
      (void)closed;
    };
    if (!opened.noted) {
      co_await settle_error(opened.noted.error());
      co_return std::unexpected(std::move(opened.noted.error()));
    }
    // 4-5.
    const auto attempt_start = Clock::now();
    auto key = co_await engine_.credentials().model_key(ctx.access_key, ctx.via_gateway);
    if (!key) {
      co_await settle_error(key.error());
      co_return std::unexpected(std::move(key.error()));
    }
    // 6. The stream and the forwarder, joined.
    auto channel = std::make_shared<DeltaChannel>(co_await asio::this_coro::executor);
    provider::OnDelta on_delta = [channel](bool reasoning, std::string_view piece) {
      if (reasoning) {
        const auto now = Clock::now();
        if (!channel->first_reasoning) channel->first_reasoning = now;
        channel->last_reasoning = now;
      }
      channel->pieces.emplace_back(reasoning, std::string(piece));
      channel->wake.cancel();
    };
    auto streaming = [&]() -> asio::awaitable<std::expected<provider::Completion, ProviderError>> {
      auto result = co_await ctx.client->stream_chat_body(body, *key, ctx.binding.model_id, options,
                                                          bound.token(), std::move(on_delta));
      channel->closed = true;
      channel->wake.cancel();
      co_return result;
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = streaming() && forward_deltas(engine_, channel, ctx.task_id, work.turns);
    auto streamed = co_await std::move(both);
    // 7.
    CallReceipt receipt{.task_id = ctx.task_id, .call_id = call_id};
    if (streamed) {
      receipt.outcome = "OK";
      receipt.model_reported = streamed->model;
      receipt.generation_id = streamed->generation_id;
      if (!streamed->finish_reason.empty()) receipt.finish_reason = streamed->finish_reason;
      receipt.usage = streamed->usage;
      receipt.cost = streamed->cost;
    } else if (streamed.error().kind == ProviderError::Kind::Cancelled && past_deadline()) {
      receipt.outcome = "ERROR: " + std::string(DEADLINE_REACHED);
    } else if (streamed.error().kind == ProviderError::Kind::Cancelled) {
      receipt.outcome = "CANCELLED";
    } else {
      receipt.outcome = "ERROR: " + streamed.error().display();
      receipt.refused = refused_outright(streamed.error());
    }
    // An answer's receipt is stored with the answer itself (the turn loop
    // commits them together); any other outcome at once.
    if (streamed) {
      work.batch.push_back(finish_model_call_later(std::move(receipt)));
    } else {
      auto settled = co_await finish_model_call(engine_, std::move(receipt));
      CO_TRY(std::move(settled));
    }
    // 8.
    if (!streamed && past_deadline()) co_return ModelAnswer{.stopped = std::string(DEADLINE_REACHED)};
    if (!streamed) {
      const ProviderError& failure = streamed.error();
      bool retry = false;
      if (transient(failure)) {
        if (attempt < ctx.limits.max_retries)
          retry = true;
        else if (failure.connection_lost() && window && now_() - *window < LOST_CONNECTION_WINDOW)
          retry = true;
      }
      if (!retry) co_return std::unexpected(provider_error(failure));
      // 9.
      if (!window) window = now_();
      ++attempt;
      Event status = Event::AgentDelta{.task_id = ctx.task_id,
                                       .turn = work.turns,
                                       .kind = "status",
                                       .text = fmt::format("Reconnecting… {}", attempt)};
      auto told = co_await engine_.emit(std::move(status));
      (void)told;
      const bool waited = co_await pause_(retry_pause_(attempt), bound.token());
      if (!waited && past_deadline()) co_return ModelAnswer{.stopped = std::string(DEADLINE_REACHED)};
      if (!waited) co_return std::unexpected(EngineError::cancelled());
      continue;
    }
    // Success 1.
    provider::Completion completion = std::move(*streamed);
    if (work.manifest_seq && completion.usage && completion.usage->is_object()) {
      auto p = completion.usage->find("prompt_tokens");
      if (p != completion.usage->end() && p->is_number_integer() &&
          !(p->is_number_unsigned() && p->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        work.batch.push_back([task = ctx.task_id, seq = *work.manifest_seq,
                              actual = p->get<std::int64_t>()](storage::Connection& c) -> Result<void> {
          TRY(c.execute("UPDATE context_manifests SET actual_prompt_tokens = ? WHERE task_id = ? AND seq = ?",
                        actual, task, seq));
          return ok();
        });
      }
    }
    // 2.
    ModelAnswer answer;
    const bool has_text = completion.reasoning.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
    if (has_text || completion.reasoning_details) {
      tarn_domain::api::AgentReasoning r;
      r.text = std::move(completion.reasoning);
      r.details = std::move(completion.reasoning_details);
      if (channel->first_reasoning) {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(channel->last_reasoning - attempt_start)
                .count();
        r.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
      }
      answer.reasoning = std::move(r);
    }
    answer.completion = std::move(completion);
    co_return answer;
  }
}

}  // namespace tarn_engine::agent
