// Chats a person links with thread://<id>: finding the links in a text, the
// read-thread tool's definition and arguments, and the one rule by which a
// stored turn's answer is found.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent::thread_refs {

struct Args {
  std::string thread_id;
  std::optional<std::uint32_t> turn_limit;

  bool operator==(const Args&) const = default;
};
TARN_JSON_RECORD(Args, TARN_FIELD(thread_id), TARN_FIELD(turn_limit).optional().defaulted());

// The "read_thread" tool definition.
nlohmann::json definition();

// The chat ids a text links to, in order of first appearance, without repeats:
// after each "thread://", up to 128 ASCII letters, digits, '_' or '-'.
std::vector<std::string> referenced(std::string_view text);

// The text of the newest assistant item of the task that is not blank (kept
// whole, as stored); items that do not read are passed over.
Result<std::optional<std::string>> answer_of(storage::Connection& c, std::string_view task_id);

}  // namespace tarn_engine::agent::thread_refs
