// MemoryStore: what the engine remembers about the person, all of it in
// `meta` rows ("memories", "memory.settings", "chat_memory:{thread}",
// "memory_turn:{task}") and none of it held between calls. It serves the
// memory methods, tells a run how it may use memory (`run_memory`), places
// the memory block in a run's opening message, runs the agent's
// "save_memory" calls and, after a run, the learner. Every change of the
// list is one read-modify-write in its own write transaction
// (`edit_memories`), so the person, the memory tool and the learners never
// lose each other's changes. None of it appends an event but the learner's
// "Memory updated".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/memory.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::memory {

inline constexpr std::uint32_t MAX_MEMORIES = 200;
inline constexpr std::uint32_t MAX_TEXT = 300;
inline constexpr std::uint32_t TURN_BUDGET = 1500;
inline constexpr std::string_view SETTINGS_KEY = "memory.settings";

std::string chat_key(std::string_view thread_id);

// The tidied text of a new or edited memory, or the message that refuses it.
std::expected<std::string, std::string> checked(std::string_view text);
// A stored time as a number: an optional sign and digits in the signed
// 64-bit range; anything else is 0.
std::int64_t time_of(std::string_view text);

// One edit of the stored list, applied inside its transaction on the
// blocking pool: it owns what it captures. It gives the ids it saved.
using MemoryEdit =
    std::move_only_function<Result<std::vector<std::string>>(std::vector<tarn_domain::api::Memory>&)>;

class MemoryStore {
 public:
  explicit MemoryStore(Engine& engine) : engine_(engine) {}

  // The methods.
  boost::asio::awaitable<Result<tarn_domain::api::MemoryState>> memory_get();
  boost::asio::awaitable<Result<tarn_domain::api::MemoryState>> memory_save(
      tarn_domain::api::MemorySaveRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::MemoryState>> memory_delete(
      tarn_domain::api::MemoryDeleteRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::MemoryState>> memory_reset();
  boost::asio::awaitable<Result<tarn_domain::api::MemoryState>> memory_configure(
      tarn_domain::api::MemoryConfigureRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ChatMemoryState>> memory_chat(
      tarn_domain::api::ChatMemoryRequest request);

  // For the runs and the transcript.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::Memory>>> memory_items();
  boost::asio::awaitable<Result<tarn_domain::api::MemorySettings>> memory_settings();
  boost::asio::awaitable<Result<tarn_domain::api::ChatMemory>> chat_memory(std::string thread_id);
  boost::asio::awaitable<Result<void>> set_chat_memory(std::string thread_id,
                                                       tarn_domain::api::ChatMemory chat);
  // How a run in the thread may use memory: nothing while memory is off,
  // else what both the switches and the chat's own choice allow.
  boost::asio::awaitable<Result<tarn_domain::api::ChatMemory>> run_memory(std::string thread_id);
  boost::asio::awaitable<Result<std::vector<std::string>>> edit_memories(MemoryEdit edit);

  // The block of the memories that bear on `message`, recorded as the turn's
  // "used" list; labelled m1, m2... when `numbered`. Empty when nothing is
  // placed (nothing is then written).
  boost::asio::awaitable<Result<std::string>> memory_block(std::string task_id, std::string message,
                                                           bool reference, bool numbered);
  // One "save_memory" call: its answer, or the message that refuses it.
  boost::asio::awaitable<std::expected<std::string, std::string>> memory_tool(std::string task_id,
                                                                              std::string thread_id,
                                                                              std::string arguments);
  // What the person said of themselves in the turn's message, learned after
  // the run; it stops quietly whenever there is nothing to learn.
  boost::asio::awaitable<Result<void>> learn(std::string task_id, std::string thread_id, bool learn_flag);
  // `learn` as a detached task; its failure is one line on standard error.
  // It is abandoned when the engine stops.
  void start_learner(std::string task_id, std::string thread_id, bool learn_flag);

 private:
  Engine& engine_;
};

// The "save_memory" tool and the learner's "save_memories" tool list.
nlohmann::json save_definition();
nlohmann::json learn_tool();

}  // namespace tarn_engine::memory
