// RunRecords: the one writer of the `agent_runs` rows that the client sees
// (`update_run` and the thin operations on it: statement, read-back and
// agent_run_changed event in one transaction), the reader of run information
// and run lists, and the sweep of runs an earlier process left active.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/tasks.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent {

// One value bound into an update of `agent_runs`, in statement order.
struct Bind {
  std::variant<std::int64_t, std::optional<std::string>> value;
  static Bind Int(std::int64_t v) { return Bind{v}; }
  static Bind Text(std::optional<std::string> v) { return Bind{std::move(v)}; }
};

// update_run's statements (the statement, the run read back, its event
// appended) on the caller's write transaction.
Result<tarn_domain::api::AgentRunInfo> update_run_on(storage::Connection& c, const std::string& task_id,
                                                     const std::string& statement,
                                                     const std::vector<Bind>& binds);

class RunRecords {
 public:
  explicit RunRecords(Engine& engine) : engine_(engine) {}

  // `statement` ends "updated_at_ms = ? WHERE task_id = ?": the time and the
  // task id are bound after `binds`.
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> update_run(std::string task_id,
                                                                            std::string statement,
                                                                            std::vector<Bind> binds);
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> set_run_state(
      std::string task_id, tarn_domain::api::AgentRunState state, std::optional<std::string> reason);
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> touch_run(std::string task_id);
  boost::asio::awaitable<Result<void>> move_task(std::string task_id, tarn_domain::api::TaskState target);
  // "agent.get"
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> agent_get(std::string task_id);
  // "agent.list": the 50 newest runs shown in a workspace, or one thread's.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> agent_list(
      std::string workspace_id);
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> agent_thread_list(
      std::string workspace_id, std::string thread_id);

  // Engine open: runs left RUNNING or VERIFYING become INTERRUPTED.
  boost::asio::awaitable<Result<void>> interrupt_agent_runs();

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent
