
/*
 * Makes the run's web look-ups, each raced against the run's cancellation. call_web_search keeps
 * two levels of failure apart: the outer Result carries engine errors from the key or the receipt,
 * the inner one what the provider reported. web_search_answer passes the outer kind up and turns
 * the inner kind into text for the model. read_page opens no receipt and reports every failure as
 * a message.
 */
#include "tarn-engine/src/agent/research/web.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/settlement.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/web_search.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using provider::ProviderError;
using provider::WebAnswer;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t OUTCOME_BYTES = 1000;
constexpr std::size_t ANSWER_BYTES = 32'768;

asio::awaitable<Result<std::expected<WebAnswer, ProviderError>>> call_web_search(Engine& engine,
                                                                                 const RunCtx& ctx,
                                                                                 std::string question,
                                                                                 std::uint32_t turn) {
  using Out = std::expected<WebAnswer, ProviderError>;
  // 1.
  auto key_r = co_await engine.credentials().model_key(ctx.access_key, ctx.via_gateway);
  // Returns before a receipt is opened when the key cannot be had.
  auto key = CO_TRY(std::move(key_r));
  // 2-3.
  const std::string call_id = util::new_id("mc");
  std::string model(provider::web_search_model);
  auto started =
      co_await engine.storage().start_model_call(ctx.task_id, call_id, turn, std::move(model), std::nullopt);
  CO_TRY(std::move(started));
  // 4.
  auto search =
      provider::web_search(*ctx.client, std::move(key), std::move(question)) || ctx.cancel.cancelled();
  // A provider failure is an ordinary value of the search, so it can win the race at index 0.
  // Index 1 means the cancellation came first, and the search is then cancelled.
  auto raced = co_await std::move(search);
  std::expected<provider::WebCompletion, ProviderError> result =
      raced.index() == 1 ? std::unexpected(ProviderError::cancelled()) : std::move(std::get<0>(raced));
  // 5.
  CallReceipt receipt{.task_id = ctx.task_id, .call_id = call_id};
  // Success, cancellation and provider failure all fill the same receipt, so the single close
  // below serves each of them.
  if (result) {
    receipt.outcome = "OK";
    receipt.model_reported = result->model;
    receipt.generation_id = result->generation_id;
    receipt.finish_reason = result->finish_reason;
    receipt.usage = result->usage;
    receipt.cost = result->cost;
  } else if (result.error().kind == ProviderError::Kind::Cancelled) {
    receipt.outcome = "CANCELLED";
  } else {
    receipt.outcome = clip("ERROR: " + result.error().display(), OUTCOME_BYTES);
    receipt.refused = refused_outright(result.error());
  }
  auto closed = co_await finish_model_call(engine, std::move(receipt));
  // A receipt that cannot be closed is an engine error and takes precedence over the search's own
  // result, even a good one.
  CO_TRY(std::move(closed));
  // 6.
  if (!result) co_return Out(std::unexpected(std::move(result.error())));
  co_return Out(std::move(result->answer));
}

asio::awaitable<Result<std::pair<bool, std::string>>> web_search_answer(Engine& engine, const RunCtx& ctx,
                                                                        std::string question,
                                                                        std::uint32_t turn) {
  using Pair = std::pair<bool, std::string>;
  auto searched_r = co_await call_web_search(engine, ctx, std::move(question), turn);
  auto searched = CO_TRY(std::move(searched_r));
  if (!searched) co_return Pair{false, fmt::format("web search failed: {}", searched.error().display())};
  // Both must be empty to count as nothing found; sources without an answer, or an answer without
  // sources, still go to the model.
  if (searched->answer.empty() && searched->sources.empty())
    co_return Pair{false, "the web search found nothing"};
  // The limit covers the whole serialized JSON, sources included, not the answer text alone.
  co_return Pair{true, clip(tarn_domain::json::to_text(*searched), ANSWER_BYTES)};
}

asio::awaitable<std::expected<research_sources::ReadSource, std::string>> read_page(Engine&,
                                                                                    const RunServices& ctx,
                                                                                    std::string url) {
  using Out = std::expected<research_sources::ReadSource, std::string>;
  const auto& profile = research_sources::profile();
  auto reading = research_sources::read(profile, std::move(url)) || ctx.cancel.cancelled();
  auto raced = co_await std::move(reading);
  // Here cancellation is a plain message, not an engine error, so the caller receives it like a
  // failed read.
  if (raced.index() == 1) co_return Out(std::unexpected("source read cancelled"));
  co_return std::move(std::get<0>(raced));
}

}  // namespace tarn_engine::agent
