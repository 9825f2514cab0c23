
/*
 * Runs one model call for a sub-agent and sees that the receipt opened for it is closed on each
 * way out. sub_agent_call fetches the key, opens the receipt, streams the completion and then
 * closes the receipt with an outcome text that names the sub-agent. OpenReceipt stands guard from
 * the moment the receipt exists until that close has been awaited. Failures come back as text, and
 * the prompt tokens of a successful call are added to the caller's running total.
 */
#include "tarn-engine/src/agent/research/sub_call.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/settlement.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using provider::ProviderError;

namespace {

constexpr std::uint32_t MAX_OUTPUT = 32'768;
constexpr std::size_t OUTCOME_BYTES = 1000;

// Closes an opened receipt unless the call closed it itself: a frame
// destroyed at a wait (a time limit dropped the loop) runs this destructor.
class OpenReceipt {
 public:
  // Built only after start_model_call succeeded; `outcome` is the text used if the guard has to do
  // the closing.
  OpenReceipt(Engine& engine, std::string task_id, std::string call_id, std::string outcome)
      : engine_(engine),
        task_id_(std::move(task_id)),
        call_id_(std::move(call_id)),
        outcome_(std::move(outcome)) {}
  // Not copyable, because two guards over one receipt would both close it.
  OpenReceipt(const OpenReceipt&) = delete;
  OpenReceipt& operator=(const OpenReceipt&) = delete;
  ~OpenReceipt() {
    if (!open_) return;
    // No usage: the run's totals are marked incomplete.
    CallReceipt receipt{
        .task_id = std::move(task_id_), .call_id = std::move(call_id_), .outcome = std::move(outcome_)};
    // A destructor cannot await, so the close runs as its own task on the engine's executor. The
    // receipt moves into that task's frame and nothing there refers back to this object.
    asio::co_spawn(engine_.executor(), close(engine_, std::move(receipt)), asio::detached);
  }
  void closed() { open_ = false; }

 private:
  static asio::awaitable<void> close(Engine& engine, CallReceipt receipt) {
    auto done = co_await finish_model_call(engine, std::move(receipt));
    (void)done;  // nothing is left to tell
  }
  Engine& engine_;
  std::string task_id_, call_id_, outcome_;
  bool open_ = true;
};

void add_prompt_tokens(const std::optional<nlohmann::json>& usage, std::int64_t& total) {
  if (!usage || !usage->is_object()) return;
  auto p = usage->find("prompt_tokens");
  if (p == usage->end() || !p->is_number_integer()) return;
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
  // ignored.
  if (p->is_number_unsigned() && p->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
  const std::int64_t n = p->get<std::int64_t>();
  // The sum stops at the maximum instead of overflowing: with total at INT64_MAX - 5 and n = 10,
  // total becomes INT64_MAX.
  if (n > 0 && total > INT64_MAX - n) {
    total = INT64_MAX;
    return;
  }
  total += n;
}

}  // namespace

asio::awaitable<std::expected<provider::Completion, std::string>> sub_agent_call(
    Engine& engine, const SubAgent& agent, std::vector<nlohmann::json> messages, const nlohmann::json& tools,
    CancellationToken cancel, std::int64_t& input_total) {
  using Out = std::expected<provider::Completion, std::string>;
  // The key comes first, so a missing key ends the call before a receipt is opened.
  auto key = co_await engine.credentials().model_key(agent.access_key, agent.cloud);
  if (!key) co_return Out(std::unexpected(std::move(key.error().message)));
  const std::string call_id = util::new_id("mc");
  auto started = co_await engine.storage().start_model_call(agent.task_id, call_id, agent.turn, agent.model,
                                                            std::nullopt);
  if (!started) co_return Out(std::unexpected(std::move(started.error().message)));
  OpenReceipt open(engine, agent.task_id, call_id, fmt::format("CANCELLED ({})", agent.who));

  provider::ChatOptions options;
  options.max_tokens = MAX_OUTPUT;
  // Named: GCC 12 destroys a temporary argument of an awaited call twice.
  provider::OnDelta ignore = [](bool, std::string_view) {};
  auto streamed = co_await agent.client->stream_chat(std::move(messages), std::move(*key), agent.model, tools,
                                                     options, std::move(cancel), std::move(ignore));
  CallReceipt receipt{.task_id = agent.task_id, .call_id = call_id};
  if (streamed) {
    receipt.outcome = fmt::format("OK ({})", agent.who);
    receipt.model_reported = streamed->model;
    receipt.generation_id = streamed->generation_id;
    // An empty reason leaves the receipt's field unset instead of recording an empty string.
    if (!streamed->finish_reason.empty()) receipt.finish_reason = streamed->finish_reason;
    receipt.usage = streamed->usage;
    receipt.cost = streamed->cost;
  } else if (streamed.error().kind == ProviderError::Kind::Cancelled) {
    receipt.outcome = fmt::format("CANCELLED ({})", agent.who);
  } else {
    receipt.outcome =
        clip(fmt::format("ERROR ({}): {}", agent.who, streamed.error().display()), OUTCOME_BYTES);
    receipt.refused = refused_outright(streamed.error());
  }
  auto closed = co_await finish_model_call(engine, std::move(receipt));
  // Disarmed only after the awaited close returns; a frame dropped during that wait still has its
  // guard armed.
  open.closed();
  if (!closed) co_return Out(std::unexpected(std::move(closed.error().message)));
  if (streamed) add_prompt_tokens(streamed->usage, input_total);
  if (!streamed) co_return Out(std::unexpected(streamed.error().display()));
  co_return Out(std::move(*streamed));
}

}  // namespace tarn_engine::agent
