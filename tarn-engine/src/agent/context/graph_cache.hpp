// A run's cache of symbol-graph answers, valid for one version of its files.
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tarn_engine::agent {

struct GraphCache {
  // The task tree's digest the entries belong to.
  std::string digest;
  // "name:path" to a resolved graph or the failure text of asking for one.
  std::map<std::string, std::variant<nlohmann::json, std::string>, std::less<>> entries;
};

}  // namespace tarn_engine::agent
