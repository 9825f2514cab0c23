/*
 * Adapts the RunsDelegate interface to the run lifecycle: calls pass through to Runs or to its
 * records. Delegate keeps no state beyond the reference to Runs, so locking and ordering are left
 * to the methods it calls. Two answers are worked out here: the ledger key of a start and the
 * place of a run.
 */
#include "tarn-engine/src/agent/lifecycle/runs_delegate.hpp"

#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;

namespace {

class Delegate final : public RunsDelegate {
 public:
  explicit Delegate(Runs& runs) : runs_(runs) {}

  asio::awaitable<Result<void>> candidate_settled(std::string candidate_id, bool applied) override {
    return runs_.settle_agent_candidate(std::move(candidate_id), applied);
  }

  asio::awaitable<Result<void>> run_row_changed(std::string task_id) override {
    auto touch = runs_.records().touch_run(std::move(task_id));
    auto touched = co_await std::move(touch);
    CO_TRY(std::move(touched));
    co_return ok();
  }

  void stop_run(const std::string& task_id) override { runs_.cancel_agent(task_id); }

  bool is_running(const std::string& task_id) const override { return runs_.is_running(task_id); }

  // Reads the whole run record and moves out just the two ids; an unknown task or a failed read
  // comes back as the error of agent_get.
  asio::awaitable<Result<RunPlace>> run_place(std::string task_id) override {
    auto get = runs_.records().agent_get(std::move(task_id));
    auto run_r = co_await std::move(get);
    auto run = CO_TRY(std::move(run_r));
    co_return RunPlace{.thread_id = std::move(run.thread_id), .workspace_id = std::move(run.workspace_id)};
  }

  asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> agent_get(std::string task_id) override {
    return runs_.records().agent_get(std::move(task_id));
  }

  asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> agent_list(
      std::string workspace_id) override {
    return runs_.records().agent_list(std::move(workspace_id));
  }

  asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> start_agent(
      tarn_domain::api::AgentStartRequest request, nlohmann::json params) override {
    return runs_.start_agent(std::move(request), std::move(params));
  }

  asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> continue_thread(
      tarn_domain::api::AgentContinueRequest request, nlohmann::json params) override {
    return runs_.continue_thread(std::move(request), std::move(params));
  }

  // Must give the same key that start_agent_locked builds, or a repeated command would not find
  // its run: "c1" becomes "c1:agent".
  std::string start_ledger_key(std::string_view command_id) const override {
    return std::string(command_id) + ":agent";
  }

  // Runs the full check and drops the decoded attachments, so the caller learns just whether the
  // list is accepted.
  Result<void> check_attachments(const std::vector<tarn_domain::api::AgentAttachment>& list) const override {
    TRY(attachments::check(list));
    return ok();
  }

 private:
  // Held by reference, so the Runs must outlive the delegate.
  Runs& runs_;
};

}  // namespace

std::unique_ptr<RunsDelegate> runs_delegate(Runs& runs) { return std::make_unique<Delegate>(runs); }

}  // namespace tarn_engine::agent
