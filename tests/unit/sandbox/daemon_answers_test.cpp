// The sandbox against daemons that stop or answer what no daemon should: a
// stand-in daemon on a socket of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace daemon_answers_test {
namespace {

using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_test::FakeDocker;

// A daemon that answered the connection and then stopped: looking an image up
// finds nothing and fails nothing; ensuring one fails as the look-up, with no
// pull. A daemon without the image is asked to pull it.
TEST(StoppedDaemon, LocalImageFindsNothingAndEnsureImageFailsAsTheLookUp) {
  tarn_test::TempDir dir("tsd");
  boost::asio::io_context io;
  auto daemon = std::make_unique<FakeDocker>((dir / "d.sock").string(), FakeDocker::Mode::Answers);
  auto connected = tarn_test::run_async(io, DockerSandbox::connect(daemon->path(), "inst_stopped"));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto sandbox = *connected;
  {
    // Unknown to this daemon: 404 for the look-up and for the pull.
    auto ensured = tarn_test::run_async(io, sandbox->ensure_image("alpine:3"));
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error(), "pulling alpine:3: Docker answered 404: ");
    auto requests = daemon->requests();
    EXPECT_TRUE(requests.back().starts_with("POST /v1.41/images/create?fromImage=alpine%3A3 "))
        << requests.back();
  }
  daemon.reset();

  EXPECT_EQ(tarn_test::run_async(io, sandbox->local_image("alpine:3")), std::nullopt);
  auto ensured = tarn_test::run_async(io, sandbox->ensure_image("alpine:3"));
  ASSERT_FALSE(ensured.has_value());
  EXPECT_TRUE(ensured.error().starts_with("inspecting image: ")) << ensured.error();
  EXPECT_GT(ensured.error().size(), std::string("inspecting image: ").size());
}

// A daemon's answers are outside input: bodies nested past the reader's limit,
// members of the wrong type, answers and progress messages without end are
// refused as failures of their step; nothing throws.
TEST(HostileDaemon, AnswersAreRefusedAsTheirStepsFailures) {
  tarn_test::TempDir dir("thd");
  boost::asio::io_context io;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  {
    FakeDocker daemon((dir / "v.sock").string(), FakeDocker::Mode::Answers, "1.41", "linux",
                      {{"/version", "{\"Os\":" + deep + "}"}});
    auto r = tarn_test::run_async(io, DockerSandbox::connect(daemon.path(), "inst_h"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Docker at " + daemon.path() +
                             " did not report its version: the answer is not a version record");
  }

  FakeDocker daemon(
      (dir / "d.sock").string(), FakeDocker::Mode::Answers, "1.41", "linux",
      {{"/containers/deep/json", "{\"State\":" + deep + "}"},
       {"/containers/typed/json", R"({"State":{"Running":"yes","OOMKilled":1,"ExitCode":"0"}})"},
       {"/containers/big/json", std::string((64u << 20) + 1, ' ')},
       {"/containers/json", deep},
       {"/networks/tarn-egress-inst_h ", R"({"Name":"tarn-egress-inst_h","Internal":"true"})"},
       {"/networks?", deep},
       {"/images/create?fromImage=pulled ",
        deep + "\n" + R"({"errorDetail":{"message":["x"]},"error":"refused"})" + "\n"},
       {"/images/create?fromImage=endless ", std::string((16u << 20) + 1, 'x')}});
  auto connected = tarn_test::run_async(io, DockerSandbox::connect(daemon.path(), "inst_h"));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto& sandbox = **connected;
  const auto run = [&](auto work) { return tarn_test::run_async(io, std::move(work)); };

  auto nested = run(sandbox.inspect("deep"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "inspecting container: the answer is not JSON");
  // Members of another type read as missing.
  auto typed = run(sandbox.inspect("typed"));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_TRUE(typed->exists);
  EXPECT_FALSE(typed->running);
  EXPECT_FALSE(typed->oom_killed);
  EXPECT_FALSE(typed->exit_code.has_value());
  auto big = run(sandbox.inspect("big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "inspecting container: the answer is larger than 67108864 bytes");

  auto owned = run(sandbox.owned_resources());
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error(), "listing containers: the answer is not a list");
  auto networks = run(sandbox.owned_networks());
  ASSERT_FALSE(networks.has_value());
  EXPECT_EQ(networks.error(), "listing networks: the answer is not a list");
  // "Internal" must be true itself, not a text saying so.
  auto egress = run(sandbox.ensure_egress());
  ASSERT_FALSE(egress.has_value());
  EXPECT_EQ(egress.error(), "network tarn-egress-inst_h exists but is not internal; refusing to use it");

  // Progress messages: an unreadable one is read past; an error without a
  // text message gives its plain error; a message that never ends fails.
  auto pulled = run(sandbox.ensure_image("pulled"));
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), "pulling pulled: refused");
  auto endless = run(sandbox.ensure_image("endless"));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), "pulling endless: a progress message is longer than 16777216 bytes");
}

}  // namespace
}  // namespace daemon_answers_test
