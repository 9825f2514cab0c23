// Whether Python modules a test run reports missing are the sandbox's fault
// (a package nobody installed) or the change's (it broke or added an import),
// so the verification neither blames the change nor asks a pointless repair.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/agent/turns/tree.hpp"

namespace tarn_engine::agent {

// The names after "No module named '", ascending, without repeats.
std::set<std::string, std::less<>> missing_modules(std::string_view output);
// The missing modules when every one is the environment's fault: not part of
// the project (unless already missing at the baseline) and not newly imported
// by the change. None otherwise, or when nothing is reported missing.
std::optional<std::vector<std::string>> environment_missing(
    std::string_view output, const tree::TaskTree& tree, const tree::TaskTree& base,
    const std::set<std::string, std::less<>>& base_missing);

}  // namespace tarn_engine::agent
