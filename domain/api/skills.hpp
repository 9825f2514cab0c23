// Skills on the wire: the versioned procedures kept in the database, the
// person's skill folders (with the engine's own skill shown beside them) and
// the parameters of the skill methods. Answers are only written, parameters
// only read; the parameter records refuse keys they do not declare.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One version of a versioned skill; the digest is 64 lower-case hex digits.
struct SkillInfo {
  std::string name;
  std::string version;
  std::string digest;
  std::string body;

  bool operator==(const SkillInfo&) const = default;
};
TARN_JSON_RECORD(SkillInfo, TARN_FIELD(name), TARN_FIELD(version), TARN_FIELD(digest), TARN_FIELD(body));

struct SkillAddRequest {
  std::string name;
  std::string version;
  std::string body;

  bool operator==(const SkillAddRequest&) const = default;
};
TARN_JSON_RECORD(SkillAddRequest, TARN_FIELD(name), TARN_FIELD(version), TARN_FIELD(body));

// One skill folder of the person, or one of the engine's own skills
// (`system`). The time is decimal milliseconds in text.
struct UserSkillInfo {
  std::string name;
  std::string description;
  std::string body;
  bool enabled = true;
  std::string path;
  std::vector<std::string> files;
  std::string updated_at_ms;
  bool system = false;

  bool operator==(const UserSkillInfo&) const = default;
};
TARN_JSON_RECORD(UserSkillInfo, TARN_FIELD(name), TARN_FIELD(description), TARN_FIELD(body),
                 TARN_FIELD(enabled), TARN_FIELD(path), TARN_FIELD(files), TARN_FIELD(updated_at_ms),
                 TARN_FIELD(system));

// A folder of the skills folder that did not read as a skill.
struct UserSkillProblem {
  std::string folder;
  std::string message;

  bool operator==(const UserSkillProblem&) const = default;
};
TARN_JSON_RECORD(UserSkillProblem, TARN_FIELD(folder), TARN_FIELD(message));

struct UserSkillListResponse {
  std::vector<UserSkillInfo> skills;
  std::vector<UserSkillProblem> problems;
  std::string folder;

  bool operator==(const UserSkillListResponse&) const = default;
};
TARN_JSON_RECORD(UserSkillListResponse, TARN_FIELD(skills), TARN_FIELD(problems), TARN_FIELD(folder));

struct UserSkillSaveRequest {
  std::string name;
  std::string description;
  std::string body;
  std::optional<std::string> previous_name;

  bool operator==(const UserSkillSaveRequest&) const = default;
};
TARN_JSON_RECORD(UserSkillSaveRequest, TARN_FIELD(name), TARN_FIELD(description), TARN_FIELD(body),
                 TARN_FIELD(previous_name).optional().skip_none());

struct UserSkillEnableRequest {
  std::string name;
  bool enabled = false;

  bool operator==(const UserSkillEnableRequest&) const = default;
};
TARN_JSON_RECORD(UserSkillEnableRequest, TARN_FIELD(name), TARN_FIELD(enabled));

struct UserSkillImportRequest {
  std::string path;

  bool operator==(const UserSkillImportRequest&) const = default;
};
TARN_JSON_RECORD(UserSkillImportRequest, TARN_FIELD(path));

}  // namespace tarn_domain::api
