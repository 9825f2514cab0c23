// Terminals: the task terminals subsystem's object, owned by the Engine. It
// serves interactive shells in a task's Docker sandbox workspace ("terminal.*":
// open, read, input, resize, close; at most 8 at once across the engine, none
// kept past the session) and lists a workspace's tasks with whether each
// one's sandbox workspace is ready and whether an agent run works on it
// ("task.list"). A terminal writes the task's files only when no agent run
// and no other writable terminal of the task was there at its opening; its
// changes become a candidate when it is closed.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/api/candidates.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/terminals.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::util {
class AsyncMutex;
}

namespace tarn_engine::terminal {

struct Terminal;

inline constexpr int TASK_LIST_LIMIT = 100;
inline constexpr std::size_t MAX_TERMINALS = 8;
inline constexpr std::size_t MAX_INPUT_BYTES = 65'536;
inline constexpr std::size_t MAX_READ_BYTES = 65'536;
inline constexpr std::chrono::milliseconds MAX_READ_WAIT{25'000};
inline constexpr std::string_view CANDIDATE_SUMMARY = "Terminal changes (not verified)";

class Terminals {
 public:
  explicit Terminals(Engine& engine);
  ~Terminals();

  // "task.list": the 100 newest tasks of the workspace, newest first; an
  // unknown workspace has none.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::TaskSummary>>> task_list(
      std::string workspace_id);

  // --- terminals
  boost::asio::awaitable<Result<tarn_domain::api::TerminalInfo>> terminal_open(std::string task_id,
                                                                               std::uint16_t cols,
                                                                               std::uint16_t rows);
  // "terminal.read": the offset text is checked first ("offset must be a
  // decimal integer").
  boost::asio::awaitable<Result<tarn_domain::api::TerminalOutput>> terminal_read(
      tarn_domain::api::TerminalReadRequest request, const CancellationToken& token);
  // At most 64 KiB from `offset`, waiting up to `wait_ms` (capped) for output
  // when there is none, no output was lost and the terminal still runs.
  boost::asio::awaitable<Result<tarn_domain::api::TerminalOutput>> read_at(
      std::string terminal_id, std::uint64_t offset, std::optional<std::uint32_t> wait_ms,
      CancellationToken token);
  boost::asio::awaitable<Result<void>> terminal_input(std::string terminal_id, std::string data);
  boost::asio::awaitable<Result<void>> terminal_resize(std::string terminal_id, std::uint16_t cols,
                                                       std::uint16_t rows);
  boost::asio::awaitable<Result<tarn_domain::api::TerminalClosed>> terminal_close(std::string terminal_id);
  // NOT_FOUND "unknown terminal".
  Result<std::shared_ptr<Terminal>> terminal(const std::string& terminal_id) const;
  // Containers of every registered terminal (open or ended).
  std::set<std::string> live_terminal_containers() const;
  // Session end: every terminal's container removed, nothing captured.
  boost::asio::awaitable<void> terminals_shutdown();

  // Tests: a shorter cap on a read's wait.
  void use_read_wait_cap(std::chrono::milliseconds cap) { wait_cap_ = cap; }

 private:
  boost::asio::awaitable<Result<std::optional<tarn_domain::api::CandidateInfo>>> capture_terminal_changes(
      std::shared_ptr<Terminal> terminal);
  std::shared_ptr<util::AsyncMutex> open_lock(const std::string& task_id);

  Engine& engine_;
  // "terminal lock": held only for a look-up, insert, removal, count or scan.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Terminal>> registry_;
  // Opens between their count and their registration (or failure).
  std::size_t opening_ = 0;
  // The container names of opens between their creation and registration,
  // spared by the clean-ups of leftovers like registered ones.
  std::set<std::string> opening_containers_;
  // Opens of one task take turns, so at most one of them becomes writable.
  std::map<std::string, std::weak_ptr<util::AsyncMutex>> open_locks_;
  std::chrono::milliseconds wait_cap_ = MAX_READ_WAIT;
};

}  // namespace tarn_engine::terminal
