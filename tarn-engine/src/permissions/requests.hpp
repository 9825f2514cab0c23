// Requests to the person: approvals the gate could not settle and the
// agent's questions. Each waits in an in-memory list of pending requests,
// owned by Permissions, until the person answers through
// "agent.answer_request", the run is cancelled or, for questions, a time
// limit passes. The desktop learns that something waits from the run's status
// events and lists it with "agent.requests". A restart starts with none.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/person_requests.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::permissions {

inline constexpr std::string_view AWAITING_APPROVAL = "Awaiting approval";
inline constexpr std::string_view NEEDS_INPUT = "Needs input";
inline constexpr std::string_view NOT_OFFERED = "this request does not offer that answer";
inline constexpr std::string_view ANSWERS_TOO_LARGE = "at most 8 answers of at most 4000 bytes";
inline constexpr std::size_t MAX_ANSWERS = 8;
inline constexpr std::size_t MAX_ANSWER_BYTES = 4000;
// How long a question waits for its answer; approvals wait without a limit.
inline constexpr std::chrono::seconds QUESTION_WAIT{600};

// The one-shot channel that carries an answer to the run that waits.
struct AnswerSlot;

// One waiting request: what the person is shown, and the sending end of its
// channel (taken out when the answer is delivered).
struct Pending {
  tarn_domain::api::AgentRequest request;
  std::shared_ptr<AnswerSlot> sender;
};

// The pending list, in the order the requests were made. Every reader and
// writer holds the requests lock for the list operation only, never across a
// wait.
class PendingList {
 public:
  PendingList();
  ~PendingList();
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  // "agent.requests": copies, in list order; only the thread's when one is
  // given (compared byte for byte).
  std::vector<tarn_domain::api::AgentRequest> list(const std::optional<std::string>& thread_id) const;
  // "agent.answer_request": whether the waiting run took the answer. An
  // unknown or already answered id is false, not an error; a decision the
  // request does not offer and too many or too long answers are
  // INVALID_REQUEST and leave the request waiting.
  Result<bool> answer(const tarn_domain::api::AgentAnswerRequest& answer);

  void add(Pending pending);
  // Removes every entry with that id.
  void remove(std::string_view request_id);

 private:
  mutable std::mutex lock_;  // the requests lock
  std::vector<Pending> pending_;
};

// Puts the request to the person and waits for the first of their answer,
// the cancellation token and the time limit (when given). Anything but an
// answer comes back as a "deny" without answers; the caller looks at the
// token itself. Gives the request its id and time, shows the status
// ("Needs input" for a question, "Awaiting approval" otherwise) while it
// waits and clears it after. A wait that is dropped before it ends takes its
// request off the list and clears the status too. Never fails.
boost::asio::awaitable<tarn_domain::api::AgentAnswerRequest> ask_person(
    tarn_domain::api::AgentRequest request, std::optional<std::chrono::milliseconds> limit, Engine& engine,
    CancellationToken cancel, std::uint32_t turn);

// The wait of a question: QUESTION_WAIT, unless the test-only setting
// TARN_TEST_QUESTION_WAIT_MS names a shorter one.
std::chrono::milliseconds question_wait();
// A wait that a test-only setting (decimal milliseconds) may shorten.
std::chrono::milliseconds test_wait_or(const char* name, std::chrono::milliseconds fallback);

}  // namespace tarn_engine::permissions
