// Questions to the person: a configured server's form (elicitation) and the
// confirmation of a tool call. Each waits in one list until it is answered,
// its run is cancelled or its task closed; nothing limits the wait itself,
// but a server has only so many forms waiting at once.

#include <fmt/format.h>

#include "domain/api/events.hpp"
#include "domain/json/record.hpp"
#include "domain/json/writer.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/internal.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"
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

// A frame less room for the envelope around the body.
constexpr std::size_t LIST_BYTES = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;

// When the whole list would not fit a frame, the longest messages, forms and
// arguments are cut to one length, each naming the bytes it leaves out; a
// form or arguments cut so are shown as the text of their JSON.
void fit_requests(api::McpRequestsResponse& answer) {
  // The size measured is that of the whole answer as written, so a list that fits leaves here with
  // its forms and arguments still structured JSON.
  const std::size_t whole = tarn_domain::json::to_text(answer).size();
  if (whole <= LIST_BYTES) return;
  struct Value {
    // Points into the answer itself, while text is a working copy that may be cut. The size taken
    // before cutting is what later tells a cut value from a whole one.
    json* value;
    std::string text;
    std::size_t size;
  };
  std::vector<Value> values;
  std::vector<std::string*> texts;
  std::size_t taken = 0;
  for (auto& r : answer.requests) {
    if (r.message) {
      texts.push_back(&*r.message);
      taken += util::json_size(*r.message);
    }
    for (json* v : {&r.arguments, &r.schema}) {
      std::string text = tarn_domain::json::write_value(*v);
      // Counts the value as it stands in the frame now, as bare JSON; the size below measures the
      // same text as a JSON string. {"a":1} takes 7 bytes bare, and more as a string because its
      // two quotes are escaped.
      taken += text.size();
      const std::size_t size = util::json_size(text);
      values.push_back(Value{v, std::move(text), size});
    }
  }
  // These pointers are taken only once the vector has stopped growing: a push_back that
  // reallocates would move the strings and leave earlier pointers dangling.
  for (auto& v : values) texts.push_back(&v.text);
  // What cutting cannot reduce: ids, names, punctuation. With whole at 900 and taken at 700, 200
  // bytes are set aside and the texts share LIST_BYTES less 200. Both subtractions are guarded
  // because an unsigned result below zero would wrap to a huge budget.
  const std::size_t rest = whole > taken ? whole - taken : 0;
  // A value counted as a text is counted with its escapes: never less than it takes.
  util::fit_texts(texts, rest < LIST_BYTES ? LIST_BYTES - rest : 0);
  // Only a value whose text changed size is replaced by that text; the others keep their JSON
  // structure.
  for (auto& v : values)
    if (util::json_size(v.text) != v.size) *v.value = std::move(v.text);
}

// Waits for the answer, the withdrawal or the cancellation, whichever comes first.
asio::awaitable<void> wait_for(std::shared_ptr<Pending> p, const CancellationToken& cancel) {
  // The registration must live as long as the wait, and its callback holds the entry by shared
  // pointer. The loop tests all three conditions again after each wake, so a wake by itself ends
  // nothing.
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
asio::awaitable<std::expected<std::optional<McpAnswerRequest>, std::string>> McpHosts::ask(
    McpRequest request, std::string status, std::uint32_t turn, CancellationToken cancel) {
  // The entry is shared by the list and this waiter, so whoever answers or withdraws it may erase
  // it from the list while the waiter still reads it.
  auto p = std::make_shared<Pending>(engine_.executor());
  // Constant once published: mcp_requests takes these pointers under the lock and reads the
  // requests on the pool without it.
  p->request = std::make_shared<const McpRequest>(std::move(request));
  const McpRequest& r = *p->request;
  const std::string id = r.request_id, task_id = r.task_id;
  {
    // Counting and appending happen under one lock, so two forms arriving together cannot both
    // take the last place. The block ends before the first co_await, as a std::mutex must not be
    // held across a suspension.
    std::lock_guard lock(pending_mu_);
    if (r.kind == McpRequestKind::elicitation) {
      std::size_t of_server = 0, of_call = 0;
      for (const auto& e : pending_) {
        if (e->request->kind != McpRequestKind::elicitation || e->request->server != r.server) continue;
        ++of_server;
        if (e->request->task_id == task_id) ++of_call;
      }
      // With 3 forms of this task and 7 of the server waiting, one more is listed and makes 4 and
      // 8; the next is refused. Confirmations of tool calls count towards neither limit.
      if (of_call >= FORMS_PER_CALL || of_server >= FORMS_PER_SERVER)
        co_return std::unexpected(
            fmt::format("too many questions of {} are waiting for the person", r.server));
    }
    pending_.push_back(p);
  }
  // The question is listed before the status goes out, so a client that fetches the list on seeing
  // the status finds it there.
  auto showing = emit_status(task_id, turn, std::move(status));
  co_await std::move(showing);
  auto waiting = wait_for(p, cancel);
  co_await std::move(waiting);
  {
    // An answer or a withdrawal has already removed the entry; after a cancellation it is still
    // listed and goes here. From then on no answer can reach it, so the answer is moved out below
    // without the lock.
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [&](const auto& e) { return e->request->request_id == id; });
  }
  auto clearing = emit_status(task_id, turn, "");
  co_await std::move(clearing);
  co_return std::move(p->answer);
}

