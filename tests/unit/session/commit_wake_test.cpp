// The real session and engine in process, over pipes, on a database whose
// write-ahead-log sync a test VFS can hold: a request cancelled while its
// COMMIT is being made durable keeps its change, answers with it, and still
// wakes the waiting event readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-desktop-core/src/session.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_vfs.hpp"

namespace asio = boost::asio;
using namespace tarn_desktop_core;
using namespace std::chrono_literals;
using nlohmann::json;

namespace commit_wake_test {
namespace {

// serve() on its own thread with a data directory, as main runs it.
class Core {
 public:
  explicit Core(std::filesystem::path data_dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_core_ = in[1];
    from_core_ = out[0];
    CoreConfig config{.data_dir = std::move(data_dir),
                      .credentials = tarn_engine::credentials::CredentialBackend::in_memory()};
    thread_ = std::thread([core_in = in[0], core_out = out[1], config = std::move(config)]() mutable {
      asio::io_context io;
      Stream input(io, core_in), output(io, core_out);
      auto f = asio::co_spawn(io, serve(input, output, std::move(config)), asio::use_future);
      io.run();
      (void)f.get();
    });
  }
  ~Core() {
    if (to_core_ >= 0) ::close(to_core_);
    if (thread_.joinable()) thread_.join();
    if (from_core_ >= 0) ::close(from_core_);
  }

  void send(const json& envelope) {
    ASSERT_TRUE(tarn_test::write_all(to_core_, tarn_test::frame_bytes(envelope.dump())));
  }
  std::optional<json> read(std::chrono::milliseconds timeout = 10s) {
    if (!reader_) reader_.emplace(from_core_);
    auto body = reader_->next(timeout);
    if (!body) return std::nullopt;
    return json::parse(*body);
  }

 private:
  int to_core_ = -1, from_core_ = -1;
  std::optional<tarn_test::FrameReader> reader_;
  std::thread thread_;
};

}  // namespace

TEST(CommitWake, RequestCancelledDuringItsCommitStillWakesTheEventReaders) {
  auto& vfs = tarn_test::TestVfs::install();
  tarn_test::TempDir tmp("tarn-commit-wake");
  Core core(tmp / "data");
  core.send(tarn_test::hello());
  auto ack = core.read();
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["control"]["type"], "hello_ack") << ack->dump();

  core.send(tarn_test::request("now", "events.list", {{"after_seq", "0"}}));
  auto now = core.read();
  ASSERT_TRUE(now);
  const std::string latest = (*now)["body"]["latest_seq"];

  core.send(tarn_test::request("wait", "events.list", {{"after_seq", latest}, {"wait_ms", 20000}}));
  vfs.hold_next_wal_sync();
  core.send(tarn_test::request("update", "preferences.update",
                               {{"client_command_id", "cmd-1"}, {"patch", {{"theme", "dark"}}}}));
  ASSERT_TRUE(vfs.wait_until_held(10s));
  // The cancel reaches the request while its commit is being made durable:
  // the change is kept, so the request waits for the commit and answers
  // with it. The ping's answer shows the cancel was read.
  core.send(tarn_test::cancel("update"));
  core.send(tarn_test::request("ping", "core.ping", {{"nonce", "n"}}));
  auto pong = core.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["request_id"], "ping") << pong->dump();

  const auto released = std::chrono::steady_clock::now();
  vfs.release();
  std::map<std::string, json> answers;
  while (answers.size() < 2) {
    auto r = core.read(2s);
    ASSERT_TRUE(r) << "answers so far: " << answers.size();
    answers[(*r)["request_id"]] = *r;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms);
  EXPECT_EQ(answers["update"]["ok"], true) << answers["update"].dump();
  const json& woken = answers["wait"];
  ASSERT_EQ(woken["ok"], true) << "the waiting events.list was never woken: " << woken.dump();
  const json& events = woken["body"]["events"];
  ASSERT_EQ(events.size(), 1u) << woken.dump();
  EXPECT_EQ(events[0]["event"]["type"], "preferences_changed");

  // The change was kept.
  core.send(tarn_test::request("get", "preferences.get", nullptr));
  auto got = core.read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["body"]["preferences"]["theme"], "dark");
  EXPECT_EQ((*got)["body"]["version"], "1");
}
}  // namespace commit_wake_test
