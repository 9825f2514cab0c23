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

namespace {

using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_test::FakeDocker;

// A daemon that answered the connection and then stopped: looking an image up
// finds nothing and fails nothing; ensuring one fails as its pull.
TEST(StoppedDaemon, LocalImageFindsNothingAndEnsureImageFailsAsThePull) {
  tarn_test::TempDir dir("tsd");
  boost::asio::io_context io;
  auto daemon = std::make_unique<FakeDocker>((dir / "d.sock").string(), FakeDocker::Mode::Answers);
  auto connected = tarn_test::run_async(io, DockerSandbox::connect(daemon->path(), "inst_stopped"));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto sandbox = *connected;
  daemon.reset();

  EXPECT_EQ(tarn_test::run_async(io, sandbox->local_image("alpine:3")), std::nullopt);
  auto ensured = tarn_test::run_async(io, sandbox->ensure_image("alpine:3"));
  ASSERT_FALSE(ensured.has_value());
  EXPECT_TRUE(ensured.error().starts_with("pulling alpine:3: ")) << ensured.error();
  EXPECT_GT(ensured.error().size(), std::string("pulling alpine:3: ").size());
}

}  // namespace
