// Removing the egress proxy and its network: the network goes only when the
// proxy went or was already gone, and the proxy key is forgotten either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace remove_egress_test {
namespace {

using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_test::FakeDocker;

// Runs DockerSandbox::remove_egress against a fake daemon that gives each case's answer to the
// proxy's DELETE, then searches the recorded requests for the two deletions. Each case has its own
// daemon, socket folder and io_context, so requests from one case cannot show up in the next. The
// key is set before the call, so finding it empty afterwards proves that the call dropped it.
TEST(RemoveEgress, TheNetworkGoesOnlyAfterTheProxy) {
  struct Case {
    std::string what;
    // A value is either a bare body such as {} or a whole HTTP response with its status line,
    // which is how a case chooses 409 or 500.
    FakeDocker::Answers answers;
    bool network_removed;
  } cases[] = {
      {"proxy removed", {{"/containers/tarn-egress-proxy-inst_e?", "{}"}}, true},
      {"proxy already gone", {}, true},
      {"proxy refused",
       {{"/containers/tarn-egress-proxy-inst_e?",
         "HTTP/1.1 409 Conflict\r\nContent-Length: 22\r\n\r\n{\"message\":\"in use\"}  "}},
       false},
      {"daemon error",
       {{"/containers/tarn-egress-proxy-inst_e?", "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n\r\n"}},
       false},
  };
  for (const auto& c : cases) {
    tarn_test::TempDir dir("tre");
    boost::asio::io_context io;
    FakeDocker daemon((dir / "d.sock").string(), FakeDocker::Mode::Answers, "1.41", "linux", c.answers);
    auto connected = tarn_test::run_async(io, DockerSandbox::connect(daemon.path(), "inst_e"));
    ASSERT_TRUE(connected.has_value()) << connected.error();
    auto& sandbox = **connected;
    sandbox.set_egress_key("k");
    tarn_test::run_async(io, sandbox.remove_egress());
    // This holds for the 409 and 500 cases too, where the network stays.
    EXPECT_EQ(sandbox.egress_key(), std::nullopt) << c.what;
    const auto seen = daemon.requests();
    const bool proxy_deleted = std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
      return l.starts_with("DELETE ") &&
             l.find("/containers/tarn-egress-proxy-inst_e?v=false&force=true&link=false") !=
                 std::string::npos;
    });
    // The space after the name ends the request target, so a network whose longer name begins the
    // same way would not match.
    const bool network_deleted = std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
      return l.starts_with("DELETE ") && l.find("/networks/tarn-egress-inst_e ") != std::string::npos;
    });
    EXPECT_TRUE(proxy_deleted) << c.what;
    EXPECT_EQ(network_deleted, c.network_removed) << c.what;
  }
}

}  // namespace
}  // namespace remove_egress_test
