// The automatic reviewer: before the person is asked, a model decides whether
// an action may run. Only an approval lets it run; every other outcome (a
// denial, a time-out, an unreadable answer, a failed call) becomes a review
// that the person sees beside the request.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "domain/api/permissions.hpp"
#include "domain/api/person_requests.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {
struct RunFacts;
struct Work;
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::approvals {

// The limit on one whole review call: 30 s, unless the test-only setting
// TARN_TEST_REVIEW_WAIT_MS names a shorter one.
std::chrono::milliseconds review_wait();

// Reviews the request under the chat's permissions. The review call has its
// own cancellation: the run's does not stop it. Shows "Auto-reviewing" as
// the run's status while it lasts. Fails only when the run's task cannot be
// read.
boost::asio::awaitable<Result<tarn_domain::api::AutoReview>> auto_review(
    Engine& engine, const tarn_domain::api::AgentRequest& request,
    const tarn_domain::api::RunPermissions& permissions, const RunFacts& ctx, const Work& work);

}  // namespace tarn_engine::agent::approvals
