// Research helpers: short-lived read-only sub-agents that each answer one
// question for the run, on their own copy of the task's tree, with their own
// conversation and the run's model. This is their tools' definitions, the
// reading of the research and spawn_agent arguments, the roles, and one
// helper's model loop.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"
#include "domain/api/skills.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {
struct RunCtx;
}

namespace tarn_engine::agent::research {

enum class ResearchRole : std::uint8_t {
  Planner,
  Researcher,
  QuantitativeAnalyst,
  Verifier,
  ArtifactBuilder,
  Explorer,
  WebResearcher,
  Reviewer,
  Worker,
};
TARN_JSON_ENUM(ResearchRole, "planner", "researcher", "quantitative_analyst", "verifier", "artifact_builder",
               "explorer", "web_researcher", "reviewer", "worker");

std::string_view json_name(ResearchRole role);
// As the helper's record row names it, e.g. "QuantitativeAnalyst".
std::string_view display_name(ResearchRole role);
std::string_view role_paragraph(ResearchRole role);

// A read research or spawn_agent call: the trimmed question or task.
struct HelperRequest {
  std::string text;
  ResearchRole role = ResearchRole::Researcher;
};

nlohmann::json research_definition();
nlohmann::json spawn_definition();

// "{}" when blank; the message for the model on a fault.
std::expected<HelperRequest, std::string> parse_request(std::string_view arguments);
std::expected<HelperRequest, std::string> parse_spawn(std::string_view arguments);

// The helper's tools for its role: the look-up file tools, the two web tools
// for a web researcher, then "answer".
nlohmann::json helper_tools(ResearchRole role);
std::string helper_user_message(std::string_view question,
                                const std::vector<tarn_domain::api::SkillInfo>& skills);
std::string helper_system_prompt(ResearchRole role);

// One read-only file call on the helper's tree: (ok, text).
std::pair<bool, std::string> helper_tool(const tree::TaskTree& tree,
                                         const tarn_domain::api::AgentToolCallItem& call);
// A web researcher's web_search or web_read: (ok, text).
boost::asio::awaitable<std::pair<bool, std::string>> helper_web(
    Engine& engine, const RunCtx& ctx, std::uint32_t turn, const tarn_domain::api::AgentToolCallItem& call);

struct LoopAnswer {
  std::string answer;
  std::uint32_t turns = 0;
};
// The helper's conversation to its answer or a failure text. May be dropped at
// any wait; a model call it had opened is then closed as cancelled.
boost::asio::awaitable<std::expected<LoopAnswer, std::string>> research_loop(
    Engine& engine, const RunCtx& ctx, tree::TaskTree tree, HelperRequest request, std::uint32_t turn,
    CancellationToken cancel);

// The loop under the role's time limit (300 s for a web researcher, else
// 120 s); the limit's text when it came first.
boost::asio::awaitable<std::expected<LoopAnswer, std::string>> research_with_role(
    Engine& engine, const RunCtx& ctx, tree::TaskTree tree, HelperRequest request, std::uint32_t turn,
    CancellationToken cancel);

}  // namespace tarn_engine::agent::research
