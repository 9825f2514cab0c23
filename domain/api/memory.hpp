// What the engine remembers about the person: one remembered statement with
// its origin, and a chat's own memory choice. Both are stored as JSON text in
// `meta` rows and skip keys they do not declare, so older or richer stored
// text still reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class MemorySource : std::uint8_t { chat, learned, added };
TARN_JSON_ENUM(MemorySource, "chat", "learned", "added");

// Times are decimal milliseconds in text; a JSON number there is refused.
struct Memory {
  std::string id;
  std::string text;
  MemorySource source = MemorySource::added;
  std::optional<std::string> thread_id;
  std::string created_at_ms;
  std::string updated_at_ms;

  bool operator==(const Memory&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Memory, TARN_FIELD(id), TARN_FIELD(text), TARN_FIELD(source),
                                  TARN_FIELD(thread_id).optional().skip_none(), TARN_FIELD(created_at_ms),
                                  TARN_FIELD(updated_at_ms));

// A missing switch reads as true: a chat uses and saves memories unless told not to.
struct ChatMemory {
  bool reference = true;
  bool generate = true;

  bool operator==(const ChatMemory&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ChatMemory, TARN_FIELD(reference).defaulted(),
                                  TARN_FIELD(generate).defaulted());

}  // namespace tarn_domain::api
