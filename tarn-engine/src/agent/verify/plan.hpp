// Which command proves a run's change, planned from nothing but the run's
// toolchain, the task's files and two facts about the run (registry access,
// the changed paths); and the questions asked about test files. Pure: no
// sandbox, database or network, so every check plans afresh.
#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"

namespace tarn_engine::agent::verify {

struct CheckPlan {
  std::string command;  // run in the task's sandbox from the workspace root
  std::string label;    // what it covers, for the person
  bool operator==(const CheckPlan&) const = default;
};
// A plan, or the short reason why none can be made ("no package.json").
using Planned = std::variant<CheckPlan, std::string>;

// The whole suite.
Planned plan_with(tarn_domain::api::Toolchain toolchain, const tree::TaskTree& tree, bool packages);
// Only the tests related to `changed`; none when there is no such subset
// smaller than the whole suite.
std::optional<CheckPlan> targeted(tarn_domain::api::Toolchain toolchain, const tree::TaskTree& tree,
                                  const std::vector<std::string>& changed);
// Why the change needs the whole suite (project files, removed or changed
// public definitions); empty when nothing calls for it.
std::vector<std::string> broad_reasons(const tree::TaskTree& base, const tree::TaskTree& tree);

bool is_test_file(std::string_view path);
bool is_python_test(std::string_view path);
// The baseline's test files that the run edited or deleted, in path order.
std::vector<std::string> original_tests(const tree::TaskTree& base, const tree::TaskTree& tree);
// Whether top-level names make a plain web project (pages or scripts, no Python).
bool is_plain_web(const std::vector<std::string>& names);

// Each path in single quotes (a quote inside written '\''), joined by spaces.
std::string quoted(const std::vector<std::string>& paths);

}  // namespace tarn_engine::agent::verify
