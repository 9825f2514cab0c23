// What a run's fixed context adds around the turn loop: the system prompt of
// every model call, the narrowing of the run's tool list for one call, and
// the instructions block of a run's opening conversation (the project's
// instruction files and the user's global instructions).
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"

namespace tarn_engine::agent {

struct RunCtx;
struct RunFacts;
struct Work;

// The base prompt, the identity paragraph for the app's own lite model, then
// the personal block with nothing in between.
std::string system_prompt(const tarn_domain::api::ModelBinding& binding, std::string_view personal_block);

// The tools of one model call from the run's list: no to-do list for a task
// that started from files (unless it is a long build), no web tools while
// the web is off, and the web playtest tools while browser checks are due.
nlohmann::json call_tools(const RunFacts& ctx, const Work& work, nlohmann::json run_tools, bool web_off);
// What that narrowing reads of the run and the call, and the narrowing from it.
struct CallToolsInputs {
  bool drop_todos = false;
  bool web_off = false;
  bool browser_checks = false;
  bool operator==(const CallToolsInputs&) const = default;
};
CallToolsInputs call_tools_inputs(const RunFacts& ctx, const Work& work, bool web_off);
nlohmann::json call_tools(const CallToolsInputs& in, nlohmann::json run_tools);

// Whether browser checks are due now, for the contract's guidance: the rule
// by which a model call is given the web playtest tools.
bool web_tools_due(const RunCtx& ctx, const Work& work);

namespace instructions {
inline constexpr std::size_t GLOBAL_BYTES = 8192;
inline constexpr std::size_t PROJECT_BYTES = 12'288;
// Empty when there is nothing to say.
std::string block(const tree::TaskTree::Map& files, std::string_view global_text);
}  // namespace instructions

}  // namespace tarn_engine::agent
