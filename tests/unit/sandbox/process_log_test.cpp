// A background process's reads on Docker against a stand-in daemon whose log
// the test rewrites between reads as the daemon's rotation does (emptied once
// it reaches its size limit): each read shows exactly what is new, and marks
// what the rotation took.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tarn-engine/src/sandbox/docker/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace process_log_test {
namespace {

using tarn_engine::sandbox::docker::DockerRuntime;
using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_test::FakeDocker;

// The daemon's multiplexed log, one frame per entry, with each entry's time
// first when asked for.
std::string framed_log(const std::vector<std::pair<int, std::string>>& entries, bool timestamps) {
  std::string body;
  for (const auto& [second, text] : entries) {
    const std::string payload = (timestamps ? "2026-01-01T00:00:" + std::string(second < 10 ? "0" : "") +
                                                  std::to_string(second) + ".000000000Z "
                                            : std::string()) +
                                text;
    const auto n = static_cast<std::uint32_t>(payload.size());
    body += std::string{'\1',
                        '\0',
                        '\0',
                        '\0',
                        static_cast<char>(n >> 24),
                        static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8),
                        static_cast<char>(n)};
    body += payload;
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(DockerProcessLog, ReadsFollowTheLogAcrossRotations) {
  tarn_test::TempDir dir("tpl");
  boost::asio::io_context io;
  FakeDocker daemon((dir / "d.sock").string(), FakeDocker::Mode::Answers, "1.41", "linux",
                    {{"/containers/pc1/json", R"({"State":{"Running":true,"Status":"running"}})"}});
  auto connected = tarn_test::run_async(io, DockerSandbox::connect(daemon.path(), "inst_log"));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  DockerRuntime runtime(*connected);
  auto found = tarn_test::run_async(io, runtime.find_command("op", std::string("pc1")));
  ASSERT_TRUE(found && found->command) << (found ? "not found" : found.error());
  auto& process = *found->command;

  const std::string long_line(40, 'x');
  struct Step {
    const char* what;
    std::vector<std::pair<int, std::string>> log;
    std::size_t newest;
    std::string output;
    bool lost;
  } steps[] = {
      {"the first read", {{1, "first\n"}}, 1000, "first\n", false},
      {"appended", {{1, "first\n"}, {2, "more\n"}}, 1000, "more\n", false},
      {"nothing new", {{1, "first\n"}, {2, "more\n"}}, 1000, "", false},
      // Rotated, and already longer than what was read before it.
      {"rotated", {{5, long_line + "\n"}, {6, "after\n"}}, 1000, long_line + "\nafter\n", true},
      {"appended after the rotation",
       {{5, long_line + "\n"}, {6, "after\n"}, {7, "next\n"}},
       1000,
       "next\n",
       false},
      {"rotated to nothing yet", {}, 1000, "", true},
      {"written after that", {{9, "z\n"}}, 1000, "z\n", false},
      // After a cut only the newest part is shown.
      {"rotated with more than is shown", {{11, long_line + "\n"}, {12, "tail\n"}}, 8, "xx\ntail\n", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (bool timestamps : {false, true})
      daemon.set_answer(std::string("/containers/pc1/logs?stdout=1&stderr=1&tail=all&follow=0&timestamps=") +
                            (timestamps ? "1" : "0"),
                        framed_log(s.log, timestamps));
    auto read = tarn_test::run_async(io, process.read(std::chrono::seconds(0), s.newest));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->running);
    EXPECT_EQ(read->output, s.output);
    EXPECT_EQ(read->lost, s.lost);
  }
}

}  // namespace
}  // namespace process_log_test
