// The research hand-off check: a research run hands over report.md,
// methods.md, sources.json and evidence.json at the root of its tree, and
// they must agree with each other and with the receipts of the pages the
// thread actually read. The answer is a coverage summary or the first
// problem, worded for the model to repair.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::agent {
struct RunFacts;
struct Work;
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::research_report {

// The file's text, or "research output {} is missing / exceeds {} bytes /
// must be UTF-8".
std::expected<std::string, std::string> text(const tree::TaskTree& tree, std::string_view name,
                                             std::size_t limit);
// "source_" and 16 lower-case hexadecimal characters.
bool source_id(std::string_view text);
// Every run of white space one space, the ends trimmed.
std::string normalized(std::string_view text);

std::expected<nlohmann::json, std::string> validate_report(const tree::TaskTree& tree,
                                                           const std::vector<std::string>& outputs,
                                                           const std::vector<nlohmann::json>& receipts);

// The receipts of the run's thread, newest first, at most 512; unreadable
// ones left out.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> source_receipts(Engine& engine,
                                                                            std::string task_id);

// None when no hand-off is due; else the summary or the problem. Without
// `outputs`, the task's declared deliverables are used.
boost::asio::awaitable<Result<std::optional<std::expected<nlohmann::json, std::string>>>> research_coverage(
    Engine& engine, const RunFacts& ctx, const Work& work, std::optional<std::vector<std::string>> outputs);

}  // namespace tarn_engine::agent::research_report
