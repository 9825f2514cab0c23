// The code context of one step of an agent run: a budget from the run's
// model, the task's symbol index refreshed from its tree, two selections
// around the task graph's answers, and the manifest of what was chosen stored
// in `context_manifests`. The caller places the returned text in the prompt.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;
struct Work;

// context_length / 10 clamped to 4000..8000 when known, else 8000.
std::uint32_t sce_budget(bool known, std::uint64_t context_length);

// `kind` is "initial", "baseline", "repair" or "browser_repair"; "repair" and
// "baseline" get half the budget. Leaves the refreshed index and the stored
// row's seq in `work`.
boost::asio::awaitable<Result<std::string>> select_context(Engine& engine, const RunCtx& ctx, Work& work,
                                                           std::string request,
                                                           std::optional<std::string> output,
                                                           std::string kind);

}  // namespace tarn_engine::agent