asio::awaitable<McpRequestDecision> McpHosts::ask_tool_call(std::string server, std::string tool,
                                                            bool read_only, json arguments,
                                                            std::string task_id, std::string thread_id,
                                                            std::uint32_t turn, CancellationToken cancel) {
  // The decisions listed here are also the ones mcp_answer_request accepts for this request, so a
  // new choice has to be added to this list to be answerable.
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
  // Anything but an explicit decision counts as a refusal: a cancelled run or a closed task must
  // not let the tool run.
  if (!answer || !*answer || !(*answer)->decision) co_return McpRequestDecision::deny;
  co_return *(*answer)->decision;
}

asio::awaitable<std::expected<std::optional<McpAnswerRequest>, std::string>> McpHosts::ask_elicitation(
    const SessionContext& context, std::string server, std::string message, json schema,
    std::shared_ptr<std::uint32_t> turn) {
  // A form offers no decisions; its answer carries an action, and content when accepted.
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
  // The turn is read through the shared pointer when the form arrives, not when the session
  // started; without one the status goes to turn 0.
  auto asking = ask(std::move(request), "Needs input", turn ? *turn : 0, cancel);
  co_return co_await std::move(asking);
}

asio::awaitable<Result<api::McpRequestsResponse>> McpHosts::mcp_requests(api::McpRequestsRequest r) {
  // Only pointers are gathered under the lock, which keeps it short however large the forms are.
  // Without a thread id the questions of all conversations are listed.
  std::vector<std::shared_ptr<const McpRequest>> listed;
  {
    std::lock_guard lock(pending_mu_);
    for (const auto& p : pending_)
      if (!r.thread_id || p->request->thread_id == *r.thread_id) listed.push_back(p->request);
  }
  // Forms and arguments come from outside and the frame has a bound: the
  // copy and its fitting grow with them, so they run on the pool.
  auto build = [](std::vector<std::shared_ptr<const McpRequest>>& requests) {
    api::McpRequestsResponse out;
    out.requests.reserve(requests.size());
    for (const auto& request : requests) out.requests.push_back(*request);
    fit_requests(out);
    return out;
  };
  auto building = runtime::run_blocking(build, std::move(listed));
  co_return co_await std::move(building);
}

asio::awaitable<Result<McpAnswerResponse>> McpHosts::mcp_answer_request(McpAnswerRequest r) {
  // Held to the end, which is possible because nothing here suspends. Every check comes before the
  // entry is marked taken, so a rejected answer leaves the question waiting and the person can
  // answer again.
  std::lock_guard lock(pending_mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& p) { return p->request->request_id == r.request_id; });
  // An unknown id is an ordinary outcome, not an error: the question may have been answered,
  // cancelled or withdrawn meanwhile.
  if (it == pending_.end()) co_return McpAnswerResponse{false};
  const auto& p = *it;
  if (p->request->kind == McpRequestKind::elicitation) {
    if (!r.action)
      co_return std::unexpected(EngineError::invalid("an elicitation needs accept, decline or cancel"));
    // Measured as written JSON; exactly 65,536 bytes still pass.
    if (r.content && tarn_domain::json::write_value(*r.content).size() > FORM_ANSWER_LIMIT)
      co_return std::unexpected(EngineError::invalid("the form answer is too large"));
  } else {
    if (!r.decision) co_return std::unexpected(EngineError::invalid("a tool-call request needs a decision"));
    const auto& offered = p->request->decisions;
    if (std::find(offered.begin(), offered.end(), *r.decision) == offered.end())
      co_return std::unexpected(EngineError::invalid("this request does not offer that answer"));
  }
  if (p->taken) co_return McpAnswerResponse{false};
  p->taken = true;
  const bool waiting = !p->withdrawn;
  p->answer = std::move(r);
  p->wake.notify();
  // p refers to an element of the list, so it must not be used after this erase; the waiter has
  // its own reference to the entry.
  std::erase_if(pending_, [](const auto& e) { return e->taken; });
  co_return McpAnswerResponse{waiting};
}

void McpHosts::withdraw_requests(const std::string& task_id) {
  std::lock_guard lock(pending_mu_);
  // The predicate also marks and wakes each entry it removes. The waiter then finds no answer,
  // which becomes a denial for a tool call and a cancel for a form.
  std::erase_if(pending_, [&](const auto& p) {
    if (p->request->task_id != task_id) return false;
    p->withdrawn = true;
    p->wake.notify();
    return true;
  });
}

void McpHosts::withdraw_forms(const std::string& server) {
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const auto& p) {
    // Confirmations of the server's tool calls stay listed; only its forms go, whichever task they
    // belong to.
    if (p->request->kind != McpRequestKind::elicitation || p->request->server != server) return false;
    p->withdrawn = true;
    p->wake.notify();
    return true;
  });
}

}  // namespace tarn_engine::mcp_hosts
