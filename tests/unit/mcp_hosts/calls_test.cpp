// A configured server's call whose question is still waiting when the
// agent's call is cancelled: declined, its question gone, no ledger row.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "domain/json/value.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/engine_fixture.hpp"

namespace calls_test {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

class HostCalls : public tarn_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::string script = (tarn_test::source_dir() / "tests/support/mcp/scripted_mcp.py").string();
    auto request = tarn_domain::json::from_value<api::McpHostSaveRequest>(
        json{{"name", "notes"}, {"transport", "stdio"}, {"command", "python3"}, {"args", {script, "host"}}});
    ASSERT_TRUE(request);
    ASSERT_TRUE(run(hosts().mcp_hosts_save(*request)));
    auto refreshed = run(hosts().mcp_hosts_refresh({"notes"}));
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    ASSERT_TRUE(run(hosts().mcp_hosts_approve({"notes", "echo"})));
  }
  tarn_engine::mcp_hosts::McpHosts& hosts() { return engine_->mcp_hosts(); }
};

TEST_F(HostCalls, CancelledWhileAskingIsDeclinedWithNoRow) {
  tarn_engine::CancellationToken cancel;
  auto waits = [&]() -> asio::awaitable<tarn_engine::Result<api::McpCallInfo>> {
    std::optional<tarn_engine::Result<api::McpCallInfo>> done;
    asio::co_spawn(
        io_, hosts().mcp_hosts_call("task-a", "thread-a", "notes", "echo", {{"message", "hi"}}, cancel, 1),
        [&](std::exception_ptr, tarn_engine::Result<api::McpCallInfo> r) { done.emplace(std::move(r)); });
    asio::steady_timer timer(io_);
    // The question is listed once the call waits on it; then the call is cancelled.
    while (!done && !cancel.is_cancelled()) {
      auto listed = co_await hosts().mcp_requests({});
      if (listed && listed->requests.size() == 1) cancel.cancel();
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::move(*done);
  };
  auto info = run(waits());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->status, api::McpCallStatus::FAILED);
  EXPECT_EQ(info->output, "");
  EXPECT_EQ(info->note, std::string(tarn_engine::mcp_hosts::DECLINED_NOTE));
  EXPECT_TRUE(run(hosts().mcp_requests({}))->requests.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_calls"), 0);
}

}  // namespace
}  // namespace calls_test
