// Terminals: the task terminals subsystem's object, owned by the Engine. It
// lists a workspace's tasks with whether each one's sandbox workspace is
// ready and whether an agent run works on it ("task.list").
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "domain/api/tasks.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::terminal {

inline constexpr int TASK_LIST_LIMIT = 100;

class Terminals {
 public:
  explicit Terminals(Engine& engine) : engine_(engine) {}

  // "task.list": the 100 newest tasks of the workspace, newest first; an
  // unknown workspace has none.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::TaskSummary>>> task_list(std::string workspace_id);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::terminal
