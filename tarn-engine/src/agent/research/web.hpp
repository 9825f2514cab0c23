// The run's web look-ups: one web search through the answer model, recorded
// and charged as a model call of the task, and one public page read raced
// against the run's cancellation. Shared by the agent's own web tools and the
// web researcher helpers.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/provider/web.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct RunServices;

inline constexpr std::string_view WEB_OFF_TEXT =
    "The web is off for this run: work from the project's files.";

// An engine error when the key cannot be had or the call cannot be recorded
// or closed; the provider's failure when the call was made but gave nothing.
boost::asio::awaitable<Result<std::expected<provider::WebAnswer, provider::ProviderError>>> call_web_search(
    Engine& engine, const RunCtx& ctx, std::string question, std::uint32_t turn);

// The search as the model reads it: (ok, the answer as JSON or the failure).
boost::asio::awaitable<Result<std::pair<bool, std::string>>> web_search_answer(Engine& engine,
                                                                               const RunCtx& ctx,
                                                                               std::string question,
                                                                               std::uint32_t turn);

// A research read of `url`, or its message ("source read cancelled" when the
// run was cancelled first).
boost::asio::awaitable<std::expected<research_sources::ReadSource, std::string>> read_page(
    Engine& engine, const RunServices& ctx, std::string url);

}  // namespace tarn_engine::agent
