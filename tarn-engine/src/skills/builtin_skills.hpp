// The skills that come with the engine: short procedures a run attaches by
// "id@version" (games and research runs get four by default), longer
// reference documents the agent reads piecewise with `read_skill`, and the
// earlier versions of changed procedures that stored runs still name. The
// tables are JSON texts inside the program, parsed once on first use.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/skills.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {
struct AgentStartRequest;
}

namespace tarn_engine::builtin_skills {

struct Entry {
  std::string id;
  std::string title;
  std::string body;
  std::string category;
  std::string publisher;
  std::string license;
  std::string version;
  std::string source;

  bool operator==(const Entry&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Entry, TARN_FIELD(id), TARN_FIELD(title), TARN_FIELD(body),
                                  TARN_FIELD(category), TARN_FIELD(publisher), TARN_FIELD(license),
                                  TARN_FIELD(version).defaulted(), TARN_FIELD(source).defaulted());

const std::vector<Entry>& procedures();
const std::vector<Entry>& references();
const std::vector<Entry>& legacy_procedures();

// The procedure whose "id@version" is the whole reference, current ones first.
std::optional<tarn_domain::api::SkillInfo> procedure(std::string_view ref);
// The id of any built-in entry.
bool is_bundled(std::string_view name);
// The references a run resolves: the request's own, else its workbench's set.
std::vector<std::string> effective_refs(const tarn_domain::api::AgentStartRequest& request);

// The `read_skill` tool as the model is offered it.
nlohmann::json definition();
// One `read_skill` call: the catalogue or numbered lines of a skill as
// compact JSON, or the message for the model. Never fails the run.
std::expected<std::string, std::string> read(std::string_view arguments,
                                             const std::vector<tarn_domain::api::UserSkillInfo>& user_skills);

}  // namespace tarn_engine::builtin_skills
