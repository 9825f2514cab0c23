// RunsDelegate: what the modules below the agent (candidates, tasks, terminals,
// product, worktrees) tell the agent's runs and ask of them, without including
// the agent.
// The agent implements it and the engine registers it at open; the modules
// reach it through Engine::runs_delegate().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct AgentAttachment;
struct AgentRunInfo;
struct AgentStartRequest;
struct AgentContinueRequest;
}  // namespace tarn_domain::api

namespace tarn_engine {

class RunsDelegate {
 public:
  // Where a task's agent run works.
  struct RunPlace {
    std::string thread_id;
    std::string workspace_id;
  };

  virtual ~RunsDelegate() = default;

  // A candidate was applied (true) or rejected (false): the run that produced
  // it settles; nothing when no run names it.
  virtual boost::asio::awaitable<Result<void>> candidate_settled(std::string candidate_id, bool applied) = 0;
  // Another module changed the run's row (an undo of its candidate): the run's
  // readers hear of it.
  virtual boost::asio::awaitable<Result<void>> run_row_changed(std::string task_id) = 0;
  // The task is being cancelled: its run, if one is registered, is asked to
  // stop. Cheap and repeatable.
  virtual void stop_run(const std::string& task_id) = 0;
  virtual bool is_running(const std::string& task_id) const = 0;
  // NOT_FOUND "unknown agent run" when the task has no run.
  virtual boost::asio::awaitable<Result<RunPlace>> run_place(std::string task_id) = 0;
  // The run as "agent.get" answers it.
  virtual boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> agent_get(std::string task_id) = 0;
  // The workspace's runs as "agent.list" answers them.
  virtual boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> agent_list(
      std::string workspace_id) = 0;
  // Starts a run as "agent.start" does (`params`: the request's JSON value,
  // which the command ledger digests); the run goes on after the answer.
  virtual boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> start_agent(
      tarn_domain::api::AgentStartRequest request, nlohmann::json params) = 0;
  // Adds a turn to a chat as "agent.continue" does.
  virtual boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> continue_thread(
      tarn_domain::api::AgentContinueRequest request, nlohmann::json params) = 0;
  // The command ledger's key of a start made under the client's command id:
  // its entry holds the task ("task_id") of the run that start made.
  virtual std::string start_ledger_key(std::string_view command_id) const = 0;
  // A message's attachments as a run would take them: the first refusal, with
  // its exact text.
  virtual Result<void> check_attachments(
      const std::vector<tarn_domain::api::AgentAttachment>& list) const = 0;
};

}  // namespace tarn_engine
