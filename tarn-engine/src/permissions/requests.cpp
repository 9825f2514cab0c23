#include "tarn-engine/src/permissions/requests.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

#include "domain/api/events.hpp"
#include "domain/json/record.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::permissions {

namespace api = tarn_domain::api;
namespace asio = boost::asio;

// Both ends live on the engine's one thread: the answer handler fills
// `answer` and rings the bell the waiting run sleeps on.
struct AnswerSlot {
  std::optional<api::AgentAnswerRequest> answer;
  // Set while the run waits; none once it stopped waiting.
  asio::steady_timer* bell = nullptr;

  bool deliver(const api::AgentAnswerRequest& a) {
    if (bell == nullptr || answer) return false;
    answer = a;
    bell->cancel();
    return true;
  }
};

namespace {

// A frame less room for the envelope around the body.
constexpr std::size_t LIST_BYTES = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;

// The longest commands cut to one length, each naming the bytes it leaves
// out, when the whole list would not fit a frame.
void fit_requests(api::AgentRequestsResponse& answer) {
  const std::size_t whole = tarn_domain::json::to_text(answer).size();
  if (whole <= LIST_BYTES) return;
  std::vector<std::string*> commands;
  std::size_t texts = 0;
  for (auto& r : answer.requests)
    if (r.command) {
      commands.push_back(&*r.command);
      texts += util::json_size(*r.command);
    }
  const std::size_t rest = whole - texts;
  util::fit_texts(commands, rest < LIST_BYTES ? LIST_BYTES - rest : 0);
}

asio::awaitable<void> show_status(Engine& engine, std::string task_id, std::uint32_t turn, std::string text) {
  api::Event event{api::Event::AgentDelta{std::move(task_id), turn, "status", std::move(text)}};
  // A status that cannot be recorded changes nothing about the request.
  auto ignored = co_await engine.emit(std::move(event));
  (void)ignored;
}

asio::awaitable<void> clear_later(std::shared_ptr<Engine> engine, std::string task_id, std::uint32_t turn) {
  co_await show_status(*engine, std::move(task_id), turn, "");
}

// Keeps the list and the status true to a wait that ends without reaching
// its end (its frame destroyed while suspended): the request leaves the list
// at once, so nobody answers into nothing, and the status is cleared.
class WaitGuard {
 public:
  WaitGuard(Engine& engine, PendingList& list, std::shared_ptr<AnswerSlot> slot, std::string request_id,
            std::string task_id, std::uint32_t turn)
      : engine_(engine),
        list_(list),
        slot_(std::move(slot)),
        request_id_(std::move(request_id)),
        task_id_(std::move(task_id)),
        turn_(turn) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() {
    slot_->bell = nullptr;
    if (listed_) list_.remove(request_id_);
    if (!status_shown_) return;
    if (auto engine = engine_.weak_from_this().lock())
      asio::co_spawn(engine->executor(), clear_later(engine, task_id_, turn_), asio::detached);
  }

  void status_shown() { status_shown_ = true; }
  // The wait is over: off the list, and the bell no longer heard.
  void unlist() {
    slot_->bell = nullptr;
    list_.remove(request_id_);
    listed_ = false;
  }
  void status_cleared() { status_shown_ = false; }

 private:
  Engine& engine_;
  PendingList& list_;
  std::shared_ptr<AnswerSlot> slot_;
  std::string request_id_;
  std::string task_id_;
  std::uint32_t turn_;
  bool listed_ = true;
  bool status_shown_ = false;
};

}  // namespace

PendingList::PendingList() = default;
PendingList::~PendingList() = default;

std::vector<api::AgentRequest> PendingList::list(const std::optional<std::string>& thread_id) const {
  std::vector<api::AgentRequest> out;
  std::lock_guard guard(lock_);
  for (const auto& p : pending_)
    if (!thread_id || p.request.thread_id == *thread_id) out.push_back(p.request);
  return out;
}

