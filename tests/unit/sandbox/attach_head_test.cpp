// The answer to an attach from a stand-in daemon: the streams begin with the
// bytes that came with the answer's head, and a refusal's message is read
// from its body however the body is framed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/docker/api.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace attach_head_test {
namespace {

using tarn_engine::sandbox::docker::Api;
using tarn_test::FakeDocker;

// Builds one frame of the multiplexed stream: the stream number, three zero bytes, the payload's
// length as four bytes with the highest first, then the payload. frame(2, "oops") gives 02 00 00
// 00, 00 00 00 04 and the text.
std::string frame(std::uint8_t stream, const std::string& bytes) {
  std::string out{static_cast<char>(stream), 0, 0, 0};
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((bytes.size() >> shift) & 0xff));
  return out + bytes;
}

// Cuts the body into two chunks, so the reader must join them before it can parse. The 36-byte
// refusal becomes two chunks of 18 bytes, each headed by 12 in hex, and the cut falls inside the
// word "such". The body needs at least two bytes: a shorter one makes the first chunk empty, which
// already ends a chunked body.
std::string chunked(const std::string& body) {
  const std::size_t half = body.size() / 2;
  auto chunk = [](const std::string& part) { return fmt::format("{:x}\r\n{}\r\n", part.size(), part); };
  return chunk(body.substr(0, half)) + chunk(body.substr(half)) + "0\r\n\r\n";
}

TEST(AttachAnswer, StreamsAndRefusalsAsTheDaemonFramedThem) {
  const std::string upgraded =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  // The brace inside the quoted message does not end the object, so a reader that stopped at the
  // first closing brace would lose the message.
  const std::string refused = R"({"message":"No such container: a}b"})";
  struct Case {
    std::string name, answer;
    bool raw = false;
    // The first frame, or the refusal's status and message.
    std::string first;
    // Zero marks a case whose attach must succeed; another value sends the loop down the refusal
    // branch.
    std::uint16_t status = 0;
  };
  const std::vector<Case> cases = {
      {"upgraded, a frame with the head", upgraded + frame(2, "oops") + frame(1, "hi"), false, "oops"},
      {"upgraded, raw bytes with the head", upgraded + "raw bytes", true, "raw bytes"},
      {"200 and raw bytes", "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\nraw",
       true, "raw"},
      {"refused, chunked body",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(refused),
       false, "No such container: a}b", 404},
      {"refused, sized body",
       fmt::format("HTTP/1.1 409 Conflict\r\nContent-Length: {}\r\n\r\n{}", refused.size(), refused), false,
       "No such container: a}b", 409},
      {"refused, plain text", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\nbroken", false,
       "broken", 500},
  };
  tarn_test::TempDir dir("tah");
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon lives for one pass of the loop, so the next case can use the same socket path
    // with another answer.
    FakeDocker daemon((dir / "d.sock").string(), FakeDocker::Mode::Answers, "1.41", "linux",
                      {{"/containers/c1/attach", c.answer}});
    auto api = Api::create(io.get_executor(), daemon.path());
    ASSERT_TRUE(api) << api.error();
    auto attached = tarn_test::run_async(io, api->attach("/containers/c1/attach?stream=1&stdout=1", c.raw));
    if (c.status != 0) {
      ASSERT_FALSE(attached);
      EXPECT_EQ(attached.error().status, c.status);
      EXPECT_EQ(attached.error().text, c.first);
      continue;
    }
    ASSERT_TRUE(attached) << attached.error().text;
    // Two layers are checked before the bytes: the outer says that reading did not fail, the inner
    // that there was something to read. In the framed case this is the payload without its header,
    // and the "hi" behind it stays unread.
    auto first = tarn_test::run_async(io, attached->next());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->bytes, c.first);
    attached->close();
  }
}

}  // namespace
}  // namespace attach_head_test
