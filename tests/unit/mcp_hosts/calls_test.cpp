// A configured server's call whose question is still waiting when the
// agent's call is cancelled: declined, its question gone, no ledger row. And
// every change of the stored configuration, by any writer, decides the next
// call.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string_view>

#include "domain/json/value.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/mcp_hosts/store.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/pause.hpp"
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

TEST_F(HostCalls, EachCallDecidesByTheStoredTextAsItIsNow) {
  auto call = [&] {
    return run(hosts().mcp_hosts_call("task-a", "thread-a", "notes", "echo", {{"message", "hi"}},
                                      tarn_engine::CancellationToken(), 1));
  };
  auto store = [&](const std::string& text) {
    ASSERT_TRUE(run(engine_->storage().set_meta(std::string(tarn_engine::mcp_hosts::HOSTS_KEY), text)));
  };
  auto config = run(hosts().load_hosts());
  ASSERT_TRUE(config);
  config->servers[0].always = {"echo"};
  const std::string allowed = tarn_engine::mcp_hosts::write_config(*config);
  config->servers[0].enabled = false;
  const std::string off = tarn_engine::mcp_hosts::write_config(*config);
  // Written past the management calls, the text still decides each call:
  // allowed, switched off, unreadable (no servers), allowed again.
  store(allowed);
  auto first = call();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, api::McpCallStatus::SUCCEEDED);
  store(off);
  auto refused = call();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "notes is turned off");
  store("{not json");
  auto unread = call();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "no MCP server named notes");
  store(allowed);
  auto again = call();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->output, first->output);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_calls WHERE status = 'SUCCEEDED'"), 2);
}

// A cancel that lands while a large answer is read: the server answered, so
// its row holds what it said and the call returns it.
TEST_F(HostCalls, ACancelWhileTheAnswerIsReadKeepsWhatTheServerSaid) {
  ASSERT_TRUE(run(hosts().mcp_hosts_approve({"notes", "big"})));
  auto config = run(hosts().load_hosts());
  ASSERT_TRUE(config);
  config->servers[0].always = {"big"};
  ASSERT_TRUE(run(engine_->storage().set_meta(std::string(tarn_engine::mcp_hosts::HOSTS_KEY),
                                              tarn_engine::mcp_hosts::write_config(*config))));
  asio::cancellation_signal stop;
  // On the pool, while the answer is read: the caller is cancelled meanwhile.
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point != "mcp.call.result_reading") return;
    std::promise<void> emitted;
    asio::post(io_, [&] {
      stop.emit(asio::cancellation_type::all);
      emitted.set_value();
    });
    emitted.get_future().wait();
  });
  std::optional<tarn_engine::Result<api::McpCallInfo>> done;
  std::exception_ptr thrown;
  bool ended = false;
  auto waits = [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_,
                   hosts().mcp_hosts_call("task-a", "thread-a", "notes", "big", {{"parts", 5000}},
                                          tarn_engine::CancellationToken(), 1),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr e, tarn_engine::Result<api::McpCallInfo> r) {
                         thrown = e;
                         if (!e) done.emplace(std::move(r));
                         ended = true;
                       }));
    asio::steady_timer timer(io_);
    while (!ended) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  run(waits());
  tarn_engine::util::set_pause_hook(nullptr);
  // Whatever else was left to run has run: the row is not abandoned later.
  std::string row;
  for (int i = 0; i < 200; ++i) {
    row = text("SELECT status || '|' || coalesce(note, '') FROM mcp_calls");
    if (!row.starts_with("RUNNING")) break;
    run(tarn_engine::sleep_or_cancel(std::chrono::milliseconds(10), tarn_engine::CancellationToken()));
  }
  EXPECT_EQ(row, "SUCCEEDED|");
  EXPECT_FALSE(thrown);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << (*done).error().message;
  EXPECT_EQ((*done)->status, api::McpCallStatus::SUCCEEDED);
  EXPECT_TRUE((*done)->output.starts_with("part 0")) << (*done)->output.substr(0, 100);
}

}  // namespace
}  // namespace calls_test