Result<bool> PendingList::answer(const api::AgentAnswerRequest& a) {
  std::lock_guard guard(lock_);
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.request.request_id == a.request_id; });
  if (it == pending_.end()) return false;
  const auto& offered = it->request.decisions;
  if (std::find(offered.begin(), offered.end(), a.decision) == offered.end())
    return std::unexpected(error::EngineError::invalid(std::string(NOT_OFFERED)));
  if (a.answers.size() > MAX_ANSWERS ||
      std::any_of(a.answers.begin(), a.answers.end(),
                  [](const std::string& s) { return s.size() > MAX_ANSWER_BYTES; }))
    return std::unexpected(error::EngineError::invalid(std::string(ANSWERS_TOO_LARGE)));
  if (!it->sender) return false;
  const auto sender = std::move(it->sender);
  it->sender = nullptr;
  const bool delivered = sender->deliver(a);
  std::erase_if(pending_, [&](const Pending& p) { return p.request.request_id == a.request_id; });
  return delivered;
}

void PendingList::add(Pending pending) {
  std::lock_guard guard(lock_);
  pending_.push_back(std::move(pending));
}

void PendingList::remove(std::string_view request_id) {
  std::lock_guard guard(lock_);
  std::erase_if(pending_, [&](const Pending& p) { return p.request.request_id == request_id; });
}

std::chrono::milliseconds test_wait_or(const char* name, std::chrono::milliseconds fallback) {
  const auto v = util::test_knob(name);
  if (!v) return fallback;
  const std::string_view text(*v);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds question_wait() {
  static const std::chrono::milliseconds wait = test_wait_or("TARN_TEST_QUESTION_WAIT_MS", QUESTION_WAIT);
  return wait;
}

asio::awaitable<api::AgentAnswerRequest> ask_person(api::AgentRequest request,
                                                    std::optional<std::chrono::milliseconds> limit,
                                                    Engine& engine, CancellationToken cancel,
                                                    std::uint32_t turn) {
  using namespace asio::experimental::awaitable_operators;
  request.request_id = util::new_id("req");
  request.created_at_unix_ms = std::to_string(util::now_ms());
  const std::string id = request.request_id;
  const std::string task_id = request.task_id;
  const std::string_view waiting =
      request.kind == api::AgentRequestKind::question ? NEEDS_INPUT : AWAITING_APPROVAL;

  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer bell(ex, asio::steady_timer::time_point::max());
  auto slot = std::make_shared<AnswerSlot>();
  slot->bell = &bell;
  PendingList& list = engine.permissions().pending();
  list.add(Pending{std::move(request), slot});
  WaitGuard guard(engine, list, slot, id, task_id, turn);

  guard.status_shown();
  co_await show_status(engine, task_id, turn, std::string(waiting));
  // An answer or a cancellation may have come while the status was written.
  if (!slot->answer && !cancel.is_cancelled()) {
    asio::steady_timer limit_timer(
        ex, limit ? asio::steady_timer::clock_type::now() + *limit : asio::steady_timer::time_point::max());
    co_await (bell.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              limit_timer.async_wait(asio::as_tuple(asio::use_awaitable)) || cancel.cancelled());
  }
  guard.unlist();
  api::AgentAnswerRequest result =
      slot->answer ? *slot->answer : api::AgentAnswerRequest{id, api::AgentRequestDecision::deny, {}};
  co_await show_status(engine, task_id, turn, "");
  guard.status_cleared();
  co_return result;
}

asio::awaitable<Result<api::AgentRequestsResponse>> Permissions::agent_requests(
    std::optional<std::string> thread_id) {
  // A model's command has no bound, the frame has: one chat's must not hide
  // every chat's requests. Measured on the pool, as that grows with it.
  auto fit = [](api::AgentRequestsResponse& answer) {
    fit_requests(answer);
    return std::move(answer);
  };
  api::AgentRequestsResponse answer{pending_->list(thread_id)};
  auto fitting = runtime::run_blocking(fit, std::move(answer));
  co_return co_await std::move(fitting);
}

asio::awaitable<Result<bool>> Permissions::answer_request(api::AgentAnswerRequest answer) {
  co_return pending_->answer(answer);
}

}  // namespace tarn_engine::permissions
