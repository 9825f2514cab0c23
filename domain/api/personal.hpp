// How the person wants to be addressed and answered: the personalization
// record (stored as text in the `meta` row "personalization"), the answer of
// the personal methods, which also carries the global instructions, and the
// parameters of "personal.update" and "personal.instructions_save". The stored
// record skips keys it does not declare, so older or richer text still reads;
// the parameter records refuse them.
#pragma once
#include <cstdint>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class Personality : std::uint8_t { default_, friendly, pragmatic };
TARN_JSON_ENUM(Personality, "default", "friendly", "pragmatic");

// Every field has a default, so any stored object reads however old or partial.
struct Personalization {
  bool enabled = false;
  Personality personality = Personality::default_;
  std::string instructions;
  std::string nickname;
  std::string occupation;
  std::string about;
  std::string time_zone;

  bool operator==(const Personalization&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Personalization, TARN_FIELD(enabled).defaulted(),
                                  TARN_FIELD(personality).defaulted(), TARN_FIELD(instructions).defaulted(),
                                  TARN_FIELD(nickname).defaulted(), TARN_FIELD(occupation).defaulted(),
                                  TARN_FIELD(about).defaulted(), TARN_FIELD(time_zone).defaulted());

struct PersonalState {
  Personalization personalization;
  bool saved = false;
  std::string global_instructions;
  std::string global_instructions_path;
  std::uint32_t global_instructions_limit = 0;

  bool operator==(const PersonalState&) const = default;
};
TARN_JSON_RECORD(PersonalState, TARN_FIELD(personalization), TARN_FIELD(saved),
                 TARN_FIELD(global_instructions), TARN_FIELD(global_instructions_path),
                 TARN_FIELD(global_instructions_limit));

struct PersonalUpdateRequest {
  Personalization personalization;

  bool operator==(const PersonalUpdateRequest&) const = default;
};
TARN_JSON_RECORD(PersonalUpdateRequest, TARN_FIELD(personalization));

struct GlobalInstructionsSaveRequest {
  std::string text;

  bool operator==(const GlobalInstructionsSaveRequest&) const = default;
};
TARN_JSON_RECORD(GlobalInstructionsSaveRequest, TARN_FIELD(text));

}  // namespace tarn_domain::api
