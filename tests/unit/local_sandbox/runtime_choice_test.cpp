// The runtime choice inside one engine: the Docker probe's 4-second cache on
// a clock of the test's own, the features that need Docker, a local sandbox
// that cannot run, and a task's files moved in and out of its copy.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace runtime_choice_test {
namespace {

namespace fs = std::filesystem;
using tarn_domain::api::LocalRuntime;
using tarn_engine::Engine;

class RuntimeChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // No Docker socket at all: the daemon never answers.
    auto opened =
        run(Engine::open(data_.path(), "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                         std::vector<std::string>{}, std::string("http://127.0.0.1:9")));
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = *opened;
    local().use_clock([this] { return now_; });
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return tarn_test::run_async(io_, std::move(work), std::chrono::seconds(60));
  }
  tarn_engine::local_sandbox::LocalSandbox& local() { return engine_->local_sandbox(); }

  tarn_test::TempDir data_{"tarn-choice", "/var/tmp/tarn-sandbox-tests"};
  boost::asio::io_context io_;
  std::shared_ptr<Engine> engine_;
  std::int64_t now_ = 1'000'000;
};

TEST_F(RuntimeChoice, TheProbeIsCachedForFourSeconds) {
  EXPECT_FALSE(run(local().docker_reachable()));
  now_ += 3'000;
  EXPECT_FALSE(run(local().docker_reachable()));
  EXPECT_EQ(local().probes(), 1u);
  now_ += 5'000;
  EXPECT_FALSE(run(local().docker_reachable()));
  EXPECT_EQ(local().probes(), 2u);
  now_ -= 60'000;  // a clock that went back keeps the answer
  EXPECT_FALSE(run(local().docker_reachable()));
  EXPECT_EQ(local().probes(), 2u);
}

TEST_F(RuntimeChoice, FeaturesThatNeedDocker) {
  const std::string feature = "The task\u2019s sandbox shell",
                    hint = "The Terminal panel opens your own shell in this project.";
  ASSERT_TRUE(run(local().configure_sandbox(LocalRuntime::docker)));
  EXPECT_EQ(run(local().local_is_macos()), false);
  EXPECT_TRUE(run(local().require_docker_for(feature, hint)));
  ASSERT_TRUE(run(local().configure_sandbox(LocalRuntime::macos)));
  EXPECT_EQ(run(local().local_is_macos()), true);
  auto refused = run(local().require_docker_for(feature, hint));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The task\u2019s sandbox shell needs Docker, which isn\u2019t running on this Mac. The Terminal "
            "panel opens "
            "your own shell in this project.");
  EXPECT_EQ(refused.error().code, tarn_engine::error::ErrorCode::SandboxUnavailable);
  // Automatic without Docker: the local sandbox when it can run, else Docker.
  ASSERT_TRUE(run(local().configure_sandbox(LocalRuntime::automatic)));
  EXPECT_EQ(run(local().active_local_runtime()), LocalRuntime::macos);
  local().use_bwrap("/no/such/bwrap");
  EXPECT_EQ(run(local().active_local_runtime()), LocalRuntime::docker);
  EXPECT_EQ(run(local().local_is_macos()), false);
  ASSERT_TRUE(run(local().configure_sandbox(LocalRuntime::macos)));
  auto status = run(local().sandbox_status());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.reason, "The macOS sandbox is not available on this system.");
  EXPECT_EQ(status.active, LocalRuntime::macos);
}

TEST_F(RuntimeChoice, SyncAndCaptureATaskCopy) {
  fs::path copy = local().macos_copy_dir("t_1", 3);
  EXPECT_EQ(copy, data_.path() / "macos-sandbox/workspaces/tarn-ws-t_1-e3");
  EXPECT_EQ(local().macos_scratch_base(), data_.path() / "macos-sandbox");
  std::string spec = "macos:" + copy.string();
  tarn_engine::sandbox::docker::FileEntry file{"src/a.txt", "hi", 0644};
  ASSERT_TRUE(run(local().sync_volume(spec, "img", {file}, {})));
  auto files = run(local().capture_volume(spec, "img"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "src/a.txt");
  EXPECT_EQ((*files)[0].mode, 0100644u);

  auto refused = run(local().sync_volume(spec, "img", {file}, {"../x"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("updating the workspace: ")) << refused.error();
  auto missing = run(local().capture_volume("macos:" + (data_.path() / "nope").string(), "img"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("reading the workspace: ")) << missing.error();
  // A volume name goes to Docker, which is not there.
  auto docker = run(local().capture_volume("vol1", "img"));
  ASSERT_FALSE(docker);
  EXPECT_EQ(docker.error(), "no Docker socket found");
}

}  // namespace
}  // namespace runtime_choice_test
