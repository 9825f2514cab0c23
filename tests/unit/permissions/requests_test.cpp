// A wait for the person that is dropped before it ends (its frame unwound
// where it waits) leaves neither a listed request nor a status behind.
#include "tarn-engine/src/permissions/requests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "tarn-engine/src/permissions/permissions.hpp"
#include "tests/support/engine_fixture.hpp"

namespace requests_test {
namespace {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class PendingRequests : public tarn_test::EngineTest {
 protected:
  std::int64_t statuses(const std::string& text) {
    return count(
        "SELECT count(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_delta' AND "
        "json_extract(payload, '$.task_id') = 't' AND json_extract(payload, '$.text') = '" +
        text + "'");
  }
};

// The wait loses a race once its request is listed.
asio::awaitable<std::size_t> drop_wait(tarn_engine::Engine& engine) {
  using namespace asio::experimental::awaitable_operators;
  api::AgentRequest request;
  request.task_id = "t";
  request.thread_id = "th";
  request.kind = api::AgentRequestKind::command;
  request.decisions = {api::AgentRequestDecision::allow_once, api::AgentRequestDecision::deny};
  const auto listed = [](tarn_engine::Engine& e) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (e.permissions().pending().list(std::nullopt).empty()) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  auto raced = co_await (tarn_engine::permissions::ask_person(std::move(request), std::nullopt, engine,
                                                              tarn_engine::CancellationToken(), 2) ||
                         listed(engine));
  co_return raced.index();
}

TEST_F(PendingRequests, ADroppedWaitLeavesNoRequestAndClearsTheStatus) {
  ASSERT_EQ(run(drop_wait(*engine_)), 1u);
  EXPECT_TRUE(engine_->permissions().pending().list(std::nullopt).empty());
  // The clearing status is written after the wait is gone.
  const auto pause = []() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor, 10ms);
    co_await tick.async_wait(asio::use_awaitable);
  };
  for (int i = 0; i < 400 && statuses("") == 0; ++i) run(pause());
  EXPECT_EQ(statuses(""), 1);
}

}  // namespace
}  // namespace requests_test
