// What the operations ask of the modules above them that hold sandboxes of
// their own (background processes, terminals, language-server views): the
// network a command joins, and what sandbox clean-up must spare beyond the
// operations' own (terminals, processes, language servers, MCP sessions).
// Each answers for its own subsystem; the engine registers
// them at open (engine.cpp), so the operations include none of their headers.
#pragma once
#include <optional>
#include <set>
#include <string>

#include "tarn-engine/src/sandbox/process_net.hpp"

namespace tarn_engine::operations {

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // The network of the task's background processes of that class, which a
  // command of the task joins; none when no such process runs.
  virtual std::optional<std::string> process_net(const std::string& task_id,
                                                 processes::NetClass cls) const = 0;
  // Whether any background process is registered.
  virtual bool any_process_registered() const = 0;
  // In use, never waiting: the containers of terminals and of background
  // processes, and the containers and volumes of language-server views.
  virtual std::set<std::string> live_terminal_containers() const = 0;
  virtual std::set<std::string> live_process_containers() const = 0;
  virtual std::set<std::string> live_lsp_resources() const = 0;
  // The containers of sandbox MCP sessions, live or starting.
  virtual std::set<std::string> live_mcp_containers() const = 0;
};

}  // namespace tarn_engine::operations
