// Personal: how the person wants to be addressed and answered. The
// personalization record lives in the `meta` row "personalization" and
// becomes a paragraph of each run's system prompt (`system_block`); the
// global instructions are the file AGENTS.md of the data directory, which
// runs place in their opening message and imports from other agents append
// to. Nothing is cached: both are read fresh by every request and run.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/personal.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::personal {

// How much of the global instructions a run's prompt holds (the prompt cuts
// there); not the save limit.
inline constexpr std::uint32_t PROMPT_LIMIT = 8192;
inline constexpr std::size_t SAVE_LIMIT = 32768;
inline constexpr std::string_view META_KEY = "personalization";

// The message of the first field that is too long or the unknown time zone.
std::optional<std::string> check(const tarn_domain::api::Personalization& p);
// Whether `name` is one of the IANA database's names or aliases, exactly.
bool known_time_zone(const std::string& name);
// The personalization paragraph of the system prompt, or empty.
std::string system_block(const tarn_domain::api::Personalization& p);

class Personal {
 public:
  explicit Personal(Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<Result<tarn_domain::api::PersonalState>> personal_get();
  boost::asio::awaitable<Result<tarn_domain::api::PersonalState>> personal_update(
      tarn_domain::api::PersonalUpdateRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::PersonalState>> personal_instructions_save(
      tarn_domain::api::GlobalInstructionsSaveRequest request);

  // The stored record, or the default one when none is stored or it does not read.
  boost::asio::awaitable<Result<tarn_domain::api::Personalization>> personalization();
  // AGENTS.md trimmed; empty when missing or unreadable. Never fails.
  boost::asio::awaitable<std::string> global_instructions();
  std::filesystem::path global_instructions_path() const;

  // Appends through `make` (given the current trimmed text, answering the new
  // whole text) under the same lock as "personal.instructions_save", so an
  // import's append and a save never lose each other's text. A file that is
  // there but does not read fails it in a sentence naming the file, unwritten.
  boost::asio::awaitable<Result<void>> rewrite_instructions(
      std::move_only_function<std::string(std::string current)> make);

 private:
  boost::asio::awaitable<Result<void>> save_text(std::string text);

  Engine& engine_;
};

}  // namespace tarn_engine::personal
