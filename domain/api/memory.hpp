// What the engine remembers about the person: one remembered statement with
// its origin, the person's memory switches, a chat's own memory choice, and
// the records of the memory methods. The stored records (Memory, the
// switches, a chat's choice) skip keys they do not declare, so older or
// richer stored text still reads; the parameter records refuse them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Memory is off until the person turns it on; once on, both uses are allowed
// unless switched off.
struct MemorySettings {
  bool enabled = false;
  bool reference = true;
  bool generate = true;

  bool operator==(const MemorySettings&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(MemorySettings, TARN_FIELD(enabled).defaulted(),
                                  TARN_FIELD(reference).defaulted(), TARN_FIELD(generate).defaulted());

// A missing switch reads as true: a chat uses and saves memories unless told not to.
struct ChatMemory {
  bool reference = true;
  bool generate = true;

  bool operator==(const ChatMemory&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ChatMemory, TARN_FIELD(reference).defaulted(),
                                  TARN_FIELD(generate).defaulted());

// The answer of every memory method but "memory.chat".
struct MemoryState {
  MemorySettings settings;
  std::vector<Memory> memories;
  std::uint32_t max_memories = 0;
  std::uint32_t max_text = 0;
  std::uint32_t turn_budget = 0;

  bool operator==(const MemoryState&) const = default;
};
TARN_JSON_RECORD(MemoryState, TARN_FIELD(settings), TARN_FIELD(memories), TARN_FIELD(max_memories),
                 TARN_FIELD(max_text), TARN_FIELD(turn_budget));

struct ChatMemoryState {
  std::string thread_id;
  ChatMemory chat;

  bool operator==(const ChatMemoryState&) const = default;
};
TARN_JSON_RECORD(ChatMemoryState, TARN_FIELD(thread_id), TARN_FIELD(chat));

// No id: a new memory.
struct MemorySaveRequest {
  std::optional<std::string> id;
  std::string text;

  bool operator==(const MemorySaveRequest&) const = default;
};
TARN_JSON_RECORD(MemorySaveRequest, TARN_FIELD(id).optional().skip_none(), TARN_FIELD(text));

struct MemoryDeleteRequest {
  std::string id;

  bool operator==(const MemoryDeleteRequest&) const = default;
};
TARN_JSON_RECORD(MemoryDeleteRequest, TARN_FIELD(id));

struct MemoryConfigureRequest {
  MemorySettings settings;

  bool operator==(const MemoryConfigureRequest&) const = default;
};
TARN_JSON_RECORD(MemoryConfigureRequest, TARN_FIELD(settings));

// No "set": the choice is only read.
struct ChatMemoryRequest {
  std::string thread_id;
  std::optional<ChatMemory> set;

  bool operator==(const ChatMemoryRequest&) const = default;
};
TARN_JSON_RECORD(ChatMemoryRequest, TARN_FIELD(thread_id), TARN_FIELD(set).optional().skip_none());

}  // namespace tarn_domain::api
