// Questions to the person: a configured server's form (elicitation) and the
// confirmation of a tool call. Each waits in one list until it is answered,
// its run is cancelled or its task closed; nothing limits the wait itself.

#include <fmt/format.h>

#include "domain/api/events.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/internal.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::mcp_hosts {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::McpAnswerRequest;
using tarn_domain::api::McpAnswerResponse;
using tarn_domain::api::McpRequest;
using tarn_domain::api::McpRequestDecision;
using tarn_domain::api::McpRequestKind;

namespace {

// Waits for the answer, the withdrawal or the cancellation, whichever comes first.
asio::awaitable<void> wait_for(std::shared_ptr<Pending> p, const CancellationToken& cancel) {
  auto registration = cancel.on_cancel([p] { p->wake.notify(); });
  while (!p->answer && !p->withdrawn && !cancel.is_cancelled()) (void)co_await p->wake.wait();
}

}  // namespace

asio::awaitable<void> McpHosts::emit_status(std::string task_id, std::uint32_t turn, std::string text) {
  api::Event event{api::Event::AgentDelta{std::move(task_id), turn, "status", std::move(text)}};
  auto emitting = engine_.emit(std::move(event));
  (void)co_await std::move(emitting);
}

// Appends, waits, takes the entry out again; the answer if one came.
asio::awaitable<std::optional<McpAnswerRequest>> McpHosts::ask(McpRequest request, std::string status,
                                                               std::uint32_t turn, CancellationToken cancel) {
  auto p = std::make_shared<Pending>(engine_.executor());
  p->request = std::move(request);
  const std::string id = p->request.request_id, task_id = p->request.task_id;
  {
    std::lock_guard lock(pending_mu_);
    pending_.push_back(p);
  }
  auto showing = emit_status(task_id, turn, std::move(status));
  co_await std::move(showing);
  auto waiting = wait_for(p, cancel);
  co_await std::move(waiting);
  {
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [&](const auto& e) { return e->request.request_id == id; });
  }
  auto clearing = emit_status(task_id, turn, "");
  co_await std::move(clearing);
  co_return std::move(p->answer);
}

asio::awaitable<McpRequestDecision> McpHosts::ask_tool_call(std::string server, std::string tool,
                                                            bool read_only, json arguments,
                                                            std::string task_id, std::string thread_id,
                                                            std::uint32_t turn, CancellationToken cancel) {
  McpRequest request{.request_id = util::new_id("mcpreq"),
                     .task_id = std::move(task_id),
                     .thread_id = std::move(thread_id),
                     .kind = McpRequestKind::tool_call,
                     .server = std::move(server),
                     .tool = std::move(tool),
                     .read_only = read_only,
                     .arguments = std::move(arguments),
                     .message = std::nullopt,
                     .schema = nullptr,
                     .created_at_unix_ms = std::to_string(std::max<std::int64_t>(util::now_ms(), 0)),
                     .decisions = {McpRequestDecision::allow_once, McpRequestDecision::allow_conversation,
                                   McpRequestDecision::allow_always, McpRequestDecision::deny}};
  auto asking = ask(std::move(request), "Awaiting approval", turn, std::move(cancel));
  auto answer = co_await std::move(asking);
  if (!answer || !answer->decision) co_return McpRequestDecision::deny;
  co_return *answer->decision;
}

asio::awaitable<std::optional<McpAnswerRequest>> McpHosts::ask_elicitation(
    const SessionContext& context, std::string server, std::string message, json schema,
    std::shared_ptr<std::uint32_t> turn) {
  McpRequest request{.request_id = util::new_id("mcpreq"),
                     .task_id = context.task_id,
                     .thread_id = context.thread_id,
                     .kind = McpRequestKind::elicitation,
                     .server = std::move(server),
                     .tool = std::nullopt,
                     .read_only = false,
                     .arguments = nullptr,
                     .message = std::move(message),
                     .schema = std::move(schema),
                     .created_at_unix_ms = std::to_string(std::max<std::int64_t>(util::now_ms(), 0)),
                     .decisions = {}};
  const CancellationToken cancel = context.cancel;
  auto asking = ask(std::move(request), "Needs input", turn ? *turn : 0, cancel);
  co_return co_await std::move(asking);
}

asio::awaitable<Result<api::McpRequestsResponse>> McpHosts::mcp_requests(api::McpRequestsRequest r) {
  api::McpRequestsResponse out;
  std::lock_guard lock(pending_mu_);
  for (const auto& p : pending_)
    if (!r.thread_id || p->request.thread_id == *r.thread_id) out.requests.push_back(p->request);
  co_return out;
}

asio::awaitable<Result<McpAnswerResponse>> McpHosts::mcp_answer_request(McpAnswerRequest r) {
  std::lock_guard lock(pending_mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& p) { return p->request.request_id == r.request_id; });
  if (it == pending_.end()) co_return McpAnswerResponse{false};
  const auto& p = *it;
  if (p->request.kind == McpRequestKind::elicitation) {
    if (!r.action)
      co_return std::unexpected(EngineError::invalid("an elicitation needs accept, decline or cancel"));
    if (r.content && tarn_domain::json::write_value(*r.content).size() > FORM_ANSWER_LIMIT)
      co_return std::unexpected(EngineError::invalid("the form answer is too large"));
  } else {
    if (!r.decision) co_return std::unexpected(EngineError::invalid("a tool-call request needs a decision"));
    const auto& offered = p->request.decisions;
    if (std::find(offered.begin(), offered.end(), *r.decision) == offered.end())
      co_return std::unexpected(EngineError::invalid("this request does not offer that answer"));
  }
  if (p->taken) co_return McpAnswerResponse{false};
  p->taken = true;
  const bool waiting = !p->withdrawn;
  p->answer = std::move(r);
  p->wake.notify();
  std::erase_if(pending_, [](const auto& e) { return e->taken; });
  co_return McpAnswerResponse{waiting};
}

void McpHosts::withdraw_requests(const std::string& task_id) {
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const auto& p) {
    if (p->request.task_id != task_id) return false;
    p->withdrawn = true;
    p->wake.notify();
    return true;
  });
}

}  // namespace tarn_engine::mcp_hosts
