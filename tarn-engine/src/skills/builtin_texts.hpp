// The built-in skill tables as JSON arrays of entries (builtin_skills.hpp).
#pragma once
#include <string_view>

namespace tarn_engine::builtin_skills {

extern const std::string_view PROCEDURES_JSON;
extern const std::string_view REFERENCES_JSON;
extern const std::string_view LEGACY_PROCEDURES_JSON;

}  // namespace tarn_engine::builtin_skills
